// The action groups the card screen and its tab bodies call. The program's screen registration picks
// them out of the store's services; the card's widgets reach nothing else of the store.
#pragma once

#include "media/ui/galleryHooks.h"
#include "store/state.h"
#include "store/store.h"

#include <memory>

namespace bc::store {
class CardActions;
class ListActions;
class NavigationActions;
class OrSessionActions;
class SaveActions;
class StructureActions;
} // namespace bc::store

namespace bc::media {
class DocumentAnnotationActions;
class SettingsMediaActions;
} // namespace bc::media

namespace bc::workspaces {
class PresenceCoordinator;
}

namespace bc::card {

struct CardGroups {
    store::Store &store;
    store::NavigationActions &nav;
    store::CardActions &card;
    store::SaveActions &save;
    store::ListActions &list;
    store::OrSessionActions &orSession;
    media::SettingsMediaActions &media;
    // Adding the first surgeon from a card that has none.
    store::StructureActions &structure;
    // What the tabs' media galleries open (preview, move dialog, planning editor); an empty hook
    // leaves its control out.
    media::GalleryHooks galleryHooks;
    // Where the fields' edit claims go (none: the locks only show who else edits).
    workspaces::PresenceCoordinator *presence = nullptr;
    // Markup in the readers the tabs open (technique guides, uploaded papers); none: read only.
    std::shared_ptr<media::DocumentAnnotationActions> annotations;

    const store::StoreState &state() const { return store.get(); }
    std::shared_ptr<const store::StoreState> snapshot() const { return store.snapshot(); }
};

} // namespace bc::card
