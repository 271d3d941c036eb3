#include "settings/ui/settingsScreens.h"

#include "shell/ui/screenRegistry.h"

namespace bc::settings {

void registerScreens(shell::ScreenRegistry &screens)
{
    (void)screens;
}

} // namespace bc::settings
