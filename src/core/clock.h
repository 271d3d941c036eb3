// Injected time: one clock (milliseconds since the epoch) and one scheduler (run a function after a
// delay, cancellable). Every timer, debounce, back-off and generated id goes through it, so tests can
// replace it with FakeClock and advance time without sleeping.
#pragma once

#include <QtGlobal>
#include <functional>
#include <map>
#include <memory>

namespace bc {

using TimerId = quint64;

class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;
    // Runs fn once after ms milliseconds on the GUI thread; returns an id for cancel().
    virtual TimerId after(qint64 ms, std::function<void()> fn) = 0;
    virtual void cancel(TimerId id) = 0;
};

// The process-wide clock; the real one unless a test installed another.
Clock &clock();
// Installs a clock (tests); nullptr restores the real one. The caller keeps ownership.
void setClock(Clock *c);

// Wall time and QTimer-based scheduling.
class RealClock final : public Clock {
public:
    RealClock();
    ~RealClock() override;
    qint64 nowMs() const override;
    TimerId after(qint64 ms, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Manual time for tests: nothing runs until advance() moves the clock past a task's due time.
class FakeClock final : public Clock {
public:
    explicit FakeClock(qint64 startMs = 1'700'000'000'000) : now_(startMs) {}
    qint64 nowMs() const override { return now_; }
    TimerId after(qint64 ms, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    // Moves time forward by ms, running due tasks in due order (tasks scheduled meanwhile included).
    void advance(qint64 ms);
    void set(qint64 ms) { now_ = ms; }
    size_t pending() const { return tasks_.size(); }

private:
    struct Task {
        qint64 due;
        std::function<void()> fn;
    };
    qint64 now_;
    TimerId next_ = 1;
    std::map<TimerId, Task> tasks_;
};

} // namespace bc
