#include "settings/ui/settingsScreens.h"

#include "settings/ui/linksPage.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::settings {

void registerScreens(shell::ScreenRegistry &screens, LinksActions *links)
{
    if (links)
        screens.addPage(shell::ShellContent::Links, [links](const shell::ScreenContext &c) {
            return new LinksPage(c.services.store, *links);
        });
}

} // namespace bc::settings
