#include "formats/storePorts.h"

#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "store/startup.h"

namespace bc::formats {

TemplatePorts storeTemplatePorts(store::StoreServices &services, media::SettingsMediaActions &media,
                                 store::AppLifecycle *lifecycle,
                                 std::function<bool(const QString &userId)> pushFullBackfill)
{
    store::StoreServices *s = &services;
    TemplatePorts p;
    p.userId = [s] { return s->userId(); };
    p.enqueue = [s](const QString &entity, const QString &op, const QJsonObject &payload) {
        s->ports.outbox->enqueue(entity, op, payload);
    };
    p.updateMediaMeta = [m = &media](qint64 id, const QJsonObject &changes) { m->updateMediaMeta(id, changes); };
    p.scope = [s] {
        const auto held = s->snapshot();
        return PeekScope{held->activeScope, held->activeWorkspaceId.value_or(QString())};
    };
    if (lifecycle)
        p.reloadAfterSync = [lifecycle] { lifecycle->reloadAfterSync(); };
    if (pushFullBackfill)
        p.pushFullBackfill = [pushFullBackfill](QString userId) -> QCoro::Task<void> {
            pushFullBackfill(userId);
            co_return;
        };
    return p;
}

void keepImportResult(store::StoreServices &services, const ImportResult &result)
{
    services.nav.setTemplateImportResult(std::make_shared<const ImportResult>(result));
}

} // namespace bc::formats
