// The desktop host: the bridges of the running program behind the Host facade, created in their
// fixed order (single instance, SQL, HTTP, files, dialogs, shell, deep link, updater, process).
#pragma once

#include "bridges.h"
#include "updater.h"

#include "core/host.h"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace bc::host {

class DesktopHost : public Host {
    Q_OBJECT
public:
    // The single-instance bridge is claimed by main() before the host exists; it comes first in the order.
    explicit DesktopHost(QStringList startLinks, QObject *parent = nullptr);

    // Bridge names in the order they were registered.
    QStringList registeredBridges() const { return registered_; }
    static QStringList bridgeOrder();

    QCoro::Task<CommandResult> invoke(QString name, QJsonObject args) override;

    QString appDataDir() const override { return files_.root(); }
    QByteArray readFile(const QString &path) override { return files_.read(path); }
    void writeFile(const QString &path, const QByteArray &bytes) override { files_.write(path, bytes); }
    void removePath(const QString &path) override { files_.remove(path); }
    void makeDir(const QString &path) override { files_.makeDir(path); }
    bool exists(const QString &path) override { return files_.exists(path); }
    void copyFile(const QString &from, const QString &to) override { files_.copy(from, to); }

    sqlite3 *sqlOpen(const QString &url, bool readOnly) override { return sql_.open(url, readOnly); }
    QNetworkReply *httpFetch(const QByteArray &method, const QNetworkRequest &request, const QByteArray &body) override
    {
        return http_.fetch(method, request, body);
    }

    void message(const QString &title, const QString &text, MessageKind kind) override { dialogs_.message(title, text, kind); }
    bool ask(const QString &title, const QString &text, const QString &okLabel, const QString &cancelLabel,
             MessageKind kind) override
    {
        return dialogs_.ask(title, text, okLabel, cancelLabel, kind);
    }
    QStringList openFiles(const QString &title, const QList<FileFilter> &filters, bool multiple) override
    {
        return dialogs_.openFiles(title, filters, multiple);
    }
    QString saveFile(const QString &title, const QString &defaultName, const QList<FileFilter> &filters) override
    {
        return dialogs_.saveFile(title, defaultName, filters);
    }

    void openExternal(const QString &target) override { shell_.open(target); }
    // A refused link, or one that no program could open, becomes a notice over the window with the
    // address (and a Copy button when only the browser was missing).
    void openLink(const QString &target) override;
    QStringList deepLinksAtStart() override { return deepLinks_.take(); }
    QCoro::Task<QJsonObject> checkForUpdate() override;
    QCoro::Task<QString> downloadAndInstallUpdate(std::function<void(qint64, qint64)> progress) override;
    void restart() override { process_.restart(); }
    // Starts the program again in the demo (its in-memory vault) or out of it.
    void restartInDemo(bool demo) { process_.restartInDemo(demo); }

    void setDialogParent(QWidget *w)
    {
        dialogs_.setParent(w);
        window_ = w;
    }
    // Called before a restart so the new process can claim the single-instance socket.
    void setReleaseInstance(std::function<void()> fn) { process_.setReleaseInstance(std::move(fn)); }
    // Forwarded by the single-instance bridge.
    void deliverLink(const QString &url) { emit deepLinkReceived(url); }

private:
    template <typename B> B make(const char *name, B bridge)
    {
        registered_ << QString::fromLatin1(name);
        return bridge;
    }

    QPointer<QWidget> window_;
    QStringList registered_{QStringLiteral("single-instance")};
    SqlBridge sql_ = make("sql", SqlBridge());
    HttpBridge http_ = make("http", HttpBridge());
    FileBridge files_ = make("fs", FileBridge());
    DialogBridge dialogs_ = make("dialog", DialogBridge());
    ShellBridge shell_ = make("shell", ShellBridge());
    DeepLinkBridge deepLinks_;
    UpdaterBridge updater_;
    ProcessBridge process_;
    std::optional<UpdateOffer> offer_;
};

} // namespace bc::host
