// Debounced cloud pushes of the store. A push key ("override_<procId>_<surgeonId>", "pref_favorites",
// ...) holds at most one pending push; scheduling it again restarts its 1500 ms timer, so a burst of
// edits gives one push after the last one. Every pending push belongs to the vault epoch it was
// scheduled in: a rise of the epoch drops it with a log line. Beside the pushes, the columns written
// locally and not yet queued for the cloud (PendingColumnPush), and the test the pull asks before it
// applies a pulled card group: is a local change of this outbox key still on its way?
#pragma once

#include "core/clock.h"
#include "store/state.h"

#include <QHash>
#include <QStringList>
#include <functional>

namespace bc::store {

struct PendingColumnPush {
    int epoch = 0;
    QString outboxKey;
    // The card the columns belong to (no surgeon: the procedure's shared content).
    QString procId;
    OptText surgeonId;
    OptText userId; // the account that wrote them
    QStringList columns;
    QStringList boxes;
    bool wholePostop = false;
};

class PushQueue {
public:
    static constexpr qint64 kDelayMs = 1500;

    // The vault epoch is read through the reference for as long as the queue lives.
    explicit PushQueue(const int &epoch) : epoch_(epoch) {}
    ~PushQueue();
    PushQueue(const PushQueue &) = delete;
    PushQueue &operator=(const PushQueue &) = delete;

    // Schedules fn under key, replacing a pending push of that key. holds: an outbox key that counts
    // as pending until the push has run. dropReason: asked when the push is due; a text drops the
    // push with "<key> not pushed: <text>" (for a card removed on another device).
    void schedule(const QString &key, std::function<void()> fn, const OptText &holds = std::nullopt,
                  std::function<OptText()> dropReason = {});
    void cancel(const QString &key);
    bool isPending(const QString &key) const { return pending_.contains(key); }
    QStringList pendingKeys() const { return pending_.keys(); }
    // Runs every pending push now (up to five rounds, for pushes that schedule others).
    void flush();
    // The vault epoch rises: every pending push is dropped with its log line, and so are the pending
    // columns of the epoch left. True when columns written locally were never queued for the cloud.
    bool dropForEpochRise();
    // Push keys with columns of the current epoch waiting and no push scheduled to send them.
    QStringList strandedColumnKeys() const;
    std::optional<PendingColumnPush> pendingColumns(const QString &pushKey) const;

    // Columns written locally under a push key and not yet queued.
    void recordColumns(const QString &pushKey, const QString &outboxKey, const QStringList &columns,
                       const QStringList &boxes, bool wholePostop, const QString &procId = {},
                       const OptText &surgeonId = std::nullopt, const OptText &userId = std::nullopt);
    // Takes (and removes) the key's pending columns of the current epoch.
    std::optional<PendingColumnPush> takeColumns(const QString &pushKey);
    // Puts taken columns back (a push that could not be queued).
    void restoreColumns(const QString &pushKey, const PendingColumnPush &columns);

    // A local write or an enqueue of the outbox key is running (scoped counters).
    class InFlight {
    public:
        InFlight(QHash<QString, int> &counts, QString key);
        ~InFlight();
        InFlight(const InFlight &) = delete;
        InFlight &operator=(const InFlight &) = delete;

    private:
        QHash<QString, int> &counts_;
        QString key_;
    };
    InFlight localWrite(const QString &outboxKey) { return InFlight(localWrites_, outboxKey); }
    InFlight enqueueing(const QString &outboxKey) { return InFlight(enqueues_, outboxKey); }

    // True while a local write or an enqueue of the outbox key runs, while pending columns of the
    // current epoch name it, or while a pending push of the current epoch holds it.
    bool hasPendingChange(const QString &outboxKey) const;

private:
    struct Pending {
        std::function<void()> fn;
        Clock *clock = nullptr;
        TimerId timer = 0;
        OptText holds;
        std::function<OptText()> dropReason;
        int epoch = 0;
    };
    void run(const QString &key);
    void stopTimer(Pending &p);

    const int &epoch_;
    QHash<QString, Pending> pending_;
    QHash<QString, PendingColumnPush> columns_;
    QHash<QString, int> localWrites_;
    QHash<QString, int> enqueues_;
};

} // namespace bc::store
