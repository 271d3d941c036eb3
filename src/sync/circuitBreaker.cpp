/*
 * Decides whether cloud writes may go out now, judging by the outcomes reported to it. A caller
 * asks canAttempt before a write and then reports recordSuccess or recordFailure, or hands the
 * probe back with releaseProbe. While a probe is out, a half-open breaker turns other callers
 * away. No timer runs here: an open breaker moves on only when canAttempt is called after the wait
 * has passed.
 */
#include "sync/circuitBreaker.h"

#include "core/clock.h"
#include "core/log.h"

#include <algorithm>

namespace bc::sync {

namespace {
constexpr const char *kBreakerTag = "BrambleBreaker";
// Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
qint64 seconds(qint64 ms) { return (ms + 500) / 1000; }
} // namespace

QString breakerStateName(CircuitBreaker::State state)
{
    switch (state) {
    case CircuitBreaker::State::Closed:
        return QStringLiteral("closed");
    case CircuitBreaker::State::Open:
        return QStringLiteral("open");
    case CircuitBreaker::State::HalfOpen:
        return QStringLiteral("half-open");
    }
    return {};
}

// Starts the wait afresh from now with the current waitMs_.
void CircuitBreaker::openNow()
{
    state_ = State::Open;
    openedAt_ = bc::clock().nowMs();
    probeInFlight_ = false;
}

bool CircuitBreaker::canAttempt()
{
    switch (state_) {
    case State::Closed:
        return true;
    case State::Open:
        if (bc::clock().nowMs() - openedAt_ < waitMs_)
            return false;
        // The caller that finds the wait over gets the probe itself, so it must report back.
        state_ = State::HalfOpen;
        probeInFlight_ = true;
        return true;
    case State::HalfOpen:
        if (probeInFlight_)
            return false;
        probeInFlight_ = true;
        return true;
    }
    return false;
}

void CircuitBreaker::recordSuccess()
{
    const bool wasDown = state_ != State::Closed;
    state_ = State::Closed;
    failures_ = 0;
    waitMs_ = kInitialWaitMs;
    probeInFlight_ = false;
    if (wasDown)
        log::info(kBreakerTag, QStringLiteral("service reachable again — resuming normal sync"));
}

void CircuitBreaker::recordFailure()
{
    // The count runs on through failed probes; only a success or reset clears it.
    ++failures_;
    switch (state_) {
    case State::Closed:
        if (failures_ >= kFailureThreshold) {
            openNow();
            log::warn(kBreakerTag, QStringLiteral("%1 consecutive failures — pausing sync for %2s. Queued work is safe and will "
                                           "drain when the service returns.")
                                .arg(failures_)
                                .arg(seconds(waitMs_)));
        }
        break;
    // A late failure of an earlier write neither restarts nor lengthens the wait.
    case State::Open:
        break;
    case State::HalfOpen:
        // Successive failed probes give 60, 120 and 240 s, then 300 instead of 480.
        waitMs_ = std::min(waitMs_ * 2, kMaxWaitMs);
        openNow();
        log::warn(kBreakerTag, QStringLiteral("still unreachable — waiting %1s before the next probe").arg(seconds(waitMs_)));
        break;
    }
}

void CircuitBreaker::releaseProbe() { probeInFlight_ = false; }

void CircuitBreaker::reset()
{
    state_ = State::Closed;
    failures_ = 0;
    waitMs_ = kInitialWaitMs;
    probeInFlight_ = false;
}

qint64 CircuitBreaker::msUntilRetry() const
{
    if (state_ != State::Open)
        return 0;
    return std::max<qint64>(0, waitMs_ - (bc::clock().nowMs() - openedAt_));
}

} // namespace bc::sync
