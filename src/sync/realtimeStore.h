// The change feeds joined to the store: the start-up's feed ports, batches stamped with the vault and
// epoch they arrived in and handed to the scoped pull only while their scope is open, presence into
// workspacePresence, and after the pull the re-read the batch calls for: the whole scope, some lists,
// or some slices of the open card (a slice with a local change still on its way keeps what it shows).
#pragma once

#include "sync/realtime.h"

namespace bc::store {
class AppLifecycle;
class StoreServices;
struct StorePorts;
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

class RealtimeService {
public:
    explicit RealtimeService(RealtimePorts ports = {});
    ~RealtimeService();
    RealtimeService(const RealtimeService &) = delete;
    RealtimeService &operator=(const RealtimeService &) = delete;

    RealtimeFeeds &feeds() { return *feeds_; }

    // Before the store exists: its feed and presence ports.
    void fillStorePorts(store::StorePorts &p);
    // Before the start-up exists: its feed, merge and reload ports.
    void fillLifecyclePorts(store::LifecyclePorts &p);
    // Once both exist (nullptr detaches: nothing reaches them afterwards).
    void attach(store::StoreServices *services, store::AppLifecycle *lifecycle);

    // The batch stamped with the store's vault and epoch.
    ChangeBatch stamp(ChangeBatch batch) const;
    // What a feed's handler does with its batch: stamped and handed to the scoped pull while the
    // feed's scope (the personal one, or that workspace) is open; dropped otherwise.
    void deliver(const QString &accountId, ChangeBatch batch, const std::optional<QString> &workspaceId);

private:
    void startPersonal(const QString &userId);
    void startWorkspace(const QString &workspaceId);

    std::unique_ptr<RealtimeFeeds> feeds_;
    store::StoreServices *s_ = nullptr;
    store::AppLifecycle *lifecycle_ = nullptr;
};

} // namespace bc::sync
