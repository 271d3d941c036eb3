/*
 * Wraps Qt's event delivery so that an exception from a handler is logged, then passed to the
 * reporter, then to the error screen. Either callback may be unset, and an exception from one of
 * them is logged too.
 */
#include "application.h"

#include "core/error.h"
#include "core/log.h"

namespace bc::host {

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const QString text = errorText(std::current_exception());
        log::warn("Bramblecrest", QStringLiteral("Unhandled error: %1").arg(text));
        if (reporter_ && !reporting_) {
            try {
                reporter_(text, receiver);
            } catch (...) {
                log::warn("Bramblecrest", QStringLiteral("The error could not be reported"));
            }
        }
        // The error screen is shown once even if drawing it fails the same way.
        if (onUnhandledError_ && !reporting_) {
            // Covers events delivered while the handler runs, as in a nested event loop: an error
            // there is only logged.
            reporting_ = true;
            try {
                onUnhandledError_(text);
            } catch (...) {
                log::warn("Bramblecrest", QStringLiteral("The error screen could not be shown"));
            }
            reporting_ = false;
        }
        return true;
    }
}

} // namespace bc::host
