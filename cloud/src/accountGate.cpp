/*
 * Limits each account's request rate and its running and waiting requests, and counts uses per key
 * in time windows. A caller told Run, or handed a job by finish, holds a slot and must call finish
 * once when that work ends. Each class guards its map with a mutex, and callers pass in the time.
 */
#include "accountGate.h"

#include <algorithm>

namespace bc::cloud {

namespace {
// Accounts with nothing running or waiting and a full bucket are forgotten this often.
constexpr qint64 kPruneEveryMs = 60 * 1000;
} // namespace

AccountGate::Verdict AccountGate::admit(const QString &account, std::function<void()> job, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    forgetIdle(nowMs);
    auto it = m_accounts.find(account);
    if (it == m_accounts.end()) {
        it = m_accounts.insert(account, Account{});
        it->tokens = m_limits.burst;
        it->refilledAt = nowMs;
    }
    Account &a = *it;
    // With a rate of 5 and a burst of 10, 300 ms add 1.5 tokens, never going above 10.
    a.tokens = std::min<double>(m_limits.burst, a.tokens + double(nowMs - a.refilledAt) * m_limits.rate / 1000.0);
    a.refilledAt = nowMs;
    if (a.tokens < 1) return Verdict::TooFast;
    // Checked before a token is taken, so this refusal costs none.
    if (a.running + int(a.waiting.size()) >= m_limits.pending) return Verdict::TooMany;
    a.tokens -= 1;
    if (a.running < m_limits.running) {
        ++a.running;
        // The job is not kept here: the caller runs it itself.
        return Verdict::Run;
    }
    a.waiting.push_back(std::move(job));
    return Verdict::Queued;
}

std::optional<std::function<void()>> AccountGate::finish(const QString &account)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_accounts.find(account);
    if (it == m_accounts.end()) return std::nullopt;
    if (it->waiting.empty()) {
        --it->running;
        return std::nullopt;
    }
    // The finished request's worker slot goes straight to the account's next request.
    std::function<void()> next = std::move(it->waiting.front());
    it->waiting.pop_front();
    return next;
}

void AccountGate::forgetIdle(qint64 nowMs)
{
    if (nowMs - m_lastPrune < kPruneEveryMs) return;
    m_lastPrune = nowMs;
    // With a burst of 20 and a rate of 5 this is 4000 ms. After that the bucket is full again, so
    // a forgotten account loses nothing.
    const double refillMs = 1000.0 * m_limits.burst / std::max(1, m_limits.rate);
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        if (it->running == 0 && it->waiting.empty() && double(nowMs - it->refilledAt) >= refillMs) it = m_accounts.erase(it);
        else ++it;
    }
}

bool WindowCounter::take(const QString &key, int limit, qint64 windowMs, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    if (m_windows.size() > 10000) {
        for (auto it = m_windows.begin(); it != m_windows.end();) {
            if (nowMs - it->start >= windowMs) it = m_windows.erase(it);
            else ++it;
        }
    }
    Window &w = m_windows[key];
    if (nowMs - w.start >= windowMs) w = Window{nowMs, 0};
    // A refused call is not counted and does not lengthen the window.
    if (w.count >= limit) return false;
    ++w.count;
    return true;
}

} // namespace bc::cloud
