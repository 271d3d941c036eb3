/*
 * Gives cloud tests a PostgreSQL database and a server process to talk to, with blocking HTTP and
 * websocket clients on top. The first call to CloudFixture::shared() builds the chain: a cluster
 * of its own or a database attached in the run's shared one, then a server started on that
 * database's URL. startShared() and attach() usually run in different processes and meet only
 * through the state file. Setup steps report failure through a bool and an error text, which the
 * fixture keeps for its callers. Teardown goes the other way, server first and database second,
 * because the server holds connections to it.
 */
#include "cloudFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef BC_CLOUD_SERVER_BIN
#define BC_CLOUD_SERVER_BIN "bramblecrest-cloud"
#endif

namespace {

const QString kPgBin = QStringLiteral("/usr/lib/postgresql/15/bin");

// Binding to port 0 makes the system pick an unused port. The socket closes again on return, so
// another process can take the port before the caller does; PgCluster::start() retries for that
// reason.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Succeeds only on a normal exit with code 0; a program that cannot start, crashes or runs past
// the timeout counts as failed. The channels are merged so that the error text carries whatever
// the program wrote on either one. *err is written only on failure.
bool runQuiet(const QStringList &cmd, QString *err, int timeoutMs = 120000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cmd.first(), cmd.mid(1));
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *err = QStringLiteral("%1 failed: %2").arg(cmd.join(QLatin1Char(' ')), QString::fromUtf8(p.readAll()));
        return false;
    }
    return true;
}

// JWT parts use the URL alphabet without padding: a single byte gives 2 characters here instead of
// 4.
QByteArray b64url(const QByteArray &d)
{
    return d.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

// The name matches in any letter case and the first match wins. An absent header and one with an
// empty value both come back empty.
QByteArray HttpResult::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

// A body that is no JSON object or array gives a null value, whose toObject() is empty, so callers
// can chain lookups without checking the parse first.
QJsonValue HttpResult::json() const
{
    const QJsonDocument d = QJsonDocument::fromJson(body);
    if (d.isObject()) return d.object();
    if (d.isArray()) return d.array();
    return {};
}

HttpResult httpRequest(const QByteArray &method, const QUrl &url, const QByteArray &body, const HeaderList &headers, int timeoutMs)
{
    // One manager serves the whole process. It belongs to the application object, so a
    // QCoreApplication must exist before the first request.
    static QNetworkAccessManager *nam = nullptr;
    if (!nam) nam = new QNetworkAccessManager(QCoreApplication::instance());
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &h : headers) req.setRawHeader(h.first, h.second);
    QNetworkReply *reply = method == "HEAD" ? nam->head(req) : nam->sendCustomRequest(req, method, body);
    // The local event loop is what makes the call blocking: it ends on the reply or on the timer,
    // whichever comes first. Other events, such as websocket frames, are still delivered while it
    // runs.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    HttpResult r;
    if (!reply->isFinished()) {
        reply->abort();
        r.error = QStringLiteral("timeout");
    }
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.headers = reply->rawHeaderPairs();
    // Status 0 means that no HTTP answer came. An answer such as 404 does not set the error text,
    // so tests judge those by the status.
    if (r.status == 0) r.error = reply->errorString();
    reply->deleteLater();
    return r;
}

// Signs the claims exactly as given; nothing such as an expiry is added, so the caller must supply
// what the server expects.
QByteArray mintJwt(const QByteArray &secret, const QJsonObject &claims)
{
    const QByteArray input = b64url(R"({"alg":"HS256","typ":"JWT"})") + '.' + b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The MAC covers the encoded header and payload with the dot between them. SHA-256 fills 32
    // bytes of the buffer, which become 43 characters in the token.
    HMAC(EVP_sha256(), secret.constData(), int(secret.size()), reinterpret_cast<const unsigned char *>(input.constData()),
         size_t(input.size()), out, &len);
    return input + '.' + b64url(QByteArray(reinterpret_cast<const char *>(out), int(len)));
}

// ---- PostgreSQL cluster

PgCluster::~PgCluster() { stop(); }

QStringList PgCluster::asOwner(const QString &program, const QStringList &args)
{
    // initdb and postgres refuse to run as root: run them as the postgres system user then.
    if (geteuid() == 0) return QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + args;
    return QStringList{program} + args;
}

// Creates the data folder once, then tries up to five ports. After a failed attempt followed by a
// good one *err still holds the old text, so callers must go by the return value.
bool PgCluster::start(QString *err, int maxConnections)
{
    m_maxConnections = maxConnections;
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/bc-pg-XXXXXX"));
    if (!m_dir->isValid()) {
        *err = QStringLiteral("no temporary folder");
        return false;
    }
    // The temporary folder is open to its creator alone, here root, so the postgres user could not
    // enter it until it owns it.
    if (geteuid() == 0) {
        const passwd *pw = getpwnam("postgres");
        if (!pw || chown(m_dir->path().toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0) {
            *err = QStringLiteral("cannot hand the cluster folder to the postgres user");
            return false;
        }
    }
    const QString data = m_dir->path() + QStringLiteral("/data");
    // Trust authentication is why url() carries no password. The C locale also keeps server
    // messages in English, which attach() relies on when it searches an error text.
    if (!runQuiet(asOwner(kPgBin + QStringLiteral("/initdb"),
                          {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("--auth=trust"),
                           QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync"), QStringLiteral("--locale=C")}),
                  err))
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        if (startOnPort(err)) return true;
    }
    return false;
}

bool PgCluster::startOnPort(QString *err)
{
    // The data is thrown away after the run, so durability is traded for speed. The socket goes
    // into the cluster's own folder, which keeps clusters apart and needs no rights on the
    // system's default socket folder.
    const QString opts = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off "
                                        "-c full_page_writes=off -c max_connections=%3")
                             .arg(m_port)
                             .arg(m_dir->path())
                             .arg(m_maxConnections);
    // With -w pg_ctl returns only once the server accepts connections, so success here means that
    // it is ready for use. The -l file takes the server's output, which would otherwise stay tied
    // to the pipe that runQuiet reads.
    if (!runQuiet(asOwner(kPgBin + QStringLiteral("/pg_ctl"),
                          {QStringLiteral("-D"), m_dir->path() + QStringLiteral("/data"), QStringLiteral("-o"), opts, QStringLiteral("-w"),
                           QStringLiteral("-l"), m_dir->path() + QStringLiteral("/log"), QStringLiteral("start")}),
                  err))
        return false;
    m_running = true;
    return true;
}

// Other test processes use a shared cluster, so an attached one refuses. Pausing a cluster that is
// already stopped succeeds without doing anything.
bool PgCluster::pause(QString *err)
{
    if (m_attached) {
        *err = QStringLiteral("the run's shared cluster cannot pause");
        return false;
    }
    if (!m_running) return true;
    // The fast mode disconnects clients and shuts down cleanly, so the data is complete for
    // resume(); stop() can use the harsher immediate mode because its folder is deleted
    // afterwards.
    if (!runQuiet(asOwner(kPgBin + QStringLiteral("/pg_ctl"), {QStringLiteral("-D"), m_dir->path() + QStringLiteral("/data"),
                                                               QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"),
                                                               QStringLiteral("stop")}),
                  err))
        return false;
    m_running = false;
    return true;
}

// Starts on the stored m_port instead of looking for a free one, so URLs handed out before the
// pause stay valid.
bool PgCluster::resume(QString *err) { return !m_attached && (m_running || startOnPort(err)); }

// Opens a connection for this one call and drops any rows. Several statements in one string run as
// a single transaction, which CREATE DATABASE and DROP DATABASE refuse, so those need a call of
// their own.
QString runSql(const QString &dbUrl, const QString &sql)
{
    PGconn *c = PQconnectdb(dbUrl.toUtf8().constData());
    QString error;
    if (PQstatus(c) != CONNECTION_OK) {
        error = QString::fromUtf8(PQerrorMessage(c));
    } else {
        PGresult *r = PQexec(c, sql.toUtf8().constData());
        const ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = QString::fromUtf8(PQresultErrorMessage(r));
        PQclear(r);
    }
    // libpq hands out a connection object even when connecting failed, so it is released on both
    // paths, after the error text has been copied out of it.
    PQfinish(c);
    return error;
}

qint64 processMemoryKb(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // The colon makes the whole field name match. A line "VmRSS:   5120 kB" leaves "5120 kB" after
    // the key and the trim, and the part before the space gives 5120.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

void PgCluster::stop()
{
    // The flag is cleared first, so the destructor's second call finds neither an attached
    // database nor a running cluster and returns.
    if (m_attached) {
        m_attached = false;
        // Goes through the "postgres" database because a session cannot drop the one it is
        // connected to. FORCE ends sessions still open on the test database, which would otherwise
        // block the drop.
        const QString error = runSql(url(QStringLiteral("postgres")),
                                     QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(m_database));
        if (!error.isEmpty()) qWarning("could not drop the test database %s: %s", qPrintable(m_database), qPrintable(error));
        return;
    }
    if (!m_running) return;
    m_running = false;
    QString err;
    runQuiet(asOwner(kPgBin + QStringLiteral("/pg_ctl"),
                     {QStringLiteral("-D"), m_dir->path() + QStringLiteral("/data"), QStringLiteral("-m"), QStringLiteral("immediate"),
                      QStringLiteral("-w"), QStringLiteral("stop")}),
             &err);
    m_dir.reset();
}

QString PgCluster::url(const QString &database) const
{
    return QStringLiteral("postgresql://postgres@127.0.0.1:%1/%2").arg(m_port).arg(database.isEmpty() ? m_database : database);
}

namespace {
// Written by startShared() and copied by attach(); both must use the same name.
const QString kTemplateDatabase = QStringLiteral("bc_template");

// The shared cluster's state file: its port on the first line, its folder on the second.
bool readState(const QString &stateFile, quint16 *port, QString *folder, QString *err)
{
    QFile f(stateFile);
    if (!f.open(QIODevice::ReadOnly)) {
        *err = QStringLiteral("cannot read %1").arg(stateFile);
        return false;
    }
    // A file "54321\n/tmp/x\n" gives port 54321 and folder /tmp/x. Missing lines read as empty and
    // a port that is no number reads as 0, so both are caught by the check below.
    const QList<QByteArray> lines = f.readAll().split('\n');
    *port = quint16(lines.value(0).toUInt());
    *folder = QString::fromUtf8(lines.value(1));
    if (*port == 0 || folder->isEmpty()) {
        *err = QStringLiteral("%1 names no cluster").arg(stateFile);
        return false;
    }
    return true;
}
} // namespace

bool PgCluster::attach(const QString &stateFile, QString *err)
{
    QString folder;
    if (!readState(stateFile, &m_port, &folder, err)) return false;
    // 16 hex digits of a random UUID keep the names of parallel test processes apart.
    m_database = QStringLiteral("bc_t_") + QUuid::createUuid().toString(QUuid::Id128).left(16);
    // A copy of the template waits while another copy of it is being made.
    QString error;
    // Up to 50 tries with 100 ms between them give about 5 seconds of waiting. Only the "being
    // accessed" error is worth a retry; any other ends the loop at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        error = runSql(url(QStringLiteral("postgres")),
                       QStringLiteral("CREATE DATABASE \"%1\" TEMPLATE %2").arg(m_database, kTemplateDatabase));
        if (error.isEmpty()) {
            // Set only after the database exists, so stop() after a failed attach has nothing to
            // drop.
            m_attached = true;
            return true;
        }
        if (!error.contains(QLatin1String("being accessed by other users"))) break;
        QThread::msleep(100);
    }
    *err = QStringLiteral("cannot make a test database in the shared cluster: %1").arg(error);
    return false;
}

bool PgCluster::startShared(const QString &stateFile, QString *err)
{
    // Every test process of the run has its own servers on this cluster, each with a pool of
    // connections.
    PgCluster pg;
    if (!pg.start(err, 600)) return false;
    if (const QString error = runSql(pg.url(), QStringLiteral("CREATE DATABASE %1").arg(kTemplateDatabase)); !error.isEmpty()) {
        *err = error;
        return false;
    }
    // The server puts its schema into the template once; each test's database is a copy.
    {
        // The server must be stopped before anyone attaches, since its open connections to the
        // template would make every copy fail.
        CloudServerProcess server;
        if (!server.start(pg.url(kTemplateDatabase), CloudOptions{}, err)) return false;
        server.stop();
    }
    QFile f(stateFile);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *err = QStringLiteral("cannot write %1").arg(stateFile);
        return false;
    }
    f.write(QByteArray::number(pg.m_port) + '\n' + pg.m_dir->path().toUtf8() + '\n');
    // The cluster outlives this process: stopShared ends it.
    pg.m_dir->setAutoRemove(false);
    // With this flag cleared, pg's destructor skips pg_ctl stop. On the early returns above it is
    // still set, so a half-prepared cluster is shut down and its folder removed.
    pg.m_running = false;
    return true;
}

bool PgCluster::stopShared(const QString &stateFile, QString *err)
{
    quint16 port = 0;
    QString folder;
    if (!readState(stateFile, &port, &folder, err)) return false;
    // Works from the state file alone, since the PgCluster object that started the cluster is
    // gone. The server is stopped before its folder is deleted; folder and state file go even if
    // pg_ctl fails, and the result tells of it.
    const bool stopped = runQuiet(asOwner(kPgBin + QStringLiteral("/pg_ctl"),
                                          {QStringLiteral("-D"), folder + QStringLiteral("/data"), QStringLiteral("-m"),
                                           QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")}),
                                  err);
    QDir(folder).removeRecursively();
    QFile::remove(stateFile);
    return stopped;
}

// ---- server process

CloudServerProcess::~CloudServerProcess() { stop(); }

QString CloudServerProcess::storageDir() const { return m_files ? m_files->path() + QStringLiteral("/storage") : QString(); }
QString CloudServerProcess::mailDir() const { return m_files ? m_files->path() + QStringLiteral("/mail") : QString(); }
qint64 CloudServerProcess::pid() const { return m_proc ? m_proc->processId() : 0; }
bool CloudServerProcess::isRunning() const { return m_proc && m_proc->state() == QProcess::Running; }
QByteArray CloudServerProcess::output() const
{
    return m_output + (m_proc ? m_proc->readAllStandardOutput() + m_proc->readAllStandardError() : QByteArray());
}

bool CloudServerProcess::start(const QString &dbUrl, const CloudOptions &options, QString *err)
{
    // Assigning a new folder deletes the one from an earlier start(), so storage and mail begin
    // empty. restart() goes straight to launch() and keeps them.
    m_files = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/bc-cloud-XXXXXX"));
    // The generated keys live in members, not in m_options, so that restart() passes the same ones
    // and tokens issued earlier stay valid.
    m_anonKey = options.anonKey.isEmpty() ? "test-anon-" + QUuid::createUuid().toByteArray(QUuid::Id128) : options.anonKey;
    m_jwtSecret = options.jwtSecret.isEmpty() ? "test-secret-" + QUuid::createUuid().toByteArray(QUuid::Id128) : options.jwtSecret;
    m_dbUrl = dbUrl;
    m_options = options;
    // Port 0 lets the system choose; launch() then stores the real port, and restart() asks for
    // that one again.
    m_port = 0;
    return launch(err);
}

bool CloudServerProcess::restart(QString *err)
{
    // The files are missing after stopAndRemoveFiles(), and the port is still 0 if no launch got
    // as far as listening; in both cases there is nothing to restart as it was.
    if (!m_files || m_port == 0) {
        *err = QStringLiteral("the server was never started");
        return false;
    }
    stop();
    return launch(err);
}

bool CloudServerProcess::launch(QString *err)
{
    // The output of an earlier run still names its address: reading it would answer before this
    // run is listening.
    m_output.clear();
    const CloudOptions &options = m_options;
    // The environment variable wins over the path compiled in, so another server binary can be
    // tested without a rebuild.
    QString bin = qEnvironmentVariable("BC_CLOUD_SERVER_BIN");
    if (bin.isEmpty()) bin = QStringLiteral(BC_CLOUD_SERVER_BIN);
    QStringList args{QStringLiteral("--db"), m_dbUrl, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port),
                     QStringLiteral("--storage"), storageDir(), QStringLiteral("--mail-dir"), mailDir()};
    if (options.autoconfirm) args << QStringLiteral("--autoconfirm");
    if (options.testIdp) args << QStringLiteral("--test-idp");
    if (options.jwtExpirySecs > 0) args << QStringLiteral("--jwt-expiry") << QString::number(options.jwtExpirySecs);
    // Every test signs up from loopback: the per-client sign-up limit is lifted unless a test sets it.
    if (!options.extraArgs.contains(QStringLiteral("--signup-client-limit")))
        args << QStringLiteral("--signup-client-limit") << QStringLiteral("1000000");
    args << options.extraArgs;
    m_proc = std::make_unique<QProcess>();
    // Secrets travel in the environment, not on the command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inserted after copying the system environment, so these values replace any that the test
    // process inherited.
    env.insert(QStringLiteral("BC_CLOUD_JWT_SECRET"), QString::fromLatin1(m_jwtSecret));
    env.insert(QStringLiteral("BC_CLOUD_ANON_KEY"), QString::fromLatin1(m_anonKey));
    m_proc->setProcessEnvironment(env);
    // Runs in the child between fork and exec. The kernel then sends it SIGTERM when its parent
    // goes, even if the test process crashes and no destructor runs.
    m_proc->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_proc->start(bin, args);
    if (!m_proc->waitForStarted(10000)) {
        *err = QStringLiteral("cannot start %1").arg(bin);
        return false;
    }
    QElapsedTimer t;
    t.start();
    // Waiting in slices of 200 ms lets the loop notice a server that has exited, instead of
    // sitting out the full 30 seconds. Output is collected before that check, so the last words of
    // a failed server reach the error text.
    while (t.elapsed() < 30000) {
        m_proc->waitForReadyRead(200);
        m_output += m_proc->readAllStandardOutput() + m_proc->readAllStandardError();
        const int at = m_output.indexOf("listening on ");
        if (at >= 0 && m_output.indexOf('\n', at) > 0) {
            m_baseUrl = QString::fromUtf8(m_output.mid(at + 13, m_output.indexOf('\n', at) - at - 13)).trimmed();
            m_port = quint16(QUrl(m_baseUrl).port());
            return true;
        }
        if (m_proc->state() == QProcess::NotRunning) break;
    }
    *err = QStringLiteral("bramblecrest-cloud did not start: %1").arg(QString::fromUtf8(m_output));
    return false;
}

// Does nothing without a process, so it may be called repeatedly. The server gets 5 seconds to end
// by itself before it is killed.
void CloudServerProcess::stop()
{
    if (!m_proc) return;
    m_proc->terminate();
    if (!m_proc->waitForFinished(5000)) {
        m_proc->kill();
        m_proc->waitForFinished(2000);
    }
    // A sanitizer report from the server fails the test that ran it.
    const QByteArray out = output();
    if (out.contains("runtime error:") || out.contains("AddressSanitizer") || out.contains("LeakSanitizer"))
        ADD_FAILURE() << "bramblecrest-cloud reported:\n" << out.toStdString();
    m_proc.reset();
}

// ---- shared fixture

namespace {
class CloudEnvironment : public ::testing::Environment {
public:
    // Google Test calls this after the last test. The environment is added only by shared(), so a
    // run that never uses the fixture does not start a cluster here just to stop it.
    void TearDown() override { CloudFixture::shared().stop(); }
};
bool g_started = false;
} // namespace

CloudFixture::CloudFixture()
{
    // Under ctest the run's shared cluster gives this process a database of its own; run by hand,
    // the process starts a cluster of its own.
    QString err;
    const QString shared = qEnvironmentVariable("BC_TEST_PG_STATE");
    // A state file that is named but does not exist falls back to an own cluster; a failed attach
    // does not, and is reported instead.
    const bool pgReady = !shared.isEmpty() && QFile::exists(shared) ? m_pg.attach(shared, &err) : m_pg.start(&err);
    // The server is not tried without a database. The text is kept only on failure, because err
    // can hold a message from a port attempt that later succeeded, and ok() goes by the text being
    // empty.
    if (!pgReady || !m_server.start(m_pg.url(), CloudOptions{}, &err)) m_error = err;
}

CloudFixture &CloudFixture::shared()
{
    static CloudFixture *instance = [] {
        g_started = true;
        ::testing::AddGlobalTestEnvironment(new CloudEnvironment);
        return new CloudFixture;
    }();
    return *instance;
}

void CloudFixture::stop()
{
    // The shared fixture lives to the end of the process: its folders go here, not in a destructor.
    m_server.stopAndRemoveFiles();
    m_pg.stop();
}

CloudOptions CloudFixture::sameKeys(const QStringList &extraArgs) const
{
    CloudOptions o;
    o.extraArgs = extraArgs;
    o.anonKey = anonKey();
    o.jwtSecret = jwtSecret();
    return o;
}

HttpResult CloudFixture::call(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body, const QString &token,
                              const HeaderList &extra)
{
    return serverCall(m_server, method, pathAndQuery, body, token, extra);
}

HttpResult serverCall(const CloudServerProcess &server, const QByteArray &method, const QString &pathAndQuery, const QByteArray &body,
                      const QString &token, const HeaderList &extra, int timeoutMs)
{
    const QByteArray key = server.anonKey();
    HeaderList h{{"apikey", key},
                 {"Authorization", "Bearer " + (token.isEmpty() ? key : token.toUtf8())},
                 {"Content-Type", "application/json"}};
    // An extra header replaces a default of the same name in any case, so "content-type" overrides
    // the JSON type and leaves three headers, while a new name makes four. Of two extras with one
    // name, the later wins.
    for (const auto &e : extra) {
        bool replaced = false;
        for (auto &x : h)
            if (x.first.compare(e.first, Qt::CaseInsensitive) == 0) {
                x.second = e.second;
                replaced = true;
            }
        if (!replaced) h.append(e);
    }
    return httpRequest(method, QUrl(server.baseUrl() + pathAndQuery), body, h, timeoutMs);
}

// Takes the tokens and id straight from the sign-up answer, without a separate login. A refused
// sign-up is not reported here: the token and id fields just stay empty, so a test that depends on
// them should check.
TestAccount CloudFixture::createAccount(const QString &prefix, const QJsonObject &metadata)
{
    TestAccount a;
    a.email = QStringLiteral("%1-%2@example.test").arg(prefix, QUuid::createUuid().toString(QUuid::Id128).left(12));
    a.password = QStringLiteral("pw-") + QUuid::createUuid().toString(QUuid::Id128).left(10);
    const QJsonObject body{{QStringLiteral("email"), a.email}, {QStringLiteral("password"), a.password}, {QStringLiteral("data"), metadata}};
    const HttpResult r = call("POST", QStringLiteral("/auth/v1/signup"), QJsonDocument(body).toJson());
    a.session = r.json().toObject();
    a.accessToken = a.session.value(QLatin1String("access_token")).toString();
    a.refreshToken = a.session.value(QLatin1String("refresh_token")).toString();
    a.id = a.session.value(QLatin1String("user")).toObject().value(QLatin1String("id")).toString();
    return a;
}

// ---- realtime client

RealtimeTestClient::RealtimeTestClient() : m_ws(std::make_unique<QWebSocket>()) {}
// Members are destroyed in reverse order, m_frames before m_ws, so the connection is cut while
// both still exist.
RealtimeTestClient::~RealtimeTestClient() { m_ws->abort(); }

bool RealtimeTestClient::open(const QString &baseUrl, const QByteArray &anonKey, int timeoutMs)
{
    QUrl url(baseUrl);
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/realtime/v1/websocket"));
    url.setQuery(QStringLiteral("apikey=%1&vsn=1.0.0").arg(QString::fromLatin1(anonKey)));
    // Connected before the socket opens, so no early frame is lost. Each open() adds another such
    // receiver, and a second call on the same object would store every frame twice.
    QObject::connect(m_ws.get(), &QWebSocket::textMessageReceived, m_ws.get(), [this](const QString &t) {
        m_frames.append(QJsonDocument::fromJson(t.toUtf8()).object());
    });
    QEventLoop loop;
    QObject::connect(m_ws.get(), &QWebSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(m_ws.get(), &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    m_ws->open(url);
    // The loop ends on success, on a disconnect or on the timeout; the socket's state afterwards
    // tells which it was.
    loop.exec();
    return isOpen();
}

bool RealtimeTestClient::isOpen() const { return m_ws->state() == QAbstractSocket::ConnectedState; }

void RealtimeTestClient::send(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref)
{
    const QString r = ref.isEmpty() ? QString::number(++m_ref) : ref;
    QJsonObject f{{QStringLiteral("topic"), topic}, {QStringLiteral("event"), event}, {QStringLiteral("payload"), payload},
                  {QStringLiteral("ref"), r}};
    // A join frame carries its own ref as join_ref too; other events are sent without one.
    if (event == QLatin1String("phx_join")) f.insert(QStringLiteral("join_ref"), r);
    m_ws->sendTextMessage(QString::fromUtf8(QJsonDocument(f).toJson(QJsonDocument::Compact)));
}

QJsonObject RealtimeTestClient::join(const QString &topic, const QJsonObject &payload, int timeoutMs)
{
    // The ref is chosen here and not by send(), so that the reply can be told from those to other
    // requests. On a new client the first join uses "1". A refusal can also arrive as a phx_reply,
    // so callers must look at the payload.
    const QString ref = QString::number(++m_ref);
    send(topic, QStringLiteral("phx_join"), payload, ref);
    return waitFor([&](const QJsonObject &f) {
        return f.value(QLatin1String("event")).toString() == QLatin1String("phx_reply") && f.value(QLatin1String("ref")).toString() == ref;
    }, timeoutMs);
}

// Removes the oldest match and leaves the rest in order for later calls. The frames are searched
// before the deadline is tested, so a timeout of 0 still checks what has arrived, and a frame that
// comes during the last wait is found.
QJsonObject RealtimeTestClient::waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        for (int i = 0; i < m_frames.size(); ++i) {
            if (match(m_frames[i])) return m_frames.takeAt(i);
        }
        if (deadline.hasExpired()) return {};
        QEventLoop loop;
        // open() connected its receiver first, so a frame is already in m_frames when this ends
        // the loop and the search starts again.
        QObject::connect(m_ws.get(), &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
        // Waits at most 200 ms at a time and at least 1: a timeout of 450 ms with no frames is
        // spent as about 200, 200 and 50.
        QTimer::singleShot(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 200)), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Takes nothing out of m_frames: it only lets events run for the given time, so frames collect
// there for pending() or waitFor(). This suits tests which check that something does not arrive.
void RealtimeTestClient::drain(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
