#include "cloudServer.h"

#include "realtimeHub.h"
#include "restService.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>

namespace {

struct Migration {
    int version;
    const char *resource;
};
const Migration kMigrations[] = {{1, ":/cloud/sql/schema_v1.sql"}, {2, ":/cloud/sql/schema_v2.sql"}};

QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "OTHER";
    }
}

HttpRequest toRequest(const QHttpServerRequest &r)
{
    HttpRequest req;
    req.method = methodName(r.method());
    req.rawPath = r.url().path(QUrl::FullyEncoded).toUtf8();
    req.path = percentDecode(req.rawPath, false);
    req.query = parseQueryString(r.url().query(QUrl::FullyEncoded).toUtf8());
    for (const auto &h : r.headers())
        req.headers.append({h.first.toLower(), h.second});
    req.body = r.body();
    return req;
}

} // namespace

bool migrateSchema(PgConn &db, QString *err)
{
    db.exec(QStringLiteral("BEGIN"));
    db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(774411)"));
    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS public.bc_schema_version (version integer NOT NULL)"));
    db.exec(QStringLiteral("REVOKE ALL ON public.bc_schema_version FROM PUBLIC"));
    PgResult v = db.exec(QStringLiteral("SELECT coalesce(max(version), 0) FROM public.bc_schema_version"));
    if (!v.ok()) {
        *err = v.error().message;
        db.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    const int current = v.value(0, 0).toInt();
    for (const Migration &m : kMigrations) {
        if (m.version <= current) continue;
        QFile f(QString::fromLatin1(m.resource));
        if (!f.open(QIODevice::ReadOnly)) {
            *err = QStringLiteral("missing schema script %1").arg(QString::fromLatin1(m.resource));
            db.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        PgResult r = db.execScript(QString::fromUtf8(f.readAll()));
        if (!r.ok()) {
            *err = QStringLiteral("schema version %1: %2").arg(m.version).arg(r.error().message);
            db.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        db.exec(QStringLiteral("INSERT INTO public.bc_schema_version (version) VALUES ($1::int)"), {QByteArray::number(m.version)});
    }
    PgResult c = db.exec(QStringLiteral("COMMIT"));
    if (!c.ok()) {
        *err = c.error().message;
        return false;
    }
    return true;
}

CloudServer::CloudServer(CloudConfig cfg, QObject *parent) : QAbstractHttpServer(parent), m_cfg(std::move(cfg))
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &CloudServer::onWebSocket);
}

CloudServer::~CloudServer() = default;

bool CloudServer::start(QString *err)
{
    m_db = PgConn::open(m_cfg.dbUrl, err);
    if (!m_db) return false;
    if (!migrateSchema(*m_db, err)) return false;
    m_catalog = loadCatalog(*m_db, err);
    if (m_catalog.tables.isEmpty()) {
        if (err->isEmpty()) *err = QStringLiteral("no tables in the public schema");
        return false;
    }
    m_port = listen(QHostAddress(m_cfg.listenHost), m_cfg.listenPort);
    if (m_port == 0) {
        *err = QStringLiteral("cannot listen on %1:%2").arg(m_cfg.listenHost).arg(m_cfg.listenPort);
        return false;
    }
    if (m_cfg.publicUrl.isEmpty()) m_cfg.publicUrl = QStringLiteral("http://%1:%2").arg(m_cfg.listenHost).arg(m_port);
    if (m_cfg.siteUrl.isEmpty()) m_cfg.siteUrl = m_cfg.publicUrl;
    m_auth = std::make_unique<AuthService>(*m_db, m_cfg);
    m_storage = std::make_unique<StorageService>(*m_db, m_cfg);
    m_functions = std::make_unique<EdgeFunctions>(*m_db, m_cfg);
    m_realtime = std::make_unique<RealtimeHub>(*m_db, m_cfg);
    if (!m_realtime->start(err)) return false;
    return true;
}

HttpReply CloudServer::dispatch(const HttpRequest &req)
{
    const QString &path = req.path;
    if (req.method == "OPTIONS") {
        HttpReply r = emptyReply(204);
        r.setHeader("Allow", "GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS");
        return r;
    }
    if (path.startsWith(QLatin1String("/auth/v1/"))) return m_auth->handle(req, path.mid(9));
    if (path.startsWith(QLatin1String("/storage/v1/"))) return m_storage->handle(req, path.mid(12));
    if (path == QLatin1String("/auth-callback")) {
        // The website's hand-off page: forwards the sign-in code to the desktop program.
        const QString code = req.queryValue(QStringLiteral("code"));
        QString target = QStringLiteral("bramblecrest://auth/callback");
        if (!code.isEmpty()) target += QStringLiteral("?code=") + QString::fromUtf8(QUrl::toPercentEncoding(code));
        return redirectReply(302, target);
    }
    if (path.startsWith(QLatin1String("/rest/v1/")) || path.startsWith(QLatin1String("/functions/v1/"))) {
        const CallerCheck who = identifyCaller(req, m_cfg, nowSeconds());
        if (!who.ok) {
            if (who.badApiKey) return jsonReply(401, QJsonObject{{QStringLiteral("message"), who.error}});
            return restErrorReply(RestError{401, "PGRST301", who.error, {}, {}});
        }
        if (path.startsWith(QLatin1String("/functions/v1/"))) return m_functions->handle(who.caller, req, path.mid(14));
        return handleRest(*m_db, m_catalog, who.caller, req, path.mid(9));
    }
    return jsonReply(404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no route")}});
}

bool CloudServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const HttpRequest req = toRequest(request);
    // Accepting a websocket upgrade without answering hands the socket to the websocket side,
    // which checks the path (onWebSocket).
    if (req.header("upgrade").toLower() == "websocket") {
        // Change events are small frames: send them at once rather than waiting to coalesce.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }
    const HttpReply reply = dispatch(req);
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
    bool hasType = false;
    for (const auto &h : reply.headers) {
        responder.writeHeader(h.first, h.second);
        hasType = hasType || h.first.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    if (!reply.headOnly && !reply.body.isEmpty()) responder.writeBody(reply.body);
    else responder.writeBody(QByteArray());
    return true;
}

void CloudServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(QHttpServerResponder::StatusCode::NotFound);
}

void CloudServer::onWebSocket()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> ws = nextPendingWebSocketConnection();
        if (!ws) continue;
        if (ws->requestUrl().path() != QLatin1String("/realtime/v1/websocket")) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no route"));
            ws.release()->deleteLater();
            continue;
        }
        m_realtime->accept(std::move(ws));
    }
}
