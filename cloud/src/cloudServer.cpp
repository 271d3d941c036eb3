#include "cloudServer.h"

#include "realtimeHub.h"
#include "workspaceRetirement.h"
#include "restService.h"
#include "sitePages.h"
#include "jwt.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <malloc.h>
#include <sys/socket.h>

namespace bc::cloud {

namespace {

struct Migration {
    int version;
    const char *resource;
};
const Migration kMigrations[] = {{1, ":/cloud/sql/schema_v1.sql"}, {2, ":/cloud/sql/schema_v2.sql"}, {3, ":/cloud/sql/schema_v3.sql"},
                                 {4, ":/cloud/sql/schema_v4.sql"}, {5, ":/cloud/sql/schema_v5.sql"},
                                 {6, ":/cloud/sql/schema_v6.sql"}};

constexpr qint64 kSocketBuffer = 256 * 1024;  // bytes read ahead or queued for writing per connection
constexpr qint64 kFileChunk = 64 * 1024;
// After an answer at least this large is freed, the allocator gives its free pages back.
constexpr qint64 kTrimAfterBytes = 1024 * 1024;
// After an answer at least this large, the worker's database connection is opened afresh, so that
// its read buffer does not keep the answer's size for the rest of its life.
constexpr qint64 kRenewAfterBytes = 4 * 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// Request bodies that are stored objects: spooled to disk and held to the upload limit.
bool isUploadPath(const QByteArray &method, const QString &path)
{
    if (method != "POST" && method != "PUT") return false;
    static const QString prefix = QStringLiteral("/storage/v1/object/");
    if (!path.startsWith(prefix)) return false;
    const QString rest = path.mid(prefix.size());
    return !rest.startsWith(QLatin1String("sign/")) && !rest.startsWith(QLatin1String("list/")) && rest != QLatin1String("copy") &&
           rest != QLatin1String("move");
}

// Paths a browser opens without the public key (a signed address only for reading).
bool isKeylessPath(const QByteArray &method, const QString &path)
{
    if (path.startsWith(QLatin1String("/storage/v1/object/sign/"))) return method == "GET" || method == "HEAD";
    return path == QLatin1String("/auth/v1/verify") || path == QLatin1String("/auth/v1/authorize") ||
           path == QLatin1String("/auth/v1/callback") || path == QLatin1String("/auth-callback") ||
           isSitePage(path);
}

// Paths that serve signed-in users only: storage, functions, and the account itself.
bool needsUser(const QString &path)
{
    return path.startsWith(QLatin1String("/storage/v1/")) || path.startsWith(QLatin1String("/functions/v1/")) ||
           path == QLatin1String("/auth/v1/user") || path == QLatin1String("/auth/v1/logout");
}

// Requests that may run a second time with the same effect.
bool isIdempotent(const QByteArray &method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

// An error in the shape of the service behind the path.
HttpReply serviceError(const QString &path, int status, const QString &code, const QString &message)
{
    if (path.startsWith(QLatin1String("/storage/v1/"))) return storageError(status, code, message);
    if (path.startsWith(QLatin1String("/auth/v1/"))) return authError(status, code, message);
    if (path.startsWith(QLatin1String("/functions/v1/"))) return functionError(status, code, message);
    return restErrorReply(RestError{status, code.toUtf8(), message, {}, {}});
}

HttpReply unavailableReply(const QString &path)
{
    return serviceError(path, 503, QStringLiteral("PGRST001"), QStringLiteral("Database client error. Retrying the connection."));
}

} // namespace

namespace {

// Answers no larger than this may be written by the worker that made them.
constexpr qint64 kDirectReplyMax = 256 * 1024;

QByteArray replyHead(const HttpReply &r, qint64 length, bool closeAfter, bool keepAlive)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
    for (const auto &h : r.headers)
        if (headerValueIsClean(h.first) && headerValueIsClean(h.second)) head += h.first + ": " + h.second + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += closeAfter ? "Connection: close\r\n" : (keepAlive ? "Connection: keep-alive\r\n" : "");
    head += "\r\n";
    return head;
}

} // namespace

struct CloudServer::Worker {
    std::unique_ptr<PgConn> db;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<EdgeFunctions> functions;
};

struct CloudServer::Conn {
    enum class State { Idle, Headers, Body, Busy, Writing };
    quint64 id = 0;
    QTcpSocket *sock = nullptr;
    State state = State::Idle;
    qint64 since = 0;  // when the current phase began or last made progress
    HttpRequest req;
    QHostAddress peer;
    qint64 bodyLeft = 0;
    qint64 bodyRead = 0;
    qint64 bodyStart = 0;
    std::unique_ptr<QFile> spool;
    bool keepAlive = true;
    bool closeAfterReply = false;
    std::unique_ptr<QFile> out;
    QByteArray outBody;  // a large answer, written as the reader takes it
    qint64 outLeft = 0;
};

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

CloudServer::CloudServer(CloudConfig cfg, QObject *parent)
    : QObject(parent), m_cfg(std::move(cfg)), m_wsServer(QStringLiteral("bramblecrest-cloud"), QWebSocketServer::NonSecureMode)
{
    connect(&m_tcp, &QTcpServer::newConnection, this, &CloudServer::onNewConnection);
    connect(&m_wsServer, &QWebSocketServer::newConnection, this, &CloudServer::onWebSocket);
    connect(&m_sweep, &QTimer::timeout, this, &CloudServer::sweep);
}

CloudServer::~CloudServer()
{
    m_tcp.close();
    m_pool.waitForDone();
    for (auto &[id, c] : m_conns) {
        c->sock->disconnect(this);
        c->sock->abort();
        if (c->spool) c->spool->remove();
    }
    m_conns.clear();
}

bool CloudServer::start(QString *err)
{
    std::unique_ptr<PgConn> admin = PgConn::open(m_cfg.dbUrl, err);
    if (!admin) return false;
    if (!migrateSchema(*admin, err)) return false;
    m_catalog = loadCatalog(*admin, err);
    if (m_catalog.tables.isEmpty()) {
        if (err->isEmpty()) *err = QStringLiteral("no tables in the public schema");
        return false;
    }
    clearRetiredWorkspaceFiles(*admin, m_cfg.storageDir);
    admin.reset();
    m_tcp.setMaxPendingConnections(qMax(30, m_cfg.maxConnections));
    if (!m_tcp.listen(QHostAddress(m_cfg.listenHost), m_cfg.listenPort)) {
        *err = QStringLiteral("cannot listen on %1:%2").arg(m_cfg.listenHost).arg(m_cfg.listenPort);
        return false;
    }
    m_port = m_tcp.serverPort();
    if (m_cfg.publicUrl.isEmpty()) m_cfg.publicUrl = QStringLiteral("http://%1:%2").arg(m_cfg.listenHost).arg(m_port);
    if (m_cfg.siteUrl.isEmpty()) m_cfg.siteUrl = m_cfg.publicUrl;
    // Bodies that were arriving when an earlier run ended are of no use to anyone.
    QDir incoming(QDir(m_cfg.storageDir).filePath(QStringLiteral(".incoming")));
    incoming.removeRecursively();
    QDir().mkpath(incoming.path());

    SignInGuard::Limits limits;
    limits.mailIntervalSecs = m_cfg.mailIntervalSecs;
    limits.perClient = m_cfg.signInClientLimit;
    limits.signUpsPerClient = m_cfg.signUpClientLimit;
    limits.hashWorkers = m_cfg.hashWorkers > 0 ? m_cfg.hashWorkers : qMax(1, QThread::idealThreadCount() / 2);
    m_guard = std::make_unique<SignInGuard>(limits);
    const QStringList setup{QStringLiteral("SET statement_timeout = %1").arg(qMax(0, m_cfg.statementTimeoutMs)),
                            QStringLiteral("SET application_name = 'bramblecrest-cloud worker'"),
                            QStringLiteral("SET bc.max_workspaces = %1").arg(m_cfg.usage.maxWorkspaces),
                            QStringLiteral("SET bc.max_workspace_name_chars = %1").arg(m_cfg.usage.maxWorkspaceNameChars)};
    for (int i = 0; i < qMax(1, m_cfg.dbPoolSize); ++i) {
        auto w = std::make_unique<Worker>();
        w->db = PgConn::open(m_cfg.dbUrl, err, setup);
        if (!w->db) return false;
        w->auth = std::make_unique<AuthService>(*w->db, m_cfg, *m_guard);
        w->storage = std::make_unique<StorageService>(*w->db, m_cfg);
        w->functions = std::make_unique<EdgeFunctions>(*w->db, m_cfg);
        m_idle.append(w.get());
        m_workers.push_back(std::move(w));
    }
    m_pool.setMaxThreadCount(int(m_workers.size()));
    AccountGate::Limits gate;
    gate.running = m_cfg.usage.accountWorkers > 0 ? m_cfg.usage.accountWorkers : qMax(1, int(m_workers.size()) / 4);
    gate.pending = m_cfg.usage.accountPending;
    gate.rate = m_cfg.usage.accountRate;
    gate.burst = m_cfg.usage.accountBurst;
    m_gate = std::make_unique<AccountGate>(gate);
    m_pool.setExpiryTimeout(-1);
    m_realtime = std::make_unique<RealtimeHub>(m_cfg);
    if (!m_realtime->start(err)) return false;
    m_sweep.start(std::clamp(qMin(m_cfg.headerTimeoutMs, m_cfg.idleTimeoutMs) / 4, 50, 1000));
    return true;
}

CloudServer::Worker *CloudServer::takeWorker()
{
    QMutexLocker lock(&m_workerMutex);
    while (m_idle.isEmpty()) m_workerFree.wait(&m_workerMutex);
    return m_idle.takeLast();
}

void CloudServer::giveBack(Worker *w)
{
    QMutexLocker lock(&m_workerMutex);
    m_idle.append(w);
    m_workerFree.wakeOne();
}

// Runs a request on the worker's connection. When the database turns out to have ended that
// connection (it restarted, say), the connection is opened again and a request that may safely
// run twice runs once more; any other is answered 503, to be sent again by the caller.
HttpReply CloudServer::serve(Worker &w, const HttpRequest &req)
{
    if (!w.db->ensureAlive()) return unavailableReply(req.path);
    w.db->takeLost();
    HttpReply reply = dispatch(w, req);
    if (!w.db->takeLost()) return reply;
    if (!isIdempotent(req.method) || !w.db->ensureAlive()) return unavailableReply(req.path);
    reply = dispatch(w, req);
    return w.db->takeLost() ? unavailableReply(req.path) : reply;
}

HttpReply CloudServer::dispatch(Worker &w, const HttpRequest &req)
{
    const QString &path = req.path;
    if (req.method == "OPTIONS") {
        HttpReply r = emptyReply(204);
        r.setHeader("Allow", "GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS");
        return r;
    }
    if (path.startsWith(QLatin1String("/auth/v1/"))) return w.auth->handle(req, path.mid(9));
    if (path.startsWith(QLatin1String("/storage/v1/"))) return w.storage->handle(req, path.mid(12));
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
        if (path.startsWith(QLatin1String("/functions/v1/"))) return w.functions->handle(who.caller, req, path.mid(14));
        HttpReply reply = handleRest(*w.db, m_catalog, who.caller, req, path.mid(9), m_cfg.dbMaxRows, m_cfg.maxResponseBytes);
        // A deleted workspace's objects went with its row; their bytes go now.
        if (req.method == "DELETE" && path == QLatin1String("/rest/v1/workspaces") && reply.status < 300)
            clearRetiredWorkspaceFiles(*w.db, m_cfg.storageDir);
        return reply;
    }
    if (isSitePage(path)) return sitePage(req, m_cfg, *w.auth);
    return jsonReply(404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no route")}});
}

// Closes the longest-idle kept-alive connection (of one address, when given); false when none is idle.
bool CloudServer::closeLongestIdle(const QHostAddress *peer)
{
    quint64 oldest = 0;
    qint64 oldestSince = std::numeric_limits<qint64>::max();
    for (const auto &[id, c] : m_conns)
        if (c->state == Conn::State::Idle && c->since < oldestSince && (!peer || c->peer == *peer)) {
            oldest = id;
            oldestSince = c->since;
        }
    if (oldest) closeConn(oldest);
    return oldest != 0;
}

// Whether a new connection from peer fits. An address has fewer slots than the whole server, so
// one caller cannot hold them all; at either limit a kept-alive connection that waits for nothing
// makes room.
bool CloudServer::makeRoom(const QHostAddress &peer)
{
    const int fromPeer = m_perAddress.value(peer) + m_realtime->connectionsFrom(peer);
    if (fromPeer >= m_cfg.maxConnectionsPerAddress && !closeLongestIdle(&peer)) return false;
    const int open = int(m_conns.size()) + m_realtime->connectionCount();
    return open < m_cfg.maxConnections || closeLongestIdle(nullptr) || m_realtime->evictUnjoined();
}

void CloudServer::forgetAddress(const QHostAddress &peer)
{
    auto it = m_perAddress.find(peer);
    if (it != m_perAddress.end() && --it.value() <= 0) m_perAddress.erase(it);
}

void CloudServer::onNewConnection()
{
    while (QTcpSocket *sock = m_tcp.nextPendingConnection()) {
        const qint64 now = nowMillis();
        const QHostAddress peer = sock->peerAddress();
        if (!makeRoom(peer)) {
            sock->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            sock->disconnectFromHost();
            connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->id = m_nextId++;
        c->sock = sock;
        c->since = now;
        c->peer = peer;
        ++m_perAddress[peer];
        sock->setReadBufferSize(kSocketBuffer);
        const quint64 id = c->id;
        connect(sock, &QTcpSocket::readyRead, this, [this, id] { onReadyRead(id); });
        connect(sock, &QTcpSocket::bytesWritten, this, [this, id] { onBytesWritten(id); });
        connect(sock, &QTcpSocket::disconnected, this, [this, id] { closeConn(id); });
        m_conns.emplace(id, std::move(c));
        if (sock->bytesAvailable() > 0) onReadyRead(id);
    }
}

void CloudServer::closeConn(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    {
        QMutexLocker lock(&m_directMutex);
        m_direct.erase(id);
    }
    std::unique_ptr<Conn> c = std::move(it->second);
    m_conns.erase(it);
    forgetAddress(c->peer);
    c->sock->disconnect(this);
    if (c->sock->state() != QAbstractSocket::UnconnectedState) c->sock->abort();
    c->sock->deleteLater();
    if (c->spool) c->spool->remove();
}

void CloudServer::onReadyRead(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn &c = *it->second;
    if (c.state == Conn::State::Idle) {
        if (c.sock->bytesAvailable() == 0) return;
        c.state = Conn::State::Headers;
        c.since = nowMillis();
    }
    if (c.state == Conn::State::Headers && !readHeaders(c)) return;
    if (c.state == Conn::State::Body) readBody(c);
}

namespace {

// A request's head as read: the request, or why it is malformed.
struct RequestHead {
    HttpRequest req;
    bool http10 = false;
    const char *malformed = nullptr;
};

// The request line and the header lines (the head without its blank line).
RequestHead parseRequestHead(const QByteArray &head)
{
    RequestHead h;
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
        h.malformed = "Malformed request line";
        return h;
    }
    h.http10 = requestLine[2] == "HTTP/1.0";
    HttpRequest &req = h.req;
    req.method = requestLine[0].toUpper();
    QByteArray target = requestLine[1];
    if (target.startsWith("http://") || target.startsWith("https://")) {
        const int slash = int(target.indexOf('/', target.indexOf("//") + 2));
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    const int q = int(target.indexOf('?'));
    req.rawPath = q < 0 ? target : target.left(q);
    req.path = percentDecode(req.rawPath, false);
    req.query = parseQueryString(q < 0 ? QByteArray() : target.mid(q + 1));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const int colon = int(line.indexOf(':'));
        if (colon <= 0) {
            h.malformed = "Malformed header";
            return h;
        }
        req.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return h;
}

// Why a websocket upgrade is refused (none: it is accepted), with the status to answer.
const char *websocketRefusal(const HttpRequest &req, const QByteArray &anonKey, int &status)
{
    status = 400;
    if (req.path != QLatin1String("/realtime/v1/websocket")) {
        status = 404;
        return "no route";
    }
    const QByteArray key = req.queryValue(QStringLiteral("apikey")).toUtf8();
    if (key.isEmpty() || !secureEquals(key, anonKey)) {
        status = 401;
        return key.isEmpty() ? "No API key found in request" : "Invalid API key";
    }
    const QString vsn = req.queryValue(QStringLiteral("vsn"));
    if (!vsn.isEmpty() && vsn != QLatin1String("1.0.0") && vsn != QLatin1String("2.0.0"))
        return "Unsupported protocol version: vsn must be 1.0.0 or 2.0.0";
    return nullptr;
}

} // namespace

// The handshake was only peeked: the websocket side reads it from the socket itself.
void CloudServer::handOverWebsocket(Conn &c)
{
    QTcpSocket *sock = c.sock;
    auto it = m_conns.find(c.id);
    std::unique_ptr<Conn> owned = std::move(it->second);
    m_conns.erase(it);
    forgetAddress(owned->peer);  // the realtime side counts it from now on
    sock->disconnect(this);
    sock->setReadBufferSize(0);
    m_wsServer.handleConnection(sock);
    emit sock->readyRead();
}

// The connection goes on to read the request's body (an upload into a spool file).
bool CloudServer::startBody(Conn &c, HttpRequest req, qint64 length, bool upload)
{
    if (req.header("expect").toLower() == "100-continue" && length > 0) c.sock->write("HTTP/1.1 100 Continue\r\n\r\n");
    c.req = std::move(req);
    c.bodyLeft = length;
    c.bodyRead = 0;
    c.bodyStart = nowMillis();
    if (upload && length > 0) {
        c.spool = std::make_unique<QFile>(QDir(m_cfg.storageDir).filePath(
            QStringLiteral(".incoming/") + QUuid::createUuid().toString(QUuid::Id128)));
        if (!c.spool->open(QIODevice::WriteOnly)) {
            c.spool.reset();
            writeReply(c, storageError(500, QStringLiteral("InternalError"), QStringLiteral("Could not store the object")), true);
            return false;
        }
        c.req.bodyFile = c.spool->fileName();
    }
    c.state = Conn::State::Body;
    c.since = nowMillis();
    return true;
}

bool CloudServer::readHeaders(Conn &c)
{
    const QByteArray peek = c.sock->peek(qint64(m_cfg.maxHeaderBytes) + 4);
    const int end = int(peek.indexOf("\r\n\r\n"));
    if (end < 0) {
        if (peek.size() > m_cfg.maxHeaderBytes) {
            writeReply(c, jsonReply(431, QJsonObject{{QStringLiteral("message"), QStringLiteral("Request headers too large")}}), true);
            return false;
        }
        return false;  // wait for the rest
    }
    auto bad = [&](int status, const char *why) {
        c.sock->read(end + 4);
        writeReply(c, jsonReply(status, QJsonObject{{QStringLiteral("message"), QString::fromLatin1(why)}}), true);
        return false;
    };
    RequestHead head = parseRequestHead(peek.left(end));
    if (head.malformed) return bad(400, head.malformed);
    HttpRequest &req = head.req;
    QHostAddress peer = c.sock->peerAddress();
    req.clientAddress = peer.toString();
    if (m_cfg.trustForwardedFor && peer.isLoopback()) {
        const QByteArray forwarded = req.header("x-forwarded-for").split(',').value(0).trimmed();
        if (!forwarded.isEmpty()) req.clientAddress = QString::fromLatin1(forwarded);
    }
    const QByteArray connection = req.header("connection").toLower();
    c.keepAlive = head.http10 ? connection.contains("keep-alive") : !connection.contains("close");

    if (req.header("upgrade").toLower() == "websocket") {
        int status = 400;
        if (const char *refusal = websocketRefusal(req, m_cfg.anonKey, status)) return bad(status, refusal);
        handOverWebsocket(c);
        return false;
    }
    c.sock->read(end + 4);
    if (!req.header("transfer-encoding").isEmpty()) {
        if (!req.headerAll("content-length").isEmpty()) return bad(400, "Transfer-Encoding and Content-Length together");
        return bad(411, "A Content-Length is required");
    }
    const std::optional<qint64> announced = announcedLength(req);
    if (!announced) return bad(400, "Malformed or conflicting Content-Length");
    const qint64 length = *announced;
    const bool upload = isUploadPath(req.method, req.path);
    if (auto refused = refuseBeforeBody(req, length, upload)) {
        writeReply(c, *refused, true);
        return false;
    }
    return startBody(c, std::move(req), length, upload);
}

std::optional<HttpReply> CloudServer::refuseBeforeBody(const HttpRequest &req, qint64 length, bool upload) const
{
    const qint64 limit = upload ? m_cfg.maxUploadBytes : m_cfg.maxBodyBytes;
    if (length > limit)
        return upload ? storageError(413, QStringLiteral("Payload too large"), QStringLiteral("The object exceeded the maximum allowed size"))
                      : serviceError(req.path, 413, QStringLiteral("payload_too_large"),
                                     QStringLiteral("The request body is larger than %1 bytes").arg(limit));
    if (length == 0 || isKeylessPath(req.method, req.path)) return std::nullopt;
    // A body that would be refused for its keys is not read at all.
    const CallerCheck who = identifyCaller(req, m_cfg, nowSeconds());
    if (who.badApiKey) {
        if (req.path.startsWith(QLatin1String("/storage/v1/"))) return storageError(401, QStringLiteral("Unauthorized"), who.error);
        return jsonReply(401, QJsonObject{{QStringLiteral("message"), who.error}});
    }
    if (upload && !who.ok) return storageError(403, QStringLiteral("Unauthorized"), QStringLiteral("invalid signature: %1").arg(who.error));
    // Nor is one for a signed-in user's path from someone who is not signed in (the public key
    // as bearer, say).
    if (needsUser(req.path) && !who.caller.isUser()) {
        if (req.path.startsWith(QLatin1String("/storage/v1/")))
            return storageError(403, QStringLiteral("Unauthorized"), QStringLiteral("new row violates row-level security policy"));
        if (req.path.startsWith(QLatin1String("/functions/v1/"))) return functionError(401, QStringLiteral("unauthorized"), QStringLiteral("Sign in first"));
        return authError(401, QStringLiteral("no_authorization"), QStringLiteral("This endpoint requires a valid Bearer token"));
    }
    return std::nullopt;
}

void CloudServer::readBody(Conn &c)
{
    while (c.bodyLeft > 0 && c.sock->bytesAvailable() > 0) {
        const QByteArray chunk = c.sock->read(qMin(c.bodyLeft, kSocketBuffer));
        if (chunk.isEmpty()) break;
        c.bodyLeft -= chunk.size();
        c.bodyRead += chunk.size();
        if (c.spool) {
            if (c.spool->write(chunk) != chunk.size()) {
                writeReply(c, storageError(500, QStringLiteral("InternalError"), QStringLiteral("Could not store the object")), true);
                return;
            }
        } else {
            c.req.body.append(chunk);
        }
        c.since = nowMillis();
    }
    if (c.bodyLeft == 0) submit(c);
}

void CloudServer::submit(Conn &c)
{
    if (c.spool) {
        c.spool->close();
        c.spool.release()->deleteLater();  // the worker takes over the file by its name
    }
    c.state = Conn::State::Busy;
    const quint64 id = c.id;
    // Nothing of an earlier answer is still queued on the socket: the worker may write this one.
    const bool direct = c.sock->bytesToWrite() == 0 && c.sock->socketDescriptor() >= 0;
    if (direct) {
        QMutexLocker lock(&m_directMutex);
        m_direct[id] = c.sock->socketDescriptor();
    }
    const bool keepAlive = c.keepAlive;
    // Requests of a signed-in account pass its gate, so that one account cannot hold every worker.
    const CallerCheck who = identifyCaller(c.req, m_cfg, nowSeconds());
    const QString account = who.ok && who.caller.isUser() ? who.caller.sub : QString();
    const QString path = c.req.path;
    std::function<void()> job = [this, id, direct, keepAlive, req = std::move(c.req)] {
        Worker *w = takeWorker();
        HttpReply reply = serve(*w, req);
        // Sessions ended through other servers are read after the answer, never before it: the request's
        // own statements must be the first on a connection a database restart may have ended, so that a
        // write is known not to have run when it is answered 503.
        m_cfg.endedSessions->refreshIfDue(*w->db, m_cfg.jwtExpirySecs);
        w->db->takeLost();
        const bool large = reply.body.size() >= kRenewAfterBytes;
        if (!large) giveBack(w);
        if (reply.body.size() >= kTrimAfterBytes) m_trimPending = true;
        // A spooled body that the handler did not keep is not needed any longer.
        if (!req.bodyFile.isEmpty()) QFile::remove(req.bodyFile);
        if (direct && reply.filePath.isEmpty() && reply.body.size() <= kDirectReplyMax) {
            const bool close = !keepAlive;
            QByteArray bytes = replyHead(reply, reply.body.size(), close, keepAlive);
            if (!reply.headOnly) bytes += reply.body;
            QByteArray unsent;
            if (sendDirect(id, bytes, &unsent)) {
                QMetaObject::invokeMethod(this, [this, id, unsent = std::move(unsent), close] { onReplySent(id, unsent, close); },
                                          Qt::QueuedConnection);
                return;
            }
        }
        QMetaObject::invokeMethod(this, [this, id, reply = std::move(reply)] { onReply(id, reply); }, Qt::QueuedConnection);
        if (large) {
            // Once the answer is on its way, the connection that read it starts afresh.
            w->db->renew();
            giveBack(w);
            m_trimPending = true;
        }
    };
    c.req = HttpRequest();
    if (account.isEmpty()) {
        m_pool.start(std::move(job));
        return;
    }
    startGated(c, account, path, std::move(job));
}

// Runs job within the account's share of the workers, or answers 429 when the account is over it.
void CloudServer::startGated(Conn &c, const QString &account, const QString &path, std::function<void()> job)
{
    std::function<void()> gated = [this, account, job = std::move(job)] {
        job();
        // The account's next waiting request takes over this one's place.
        if (auto next = m_gate->finish(account)) m_pool.start(std::move(*next));
    };
    const AccountGate::Verdict v = m_gate->admit(account, gated, nowMillis());
    if (v == AccountGate::Verdict::Run) {
        m_pool.start(std::move(gated));
        return;
    }
    if (v == AccountGate::Verdict::Queued) return;
    {
        QMutexLocker lock(&m_directMutex);
        m_direct.erase(c.id);
    }
    const bool tooFast = v == AccountGate::Verdict::TooFast;
    HttpReply r = serviceError(path, 429, QStringLiteral("over_request_rate_limit"),
                               tooFast ? QStringLiteral("Too many requests from this account: at most %1 a second").arg(m_cfg.usage.accountRate)
                                       : QStringLiteral("Too many requests from this account at once: at most %1").arg(m_cfg.usage.accountPending));
    r.setHeader("Retry-After", "1");
    writeReply(c, r, false);
}

// Writes what the socket takes at once, from a worker. False when it took nothing (the serving
// thread then writes the whole answer) or the connection is no longer open for direct answers.
bool CloudServer::sendDirect(quint64 id, const QByteArray &bytes, QByteArray *unsent)
{
    QMutexLocker lock(&m_directMutex);
    auto it = m_direct.find(id);
    if (it == m_direct.end()) return false;
    const qintptr fd = it->second;
    m_direct.erase(it);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(int(fd), bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (done == 0) return false;
    *unsent = bytes.mid(done);
    return true;
}

void CloudServer::onReplySent(quint64 id, QByteArray unsent, bool close)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn &c = *it->second;
    c.closeAfterReply = close;
    c.since = nowMillis();
    if (!unsent.isEmpty()) c.sock->write(unsent);
    finishReply(c);
}

void CloudServer::onReply(quint64 id, HttpReply reply)
{
    {
        QMutexLocker lock(&m_directMutex);
        m_direct.erase(id);
    }
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    writeReply(*it->second, reply, false);
}

void CloudServer::writeReply(Conn &c, const HttpReply &r, bool close)
{
    c.closeAfterReply = close || !c.keepAlive;
    std::unique_ptr<QFile> file;
    qint64 length = r.body.size();
    if (!r.filePath.isEmpty()) {
        file = std::make_unique<QFile>(r.filePath);
        if (!file->open(QIODevice::ReadOnly)) {
            writeReply(c, storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found")), close);
            return;
        }
        length = r.fileSize;
    }
    c.sock->write(replyHead(r, length, c.closeAfterReply, c.keepAlive));
    c.state = Conn::State::Writing;
    c.since = nowMillis();
    if (r.headOnly) {
        finishReply(c);
    } else if (file) {
        c.out = std::move(file);
        c.outLeft = length;
        pumpFile(c);
    } else if (r.body.size() > kSocketBuffer) {
        c.outBody = r.body;  // shared, not copied: the socket takes it a piece at a time
        c.outLeft = length;
        pumpBody(c);
    } else {
        c.sock->write(r.body);
        finishReply(c);
    }
}

void CloudServer::pumpBody(Conn &c)
{
    while (c.outLeft > 0 && c.sock->bytesToWrite() < kSocketBuffer) {
        const qint64 n = qMin(c.outLeft, kFileChunk);
        c.sock->write(c.outBody.constData() + (c.outBody.size() - c.outLeft), n);
        c.outLeft -= n;
    }
    if (c.outLeft == 0) finishReply(c);
}

void CloudServer::pumpFile(Conn &c)
{
    // Only a little of the object waits in memory: more is read as the reader takes it.
    while (c.outLeft > 0 && c.sock->bytesToWrite() < kSocketBuffer) {
        const QByteArray chunk = c.out->read(qMin(c.outLeft, kFileChunk));
        if (chunk.isEmpty()) {
            closeConn(c.id);
            return;
        }
        c.sock->write(chunk);
        c.outLeft -= chunk.size();
    }
    if (c.outLeft == 0) finishReply(c);
}

void CloudServer::onBytesWritten(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn &c = *it->second;
    c.since = nowMillis();
    if (c.state != Conn::State::Writing) return;
    if (c.out) pumpFile(c);
    else if (!c.outBody.isEmpty()) pumpBody(c);
}

void CloudServer::finishReply(Conn &c)
{
    c.out.reset();
    if (c.outBody.size() >= kTrimAfterBytes) m_trimPending = true;
    c.outBody.clear();
    c.outLeft = 0;
    if (c.closeAfterReply) {
        c.state = Conn::State::Writing;  // the idle sweep ends it if the peer never takes the rest
        c.sock->disconnectFromHost();
        return;
    }
    c.state = Conn::State::Idle;
    c.since = nowMillis();
    if (c.sock->bytesAvailable() > 0) {
        const quint64 id = c.id;
        QMetaObject::invokeMethod(this, [this, id] { onReadyRead(id); }, Qt::QueuedConnection);
    }
}

void CloudServer::sweep()
{
    const qint64 now = nowMillis();
    std::vector<quint64> idle, slowHeaders, slowBody;
    for (const auto &[id, c] : m_conns) {
        switch (c->state) {
        case Conn::State::Body:
            if (bodyTooSlow(*c, now)) slowBody.push_back(id);
            else if (now - c->since > m_cfg.idleTimeoutMs) idle.push_back(id);
            break;
        case Conn::State::Idle:
        case Conn::State::Writing:
            if (now - c->since > m_cfg.idleTimeoutMs) idle.push_back(id);
            break;
        case Conn::State::Headers:
            if (now - c->since > m_cfg.headerTimeoutMs) slowHeaders.push_back(id);
            break;
        case Conn::State::Busy:
            break;
        }
    }
    for (quint64 id : idle) closeConn(id);
    auto timeOut = [this](const std::vector<quint64> &ids, const QString &why) {
        for (quint64 id : ids) {
            auto it = m_conns.find(id);
            if (it == m_conns.end()) continue;
            writeReply(*it->second, jsonReply(408, QJsonObject{{QStringLiteral("message"), why}}), true);
        }
    };
    timeOut(slowHeaders, QStringLiteral("Request header timeout"));
    timeOut(slowBody, QStringLiteral("Request body timeout: the body arrived too slowly"));
    // Large answers leave free pages behind in the workers' heaps: give them back to the system.
    if (m_trimPending.exchange(false)) malloc_trim(0);
}

// A body that, after its grace time, has not kept up the minimum pace on average: whatever
// its size, it cannot hold a connection for longer than grace + size / pace.
bool CloudServer::bodyTooSlow(const Conn &c, qint64 now) const
{
    const qint64 late = now - c.bodyStart - m_cfg.bodyGraceMs;
    return late > 0 && c.bodyRead < m_cfg.minBodyRate * late / 1000;
}

void CloudServer::onWebSocket()
{
    while (m_wsServer.hasPendingConnections()) {
        QWebSocket *ws = m_wsServer.nextPendingConnection();
        if (ws) m_realtime->accept(ws);
    }
}

} // namespace bc::cloud
