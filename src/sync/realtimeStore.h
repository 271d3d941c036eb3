// The change feeds joined to the store: the store's change feed port, batches stamped with the vault and
// epoch they arrived in and handed to the scoped pull only while their scope is open, presence into
// workspacePresence, and after the pull the re-read the batch calls for: the whole scope, some lists,
// or some slices of the open card (a slice with a local change still on its way keeps what it shows).
#pragma once

#include "store/cloudPorts.h"
#include "sync/realtime.h"

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::sync {

// What applyRemoteChanges re-read (tests and logs).
struct RemoteReload {
    bool full = false;
    QString reason;
    QStringList lists;
    QStringList slices;     // of the open card
    QStringList keptSlices; // slices of the open card left alone: a local change of them is on its way
};

// After a pull started by a batch: re-reads what the batch touched (everything for a full plan, or a
// batch of another vault or epoch).
RemoteReload applyRemoteChanges(store::StoreServices &s, store::AppLifecycle &lifecycle, const store::ChangeBatch &carried);

// The store's change feed port over the program's feeds (StorePorts::feeds).
class RealtimeService : public store::ChangeFeedPort {
public:
    explicit RealtimeService(RealtimePorts ports = {});
    ~RealtimeService() override;
    RealtimeService(const RealtimeService &) = delete;
    RealtimeService &operator=(const RealtimeService &) = delete;

    RealtimeFeeds &feeds() { return *feeds_; }

    // ---- store::ChangeFeedPort ----------------------------------------------------------------------
    void startPersonalRealtime(const QString &userId) override;
    void stopPersonalRealtime() override;
    // A workspace feed that fails to start is logged.
    void startWorkspaceRealtime(const QString &workspaceId) override;
    void stopWorkspaceRealtime() override;
    void trackEditingPresence(const std::optional<store::EditingTarget> &target) override;
    // The feeds do not report this device's own writes: nothing is called.
    void onOwnWriteEcho(std::function<void()> listener) override;
    void onRealtimeLiveness(std::function<void(bool live)> listener) override;
    store::ChangeBatch mergeChanges(const store::ChangeBatch &queued, const store::ChangeBatch &next) override;
    // applyRemoteChanges, once attached (before: nothing is re-read).
    bool reloadForChanges(const store::ChangeBatch &changes) override;

    // Once the store and its start-up exist (nullptr detaches: nothing reaches them afterwards).
    void attach(store::StoreServices *services, store::AppLifecycle *lifecycle);

    // The batch stamped with the store's vault and epoch.
    ChangeBatch stamp(ChangeBatch batch) const;
    // What a feed's handler does with its batch: stamped and handed to the scoped pull while the
    // feed's scope (the personal one, or that workspace) is open; dropped otherwise.
    void deliver(const QString &accountId, ChangeBatch batch, const std::optional<QString> &workspaceId);

private:
    void startWorkspace(const QString &workspaceId);

    std::unique_ptr<RealtimeFeeds> feeds_;
    store::StoreServices *s_ = nullptr;
    store::AppLifecycle *lifecycle_ = nullptr;
};

} // namespace bc::sync
