// Registers the Templates page and the file dialogs (Word export, OR checklist, surgeon profiles,
// single-card templates) with the shell.
#pragma once

#include "formats/ui/templatesPage.h"

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::formats {

void registerScreens(shell::ScreenRegistry &screens, TemplatesPageHooks hooks = {});

} // namespace bc::formats
