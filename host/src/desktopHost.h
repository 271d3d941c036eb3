// The desktop host: the bridges of the running program behind the Host facade, registered in their
// fixed order (single instance, SQL, HTTP, files, dialogs, shell, deep link, updater, process).
#pragma once

#include "updater.h"

#include "core/host.h"

#include <QStringList>
#include <functional>

class QWidget;

namespace bc::host {

class DesktopHost : public Host {
    Q_OBJECT
public:
    explicit DesktopHost(QStringList startLinks, QObject *parent = nullptr);

    // Bridge names in registration order.
    static QStringList bridgeOrder();

    QCoro::Task<CommandResult> invoke(QString name, QJsonObject args) override;

    QString appDataDir() const override;
    QByteArray readFile(const QString &path) override;
    void writeFile(const QString &path, const QByteArray &bytes) override;
    void removePath(const QString &path) override;
    void makeDir(const QString &path) override;
    bool exists(const QString &path) override;
    void copyFile(const QString &from, const QString &to) override;

    sqlite3 *sqlOpen(const QString &url, bool readOnly) override;
    QNetworkReply *httpFetch(const QByteArray &method, const QNetworkRequest &request,
                             const QByteArray &body) override;

    void message(const QString &title, const QString &text, MessageKind kind) override;
    bool ask(const QString &title, const QString &text, const QString &okLabel, const QString &cancelLabel) override;
    QStringList openFiles(const QString &title, const QList<FileFilter> &filters, bool multiple) override;
    QString saveFile(const QString &title, const QString &defaultName, const QList<FileFilter> &filters) override;

    void openExternal(const QString &target) override;
    QStringList deepLinksAtStart() override;
    QCoro::Task<QJsonObject> checkForUpdate() override;
    QCoro::Task<void> downloadAndInstallUpdate(std::function<void(qint64, qint64)> progress) override;
    void restart() override;

    void setDialogParent(QWidget *w) { dialogParent_ = w; }
    // Called before a restart so the new process can claim the single-instance socket.
    void setReleaseInstance(std::function<void()> fn) { releaseInstance_ = std::move(fn); }

    // Forwarded by the single-instance bridge.
    void deliverLink(const QString &url) { emit deepLinkReceived(url); }

private:
    QString confined(const QString &path) const;

    QStringList startLinks_;
    UpdaterBridge updater_;
    std::optional<UpdateOffer> offer_;
    QWidget *dialogParent_ = nullptr;
    std::function<void()> releaseInstance_;
};

} // namespace bc::host
