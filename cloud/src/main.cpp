// bramblecrest-cloud: the stand-in for the hosted cloud backend, over PostgreSQL, on loopback.
#include "cloudServer.h"
#include "libraryFile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>
#include <limits>
#include <malloc.h>
#include <sys/resource.h>
#include <type_traits>
#include <sodium.h>

namespace {

// The defaults in brackets are plain text: readLimit() leaves a field at its own starting value
// when the option is absent, so a changed default has to be edited here as well. The usage limits
// are not listed in this text; usageLimitsHelp() supplies them, and main() prints both for --help.
const char *kUsage =
    "Usage: bramblecrest-cloud --db <postgresql URL> --listen 127.0.0.1:<port> --jwt-secret <text> "
    "--anon-key <text> --storage <folder> [--mail-dir <folder>] [--autoconfirm]\n"
    "       [--test-idp] [--site-url <url>] [--redirect-allow <url prefix>]... [--jwt-expiry <seconds>]\n"
    "       [--library <file>] [limit options]\n"
    "\n"
    "  --db            PostgreSQL connection URL; the schema is created or upgraded on start\n"
    "  --listen        loopback address and port (port 0 picks a free one; the chosen one is printed)\n"
    "  --jwt-secret    HS256 secret for access tokens and signed storage addresses\n"
    "                  (or the environment variable BC_CLOUD_JWT_SECRET)\n"
    "  --anon-key      the public client key every request must carry (or BC_CLOUD_ANON_KEY)\n"
    "  --storage       folder that holds the stored objects\n"
    "  --mail-dir      folder into which outgoing mail is written as JSON files\n"
    "  --autoconfirm   new accounts are confirmed at once instead of by a mailed link\n"
    "  --test-idp      enable the built-in test identity provider behind /auth/v1/authorize\n"
    "  --site-url      where mailed links and refused redirects lead (default: this server)\n"
    "  --redirect-allow  an accepted redirect_to prefix (repeatable)\n"
    "  --jwt-expiry    access token lifetime in seconds (default 3600)\n"
    "  --library       JSON file with the library-cards catalogue: [{id, name, subspecialty, bundle}]\n"
    "\n"
    "Limits (defaults in brackets):\n"
    "  --max-body-bytes N        largest JSON or form body [5242880]\n"
    "  --max-upload-bytes N      largest stored object [157286400]\n"
    "  --max-frame-bytes N       largest realtime frame or message [1048576]\n"
    "  --max-connections N       open HTTP and realtime connections [512]\n"
    "  --header-timeout-ms N     time allowed to send a request's headers [10000]\n"
    "  --idle-timeout-ms N       a kept-alive or stalled connection is closed after [60000]\n"
    "  --realtime-idle-ms N      a realtime socket without a heartbeat is closed after [60000]\n"
    "  --feed-retry-ms N         first wait before the change feed reconnects [250]\n"
    "  --db-pool N               request workers, one database connection each [8]\n"
    "  --hash-workers N          password hashes at once [half the cores]\n"
    "  --db-max-rows N           most rows one read answers [1000]\n"
    "  --statement-timeout-ms N  longest statement of a request [8000]\n"
    "  --presence-max-bytes N    largest presence entry [1024]\n"
    "  --mail-interval-secs N    one reset or confirmation mail per address per [60]\n"
    "  --signin-client-limit N   failed sign-ins of one client on any address per 5 minutes [50]\n"
    "  --signup-client-limit N   accounts one client may create per hour [30]\n"
    "  --trust-forwarded-for     X-Forwarded-For from a loopback proxy names the client\n"
    "  --max-connections-per-address N  open connections from one address [128]\n"
    "  --body-grace-ms N         a request body may start slowly for this long [10000]\n"
    "  --min-body-rate N         bytes a second a request body must then have averaged [16384]\n"
    "  --max-response-bytes N    largest table or procedure answer [33554432]\n"
    "  --realtime-queue-bytes N  frames waiting for a realtime peer; past it the socket closes [524288]\n"
    "  --realtime-max-channels N channels on one realtime socket [100]\n"
    "  --realtime-max-bindings N change bindings of one channel [64]\n";

// Registers the options that the read functions below ask for; parse() refuses one that is not
// registered. The third entry, the value name, is what makes an option take a value, so those
// without it are plain switches. Descriptions stay empty because the help comes from kUsage, not
// from the parser.
void addOptions(QCommandLineParser &p)
{
    p.addOption({QStringLiteral("db"), {}, QStringLiteral("url")});
    p.addOption({QStringLiteral("listen"), {}, QStringLiteral("addr")});
    p.addOption({QStringLiteral("jwt-secret"), {}, QStringLiteral("text")});
    p.addOption({QStringLiteral("anon-key"), {}, QStringLiteral("text")});
    p.addOption({QStringLiteral("storage"), {}, QStringLiteral("folder")});
    p.addOption({QStringLiteral("mail-dir"), {}, QStringLiteral("folder")});
    p.addOption({QStringLiteral("site-url"), {}, QStringLiteral("url")});
    p.addOption({QStringLiteral("redirect-allow"), {}, QStringLiteral("url")});
    p.addOption({QStringLiteral("jwt-expiry"), {}, QStringLiteral("seconds")});
    p.addOption({QStringLiteral("library"), {}, QStringLiteral("file")});
    // Each name needs a readLimit() call of the same spelling in readLimits(). With only one half,
    // the option would be accepted and ignored, or could never be set.
    const char *intOptions[] = {"max-body-bytes", "max-upload-bytes", "max-frame-bytes", "max-connections", "header-timeout-ms",
                                "idle-timeout-ms", "realtime-idle-ms", "feed-retry-ms", "db-pool", "hash-workers", "db-max-rows",
                                "statement-timeout-ms", "presence-max-bytes", "mail-interval-secs", "signin-client-limit",
                                "signup-client-limit",
                                "max-connections-per-address", "body-grace-ms", "min-body-rate", "max-response-bytes",
                                "realtime-queue-bytes", "realtime-max-channels", "realtime-max-bindings"};
    for (const char *name : intOptions) p.addOption({QString::fromLatin1(name), {}, QStringLiteral("N")});
    p.addOption({QStringLiteral("trust-forwarded-for"), {}});
    bc::cloud::addUsageLimitOptions(p);
    p.addOption({QStringLiteral("autoconfirm"), {}});
    p.addOption({QStringLiteral("test-idp"), {}});
}

// The database, keys, folders, addresses and token lifetime.
void readSettings(const QCommandLineParser &p, bc::cloud::CloudConfig &cfg)
{
    cfg.dbUrl = p.value(QStringLiteral("db"));
    // The command line wins over the environment as soon as the option is present. Whichever
    // source is used, missingSettings() checks the result later.
    cfg.jwtSecret = p.isSet(QStringLiteral("jwt-secret")) ? p.value(QStringLiteral("jwt-secret")).toUtf8() : qgetenv("BC_CLOUD_JWT_SECRET");
    cfg.anonKey = p.isSet(QStringLiteral("anon-key")) ? p.value(QStringLiteral("anon-key")).toUtf8() : qgetenv("BC_CLOUD_ANON_KEY");
    cfg.storageDir = p.value(QStringLiteral("storage"));
    cfg.mailDir = p.value(QStringLiteral("mail-dir"));
    cfg.autoconfirm = p.isSet(QStringLiteral("autoconfirm"));
    cfg.testIdentityProvider = p.isSet(QStringLiteral("test-idp"));
    cfg.siteUrl = p.value(QStringLiteral("site-url"));
    // values() collects every repetition of the option, where value() would give only the last
    // one.
    cfg.redirectAllow = p.values(QStringLiteral("redirect-allow"));
    // Without the option the default lifetime stays. Text that is not a number becomes 0 here,
    // which missingSettings() refuses because it is not positive.
    if (p.isSet(QStringLiteral("jwt-expiry"))) cfg.jwtExpirySecs = p.value(QStringLiteral("jwt-expiry")).toLongLong();
}

// A whole-number limit given on the command line, at least min and within its field's range; a bad
// one is named in bad.
template <class T> void readLimit(const QCommandLineParser &p, const char *name, qint64 min, T &field, QStringList &bad)
{
    const QString key = QString::fromLatin1(name);
    if (!p.isSet(key)) return;
    // Parsed as 64 bits first, so that the range of T is checked before the value is narrowed.
    // With min 1 and T a 32-bit int, "0", "5k" and "3000000000" are refused (the last exceeds
    // 2147483647), while "4096" is stored.
    bool ok = false;
    const qint64 v = p.value(key).toLongLong(&ok);
    if (!ok || v < min || v > std::numeric_limits<T>::max()) {
        bad << QStringLiteral("--") + key;
        return;
    }
    field = T(v);
}

// The limits; answers the options given bad values.
QStringList readLimits(const QCommandLineParser &p, bc::cloud::CloudConfig &cfg)
{
    // Every limit is tried even after a bad one, so a single run can name them all.
    QStringList bad;
    readLimit(p, "max-body-bytes", 1, cfg.maxBodyBytes, bad);
    readLimit(p, "max-upload-bytes", 1, cfg.maxUploadBytes, bad);
    readLimit(p, "max-frame-bytes", 1024, cfg.maxFrameBytes, bad);
    readLimit(p, "max-connections", 1, cfg.maxConnections, bad);
    readLimit(p, "header-timeout-ms", 10, cfg.headerTimeoutMs, bad);
    readLimit(p, "idle-timeout-ms", 10, cfg.idleTimeoutMs, bad);
    readLimit(p, "realtime-idle-ms", 10, cfg.realtimeIdleMs, bad);
    readLimit(p, "feed-retry-ms", 10, cfg.feedRetryMs, bad);
    readLimit(p, "db-pool", 1, cfg.dbPoolSize, bad);
    readLimit(p, "hash-workers", 1, cfg.hashWorkers, bad);
    // A minimum of 0 lets zero through to the field, here and for the statement timeout and the
    // mail interval; the other limits read by readLimit() refuse it.
    readLimit(p, "db-max-rows", 0, cfg.dbMaxRows, bad);
    readLimit(p, "statement-timeout-ms", 0, cfg.statementTimeoutMs, bad);
    readLimit(p, "presence-max-bytes", 64, cfg.presenceMaxBytes, bad);
    readLimit(p, "mail-interval-secs", 0, cfg.mailIntervalSecs, bad);
    readLimit(p, "signin-client-limit", 10, cfg.signInClientLimit, bad);
    readLimit(p, "signup-client-limit", 1, cfg.signUpClientLimit, bad);
    readLimit(p, "max-connections-per-address", 1, cfg.maxConnectionsPerAddress, bad);
    readLimit(p, "body-grace-ms", 10, cfg.bodyGraceMs, bad);
    readLimit(p, "min-body-rate", 1, cfg.minBodyRate, bad);
    readLimit(p, "max-response-bytes", 1024, cfg.maxResponseBytes, bad);
    readLimit(p, "realtime-queue-bytes", 65536, cfg.realtimeQueueBytes, bad);
    readLimit(p, "realtime-max-channels", 1, cfg.realtimeMaxChannels, bad);
    readLimit(p, "realtime-max-bindings", 1, cfg.realtimeMaxBindings, bad);
    cfg.trustForwardedFor = p.isSet(QStringLiteral("trust-forwarded-for"));
    bc::cloud::readUsageLimits(p, cfg.usage, bad);
    return bad;
}

// The library-cards catalogue, when one is named; false, with the reason told, when it cannot be used.
bool readLibrary(const QCommandLineParser &p, bc::cloud::CloudConfig &cfg)
{
    // The catalogue is optional: without the option libraryCards keeps its initial value, and that
    // counts as success.
    if (!p.isSet(QStringLiteral("library")))
        return true;
    QString error;
    std::optional<QJsonArray> cards = bc::cloud::readLibraryFile(p.value(QStringLiteral("library")), error);
    if (!cards) {
        std::fprintf(stderr, "bramblecrest-cloud: --library: %s\n", qPrintable(error));
        return false;
    }
    cfg.libraryCards = std::move(*cards);
    return true;
}

// The listening address and port; false when no port is given.
bool readListen(const QCommandLineParser &p, bc::cloud::CloudConfig &cfg)
{
    const QString listen = p.value(QStringLiteral("listen"));
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    // With no colon (-1) or nothing before it (0), cfg is left untouched and portOk stays false,
    // which ends up reported as a missing --listen.
    if (colon > 0) {
        cfg.listenHost = listen.left(colon);
        cfg.listenPort = quint16(listen.mid(colon + 1).toUInt(&portOk));
    }
    return portOk;
}

// Collects the required settings that are absent or unusable, so that main() can name them
// together. It relies on readSettings() and readListen() having run, as they fill cfg and portOk.
QStringList missingSettings(const bc::cloud::CloudConfig &cfg, bool portOk)
{
    QStringList missing;
    if (cfg.dbUrl.isEmpty()) missing << QStringLiteral("--db");
    if (!portOk) missing << QStringLiteral("--listen");
    if (cfg.jwtSecret.size() < 16) missing << QStringLiteral("--jwt-secret (16 characters or more)");
    if (cfg.anonKey.isEmpty()) missing << QStringLiteral("--anon-key");
    if (cfg.storageDir.isEmpty()) missing << QStringLiteral("--storage");
    if (cfg.jwtExpirySecs <= 0) missing << QStringLiteral("--jwt-expiry");
    return missing;
}

// Every open connection is a file: allow as many as the system lets this process have.
void raiseFileLimit()
{
    rlimit files{};
    // Only the soft limit is raised, up to the hard one, which a process may do without
    // privileges: soft 1024 and hard 4096 become 4096 and 4096. When the limits cannot be read or
    // are already equal, nothing changes.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

} // namespace

// Options are parsed and checked first, then the process is prepared (libsodium, file limit,
// allocator, folders), and only then is the server built and the event loop entered. The exit code
// tells two kinds of failure apart: 2 for the command line, including an unusable catalogue, and 1
// when libsodium or the server does not start.
int main(int argc, char **argv)
{
    // Has to exist before the event loop runs; declared first, it also outlives the server.
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // Looked for before parsing, because --help is not a registered option and parse() would
    // refuse it. This way it also works without the required options.
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        std::fputs(bc::cloud::usageLimitsHelp(), stdout);
        return 0;
    }
    QCommandLineParser p;
    addOptions(p);
    // parse() only reports an error, where process() would print its own text and exit; the usage
    // text and exit code 2 are chosen here.
    if (!p.parse(args)) {
        std::fprintf(stderr, "%s\n%s", qPrintable(p.errorText()), kUsage);
        return 2;
    }
    bc::cloud::CloudConfig cfg;
    readSettings(p, cfg);
    // Kept instead of acted on at once, so that bad limits and missing settings appear in one
    // message.
    const QStringList badLimits = readLimits(p, cfg);
    if (!readLibrary(p, cfg))
        return 2;
    const bool portOk = readListen(p, cfg);
    const QStringList missing = missingSettings(cfg, portOk) + badLimits;
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "bramblecrest-cloud: missing or invalid: %s\n%s", qPrintable(missing.join(QLatin1String(", "))), kUsage);
        return 2;
    }
    if (cfg.listenHost != QLatin1String("127.0.0.1") && cfg.listenHost != QLatin1String("localhost")) {
        std::fprintf(stderr, "bramblecrest-cloud: only loopback addresses are served\n");
        return 2;
    }
    // "localhost" passed the check above; from here on the server gets one numeric address, the
    // same one that is printed below.
    cfg.listenHost = QStringLiteral("127.0.0.1");
    // sodium_init() answers 0 on success and 1 when the library was already initialised, so only a
    // negative value is a failure. It has to come before other libsodium calls.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "bramblecrest-cloud: libsodium failed to start\n");
        return 1;
    }
    raiseFileLimit();
    // Buffers of a megabyte or more (answers, bodies) get pages of their own, given back to the
    // system as soon as they are freed, whichever thread made them. A fixed threshold also keeps
    // the allocator from raising it after the first large answer.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // mkpath() also creates missing parents and succeeds when the folder is already there, so a
    // restart changes nothing.
    QDir().mkpath(cfg.storageDir);
    if (!cfg.mailDir.isEmpty()) QDir().mkpath(cfg.mailDir);

    bc::cloud::CloudServer server(cfg);
    QString err;
    if (!server.start(&err)) {
        std::fprintf(stderr, "bramblecrest-cloud: %s\n", qPrintable(err));
        return 1;
    }
    std::printf("bramblecrest-cloud listening on http://127.0.0.1:%u\n", unsigned(server.port()));
    // Output to a pipe or file is fully buffered; without the flush, a program waiting for this
    // line to learn the port would not see it yet.
    std::fflush(stdout);
    return app.exec();
}
