// Registers the Notes screen and the sidebar's notes panel with the shell.
#pragma once

#include "notes/ui/notePageView.h"

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::notes {

// media: the settings and media actions the page editor uses (pictures).
void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, NoteExportHooks exportHooks = {});

} // namespace bc::notes
