// One running program per user: a second launch hands its bramblecrest: link (if any) to the first
// over a local socket and ends; the first only passes the link on.
//
// A client is read within bounds: a line longer than maxLineBytes drops the connection, and so does
// a client that sends nothing for idleTimeout. Nothing it sends is held beyond one line.
//
// The socket lives in the user's private runtime folder (owned by the user, mode 0700), never in a
// shared folder, and a listener is trusted only when it runs as the same user: a launch that finds
// no trusted listener starts normally, so no other account can take over the links.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <chrono>
#include <optional>
#include <sys/types.h>

class QLocalSocket;

namespace bc::host {

// The user's runtime folder when it is private (a real folder, owned by this user, no access for
// group or others); empty otherwise.
QString privateRuntimeDir();
// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peerUid(const QLocalSocket &socket);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxLineBytes = 64 * 1024; // one line, its line end included
        std::chrono::milliseconds idleTimeout{10000};
    };

    explicit SingleInstance(QString name, QObject *parent = nullptr);
    // True when this process is the running instance (it now listens, or runs without a socket when
    // there is no private runtime folder). False when a trusted instance answered: the link was
    // forwarded and this process should end.
    bool claim(const QString &linkToForward);
    void release() { server_.close(); }
    // The socket's full path; empty when there is no private runtime folder.
    QString socketPath() const;
    // Applies to connections accepted from now on.
    void setLimits(Limits limits) { limits_ = limits; }

signals:
    void linkReceived(const QString &url);

private:
    void serve(QLocalSocket *sock);
    void readLines(QLocalSocket *sock);
    void dropOverlong(QLocalSocket *sock);

    QString name_;
    Limits limits_;
    QLocalServer server_;
};

} // namespace bc::host
