/*
 * Runs the steps of closing a window in a fixed order and lets the cloud flush race a timer.
 * Whichever of the two comes first calls finish(), which ends the round and destroys the window;
 * without a flush step, request() calls it directly.
 */
#include "shell/closeSequence.h"

#include "core/error.h"
#include "core/log.h"

namespace bc::shell {

CloseSequence::CloseSequence(CloseSteps steps) : steps_(std::move(steps)) {}

CloseSequence::~CloseSequence()
{
    if (timer_)
        clock().cancel(*timer_);
}

void CloseSequence::request()
{
    if (running_)
        return;
    running_ = true;
    // Each callback keeps the number of its own round, so a late one from an earlier close cannot
    // end a later one.
    const int round = ++round_;
    try {
        if (steps_.blurFocus)
            steps_.blurFocus();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not clear the focus before closing"));
    }
    QString writeError;
    try {
        if (steps_.writeUnsaved)
            steps_.writeUnsaved();
    } catch (...) {
        writeError = errorText(std::current_exception());
    }
    if (!writeError.isEmpty())
        log::warn("Bramblecrest", QStringLiteral("Save on close failed or timed out: ") + writeError);

    const std::weak_ptr<int> alive = alive_;
    // Armed before the flush starts, because done may be called at once and finish() must then
    // find the timer to cancel. The weak pointer expires with this object and is tested before any
    // member is read.
    timer_ = clock().after(kCloseFlushLimitMs, [this, alive, round] {
        if (alive.expired() || !running_ || round != round_)
            return;
        timer_.reset();
        finish(QStringLiteral("save on close timed out"));
    });
    if (!steps_.flushCloud) {
        finish({});
        return;
    }
    try {
        steps_.flushCloud([this, alive, round] {
            if (!alive.expired() && running_ && round == round_)
                finish({});
        });
    } catch (...) {
        finish(errorText(std::current_exception()));
    }
}

void CloseSequence::finish(const QString &error)
{
    if (timer_) {
        clock().cancel(*timer_);
        timer_.reset();
    }
    if (!error.isEmpty())
        log::warn("Bramblecrest", QStringLiteral("Save on close failed or timed out: ") + error);
    log::info("Bramblecrest", QStringLiteral("window closing"));
    running_ = false;
    if (steps_.destroyWindow)
        steps_.destroyWindow();
}

} // namespace bc::shell
