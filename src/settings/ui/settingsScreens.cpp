#include "settings/ui/settingsScreens.h"

#include "settings/releaseNotes.h"
#include "settings/ui/linksPage.h"
#include "settings/ui/guidedTourDialog.h"
#include "settings/ui/settingsPage.h"
#include "settings/ui/whatsNewDialog.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

#include <QWidget>

namespace bc::settings {

void registerScreens(shell::ScreenRegistry &screens, SettingsActions &settings, media::SettingsMediaActions &media,
                     LinksActions *links)
{
    if (links)
        screens.addPage(shell::ShellContent::Links, [links](const shell::ScreenContext &c) -> QWidget * {
            return new LinksPage(c.services.store, *links);
        });
    screens.addPage(shell::ShellContent::Settings, [&settings, &media](const shell::ScreenContext &c) -> QWidget * {
        return new SettingsPage(c, SettingsGroups{c.services.store, c.services.scope, media, settings});
    });
    // What's New with every release (Settings > About); closing it leaves the last-seen version alone.
    screens.addDialog(QString::fromLatin1(shell::dialogIds::whatsNew), [](const shell::ScreenContext &c, const shell::DialogRequest &) {
        if (c.window)
            WhatsNewDialog::open(c.window->window(), releaseNotes());
    });
    // The guided tour (Settings > Help); the first-start offer opens it with its own close hook.
    screens.addDialog(QString::fromLatin1(shell::dialogIds::guidedTour), [](const shell::ScreenContext &c, const shell::DialogRequest &) {
        if (c.window)
            GuidedTour::open(c.window->window());
    });
}

} // namespace bc::settings
