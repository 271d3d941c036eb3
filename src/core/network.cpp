#include "core/network.h"

#include "core/config.h"

#include <QNetworkReply>
#include <QTimer>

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
