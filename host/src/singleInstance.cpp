#include "singleInstance.h"

#include "core/config.h"

#include <QLocalSocket>

namespace bc::host {

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), name_(std::move(name)) {}

bool SingleInstance::claim(const QString &linkToForward)
{
    {
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(500)) {
            probe.write(linkToForward.toUtf8() + '\n');
            probe.waitForBytesWritten(1000);
            probe.disconnectFromServer();
            if (probe.state() != QLocalSocket::UnconnectedState)
                probe.waitForDisconnected(500);
            return false;
        }
    }
    QLocalServer::removeServer(name_); // a socket left behind by a crashed instance
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_))
        return true; // run anyway; links will not be forwarded to us
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *sock = server_.nextPendingConnection()) {
            connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
            connect(sock, &QLocalSocket::readyRead, sock, [this, sock] {
                while (sock->canReadLine()) {
                    const QString line = QString::fromUtf8(sock->readLine()).trimmed();
                    if (line.startsWith(QLatin1String(kDeepLinkScheme) + QLatin1Char(':')))
                        emit linkReceived(line);
                }
            });
        }
    });
    return true;
}

} // namespace bc::host
