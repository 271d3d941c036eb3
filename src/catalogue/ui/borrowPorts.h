// The program's side of borrowing from another card: the open card read from the store, the writes
// through the store's save and list actions, and the media copy through the media actions and the
// app data folder, with the uploads and cloud pushes of what was copied run afterwards.
#pragma once

#include "catalogue/borrowEngine.h"
#include "store/state.h"

namespace bc::store {
class Store;
class SaveActions;
class ListActions;
} // namespace bc::store

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::catalogue {

// The open card as the copy checks it: scope, workspace, procedure and surgeon.
BorrowCardIdentity borrowCardIdentity(const store::StoreState &state);
// The open card's surgeon-card fields as the copy reads them.
QJsonObject borrowCardFields(const store::StoreState &state);

BorrowPorts programBorrowPorts(store::Store &store, store::SaveActions &save, store::ListActions &list,
                               media::SettingsMediaActions &media);

} // namespace bc::catalogue
