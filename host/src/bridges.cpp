/*
 * Carries out the interface's requests to the machine: files, databases, HTTP, dialogs, links and
 * restarts. Where a path or address is restricted, the method asks the capability check first and
 * throws an Error on refusal, before anything is touched. File and database names share one gate,
 * FileBridge::confined, and work goes on with the canonical path it returns. Restarting hands the
 * remaining arguments to a new process and then asks this one to quit.
 */
#include "bridges.h"

#include "capability.h"

#include "core/config.h"
#include "core/error.h"
#include "core/network.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <sqlite3.h>

namespace bc::host {

namespace {
// Builds Qt's filter text: a filter named Images with png and jpg gives "Images (*.png *.jpg)",
// and several filters are joined by ";;".
QString filterString(const QList<FileFilter> &filters)
{
    QStringList parts;
    for (const FileFilter &f : filters) {
        QStringList globs;
        for (const QString &e : f.extensions)
            globs << QStringLiteral("*.") + e;
        parts << QStringLiteral("%1 (%2)").arg(f.name, globs.join(QLatin1Char(' ')));
    }
    return parts.join(QStringLiteral(";;"));
}
} // namespace

QString FileBridge::root() const { return bc::appDataDir(); }

QString FileBridge::confined(const QString &path) const
{
    auto p = confineToRoot(path, root());
    if (!p)
        throw Error(QStringLiteral("Access to %1 is not allowed: files are kept in the application's data folder.").arg(path));
    return *p;
}

QByteArray FileBridge::read(const QString &path) const
{
    QFile f(confined(path));
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Could not read %1: %2").arg(path, f.errorString()));
    return f.readAll();
}

void FileBridge::write(const QString &path, const QByteArray &bytes) const
{
    const QString p = confined(path);
    // QSaveFile does not create missing folders, so the parent has to exist first.
    QDir().mkpath(QFileInfo(p).path());
    // The bytes go to a temporary file that replaces the target only at commit, so a failed or
    // short write leaves the earlier content in place.
    QSaveFile f(p);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
}

void FileBridge::remove(const QString &path) const
{
    const QString p = confined(path);
    // confined returns a canonical path, so the root is made canonical as well; otherwise "." or a
    // root reached through a link would slip past this comparison.
    if (p == QFileInfo(root()).canonicalFilePath())
        throw Error(QStringLiteral("The application's data folder cannot be removed."));
    QFileInfo fi(p);
    const bool ok = fi.isDir() && !fi.isSymLink() ? QDir(p).removeRecursively() : QFile::remove(p);
    // A path that was already gone counts as removed; only something still there is a failure.
    if (!ok && QFileInfo::exists(p))
        throw Error(QStringLiteral("Could not remove %1").arg(path));
}

void FileBridge::makeDir(const QString &path) const
{
    if (!QDir().mkpath(confined(path)))
        throw Error(QStringLiteral("Could not create the folder %1").arg(path));
}

bool FileBridge::exists(const QString &path) const { return QFileInfo::exists(confined(path)); }

void FileBridge::copy(const QString &from, const QString &to) const
{
    // The source may be a file the user picked; the destination must be ours.
    const QString dest = confined(to);
    QDir().mkpath(QFileInfo(dest).path());
    // QFile::copy does not overwrite, so an existing destination has to go first.
    QFile::remove(dest);
    if (!QFile::copy(from, dest))
        throw Error(QStringLiteral("Could not copy %1").arg(QFileInfo(from).fileName()));
}

// The caller owns the returned connection and has to close it.
sqlite3 *SqlBridge::open(const QString &url, bool readOnly) const
{
    if (!url.startsWith(QLatin1String("sqlite:")))
        throw Error(QStringLiteral("Unsupported database address: %1").arg(url));
    const QString name = url.mid(7);
    // An in-memory database names no file, so it skips the confinement; "sqlite:notes.db" becomes
    // notes.db in the data folder.
    const QString file = name == QLatin1String(":memory:") ? name : files_.confined(name);
    sqlite3 *db = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
    // connection at once. Read-only mode lacks CREATE, so a missing file is an error there.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually provides a handle even when opening fails. It holds the message, which is
        // therefore copied before the close; the handle is null only if none could be allocated,
        // and closing null does nothing.
        const QString msg = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(db);
        throw Error(QStringLiteral("Could not open %1: %2").arg(name, msg));
    }
    // This setting belongs to the connection, not to the database file, so it is repeated at each
    // open.
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    // A lock held by another connection is waited for up to five seconds before a statement fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

QNetworkReply *HttpBridge::fetch(const QByteArray &method, const QNetworkRequest &request, const QByteArray &body) const
{
    // Checked before the send, so a refused address causes no traffic.
    if (!httpBridgeAllowed(request.url(), config(cfg::cloudUrl)))
        throw Error(QStringLiteral("url not allowed on the configured scope: %1").arg(request.url().toString()));
    QNetworkReply *reply = sharedNetwork().sendCustomRequest(request, method, body);
    // The caller reads the answer: it stops past the largest answer the cloud gives (a stored object
    // of at most 150 MB).
    constexpr qint64 kMaxFetchBytes = qint64(160) * 1024 * 1024;
    limitReplyBody(reply, kMaxFetchBytes);
    return reply;
}

namespace {
QMessageBox::Icon iconOf(MessageKind kind)
{
    return kind == MessageKind::Error     ? QMessageBox::Critical
           : kind == MessageKind::Warning ? QMessageBox::Warning
                                          : QMessageBox::Information;
}
} // namespace

void DialogBridge::message(const QString &title, const QString &text, MessageKind kind) const
{
    QMessageBox box(iconOf(kind), title, text, QMessageBox::Ok, parent_);
    box.exec();
}

bool DialogBridge::ask(const QString &title, const QString &text, const QString &okLabel, const QString &cancelLabel,
                       MessageKind kind) const
{
    QMessageBox box(iconOf(kind), title, text, QMessageBox::NoButton, parent_);
    auto *ok = box.addButton(okLabel, QMessageBox::AcceptRole);
    box.addButton(cancelLabel, QMessageBox::RejectRole);
    box.exec();
    // Closing the box or pressing Escape does not click the accepting button, so both count as a
    // no.
    return box.clickedButton() == static_cast<QAbstractButton *>(ok);
}

QStringList DialogBridge::openFiles(const QString &title, const QList<FileFilter> &filters, bool multiple) const
{
    if (multiple)
        return QFileDialog::getOpenFileNames(parent_, title, QString(), filterString(filters));
    const QString f = QFileDialog::getOpenFileName(parent_, title, QString(), filterString(filters));
    // A cancelled picker gives an empty name; it becomes an empty list, as with the multiple
    // choice.
    return f.isEmpty() ? QStringList() : QStringList{f};
}

QString DialogBridge::saveFile(const QString &title, const QString &defaultName, const QList<FileFilter> &filters) const
{
    return QFileDialog::getSaveFileName(parent_, title, defaultName, filterString(filters));
}

void ShellBridge::open(const QString &target) const
{
    if (!shellOpenAllowed(target))
        throw Error(QStringLiteral("Opening %1 is not allowed").arg(target));
    // A path needs fromLocalFile: parsed as a URL, /docs/a#1.pdf would lose "#1.pdf" to the
    // fragment.
    const QUrl url = target.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(target) : QUrl(target);
    if (!QDesktopServices::openUrl(url))
        throw Error(QStringLiteral("Could not open %1").arg(target));
}

// Hands the start links out once; a second call gives an empty list.
QStringList DeepLinkBridge::take()
{
    QStringList links = startLinks_;
    startLinks_.clear();
    return links;
}

namespace {
// The arguments of this process for its successor: the links it started with are taken already.
QStringList argumentsToKeep()
{
    QStringList args = QCoreApplication::arguments().mid(1);
    args.erase(std::remove_if(args.begin(), args.end(),
                              [](const QString &a) { return a.startsWith(QLatin1String(kDeepLinkScheme) + QLatin1Char(':')); }),
               args.end());
    return args;
}

// This process ends only once its successor is on its way.
void startAgain(const QStringList &args, const std::function<void()> &releaseInstance)
{
    // Runs before the launch, because the successor may come up while this process is still
    // ending.
    if (releaseInstance)
        releaseInstance();
    // A failed launch throws before quit is reached, so this process stays up to show the message.
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), args))
        throw Error(QStringLiteral("Bramblecrest could not start itself again. Close it and start it once more."));
    QCoreApplication::quit();
}
} // namespace

void ProcessBridge::restart() const { startAgain(argumentsToKeep(), releaseInstance_); }

void ProcessBridge::restartInDemo(bool demo) const
{
    QStringList args = argumentsToKeep();
    // Removing the switch first turns it off when demo is false and keeps it from piling up over
    // repeated restarts.
    args.removeAll(QStringLiteral("--demo"));
    if (demo)
        args << QStringLiteral("--demo");
    startAgain(args, releaseInstance_);
}

} // namespace bc::host
