// The one door from the interface to the host process: its two own commands and the bridges
// (files, HTTP, dialogs, shell open, deep links, updater, restart). The facade checks the
// capability (what may be called, within which folders and origins) before a call runs. The desktop
// program installs the real host at start; tests install a fake.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <qcoro/qcorotask.h>

class QNetworkReply;
class QNetworkRequest;
struct sqlite3;

namespace bc {

// Answer of a routed command: a JSON value or raw bytes on success, or one error text.
struct CommandResult {
    bool ok = false;
    QJsonValue value;
    QByteArray bytes;
    bool isBytes = false;
    QString error;

    static CommandResult success(QJsonValue v) { return {true, std::move(v), {}, false, {}}; }
    static CommandResult successBytes(QByteArray b) { return {true, {}, std::move(b), true, {}}; }
    static CommandResult failure(QString e) { return {false, {}, {}, false, std::move(e)}; }
};

enum class MessageKind { Info, Warning, Error };

struct FileFilter {
    QString name;
    QStringList extensions; // without dots
};

class Host : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Host() override = default;

    static Host *instance();
    static void setInstance(Host *host);

    // Own commands ("call_claude", "read_dropped_file"). Answers exactly once; never blocks the caller.
    virtual QCoro::Task<CommandResult> invoke(QString name, QJsonObject args) = 0;

    // File bridge: only the app data folder and what lies below it (throws bc::Error otherwise).
    virtual QString appDataDir() const = 0;
    virtual QByteArray readFile(const QString &path) = 0;
    virtual void writeFile(const QString &path, const QByteArray &bytes) = 0;
    virtual void removePath(const QString &path) = 0;
    virtual void makeDir(const QString &path) = 0;
    virtual bool exists(const QString &path) = 0;
    virtual void copyFile(const QString &from, const QString &to) = 0;

    // SQL bridge: opens "sqlite:<file>" (a file name resolved in the app data folder, or ":memory:").
    virtual sqlite3 *sqlOpen(const QString &url, bool readOnly = false) = 0;

    // HTTP bridge: requests to the cloud project's origin only (throws bc::Error otherwise).
    virtual QNetworkReply *httpFetch(const QByteArray &method, const QNetworkRequest &request,
                                     const QByteArray &body = {}) = 0;

    // Dialog bridge.
    virtual void message(const QString &title, const QString &text, MessageKind kind) = 0;
    virtual bool ask(const QString &title, const QString &text, const QString &okLabel,
                     const QString &cancelLabel) = 0;
    virtual QStringList openFiles(const QString &title, const QList<FileFilter> &filters, bool multiple) = 0;
    virtual QString saveFile(const QString &title, const QString &defaultName, const QList<FileFilter> &filters) = 0;

    // Shell bridge: opens a link or a local document only if the shell-open pattern admits it.
    virtual void openExternal(const QString &target) = 0;

    // Deep-link bridge: links that started the program (and have not been taken yet).
    virtual QStringList deepLinksAtStart() = 0;

    // Updater bridge: the newer version on offer ({version, date, notes, available}), or an empty object.
    virtual QCoro::Task<QJsonObject> checkForUpdate() = 0;
    // Downloads the offered package, verifies its signature and stages it; progress(received, total).
    virtual QCoro::Task<void> downloadAndInstallUpdate(std::function<void(qint64, qint64)> progress) = 0;

    // Process bridge: restart only.
    virtual void restart() = 0;

signals:
    // A bramblecrest: URL reached the running program (second launch, desktop entry).
    void deepLinkReceived(const QString &url);
};

} // namespace bc
