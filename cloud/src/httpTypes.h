// Plain records shared by the cloud server's services: the server settings, a parsed request,
// the reply to write, and the caller that a bearer token identifies.
#pragma once

#include "accountGate.h"
#include "sessionRevocations.h"
#include "usageLimits.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace bc::cloud {

struct CloudConfig {
    QString dbUrl;
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 0;
    QByteArray jwtSecret;
    QByteArray anonKey;
    QString storageDir;
    QString mailDir;
    bool autoconfirm = false;
    bool testIdentityProvider = false;
    qint64 jwtExpirySecs = 3600;
    QString siteUrl;            // where mail links and refused redirects lead; defaults to our own origin
    QStringList redirectAllow;  // accepted redirect_to prefixes besides siteUrl and our origin
    QString publicUrl;          // our own origin as seen by clients, e.g. http://127.0.0.1:54321
    QJsonArray libraryCards;    // the library-cards catalogue: [{id, name, subspecialty, bundle}]

    // Limits and time-outs that keep one caller from taking the server down.
    qint64 maxBodyBytes = 5LL * 1024 * 1024;       // JSON and form bodies
    qint64 maxUploadBytes = 150LL * 1024 * 1024;   // one stored object
    qint64 maxFrameBytes = 1024 * 1024;            // one realtime frame or message
    int maxHeaderBytes = 32 * 1024;                // request line and headers together
    int maxConnections = 512;                      // open HTTP and realtime connections together
    int headerTimeoutMs = 10000;                   // from a request's first byte to its last header
    int idleTimeoutMs = 60000;                     // a kept-alive connection without a request, or a stalled body
    int realtimeIdleMs = 60000;                    // a realtime socket without a heartbeat
    int feedRetryMs = 250;                         // first wait before the change feed reconnects (doubles up to 5 s)
    int dbPoolSize = 8;                            // request workers, each with its own database connection
    int hashWorkers = 0;                           // concurrent password hashes (0: half the cores, at least one)
    int dbMaxRows = 1000;                          // most rows one read answers
    int statementTimeoutMs = 8000;                 // longest statement of a request
    int presenceMaxBytes = 1024;                   // one presence entry
    int mailIntervalSecs = 60;                     // reset and confirmation mail per address
    int signInClientLimit = 50;                    // failed sign-ins of one client on any address per 5 minutes
    int signUpClientLimit = 30;                    // accounts one client may create per hour
    bool trustForwardedFor = false;                // X-Forwarded-For from a loopback proxy names the client
    // Limits on slow or greedy callers: connections per address, the pace of a request body, the
    // size of an answer, and what one realtime socket may hold.
    int maxConnectionsPerAddress = 128;            // open HTTP and realtime connections from one address
    int bodyGraceMs = 10000;                       // a request body may start slowly for this long...
    qint64 minBodyRate = 16 * 1024;                // ...and must then have averaged this many bytes a second
    qint64 maxResponseBytes = 32LL * 1024 * 1024;  // one table or procedure answer
    qint64 realtimeQueueBytes = 512 * 1024;        // frames waiting for a realtime peer to read them
    int realtimeMaxChannels = 100;                 // channels joined on one realtime socket
    int realtimeMaxBindings = 64;                  // postgres_changes bindings of one join
    UsageLimits usage;                             // what one account may use

    // Not a setting: the sessions that ended, shared by every service of one server (copies of
    // the settings share it too).
    std::shared_ptr<SessionRevocations> endedSessions = std::make_shared<SessionRevocations>();
    // Not a setting: security-alert mails sent per account in the current hour.
    std::shared_ptr<WindowCounter> alertMails = std::make_shared<WindowCounter>();
};

struct HttpRequest {
    QByteArray method;                          // upper case: GET, HEAD, POST, PATCH, PUT, DELETE
    QString path;                               // percent-decoded path
    QByteArray rawPath;                         // as received (still encoded)
    QList<QPair<QString, QString>> query;       // decoded, in order ('+' reads as a blank)
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
    QString bodyFile;                           // a large body spooled to disk instead of `body`
    QString clientAddress;                      // the caller's network address

    QByteArray header(const QByteArray &lowerName) const;
    QList<QByteArray> headerAll(const QByteArray &lowerName) const;
    QString queryValue(const QString &key) const;
    bool hasQuery(const QString &key) const;
};

struct HttpReply {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool headOnly = false;
    QString filePath;      // when set, the body is streamed from this file
    qint64 fileSize = 0;

    void setHeader(const QByteArray &name, const QByteArray &value);
};

HttpReply jsonReply(int status, const QJsonValue &value);
HttpReply rawJsonReply(int status, const QByteArray &json);
HttpReply emptyReply(int status);
HttpReply redirectReply(int status, const QString &location);

// The account behind a request: role "anon" without a session, "authenticated" with one.
struct Caller {
    QString role = QStringLiteral("anon");
    QString sub;
    QString email;
    QString sessionId;
    QJsonObject claims;
    bool isUser() const { return role == QLatin1String("authenticated") && !sub.isEmpty(); }
};

// Outcome of reading the apikey and bearer headers.
struct CallerCheck {
    bool ok = false;
    int status = 401;
    QString error;  // why the request was refused
    bool badApiKey = false;
    bool sessionEnded = false;  // a valid token whose session was ended (logged out, password changed)
    Caller caller;
};

CallerCheck identifyCaller(const HttpRequest &req, const CloudConfig &cfg, qint64 nowSecs);
// True when the verified claims name a session that has ended (logged out, or ended by a password change).
bool tokenSessionEnded(const CloudConfig &cfg, const QJsonObject &claims);
// The body length the Content-Length headers announce (0 without one). Nothing when a value is not
// plain digits, or when several headers or list items disagree: the message's framing is then
// invalid and the request must be refused with 400.
std::optional<qint64> announcedLength(const HttpRequest &req);
// Parses "a=b&c=d" with percent-decoding.
QList<QPair<QString, QString>> parseQueryString(const QByteArray &raw);
QString percentDecode(const QByteArray &raw, bool plusIsSpace);
qint64 nowSeconds();
qint64 nowMillis();
// False when a header field holds a control character (CR, LF, NUL, any other C0 or DEL): a bare
// CR or LF would end the field early and let the rest be read as a header of its own.
bool headerValueIsClean(const QByteArray &value);

} // namespace bc::cloud
