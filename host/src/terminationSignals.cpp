/*
 * Turns SIGTERM and SIGINT into an ordinary close. The handler sends the signal number through a
 * socket pair, the notifier wakes the event loop, and received() arms the grace timer and calls
 * close_. The pair is shared by the whole process, so only one object may exist at a time.
 */
#include "terminationSignals.h"

#include "core/log.h"

#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace bc::host {

namespace {

// The self-pipe: the handler only writes a byte; the event loop does the rest.
int pipeEnds[2] = {-1, -1};

void onSignal(int number)
{
    // A second signal finds the default action again and ends the program.
    std::signal(number, SIG_DFL);
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> close, std::function<void()> quit, int graceMs, QObject *parent)
    : QObject(parent), close_(std::move(close)), quit_(std::move(quit)), graceMs_(graceMs)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0) {
        log::warn("Bramblecrest", QStringLiteral("SIGTERM will end the program without closing it: no signal pipe"));
        return;
    }
    // The reader is ready before the handlers are installed; if the pair could not be made, both
    // signals keep their earlier action.
    notifier_ = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::received);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!notifier_)
        return;
    // The handlers go first, so that none can write to a closed descriptor.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::received()
{
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(pipeEnds[1], &byte, 1);
    log::info("Bramblecrest", QStringLiteral("ending on signal %1").arg(int(byte)));
    // Armed before close_() so that the limit already runs if closing takes long; destroying this
    // object cancels it.
    QTimer::singleShot(graceMs_, this, [this] { quit_(); });
    close_();
}

} // namespace bc::host
