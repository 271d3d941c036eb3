// SIGTERM and SIGINT end the program as closing its window does (the unsaved edit is written, the
// demo's temporary folder removed), instead of killing it where it stands. A second signal, or a close
// that has not finished within the grace time, ends it at once.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace bc::host {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // `close` starts the normal close; `quit` ends the event loop when the close takes too long.
    TerminationSignals(std::function<void()> close, std::function<void()> quit, int graceMs = 10000,
                       QObject *parent = nullptr);
    ~TerminationSignals() override;

private:
    void received();

    std::function<void()> close_;
    std::function<void()> quit_;
    int graceMs_;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace bc::host
