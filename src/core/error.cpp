/*
 * Turns a caught error into one line of text or into its code. The errorText overloads hand over
 * to each other: an exception_ptr is rethrown to learn its type, and plain text ends in trimming
 * or the fallback. logCaught does the same for the exception being handled and sends the text to
 * the log.
 */
#include "core/error.h"

#include "core/log.h"

#include <cstdio>

#include <QStringList>

namespace bc {

QString errorText(const QString &text, const QString &fallback)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? fallback : t;
}

QString errorText(const std::exception &e, const QString &fallback)
{
    if (auto *be = dynamic_cast<const Error *>(&e)) {
        if (!be->message().trimmed().isEmpty())
            return be->message().trimmed();
        QStringList parts;
        // With details "row gone", a blank hint and code "E1" the text becomes "row gone — E1".
        for (const QString &p : {be->details(), be->hint(), be->code()})
            if (!p.trimmed().isEmpty())
                parts << p.trimmed();
        return parts.isEmpty() ? fallback : parts.join(QStringLiteral(" \u2014 "));
    }
    return errorText(QString::fromUtf8(e.what()), fallback);
}

QString errorText(std::exception_ptr e, const QString &fallback)
{
    if (!e)
        return fallback;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorText(ex, fallback);
    } catch (...) {
        return fallback;
    }
}

QString errorCode(std::exception_ptr e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const Error &err) {
        return err.code();
    } catch (...) {
        return {}; // not one of ours: it has no code
    }
}

void logCaught(const QString &what) noexcept
{
    // Building the text can itself throw, and an exception leaving a noexcept function would end
    // the program.
    try {
        log::warn("Bramblecrest", what + QStringLiteral(": ") + errorText(std::current_exception()));
    } catch (...) { // NOLINT: a failing log line has nowhere else to go
        std::fputs("Bramblecrest: an error could not be logged\n", stderr);
    }
}

} // namespace bc
