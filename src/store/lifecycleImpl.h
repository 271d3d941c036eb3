// The start-up and scope machinery's own bookkeeping (sequences, the queued scoped pull, timers).
#pragma once

#include "core/clock.h"
#include "store/startup.h"

#include <QHash>
#include <QMap>
#include <memory>

namespace bc::store {

struct AppLifecycle::Impl {
    // Callbacks handed to ports hold this weakly: none runs once the lifecycle is gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    quint64 listSeq = 0;
    QHash<QString, quint64> listApplied; // list name -> sequence of the newest applied read
    quint64 selectionSeq = 0;
    struct Rerun {
        QString userId;
        std::optional<ChangeBatch> changes;
    };
    std::optional<Rerun> queuedRerun;
    bool wideRefreshDue = false;
    std::optional<TimerId> syncedTimer;
    std::optional<TimerId> stopPoll;
    std::shared_ptr<std::function<void()>> pollHold; // the running stop poll
    struct PendingPref {
        QString value;
        OptText userId;
    };
    QMap<QString, PendingPref> pendingPrefs; // remembered selection not yet written, by device key
    std::optional<TimerId> prefTimer;
};

} // namespace bc::store
