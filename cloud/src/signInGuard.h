// Shared guard of the auth endpoints, safe to use from every request worker: failed sign-ins
// counted per (address, client) and capped per client across addresses, with entries that
// expire; one reset or confirmation mail per address per interval; sign-ups counted per client and
// per address; and a bound on how many password hashes run at once, so hashing never takes every core.
#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QThreadPool>
#include <QString>
#include <functional>
#include <future>

namespace bc::cloud {

class SignInGuard {
public:
    struct Limits {
        int perAddressAndClient = 10;  // failures of one client on one address
        int perClient = 50;            // failures of one client on any address
        qint64 windowSecs = 300;
        int mailIntervalSecs = 60;
        int hashWorkers = 1;
        int signUpsPerClient = 30;     // accounts one client may create per sign-up window
        int signUpsPerAddress = 5;     // sign-up attempts on one address per sign-up window
        qint64 signUpWindowSecs = 3600;
    };
    explicit SignInGuard(Limits limits, std::function<qint64()> clock = {});

    // True when this client may not try this address now.
    bool locked(const QString &email, const QString &client);
    void noteFailure(const QString &email, const QString &client);
    // A successful sign-in clears this client's count on the address.
    void noteSuccess(const QString &email, const QString &client);
    // Seconds until another mail may go under this key (kind and address); 0 means one may go
    // now, and it is counted.
    int takeMailSlot(const QString &key);
    // Seconds until this client may try another sign-up of this address; 0 means it may now,
    // and the attempt is counted against both.
    int takeSignUpSlot(const QString &email, const QString &client);
    // Entries currently kept (failure lists and mail stamps).
    int trackedEntries();

    // Runs fn on the hashing pool and waits for its answer. The pool's threads run at a lower
    // priority than the request workers, so that hashes yield the processor to other callers.
    template <typename Fn>
    auto hashing(Fn fn)
    {
        using Result = decltype(fn());
        std::promise<Result> promise;
        std::future<Result> answer = promise.get_future();
        m_hashPool.start([&fn, &promise] {
            lowerThreadPriority();
            promise.set_value(fn());
        });
        return answer.get();
    }

private:
    static void lowerThreadPriority();
    void purgeLocked(qint64 now);
    static QString pairKey(const QString &email, const QString &client) { return client + QLatin1Char('\n') + email; }

    Limits m_limits;
    std::function<qint64()> m_clock;
    QMutex m_mutex;
    QHash<QString, QList<qint64>> m_byPair;
    QHash<QString, QList<qint64>> m_byClient;
    QHash<QString, qint64> m_lastMail;
    QHash<QString, QList<qint64>> m_signUpsByClient;
    QHash<QString, QList<qint64>> m_signUpsByAddress;
    qint64 m_lastPurge = 0;
    QThreadPool m_hashPool;
};

} // namespace bc::cloud
