/*
 * Keeps up to two change feeds on one shared socket, one for the account's own rows and one for a
 * workspace, and turns the server's row events into batched pulls. A start call builds a Feed,
 * gives the socket the session token and subscribes a channel; its events collect in the feed's
 * batch until a timer fires and firePull hands the batch to the handler. Stage and live flag
 * describe the personal feed alone, while the workspace feed carries editing presence. Channel and
 * timer callbacks hold raw Feed pointers, so a feed must end through leave, which cancels the
 * timer and removes the channel first.
 */
#include "sync/realtime.h"

#include "core/config.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "sync/cloudClient.h"
#include "sync/presence.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace bc::sync {

namespace {

constexpr const char *kRealtimeTag = "BrambleRealtime";

// Rethrows the exception to read its text, so the pointer must not be null; the callers here pass
// std::current_exception() from inside a catch block.
QString errorText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return QString::fromUtf8(x.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QJsonObject problemJson(const RealtimeProblem &p)
{
    // JSON numbers are doubles, which hold whole milliseconds exactly up to 2^53, far above a
    // present-day time such as 1700000000000.
    return {{QStringLiteral("stage"), p.stage}, {QStringLiteral("detail"), p.detail}, {QStringLiteral("at"), double(p.at)}};
}

// Refreshes the session and answers the new token; the error text on failure.
QCoro::Task<void> refreshFor(CloudClient *client, std::weak_ptr<int> alive, QString scope, RealtimeSocket *socket)
{
    try {
        QCoro::Task<CloudSession> refreshing = client->refreshSession();
        const CloudSession s = co_await refreshing;
        // The feeds object may have been destroyed while the refresh was awaited, and the socket
        // with it, so the weak pointer is tested before the socket is touched.
        if (alive.expired())
            co_return;
        socket->setAuth(s.access_token);
        log::info(kRealtimeTag, QStringLiteral("%1 refreshed the session after the server refused the token").arg(scope));
    } catch (...) {
        if (!alive.expired())
            log::warn(kRealtimeTag, QStringLiteral("%1 session refresh after a token refusal failed: %2").arg(scope, errorText(std::current_exception())));
    }
}

} // namespace

QString realtimeStageText(const QString &stage)
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("not_started"), QStringLiteral("not started yet")},
        {QStringLiteral("sync_off"), QStringLiteral("off, because cloud sync is off")},
        {QStringLiteral("starting"), QStringLiteral("starting")},
        {QStringLiteral("joining"), QStringLiteral("connecting")},
        {QStringLiteral("socket_open"), QStringLiteral("reached the server, joining")},
        {QStringLiteral("live"), QStringLiteral("connected")},
        {QStringLiteral("closed"), QStringLiteral("closed")},
        {QStringLiteral("no_session"), QStringLiteral("not signed in")},
        {QStringLiteral("auth_failed"), QStringLiteral("could not use your sign-in")},
        {QStringLiteral("CHANNEL_ERROR"), QStringLiteral("refused by the server")},
        {QStringLiteral("TIMED_OUT"), QStringLiteral("no answer from the server")},
        {QStringLiteral("socket_error"), QStringLiteral("could not reach the server")},
        {QStringLiteral("socket_closed"), QStringLiteral("the server closed the connection")},
    };
    // A stage without an entry is shown as its raw name, so a new status from the channel still
    // gives some text.
    return texts.value(stage, stage);
}

// Decides which stages setStage keeps as the last problem. "closed" and "sync_off" are left out,
// so an ordinary stop does not replace an earlier failure.
bool isRealtimeProblem(const QString &stage)
{
    static const QSet<QString> problems = {QStringLiteral("no_session"),   QStringLiteral("auth_failed"),
                                           QStringLiteral("CHANNEL_ERROR"), QStringLiteral("TIMED_OUT"),
                                           QStringLiteral("socket_error"), QStringLiteral("socket_closed")};
    return problems.contains(stage);
}

// The state of one subscription. It lives on the heap behind a unique_ptr, so the address captured
// by its callbacks stays the same until leave resets it. A restart builds a new Feed, with an
// empty batch and no memory of the last pull.
struct RealtimeFeeds::Feed {
    bool workspace = false;
    QString accountId;
    QString workspaceId;
    ChangeHandler onChange;
    PresenceHandler onPresence;
    // Not owned here: the socket hands it out and leave gives it back through removeChannel.
    RealtimeChannel *channel = nullptr;
    ChangeBatch batch;
    // Set while a pull is waiting; the timer's callback clears it before the pull runs.
    std::optional<TimerId> timer;
    std::optional<qint64> lastPullAt;
    // The table of the latest change, used for the log line alone.
    QString cause;
    // True from SUBSCRIBED until any other status arrives; presence updates are sent only in
    // between.
    bool joined = false;

    // Column and value together name the rows this feed is about; onEvent drops a row whose column
    // holds another value.
    QString scopeColumn() const { return workspace ? QStringLiteral("workspace_id") : QStringLiteral("user_id"); }
    QString scopeValue() const { return workspace ? workspaceId : accountId; }
    QString label() const { return workspace ? QStringLiteral("workspace") : QStringLiteral("personal"); }
};

// The client is chosen from the member ports_, because the parameter has already been moved from.
RealtimeFeeds::RealtimeFeeds(RealtimePorts ports, QObject *parent)
    : QObject(parent), ports_(std::move(ports)), client_(ports_.client ? ports_.client : &cloudClient())
{
}

RealtimeFeeds::~RealtimeFeeds()
{
    // Reset first, so that unsubscribe functions, timers and replies still held elsewhere find the
    // weak pointer expired and do nothing.
    alive_.reset();
    QObject::disconnect(authWatch_);
    for (auto *feed : {personal_.get(), workspace_.get()})
        if (feed && feed->timer)
            clock().cancel(*feed->timer);
}

QString RealtimeFeeds::currentToken() const
{
    const auto s = client_->session();
    return s ? s->access_token : QString();
}

// Creates the socket on first use and keeps it when feeds stop, so a later start uses it again.
// Its signals set the stage only while a personal feed exists; with a workspace feed alone they
// leave the diagnostics as they were.
void RealtimeFeeds::ensureSocket()
{
    if (socket_)
        return;
    // The socket carries the project's public key as its apikey parameter.
    const QString key = ports_.apiKey.isEmpty() ? config(cfg::cloudAnonKey) : ports_.apiKey;
    socket_ = std::make_unique<RealtimeSocket>(client_->url(), key, ports_.socket);
    connect(socket_.get(), &RealtimeSocket::opened, this, [this] {
        if (personal_)
            setStage(QStringLiteral("socket_open"));
    });
    connect(socket_.get(), &RealtimeSocket::errorOccurred, this, [this](const QString &message) {
        if (personal_)
            setStage(QStringLiteral("socket_error"), message);
    });
    connect(socket_.get(), &RealtimeSocket::closed, this, [this](int code, const QString &reason) {
        // Code 1006 without a reason reads "code 1006"; with the reason "bye" it reads "code 1006
        // (bye)".
        if (personal_)
            setStage(QStringLiteral("socket_closed"),
                     QStringLiteral("code %1").arg(code) + (reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)));
    });
}

void RealtimeFeeds::watchAuth()
{
    if (authWatch_)
        return;
    authWatch_ = connect(client_, &CloudClient::sessionChanged, this, &RealtimeFeeds::onSessionChanged);
}

// An empty token stops both feeds, and nothing here starts them again after a later sign-in: the
// caller has to. A changed token is passed to the open socket, so the channels stay subscribed.
void RealtimeFeeds::onSessionChanged()
{
    const QString token = currentToken();
    if (token.isEmpty()) {
        // Signed out.
        const bool hadPersonal = bool(personal_);
        // Stopping the feeds clears personal_, which is why its presence was noted beforehand.
        stopWorkspaceRealtime();
        stopPersonalRealtime();
        if (hadPersonal)
            setStage(QStringLiteral("no_session"));
        return;
    }
    if (socket_ && token != socket_->accessToken()) {
        socket_->setAuth(token);
        log::info(kRealtimeTag, QStringLiteral("realtime auth refreshed"));
    }
}

// Replaces the diagnostic state, stores it and tells the listeners. The last problem is carried
// over, so after TIMED_OUT followed by "live" the stage is "live" and the last problem is still
// TIMED_OUT.
void RealtimeFeeds::setStage(const QString &stage, const QString &detail)
{
    RealtimeDiagState next;
    next.stage = stage;
    next.detail = detail.left(300);
    next.at = clock().nowMs();
    next.lastProblem = diag_.lastProblem;
    if (isRealtimeProblem(stage))
        next.lastProblem = RealtimeProblem{stage, next.detail, next.at};
    diag_ = next;
    QJsonObject o{{QStringLiteral("stage"), diag_.stage}, {QStringLiteral("detail"), diag_.detail}, {QStringLiteral("at"), double(diag_.at)}};
    o.insert(QStringLiteral("lastProblem"), diag_.lastProblem ? QJsonValue(problemJson(*diag_.lastProblem)) : QJsonValue());
    try {
        localStorage().setItem(kRealtimeDiagKey, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    } catch (...) {
        // Diagnostics only: an unwritable store loses them.
    }
    // The loop runs on a copy because a listener may add or remove listeners while being called.
    // One removed during the round can therefore still get this call.
    const auto listeners = diagListeners_;
    for (const auto &[id, fn] : listeners)
        fn(diag_);
}

// Listeners hear changes only; repeating the current value returns early.
void RealtimeFeeds::setLive(bool live)
{
    if (live == live_)
        return;
    live_ = live;
    const auto listeners = liveListeners_;
    for (const auto &[id, fn] : listeners)
        fn(live_);
}

// Calls the listener at once with the current value, then on each change. The returned function
// unsubscribes and may be called after this object is gone.
std::function<void()> RealtimeFeeds::onRealtimeLive(std::function<void(bool)> listener)
{
    const int id = ++nextListener_;
    liveListeners_[id] = listener;
    listener(live_);
    const std::weak_ptr<int> alive = alive_;
    return [this, alive, id] {
        if (!alive.expired())
            liveListeners_.erase(id);
    };
}

std::function<void()> RealtimeFeeds::onRealtimeDiag(std::function<void(const RealtimeDiagState &)> listener)
{
    const int id = ++nextListener_;
    diagListeners_[id] = listener;
    listener(diag_);
    const std::weak_ptr<int> alive = alive_;
    return [this, alive, id] {
        if (!alive.expired())
            diagListeners_.erase(id);
    };
}

bool RealtimeFeeds::workspaceJoined() const { return workspace_ && workspace_->joined; }

// Ends a feed in a fixed order: the timer and the channel both call back with a pointer to it, so
// both are dropped before it is freed. An empty feed is accepted, so stopping twice does no harm.
void RealtimeFeeds::leave(std::unique_ptr<Feed> &feed)
{
    if (!feed)
        return;
    if (feed->timer)
        clock().cancel(*feed->timer);
    if (socket_ && feed->channel)
        socket_->removeChannel(feed->channel);
    feed.reset();
    // The session watch serves both feeds and goes with the last one; the cleared handle lets
    // watchAuth connect again for the next.
    if (!personal_ && !workspace_) {
        QObject::disconnect(authWatch_);
        authWatch_ = {};
    }
}

// Replaces a running personal feed. With sync off or no session it ends with no feed and only the
// stage telling why. An unset syncEnabled port counts as on.
void RealtimeFeeds::startPersonalRealtime(const QString &accountId, ChangeHandler onChange)
{
    if (ports_.syncEnabled && !ports_.syncEnabled()) {
        stopPersonalRealtime();
        setStage(QStringLiteral("sync_off"));
        return;
    }
    stopPersonalRealtime();
    auto feed = std::make_unique<Feed>();
    feed->accountId = accountId;
    feed->onChange = std::move(onChange);
    setStage(QStringLiteral("starting"));
    ensureSocket();
    const QString token = currentToken();
    if (token.isEmpty()) {
        log::info(kRealtimeTag, QStringLiteral("personal no session — not subscribing (RLS would hide every event)"));
        setStage(QStringLiteral("no_session"));
        return;
    }
    socket_->setAuth(token);
    personal_ = std::move(feed);
    watchAuth();
    QList<ChangeBinding> bindings;
    for (const QString &table : personalRealtimeTables())
        bindings.append({table, QStringLiteral("user_id=eq.") + accountId});
    Feed *f = personal_.get();
    RealtimeChannel::Handlers h;
    h.onStatus = [this, f](const QString &status, const QString &message) { onStatus(*f, status, message); };
    h.onChange = [this, f](const QJsonValue &data) { onEvent(*f, data); };
    f->channel = socket_->channel(QStringLiteral("brcr-sync-") + accountId, bindings, QString(), std::move(h));
    // Set before subscribing, so that a status reported during the call is not overwritten by
    // "joining".
    setStage(QStringLiteral("joining"));
    f->channel->subscribe();
}

void RealtimeFeeds::stopPersonalRealtime()
{
    const bool had = bool(personal_);
    leave(personal_);
    if (had)
        setLive(false);
}

// Missing arguments throw before the running feed is stopped, so a bad call leaves it untouched.
// Without a session the old feed is gone and no new one takes its place.
void RealtimeFeeds::startWorkspaceRealtime(WorkspaceStart start)
{
    if (start.workspaceId.isEmpty() || start.userId.isEmpty() || !start.onChange)
        throw Error(QStringLiteral("The workspace feed needs a workspace, an account and a change handler."));
    stopWorkspaceRealtime();
    ensureSocket();
    const QString token = currentToken();
    if (token.isEmpty()) {
        log::info(kRealtimeTag, QStringLiteral("workspace no session — not subscribing (RLS would hide every event)"));
        return;
    }
    socket_->setAuth(token);
    auto feed = std::make_unique<Feed>();
    feed->workspace = true;
    feed->accountId = start.userId;
    feed->workspaceId = start.workspaceId;
    feed->onChange = std::move(start.onChange);
    feed->onPresence = std::move(start.onPresence);
    // The identity must be in place before the channel joins, because onStatus sends
    // presencePayload as soon as it is subscribed.
    wsUserId_ = start.userId;
    wsName_ = start.name;
    claim_.reset();
    workspace_ = std::move(feed);
    watchAuth();
    QList<ChangeBinding> bindings;
    for (const QString &table : workspaceRealtimeTables())
        bindings.append({table, QStringLiteral("workspace_id=eq.") + start.workspaceId});
    Feed *f = workspace_.get();
    RealtimeChannel::Handlers h;
    h.onStatus = [this, f](const QString &status, const QString &message) { onStatus(*f, status, message); };
    h.onChange = [this, f](const QJsonValue &data) { onEvent(*f, data); };
    h.onPresence = [this, f](const QJsonObject &state) {
        if (f->onPresence)
            f->onPresence(presenceEntries(state, clock().nowMs()));
    };
    f->channel = socket_->channel(QStringLiteral("brcr-ws-") + start.workspaceId, bindings, start.userId, std::move(h));
    f->channel->subscribe();
}

void RealtimeFeeds::stopWorkspaceRealtime()
{
    leave(workspace_);
    // Drops the editing claim, so the next workspace does not announce a target from this one.
    claim_.reset();
}

QJsonObject RealtimeFeeds::presencePayload() const
{
    return {{QStringLiteral("userId"), wsUserId_}, {QStringLiteral("name"), wsName_}, {QStringLiteral("editing"), editingTargetJson(claim_)}};
}

void RealtimeFeeds::trackEditingPresence(const std::optional<store::EditingTarget> &target)
{
    // Remembered even when it cannot be sent yet: on the next SUBSCRIBED, onStatus sends the
    // payload with the claim held then.
    claim_ = target;
    if (!workspace_ || !workspace_->joined)
        return;
    const std::weak_ptr<int> alive = alive_;
    workspace_->channel->track(presencePayload(), [alive](const QString &status, const QJsonObject &response) {
        if (!alive.expired() && status != QLatin1String("ok"))
            log::warn(kRealtimeTag, QStringLiteral("presence update failed: %1").arg(response.value(QLatin1String("reason")).toString(status)));
    });
}

// Handles a channel's status for either feed. SUBSCRIBED also comes after a rejoin, so presence is
// announced anew and a wide pull is scheduled each time. CLOSED ends quietly; any other status is
// logged and may lead to a session refresh.
void RealtimeFeeds::onStatus(Feed &feed, const QString &status, const QString &message)
{
    if (status == QLatin1String("SUBSCRIBED")) {
        feed.joined = true;
        if (feed.workspace) {
            log::info(kRealtimeTag, QStringLiteral("workspace subscribed — %1 tables").arg(workspaceRealtimeTables().size()));
            const std::weak_ptr<int> alive = alive_;
            feed.channel->track(presencePayload(), [alive](const QString &st, const QJsonObject &response) {
                if (!alive.expired() && st != QLatin1String("ok"))
                    log::warn(kRealtimeTag, QStringLiteral("presence track failed: %1").arg(response.value(QLatin1String("reason")).toString(st)));
            });
        } else {
            log::info(kRealtimeTag, QStringLiteral("subscribed — %1 personal tables").arg(personalRealtimeTables().size()));
            setStage(QStringLiteral("live"));
            setLive(true);
        }
        // Whatever happened while the channel was away is caught up by a full look.
        feed.batch.wide = true;
        schedulePull(feed);
        return;
    }
    feed.joined = false;
    if (status == QLatin1String("CLOSED")) {
        if (!feed.workspace) {
            setStage(QStringLiteral("closed"));
            setLive(false);
        }
        return;
    }
    log::warn(kRealtimeTag, QStringLiteral("%1 %2 %3").arg(feed.workspace ? QStringLiteral("workspace channel status:") : QStringLiteral("channel status:"), status, message).trimmed());
    if (!feed.workspace) {
        // The channel's status serves as the stage name, which is why CHANNEL_ERROR and TIMED_OUT
        // appear among the stage texts.
        setStage(status, message);
        setLive(false);
    }
    refreshAfterRefusal(feed.label(), message);
}

// Refreshes the session when the message reads like a token refusal, for example "JWT expired";
// other errors leave the session alone. Both feeds share one time mark, so two channels refused
// together cause one refresh.
void RealtimeFeeds::refreshAfterRefusal(const QString &scope, const QString &message)
{
    static const QRegularExpression refusal(QStringLiteral("jwt|token|signature|expired|unauthori[sz]ed"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (!refusal.match(message).hasMatch())
        return;
    const qint64 now = clock().nowMs();
    if (lastRefusalRefresh_ && now - *lastRefusalRefresh_ < kRefusalRefreshMs)
        return;
    // Marked before the outcome is known, so a failed refresh also holds back the next attempt.
    lastRefusalRefresh_ = now;
    // The task runs on after its handle is dropped; its arguments are taken by value, so they live
    // as long as it does.
    QCoro::Task<void> refreshing = refreshFor(client_, alive_, scope, socket_.get());
    Q_UNUSED(refreshing);
}

void RealtimeFeeds::onEvent(Feed &feed, const QJsonValue &data)
{
    if (data.isObject()) {
        const QJsonObject o = data.toObject();
        QJsonObject row = o.value(QLatin1String("record")).toObject();
        // A deletion has no new record, so the scope is read from the old one.
        if (row.isEmpty())
            row = o.value(QLatin1String("old_record")).toObject();
        const QString scope = row.value(feed.scopeColumn()).toString();
        // A row without the scope column passes, since a deletion may carry little more than its
        // key; only a row that names another scope is dropped.
        if (!scope.isEmpty() && scope != feed.scopeValue())
            return;
        feed.cause = o.value(QLatin1String("table")).toString();
    }
    addChange(feed.batch, data);
    schedulePull(feed);
}

// Each call cancels the waiting timer and starts a new one, so a burst of events ends in one pull
// with everything batched so far.
void RealtimeFeeds::schedulePull(Feed &feed)
{
    if (feed.timer)
        clock().cancel(*feed.timer);
    std::optional<qint64> since;
    // With the last pull at 10000 and an event at 12500, since is 2500; before the feed's first
    // pull it stays unset.
    if (feed.lastPullAt)
        since = clock().nowMs() - *feed.lastPullAt;
    // The random share, from 0 up to 1, goes into the workspace delay only; the personal feed
    // passes 0.
    const double share = feed.workspace ? (ports_.random ? ports_.random() : QRandomGenerator::global()->generateDouble()) : 0;
    const qint64 delay = pullDelayMs(feed.workspace, since, share);
    const std::weak_ptr<int> alive = alive_;
    Feed *f = &feed;
    feed.timer = clock().after(delay, [this, alive, f] {
        if (alive.expired())
            return;
        f->timer.reset();
        firePull(*f);
    });
}

void RealtimeFeeds::firePull(Feed &feed)
{
    const auto &running = feed.workspace ? ports_.workspacePullRunning : ports_.personalPullRunning;
    // While another pull runs, the batch stays where it is and a new timer is set, so no change is
    // lost by waiting.
    if (running && running()) {
        schedulePull(feed);
        return;
    }
    // Taken out before the handler runs, so changes arriving from then on gather in a fresh batch
    // for the next pull.
    ChangeBatch batch = std::exchange(feed.batch, ChangeBatch());
    feed.lastPullAt = clock().nowMs();
    // No table is noted when the pull comes from a join alone, hence "(rejoin)", which the first
    // join logs too.
    const QString cause = feed.cause.isEmpty() ? QStringLiteral("(rejoin)") : feed.cause;
    feed.cause.clear();
    log::info(kRealtimeTag, QStringLiteral("%1 %2 — pulling").arg(feed.workspace ? QStringLiteral("workspace change →") : QStringLiteral("change detected →"), cause));
    try {
        feed.onChange(feed.accountId, std::move(batch));
    } catch (...) {
        log::warn(kRealtimeTag, (feed.workspace ? QStringLiteral("workspace pull failed: ") : QStringLiteral("pull after realtime event failed: ")) +
                            errorText(std::current_exception()));
    }
}

} // namespace bc::sync
