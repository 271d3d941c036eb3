/*
 * Writes tagged lines to Qt's message log at three levels, and turns links into a form that can be
 * logged without their values. redactedLink rebuilds the link from its parsed parts and passes
 * query and fragment through redactedItems.
 */
#include "core/log.h"

#include <QDebug>
#include <QStringList>
#include <QUrl>

namespace bc::log {

static QString line(const char *tag, const QString &message)
{
    // Both arguments are filled in at once, so a "%1" inside the message stays as it is.
    return QStringLiteral("[%1] %2").arg(QLatin1String(tag), message);
}

void info(const char *tag, const QString &message) { qInfo().noquote() << line(tag, message); }
void warn(const char *tag, const QString &message) { qWarning().noquote() << line(tag, message); }
void error(const char *tag, const QString &message) { qCritical().noquote() << line(tag, message); }

namespace {
// "a=1&b" -> "a=***&***": names kept, values and bare items hidden.
QString redactedItems(const QString &items)
{
    QStringList out;
    for (const QString &item : items.split(QLatin1Char('&'))) {
        if (item.isEmpty())
            continue;
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        // An item without a name, such as "=x" or "x", is hidden whole; a name is cut at 40
        // characters.
        out << (eq > 0 ? item.left(qMin<qsizetype>(eq, 40)) + QStringLiteral("=***") : QStringLiteral("***"));
    }
    return out.join(QLatin1Char('&'));
}
} // namespace

QString redactedLink(const QString &link)
{
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    // Text that does not parse is not echoed, only its length.
    if (!url.isValid() || url.scheme().isEmpty())
        return QStringLiteral("(not a link, %1 characters)").arg(link.size());
    QString out = url.scheme() + QLatin1Char(':');
    // Only the host is taken from the authority, which leaves out a user name and password. The
    // second test keeps the slashes of a link with an empty authority, such as a file link.
    if (url.authority().size() > 0 || link.contains(QLatin1String("://")))
        out += QStringLiteral("//") + url.host(QUrl::FullyEncoded);
    if (url.port() >= 0)
        out += QLatin1Char(':') + QString::number(url.port());
    out += url.path(QUrl::FullyEncoded).left(200);
    if (url.hasQuery())
        out += QLatin1Char('?') + redactedItems(url.query(QUrl::FullyEncoded));
    if (url.hasFragment())
        out += QLatin1Char('#') + redactedItems(url.fragment(QUrl::FullyEncoded));
    return out;
}

} // namespace bc::log
