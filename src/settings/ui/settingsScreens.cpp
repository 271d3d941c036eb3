#include "settings/ui/settingsScreens.h"

#include "settings/ui/guidedTourDialog.h"
#include "shell/ui/screenRegistry.h"

#include <QWidget>

namespace bc::settings {

void registerScreens(shell::ScreenRegistry &screens)
{
    screens.addDialog(QString::fromLatin1(shell::dialogIds::guidedTour), [](const shell::ScreenContext &c, const shell::DialogRequest &) {
        if (c.window)
            GuidedTour::open(c.window->window());
    });
}

} // namespace bc::settings
