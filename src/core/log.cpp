#include "core/log.h"

#include <QDebug>

namespace bc::log {

static QString line(const char *tag, const QString &message)
{
    return QStringLiteral("[%1] %2").arg(QLatin1String(tag), message);
}

void info(const char *tag, const QString &message) { qInfo().noquote() << line(tag, message); }
void warn(const char *tag, const QString &message) { qWarning().noquote() << line(tag, message); }
void error(const char *tag, const QString &message) { qCritical().noquote() << line(tag, message); }

} // namespace bc::log
