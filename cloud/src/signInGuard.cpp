/*
 * Keeps timestamps per key under one mutex and answers from them whether a sign-in, a sign-up or a
 * mail may go ahead. For sign-ins the check and the record are separate calls: locked() first,
 * then noteFailure() or noteSuccess() with the outcome. The two slot methods check and count in
 * one locked step. Entries expire by age, either when their key is consulted or in a sweep that
 * ordinary calls trigger, so no timer is needed.
 */
#include "signInGuard.h"

#include "httpTypes.h"

#include <algorithm>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bc::cloud {

namespace {

// A stamp exactly at the cutoff goes too: at time 1000 with a window of 300, 700 is dropped and
// 701 stays.
void dropBefore(QList<qint64> &list, qint64 cutoff)
{
    list.erase(std::remove_if(list.begin(), list.end(), [cutoff](qint64 t) { return t <= cutoff; }), list.end());
}

} // namespace

SignInGuard::SignInGuard(Limits limits, std::function<qint64()> clock)
    : m_limits(limits), m_clock(clock ? std::move(clock) : std::function<qint64()>(nowSeconds))
{
    // At least one thread, since hashing() blocks until the pool has run its function.
    m_hashPool.setMaxThreadCount(std::max(1, limits.hashWorkers));
}

void SignInGuard::lowerThreadPriority()
{
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    // Linux keeps the nice value per thread, so passing the thread id leaves the request workers'
    // priority alone.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
}

void SignInGuard::purgeLocked(qint64 now)
{
    auto purgeMap = [](QHash<QString, QList<qint64>> &map, qint64 cutoff) {
        for (auto it = map.begin(); it != map.end();) {
            dropBefore(it.value(), cutoff);
            it = it->isEmpty() ? map.erase(it) : std::next(it);
        }
    };
    purgeMap(m_byPair, now - m_limits.windowSecs);
    purgeMap(m_byClient, now - m_limits.windowSecs);
    purgeMap(m_signUpsByClient, now - m_limits.signUpWindowSecs);
    purgeMap(m_signUpsByAddress, now - m_limits.signUpWindowSecs);
    const qint64 mailCutoff = now - m_limits.mailIntervalSecs;
    for (auto it = m_lastMail.begin(); it != m_lastMail.end();)
        it = it.value() <= mailCutoff ? m_lastMail.erase(it) : std::next(it);
    m_lastPurge = now;
}

bool SignInGuard::locked(const QString &email, const QString &client)
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    // A full sweep at most once a minute keeps the tables from growing with every stranger.
    if (now - m_lastPurge >= 60) purgeLocked(now);
    const qint64 cutoff = now - m_limits.windowSecs;
    // find() rather than operator[], so asking about an unknown key adds no entry.
    auto count = [cutoff](QHash<QString, QList<qint64>> &map, const QString &key) {
        auto it = map.find(key);
        if (it == map.end()) return 0;
        dropBefore(it.value(), cutoff);
        const int n = int(it->size());
        if (n == 0) map.erase(it);
        return n;
    };
    // The limit itself locks: with perAddressAndClient 10, the tenth failure inside the window is
    // enough.
    return count(m_byPair, pairKey(email, client)) >= m_limits.perAddressAndClient ||
           count(m_byClient, client) >= m_limits.perClient;
}

void SignInGuard::noteFailure(const QString &email, const QString &client)
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    m_byPair[pairKey(email, client)].append(now);
    m_byClient[client].append(now);
}

void SignInGuard::noteSuccess(const QString &email, const QString &client)
{
    QMutexLocker lock(&m_mutex);
    // The client's total in m_byClient stays, so one good sign-in does not wipe out its failures
    // on other addresses.
    m_byPair.remove(pairKey(email, client));
}

int SignInGuard::takeMailSlot(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    auto it = m_lastMail.find(key);
    // Sent at 100 with an interval of 60, a request at 130 gets 30; a refusal leaves the stamp as
    // it was.
    if (it != m_lastMail.end() && now - it.value() < m_limits.mailIntervalSecs)
        return int(m_limits.mailIntervalSecs - (now - it.value()));
    m_lastMail.insert(key, now);
    return 0;
}

int SignInGuard::takeSignUpSlot(const QString &email, const QString &client)
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    if (now - m_lastPurge >= 60) purgeLocked(now);
    const qint64 cutoff = now - m_limits.signUpWindowSecs;
    // Seconds until the oldest counted attempt leaves the window, when the list is full.
    auto waitFor = [&](QList<qint64> &list, int limit) -> qint64 {
        dropBefore(list, cutoff);
        if (list.size() < limit) return 0;
        // Stamps are appended in time order, so the first is the oldest: 1000 in a window of 3600,
        // asked at 2000, gives 2600.
        return std::max<qint64>(1, list.first() - cutoff);
    };
    QList<qint64> &byClient = m_signUpsByClient[client];
    QList<qint64> &byAddress = m_signUpsByAddress[email];
    // The longer wait wins, and a refused attempt is added to neither list.
    const qint64 wait = std::max(waitFor(byClient, m_limits.signUpsPerClient), waitFor(byAddress, m_limits.signUpsPerAddress));
    if (wait > 0) return int(wait);
    byClient.append(now);
    byAddress.append(now);
    return 0;
}

int SignInGuard::trackedEntries()
{
    QMutexLocker lock(&m_mutex);
    purgeLocked(m_clock());
    return int(m_byPair.size() + m_byClient.size() + m_lastMail.size() + m_signUpsByClient.size() + m_signUpsByAddress.size());
}

} // namespace bc::cloud
