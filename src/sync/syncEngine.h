// The program's sync engine: the push writers and the outbox drain on the shared cloud client and the
// open vault, and the ports through which the store reaches them (its queued writes, its list keys,
// its start-up's outbox calls).
#pragma once

#include "sync/outboxDrain.h"
#include "sync/pullEngine.h"
#include "sync/pushWriters.h"

#include <memory>

namespace bc::store {
struct ListIo;
struct LifecyclePorts;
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
    // The outbox calls of the store's start-up.
    void fillLifecyclePorts(store::LifecyclePorts &ports);

private:
    std::shared_ptr<PushWriters> writers_;
    std::shared_ptr<OutboxDrain> drain_;
    std::shared_ptr<PullEngine> pull_;
    CloudClient *client_ = nullptr;
    bool installed_ = false;
};

} // namespace bc::sync
