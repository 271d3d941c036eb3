/*
 * Keeps delayed cloud pushes in a map by key and, beside them, the columns written locally but not
 * yet queued. schedule files an entry with a timer; the timer or flush leads to run, which takes
 * the entry out, tests its epoch and drop reason, and calls its function. Entries are stamped with
 * the epoch read when they are filed, so a later rise makes them stale without touching them.
 * hasPendingChange joins pushes, columns and the two counters into one answer.
 */
#include "store/pushes.h"

#include "core/log.h"
#include "store/dialogs.h"

namespace bc::store {

// The timer callbacks capture this, so timers still armed are cancelled before the queue goes
// away.
PushQueue::~PushQueue()
{
    for (auto &p : pending_)
        stopTimer(p);
}

void PushQueue::stopTimer(Pending &p)
{
    if (p.clock && p.timer)
        p.clock->cancel(p.timer);
    p.timer = 0;
}

void PushQueue::schedule(const QString &key, std::function<void()> fn, const OptText &holds,
                         std::function<OptText()> dropReason)
{
    cancel(key);
    Pending p;
    p.fn = std::move(fn);
    p.holds = holds;
    p.dropReason = std::move(dropReason);
    p.epoch = epoch_;
    p.clock = &bc::clock();
    // The callback looks the entry up by key again and zeroes its timer id, so that run does not
    // cancel a timer that has already fired.
    p.timer = p.clock->after(kDelayMs, [this, key]() {
        auto it = pending_.find(key);
        if (it != pending_.end())
            it->timer = 0;
        run(key);
    });
    pending_.insert(key, std::move(p));
}

void PushQueue::cancel(const QString &key)
{
    auto it = pending_.find(key);
    if (it == pending_.end())
        return;
    stopTimer(*it);
    pending_.erase(it);
}

void PushQueue::run(const QString &key)
{
    auto it = pending_.find(key);
    if (it == pending_.end())
        return;
    // The entry leaves the map before its function is called, so the function can schedule the
    // same key again without the new entry being erased here.
    Pending p = std::move(*it);
    pending_.erase(it);
    stopTimer(p);
    if (p.epoch != epoch_) {
        log::warn("Bramblecrest", key + QStringLiteral(" not pushed: the vault changed while it was saving."));
        return;
    }
    if (p.dropReason) {
        if (const OptText reason = p.dropReason()) {
            log::warn("Bramblecrest", key + QStringLiteral(" not pushed: ") + *reason);
            return;
        }
    }
    try {
        p.fn();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("push %1 failed: %2").arg(key, errorText(std::current_exception())));
    }
}

void PushQueue::flush()
{
    // The timers of a whole round are stopped before its first push runs. A push that schedules
    // another gets it run in the next round; what the fifth round schedules stays on its own
    // timer.
    for (int round = 0; round < 5 && !pending_.isEmpty(); ++round) {
        const QStringList keys = pending_.keys();
        for (const QString &key : keys)
            if (auto it = pending_.find(key); it != pending_.end())
                stopTimer(*it);
        for (const QString &key : keys)
            run(key);
    }
}

// Columns are compared with the present epoch, so this has to be called before the counter is
// raised: afterwards their stamps would no longer match and the loss would go unreported. A key
// with both a push and columns is logged once.
bool PushQueue::dropForEpochRise()
{
    QStringList keys = pending_.keys();
    keys.sort();
    for (const QString &key : keys) {
        stopTimer(pending_[key]);
        log::warn("Bramblecrest", key + QStringLiteral(" not pushed: the vault changed while it was saving."));
    }
    pending_.clear();
    bool lost = false;
    QStringList columnKeys = columns_.keys();
    columnKeys.sort();
    for (const QString &key : columnKeys) {
        const PendingColumnPush &c = columns_[key];
        if (c.epoch != epoch_ || c.columns.isEmpty())
            continue;
        lost = true;
        if (!keys.contains(key))
            log::warn("Bramblecrest", key + QStringLiteral(" not pushed: the vault changed while it was saving."));
    }
    columns_.clear();
    return lost;
}

QStringList PushQueue::strandedColumnKeys() const
{
    QStringList out;
    for (auto it = columns_.begin(); it != columns_.end(); ++it)
        if (it->epoch == epoch_ && !it->columns.isEmpty() && !pending_.contains(it.key()))
            out << it.key();
    out.sort();
    return out;
}

std::optional<PendingColumnPush> PushQueue::pendingColumns(const QString &pushKey) const
{
    auto it = columns_.constFind(pushKey);
    if (it == columns_.constEnd() || it->epoch != epoch_)
        return std::nullopt;
    return *it;
}

void PushQueue::recordColumns(const QString &pushKey, const QString &outboxKey, const QStringList &columns,
                              const QStringList &boxes, bool wholePostop, const QString &procId,
                              const OptText &surgeonId, const OptText &userId)
{
    // An entry left from another epoch or outbox key is started afresh; otherwise the new names
    // are merged in. Recording [a, b] and then [b, c] leaves [a, b, c], and wholePostop stays true
    // once set.
    PendingColumnPush &c = columns_[pushKey];
    if (c.epoch != epoch_ || c.outboxKey != outboxKey)
        c = PendingColumnPush{epoch_, outboxKey, procId, surgeonId, userId, {}, {}, false};
    for (const QString &col : columns)
        if (!c.columns.contains(col))
            c.columns << col;
    for (const QString &b : boxes)
        if (!c.boxes.contains(b))
            c.boxes << b;
    c.wholePostop = c.wholePostop || wholePostop;
}

std::optional<PendingColumnPush> PushQueue::takeColumns(const QString &pushKey)
{
    auto it = columns_.find(pushKey);
    if (it == columns_.end())
        return std::nullopt;
    PendingColumnPush c = *it;
    columns_.erase(it);
    if (c.epoch != epoch_)
        return std::nullopt;
    return c;
}

void PushQueue::restoreColumns(const QString &pushKey, const PendingColumnPush &columns)
{
    if (columns.epoch != epoch_)
        return;
    const PendingColumnPush put = columns;
    recordColumns(pushKey, put.outboxKey, put.columns, put.boxes, put.wholePostop, put.procId, put.surgeonId, put.userId);
}

PushQueue::InFlight::InFlight(QHash<QString, int> &counts, QString key) : counts_(counts), key_(std::move(key))
{
    ++counts_[key_];
}

PushQueue::InFlight::~InFlight()
{
    if (--counts_[key_] <= 0)
        counts_.remove(key_);
}

bool PushQueue::hasPendingChange(const QString &outboxKey) const
{
    if (localWrites_.value(outboxKey) > 0 || enqueues_.value(outboxKey) > 0)
        return true;
    for (const PendingColumnPush &c : columns_)
        if (c.epoch == epoch_ && c.outboxKey == outboxKey && !c.columns.isEmpty())
            return true;
    for (const Pending &p : pending_)
        if (p.epoch == epoch_ && p.holds == outboxKey)
            return true;
    return false;
}

} // namespace bc::store
