// The program's sync engine: the push writers, the outbox drain and the pull on the shared cloud
// client and the open vault, and the ports through which the store reaches them (its outbox and pull
// ports, its queued writes, its list keys).
#pragma once

#include "sync/outboxDrain.h"
#include "sync/pullEngine.h"
#include "sync/pushWriters.h"

#include <memory>

namespace bc::store {
struct ListIo;
class OutboxPort;
class PullPort;
} // namespace bc::store

namespace bc::sync {

class SyncEngine {
public:
    // Empty ports take the program's own: the shared client, the device switch, the open vault.
    explicit SyncEngine(WriterPorts writerPorts = {}, DrainPorts drainPorts = {});
    ~SyncEngine();
    SyncEngine(const SyncEngine &) = delete;
    SyncEngine &operator=(const SyncEngine &) = delete;

    // The program's engine, made on first use.
    static SyncEngine &program();

    PushWriters &writers() { return *writers_; }
    OutboxDrain &drain() { return *drain_; }
    PullEngine &pull() { return *pull_; }

    // The store's queued cloud writes go through this engine's drain (until uninstalled or destroyed).
    void install();
    void uninstall();
    // The step-key helpers of the store's list edits.
    static void fillListIo(store::ListIo &io);
    // The store's outbox (queueing, the drain and its reports, the pull's notices among them) and the
    // store's pull (the sync status of the pull and of the writers) over this engine.
    store::OutboxPort &outboxPort() { return *outboxPort_; }
    store::PullPort &pullPort() { return *pullPort_; }

private:
    std::shared_ptr<PushWriters> writers_;
    std::shared_ptr<OutboxDrain> drain_;
    std::shared_ptr<PullEngine> pull_;
    CloudClient *client_ = nullptr;
    std::unique_ptr<store::OutboxPort> outboxPort_;
    std::unique_ptr<store::PullPort> pullPort_;
    bool installed_ = false;
};

} // namespace bc::sync
