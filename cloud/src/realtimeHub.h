// Realtime at /realtime/v1/websocket: Phoenix channel frames (vsn 1.0.0), postgres_changes
// bindings fed by LISTEN/NOTIFY after commit and delivered only to subscribers allowed to see
// the row, presence per topic with the caller's identity forced, heartbeats and token updates.
#pragma once

#include "httpTypes.h"

#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <memory>

class PgConn;
class QSocketNotifier;
class QWebSocket;

class RealtimeHub : public QObject {
    Q_OBJECT
public:
    RealtimeHub(PgConn &db, const CloudConfig &cfg, QObject *parent = nullptr);
    ~RealtimeHub() override;
    bool start(QString *err);
    void accept(std::unique_ptr<QWebSocket> ws);
    // Handles one decoded change notification (also the path tests drive directly).
    void dispatchChange(const QJsonObject &change);

private:
    struct Binding {
        int id = 0;
        QString event;
        QString schema;
        QString table;
        QString filter;
    };
    struct Channel {
        QString topic;
        QString joinRef;
        QString sub;
        qint64 exp = 0;
        QString workspaceId;  // set on a workspace topic
        QList<Binding> bindings;
    };
    struct Conn {
        QWebSocket *ws = nullptr;
        qint64 lastSeen = 0;
        QHash<QString, Channel> channels;
    };
    struct PresenceMeta {
        Conn *conn = nullptr;
        QString key;
        QJsonObject meta;
    };

    void onMessage(Conn *c, const QString &text);
    void onDisconnected(Conn *c);
    void handleJoin(Conn *c, const QJsonObject &frame);
    void handleLeave(Conn *c, const QString &topic, const QJsonValue &ref, const QString &joinRef);
    void handleAccessToken(Conn *c, const QJsonObject &frame);
    void handlePresence(Conn *c, const QJsonObject &frame);
    void send(Conn *c, const QString &topic, const QString &event, const QJsonObject &payload, const QJsonValue &ref = {},
              const QString &joinRef = {});
    void reply(Conn *c, const QJsonObject &frame, const QString &status, const QJsonObject &response);
    void closeChannel(Conn *c, const QString &topic, bool error, const QString &reason);
    void untrack(Conn *c, const QString &topic);
    void broadcastDiff(const QString &topic, const QJsonObject &joins, const QJsonObject &leaves);
    QJsonObject presenceState(const QString &topic) const;
    bool isActiveMember(const QString &workspaceId, const QString &userId);
    void onMembershipChange(const QJsonObject &change);
    void readNotifications();
    void sweepIdle();

    PgConn &m_db;
    const CloudConfig &m_cfg;
    std::unique_ptr<PgConn> m_listen;
    QSocketNotifier *m_notifier = nullptr;
    QList<Conn *> m_conns;
    QHash<QString, QList<PresenceMeta>> m_presence;  // topic -> entries
    QTimer m_sweep;
    int m_nextBindingId = 1;
};
