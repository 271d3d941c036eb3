#include "settings/ui/settingsScreens.h"

#include "settings/ui/settingsPage.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::settings {

void registerScreens(shell::ScreenRegistry &screens, SettingsActions &settings, media::SettingsMediaActions &media)
{
    screens.addPage(shell::ShellContent::Settings, [&settings, &media](const shell::ScreenContext &c) -> QWidget * {
        return new SettingsPage(c, SettingsGroups{c.services.store, c.services.scope, media, settings});
    });
}

} // namespace bc::settings
