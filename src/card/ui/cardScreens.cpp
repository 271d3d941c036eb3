/*
 * Wires the card screen into the shell. registerScreens stores a page factory that builds a
 * CardScreen from cardGroups, which bundles the services with the hooks that open the media
 * dialogs. Those hooks run later and hold references to the services, media and move, so these
 * must outlive the screen.
 */
#include "card/ui/cardScreens.h"

#include "card/ui/cardScreen.h"
#include "media/documentAnnotations.h"
#include "media/ui/mediaPreviewModal.h"
#include "media/ui/moveItemDialog.h"
#include "media/ui/xrayPlanEditor.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::card {

CardGroups cardGroups(store::StoreServices &services, media::SettingsMediaActions &media, media::MoveActions *move,
                      workspaces::PresenceCoordinator *presence)
{
    media::GalleryHooks hooks;
    // One annotation object serves both the preview hook and the returned groups; the shared
    // pointer keeps it alive as long as either holds it.
    auto annotations = std::make_shared<media::DocumentAnnotationActions>(services);
    hooks.openPreview = [annotations](QWidget *anchor, QList<db::MediaItem> openable, int index) {
        media::showMediaPreview(anchor, std::move(openable), index, annotations);
    };
    hooks.openPlanEditor = [&media](QWidget *anchor, db::MediaItem item) { media::showPlanEditor(anchor, media, std::move(item), {}); };
    // Without move the openMove hook stays empty, so code that uses the hooks has to test it
    // before a call.
    if (move)
        hooks.openMove = [&services, move](QWidget *anchor, db::MediaItem item, QList<db::MediaItem> box) {
            media::showMoveItemDialog(anchor, media::MoveDialogGroups{services.store, *move}, std::move(item), std::move(box));
        };
    return CardGroups{services.store, services.nav, services.card, services.save, services.list, services.orSession, media,
                      services.structure, std::move(hooks), presence, annotations};
}

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, media::MoveActions &move,
                     workspaces::PresenceCoordinator *presence, std::function<CardScreenShareHooks(const shell::ScreenContext &)> share)
{
    screens.addPage(shell::ShellContent::Card, [&media, &move, presence, share](const shell::ScreenContext &c) -> QWidget * {
        auto *screen = new CardScreen(cardGroups(c.services, media, &move, presence));
        if (share)
            screen->setShareHooks(share(c));
        return screen;
    });
    // The card screen draws the OR view itself.
    screens.addView(QString::fromLatin1(shell::viewIds::orMode));
}

} // namespace bc::card
