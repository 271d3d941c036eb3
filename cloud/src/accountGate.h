// Keeps one account from taking the request workers from the others. Each signed-in account may
// have a few requests on workers at once; its further requests wait in a queue of its own (so
// they hold no worker while they wait), and past a bound, or past its request rate, they are
// refused at once. Thread-safe: requests are admitted on the serving thread and finish on workers.
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

namespace bc::cloud {

class AccountGate {
public:
    struct Limits {
        int running = 2;   // on workers at once
        int pending = 64;  // running and waiting together
        int rate = 100;    // requests a second on average...
        int burst = 1000;  // ...and at once
    };
    enum class Verdict { Run, Queued, TooMany, TooFast };

    explicit AccountGate(Limits limits) : m_limits(limits) {}
    // Run: the caller starts job now. Queued: the gate keeps job and hands it out from finish().
    // TooMany / TooFast: the request is refused and job dropped.
    Verdict admit(const QString &account, std::function<void()> job, qint64 nowMs);
    // One of the account's requests ended; answers its next waiting job, to be started now.
    std::optional<std::function<void()>> finish(const QString &account);

private:
    struct Account {
        int running = 0;
        std::deque<std::function<void()>> waiting;
        double tokens = 0;
        qint64 refilledAt = 0;
    };
    void forgetIdle(qint64 nowMs);

    Limits m_limits;
    QMutex m_mutex;
    QHash<QString, Account> m_accounts;
    qint64 m_lastPrune = 0;
};

// Counts events per key in fixed windows (mails to one account per hour, say). Thread-safe.
class WindowCounter {
public:
    // True, counting the event, when key has had fewer than limit events in the current window.
    bool take(const QString &key, int limit, qint64 windowMs, qint64 nowMs);

private:
    struct Window {
        qint64 start = 0;
        int count = 0;
    };
    QMutex m_mutex;
    QHash<QString, Window> m_windows;
};

} // namespace bc::cloud
