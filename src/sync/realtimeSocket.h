// The realtime connection: one web socket to the cloud's channel server (channel frames as JSON
// objects), a heartbeat, reconnection with back-off, and the channels joined over it. A channel
// keeps wanting to be joined until it is left: after a socket loss, a channel error or a join that
// got no answer it joins again, with back-off, carrying the newest access token. Frames carry the
// access token, so nothing here ever writes a frame to the log.
#pragma once

#include "core/clock.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QWebSocket;

namespace bc::sync {

// The largest realtime message read: a change carries one row, far smaller. A larger one closes the
// connection, which then opens again as after any drop.
inline constexpr qint64 kMaxRealtimeMessageBytes = 8 * 1024 * 1024;

class RealtimeSocket;

// A binding the channel asks for: events of a table with a filter.
struct ChangeBinding {
    QString table;
    QString filter;
};

class RealtimeChannel {
public:
    enum class State { Closed, Joining, Joined, Errored, Leaving };

    struct Handlers {
        // "SUBSCRIBED", "CHANNEL_ERROR", "TIMED_OUT" or "CLOSED", with the server's message if any.
        std::function<void(const QString &status, const QString &message)> onStatus;
        // The data of one postgres_changes event ({table, type, record, old_record, errors}).
        std::function<void(const QJsonValue &data)> onChange;
        // The whole presence state (key → {metas: [...]}) after each state or diff frame.
        std::function<void(const QJsonObject &state)> onPresence;
    };

    const QString &topic() const { return topic_; }
    State state() const { return state_; }
    // Joins (again after any loss) until left.
    void subscribe();
    // Leaves; no status is told afterwards.
    void unsubscribe();
    // Sends an event on the joined channel; reply gets ("ok" | "error" | "timeout", response).
    void push(const QString &event, const QJsonObject &payload,
              std::function<void(const QString &status, const QJsonObject &response)> reply = {});
    // Presence: tracks this member's payload (again after each join until untracked).
    void track(const QJsonObject &payload, std::function<void(const QString &status, const QJsonObject &response)> reply = {});

private:
    friend class RealtimeSocket;
    RealtimeChannel(RealtimeSocket *socket, QString topic, QList<ChangeBinding> bindings, QString presenceKey, Handlers h);
    void sendJoin();
    void onFrame(const QString &event, const QJsonObject &payload, const QString &ref);
    void onJoinReply(const QString &status, const QJsonObject &response);
    void fail(const QString &status, const QString &message);
    void scheduleRejoin();
    void cancelTimers();
    void applyPresenceDiff(const QJsonObject &diff);

    RealtimeSocket *socket_;
    QString topic_;
    QList<ChangeBinding> bindings_;
    QString presenceKey_;
    Handlers h_;
    State state_ = State::Closed;
    bool wanted_ = false;
    QString joinRef_;
    QList<int> bindingIds_;
    QJsonObject presence_;
    QString lastSystemError_;
    int rejoinTries_ = 0;
    std::optional<TimerId> joinTimer_;
    std::optional<TimerId> rejoinTimer_;
    std::optional<QJsonObject> tracked_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class RealtimeSocket : public QObject {
    Q_OBJECT
public:
    struct Options {
        qint64 heartbeatMs = 25000;
        qint64 joinTimeoutMs = 10000;
        qint64 pushTimeoutMs = 10000;
        QList<qint64> reconnectMs = {1000, 2000, 5000, 10000}; // the last one repeats
        QList<qint64> rejoinMs = {1000, 2000, 5000, 10000};
    };

    // baseUrl is the cloud project's address (http or https); the socket URL is derived from it.
    RealtimeSocket(QString baseUrl, QString apiKey, Options options, QObject *parent = nullptr);
    RealtimeSocket(QString baseUrl, QString apiKey, QObject *parent = nullptr) : RealtimeSocket(baseUrl, apiKey, Options(), parent) {}
    ~RealtimeSocket() override;

    // The token sent with every join and, when it changes, to every joined channel.
    void setAuth(const QString &accessToken);
    QString accessToken() const { return token_; }

    // A channel on a topic ("realtime:" is added); the socket owns it until removeChannel.
    RealtimeChannel *channel(const QString &topic, const QList<ChangeBinding> &bindings, const QString &presenceKey,
                             RealtimeChannel::Handlers handlers);
    // Leaves and deletes the channel.
    void removeChannel(RealtimeChannel *channel);
    bool isConnected() const;
    // Closes the socket now (the next join or reconnection opens it again). For tests and sign-out.
    void disconnectSocket();
    const Options &options() const { return options_; }

signals:
    void opened();
    void errorOccurred(const QString &message);
    void closed(int code, const QString &reason);

private:
    friend class RealtimeChannel;
    void ensureConnected();
    void onConnected();
    void onDisconnected();
    void onText(const QString &text);
    void scheduleReconnect();
    void heartbeat();
    QString nextRef();
    // Sends one frame; false when the socket is not open.
    bool sendFrame(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref,
                   const QString &joinRef = {});
    void expectReply(const QString &ref, std::function<void(const QString &, const QJsonObject &)> fn);

    QString url_;
    QString token_;
    Options options_;
    std::unique_ptr<QWebSocket> ws_;
    bool open_ = false;
    bool connecting_ = false;
    int reconnectTries_ = 0;
    std::optional<TimerId> reconnectTimer_;
    std::optional<TimerId> heartbeatTimer_;
    QString pendingHeartbeat_;
    int ref_ = 0;
    std::vector<std::unique_ptr<RealtimeChannel>> channels_;
    std::vector<std::unique_ptr<RealtimeChannel>> retired_;
    struct Waiting {
        std::function<void(const QString &, const QJsonObject &)> fn;
        TimerId timer = 0;
    };
    QHash<QString, Waiting> replies_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::sync
