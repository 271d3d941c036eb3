// The change feeds: the personal channel (the account's personal tables) while signed in, and the
// workspace channel (the open workspace's tables, and presence) while a workspace is open. Events
// are collected into a batch; a debounced timer hands the batch to the channel's handler, which
// pulls. Stages of the personal channel are kept for the settings page, and told to listeners
// together with its live flag. A token the server refuses is refreshed (at most every 30 s); every
// refreshed token is handed to the joined channels.
#pragma once

#include "sync/realtimePlan.h"
#include "sync/realtimeSocket.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

namespace bc::sync {

class CloudClient;

inline const QString kRealtimeDiagKey = QStringLiteral("bramblecrest_realtime_diag");

struct RealtimeProblem {
    QString stage;
    QString detail;
    qint64 at = 0;
    bool operator==(const RealtimeProblem &) const = default;
};

struct RealtimeDiagState {
    QString stage = QStringLiteral("not_started");
    QString detail; // at most 300 characters
    qint64 at = 0;
    std::optional<RealtimeProblem> lastProblem;
    bool operator==(const RealtimeDiagState &) const = default;
};

// The words shown for a stage code (an unknown code as it is).
QString realtimeStageText(const QString &stage);
bool isRealtimeProblem(const QString &stage);

struct RealtimePorts {
    CloudClient *client = nullptr;                 // default: the shared client
    QString apiKey;                                // the project's public key; default: the settings'
    std::function<bool()> syncEnabled;             // default: on
    std::function<bool()> personalPullRunning;     // a realtime pull of the personal scope runs
    std::function<bool()> workspacePullRunning;
    std::function<double()> random;                // 0..1; default: the system generator
    RealtimeSocket::Options socket;
};

class RealtimeFeeds : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRefusalRefreshMs = 30000;
    // Gets the batch of one debounce period; a throw is logged as a failed pull.
    using ChangeHandler = std::function<void(const QString &accountId, ChangeBatch batch)>;
    using PresenceHandler = std::function<void(store::List<store::PresenceEntry>)>;

    explicit RealtimeFeeds(RealtimePorts ports = {}, QObject *parent = nullptr);
    ~RealtimeFeeds() override;

    void startPersonalRealtime(const QString &accountId, ChangeHandler onChange);
    void stopPersonalRealtime();

    struct WorkspaceStart {
        QString workspaceId;
        QString userId;
        QString name;
        ChangeHandler onChange;
        PresenceHandler onPresence;
    };
    // Throws bc::Error without a workspace id, an account id or a handler.
    void startWorkspaceRealtime(WorkspaceStart start);
    void trackEditingPresence(const std::optional<store::EditingTarget> &target);
    void stopWorkspaceRealtime();

    // Each is called at once with the current value; the answer unsubscribes.
    std::function<void()> onRealtimeLive(std::function<void(bool live)> listener);
    std::function<void()> onRealtimeDiag(std::function<void(const RealtimeDiagState &)> listener);
    bool live() const { return live_; }
    RealtimeDiagState diag() const { return diag_; }
    bool workspaceJoined() const;

    // The connection (tests close it to see the feeds come back).
    RealtimeSocket *socket() const { return socket_.get(); }

private:
    struct Feed;
    void ensureSocket();
    void watchAuth();
    void onSessionChanged();
    void setStage(const QString &stage, const QString &detail = {});
    void setLive(bool live);
    void onEvent(Feed &feed, const QJsonValue &data);
    void schedulePull(Feed &feed);
    void firePull(Feed &feed);
    void onStatus(Feed &feed, const QString &status, const QString &message);
    void refreshAfterRefusal(const QString &scope, const QString &message);
    void leave(std::unique_ptr<Feed> &feed);
    QJsonObject presencePayload() const;
    QString currentToken() const;

    RealtimePorts ports_;
    CloudClient *client_;
    std::unique_ptr<RealtimeSocket> socket_;
    std::unique_ptr<Feed> personal_;
    std::unique_ptr<Feed> workspace_;
    QMetaObject::Connection authWatch_;
    bool live_ = false;
    RealtimeDiagState diag_;
    std::optional<qint64> lastRefusalRefresh_;
    std::optional<store::EditingTarget> claim_;
    QString wsUserId_;
    QString wsName_;
    int nextListener_ = 0;
    std::map<int, std::function<void(bool)>> liveListeners_;
    std::map<int, std::function<void(const RealtimeDiagState &)>> diagListeners_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::sync
