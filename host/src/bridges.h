// The host's bridges as small services: each owns one kind of access to the machine and checks the
// capability for it. The desktop host creates them in their fixed order and delegates to them.
#pragma once

#include "core/host.h"

#include <QStringList>
#include <functional>

class QWidget;

namespace bc::host {

// Files: only the app data folder and what lies below it.
class FileBridge {
public:
    QString root() const;
    QString confined(const QString &path) const;
    QByteArray read(const QString &path) const;
    void write(const QString &path, const QByteArray &bytes) const;
    void remove(const QString &path) const;
    void makeDir(const QString &path) const;
    bool exists(const QString &path) const;
    void copy(const QString &from, const QString &to) const;
};

// SQLite databases by "sqlite:<file>" address, files resolved in the app data folder.
class SqlBridge {
public:
    sqlite3 *open(const QString &url, bool readOnly) const;

private:
    FileBridge files_; // resolves and confines database file names
};

// HTTP to the cloud project's origin only.
class HttpBridge {
public:
    QNetworkReply *fetch(const QByteArray &method, const QNetworkRequest &request, const QByteArray &body) const;
};

// Message boxes and file pickers.
class DialogBridge {
public:
    void setParent(QWidget *w) { parent_ = w; }
    void message(const QString &title, const QString &text, MessageKind kind) const;
    bool ask(const QString &title, const QString &text, const QString &okLabel, const QString &cancelLabel,
             MessageKind kind) const;
    QStringList openFiles(const QString &title, const QList<FileFilter> &filters, bool multiple) const;
    QString saveFile(const QString &title, const QString &defaultName, const QList<FileFilter> &filters) const;

private:
    QWidget *parent_ = nullptr;
};

// Opens links and local documents through the shell-open pattern.
class ShellBridge {
public:
    void open(const QString &target) const;
};

// bramblecrest: links that started the program.
class DeepLinkBridge {
public:
    explicit DeepLinkBridge(QStringList startLinks) : startLinks_(std::move(startLinks)) {}
    QStringList take();

private:
    QStringList startLinks_;
};

// Restart only (exit is not offered).
class ProcessBridge {
public:
    void setReleaseInstance(std::function<void()> fn) { releaseInstance_ = std::move(fn); }
    void restart() const;
    // Restarts with the demo switch on or off; the other arguments stay.
    void restartInDemo(bool demo) const;

private:
    std::function<void()> releaseInstance_;
};

} // namespace bc::host
