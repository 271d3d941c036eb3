// Closing the window: the focused field gives up its focus (so a field that saves on losing focus
// writes), every unsaved edit is written to the vault at once, then the cloud flush gets at most
// 3000 ms (what it has not sent stays in the outbox), and the window goes. The failure or time-out is
// logged as "Save on close failed or timed out:" and never keeps the window open.
#pragma once

#include "core/clock.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace bc::shell {

inline constexpr qint64 kCloseFlushLimitMs = 3000;

struct CloseSteps {
    std::function<void()> blurFocus;
    // Writes every unsaved edit to the vault before returning; throws on failure.
    std::function<void()> writeUnsaved;
    // Sends the pending cloud pushes; calls done when they are sent (may never call it).
    std::function<void(std::function<void()> done)> flushCloud;
    std::function<void()> destroyWindow;
};

class CloseSequence {
public:
    explicit CloseSequence(CloseSteps steps);
    ~CloseSequence();
    CloseSequence(const CloseSequence &) = delete;
    CloseSequence &operator=(const CloseSequence &) = delete;

    // Handles one close request; a request while one runs is absorbed by it.
    void request();
    bool running() const { return running_; }

private:
    void finish(const QString &error);
    CloseSteps steps_;
    bool running_ = false;
    std::optional<TimerId> timer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    int round_ = 0;
};

} // namespace bc::shell
