/*
 * Speaks the Phoenix channel protocol over one WebSocket and keeps it alive. The socket owns the
 * channels, the awaited replies keyed by ref, and the reconnect and heartbeat timers. Incoming
 * text goes through onText, either to the waiter of its ref or to the channels of its topic, which
 * call their handlers. A wanted channel that fails schedules a rejoin; a lost connection first
 * fails its channels, then schedules a reconnect, and onConnected joins them again. The weak
 * alive_ tokens let a delayed callback notice that its object is gone before it touches members.
 */
#include "sync/realtimeSocket.h"

#include "core/network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <utility>

namespace bc::sync {

namespace {

// Tries count from 0 and stay on the last step once past the end: steps of 1000, 2000 and 5000
// give 5000 for try 7. An empty list has no step to pick, hence the fixed 1000.
qint64 backoff(const QList<qint64> &steps, int tries)
{
    if (steps.isEmpty())
        return 1000;
    return steps.at(std::min(tries, int(steps.size()) - 1));
}

QString refText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

QJsonArray metasOf(const QJsonObject &state, const QString &key)
{
    return state.value(key).toObject().value(QLatin1String("metas")).toArray();
}

QSet<QString> refsOf(const QJsonArray &metas)
{
    QSet<QString> refs;
    for (const QJsonValue &m : metas)
        refs.insert(refText(m.toObject().value(QLatin1String("phx_ref"))));
    return refs;
}

} // namespace

// ---- Channel ---------------------------------------------------------------------------------------

RealtimeChannel::RealtimeChannel(RealtimeSocket *socket, QString topic, QList<ChangeBinding> bindings, QString presenceKey,
                                 Handlers h)
    : socket_(socket), topic_(std::move(topic)), bindings_(std::move(bindings)), presenceKey_(std::move(presenceKey)),
      h_(std::move(h))
{
}

// wanted_ is what keeps the channel coming back after errors. Without a connection no join is sent
// here; onConnected sends it to each wanted channel that is not joined or joining.
void RealtimeChannel::subscribe()
{
    wanted_ = true;
    if (state_ == State::Joined || state_ == State::Joining)
        return;
    if (socket_->isConnected())
        sendJoin();
    else
        socket_->ensureConnected();
}

// wanted_ goes first, so that nothing started from here on rejoins. The state becomes Closed,
// which makes a join reply still on its way be ignored. tracked_ is kept and would be announced
// again after a later join.
void RealtimeChannel::unsubscribe()
{
    wanted_ = false;
    cancelTimers();
    if (state_ == State::Joined || state_ == State::Joining)
        socket_->sendFrame(topic_, QStringLiteral("phx_leave"), {}, socket_->nextRef(), joinRef_);
    state_ = State::Closed;
    presence_ = {};
}

// The resets matter as much as the cancels: scheduleRejoin takes a set rejoinTimer_ for a pending
// rejoin and would schedule none.
void RealtimeChannel::cancelTimers()
{
    if (joinTimer_)
        clock().cancel(*joinTimer_);
    if (rejoinTimer_)
        clock().cancel(*rejoinTimer_);
    joinTimer_.reset();
    rejoinTimer_.reset();
}

void RealtimeChannel::sendJoin()
{
    if (!wanted_)
        return;
    cancelTimers();
    QJsonArray changes;
    // The order of the bindings must stay fixed, because onJoinReply compares the server's answer
    // with them by position.
    for (const ChangeBinding &b : bindings_)
        changes.append(QJsonObject{{QStringLiteral("event"), QStringLiteral("*")},
                                   {QStringLiteral("schema"), QStringLiteral("public")},
                                   {QStringLiteral("table"), b.table},
                                   {QStringLiteral("filter"), b.filter}});
    const QJsonObject config{
        {QStringLiteral("broadcast"), QJsonObject{{QStringLiteral("ack"), false}, {QStringLiteral("self"), false}}},
        {QStringLiteral("presence"), QJsonObject{{QStringLiteral("key"), presenceKey_}}},
        {QStringLiteral("postgres_changes"), changes},
        {QStringLiteral("private"), false}};
    QJsonObject payload{{QStringLiteral("config"), config}};
    if (!socket_->accessToken().isEmpty())
        payload.insert(QStringLiteral("access_token"), socket_->accessToken());
    // Each join gets a ref of its own, used as ref and join_ref alike. onText drops frames that
    // carry an older join_ref, so leftovers of an earlier join do not reach the new one.
    joinRef_ = socket_->nextRef();
    state_ = State::Joining;
    presence_ = {};
    lastSystemError_.clear();
    // An unsent frame gets no reply, so the channel is marked Errored at once; left at Joining,
    // onConnected would pass it over.
    if (!socket_->sendFrame(topic_, QStringLiteral("phx_join"), payload, joinRef_, joinRef_)) {
        state_ = State::Errored;
        socket_->ensureConnected();
        return;
    }
    const QString ref = joinRef_;
    const std::weak_ptr<int> alive = alive_;
    socket_->expectReply(ref, [this, alive, ref](const QString &status, const QJsonObject &response) {
        // The reply may come after the channel is gone, after a newer join, or after an
        // unsubscribe or failure ended this one. alive is tested first because the other tests
        // read members.
        if (alive.expired() || ref != joinRef_ || state_ != State::Joining)
            return;
        onJoinReply(status, response);
    });
}

void RealtimeChannel::onJoinReply(const QString &status, const QJsonObject &response)
{
    if (status == QLatin1String("timeout")) {
        fail(QStringLiteral("TIMED_OUT"), QString());
        return;
    }
    if (status != QLatin1String("ok")) {
        fail(QStringLiteral("CHANNEL_ERROR"), response.value(QLatin1String("reason")).toString());
        return;
    }
    // The server answers the bindings in the order they were asked; anything else is refused.
    const QJsonArray bound = response.value(QLatin1String("postgres_changes")).toArray();
    // Count, table and filter must agree at each position. The ids are gathered in the same pass
    // and are what change frames name later.
    bool match = bound.size() == bindings_.size();
    QList<int> ids;
    for (int i = 0; match && i < bound.size(); ++i) {
        const QJsonObject b = bound.at(i).toObject();
        match = b.value(QLatin1String("table")).toString() == bindings_.at(i).table &&
                b.value(QLatin1String("filter")).toString() == bindings_.at(i).filter;
        ids.append(b.value(QLatin1String("id")).toInt());
    }
    if (!match) {
        // The server counts the channel as joined at this point, so it is told to leave before the
        // failure is scheduled for a rejoin.
        socket_->sendFrame(topic_, QStringLiteral("phx_leave"), {}, socket_->nextRef(), joinRef_);
        fail(QStringLiteral("CHANNEL_ERROR"), QStringLiteral("mismatch between server and client bindings for postgres changes"));
        return;
    }
    bindingIds_ = ids;
    state_ = State::Joined;
    rejoinTries_ = 0;
    // Sent after each join, since track may have been called before the channel was joined and an
    // earlier announcement belonged to an earlier join. push requires the Joined state set above.
    if (tracked_)
        push(QStringLiteral("presence"),
             QJsonObject{{QStringLiteral("type"), QStringLiteral("presence")}, {QStringLiteral("event"), QStringLiteral("track")},
                         {QStringLiteral("payload"), *tracked_}});
    if (h_.onStatus)
        h_.onStatus(QStringLiteral("SUBSCRIBED"), QString());
}

void RealtimeChannel::fail(const QString &status, const QString &message)
{
    if (!wanted_)
        return;
    state_ = State::Errored;
    presence_ = {};
    // The rejoin is scheduled before the handler runs, so a handler that unsubscribes cancels it.
    scheduleRejoin();
    if (h_.onStatus)
        h_.onStatus(status, message);
}

void RealtimeChannel::scheduleRejoin()
{
    // One timer at a time: a second failure during the wait neither moves the rejoin nor raises
    // the try count.
    if (!wanted_ || rejoinTimer_)
        return;
    if (joinTimer_)
        clock().cancel(*joinTimer_);
    joinTimer_.reset();
    const qint64 delay = backoff(socket_->options().rejoinMs, rejoinTries_++);
    const std::weak_ptr<int> alive = alive_;
    rejoinTimer_ = clock().after(delay, [this, alive] {
        if (alive.expired())
            return;
        rejoinTimer_.reset();
        if (!wanted_ || state_ == State::Joined || state_ == State::Joining)
            return;
        if (socket_->isConnected())
            sendJoin();
        else
            socket_->ensureConnected();
    });
}

void RealtimeChannel::push(const QString &event, const QJsonObject &payload,
                           std::function<void(const QString &, const QJsonObject &)> reply)
{
    const QString ref = socket_->nextRef();
    // When nothing can be sent, reply is called right here, before push returns, with the status
    // error. Otherwise it runs later with the server's status or with timeout; a connection lost
    // meanwhile drops it uncalled.
    if (state_ != State::Joined || !socket_->sendFrame(topic_, event, payload, ref, joinRef_)) {
        if (reply)
            reply(QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("channel not joined")}});
        return;
    }
    if (reply)
        socket_->expectReply(ref, std::move(reply));
}

// The payload is stored first, so it is not lost when the channel is not joined: reply then
// reports an error, and onJoinReply sends the payload after the next join.
void RealtimeChannel::track(const QJsonObject &payload, std::function<void(const QString &, const QJsonObject &)> reply)
{
    tracked_ = payload;
    push(QStringLiteral("presence"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("presence")}, {QStringLiteral("event"), QStringLiteral("track")},
                     {QStringLiteral("payload"), payload}},
         std::move(reply));
}

void RealtimeChannel::onFrame(const QString &event, const QJsonObject &payload, const QString &)
{
    if (event == QLatin1String("postgres_changes")) {
        if (state_ != State::Joined || !h_.onChange)
            return;
        bool ours = false;
        for (const QJsonValue &id : payload.value(QLatin1String("ids")).toArray())
            ours = ours || bindingIds_.contains(id.toInt());
        if (ours)
            h_.onChange(payload.value(QLatin1String("data")));
    } else if (event == QLatin1String("presence_state")) {
        presence_ = payload;
        if (h_.onPresence)
            h_.onPresence(presence_);
    } else if (event == QLatin1String("presence_diff")) {
        applyPresenceDiff(payload);
        if (h_.onPresence)
            h_.onPresence(presence_);
    } else if (event == QLatin1String("system")) {
        // Kept, not reported: the phx_error branch uses it as the message of the failure.
        if (payload.value(QLatin1String("status")).toString() == QLatin1String("error"))
            lastSystemError_ = payload.value(QLatin1String("message")).toString();
    } else if (event == QLatin1String("phx_error")) {
        if (state_ == State::Joined || state_ == State::Joining)
            fail(QStringLiteral("CHANNEL_ERROR"), lastSystemError_);
    } else if (event == QLatin1String("phx_close")) {
        // A close after an error is part of that error: the channel joins again. A close on its own
        // ends the channel.
        if (state_ == State::Joined && wanted_) {
            // Clearing wanted_ keeps timers and reconnects from bringing the channel back;
            // subscribe has to be called again.
            wanted_ = false;
            cancelTimers();
            state_ = State::Closed;
            presence_ = {};
            if (h_.onStatus)
                h_.onStatus(QStringLiteral("CLOSED"), QString());
        }
    }
}

void RealtimeChannel::applyPresenceDiff(const QJsonObject &diff)
{
    const QJsonObject joins = diff.value(QLatin1String("joins")).toObject();
    const QJsonObject leaves = diff.value(QLatin1String("leaves")).toObject();
    // Entries with a ref that arrives again are replaced, not doubled. With refs a and b held, a
    // join of b and c gives a, b and c; a leave of a then leaves b and c.
    for (auto it = joins.constBegin(); it != joins.constEnd(); ++it) {
        const QJsonArray added = it.value().toObject().value(QLatin1String("metas")).toArray();
        const QSet<QString> addedRefs = refsOf(added);
        QJsonArray metas;
        for (const QJsonValue &m : metasOf(presence_, it.key()))
            if (!addedRefs.contains(refText(m.toObject().value(QLatin1String("phx_ref")))))
                metas.append(m);
        for (const QJsonValue &m : added)
            metas.append(m);
        presence_.insert(it.key(), QJsonObject{{QStringLiteral("metas"), metas}});
    }
    for (auto it = leaves.constBegin(); it != leaves.constEnd(); ++it) {
        const QSet<QString> gone = refsOf(it.value().toObject().value(QLatin1String("metas")).toArray());
        QJsonArray metas;
        for (const QJsonValue &m : metasOf(presence_, it.key()))
            if (!gone.contains(refText(m.toObject().value(QLatin1String("phx_ref")))))
                metas.append(m);
        if (metas.isEmpty())
            presence_.remove(it.key());
        else
            presence_.insert(it.key(), QJsonObject{{QStringLiteral("metas"), metas}});
    }
}

// ---- Socket ----------------------------------------------------------------------------------------

RealtimeSocket::RealtimeSocket(QString baseUrl, QString apiKey, Options options, QObject *parent)
    : QObject(parent), options_(std::move(options))
{
    QUrl u(baseUrl);
    u.setScheme(u.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    // A path made of slashes alone counts as none, which avoids a doubled slash. A base path /base
    // gives /base/realtime/v1/websocket.
    u.setPath(u.path().section(QLatin1Char('/'), 0, -1, QString::SectionSkipEmpty).isEmpty()
                  ? QStringLiteral("/realtime/v1/websocket")
                  : u.path() + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("apikey"), apiKey);
    // Version 1.0.0 uses JSON objects with named fields for frames, the form that sendFrame writes
    // and onText reads.
    q.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    u.setQuery(q);
    url_ = u.toString();
}

RealtimeSocket::~RealtimeSocket()
{
    alive_.reset();
    for (auto &c : channels_)
        c->cancelTimers();
    for (auto it = replies_.cbegin(); it != replies_.cend(); ++it)
        clock().cancel(it->timer);
    if (reconnectTimer_)
        clock().cancel(*reconnectTimer_);
    if (heartbeatTimer_)
        clock().cancel(*heartbeatTimer_);
    if (ws_) {
        // abort can emit disconnected at once; without this the slot would run on a socket being
        // destroyed.
        ws_->disconnect(this);
        ws_->abort();
    }
}

void RealtimeSocket::setAuth(const QString &accessToken)
{
    if (accessToken == token_)
        return;
    token_ = accessToken;
    // An empty token is stored but not sent: joined channels keep the one they have, and later
    // joins go without.
    if (token_.isEmpty())
        return;
    for (auto &c : channels_)
        if (c->state() == RealtimeChannel::State::Joined)
            c->push(QStringLiteral("access_token"), QJsonObject{{QStringLiteral("access_token"), token_}});
}

// Creates the channel without joining it; subscribe does that. The socket keeps ownership, and the
// pointer is good until the event loop runs after removeChannel.
RealtimeChannel *RealtimeSocket::channel(const QString &topic, const QList<ChangeBinding> &bindings, const QString &presenceKey,
                                         RealtimeChannel::Handlers handlers)
{
    channels_.push_back(std::unique_ptr<RealtimeChannel>(
        new RealtimeChannel(this, QStringLiteral("realtime:") + topic, bindings, presenceKey, std::move(handlers))));
    return channels_.back().get();
}

void RealtimeSocket::removeChannel(RealtimeChannel *channel)
{
    auto it = std::find_if(channels_.begin(), channels_.end(), [channel](const auto &c) { return c.get() == channel; });
    if (it == channels_.end())
        return;
    (*it)->unsubscribe();
    // Deleted once the event that asked for it is handled (the caller may be inside its handler).
    retired_.push_back(std::move(*it));
    channels_.erase(it);
    const std::weak_ptr<int> alive = alive_;
    QMetaObject::invokeMethod(
        this, [this, alive] {
            if (!alive.expired())
                retired_.clear();
        },
        Qt::QueuedConnection);
}

bool RealtimeSocket::isConnected() const { return open_; }

// Not a lasting close: onDisconnected follows, fails the channels and schedules a reconnect while
// one is wanted.
void RealtimeSocket::disconnectSocket()
{
    if (ws_)
        ws_->abort();
}

void RealtimeSocket::ensureConnected()
{
    // An open connection, a running attempt and a pending timer each make a new attempt needless.
    // A call during the backoff therefore does not shorten it.
    if (open_ || connecting_ || reconnectTimer_)
        return;
    // The socket keeps to the same allow-list as every other request (the cloud's ws/wss origin).
    if (!outboundAllowed(QUrl(url_), outboundOrigins())) {
        // Taken before the signal, because a slot may delete this object. A blocked address is
        // tried again with the usual backoff.
        const std::weak_ptr<int> alive = alive_;
        emit errorOccurred(QStringLiteral("Blocked: %1 is not an allowed destination").arg(originOf(QUrl(url_))));
        if (!alive.expired())
            scheduleReconnect();
        return;
    }
    connecting_ = true;
    if (ws_) {
        // Disconnected first, so late signals of the old connection do not touch the new one;
        // deleted later, because this may run inside one of its signals.
        ws_->disconnect(this);
        ws_.release()->deleteLater();
    }
    ws_ = std::make_unique<QWebSocket>();
    QWebSocket *ws = ws_.get();
    ws->setMaxAllowedIncomingMessageSize(quint64(kMaxRealtimeMessageBytes));
    ws->setMaxAllowedIncomingFrameSize(quint64(kMaxRealtimeMessageBytes));
    connect(ws, &QWebSocket::connected, this, &RealtimeSocket::onConnected);
    connect(ws, &QWebSocket::disconnected, this, &RealtimeSocket::onDisconnected);
    connect(ws, &QWebSocket::textMessageReceived, this, &RealtimeSocket::onText);
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, ws](QAbstractSocket::SocketError) {
        if (ws != ws_.get())
            return;
        const std::weak_ptr<int> alive = alive_;
        emit errorOccurred(ws->errorString());
        // A connection that never opened tells no disconnection: try again later.
        if (!alive.expired() && connecting_ && !open_) {
            connecting_ = false;
            scheduleReconnect();
        }
    });
    ws->open(QUrl(url_));
}

void RealtimeSocket::onConnected()
{
    connecting_ = false;
    open_ = true;
    reconnectTries_ = 0;
    // A ref left from the previous connection would make the first heartbeat abort this one.
    pendingHeartbeat_.clear();
    const std::weak_ptr<int> alive = alive_;
    if (heartbeatTimer_)
        clock().cancel(*heartbeatTimer_);
    heartbeatTimer_ = clock().after(options_.heartbeatMs, [this, alive] {
        if (!alive.expired())
            heartbeat();
    });
    emit opened();
    for (size_t i = 0; i < channels_.size(); ++i) {
        RealtimeChannel *c = channels_[i].get();
        if (c->wanted_ && c->state_ != RealtimeChannel::State::Joined && c->state_ != RealtimeChannel::State::Joining) {
            if (c->rejoinTimer_)
                clock().cancel(*c->rejoinTimer_);
            c->rejoinTimer_.reset();
            c->sendJoin();
        }
    }
}

void RealtimeSocket::onDisconnected()
{
    const bool wasOpen = open_;
    open_ = false;
    connecting_ = false;
    if (heartbeatTimer_)
        clock().cancel(*heartbeatTimer_);
    heartbeatTimer_.reset();
    pendingHeartbeat_.clear();
    const int code = ws_ ? int(ws_->closeCode()) : 0;
    const QString reason = ws_ ? ws_->closeReason() : QString();
    // Replies still awaited will never come.
    const QHash<QString, Waiting> waiting = std::exchange(replies_, {});
    // The callbacks are dropped uncalled; a channel still joining learns of the loss from fail
    // below.
    for (auto it = waiting.cbegin(); it != waiting.cend(); ++it)
        clock().cancel(it->timer);
    const std::weak_ptr<int> alive = alive_;
    if (wasOpen)
        emit closed(code, reason);
    if (alive.expired())
        return;
    // By index, since a status handler may add a channel and a grown vector would invalidate
    // iterators.
    for (size_t i = 0; i < channels_.size(); ++i) {
        RealtimeChannel *c = channels_[i].get();
        if (c->wanted_ && (c->state_ == RealtimeChannel::State::Joined || c->state_ == RealtimeChannel::State::Joining))
            c->fail(QStringLiteral("CHANNEL_ERROR"), QStringLiteral("the connection closed"));
        if (alive.expired())
            return;
    }
    // Last, so that a channel unsubscribed by its handler no longer counts as a reason to
    // reconnect.
    scheduleReconnect();
}

void RealtimeSocket::scheduleReconnect()
{
    const bool wanted = std::any_of(channels_.cbegin(), channels_.cend(), [](const auto &c) { return c->wanted_; });
    if (!wanted || reconnectTimer_)
        return;
    const std::weak_ptr<int> alive = alive_;
    reconnectTimer_ = clock().after(backoff(options_.reconnectMs, reconnectTries_++), [this, alive] {
        if (alive.expired())
            return;
        // Must precede ensureConnected, which does nothing while the timer is set.
        reconnectTimer_.reset();
        ensureConnected();
    });
}

// Sends one heartbeat and sets the timer for the next. A timeout reply leaves pendingHeartbeat_
// set, so a silent connection is aborted at the following beat, and onDisconnected takes over from
// there.
void RealtimeSocket::heartbeat()
{
    heartbeatTimer_.reset();
    if (!open_)
        return;
    if (!pendingHeartbeat_.isEmpty()) {
        // The last heartbeat went unanswered: the connection is dead even if the socket says not.
        pendingHeartbeat_.clear();
        ws_->abort();
        return;
    }
    // Set before expectReply, which compares the ref with it to choose the heartbeat wait over the
    // join timeout.
    pendingHeartbeat_ = nextRef();
    const QString ref = pendingHeartbeat_;
    sendFrame(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {}, ref);
    const std::weak_ptr<int> alive = alive_;
    expectReply(ref, [this, alive, ref](const QString &status, const QJsonObject &) {
        if (!alive.expired() && status == QLatin1String("ok") && pendingHeartbeat_ == ref)
            pendingHeartbeat_.clear();
    });
    heartbeatTimer_ = clock().after(options_.heartbeatMs, [this, alive] {
        if (!alive.expired())
            heartbeat();
    });
}

// Counts up across channels and reconnects, so a late reply cannot match a newer waiter.
QString RealtimeSocket::nextRef() { return QString::number(++ref_); }

bool RealtimeSocket::sendFrame(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref,
                               const QString &joinRef)
{
    // True below means the frame was handed to the socket, not that it arrived; a caller that
    // needs to know registers with expectReply.
    if (!open_ || !ws_)
        return false;
    QJsonObject f{{QStringLiteral("topic"), topic}, {QStringLiteral("event"), event}, {QStringLiteral("payload"), payload},
                  {QStringLiteral("ref"), ref}};
    if (!joinRef.isEmpty())
        f.insert(QStringLiteral("join_ref"), joinRef);
    ws_->sendTextMessage(QString::fromUtf8(QJsonDocument(f).toJson(QJsonDocument::Compact)));
    return true;
}

void RealtimeSocket::expectReply(const QString &ref, std::function<void(const QString &, const QJsonObject &)> fn)
{
    const std::weak_ptr<int> alive = alive_;
    const qint64 wait = ref == pendingHeartbeat_ ? options_.heartbeatMs : options_.joinTimeoutMs;
    const TimerId timer = clock().after(wait, [this, alive, ref] {
        if (alive.expired())
            return;
        const auto it = replies_.find(ref);
        if (it == replies_.end())
            return;
        // The waiter is taken out before it is called, because fn may register a new one and
        // change the table under the iterator.
        const auto fn = std::move(it->fn);
        replies_.erase(it);
        if (fn)
            fn(QStringLiteral("timeout"), {});
    });
    replies_.insert(ref, Waiting{std::move(fn), timer});
}

void RealtimeSocket::onText(const QString &text)
{
    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString topic = frame.value(QLatin1String("topic")).toString();
    const QString event = frame.value(QLatin1String("event")).toString();
    const QJsonObject payload = frame.value(QLatin1String("payload")).toObject();
    const QString ref = refText(frame.value(QLatin1String("ref")));
    const QString joinRef = refText(frame.value(QLatin1String("join_ref")));
    if (event == QLatin1String("phx_reply")) {
        // Matched by ref alone. No waiter is normal: the frame was sent without one, as phx_leave
        // is, or the wait ran out.
        const auto it = replies_.find(ref);
        if (it == replies_.end())
            return;
        const Waiting w = std::move(*it);
        replies_.erase(it);
        clock().cancel(w.timer);
        if (w.fn)
            w.fn(payload.value(QLatin1String("status")).toString(), payload.value(QLatin1String("response")).toObject());
        return;
    }
    const std::weak_ptr<int> alive = alive_;
    for (size_t i = 0; i < channels_.size() && !alive.expired(); ++i) {
        RealtimeChannel *c = channels_[i].get();
        // Frames of an earlier join of the topic are stale.
        if (c->topic_ != topic || (!joinRef.isEmpty() && joinRef != c->joinRef_))
            continue;
        c->onFrame(event, payload, ref);
    }
}

} // namespace bc::sync
