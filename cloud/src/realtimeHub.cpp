/*
 * Serves Phoenix-style channel frames over WebSockets and forwards PostgreSQL change notifications
 * to the channels whose topic matches the changed row. start() opens the feed and look-up
 * connections and must succeed before sockets are accepted, since workspace joins borrow those
 * connections. A text frame goes from onMessage through handleFrame to a handler; a workspace join
 * detours through a worker thread and comes back to finishWorkspaceJoin. A database change goes
 * from readNotifications to dispatchChange, which re-checks membership and token expiry before
 * sending. Connections, channels, presence and active members are plain state used on the hub's
 * own thread, so worker code works on copies and hands its results back through queued calls.
 */
#include "realtimeHub.h"

#include "jwt.h"
#include "pgConn.h"

#include <QJsonDocument>
#include <QSocketNotifier>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <libpq-fe.h>
#include <optional>

namespace bc::cloud {

namespace {

// Upper bound of the doubling delay, shared by the feed's reconnects and the repeated membership
// check.
constexpr int kFeedRetryMaxMs = 5000;
constexpr int kLookupConnections = 2;  // membership look-ups at once
constexpr int kMaxHeldFrames = 64;     // frames of one socket waiting behind its join's look-up
constexpr int kMaxTopicChars = 200;    // longer topics and references are not read (nor echoed)
constexpr int kMaxRefChars = 64;
constexpr int kEchoChars = 64;         // of a refused binding's table name
// handleJoin strips these prefixes to find a channel's scope and dispatchChange puts them back to
// find the topic of a row, so both sides must use the same text.
const QString kPersonalPrefix = QStringLiteral("realtime:brcr-sync-");
const QString kWorkspacePrefix = QStringLiteral("realtime:brcr-ws-");

// The first 16 characters of a UUID keep its hyphens, as in "550e8400-e29b-41"; the result is an
// opaque mark, not a number to parse.
QString newRef() { return QUuid::createUuid().toString(QUuid::WithoutBraces).left(16); }

// An undefined value would remove the "ref" member from an object frame; null keeps the member
// there, and keeps the slot filled in the array form.
QJsonValue refValue(const QJsonValue &v) { return v.isUndefined() ? QJsonValue() : v; }

// Missing, null and numeric references pass, and strings up to 64 characters; booleans, arrays and
// objects are refused. The check comes before any reply, because replies copy the reference back.
bool fitsRef(const QJsonValue &v)
{
    return v.isUndefined() || v.isNull() || v.isDouble() || (v.isString() && v.toString().size() <= kMaxRefChars);
}

} // namespace

RealtimeHub::RealtimeHub(const CloudConfig &cfg, QObject *parent) : QObject(parent), m_cfg(cfg)
{
    // The sweep runs at a quarter of the shorter time limit, so a socket overstays by about a
    // quarter of it at most. With an idle limit of 60000 ms and a join limit of 20000 ms it runs
    // every 5000 ms; the clamp keeps extreme settings between 50 ms and 10 s.
    m_sweep.setInterval(std::clamp(qMin(m_cfg.realtimeIdleMs, m_cfg.usage.realtimeJoinMs) / 4, 50, 10000));
    connect(&m_sweep, &QTimer::timeout, this, &RealtimeHub::sweepIdle);
}

RealtimeHub::~RealtimeHub()
{
    // Zero means start() did not get as far as subscribing.
    if (m_endedListener) m_cfg.endedSessions->unsubscribe(m_endedListener);
    // Queued look-ups are discarded first and running ones waited for, because a task uses this
    // object, its mutex and its connections until its last step.
    m_lookups.clear();
    m_lookups.waitForDone();
    for (Conn *c : std::as_const(m_conns)) {
        // The socket outlives its Conn until the event loop deletes it, so its signals are cut
        // first; otherwise a late disconnect would run a handler holding a deleted pointer.
        c->ws->disconnect(this);
        c->ws->deleteLater();
        delete c;
    }
}

bool RealtimeHub::start(QString *err)
{
    // The feed has a connection of its own, so a slow look-up cannot hold up notifications.
    m_listen = PgConn::open(m_cfg.dbUrl, err, {QStringLiteral("SET application_name = 'bramblecrest-cloud feed'")});
    if (!m_listen) return false;
    // The statement timeout bounds how long one look-up can keep a worker, and with it one of the
    // two connections.
    const QStringList setup{QStringLiteral("SET statement_timeout = 5000"), QStringLiteral("SET application_name = 'bramblecrest-cloud realtime'")};
    for (int i = 0; i < kLookupConnections; ++i) {
        std::unique_ptr<PgConn> db = PgConn::open(m_cfg.dbUrl, err, setup);
        if (!db) return false;
        // The idle list only borrows the pointers; m_lookupDb owns the connections and keeps them
        // alive while workers take and return them.
        m_lookupIdle.append(db.get());
        m_lookupDb.push_back(std::move(db));
    }
    // One thread per connection is what lets offThread take from the idle list without testing
    // whether it is empty. Raising one number without the other breaks that.
    m_lookups.setMaxThreadCount(kLookupConnections);
    // A negative expiry keeps the worker threads alive between look-ups.
    m_lookups.setExpiryTimeout(-1);
    if (!listen()) {
        *err = QStringLiteral("cannot listen for changes");
        return false;
    }
    m_sweep.start();
    // Subscribed last, so a start that failed earlier leaves no listener behind.
    m_endedListener = m_cfg.endedSessions->subscribe(this, [this](const QStringList &ids) { closeEndedSessions(ids); });
    return true;
}

// Closes the channels that were joined or refreshed with a token of one of these sessions. The
// socket itself stays open, and its channels that belong to other sessions carry on.
void RealtimeHub::closeEndedSessions(const QStringList &sessionIds)
{
    const QSet<QString> ended(sessionIds.begin(), sessionIds.end());
    // A copy is walked, so that a connection removed along the way does not disturb the loop; the
    // contains test below then skips it.
    const QList<Conn *> conns = m_conns;
    for (Conn *c : conns) {
        // Topics are gathered before anything is closed, because closeChannel removes entries from
        // the map being read.
        QStringList topics;
        for (const Channel &ch : std::as_const(c->channels))
            if (ended.contains(ch.sessionId)) topics.append(ch.topic);
        for (const QString &topic : topics)
            if (m_conns.contains(c)) closeChannel(c, topic, true, QStringLiteral("Session ended"));
    }
}

// Also used for reconnecting. LISTEN belongs to a database session, so it is issued again after
// each reconnect, and the notifier is built afterwards because a new session can have a new socket
// descriptor.
bool RealtimeHub::listen()
{
    if (!m_listen->ensureAlive() || !m_listen->exec(QStringLiteral("LISTEN bc_changes")).ok()) return false;
    m_notifier = new QSocketNotifier(PQsocket(m_listen->raw()), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &RealtimeHub::readNotifications);
    return true;
}

void RealtimeHub::readNotifications()
{
    // No notifier means the feed is down and a reconnect is already scheduled.
    if (!m_notifier) return;
    PGconn *raw = m_listen->raw();
    // PQnotifies only hands out what libpq has already read, so the input must be consumed first.
    // A failure here is how a broken feed is noticed.
    if (!PQconsumeInput(raw) || PQstatus(raw) != CONNECTION_OK) {
        feedLost();
        return;
    }
    // One wake-up can cover several notifications, so the queue is drained completely; the socket
    // need not signal again for data already read.
    while (PGnotify *n = PQnotifies(raw)) {
        // The payload is copied before libpq's memory is freed. Text that is not a JSON object
        // parses to an empty object and is skipped.
        const QJsonObject change = QJsonDocument::fromJson(QByteArray(n->extra)).object();
        PQfreemem(n);
        if (!change.isEmpty()) dispatchChange(change);
    }
}

void RealtimeHub::feedLost()
{
    // The feed connection broke (the database restarted or went away). Changes committed until
    // it is back are not announced; subscribers catch up by pulling.
    if (m_notifier) {
        // The notifier is disabled at once, since a broken socket can stay readable and would fire
        // repeatedly, and deleted later because this may be running inside its own signal.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    // A new outage starts again from the configured delay. With 500 ms the attempts wait 500,
    // 1000, 2000, 4000 and then 5000 ms each time.
    m_retryMs = qMax(10, m_cfg.feedRetryMs);
    QTimer::singleShot(m_retryMs, this, &RealtimeHub::reconnectFeed);
}

void RealtimeHub::reconnectFeed()
{
    // A live notifier means the feed is already back, so a leftover timer does nothing.
    if (m_notifier) return;
    if (!listen()) {
        m_retryMs = qMin(m_retryMs * 2, kFeedRetryMaxMs);
        QTimer::singleShot(m_retryMs, this, &RealtimeHub::reconnectFeed);
        return;
    }
    // Membership notices sent while the feed was down were lost: check every subscription again.
    recheckMemberships();
    // Notifications that arrived along with the LISTEN reply may already sit in libpq's buffer,
    // where the new notifier cannot see them, so they are read here.
    readNotifications();
}

// Runs work on a look-up connection off the event thread, then done on the event thread.
void RealtimeHub::offThread(std::function<void(PgConn &)> work, std::function<void()> done)
{
    m_lookups.start([this, work = std::move(work), done = std::move(done)] {
        PgConn *db = nullptr;
        {
            QMutexLocker lock(&m_lookupMutex);
            db = m_lookupIdle.takeLast();  // the pool runs no more tasks at once than there are connections
        }
        work(*db);
        {
            // The connection is returned before the task ends, so the pool cannot start the next
            // task while the idle list is still short of it.
            QMutexLocker lock(&m_lookupMutex);
            m_lookupIdle.append(db);
        }
        QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
    });
}

// Asks, in one query, which subscribed members are still active. When the database cannot
// answer, every channel stays and the question is asked again a little later.
void RealtimeHub::recheckMemberships()
{
    // One check runs at a time. A request made meanwhile is remembered and leads to one further
    // run, however many requests came in.
    if (m_rechecking) {
        m_recheckAgain = true;
        return;
    }
    // Several channels of one member in the same workspace become one pair in the query. Personal
    // channels have no workspace and are skipped.
    QSet<QString> asked;
    QJsonArray pairs;
    for (const Conn *c : std::as_const(m_conns))
        for (const Channel &ch : c->channels) {
            if (ch.workspaceId.isEmpty() || asked.contains(memberKey(ch.workspaceId, ch.sub))) continue;
            asked.insert(memberKey(ch.workspaceId, ch.sub));
            pairs.append(QJsonObject{{QStringLiteral("w"), ch.workspaceId}, {QStringLiteral("u"), ch.sub}});
        }
    if (asked.isEmpty()) return;
    m_rechecking = true;
    // The optional separates "no answer" from "nobody is active". An empty set closes every
    // channel asked about, while an unset value closes none.
    auto active = std::make_shared<std::optional<QSet<QString>>>();
    // All pairs travel as a single JSON parameter, so the statement stays the same for any number
    // of members.
    const QByteArray keys = QJsonDocument(pairs).toJson(QJsonDocument::Compact);
    offThread([keys, active](PgConn &db) {
        const PgResult r = db.execRetried(QStringLiteral(
            "SELECT m.workspace_id, m.user_id FROM public.workspace_members m "
            "JOIN json_to_recordset($1::json) AS k(w text, u text) ON m.workspace_id = k.w AND m.user_id = k.u "
            "WHERE m.status = 'active'"), {keys});
        if (!r.ok()) return;
        QSet<QString> found;
        for (int i = 0; i < r.rows(); ++i) found.insert(memberKey(r.text(i, 0), r.text(i, 1)));
        *active = std::move(found);
    }, [this, asked, active] {
        m_rechecking = false;
        if (!*active) {
            // The retry collects the pairs afresh, so it also covers whatever the remembered
            // request was for.
            m_recheckAgain = false;
            // Zero marks the first failure, which waits the configured time; later failures double
            // it up to 5 seconds. A successful answer resets it to zero.
            m_recheckRetryMs = m_recheckRetryMs ? qMin(m_recheckRetryMs * 2, kFeedRetryMaxMs) : qMax(10, m_cfg.feedRetryMs);
            QTimer::singleShot(m_recheckRetryMs, this, &RealtimeHub::recheckMemberships);
            return;
        }
        m_recheckRetryMs = 0;
        applyRecheck(asked, **active);
        // The flag is cleared as it is read, before the next run starts, so a request made during
        // that run is kept.
        if (std::exchange(m_recheckAgain, false)) recheckMemberships();
    });
}

// Closes the channels of the members asked about that are no longer active.
void RealtimeHub::applyRecheck(const QSet<QString> &asked, const QSet<QString> &active)
{
    const QList<Conn *> conns = m_conns;
    for (Conn *c : conns) {
        if (!m_conns.contains(c)) continue;
        QStringList gone;
        for (const Channel &ch : std::as_const(c->channels)) {
            const QString key = memberKey(ch.workspaceId, ch.sub);
            // Members who joined while the query ran are not in asked, and their absence from
            // active says nothing, so their channels are left alone.
            if (!ch.workspaceId.isEmpty() && asked.contains(key) && !active.contains(key)) gone.append(ch.topic);
        }
        for (const QString &topic : gone) {
            // The key is read from the channel, so this must come before closeChannel removes it.
            m_activeMembers.remove(memberKey(c->channels.value(topic).workspaceId, c->channels.value(topic).sub));
            closeChannel(c, topic, true, QStringLiteral("Membership ended"));
        }
    }
}

// Takes over the socket: it becomes a child of the hub and is deleted through its Conn. Room among
// the unjoined sockets is made before the new one is added, so the newcomer is not itself a
// candidate.
void RealtimeHub::accept(QWebSocket *socket)
{
    auto *c = new Conn;
    c->id = m_nextConnId++;
    c->ws = socket;
    c->peer = socket->peerAddress();
    c->ws->setParent(this);
    c->ws->setMaxAllowedIncomingFrameSize(quint64(m_cfg.maxFrameBytes));
    c->ws->setMaxAllowedIncomingMessageSize(quint64(m_cfg.maxFrameBytes));
    // Version 2.0.0 of the Phoenix protocol sends frames as arrays; any other value, or none,
    // selects the object form. The choice holds for the life of the socket.
    c->arrays = QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("vsn")) == QLatin1String("2.0.0");
    c->lastSeen = nowMillis();
    // Time since when the socket has had no channel. Zero means it has one or is having a join
    // looked up.
    c->unjoinedSince = c->lastSeen;
    // Sockets that joined nothing yet (no signed-in user is known) have a small share of the
    // connections: past it, one of them makes room, so that signed-in users always find a slot.
    int unjoined = int(std::count_if(m_conns.cbegin(), m_conns.cend(), isUnjoined));
    // With a limit of 25 and 25 unjoined sockets, one is evicted and the new one brings the count
    // back to 25.
    for (; unjoined >= unjoinedLimit() && evictUnjoined(); --unjoined) {}
    m_conns.append(c);
    connect(c->ws, &QWebSocket::textMessageReceived, this, [this, c](const QString &t) { onMessage(c, t); });
    connect(c->ws, &QWebSocket::binaryMessageReceived, this, [this, c](const QByteArray &) {
        // Binary frames carry nothing this server serves.
        if (m_conns.contains(c)) c->lastSeen = nowMillis();
    });
    connect(c->ws, &QWebSocket::disconnected, this, [this, c] { onDisconnected(c); });
}

int RealtimeHub::connectionsFrom(const QHostAddress &peer) const
{
    return int(std::count_if(m_conns.cbegin(), m_conns.cend(), [&](const Conn *c) { return c->peer == peer; }));
}

int RealtimeHub::unjoinedLimit() const
{
    // Without a configured value an eighth of all connections is used, such as 25 of 200, and at
    // least one so that a newcomer can get in.
    return m_cfg.usage.realtimeUnjoinedMax > 0 ? m_cfg.usage.realtimeUnjoinedMax : qMax(1, m_cfg.maxConnections / 8);
}

// The oldest unjoined socket of the address that holds the most of them goes: a caller that
// floods the share loses its own sockets first.
bool RealtimeHub::evictUnjoined()
{
    QHash<QHostAddress, int> perPeer;
    for (const Conn *c : std::as_const(m_conns))
        if (isUnjoined(c)) ++perPeer[c->peer];
    if (perPeer.isEmpty()) return false;
    // If one address holds three unjoined sockets and another holds one, the oldest of the three
    // goes. Sockets with a channel are not counted.
    const QHostAddress worst = std::max_element(perPeer.cbegin(), perPeer.cend()).key();
    Conn *victim = nullptr;
    for (Conn *c : std::as_const(m_conns))
        if (isUnjoined(c) && c->peer == worst && (!victim || c->unjoinedSince < victim->unjoinedSince)) victim = c;
    victim->ws->abort();
    // abort() may already have run this through the disconnected signal. The second call is
    // harmless, as onDisconnected looks the pointer up in m_conns before using it.
    onDisconnected(victim);
    return true;
}

// Closes sockets that have had no channel for longer than the join time.
void RealtimeHub::closeUnjoined(qint64 now)
{
    const QList<Conn *> conns = m_conns;
    for (Conn *c : conns) {
        if (!m_conns.contains(c) || c->closing) continue;
        if (!c->channels.isEmpty() || c->lookingUp) {
            // Resetting the clock here means a socket that leaves its last channel gets a whole
            // new join period, counted from the first sweep that finds it empty.
            c->unjoinedSince = 0;
            continue;
        }
        if (!c->unjoinedSince) c->unjoinedSince = now;
        else if (now - c->unjoinedSince > m_cfg.usage.realtimeJoinMs)
            drop(c, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no channel joined in time"), true);
    }
}

RealtimeHub::Conn *RealtimeHub::connById(quint64 id) const
{
    // Ids are handed out in rising order and not reused, unlike addresses, so queued work can tell
    // a vanished socket from a new one at the same address.
    const auto it = std::find_if(m_conns.cbegin(), m_conns.cend(), [id](const Conn *c) { return c->id == id; });
    return it == m_conns.cend() ? nullptr : *it;
}

// Ends a socket that broke a limit. Nothing more is read from it or sent to it; it is closed from
// the event loop, not from inside the handler that found the fault. A peer that does not read
// (cutOff) is disconnected at once: a closing frame would never reach it.
void RealtimeHub::drop(Conn *c, QWebSocketProtocol::CloseCode code, const QString &why, bool cutOff)
{
    if (c->closing) return;
    // Set at once, although the close itself is queued: from here onMessage ignores text frames
    // and send writes nothing. The Conn stays valid, so callers further up may keep using it until
    // they return.
    c->closing = true;
    c->held.clear();
    const quint64 id = c->id;
    QMetaObject::invokeMethod(this, [this, id, code, why, cutOff] {
        Conn *c = connById(id);
        if (!c) return;
        if (cutOff) {
            c->ws->abort();
            onDisconnected(c);
        } else {
            c->ws->close(code, why);
        }
    }, Qt::QueuedConnection);
}

void RealtimeHub::onDisconnected(Conn *c)
{
    if (!m_conns.contains(c)) return;
    // Presence entries hold the raw Conn pointer, so they must be gone before it is deleted.
    // Tracking requires a joined channel, so walking the channels finds them all.
    for (const QString &topic : c->channels.keys()) untrack(c, topic);
    m_conns.removeAll(c);
    c->ws->deleteLater();
    delete c;
}

void RealtimeHub::sweepIdle()
{
    // Closing a socket can end its connection (and remove it from m_conns) at once: walk a copy.
    const qint64 now = nowMillis();
    closeUnjoined(now);
    const QList<Conn *> conns = m_conns;
    for (Conn *c : conns) {
        if (!m_conns.contains(c) || now - c->lastSeen <= m_cfg.realtimeIdleMs) continue;
        // A dropped socket's text frames no longer renew lastSeen, so a peer that ignores the
        // closing frame ends up here once the idle time has passed.
        if (c->closing) {
            c->ws->abort();  // it did not answer the closing frame either
            onDisconnected(c);
        } else {
            c->ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("heartbeat timeout"));
        }
    }
}

void RealtimeHub::send(Conn *c, const QString &topic, const QString &event, const QJsonObject &payload, const QJsonValue &ref,
                       const QString &joinRef)
{
    if (c->closing) return;
    QByteArray text;
    // The array order is join_ref, ref, topic, event, payload, the same order handleFrame reads. A
    // heartbeat with ref "7" is answered by [null,"7","phoenix","phx_reply",{...}]. The object
    // form leaves join_ref out when it is empty.
    if (c->arrays) {
        text = QJsonDocument(QJsonArray{joinRef.isEmpty() ? QJsonValue() : QJsonValue(joinRef), refValue(ref), topic, event, payload})
                   .toJson(QJsonDocument::Compact);
    } else {
        QJsonObject f{{QStringLiteral("topic"), topic},
                      {QStringLiteral("event"), event},
                      {QStringLiteral("payload"), payload},
                      {QStringLiteral("ref"), refValue(ref)}};
        if (!joinRef.isEmpty()) f.insert(QStringLiteral("join_ref"), joinRef);
        text = QJsonDocument(f).toJson(QJsonDocument::Compact);
    }
    // A peer that does not read gets no more than its queue holds: past that it is cut off.
    if (c->ws->bytesToWrite() + text.size() > m_cfg.realtimeQueueBytes) {
        drop(c, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("outgoing queue full"), true);
        return;
    }
    c->ws->sendTextMessage(QString::fromUtf8(text));
}

void RealtimeHub::reply(Conn *c, const QJsonObject &frame, const QString &status, const QJsonObject &response)
{
    send(c, frame.value(QLatin1String("topic")).toString(), QStringLiteral("phx_reply"),
         QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("response"), response}},
         frame.value(QLatin1String("ref")), frame.value(QLatin1String("join_ref")).toString());
}

void RealtimeHub::onMessage(Conn *c, const QString &text)
{
    if (c->closing) return;
    c->lastSeen = nowMillis();
    // While a join is being looked up, later frames wait, so a presence or leave frame sent right
    // after the join finds the channel in place. The 65th waiting frame ends the socket.
    if (c->lookingUp) {
        if (c->held.size() >= kMaxHeldFrames)
            return drop(c, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many frames waiting for a join"));
        c->held.append(text);
        return;
    }
    handleFrame(c, text);
}

// Frames held behind a join's look-up are handled, in order, until another look-up starts.
void RealtimeHub::releaseHeld(Conn *c)
{
    while (!c->lookingUp && !c->closing && !c->held.isEmpty()) handleFrame(c, c->held.takeFirst());
}

void RealtimeHub::handleFrame(Conn *c, const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    QJsonObject frame = doc.object();
    if (c->arrays) {
        const QJsonArray a = doc.array();
        // Missing array elements read as undefined, so a short array behaves like an object frame
        // lacking those members. Text that is not valid JSON leaves topic and event empty and gets
        // the "unmatched topic" reply.
        frame = QJsonObject{{QStringLiteral("join_ref"), a.at(0)},
                            {QStringLiteral("ref"), a.at(1)},
                            {QStringLiteral("topic"), a.at(2)},
                            {QStringLiteral("event"), a.at(3)},
                            {QStringLiteral("payload"), a.at(4)}};
    }
    const QString topic = frame.value(QLatin1String("topic")).toString();
    const QString event = frame.value(QLatin1String("event")).toString();
    // Replies echo the topic and references: oversized ones are not answered at all.
    if (topic.size() > kMaxTopicChars || !fitsRef(frame.value(QLatin1String("ref"))) || !fitsRef(frame.value(QLatin1String("join_ref"))))
        return drop(c, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("topic or reference too long"));
    // Heartbeats and joins are handled before the channel test, since neither needs a joined
    // channel. The handlers after that test may rely on the channel's existence.
    if (topic == QLatin1String("phoenix") && event == QLatin1String("heartbeat")) {
        reply(c, frame, QStringLiteral("ok"), {});
        return;
    }
    if (event == QLatin1String("phx_join")) {
        handleJoin(c, frame);
        return;
    }
    if (!c->channels.contains(topic)) {
        reply(c, frame, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("unmatched topic")}});
        return;
    }
    if (event == QLatin1String("phx_leave")) handleLeave(c, topic, frame.value(QLatin1String("ref")), frame.value(QLatin1String("join_ref")).toString());
    else if (event == QLatin1String("access_token")) handleAccessToken(c, frame);
    else if (event == QLatin1String("presence")) handlePresence(c, frame);
    else reply(c, frame, QStringLiteral("ok"), {});
}

// Checks run from cheap to costly: token, topic, limits, bindings and last the database. The new
// channel is built in a local variable, so a refused re-join leaves the existing channel of that
// topic as it was.
void RealtimeHub::handleJoin(Conn *c, const QJsonObject &frame)
{
    const QString topic = frame.value(QLatin1String("topic")).toString();
    const QJsonObject payload = frame.value(QLatin1String("payload")).toObject();
    auto refuse = [&](const QString &reason) {
        reply(c, frame, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), reason}});
    };
    const QByteArray token = payload.value(QLatin1String("access_token")).toString().toUtf8();
    if (token.isEmpty() || secureEquals(token, m_cfg.anonKey)) return refuse(QStringLiteral("Unauthorized: a signed-in access token is required"));
    const JwtCheck jwt = verifyJwt(token, m_cfg.jwtSecret, nowSeconds());
    if (!jwt.ok) return refuse(QStringLiteral("Invalid token: %1").arg(jwt.expired ? QStringLiteral("Token has expired") : jwt.error));
    const QString sub = jwt.claims.value(QLatin1String("sub")).toString();
    if (sub.isEmpty() || jwt.claims.value(QLatin1String("role")).toString() != QLatin1String("authenticated"))
        return refuse(QStringLiteral("Unauthorized: token has no signed-in user"));
    if (tokenSessionEnded(m_cfg, jwt.claims)) return refuse(QStringLiteral("Invalid token: the session has ended"));

    Channel ch;
    ch.topic = topic;
    // Clients that send no join_ref get the join's own ref instead, and later pushes on the
    // channel carry it.
    ch.joinRef = frame.value(QLatin1String("join_ref")).toString(frame.value(QLatin1String("ref")).toString());
    ch.sub = sub;
    // A token without a numeric exp gives 0, which dispatchChange treats as expired.
    ch.exp = qint64(jwt.claims.value(QLatin1String("exp")).toDouble());
    ch.sessionId = jwt.claims.value(QLatin1String("session_id")).toString();
    QString scopeColumn, scopeValue, tablePrefix;
    if (topic.startsWith(kPersonalPrefix)) {
        // A personal topic must end in exactly the token's subject, so no database question is
        // needed to prove ownership.
        if (topic.mid(kPersonalPrefix.size()) != sub) return refuse(QStringLiteral("Unauthorized: this channel belongs to another account"));
        scopeColumn = QStringLiteral("user_id");
        scopeValue = sub;
        tablePrefix = QStringLiteral("sync_");
    } else if (topic.startsWith(kWorkspacePrefix)) {
        ch.workspaceId = topic.mid(kWorkspacePrefix.size());
        if (ch.workspaceId.isEmpty()) return refuse(QStringLiteral("Unauthorized: not an active member of this workspace"));
        scopeColumn = QStringLiteral("workspace_id");
        scopeValue = ch.workspaceId;
        tablePrefix = QStringLiteral("ws_");
    } else {
        return refuse(QStringLiteral("Unauthorized: unknown channel topic"));
    }

    // Re-joining a topic replaces its channel and adds none, so it is allowed at the limit. With a
    // limit of 10 and 10 channels, a re-join passes and an eleventh topic is refused.
    if (!c->channels.contains(topic) && c->channels.size() >= m_cfg.realtimeMaxChannels)
        return refuse(QStringLiteral("Too many channels on this connection: at most %1").arg(m_cfg.realtimeMaxChannels));
    const QJsonObject config = payload.value(QLatin1String("config")).toObject();
    const QJsonArray wanted = config.value(QLatin1String("postgres_changes")).toArray();
    if (wanted.size() > m_cfg.realtimeMaxBindings)
        return refuse(QStringLiteral("Too many postgres_changes bindings: at most %1 per channel").arg(m_cfg.realtimeMaxBindings));
    QJsonArray accepted;
    // For the workspace w7 this is "workspace_id=eq.w7". A binding must repeat it exactly, and one
    // without a filter is refused, which is why dispatchChange need not evaluate filters.
    const QString expectedFilter = scopeColumn + QStringLiteral("=eq.") + scopeValue;
    for (const QJsonValue &v : wanted) {
        const QJsonObject b = v.toObject();
        Binding bind;
        bind.event = b.value(QLatin1String("event")).toString(QStringLiteral("*"));
        bind.schema = b.value(QLatin1String("schema")).toString(QStringLiteral("public"));
        bind.table = b.value(QLatin1String("table")).toString();
        bind.filter = b.value(QLatin1String("filter")).toString();
        static const QStringList events = {QStringLiteral("*"), QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE")};
        // A single bad binding refuses the whole join, so a client does not end up with part of
        // what it asked for.
        if (bind.schema != QLatin1String("public") || !bind.table.startsWith(tablePrefix) || !events.contains(bind.event) ||
            bind.filter != expectedFilter)
            return refuse(QStringLiteral("Invalid postgres_changes binding for %1: only %2* tables filtered by %3 are allowed")
                              .arg(bind.table.left(kEchoChars), tablePrefix, expectedFilter));
        // Ids are unique across the hub. The client gets them in the join reply and finds them
        // again in the "ids" of each change.
        bind.id = m_nextBindingId++;
        ch.bindings.append(bind);
        accepted.append(QJsonObject{{QStringLiteral("id"), bind.id},
                                    {QStringLiteral("event"), bind.event},
                                    {QStringLiteral("schema"), bind.schema},
                                    {QStringLiteral("table"), bind.table},
                                    {QStringLiteral("filter"), bind.filter}});
    }
    if (ch.workspaceId.isEmpty()) return completeJoin(c, frame, ch, accepted);

    // Membership and the caller's name come from the database, off the event thread; the
    // socket's later frames wait until this join is answered.
    c->lookingUp = true;
    auto found = std::make_shared<Membership>();
    offThread([found, ws = ch.workspaceId, sub](PgConn &db) {
        // Both parts are scalar, so a successful query gives exactly one row, even for an unknown
        // user or a missing profile; the name is then empty.
        const PgResult r = db.execRetried(QStringLiteral(
            "SELECT EXISTS (SELECT 1 FROM public.workspace_members WHERE workspace_id = $1 AND user_id = $2 AND status = 'active'), "
            "coalesce((SELECT name FROM public.profiles WHERE id = $2), '')"),
            {ws.toUtf8(), sub.toUtf8()});
        if (!r.ok() || r.rows() != 1) return;
        found->answered = true;
        found->active = r.value(0, 0) == "t";
        // The id is captured, not the pointer, because the socket may disconnect and its Conn be
        // deleted while the query runs.
        found->name = r.text(0, 1);
    }, [this, id = c->id, frame, ch, accepted, found] { finishWorkspaceJoin(id, frame, ch, accepted, *found); });
}

void RealtimeHub::finishWorkspaceJoin(quint64 connId, const QJsonObject &frame, Channel ch, const QJsonArray &accepted,
                                      const Membership &m)
{
    Conn *c = connById(connId);
    if (!c) return;
    // Cleared before the answer, so that releaseHeld can run. It is called after every outcome,
    // since frames held behind a refused join need their replies too. The channel limit still
    // holds, as no other join was handled in between.
    c->lookingUp = false;
    auto refuse = [&](const QString &reason) {
        reply(c, frame, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), reason}});
    };
    // A question the database could not answer is no verdict: the client joins again later.
    if (!m.answered) refuse(QStringLiteral("Membership could not be checked because the database is unavailable; join again shortly"));
    else if (!m.active) refuse(QStringLiteral("Unauthorized: not an active member of this workspace"));
    else {
        ch.displayName = m.name;
        completeJoin(c, frame, ch, accepted);
    }
    releaseHeld(c);
}

// The common end of both kinds of join. The client gets the ok reply first, then the subscription
// notice if it has bindings, then the presence snapshot.
void RealtimeHub::completeJoin(Conn *c, const QJsonObject &frame, const Channel &ch, const QJsonArray &accepted)
{
    const QString &topic = ch.topic;
    const QString &sub = ch.sub;
    // On a re-join the old presence entry goes first, so the snapshot below does not show this
    // socket and the client tracks itself again.
    if (c->channels.contains(topic)) untrack(c, topic);
    // dispatchChange sends workspace rows only to members in this set; without this entry the
    // first row would close the new channel.
    if (!ch.workspaceId.isEmpty()) m_activeMembers.insert(memberKey(ch.workspaceId, sub));
    c->channels.insert(topic, ch);
    c->unjoinedSince = 0;
    reply(c, frame, QStringLiteral("ok"), QJsonObject{{QStringLiteral("postgres_changes"), accepted}});
    // The channel name in this notice is the topic without its first 9 characters, the length of
    // "realtime:".
    if (!ch.bindings.isEmpty())
        send(c, topic, QStringLiteral("system"),
             QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                         {QStringLiteral("extension"), QStringLiteral("postgres_changes")},
                         {QStringLiteral("message"), QStringLiteral("Subscribed to PostgreSQL")},
                         {QStringLiteral("channel"), topic.mid(9)}},
             QJsonValue(), ch.joinRef);
    send(c, topic, QStringLiteral("presence_state"), presenceState(topic), QJsonValue(), ch.joinRef);
}

void RealtimeHub::handleLeave(Conn *c, const QString &topic, const QJsonValue &ref, const QString &joinRef)
{
    // Done while the channel still exists, so the leaving client also receives the diff for its
    // own entry, ahead of the reply and the close.
    untrack(c, topic);
    c->channels.remove(topic);
    send(c, topic, QStringLiteral("phx_reply"), QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("response"), QJsonObject{}}},
         ref, joinRef);
    send(c, topic, QStringLiteral("phx_close"), {}, QJsonValue(), joinRef);
}

// Ends a channel from the server's side. The topic must not be a reference into the channel
// itself, whose strings are destroyed on removal; callers pass their own copy. References and
// iterators to the channel are invalid afterwards.
void RealtimeHub::closeChannel(Conn *c, const QString &topic, bool error, const QString &reason)
{
    // Read before the removal, as the closing messages still have to carry it.
    const QString joinRef = c->channels.value(topic).joinRef;
    untrack(c, topic);
    c->channels.remove(topic);
    if (!reason.isEmpty())
        send(c, topic, QStringLiteral("system"),
             QJsonObject{{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("extension"), QStringLiteral("system")},
                         {QStringLiteral("message"), reason}},
             QJsonValue(), joinRef);
    if (error) send(c, topic, QStringLiteral("phx_error"), {}, QJsonValue(), joinRef);
    send(c, topic, QStringLiteral("phx_close"), {}, QJsonValue(), joinRef);
}

// Renews a channel's token in place. Expiry and session are replaced; subject, name and bindings
// stay, so the new token must belong to the same account. Any failure closes the channel.
void RealtimeHub::handleAccessToken(Conn *c, const QJsonObject &frame)
{
    const QString topic = frame.value(QLatin1String("topic")).toString();
    const QByteArray token = frame.value(QLatin1String("payload")).toObject().value(QLatin1String("access_token")).toString().toUtf8();
    const JwtCheck jwt = verifyJwt(token, m_cfg.jwtSecret, nowSeconds());
    // handleFrame has checked that the topic is joined, so this does not create an empty channel.
    Channel &ch = c->channels[topic];
    const bool ended = jwt.ok && tokenSessionEnded(m_cfg, jwt.claims);
    if (!jwt.ok || ended || jwt.claims.value(QLatin1String("sub")).toString() != ch.sub) {
        const QString why = !jwt.ok ? jwt.error : ended ? QStringLiteral("the session has ended") : QStringLiteral("another account");
        // The reply goes out before the channel is closed, so the client receives it while the
        // channel is still open. ch must not be used after the close.
        reply(c, frame, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("Invalid token: %1").arg(why)}});
        closeChannel(c, topic, true, QStringLiteral("Invalid token"));
        return;
    }
    ch.exp = qint64(jwt.claims.value(QLatin1String("exp")).toDouble());
    ch.sessionId = jwt.claims.value(QLatin1String("session_id")).toString();
    reply(c, frame, QStringLiteral("ok"), {});
}

void RealtimeHub::handlePresence(Conn *c, const QJsonObject &frame)
{
    const QString topic = frame.value(QLatin1String("topic")).toString();
    const QJsonObject outer = frame.value(QLatin1String("payload")).toObject();
    const QString what = outer.value(QLatin1String("event")).toString();
    if (what == QLatin1String("untrack")) {
        untrack(c, topic);
        reply(c, frame, QStringLiteral("ok"), {});
        return;
    }
    if (what != QLatin1String("track")) {
        reply(c, frame, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("unknown presence event")}});
        return;
    }
    const Channel &ch = c->channels[topic];
    QJsonObject meta = outer.value(QLatin1String("payload")).toObject();
    // Only what the client sent is measured; the fields added below do not count against its
    // limit.
    if (QJsonDocument(meta).toJson(QJsonDocument::Compact).size() > m_cfg.presenceMaxBytes) {
        reply(c, frame, QStringLiteral("error"),
              QJsonObject{{QStringLiteral("reason"), QStringLiteral("presence payload exceeds %1 bytes").arg(m_cfg.presenceMaxBytes)}});
        return;
    }
    // Nobody speaks for another account: the id and the name come from the caller's profile.
    meta.insert(QStringLiteral("userId"), ch.sub);
    // Inserting replaces whatever the client put under these names. The name is filled in by
    // workspace joins alone, so on personal channels it is empty.
    meta.insert(QStringLiteral("name"), ch.displayName);
    meta.insert(QStringLiteral("phx_ref"), newRef());
    QList<PresenceMeta> &entries = m_presence[topic];
    QJsonArray leftMetas;
    // Removing the socket's old entry keeps one entry per socket and topic. Walking backwards
    // keeps the remaining indexes valid, and prepending restores the order.
    for (int i = entries.size() - 1; i >= 0; --i) {
        if (entries[i].conn == c) {
            leftMetas.prepend(entries[i].meta);
            meta.insert(QStringLiteral("phx_ref_prev"), entries[i].meta.value(QLatin1String("phx_ref")));
            entries.removeAt(i);
        }
    }
    entries.append(PresenceMeta{c, ch.sub, meta});
    reply(c, frame, QStringLiteral("ok"), {});
    QJsonObject leaves;
    if (!leftMetas.isEmpty()) leaves.insert(ch.sub, QJsonObject{{QStringLiteral("metas"), leftMetas}});
    // Joins and leaves travel in one diff, so an update does not look like a departure. If a user
    // has two sockets on the topic and one tracks again, leaves holds that socket's old entry and
    // the other is untouched.
    broadcastDiff(topic, QJsonObject{{ch.sub, QJsonObject{{QStringLiteral("metas"), QJsonArray{meta}}}}}, leaves);
}

void RealtimeHub::untrack(Conn *c, const QString &topic)
{
    auto it = m_presence.find(topic);
    if (it == m_presence.end()) return;
    QHash<QString, QJsonArray> left;
    for (int i = it->size() - 1; i >= 0; --i) {
        if ((*it)[i].conn == c) {
            left[(*it)[i].key].prepend((*it)[i].meta);
            it->removeAt(i);
        }
    }
    // Topics without entries are dropped, so the table does not grow with every topic ever used.
    // The iterator is not used after this.
    if (it->isEmpty()) m_presence.erase(it);
    // Nothing was tracked, so nobody is told. This lets the leave and close paths call untrack
    // without checking first.
    if (left.isEmpty()) return;
    QJsonObject leaves;
    for (auto l = left.cbegin(); l != left.cend(); ++l) leaves.insert(l.key(), QJsonObject{{QStringLiteral("metas"), l.value()}});
    broadcastDiff(topic, {}, leaves);
}

QJsonObject RealtimeHub::presenceState(const QString &topic) const
{
    // Entries are grouped by user: two sockets of one user appear under one key with two metas.
    QHash<QString, QJsonArray> byKey;
    for (const PresenceMeta &m : m_presence.value(topic)) byKey[m.key].append(m.meta);
    QJsonObject state;
    for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) state.insert(it.key(), QJsonObject{{QStringLiteral("metas"), it.value()}});
    return state;
}

void RealtimeHub::broadcastDiff(const QString &topic, const QJsonObject &joins, const QJsonObject &leaves)
{
    const QJsonObject payload{{QStringLiteral("joins"), joins}, {QStringLiteral("leaves"), leaves}};
    // The list is walked without a copy, because a peer that send finds too slow is dropped
    // through a queued call and stays in m_conns during this loop.
    for (Conn *c : std::as_const(m_conns)) {
        auto ch = c->channels.constFind(topic);
        if (ch != c->channels.constEnd()) send(c, topic, QStringLiteral("presence_diff"), payload, QJsonValue(), ch->joinRef);
    }
}

void RealtimeHub::onMembershipChange(const QJsonObject &change)
{
    const bool deleted = change.value(QLatin1String("type")).toString() == QLatin1String("DELETE");
    // A DELETE carries its row in old_record; other changes carry it in record.
    const QJsonObject row = change.value(deleted ? QLatin1String("old_record") : QLatin1String("record")).toObject();
    const QString ws = row.value(QLatin1String("workspace_id")).toString();
    const QString user = row.value(QLatin1String("user_id")).toString();
    // An active row restores the member in the set but reopens no channel; a client whose channel
    // was closed has to join again.
    if (!deleted && row.value(QLatin1String("status")).toString() == QLatin1String("active")) {
        m_activeMembers.insert(memberKey(ws, user));
        return;
    }
    // Any status other than active counts as removal. The key goes first, then the member's
    // channels on all of their sockets are closed.
    m_activeMembers.remove(memberKey(ws, user));
    const QString topic = kWorkspacePrefix + ws;
    const QList<Conn *> conns = m_conns;
    for (Conn *c : conns)
        if (c->channels.contains(topic) && c->channels.value(topic).sub == user)
            closeChannel(c, topic, true, QStringLiteral("Membership ended"));
}

void RealtimeHub::dispatchChange(const QJsonObject &change)
{
    const QString table = change.value(QLatin1String("table")).toString();
    if (table == QLatin1String("workspace_members")) {
        onMembershipChange(change);
        return;
    }
    const QString type = change.value(QLatin1String("type")).toString();
    const bool deleted = type == QLatin1String("DELETE");
    const QJsonObject row = change.value(deleted ? QLatin1String("old_record") : QLatin1String("record")).toObject();
    // Tables not starting with "sync_" are taken as workspace tables. A sync_ row with user_id u1
    // goes to "realtime:brcr-sync-u1"; a row with an empty scope column goes nowhere.
    const bool personal = table.startsWith(QLatin1String("sync_"));
    const QString scopeValue = row.value(personal ? QLatin1String("user_id") : QLatin1String("workspace_id")).toString();
    if (scopeValue.isEmpty()) return;
    const QString topic = (personal ? kPersonalPrefix : kWorkspacePrefix) + scopeValue;
    const QJsonObject data{{QStringLiteral("schema"), QStringLiteral("public")},
                           {QStringLiteral("table"), table},
                           {QStringLiteral("commit_timestamp"), change.value(QLatin1String("commit_timestamp"))},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("record"), deleted ? QJsonObject{} : row},
                           {QStringLiteral("old_record"), change.value(QLatin1String("old_record")).toObject()},
                           {QStringLiteral("columns"), QJsonArray{}},
                           {QStringLiteral("errors"), QJsonValue()}};
    const qint64 now = nowSeconds();
    const QList<Conn *> conns = m_conns;
    for (Conn *c : conns) {
        auto it = c->channels.find(topic);
        if (it == c->channels.end()) continue;
        // Personal rows go only to their owner; workspace rows only to active members (a removed
        // member's channel is closed when the membership change arrives, ahead of later rows).
        if (personal && it->sub != scopeValue) continue;
        // closeChannel removes the entry that the iterator points to, so each branch that closes
        // must continue at once.
        if (!personal && !m_activeMembers.contains(memberKey(scopeValue, it->sub))) {
            closeChannel(c, topic, true, QStringLiteral("Membership ended"));
            continue;
        }
        // A token counts as expired in the very second of its exp. The test runs for each change,
        // so a channel whose token was not renewed gets no further rows.
        if (it->exp <= now) {
            closeChannel(c, topic, true, QStringLiteral("Token has expired"));
            continue;
        }
        // All matching bindings share one frame: a client with a "*" and an "UPDATE" binding on
        // the table gets an update once, with two ids. Without a match nothing is sent.
        QJsonArray ids;
        for (const Binding &b : it->bindings)
            if (b.table == table && (b.event == QLatin1String("*") || b.event == type)) ids.append(b.id);
        if (ids.isEmpty()) continue;
        send(c, topic, QStringLiteral("postgres_changes"), QJsonObject{{QStringLiteral("ids"), ids}, {QStringLiteral("data"), data}},
             QJsonValue(), it->joinRef);
    }
}

} // namespace bc::cloud
