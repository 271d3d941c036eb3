/*
 * Decides at start-up whether this process is the first one, and afterwards receives links from
 * later launches. claim() tries the socket as a client: if a listener of the same user answers, it
 * gets the link and claim() returns false; otherwise this process listens itself. Each accepted
 * connection then passes a user check and goes through serve() to readLines(), which emits
 * linkReceived().
 */
#include "singleInstance.h"

#include "core/config.h"
#include "core/log.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc::host {

QString privateRuntimeDir()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        return {};
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link in place of the folder is refused. The
    // mask takes any group or other bit: 0700 passes, 0755 leaves 055 and fails.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 077) != 0)
        return {};
    return dir;
}

std::optional<uid_t> peerUid(const QLocalSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return std::nullopt;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not depend on anything the peer sends.
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), name_(std::move(name)) {}

QString SingleInstance::socketPath() const
{
    const QString dir = privateRuntimeDir();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(name_);
}

bool SingleInstance::claim(const QString &linkToForward)
{
    const QString path = socketPath();
    if (path.isEmpty()) {
        log::warn("Bramblecrest", QStringLiteral("No private runtime folder: running without the single-instance socket"));
        return true;
    }
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        // The blocking waits need no running event loop; with the two below they hold up a launch
        // for about two seconds at most.
        if (probe.waitForConnected(500)) {
            // An empty optional never equals a user id, so a failed lookup counts as a foreign
            // listener.
            if (peerUid(probe) == ::geteuid()) {
                // The line end is what makes canReadLine() true at the other side. An empty link
                // sends a bare line end, which readLines() ignores.
                probe.write(linkToForward.toUtf8() + '\n');
                probe.waitForBytesWritten(1000);
                probe.disconnectFromServer();
                if (probe.state() != QLocalSocket::UnconnectedState)
                    probe.waitForDisconnected(500);
                return false;
            }
            log::warn("Bramblecrest", QStringLiteral("The single-instance socket belongs to another user; starting normally"));
            probe.abort();
        }
    }
    QLocalServer::removeServer(path); // a socket left behind by a crashed instance, or not ours
    // Takes effect only if set before listen(), which creates the socket.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path))
        return true; // run anyway; links will not be forwarded to us
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *sock = server_.nextPendingConnection()) {
            // Connected before the user check so that a refused socket is freed too: abort() also
            // leads to disconnected.
            connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
            if (peerUid(*sock) != ::geteuid()) {
                sock->abort();
                continue;
            }
            serve(sock);
        }
    });
    return true;
}

void SingleInstance::serve(QLocalSocket *sock)
{
    // The socket holds at most one line (plus one byte, to see that it runs over); the rest stays in
    // the system's buffer until a line is taken out.
    sock->setReadBufferSize(limits_.maxLineBytes + 1);
    auto *idle = new QTimer(sock);
    idle->setSingleShot(true);
    idle->setInterval(limits_.idleTimeout);
    connect(idle, &QTimer::timeout, sock, [sock] {
        log::warn("Bramblecrest", QStringLiteral("A single-instance client sent nothing for too long; disconnected"));
        sock->abort();
    });
    connect(sock, &QLocalSocket::readyRead, sock, [this, sock, idle] {
        idle->start();
        readLines(sock);
    });
    idle->start();
    // Bytes that arrived before the connection to readyRead was made may raise no further signal,
    // so they are read now.
    if (sock->bytesAvailable() > 0)
        readLines(sock);
}

void SingleInstance::readLines(QLocalSocket *sock)
{
    // The second condition still reads lines from a client that wrote and hung up at once.
    while (sock->state() == QLocalSocket::ConnectedState || sock->bytesAvailable() > 0) {
        if (!sock->canReadLine()) {
            if (sock->bytesAvailable() >= limits_.maxLineBytes)
                dropOverlong(sock); // a whole line's worth and still no line end
            return;
        }
        const QByteArray raw = sock->readLine();
        // With the default limit of 65536, a line end at byte 65537 fits the buffer and passes
        // canReadLine(), so the length is checked again here.
        if (raw.size() > limits_.maxLineBytes) {
            dropOverlong(sock);
            return;
        }
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1String(kDeepLinkScheme) + QLatin1Char(':')))
            emit linkReceived(line);
    }
}

void SingleInstance::dropOverlong(QLocalSocket *sock)
{
    log::warn("Bramblecrest",
              QStringLiteral("A single-instance client sent a line over %1 bytes; disconnected").arg(limits_.maxLineBytes));
    sock->abort();
}

} // namespace bc::host
