// Test fixture for everything that talks to the cloud: a throw-away PostgreSQL cluster (initdb
// into a temporary folder, pg_ctl on a free loopback port) and bramblecrest-cloud on loopback,
// plus small synchronous HTTP and realtime clients and account helpers.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>

class QWebSocket;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;
class CloudServerProcess;

struct HttpResult {
    int status = 0;  // 0 when no answer arrived
    QByteArray body;
    HeaderList headers;
    QString error;
    QByteArray header(const QByteArray &name) const;
    QJsonValue json() const;
};

// A request to a server with its key, the token as bearer (the key when empty) and JSON type.
HttpResult serverCall(const CloudServerProcess &server, const QByteArray &method, const QString &pathAndQuery,
                      const QByteArray &body = {}, const QString &token = {}, const QList<QPair<QByteArray, QByteArray>> &extra = {},
                      int timeoutMs = 20000);

// One blocking HTTP exchange; redirects are not followed.
HttpResult httpRequest(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
                       const HeaderList &headers = {}, int timeoutMs = 20000);

// HS256 token for tests that need one the server did not issue (expired, forged, ...).
QByteArray mintJwt(const QByteArray &secret, const QJsonObject &claims);

// Runs SQL as the database owner; answers the error text, empty on success.
QString runSql(const QString &dbUrl, const QString &sql);
// The server process's resident and peak memory in KiB (VmRSS, VmHWM), 0 when unknown.
qint64 processMemoryKb(qint64 pid, const char *field = "VmRSS");

// A throw-away PostgreSQL cluster of the test's own, or a database of its own in the cluster that
// ctest started for the whole run (see bc_test_pg).
class PgCluster {
public:
    ~PgCluster();
    bool start(QString *err, int maxConnections = 100);
    // A fresh database, copied from the run's template, in the shared cluster that the state file
    // names. The database is dropped again by stop().
    bool attach(const QString &stateFile, QString *err);
    void stop();
    // Stops the cluster keeping its data, and starts it again on the same port (own clusters only).
    bool pause(QString *err);
    bool resume(QString *err);
    // The test's database by default: "postgres" in an own cluster.
    QString url(const QString &database = {}) const;
    quint16 port() const { return m_port; }

    // The run's shared cluster: started with the schema in a template database, its port and folder
    // written to the state file; and stopped and removed again.
    static bool startShared(const QString &stateFile, QString *err);
    static bool stopShared(const QString &stateFile, QString *err);

private:
    static QStringList asOwner(const QString &program, const QStringList &args);
    bool startOnPort(QString *err);
    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_port = 0;
    int m_maxConnections = 100;
    bool m_running = false;
    QString m_database = QStringLiteral("postgres");
    bool m_attached = false;
};

struct CloudOptions {
    bool autoconfirm = true;
    bool testIdp = true;
    qint64 jwtExpirySecs = 0;  // 0: the server's default
    QStringList extraArgs;
    QByteArray anonKey;        // empty: a fresh random key
    QByteArray jwtSecret;      // empty: a fresh random secret
};

// One bramblecrest-cloud process. It dies with the test process.
class CloudServerProcess {
public:
    ~CloudServerProcess();
    bool start(const QString &dbUrl, const CloudOptions &options, QString *err);
    void stop();
    // Stops the server and removes its storage and mail folders (a restart needs start again).
    void stopAndRemoveFiles()
    {
        stop();
        m_files.reset();
    }
    // Starts the stopped server again as it was: same port, database, keys and files.
    bool restart(QString *err);
    QString baseUrl() const { return m_baseUrl; }
    QByteArray anonKey() const { return m_anonKey; }
    QByteArray jwtSecret() const { return m_jwtSecret; }
    QString storageDir() const;
    QString mailDir() const;
    QByteArray output() const;
    qint64 pid() const;
    bool isRunning() const;

private:
    bool launch(QString *err);
    std::unique_ptr<QProcess> m_proc;
    std::unique_ptr<QTemporaryDir> m_files;
    QString m_dbUrl;
    CloudOptions m_options;
    quint16 m_port = 0;
    QString m_baseUrl;
    QByteArray m_anonKey;
    QByteArray m_jwtSecret;
    QByteArray m_output;
};

struct TestAccount {
    QString id;
    QString email;
    QString password;
    QString accessToken;
    QString refreshToken;
    QJsonObject session;
};

class CloudFixture {
public:
    // The process-wide cluster and server, started on first use and stopped when the tests end.
    static CloudFixture &shared();
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    PgCluster &cluster() { return m_pg; }
    CloudServerProcess &server() { return m_server; }
    QString baseUrl() const { return m_server.baseUrl(); }
    QByteArray anonKey() const { return m_server.anonKey(); }
    QByteArray jwtSecret() const { return m_server.jwtSecret(); }
    QString dbUrl() const { return m_pg.url(); }
    void stop();

    // Options for another server on the same database that accepts this one's keys and tokens.
    CloudOptions sameKeys(const QStringList &extraArgs = {}) const;
    // A confirmed account with a fresh session (unique e-mail from the prefix).
    TestAccount createAccount(const QString &prefix = QStringLiteral("user"), const QJsonObject &metadata = {});
    // A request to the server with apikey, the token as bearer (the anon key when empty) and JSON type.
    HttpResult call(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                    const QString &token = {}, const HeaderList &extra = {});

private:
    CloudFixture();
    PgCluster m_pg;
    CloudServerProcess m_server;
    QString m_error;
};

// Phoenix channel client for realtime tests: sends frames and waits for matching ones.
class RealtimeTestClient {
public:
    RealtimeTestClient();
    ~RealtimeTestClient();
    bool open(const QString &baseUrl, const QByteArray &anonKey, int timeoutMs = 10000);
    void send(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref = {});
    // Joins and answers the join reply (or an empty object on timeout).
    QJsonObject join(const QString &topic, const QJsonObject &payload, int timeoutMs = 10000);
    // Waits for a frame (received earlier and not yet taken, or arriving) that matches.
    QJsonObject waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 10000);
    // Frames received so far that were not taken by waitFor.
    QList<QJsonObject> pending() const { return m_frames; }
    void drain(int ms);
    bool isOpen() const;

private:
    std::unique_ptr<QWebSocket> m_ws;
    QList<QJsonObject> m_frames;
    int m_ref = 0;
};
