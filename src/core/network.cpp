#include "core/network.h"

#include "core/config.h"

#include <QNetworkReply>
#include <QTimer>
#include <algorithm>

namespace bc {

QString originOf(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return {};
    QString o = url.scheme().toLower() + QStringLiteral("://") + url.host().toLower();
    if (url.port() != -1)
        o += QLatin1Char(':') + QString::number(url.port());
    return o;
}

QStringList outboundOrigins()
{
    QStringList origins;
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
    explicit CollectedBody(QNetworkReply *reply) : QObject(reply) { setObjectName(QStringLiteral("bc_collected_body")); }
    QByteArray bytes;
};

constexpr qint64 kCollectReadBuffer = 256 * 1024;

void takeAvailable(QNetworkReply *reply, CollectedBody *body, qint64 maxBytes)
{
    if (replyTooLarge(reply))
        return;
    while (reply->bytesAvailable() > 0) {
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
    reply->setReadBufferSize(std::min(maxBytes + 1, kCollectReadBuffer));
    auto *body = new CollectedBody(reply);
    QObject::connect(reply, &QNetworkReply::readyRead, body, [reply, body, maxBytes] { takeAvailable(reply, body, maxBytes); });
    QObject::connect(reply, &QNetworkReply::finished, body, [reply, body, maxBytes] { takeAvailable(reply, body, maxBytes); });
}

QByteArray collectedBody(QNetworkReply *reply)
{
    auto *body = reply ? reply->findChild<QObject *>(QStringLiteral("bc_collected_body"), Qt::FindDirectChildrenOnly) : nullptr;
    if (!body || replyTooLarge(reply))
        return {};
    return static_cast<CollectedBody *>(body)->bytes;
}

QString replyLimitText(qint64 maxBytes)
{
    return maxBytes >= 1024 * 1024 ? QStringLiteral("%1 MB").arg(maxBytes / (1024 * 1024))
                                   : QStringLiteral("%1 KB").arg(qMax<qint64>(1, maxBytes / 1024));
}

bool outboundAllowed(const QUrl &url, const QStringList &origins)
{
    const QString o = originOf(url);
    return !o.isEmpty() && origins.contains(o);
}

namespace {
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
        setError(QNetworkReply::ContentAccessDenied,
                 QStringLiteral("Blocked: %1 is not an allowed destination").arg(originOf(req.url())));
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

QNetworkReply *AllowListNetworkManager::createRequest(Operation op, const QNetworkRequest &request,
                                                      QIODevice *outgoingData)
{
    if (!outboundAllowed(request.url(), outboundOrigins()))
        return new RefusedReply(op, request, this);
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

QNetworkAccessManager &sharedNetwork()
{
    static AllowListNetworkManager *nam = new AllowListNetworkManager;
    return *nam;
}

} // namespace bc
