// Realtime at /realtime/v1/websocket: Phoenix channel frames (vsn 1.0.0 objects or 2.0.0
// arrays), postgres_changes bindings fed by LISTEN/NOTIFY after commit and delivered only to
// subscribers allowed to see the row, presence per topic with the caller's identity and name
// forced, heartbeats and token updates. The change feed reconnects with back-off when the
// database goes away, and then re-checks every workspace subscription.
// Membership look-ups run on a small pool of their own connections, off the event thread; a
// look-up that fails is retried, never read as "not a member". Every socket is bounded: the bytes
// queued for it, its channels, the bindings of a join, and the frames waiting behind a look-up.
#pragma once

#include "httpTypes.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocketProtocol>
#include <functional>
#include <memory>
#include <vector>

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
    int connectionsFrom(const QHostAddress &peer) const;
    // Closes a socket that has joined no channel, to make room; false when there is none.
    bool evictUnjoined();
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
        quint64 id = 0;
        QWebSocket *ws = nullptr;
        QHostAddress peer;
        qint64 lastSeen = 0;
        bool arrays = false;     // protocol 2.0.0: frames are [join_ref, ref, topic, event, payload]
        bool closing = false;    // broke a limit: nothing more is read from it or sent to it
        bool lookingUp = false;  // a join waits for its membership look-up...
        QStringList held;        // ...and the frames that came after it wait their turn
        qint64 unjoinedSince = 0;  // when it last had no channel (0: it has one)
        QHash<QString, Channel> channels;
    };
    // What a workspace join's look-up found.
    struct Membership {
        bool answered = false;  // false: the database could not be asked
        bool active = false;
        QString name;
    };
    struct PresenceMeta {
        Conn *conn = nullptr;
        QString key;
        QJsonObject meta;
    };

    void onMessage(Conn *c, const QString &text);
    void handleFrame(Conn *c, const QString &text);
    void onDisconnected(Conn *c);
    void handleJoin(Conn *c, const QJsonObject &frame);
    void finishWorkspaceJoin(quint64 connId, const QJsonObject &frame, Channel ch, const QJsonArray &accepted, const Membership &m);
    void completeJoin(Conn *c, const QJsonObject &frame, const Channel &ch, const QJsonArray &accepted);
    void releaseHeld(Conn *c);
    void drop(Conn *c, QWebSocketProtocol::CloseCode code, const QString &why, bool cutOff = false);
    Conn *connById(quint64 id) const;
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
    void offThread(std::function<void(PgConn &)> work, std::function<void()> done);
    void onMembershipChange(const QJsonObject &change);
    void readNotifications();
    void feedLost();
    void reconnectFeed();
    bool listen();
    void recheckMemberships();
    void applyRecheck(const QSet<QString> &asked, const QSet<QString> &active);
    void sweepIdle();
    void closeUnjoined(qint64 now);
    int unjoinedLimit() const;
    void closeEndedSessions(const QStringList &sessionIds);
    // A socket that holds no channel and is not joining one: no signed-in user is known for it.
    static bool isUnjoined(const Conn *c) { return c->channels.isEmpty() && !c->lookingUp && !c->closing; }
    static QString memberKey(const QString &ws, const QString &user) { return ws + QLatin1Char('\n') + user; }

    const CloudConfig &m_cfg;
    std::unique_ptr<PgConn> m_listen;
    QSet<QString> m_activeMembers;    // memberKey of every subscribed workspace member known active
    int m_retryMs = 0;
    int m_recheckRetryMs = 0;         // wait before a failed re-check runs again; 0 when none failed
    bool m_rechecking = false;        // a re-check is running...
    bool m_recheckAgain = false;      // ...and another is wanted when it is done
    QSocketNotifier *m_notifier = nullptr;
    QList<Conn *> m_conns;
    QHash<QString, QList<PresenceMeta>> m_presence;  // topic -> entries
    QTimer m_sweep;
    int m_nextBindingId = 1;
    int m_endedListener = 0;
    quint64 m_nextConnId = 1;
    // Look-up connections, one per pool thread (declared before the pool, which ends first).
    QMutex m_lookupMutex;
    std::vector<std::unique_ptr<PgConn>> m_lookupDb;
    QList<PgConn *> m_lookupIdle;
    QThreadPool m_lookups;
};

} // namespace bc::cloud
