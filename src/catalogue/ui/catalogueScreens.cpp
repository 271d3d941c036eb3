/*
 * Registers the surgeons page and the sidebar's surgeons panel as factories that build a widget
 * from the services in the context they are handed. The panel gets its actions as closures, and
 * those for choosing a surgeon and changing a photo are set only when the object behind them
 * exists. A photo change runs the picker first and then a coroutine that stores the result.
 */
#include "catalogue/ui/catalogueScreens.h"

#include "catalogue/surgeonSheet.h"
#include "catalogue/ui/surgeonsSidebarPanel.h"
#include "catalogue/ui/surgeonsView.h"
#include "core/error.h"
#include "core/log.h"
#include "media/settingsMediaActions.h"
#include "shell/photoPickers.h"
#include "shell/ui/screenRegistry.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/startup.h"

namespace bc::catalogue {

namespace {

// Picks a photo and stores it; the upload runs on and reports its own outcome.
void pickAndStorePhoto(media::SettingsMediaActions &media, const QString &surgeonId)
{
    std::optional<shell::PickedSurgeonPhoto> picked;
    try {
        picked = shell::pickSurgeonPhoto(surgeonId);
    } catch (...) {
        store::messageDialog(QStringLiteral("The photo was not saved: ") + bc::errorText(std::current_exception()));
        return;
    }
    // An empty result ends quietly, while a picker that throws gets the message above.
    if (!picked)
        return;
    // Captures nothing and takes its values as parameters, because a coroutine copies parameters
    // into its frame but not a lambda's captures. The media pointer is not owned and must outlive
    // the upload.
    auto run = [](media::SettingsMediaActions *media, QString id, shell::PickedSurgeonPhoto photo) -> QCoro::Task<> {
        try {
            co_await media->updateSurgeonPhoto(id, photo.photoPath, media::PickedPhoto{photo.fileName, photo.bytes});
        } catch (...) {
            bc::logCaught(QStringLiteral("Surgeon photo update failed"));
            store::messageDialog(QStringLiteral("The photo was not saved: ") + bc::errorText(std::current_exception()));
        }
    };
    run(&media, surgeonId, *picked);
}

} // namespace

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions *media)
{
    screens.addPage(shell::ShellContent::Surgeons, [](const shell::ScreenContext &c) -> QWidget * {
        store::StoreServices &s = c.services;
        return new SurgeonsView(SurgeonsGroups{s.store, s.nav, s.structure}, storeSheetRepository(s));
    });
    screens.addSidebarPanel(QStringLiteral("surgeons"), [media](const shell::ScreenContext &c) -> QWidget * {
        store::StoreServices &s = c.services;
        // A copy, since copyRow runs after this factory has returned and c is only a reference.
        const shell::ScreenContext context = c;
        SurgeonsPanelGroups g{s.store, s.nav, s.structure, {}, {}, {}};
        if (store::AppLifecycle *life = c.lifecycle)
            g.setSurgeon = [life, &s](const QString &id) { s.structure.attempt([&] { life->setSurgeon(id); }); };
        if (media)
            g.changePhoto = [media](const QString &id) { pickAndStorePhoto(*media, id); };
        g.copyRow = [context](const QString &id, const QString &name) {
            // Looked up at each call, so an entry set after the panel was built is still found.
            const shell::EntityMenuEntry entry = context.screens ? context.screens->entityMenuEntry() : shell::EntityMenuEntry();
            return entry ? entry(context, QStringLiteral("surgeon"), id, name) : std::optional<shell::MenuEntry>();
        };
        return new SurgeonsSidebarPanel(std::move(g));
    });
}

} // namespace bc::catalogue
