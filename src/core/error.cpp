#include "core/error.h"

#include <QStringList>

namespace bc {

QString errorToText(const QString &text, const QString &fallback)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? fallback : t;
}

QString errorToText(const std::exception &e, const QString &fallback)
{
    if (auto *be = dynamic_cast<const Error *>(&e)) {
        if (!be->message().trimmed().isEmpty())
            return be->message().trimmed();
        QStringList parts;
        for (const QString &p : {be->details(), be->hint(), be->code()})
            if (!p.trimmed().isEmpty())
                parts << p.trimmed();
        return parts.isEmpty() ? fallback : parts.join(QStringLiteral(" \u2014 "));
    }
    return errorToText(QString::fromUtf8(e.what()), fallback);
}

QString errorToText(std::exception_ptr e, const QString &fallback)
{
    if (!e)
        return fallback;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorToText(ex, fallback);
    } catch (...) {
        return fallback;
    }
}

} // namespace bc
