#include "formats/ui/formatsScreens.h"

#include "shell/ui/screenRegistry.h"

namespace bc::formats {

void registerScreens(shell::ScreenRegistry &screens, TemplatesPageHooks hooks)
{
    screens.addPage(shell::ShellContent::Templates, [hooks = std::move(hooks)](const shell::ScreenContext &c) {
        return new TemplatesTransferModal(c, hooks);
    });
}

} // namespace bc::formats
