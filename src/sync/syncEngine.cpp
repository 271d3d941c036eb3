#include "sync/syncEngine.h"
#include "sync/linksSync.h"

#include "db/vault.h"
#include "store/listActions.h"
#include "store/outboxPort.h"
#include "store/startup.h"
#include "sync/stepCloudKeys.h"

namespace bc::sync {

namespace {
QString activeWorkspace()
{
    try {
        const db::VaultScope s = db::getActiveScope();
        return s.isWorkspace() ? s.workspaceId : QString();
    } catch (...) {
        return {};
    }
}
} // namespace

SyncEngine::SyncEngine(WriterPorts writerPorts, DrainPorts drainPorts)
{
    if (!writerPorts.workspaceId)
        writerPorts.workspaceId = activeWorkspace;
    writers_ = std::make_shared<PushWriters>(writerPorts);
    CloudClient *client = writerPorts.client ? writerPorts.client : &cloudClient();
    if (!drainPorts.accountId)
        drainPorts.accountId = [client] {
            const auto s = client->session();
            return s ? s->user.id : QString();
        };
    std::weak_ptr<PushWriters> weak = writers_;
    if (!drainPorts.hasWriter)
        drainPorts.hasWriter = [weak](const QString &entity, const QString &op) {
            const auto w = weak.lock();
            return w && w->hasWriter(entity, op);
        };
    if (!drainPorts.write)
        drainPorts.write = [weak](QString entity, QString op, QJsonObject payload) -> QCoro::Task<void> {
            const std::shared_ptr<PushWriters> w = weak.lock();
            if (!w)
                throw bc::Error(QStringLiteral("the sync engine has stopped"));
            QCoro::Task<void> writing = w->dispatch(entity, op, payload);
            co_await writing;
        };
    drain_ = OutboxDrain::create(std::move(drainPorts));
    client_ = client;
    PullPorts pullPorts;
    pullPorts.client = client;
    pullPorts.workspaceId = writerPorts.workspaceId;
    if (writerPorts.syncEnabled)
        pullPorts.syncEnabled = writerPorts.syncEnabled;
    // Pulled links reach the links page's model.
    pullPorts.linksChanged = [] { notifyLinksChanged(); };
    pull_ = PullEngine::create(std::move(pullPorts));
}

SyncEngine::~SyncEngine() { uninstall(); }

SyncEngine &SyncEngine::program()
{
    static SyncEngine *engine = new SyncEngine();
    return *engine;
}

void SyncEngine::install()
{
    std::weak_ptr<OutboxDrain> weak = drain_;
    store::setOutboxQueue([weak](const QString &entity, const QString &op, const QJsonObject &payload) {
        if (const auto d = weak.lock())
            d->enqueue(entity, op, payload);
        else
            store::storeOutboxEntry(entity, op, payload);
    });
    installed_ = true;
}

void SyncEngine::uninstall()
{
    if (installed_)
        store::setOutboxQueue({});
    installed_ = false;
}

void SyncEngine::fillListIo(store::ListIo &io)
{
    io.stepsHaveCloudKeys = stepsHaveCloudKeys;
    io.assignStepCloudKeys = [](const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited,
                                const QString &card) { return assignStepCloudKeys(stored, edited, card).steps; };
    io.diffStepItems = diffStepItems;
}

void SyncEngine::fillLifecyclePorts(store::LifecyclePorts &p)
{
    std::shared_ptr<OutboxDrain> d = drain_;
    p.startOutboxTicker = [d] { d->startOutboxTicker(); };
    p.runOutboxTick = [d] { d->drainSoon(); };
    p.forceRetryNow = [d] {
        QCoro::Task<void> retrying = d->forceRetryNow();
        Q_UNUSED(retrying);
    };
    p.purgeForeignRows = [d](const QString &userId) { d->purgeForeignRows(userId); };
    p.resetAuthProblem = [d] { d->resetAuthProblem(); };
    p.getOutboxPendingCount = [] { return db::getOutboxPendingCount(); };
    p.onPendingCountChange = [d](std::function<void(int)> fn) { d->onPendingCountChange(std::move(fn)); };
    p.onAuthProblem = [d](std::function<void(bool)> fn) { d->onAuthProblem(std::move(fn)); };
    p.onRemovedElsewhere = [d](std::function<void(const std::optional<QString> &)> fn) {
        d->onRemovedElsewhere([fn = std::move(fn)](const QString &message) { fn(std::optional<QString>(message)); });
    };
    std::weak_ptr<PushWriters> w = writers_;
    p.setSyncStatusCallback = [w](std::function<void(const QString &, std::optional<int>)> fn) {
        if (const auto writers = w.lock())
            writers->setSyncStatusCallback(std::move(fn));
    };

    // The pull.
    std::shared_ptr<PullEngine> pull = pull_;
    CloudClient *client = client_;
    p.pullAll = [pull](const QString &userId, std::function<void(store::PullOutcome)> done) {
        pull->pullAll(userId, [done = std::move(done)](PullResult r) {
            if (done)
                done(store::PullOutcome{r.stopped, r.error, r.changed});
        });
    };
    p.isPullRunning = [pull] { return pull->isPullRunning(); };
    p.requestPullStop = [pull] { pull->requestPullStop(); };
    p.resetPullWatermark = [pull, client] {
        const auto s = client->session();
        if (s)
            pull->resetPullWatermark(s->user.id);
    };
    const auto writersStatus = p.setSyncStatusCallback;
    p.setSyncStatusCallback = [writersStatus, pull](std::function<void(const QString &, std::optional<int>)> fn) {
        if (writersStatus)
            writersStatus(fn);
        pull->setSyncStatusCallback(std::move(fn));
    };
    // What the pull must tell the user reaches the same notice as a refused write.
    const auto drainNotices = p.onRemovedElsewhere;
    p.onRemovedElsewhere = [drainNotices, pull](std::function<void(const std::optional<QString> &)> fn) {
        if (drainNotices)
            drainNotices(fn);
        pull->onNotice([fn = std::move(fn)](const QString &message) { fn(std::optional<QString>(message)); });
    };
}

} // namespace bc::sync
