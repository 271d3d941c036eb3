// The template engine's ports filled from the store: the signed-in account, the store's outbox port,
// the store's media update (which also queues the media row's push), the open scope, and the
// lifecycle's reload after a sync and full backfill.
#pragma once

#include "formats/templateImport.h"

namespace bc::store {
class StoreServices;
class AppLifecycle;
} // namespace bc::store

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::formats {

// Media storage and the cloud peek are left to the caller (the media and sync subsystems).
// lifecycle may be null: no reload and no backfill.
TemplatePorts storeTemplatePorts(store::StoreServices &services, media::SettingsMediaActions &media,
                                 store::AppLifecycle *lifecycle,
                                 std::function<bool(const QString &userId)> pushFullBackfill = {});

// The outcome kept for the Templates page.
void keepImportResult(store::StoreServices &services, const ImportResult &result);

} // namespace bc::formats
