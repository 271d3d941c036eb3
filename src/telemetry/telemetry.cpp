/*
 * Sends analytics events and crash reports over HTTP, each service through its own bounded queue.
 * initTelemetry picks the usable keys, opens a channel per service and then follows the signed-in
 * account, so that events and reports carry its id. trackEvent and captureBoundaryError first move
 * to the GUI thread, then filter or scrub what they were given and push it to a channel, which
 * posts it on a later turn of the event loop. All of them share the single state returned by T(),
 * which stopTelemetry resets so that a new start is possible. Exceptions raised while starting or
 * sending are logged here and do not reach the caller.
 */
#include "telemetry/telemetry.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/network.h"
#include "store/store.h"
#include "telemetry/telemetryFilters.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <deque>

namespace bc::telemetry {

namespace {

constexpr const char *kTag = "BrambleTelemetry";
constexpr int kQueueLimit = 200;   // events waiting to be sent
constexpr int kBatchLimit = 50;    // events in one analytics request
constexpr int kInFlightLimit = 2;  // requests open at once per service
constexpr int kTimeoutMs = 15000;
constexpr qint64 kAnswerBufferBytes = 64 * 1024;

// One service's outgoing queue. It becomes ready on the event loop's next turn after it starts, so
// calls made during start-up wait for it; a request that fails is logged and dropped.
class Channel : public QObject {
public:
    using Build = std::function<QNetworkRequest()>;
    using Body = std::function<QByteArray(std::vector<QJsonObject> &items)>; // takes what it sends

    Channel(QString name, Build build, Body body) : name_(std::move(name)), build_(std::move(build)), body_(std::move(body))
    {
        QTimer::singleShot(0, this, [this] {
            ready_ = true;
            flush();
        });
    }

    void push(QJsonObject item)
    {
        // The limit covers waiting items only, not those already handed to a request. With 200
        // waiting, the next push removes the first and the count stays at 200. The warning appears
        // once per channel, so a long outage does not fill the log.
        if (int(queue_.size()) >= kQueueLimit) {
            queue_.pop_front();
            if (!overflowLogged_)
                log::warn(kTag, name_ + QStringLiteral(" queue is full; the oldest events are dropped"));
            overflowLogged_ = true;
        }
        queue_.push_back(std::move(item));
        // Several pushes in one turn of the event loop schedule a single flush, which lets them
        // share a request. Before the channel is ready nothing is scheduled, because the
        // constructor's timer flushes whatever has gathered.
        if (ready_ && !flushPending_) {
            flushPending_ = true;
            QTimer::singleShot(0, this, [this] {
                flushPending_ = false;
                flush();
            });
        }
    }

    // Adds waiting items to open requests, not to the items inside them: 30 waiting and one open
    // request carrying 50 events give 31.
    int pending() const { return int(queue_.size()) + inFlight_; }

private:
    // Opens requests until the queue is empty or the limit is reached; each finished reply calls
    // it again for the rest. With 120 analytics events waiting, two requests take 50 each and the
    // last 20 wait until one of them finishes.
    void flush()
    {
        while (ready_ && !queue_.empty() && inFlight_ < kInFlightLimit) {
            // The builder works on a copy and erases what it took; the difference in size tells
            // how many items to remove from the front of the real queue.
            std::vector<QJsonObject> items(queue_.begin(), queue_.end());
            const size_t before = items.size();
            QByteArray body;
            try {
                body = body_(items);
            } catch (...) {
                logCaught(name_ + QStringLiteral(" request could not be built"));
                // The items that made the builder throw would still be at the front on the next
                // flush, so the whole queue is given up.
                queue_.clear();
                return;
            }
            const size_t sent = before - items.size();
            // At least one item is removed even if the builder took none; otherwise this loop
            // would keep posting the same items.
            queue_.erase(queue_.begin(), queue_.begin() + qsizetype(qMax<size_t>(sent, 1)));
            QNetworkRequest request = build_();
            // A stalled request would hold one of the two slots; the timeout ends it, and finished
            // then frees the slot.
            request.setTransferTimeout(kTimeoutMs);
            QNetworkReply *reply = sharedNetwork().post(request, body);
            ++inFlight_;
            // Nothing of the answer is needed: it is dropped as it arrives, so a large one costs no memory.
            reply->setReadBufferSize(kAnswerBufferBytes);
            // With a limited read buffer Qt stops reading from the network once it is full, so the
            // bytes must be consumed for a large answer to reach finished.
            connect(reply, &QNetworkReply::readyRead, this, [reply] { reply->skip(reply->bytesAvailable()); });
            connect(reply, &QNetworkReply::finished, this, [this, reply] {
                --inFlight_;
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // The status is 0 when no HTTP answer came, so the network error has to be tested
                // as well.
                if (reply->error() != QNetworkReply::NoError || status >= 300)
                    log::warn(kTag, QStringLiteral("%1 request failed (%2, status %3)")
                                        .arg(name_)
                                        .arg(int(reply->error()))
                                        .arg(status));
                reply->deleteLater();
                flush();
            });
        }
    }

    QString name_;
    Build build_;
    Body body_;
    std::deque<QJsonObject> queue_;
    bool ready_ = false;
    bool flushPending_ = false;
    bool overflowLogged_ = false;
    int inFlight_ = 0;
};

// The channels have no parent and QPointer does not own them: stopTelemetry deletes them. A null
// channel means that its service is off.
struct Telemetry {
    TelemetryStarted started;
    QPointer<Channel> analytics;
    QPointer<Channel> crash;
    QString analyticsKey;
    QString distinctId; // the account's UUID once identified, else an anonymous id
    bool identified = false;
    CrashReportConfig crashConfig;
    QString crashUserId;
    std::function<void()> unsubscribe;
};

Telemetry &T()
{
    static Telemetry t;
    return t;
}

QString newAnonymousId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString timestampNow()
{
    // UTC with milliseconds: a clock value of 0 gives 1970-01-01T00:00:00.000Z.
    return QDateTime::fromMSecsSinceEpoch(clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
}

void logBadFormOnce(bool &logged, const QString &what)
{
    if (logged)
        return;
    logged = true;
    log::warn(kTag, what + QStringLiteral(" is not in its expected form; that service stays off"));
}

// Sends one analytics event after the filter.
void capture(const QString &name, const QJsonObject &allowed)
{
    Telemetry &t = T();
    if (!t.analytics)
        return;
    // The token and id are inserted after the caller's properties, so they replace any of the same
    // name. The complete event then goes through the filter, which can still reject it.
    QJsonObject props = allowed;
    props.insert(QStringLiteral("token"), t.analyticsKey);
    props.insert(QStringLiteral("distinct_id"), t.distinctId);
    if (!t.identified)
        props.insert(QStringLiteral("$process_person_profile"), false);
    const QJsonObject event{{QStringLiteral("event"), name},
                            {QStringLiteral("properties"), props},
                            {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {QStringLiteral("timestamp"), timestampNow()}};
    if (std::optional<QJsonObject> kept = filterAnalyticsEvent(event))
        t.analytics->push(*kept);
}

void identify(const QString &userId)
{
    Telemetry &t = T();
    if (!isAccountUuid(userId))
        return;
    // Lower case makes two spellings of one UUID compare equal, so the same account is not
    // identified twice.
    const QString id = userId.toLower();
    if (t.analytics && !(t.identified && t.distinctId == id)) {
        // The former id is read before it is replaced, because the $identify event is sent under
        // the new id and names the former one. The crash id below is set even when analytics is
        // off.
        const QString anonymous = t.distinctId;
        t.distinctId = id;
        t.identified = true;
        capture(QStringLiteral("$identify"), QJsonObject{{QStringLiteral("$anon_distinct_id"), anonymous}});
    }
    t.crashUserId = id;
}

void signedOut()
{
    Telemetry &t = T();
    // A fresh id keeps later events apart from the account that left. Events already queued keep
    // the id they were captured with.
    t.distinctId = newAnonymousId();
    t.identified = false;
    t.crashUserId.clear();
}

store::OptText accountOf(const store::StoreState &s)
{
    return s.isAuthenticated && s.authUser ? store::OptText(s.authUser->id) : store::OptText();
}

void followAccount(store::Store &store)
{
    Telemetry &t = T();
    // Subscribing reports only later changes, so an account that is already signed in is picked up
    // here first.
    if (const store::OptText id = accountOf(store.get()))
        identify(*id);
    t.unsubscribe = store.subscribe([](const store::StoreState &next, const store::StoreState &previous) {
        const store::OptText now = accountOf(next);
        // The listener also runs for state changes unrelated to the account; comparing the two ids
        // filters those out.
        if (now == accountOf(previous))
            return;
        try {
            if (now)
                identify(*now);
            else
                signedOut();
        } catch (...) {
            logCaught(QStringLiteral("telemetry could not follow the account"));
        }
    });
}

Channel *startAnalytics(const QString &key)
{
    const QString endpoint = analyticsConfig().apiHost + QStringLiteral("/batch/");
    return new Channel(
        QStringLiteral("analytics"),
        [endpoint] {
            QNetworkRequest r{QUrl(endpoint)};
            r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            return r;
        },
        [key](std::vector<QJsonObject> &items) {
            QJsonArray batch;
            int n = 0;
            for (; n < int(items.size()) && n < kBatchLimit; ++n)
                batch.append(items[size_t(n)]);
            // Only the events placed in this batch are erased: of 120, 70 remain in the copy, and
            // flush reads 50 as sent.
            items.erase(items.begin(), items.begin() + n);
            return QJsonDocument(QJsonObject{{QStringLiteral("api_key"), key}, {QStringLiteral("batch"), batch}})
                .toJson(QJsonDocument::Compact);
        });
}

Channel *startCrashReports(const QString &dsn, const CrashDsn &parts)
{
    QString origin = config(cfg::crashReportUrl).trimmed();
    if (origin.isEmpty())
        origin = QStringLiteral("https://") + parts.host;
    // The path added below begins with a slash, so trailing ones are cut to avoid a double slash.
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    const QString endpoint = origin + QStringLiteral("/api/") + parts.projectId + QStringLiteral("/envelope/");
    const QString auth = QStringLiteral("Sentry sentry_version=7, sentry_key=%1, sentry_client=%2/%3")
                             .arg(parts.publicKey, QString::fromLatin1(kProductShortName), QString::fromLatin1(kProductVersion));
    return new Channel(
        QStringLiteral("crash report"),
        [endpoint, auth] {
            QNetworkRequest r{QUrl(endpoint)};
            r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-sentry-envelope"));
            r.setRawHeader("X-Sentry-Auth", auth.toUtf8());
            return r;
        },
        [dsn](std::vector<QJsonObject> &items) {
            // One report per request: flush never calls the builder with an empty list, so front()
            // is valid.
            const QJsonObject event = items.front();
            items.erase(items.begin());
            // The payload is serialized first because the item header must state its exact length
            // in bytes, without the closing newline.
            const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
            const QJsonObject header{{QStringLiteral("event_id"), event.value(QStringLiteral("event_id"))},
                                     {QStringLiteral("dsn"), dsn},
                                     {QStringLiteral("sent_at"), timestampNow()}};
            const QJsonObject itemHeader{{QStringLiteral("type"), QStringLiteral("event")},
                                         {QStringLiteral("length"), payload.size()}};
            return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n' +
                   QJsonDocument(itemHeader).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
        });
}

// The senders live on the GUI thread: a call from another thread is handed over to it. True when it was.
bool runOnGuiThread(std::function<void()> call)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return false;
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    return true;
}

} // namespace

TelemetryEnv telemetryEnvFromSettings()
{
    TelemetryEnv env;
    env.analyticsKey = config(cfg::analyticsKey);
    env.crashDsn = config(cfg::crashReportDsn);
    // Surrounding spaces are ignored, but only "1" counts: "true" leaves the flag off.
    env.developmentBuild = config(cfg::developmentBuild).trimmed() == QLatin1String("1");
    env.developmentSwitch = config(cfg::telemetryInDevelopment).trimmed();
    return env;
}

TelemetryKeys effectiveKeys(const TelemetryEnv &env)
{
    TelemetryKeys keys;
    // A development build gets empty keys, and so starts no service, unless the switch is exactly
    // "1".
    if (env.developmentBuild && env.developmentSwitch != QLatin1String("1"))
        return keys;
    keys.analyticsKey = env.analyticsKey.trimmed();
    keys.crashDsn = env.crashDsn.trimmed();
    // Static, so a repeated start attempt does not log the same warning again.
    static bool analyticsLogged = false;
    static bool crashLogged = false;
    if (!keys.analyticsKey.isEmpty() && !analyticsKeyWellFormed(keys.analyticsKey)) {
        logBadFormOnce(analyticsLogged, QStringLiteral("The analytics project key"));
        keys.analyticsKey.clear();
    }
    if (!keys.crashDsn.isEmpty() && !parseCrashDsn(keys.crashDsn)) {
        logBadFormOnce(crashLogged, QStringLiteral("The crash-report DSN"));
        keys.crashDsn.clear();
    }
    return keys;
}

TelemetryStarted initTelemetry(const TelemetryEnv &env, store::Store *store)
{
    Telemetry &t = T();
    // Once a service runs, later calls change nothing; a start that began neither may be tried again.
    if (t.started.analytics || t.started.crashReports)
        return t.started;
    try {
        const TelemetryKeys keys = effectiveKeys(env);
        if (!keys.crashDsn.isEmpty()) {
            t.crashConfig = crashReportConfig(keys.crashDsn);
            // Dereferencing the parse result relies on effectiveKeys having cleared any DSN that
            // does not parse.
            t.crash = startCrashReports(keys.crashDsn, *parseCrashDsn(keys.crashDsn));
            t.started.crashReports = true;
        }
        if (!keys.analyticsKey.isEmpty()) {
            t.analyticsKey = keys.analyticsKey;
            // The anonymous id must exist before followAccount runs, since identify may send it as
            // the former id at once.
            t.distinctId = newAnonymousId();
            t.analytics = startAnalytics(keys.analyticsKey);
            t.started.analytics = true;
        }
        if ((t.started.analytics || t.started.crashReports) && store)
            followAccount(*store);
    } catch (...) {
        logCaught(QStringLiteral("telemetry could not start"));
    }
    return t.started;
}

TelemetryStarted telemetryStarted() { return T().started; }

void trackEvent(const QString &name, const QJsonObject &properties)
{
    if (runOnGuiThread([name, properties] { trackEvent(name, properties); }))
        return;
    try {
        // Names outside the list are dropped silently; for the others, allowedEventProperties
        // picks the properties before capture adds its own.
        if (ANALYTICS_EVENTS.find(name) == ANALYTICS_EVENTS.end())
            return;
        capture(name, allowedEventProperties(name, properties));
    } catch (...) {
        logCaught(QStringLiteral("an analytics event could not be sent"));
    }
}

void captureBoundaryError(const QString &error, const QStringList &screenTrail)
{
    if (runOnGuiThread([error, screenTrail] { captureBoundaryError(error, screenTrail); }))
        return;
    try {
        Telemetry &t = T();
        if (!t.crash || error.isEmpty() || crashMessageIgnored(t.crashConfig, error))
            return;
        QJsonObject event{
            {QStringLiteral("event_id"), QUuid::createUuid().toString(QUuid::Id128)},
            {QStringLiteral("timestamp"), double(clock().nowMs()) / 1000.0},
            {QStringLiteral("platform"), QStringLiteral("native")},
            {QStringLiteral("level"), QStringLiteral("error")},
            {QStringLiteral("environment"), t.crashConfig.environment},
            {QStringLiteral("release"), t.crashConfig.release},
            {QStringLiteral("exception"),
             QJsonObject{{QStringLiteral("values"),
                          QJsonArray{QJsonObject{
                              {QStringLiteral("type"), QStringLiteral("Error")},
                              {QStringLiteral("value"), error},
                              {QStringLiteral("mechanism"), QJsonObject{{QStringLiteral("type"), QStringLiteral("root_error_boundary")},
                                                                        {QStringLiteral("handled"), true}}}}}}}},
            {QStringLiteral("tags"), QJsonObject{{QStringLiteral("boundary"), QStringLiteral("root")}}},
            {QStringLiteral("contexts"),
             QJsonObject{{QStringLiteral("screens"), QJsonObject{{QStringLiteral("trail"), QJsonArray::fromStringList(screenTrail)}}}}},
        };
        if (!t.crashUserId.isEmpty())
            event.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), t.crashUserId}});
        // Scrubbing comes last so that it covers the error text, the screen trail and the user id
        // alike.
        t.crash->push(scrubCrashEvent(event));
    } catch (...) {
        logCaught(QStringLiteral("a crash report could not be sent"));
    }
}

QStringList screenTrailOf(const QObject *receiver)
{
    // Walks from the receiver up through its parents and prepends, so the outermost screen comes
    // first. Classes outside bc:: are skipped and do not count towards the 32 entries;
    // bc::sync::SignInScreen is stored as SignInScreen.
    QStringList trail;
    for (const QObject *o = receiver; o && trail.size() < 32; o = o->parent()) {
        const QString name = QString::fromLatin1(o->metaObject()->className());
        if (name.startsWith(QLatin1String("bc::")) && (trail.isEmpty() || trail.front() != name))
            trail.prepend(name.mid(name.lastIndexOf(QLatin1Char(':')) + 1));
    }
    return trail;
}

// Empty while analytics is off, even if crash reports run.
QString currentDistinctId() { return T().analytics ? T().distinctId : QString(); }

void stopTelemetry()
{
    Telemetry &t = T();
    // The store listener goes first, so no account change can reach the state during teardown.
    // Deleting a channel discards its waiting items and disconnects its timers and reply handlers.
    if (t.unsubscribe)
        t.unsubscribe();
    delete t.analytics.data();
    delete t.crash.data();
    t = Telemetry{};
}

} // namespace bc::telemetry
