/*
 * Wires the push writers, the outbox drain and the pull together and wraps them in the port
 * classes the store calls. The constructor fills in the ports the caller left empty, then builds
 * writers, drain, pull and the two adapters in that order, since each later part takes earlier
 * ones. A queued write runs from the store through the drain to the writers, which the default
 * drain ports hold weakly. Building an engine does not yet redirect the store's queue; install()
 * does, and uninstall() or the destructor takes that back.
 */
#include "sync/syncEngine.h"
#include "sync/linksSync.h"

#include "db/outbox.h"
#include "db/vault.h"
#include "store/listActions.h"
#include "store/outboxPort.h"
#include "store/cloudPorts.h"
#include "sync/stepCloudKeys.h"

namespace bc::sync {

namespace {
// Stands in for a missing workspaceId port. An empty string means there is no workspace, be it
// because the scope is not one or because reading it threw.
QString activeWorkspace()
{
    try {
        const db::VaultScope s = db::getActiveScope();
        return s.isWorkspace() ? s.workspaceId : QString();
    } catch (...) {
        return {};
    }
}

class EngineOutbox final : public store::OutboxPort {
public:
    EngineOutbox(std::shared_ptr<OutboxDrain> drain, std::shared_ptr<PullEngine> pull)
        : drain_(std::move(drain)), pull_(std::move(pull))
    {
    }
    void enqueue(const QString &entity, const QString &op, const QJsonObject &payload) override
    {
        drain_->enqueue(entity, op, payload);
    }
    void startOutboxTicker() override { drain_->startOutboxTicker(); }
    void drainSoon() override { drain_->drainSoon(); }
    void forceRetryNow() override
    {
        // The port is synchronous, so the task is not awaited. A QCoro task starts at once and
        // goes on after its handle is dropped; the caller learns nothing of its result.
        QCoro::Task<void> retrying = drain_->forceRetryNow();
        Q_UNUSED(retrying);
    }
    void purgeForeignRows(const QString &userId) override { drain_->purgeForeignRows(userId); }
    void resetAuthProblem() override { drain_->resetAuthProblem(); }
    int pendingCount() override { return db::getOutboxPendingCount(); }
    void onPendingCountChange(std::function<void(int)> listener) override { drain_->onPendingCountChange(std::move(listener)); }
    void onAuthProblem(std::function<void(bool)> listener) override { drain_->onAuthProblem(std::move(listener)); }
    // What the pull must tell the user reaches the same notice as a refused write.
    void onRemovedElsewhere(std::function<void(const std::optional<QString> &)> listener) override
    {
        // Both lambdas hold their own copy of the listener, so it can be called from the drain and
        // from the pull.
        drain_->onRemovedElsewhere([listener](const QString &message) { listener(std::optional<QString>(message)); });
        pull_->onNotice([listener](const QString &message) { listener(std::optional<QString>(message)); });
    }

private:
    std::shared_ptr<OutboxDrain> drain_;
    std::shared_ptr<PullEngine> pull_;
};

class EnginePull final : public store::PullPort {
public:
    EnginePull(std::shared_ptr<PullEngine> pull, std::weak_ptr<PushWriters> writers, CloudClient *client)
        : pull_(std::move(pull)), writers_(std::move(writers)), client_(client)
    {
    }
    void pullAll(const QString &userId, std::function<void(store::PullOutcome)> done) override
    {
        // The callback may be empty, hence the test before the outcome is passed on.
        pull_->pullAll(userId, [done = std::move(done)](PullResult r) {
            if (done)
                done(store::PullOutcome{r.stopped, r.error, r.changed});
        });
    }
    bool isPullRunning() override { return pull_->isPullRunning(); }
    void requestPullStop() override { pull_->requestPullStop(); }
    void resetPullWatermark() override
    {
        // The watermark is reset for the signed-in user; without a session the call does nothing.
        if (const auto s = client_->session())
            pull_->resetPullWatermark(s->user.id);
    }
    void setSyncStatusCallback(std::function<void(const QString &, std::optional<int>)> listener) override
    {
        // The writers get a copy before the listener is moved into the pull. The other way round
        // they would receive a moved-from function.
        if (const auto writers = writers_.lock())
            writers->setSyncStatusCallback(listener);
        pull_->setSyncStatusCallback(std::move(listener));
    }

private:
    std::shared_ptr<PullEngine> pull_;
    std::weak_ptr<PushWriters> writers_;
    CloudClient *client_;
};

} // namespace

SyncEngine::SyncEngine(WriterPorts writerPorts, DrainPorts drainPorts)
{
    // Must be settled before the writers are made, because the same function is handed to the pull
    // further down.
    if (!writerPorts.workspaceId)
        writerPorts.workspaceId = activeWorkspace;
    writers_ = std::make_shared<PushWriters>(writerPorts);
    // The writers' client also serves the pull, and the drain unless its own ports name another.
    CloudClient *client = writerPorts.client ? writerPorts.client : &cloudClient();
    if (!drainPorts.client)
        drainPorts.client = client;
    // The lambdas hold the writers weakly, so a drain that outlives the engine does not keep them
    // alive. hasWriter then answers false, and write throws.
    std::weak_ptr<PushWriters> weak = writers_;
    if (!drainPorts.hasWriter)
        drainPorts.hasWriter = [weak](const QString &entity, const QString &op) {
            const auto w = weak.lock();
            return w && w->hasWriter(entity, op);
        };
    // The parameters are taken by value because a coroutine copies them into its frame; references
    // could dangle once it suspends. The locked pointer keeps the writers alive until the write
    // ends.
    if (!drainPorts.write)
        drainPorts.write = [weak](QString entity, QString op, QJsonObject payload) -> QCoro::Task<void> {
            const std::shared_ptr<PushWriters> w = weak.lock();
            if (!w)
                throw bc::Error(QStringLiteral("the sync engine has stopped"));
            QCoro::Task<void> writing = w->dispatch(entity, op, payload);
            co_await writing;
        };
    // The pair is filled in together or not at all, so a caller's own half is never combined with
    // a default one.
    if (!drainPorts.canWriteMany && !drainPorts.writeMany) {
        drainPorts.canWriteMany = [weak](const QString &entity, const QString &op) {
            const auto w = weak.lock();
            return w && w->canWriteMany(entity, op);
        };
        drainPorts.writeMany = [weak](QString entity, QString op,
                                      QList<QJsonObject> payloads) -> QCoro::Task<std::vector<std::optional<bc::Error>>> {
            const std::shared_ptr<PushWriters> w = weak.lock();
            if (!w)
                throw bc::Error(QStringLiteral("the sync engine has stopped"));
            QCoro::Task<std::vector<std::optional<bc::Error>>> writing = w->dispatchMany(entity, op, payloads);
            co_return co_await writing;
        };
    }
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
    outboxPort_ = std::make_unique<EngineOutbox>(drain_, pull_);
    pullPort_ = std::make_unique<EnginePull>(pull_, writers_, client_);
}

SyncEngine::~SyncEngine() { uninstall(); }

SyncEngine &SyncEngine::program()
{
    // Made with new and never deleted, so the destructor does not run at program exit.
    static SyncEngine *engine = new SyncEngine();
    return *engine;
}

void SyncEngine::install()
{
    // If the drain is already gone while the queue function is still set, the write goes to
    // storeOutboxEntry() instead of being dropped.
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
    // An engine that was never installed must not clear a queue function set by another. The flag
    // also makes a second call harmless, such as the destructor's after an explicit uninstall.
    if (installed_)
        store::setOutboxQueue({});
    installed_ = false;
}

void SyncEngine::fillListIo(store::ListIo &io)
{
    io.stepsHaveCloudKeys = stepsHaveCloudKeys;
    // ListIo takes just the steps, so the respaced flag is dropped here.
    io.assignStepCloudKeys = [](const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited,
                                const QString &card) { return assignStepCloudKeys(stored, edited, card).steps; };
    io.diffStepItems = diffStepItems;
}

} // namespace bc::sync
