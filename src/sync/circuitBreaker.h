// The breaker in front of the outbox: after five consecutive failures of the cloud it stops the queue
// for 30 s, then lets one probe through; a failed probe doubles the wait (at most 300 s), a success
// closes it again. Time comes from the injected clock.
#pragma once

#include <QString>

namespace bc::sync {

class CircuitBreaker {
public:
    enum class State { Closed, Open, HalfOpen };

    static constexpr int kFailureThreshold = 5;
    static constexpr qint64 kInitialWaitMs = 30'000;
    static constexpr qint64 kMaxWaitMs = 300'000;

    // True when a write may be attempted now; an open breaker whose wait has passed turns half-open
    // and grants one probe.
    bool canAttempt();
    void recordSuccess();
    void recordFailure();
    // Clears the probe in flight without a verdict.
    void releaseProbe();
    void reset();

    State getState() const { return state_; }
    int getFailureCount() const { return failures_; }
    qint64 currentWaitMs() const { return waitMs_; }
    // The rest of the wait while open (never below 0), else 0.
    qint64 msUntilRetry() const;

private:
    void openNow();
    State state_ = State::Closed;
    int failures_ = 0;
    qint64 openedAt_ = 0;
    qint64 waitMs_ = kInitialWaitMs;
    bool probeInFlight_ = false;
};

QString breakerStateName(CircuitBreaker::State state);

} // namespace bc::sync
