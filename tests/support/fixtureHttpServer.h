// A loopback HTTP server for tests: records every request and answers with a canned response
// (status, headers, body, optional delay) or one computed by a handler. Runs on its own thread, so a
// test may block on a call while the server answers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QThread>
#include <QUrl>
#include <functional>

namespace bc::test {

struct FixtureRequest {
    QByteArray method;
    QByteArray path; // with query
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QByteArray body;
    QByteArray header(const QByteArray &name) const;
};

struct FixtureResponse {
    int status = 200;
    QByteArray reason; // empty: a standard phrase
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;
    // More than zero: after the body, this many filler bytes follow without a Content-Length, written
    // only as fast as the client takes them, so a reader that stops early stops the stream.
    qint64 streamBytes = 0;

    static FixtureResponse json(int status, QByteArray body, int delayMs = 0)
    {
        FixtureResponse r;
        r.status = status;
        r.body = std::move(body);
        r.delayMs = delayMs;
        return r;
    }
};

class FixtureHttpServer {
public:
    FixtureHttpServer();
    ~FixtureHttpServer();

    quint16 port() const { return port_; }
    QUrl url(const QString &path = QString()) const;

    // The response for every request from now on (unless a handler is set).
    void setResponse(FixtureResponse r);
    void setHandler(std::function<FixtureResponse(const FixtureRequest &)> handler);
    QList<FixtureRequest> requests() const;
    void clearRequests();

private:
    friend class FixtureWorker;
    FixtureResponse respond(const FixtureRequest &req);

    QThread thread_;
    QObject *worker_ = nullptr;
    quint16 port_ = 0;
    mutable QMutex mutex_;
    FixtureResponse response_;
    std::function<FixtureResponse(const FixtureRequest &)> handler_;
    QList<FixtureRequest> requests_;
};

} // namespace bc::test
