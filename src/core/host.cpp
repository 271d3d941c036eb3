/*
 * Keeps the pointer to the installed Host and gives the base class's answers. Calls that cannot be
 * met throw through notAvailable, while invoke returns a failure result and the deep-link and
 * update queries answer empty. openLink is built on the virtual openExternal and message, so it
 * works with whatever an override provides and lets no failure of either out.
 */
#include "core/host.h"

namespace bc {

namespace {
// Not owned: setInstance swaps the pointer and deletes nothing. Null until a host is installed, so
// instance() can return null.
Host *g_host = nullptr;
}

Host *Host::instance() { return g_host; }
void Host::setInstance(Host *host) { g_host = host; }

} // namespace bc

#include "core/error.h"

namespace bc {

namespace {
// Being noreturn lets the value-returning stubs below end without a return statement.
[[noreturn]] void notAvailable(const char *what)
{
    throw Error(QStringLiteral("%1 is not available here").arg(QLatin1String(what)));
}
} // namespace

QCoro::Task<CommandResult> Host::invoke(QString name, QJsonObject)
{
    co_return CommandResult::failure(QStringLiteral("Command %1 not found").arg(name));
}
QString Host::appDataDir() const { notAvailable("The file bridge"); }
QByteArray Host::readFile(const QString &) { notAvailable("The file bridge"); }
void Host::writeFile(const QString &, const QByteArray &) { notAvailable("The file bridge"); }
void Host::removePath(const QString &) { notAvailable("The file bridge"); }
void Host::makeDir(const QString &) { notAvailable("The file bridge"); }
bool Host::exists(const QString &) { notAvailable("The file bridge"); }
void Host::copyFile(const QString &, const QString &) { notAvailable("The file bridge"); }
sqlite3 *Host::sqlOpen(const QString &, bool) { notAvailable("The SQL bridge"); }
QNetworkReply *Host::httpFetch(const QByteArray &, const QNetworkRequest &, const QByteArray &)
{
    notAvailable("The HTTP bridge");
}
void Host::message(const QString &, const QString &, MessageKind) { notAvailable("The dialog bridge"); }
bool Host::ask(const QString &, const QString &, const QString &, const QString &, MessageKind) { notAvailable("The dialog bridge"); }
QStringList Host::openFiles(const QString &, const QList<FileFilter> &, bool) { notAvailable("The dialog bridge"); }
QString Host::saveFile(const QString &, const QString &, const QList<FileFilter> &) { notAvailable("The dialog bridge"); }
void Host::openExternal(const QString &) { notAvailable("The shell bridge"); }
void Host::openLink(const QString &target)
{
    try {
        openExternal(target);
    } catch (...) {
        logCaught(QStringLiteral("Could not open a link"));
        // message can throw as well, as the base class's does; that failure goes to the log alone.
        try {
            message(QStringLiteral("Couldn't open the link"),
                    QStringLiteral("Bramblecrest could not open this address. Copy it into your web browser:\n\n%1").arg(target),
                    MessageKind::Warning);
        } catch (...) {
            logCaught(QStringLiteral("Could not tell the user about a link"));
        }
    }
}
QStringList Host::deepLinksAtStart() { return {}; }
QCoro::Task<QJsonObject> Host::checkForUpdate() { co_return QJsonObject{}; }
QCoro::Task<QString> Host::downloadAndInstallUpdate(std::function<void(qint64, qint64)>)
{
    notAvailable("The updater");
    // Never reached, but co_return makes this function a coroutine: the Error is kept in the task
    // and comes out when the task is awaited, not at the call.
    co_return QString();
}
void Host::restart() { notAvailable("The process bridge"); }

} // namespace bc
