// A TCP proxy on 127.0.0.1 that holds every chunk of bytes for a fixed time in each direction before
// passing it on: a link with a round trip of twice that delay in front of the stand-in. It runs on a
// thread of its own, so a busy GUI thread in the bench never stretches the delay.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <memory>
#include <utility>

namespace bc::bench {

namespace detail {

// One direction of one connection: bytes read from `from`, written to `to` once their time is due.
class DelayedPipe : public QObject {
public:
    DelayedPipe(QTcpSocket *from, QTcpSocket *to, int delayMs, QObject *parent)
        : QObject(parent), from_(from), to_(to), delayMs_(delayMs)
    {
        clock_.start();
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &DelayedPipe::flush);
        connect(from_, &QTcpSocket::readyRead, this, &DelayedPipe::take);
    }
    void take()
    {
        const QByteArray bytes = from_->readAll();
        if (bytes.isEmpty())
            return;
        queue_.emplace_back(clock_.elapsed() + delayMs_, bytes);
        if (!timer_.isActive())
            timer_.start(int(std::max<qint64>(0, queue_.front().first - clock_.elapsed())));
    }
    bool idle() const { return queue_.empty(); }

private:
    void flush()
    {
        while (!queue_.empty() && queue_.front().first <= clock_.elapsed()) {
            const auto state = to_ ? to_->state() : QAbstractSocket::UnconnectedState;
            if (state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState) {
                timer_.start(1); // the far side is still being reached
                return;
            }
            if (state == QAbstractSocket::ConnectedState)
                to_->write(queue_.front().second);
            queue_.pop_front();
        }
        if (!queue_.empty())
            timer_.start(int(std::max<qint64>(0, queue_.front().first - clock_.elapsed())));
    }

    QPointer<QTcpSocket> from_, to_;
    int delayMs_;
    QElapsedTimer clock_;
    QTimer timer_;
    std::deque<std::pair<qint64, QByteArray>> queue_;
};

// The proxy's server, living on the proxy's thread.
class DelayServer : public QObject {
public:
    DelayServer(QUrl target, int delayMs) : target_(std::move(target)), delayMs_(delayMs) {}
    quint16 listen()
    {
        server_ = new QTcpServer(this);
        connect(server_, &QTcpServer::newConnection, this, &DelayServer::accept);
        return server_->listen(QHostAddress::LocalHost, 0) ? server_->serverPort() : 0;
    }

private:
    void accept()
    {
        while (QTcpSocket *client = server_->nextPendingConnection()) {
            auto *upstream = new QTcpSocket(client);
            client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // The connection's set-up crosses the link too: the client's bytes wait for it.
            new DelayedPipe(client, upstream, delayMs_, client);
            new DelayedPipe(upstream, client, delayMs_, client);
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            upstream->connectToHost(QHostAddress::LocalHost, quint16(target_.port()));
        }
    }

    QUrl target_;
    int delayMs_;
    QTcpServer *server_ = nullptr;
};

} // namespace detail

class DelayProxy {
public:
    // A proxy for the server at target (a loopback URL) adding delayMs each way.
    DelayProxy(const QString &target, int delayMs)
    {
        server_ = new detail::DelayServer(QUrl(target), delayMs);
        server_->moveToThread(&thread_);
        thread_.start();
        quint16 port = 0;
        QMetaObject::invokeMethod(server_, [this] { return server_->listen(); }, Qt::BlockingQueuedConnection, &port);
        QUrl url(target);
        url.setPort(port);
        url_ = url.toString(QUrl::StripTrailingSlash);
    }
    ~DelayProxy()
    {
        QMetaObject::invokeMethod(server_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    // The proxy's URL: the target's with the proxy's port.
    QString url() const { return url_; }

private:
    QThread thread_;
    detail::DelayServer *server_ = nullptr;
    QString url_;
};

} // namespace bc::bench
