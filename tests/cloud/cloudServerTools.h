// Tools for tests that drive a server of their own: waiting on the event loop, another server on
// the shared database, a plain TCP client for requests that ordinary HTTP clients will not send,
// and realtime join payloads.
#pragma once

#include "cloudTestHelpers.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

// Runs the event loop until pred holds or the time is up.
inline bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

inline void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

// Another server on the shared database, with the shared keys and the given options.
inline std::unique_ptr<CloudServerProcess> startServer(const QStringList &args)
{
    auto s = std::make_unique<CloudServerProcess>();
    QString err;
    if (!s->start(cloud().dbUrl(), cloud().sameKeys(args), &err)) {
        ADD_FAILURE() << err.toStdString();
        return nullptr;
    }
    return s;
}

inline quint16 portOf(const CloudServerProcess &s) { return quint16(QUrl(s.baseUrl()).port()); }

struct RawClient {
    QTcpSocket sock;
    QByteArray received;

    // Connects from the given loopback address (127.0.0.1 when empty).
    bool open(const CloudServerProcess &s, const QString &from = {})
    {
        if (!from.isEmpty() && !sock.bind(QHostAddress(from))) return false;
        sock.connectToHost(QHostAddress::LocalHost, portOf(s));
        return sock.waitForConnected(3000);
    }
    void send(const QByteArray &bytes)
    {
        sock.write(bytes);
        sock.flush();
    }
    // Reads until stop(received) holds, the peer closes, or the time is up; answers whether stop held.
    bool readUntil(const std::function<bool(const QByteArray &)> &stop, int timeoutMs)
    {
        return waitUntil([&] {
            received += sock.readAll();
            return stop(received) || sock.state() != QAbstractSocket::ConnectedState;
        }, timeoutMs) && stop(received);
    }
    bool closedWithin(int timeoutMs)
    {
        return waitUntil([&] {
            received += sock.readAll();
            return sock.state() == QAbstractSocket::UnconnectedState;
        }, timeoutMs);
    }
};

inline bool hasFullReply(const QByteArray &r) { return r.contains("\r\n\r\n"); }

inline QJsonObject personalJoin(const TestAccount &a, const QString &table)
{
    return {{"config", QJsonObject{{"postgres_changes", QJsonArray{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", table},
                                                                                {"filter", "user_id=eq." + a.id}}}}}},
            {"access_token", a.accessToken}};
}

inline QJsonObject workspaceJoin(const TestAccount &a, const QString &ws)
{
    return {{"config", QJsonObject{{"presence", QJsonObject{{"key", a.id}}},
                                   {"postgres_changes", QJsonArray{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", "ws_procedures"},
                                                                               {"filter", "workspace_id=eq." + ws}}}}}},
            {"access_token", a.accessToken}};
}

inline QString replyStatus(const QJsonObject &f) { return f.value("payload").toObject().value("status").toString(); }

inline bool isEvent(const QJsonObject &f, const QString &event) { return f.value("event").toString() == event; }
