// Realtime at /realtime/v1/websocket: Phoenix channel frames (vsn 1.0.0 objects or 2.0.0
// arrays), postgres_changes bindings fed by LISTEN/NOTIFY after commit and delivered only to
// subscribers allowed to see the row, presence per topic with the caller's identity and name
// forced, heartbeats and token updates. The change feed reconnects with back-off when the
// database goes away, and then re-checks every workspace subscription.
#pragma once

#include "httpTypes.h"

#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <memory>

class QSocketNotifier;
class QWebSocket;

namespace bc::cloud {

class PgConn;

class RealtimeHub : public QObject {
    Q_OBJECT
public:
    explicit RealtimeHub(const CloudConfig &cfg, QObject *parent = nullptr);
    ~RealtimeHub() override;
    bool start(QString *err);
    void accept(QWebSocket *ws);
    int connectionCount() const { return int(m_conns.size()); }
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
        QString sessionId;    // the token's session: the channel closes when it ends
        QString workspaceId;  // set on a workspace topic
        QString displayName;  // the caller's profile name, shown in presence
        QList<Binding> bindings;
    };
    struct Conn {
        QWebSocket *ws = nullptr;
        qint64 lastSeen = 0;
        bool arrays = false;  // protocol 2.0.0: frames are [join_ref, ref, topic, event, payload]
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
    QString profileName(const QString &userId);
    void onMembershipChange(const QJsonObject &change);
    void readNotifications();
    void feedLost();
    void reconnectFeed();
    bool listen();
    void recheckMemberships();
    void sweepIdle();
    void closeEndedSessions(const QStringList &sessionIds);
    static QString memberKey(const QString &ws, const QString &user) { return ws + QLatin1Char('\n') + user; }

    const CloudConfig &m_cfg;
    std::unique_ptr<PgConn> m_listen;
    std::unique_ptr<PgConn> m_query;  // membership and profile look-ups
    QSet<QString> m_activeMembers;    // memberKey of every subscribed workspace member known active
    int m_retryMs = 0;
    QSocketNotifier *m_notifier = nullptr;
    QList<Conn *> m_conns;
    QHash<QString, QList<PresenceMeta>> m_presence;  // topic -> entries
    QTimer m_sweep;
    int m_nextBindingId = 1;
    int m_endedListener = 0;
};

} // namespace bc::cloud
