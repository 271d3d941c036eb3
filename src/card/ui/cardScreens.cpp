#include "card/ui/cardScreens.h"

#include "card/ui/cardScreen.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::card {

CardGroups cardGroups(store::StoreServices &services, media::SettingsMediaActions &media,
                      workspaces::PresenceCoordinator *presence)
{
    return CardGroups{services.store, services.nav, services.card, services.save, services.list, services.orSession, media,
                      services.structure, {}, presence};
}

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media,
                     workspaces::PresenceCoordinator *presence)
{
    screens.addPage(shell::ShellContent::Card, [&media, presence](const shell::ScreenContext &c) -> QWidget * {
        return new CardScreen(cardGroups(c.services, media, presence));
    });
}

} // namespace bc::card
