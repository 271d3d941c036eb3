#include "card/ui/cardScreens.h"

#include "card/ui/cardScreen.h"
#include "shell/ui/screenRegistry.h"

namespace bc::card {

void registerScreens(shell::ScreenRegistry &screens)
{
    screens.addPage(shell::ShellContent::Card,
                    [](const shell::ScreenContext &c) -> QWidget * { return new CardScreen(c.services); });
}

} // namespace bc::card
