/*
 * Holds the clock in use and its two schedulers. The real one maps each id to a single-shot
 * QTimer, while the fake one keeps a table of due times and runs tasks inside advance(). In both,
 * a task leaves the table before its function runs, so that function may schedule or cancel
 * freely.
 */
#include "core/clock.h"

#include "core/idStamp.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <unordered_map>

namespace bc {

namespace {
Clock *g_override = nullptr;
}

Clock &clock()
{
    if (g_override)
        return *g_override;
    static RealClock real;
    return real;
}

void setClock(Clock *c)
{
    g_override = c;
    restartIdStamps();
}

struct RealClock::Impl {
    TimerId next = 1;
    std::unordered_map<TimerId, QPointer<QTimer>> timers;
};

RealClock::RealClock() : d(std::make_unique<Impl>()) {}
RealClock::~RealClock()
{
    for (auto &[id, t] : d->timers)
        if (t)
            t->deleteLater();
}

qint64 RealClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

TimerId RealClock::after(qint64 ms, std::function<void()> fn)
{
    const TimerId id = d->next++;
    auto *timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn = std::move(fn)]() {
        d->timers.erase(id);
        // Deleted later and not at once, because this code is running inside the timer's own
        // signal.
        timer->deleteLater();
        fn();
    });
    d->timers.emplace(id, timer);
    // QTimer takes an int, so a negative delay becomes 0 and a very long one is cut to about 24.8
    // days.
    timer->start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    return id;
}

void RealClock::cancel(TimerId id)
{
    auto it = d->timers.find(id);
    if (it == d->timers.end())
        return;
    if (it->second) {
        it->second->stop();
        it->second->deleteLater();
    }
    d->timers.erase(it);
}

TimerId FakeClock::after(qint64 ms, std::function<void()> fn)
{
    const TimerId id = next_++;
    tasks_.emplace(id, Task{now_ + std::max<qint64>(0, ms), std::move(fn)});
    return id;
}

void FakeClock::cancel(TimerId id) { tasks_.erase(id); }

void FakeClock::advance(qint64 ms)
{
    const qint64 target = now_ + ms;
    for (;;) {
        auto best = tasks_.end();
        // The strict comparison over ids in rising order lets the task scheduled first win a tie.
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
            if (it->second.due <= target && (best == tasks_.end() || it->second.due < best->second.due))
                best = it;
        if (best == tasks_.end())
            break;
        // From 0 with a task due at 10, advance(20) runs it at 10 and ends at 20. The maximum
        // keeps an overdue task from turning time back after set().
        now_ = std::max(now_, best->second.due);
        auto fn = std::move(best->second.fn);
        tasks_.erase(best);
        fn();
    }
    now_ = target;
}

} // namespace bc
