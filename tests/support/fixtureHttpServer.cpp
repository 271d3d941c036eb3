/*
 * Serves HTTP from a Qt event loop on a thread of its own, while tests set replies and read
 * requests from theirs. FixtureWorker owns the sockets: serve gathers bytes until a request is
 * whole, passes it to respond, and writes the reply at once or after a delay. respond records the
 * request and picks the handler or the canned response, under mutex_ because both threads touch
 * them. The constructor returns only after the worker has tried to listen, so port_ is set by
 * then.
 */
#include "support/fixtureHttpServer.h"

#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace bc::test {

// The first match wins, with case ignored; a missing header and an empty one both give an empty
// value.
QByteArray FixtureRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

class FixtureWorker : public QObject {
public:
    FixtureWorker(FixtureHttpServer *owner) : owner_(owner) {}

    quint16 listen()
    {
        // Created here and not in the constructor, since listen runs on the server's thread and Qt
        // sockets must be used from the thread they belong to.
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QTcpServer::newConnection, this, [this] {
            while (auto *sock = server_->nextPendingConnection())
                serve(sock);
        });
        return server_->serverPort();
    }

private:
    void serve(QTcpSocket *sock)
    {
        // Outlives each call of the lambda, as a request may arrive in several pieces.
        auto buffer = std::make_shared<QByteArray>();
        connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
        connect(sock, &QTcpSocket::readyRead, sock, [this, sock, buffer] {
            buffer->append(sock->readAll());
            for (;;) {
                const int headerEnd = buffer->indexOf("\r\n\r\n");
                if (headerEnd < 0)
                    return;
                FixtureRequest req;
                const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                req.method = first.value(0);
                req.path = first.value(1);
                qsizetype length = 0;
                for (int i = 1; i < lines.size(); ++i) {
                    const QByteArray line = lines[i].trimmed();
                    const int colon = line.indexOf(':');
                    if (colon <= 0)
                        continue;
                    const QByteArray name = line.left(colon).trimmed();
                    const QByteArray value = line.mid(colon + 1).trimmed();
                    req.headers.append({name, value});
                    if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                        length = value.toLongLong();
                }
                // Waits for the rest of the body. The next readyRead parses the head again from
                // the start, so nothing may be removed from buffer before this point.
                if (buffer->size() < headerEnd + 4 + length)
                    return;
                req.body = buffer->mid(headerEnd + 4, length);
                buffer->remove(0, headerEnd + 4 + length);
                const FixtureResponse resp = owner_->respond(req);
                auto send = [this, sock, resp] {
                    QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' +
                                     (resp.reason.isEmpty() ? QByteArray("Fixture") : resp.reason) + "\r\n";
                    bool hasType = false;
                    for (const auto &h : resp.headers) {
                        out += h.first + ": " + h.second + "\r\n";
                        hasType |= h.first.compare("content-type", Qt::CaseInsensitive) == 0;
                    }
                    if (!hasType)
                        out += "Content-Type: application/json\r\n";
                    // Without a length the client knows the body's end only by the closed
                    // connection, which is how stream finishes.
                    if (resp.streamBytes <= 0)
                        out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
                    out += "Connection: close\r\n\r\n";
                    out += resp.body;
                    sock->write(out);
                    sock->flush();
                    if (resp.streamBytes > 0)
                        stream(sock, resp.streamBytes);
                    else
                        sock->disconnectFromHost();
                };
                // With sock as its context, the delayed call is dropped if the client has gone and
                // the socket is deleted.
                if (resp.delayMs > 0)
                    QTimer::singleShot(resp.delayMs, sock, send);
                else
                    send();
                return;
            }
        });
    }

    // Writes the filler a chunk at a time, the next only once the last has left; ends when all is
    // written or the client has gone.
    void stream(QTcpSocket *sock, qint64 total)
    {
        static const QByteArray chunk(64 * 1024, 'x');
        auto left = std::make_shared<qint64>(total);
        auto next = [sock, left] {
            if (sock->state() != QAbstractSocket::ConnectedState || sock->bytesToWrite() > 0)
                return;
            // For a total of 100000 the writes are 65536 and 34464 bytes; the call after the
            // second finds 0 left and closes.
            if (*left <= 0) {
                sock->disconnectFromHost();
                return;
            }
            const qint64 n = std::min<qint64>(*left, chunk.size());
            *left -= n;
            sock->write(chunk.constData(), n);
        };
        connect(sock, &QTcpSocket::bytesWritten, sock, next);
        // flush may already have sent everything, leaving no bytesWritten signal to start the
        // stream, so the first call is made by hand.
        next();
    }

    FixtureHttpServer *owner_;
    QTcpServer *server_ = nullptr;
};

FixtureHttpServer::FixtureHttpServer()
{
    auto *worker = new FixtureWorker(this);
    worker_ = worker;
    worker->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker, &QObject::deleteLater);
    thread_.start();
    QSemaphore ready;
    // Queued to the worker's thread and run by its event loop; the acquire below also keeps ready
    // alive while the lambda uses it.
    QMetaObject::invokeMethod(worker, [this, worker, &ready] {
        port_ = worker->listen();
        ready.release();
    });
    ready.acquire();
}

FixtureHttpServer::~FixtureHttpServer()
{
    thread_.quit();
    // The worker calls respond through owner_, so the members must outlive the thread.
    thread_.wait();
}

QUrl FixtureHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

void FixtureHttpServer::setResponse(FixtureResponse r)
{
    QMutexLocker lock(&mutex_);
    response_ = std::move(r);
    // respond prefers a handler, so it is cleared for the canned response to take effect.
    handler_ = nullptr;
}

void FixtureHttpServer::setHandler(std::function<FixtureResponse(const FixtureRequest &)> handler)
{
    QMutexLocker lock(&mutex_);
    handler_ = std::move(handler);
}

QList<FixtureRequest> FixtureHttpServer::requests() const
{
    QMutexLocker lock(&mutex_);
    return requests_;
}

void FixtureHttpServer::clearRequests()
{
    QMutexLocker lock(&mutex_);
    requests_.clear();
}

FixtureResponse FixtureHttpServer::respond(const FixtureRequest &req)
{
    std::function<FixtureResponse(const FixtureRequest &)> handler;
    FixtureResponse canned;
    {
        QMutexLocker lock(&mutex_);
        requests_.append(req);
        handler = handler_;
        canned = response_;
    }
    // Called with the lock released, so a handler may itself call requests or setResponse. It runs
    // on the server's thread and holds up other clients while it works.
    return handler ? handler(req) : canned;
}

} // namespace bc::test
