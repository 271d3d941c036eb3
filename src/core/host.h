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
    // Every bridge call of this base class fails with "not available"; the desktop host and test
    // fakes override what they provide.

    static Host *instance();
    static void setInstance(Host *host);

    // Own commands ("call_claude", "read_dropped_file"). Answers exactly once; never blocks the caller.
    virtual QCoro::Task<CommandResult> invoke(QString name, QJsonObject args);

    // File bridge: only the app data folder and what lies below it (throws bc::Error otherwise).
    virtual QString appDataDir() const;
    virtual QByteArray readFile(const QString &path);
    virtual void writeFile(const QString &path, const QByteArray &bytes);
    virtual void removePath(const QString &path);
    virtual void makeDir(const QString &path);
    virtual bool exists(const QString &path);
    virtual void copyFile(const QString &from, const QString &to);

    // SQL bridge: opens "sqlite:<file>" (a file name resolved in the app data folder, or ":memory:").
    virtual sqlite3 *sqlOpen(const QString &url, bool readOnly = false);

    // HTTP bridge: requests to the cloud project's origin only (throws bc::Error otherwise).
    virtual QNetworkReply *httpFetch(const QByteArray &method, const QNetworkRequest &request,
                                     const QByteArray &body = {});

    // Dialog bridge.
    virtual void message(const QString &title, const QString &text, MessageKind kind);
    // A question with an OK and a Cancel button, shown with the icon of its kind; true on OK.
    virtual bool ask(const QString &title, const QString &text, const QString &okLabel,
                     const QString &cancelLabel, MessageKind kind);
    virtual QStringList openFiles(const QString &title, const QList<FileFilter> &filters, bool multiple);
    virtual QString saveFile(const QString &title, const QString &defaultName, const QList<FileFilter> &filters);

    // Shell bridge: opens a link or a local document only if the shell-open pattern admits it.
    virtual void openExternal(const QString &target);
    // Opens a link that the user asked for and never fails: when the link is refused or no program
    // can open it, the user is told so, with the address to copy. The base class shows a message.
    virtual void openLink(const QString &target);

    // Deep-link bridge: links that started the program (and have not been taken yet).
    virtual QStringList deepLinksAtStart();

    // Updater bridge: the newer version on offer ({version, date, notes, available}), or an empty object.
    virtual QCoro::Task<QJsonObject> checkForUpdate();
    // Downloads the offered package, verifies its signature and stages it; progress(received, total).
    // Answers the staged file's path; nothing is staged when the signature does not verify.
    virtual QCoro::Task<QString> downloadAndInstallUpdate(std::function<void(qint64, qint64)> progress);

    // Process bridge: restart only.
    virtual void restart();

signals:
    // A bramblecrest: URL reached the running program (second launch, desktop entry).
    void deepLinkReceived(const QString &url);
};

} // namespace bc
