#include "core/error.h"

namespace bc {

namespace {
const QString kUnknown = QStringLiteral("Unknown error");
}

QString errorToText(const QString &text)
{
    return text.trimmed().isEmpty() ? kUnknown : text;
}

QString errorToText(const std::exception &e)
{
    if (auto *be = dynamic_cast<const Error *>(&e))
        return errorToText(be->message());
    return errorToText(QString::fromUtf8(e.what()));
}

QString errorToText(std::exception_ptr e)
{
    if (!e)
        return kUnknown;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorToText(ex);
    } catch (...) {
        return kUnknown;
    }
}

} // namespace bc
