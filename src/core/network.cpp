/*
 * Decides by origin which addresses may be requested, and bounds how much of a reply is held. The
 * origins are read from settings for each request; createRequest checks the first address against
 * them and redirectRefusal each later hop. The outcome stays on the reply itself as the dynamic
 * properties "bc_refused" and "bc_too_large", and a collected body is a child object of its reply,
 * so both last exactly as long as the reply does.
 */
#include "core/network.h"

#include "core/config.h"

#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace bc {

QString originOf(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return {};
    QString o = url.scheme().toLower() + QStringLiteral("://") + url.host().toLower();
    // A port appears only when the address writes one, and origins are compared as text.
    if (url.port() != -1)
        o += QLatin1Char(':') + QString::number(url.port());
    return o;
}

namespace {
// "scheme://*.host[:port]", lower case, or empty when the text is no such pattern.
QString subdomainPattern(const QString &entry)
{
    QString e = entry.trimmed().toLower();
    while (e.endsWith(QLatin1Char('/')))
        e.chop(1);
    const qsizetype mark = e.indexOf(QLatin1String("://*."));
    // The scheme before the mark must not be empty, hence 0 is refused as well as -1.
    if (mark <= 0)
        return {};
    const QString rest = e.mid(mark + 5);
    if (rest.isEmpty() || rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('*')) || rest.startsWith(QLatin1Char('.')))
        return {};
    return e;
}

bool originMatches(const QString &origin, const QString &entry)
{
    if (origin == entry)
        return true;
    const qsizetype mark = entry.indexOf(QLatin1String("://*."));
    if (mark <= 0)
        return false;
    const QString scheme = entry.left(mark + 3);   // "https://"
    const QString suffix = entry.mid(mark + 4);    // ".host[:port]"
    return origin.startsWith(scheme) && origin.endsWith(suffix) && origin.size() > scheme.size() + suffix.size();
}
} // namespace

QStringList originList(const QString &commaSeparated)
{
    QStringList out;
    for (const QString &part : commaSeparated.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString entry = subdomainPattern(part);
        if (entry.isEmpty())
            entry = originOf(QUrl(part.trimmed()));
        if (!entry.isEmpty() && !out.contains(entry))
            out << entry;
    }
    return out;
}

QStringList videoPageOrigins()
{
    QStringList origins = originList(config(cfg::videoOrigins));
    for (const QString &o : originList(config(cfg::videoResourceOrigins)))
        if (!origins.contains(o))
            origins << o;
    return origins;
}

bool videoPageRequestAllowed(const QUrl &url, const QStringList &origins)
{
    const QString scheme = url.scheme().toLower();
    // Tested first because these addresses have no host: their origin is empty and outboundAllowed
    // would refuse them.
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return true;
    const bool web = scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("wss") ||
                     scheme == QLatin1String("ws");
    return web && outboundAllowed(url, origins);
}

QStringList outboundOrigins()
{
    QStringList origins;
    // An empty or unreadable setting has an empty origin and adds nothing, so a service without an
    // address stays unreachable.
    auto add = [&](const QString &u) {
        const QString o = originOf(QUrl(u));
        if (!o.isEmpty() && !origins.contains(o))
            origins << o;
    };
    const QUrl cloud(config(cfg::cloudUrl));
    add(cloud.toString());
    if (cloud.isValid() && !cloud.host().isEmpty()) {
        QUrl ws = cloud;
        ws.setScheme(cloud.scheme() == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
        add(ws.toString());
    }
    add(config(cfg::ncbiUrl));
    add(config(cfg::crossrefUrl));
    add(config(cfg::geminiUrl));
    add(config(cfg::productOrigin));
    add(config(cfg::updateUrl)); // the update manifest, and packages published beside it
    add(config(cfg::anthropicUrl));
    // The icon service, and the hosts it hands its pictures out from.
    add(config(cfg::faviconUrl));
    for (const QString &o : originList(config(cfg::faviconImageOrigins)))
        if (!origins.contains(o))
            origins << o;
    // The crash-report ingest is reachable only while a DSN is set.
    if (const QString dsn = config(cfg::crashReportDsn).trimmed(); !dsn.isEmpty()) {
        const QString ingest = config(cfg::crashReportUrl).trimmed();
        add(ingest.isEmpty() ? QStringLiteral("https://") + QUrl(dsn).host() : ingest);
    }
    return origins;
}

void limitReplyBody(QNetworkReply *reply, qint64 maxBytes)
{
    if (!reply)
        return;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64 total) {
        // An unannounced length arrives as a total of -1, so then only the received count can trip
        // this. The flag is set before abort(), because abort() emits finished() and its slots
        // must already find replyTooLarge() true.
        if ((received > maxBytes || total > maxBytes) && !reply->property("bc_too_large").toBool()) {
            reply->setProperty("bc_too_large", true);
            reply->abort();
        }
    });
}

bool replyTooLarge(const QNetworkReply *reply) { return reply && reply->property("bc_too_large").toBool(); }

namespace {
// The body taken so far, a child of its reply.
class CollectedBody : public QObject {
public:
    // The object name is how collectedBody() finds this child again; no other child of a reply may
    // carry it.
    explicit CollectedBody(QNetworkReply *reply) : QObject(reply) { setObjectName(QStringLiteral("bc_collected_body")); }
    QByteArray bytes;
};

constexpr qint64 kCollectReadBuffer = 256 * 1024;

void takeAvailable(QNetworkReply *reply, CollectedBody *body, qint64 maxBytes)
{
    // The abort below leads to finished(), which calls this again; returning here keeps the
    // emptied body empty.
    if (replyTooLarge(reply))
        return;
    while (reply->bytesAvailable() > 0) {
        // Reads at most one byte past the limit, enough to prove the excess: with a limit of 10
        // and 8 bytes held it asks for 3 at most, and 11 trips the test.
        body->bytes += reply->read(std::min<qint64>(reply->bytesAvailable(), maxBytes + 1 - body->bytes.size()));
        if (body->bytes.size() > maxBytes) {
            body->bytes.clear();
            reply->setProperty("bc_too_large", true);
            reply->abort();
            return;
        }
    }
}
} // namespace

void collectReplyBody(QNetworkReply *reply, qint64 maxBytes)
{
    if (!reply)
        return;
    limitReplyBody(reply, maxBytes);
    // Qt takes a read buffer size of 0 as unlimited; the added 1 keeps the size above 0 even for a
    // limit of 0.
    reply->setReadBufferSize(std::min(maxBytes + 1, kCollectReadBuffer));
    auto *body = new CollectedBody(reply);
    QObject::connect(reply, &QNetworkReply::readyRead, body, [reply, body, maxBytes] { takeAvailable(reply, body, maxBytes); });
    // Takes what is still buffered at the end. Slots run in the order they were connected, so call
    // collectReplyBody before connecting a finished() slot that reads collectedBody().
    QObject::connect(reply, &QNetworkReply::finished, body, [reply, body, maxBytes] { takeAvailable(reply, body, maxBytes); });
}

QByteArray collectedBody(QNetworkReply *reply)
{
    auto *body = reply ? reply->findChild<QObject *>(QStringLiteral("bc_collected_body"), Qt::FindDirectChildrenOnly) : nullptr;
    if (!body || replyTooLarge(reply))
        return {};
    // The cast rests on the name alone, since the lookup asks for a plain QObject.
    return static_cast<CollectedBody *>(body)->bytes;
}

QString replyLimitText(qint64 maxBytes)
{
    // Whole units, rounded down: 1.5 MB reads "1 MB", and anything under 1 KB reads "1 KB".
    return maxBytes >= 1024 * 1024 ? QStringLiteral("%1 MB").arg(maxBytes / (1024 * 1024))
                                   : QStringLiteral("%1 KB").arg(qMax<qint64>(1, maxBytes / 1024));
}

bool outboundAllowed(const QUrl &url, const QStringList &origins)
{
    const QString o = originOf(url);
    if (o.isEmpty())
        return false;
    return std::any_of(origins.begin(), origins.end(), [&](const QString &entry) { return originMatches(o, entry); });
}

namespace {
constexpr const char *kRefusedProperty = "bc_refused";

QString refusalText(const QUrl &url)
{
    const QString origin = originOf(url);
    return QStringLiteral("Blocked: %1 is not an allowed destination")
        .arg(origin.isEmpty() ? url.scheme() + QLatin1Char(':') : origin);
}

// Why a redirect hop is refused, or empty when it may be followed.
QString redirectRefusal(const QUrl &from, const QUrl &to, QNetworkRequest::RedirectPolicy policy)
{
    if (!outboundAllowed(to, outboundOrigins()))
        return refusalText(to);
    // Holds even when the http target is itself on the list.
    if (from.scheme().toLower() == QLatin1String("https") && to.scheme().toLower() != QLatin1String("https"))
        return QStringLiteral("Blocked: %1 redirected from https to an insecure address").arg(originOf(from));
    if (policy == QNetworkRequest::SameOriginRedirectPolicy && originOf(from) != originOf(to))
        return refusalText(to);
    return {};
}

// A reply that fails at once with "connection refused by policy", without touching the network.
class RefusedReply : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &req, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(req);
        setUrl(req.url());
        setOperation(op);
        setOpenMode(QIODevice::ReadOnly);
        setError(QNetworkReply::ContentAccessDenied, refusalText(req.url()));
        // Must follow setError, which sets the text errorString() returns here.
        setProperty(kRefusedProperty, errorString());
        // Deferred to the event loop because the caller has not received the reply yet and could
        // not have connected to it. With this as context, deleting the reply first cancels the
        // call. setFinished comes before finished() so slots see isFinished() true.
        QTimer::singleShot(0, this, [this] {
            emit errorOccurred(QNetworkReply::ContentAccessDenied);
            setFinished(true);
            emit finished();
        });
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};
} // namespace

namespace {
std::function<void(const QUrl &)> &outboundWatcher()
{
    static std::function<void(const QUrl &)> watcher;
    return watcher;
}
} // namespace

void setOutboundWatcher(std::function<void(const QUrl &)> watcher) { outboundWatcher() = std::move(watcher); }

QNetworkReply *AllowListNetworkManager::createRequest(Operation op, const QNetworkRequest &request,
                                                      QIODevice *outgoingData)
{
    // Runs before the check, so the watcher is told of refused addresses as well.
    if (outboundWatcher())
        outboundWatcher()(request.url());
    if (!outboundAllowed(request.url(), outboundOrigins()))
        return new RefusedReply(op, request, this);
    const QVariant asked = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    // The request's own policy wins over the manager's. It is kept for the hop check, since the
    // attribute sent to Qt is replaced below.
    const auto policy = asked.isValid() ? QNetworkRequest::RedirectPolicy(asked.toInt()) : redirectPolicy();
    // Qt follows no hop here; a caller that goes on to the target through this manager makes a new
    // request, which is checked again.
    if (policy == QNetworkRequest::ManualRedirectPolicy)
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    // Qt waits at each hop until it is allowed, so nothing reaches the target before it is checked.
    QNetworkRequest checked = request;
    checked.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, checked, outgoingData);
    // Shared so that the slot can move it on from hop to hop: the comparison is with the address
    // just left, not the first one.
    auto from = std::make_shared<QUrl>(request.url());
    connect(reply, &QNetworkReply::redirected, reply, [reply, policy, from](const QUrl &target) {
        const QString refusal = redirectRefusal(*from, target, policy);
        if (refusal.isEmpty()) {
            *from = target;
            emit reply->redirectAllowed();
            return;
        }
        // Kept apart from Qt's error, because abort() sets its own "canceled" text;
        // replyErrorText() prefers this one.
        reply->setProperty(kRefusedProperty, refusal);
        // Ended once Qt's own signal has returned: a caller may delete the reply as soon as it finishes.
        QTimer::singleShot(0, reply, [reply] { reply->abort(); });
    });
    return reply;
}

bool replyRefused(const QNetworkReply *reply) { return reply && reply->property(kRefusedProperty).isValid(); }

QString replyErrorText(const QNetworkReply *reply)
{
    if (!reply)
        return {};
    return replyRefused(reply) ? reply->property(kRefusedProperty).toString() : reply->errorString();
}

QNetworkAccessManager &sharedNetwork()
{
    // Made on first use and never deleted, so it is not torn down among the statics at exit.
    static AllowListNetworkManager *nam = new AllowListNetworkManager;
    return *nam;
}

} // namespace bc
