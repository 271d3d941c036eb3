/*
 * Turns command-line options and environment variables into the numbers of a UsageLimits. One
 * table holds the option names and their smallest values; registration, the environment lookup and
 * the range check all draw on it. addUsageLimitOptions has to run before the parser processes its
 * arguments and readUsageLimits after that, since it asks the parser what was set. A refused value
 * leaves the field at its default and adds the option to the caller's list, so a single pass can
 * report several mistakes.
 */
#include "usageLimits.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <limits>

namespace bc::cloud {

namespace {

struct Option {
    const char *name;
    qint64 min;
};
// readUsageLimits picks entries by position, so a new option goes at the end, or the indexes there
// must shift with it. A minimum of 0 lets 0 be set explicitly.
const Option kOptions[] = {{"account-workers", 0},       {"account-pending", 1},     {"account-rate", 1},
                           {"account-burst", 1},         {"storage-quota-bytes", 0}, {"storage-delete-max", 1},
                           {"max-share-links", 0},       {"max-workspaces", 0},      {"max-workspace-name-chars", 1},
                           {"alert-mails-per-hour", 0},  {"realtime-join-ms", 10},   {"realtime-unjoined-max", 0}};

// The option's value, or the environment's BC_CLOUD_ACCOUNT_RATE (say) when it is not given.
template <class T> void readOne(const QCommandLineParser &p, const Option &o, T &field, QStringList &bad)
{
    const QString key = QString::fromLatin1(o.name);
    QByteArray text;
    if (p.isSet(key)) {
        text = p.value(key).toUtf8();
    } else {
        const QByteArray env = "BC_CLOUD_" + QByteArray(o.name).toUpper().replace('-', '_');
        text = qgetenv(env.constData());
        // An unset variable and an empty one look the same here and keep the default, while an
        // empty value on the command line goes on to the parse and is refused.
        if (text.isEmpty()) return;
    }
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    // The upper bound is that of the field's own type, so the cast below cannot wrap: 3000000000
    // is refused for an int field, whose maximum is 2147483647, but fits the qint64 quota.
    if (!ok || v < o.min || v > std::numeric_limits<T>::max()) {
        bad << QStringLiteral("--") + key;
        return;
    }
    field = T(v);
}

} // namespace

const char *usageLimitsHelp()
{
    return "Per account (each also read from BC_CLOUD_<OPTION NAME>, e.g. BC_CLOUD_ACCOUNT_RATE):\n"
           "  --account-workers N       requests of one account on workers at once [a quarter of --db-pool]\n"
           "  --account-pending N       requests of one account running or waiting; past it 429 [64]\n"
           "  --account-rate N          requests a second on average; past it 429 [100]\n"
           "  --account-burst N         requests in one burst [1000]\n"
           "  --storage-quota-bytes N   bytes stored; past it 413 [1073741824]\n"
           "  --storage-delete-max N    keys named by one storage delete [1000]\n"
           "  --max-share-links N       live share links [100]\n"
           "  --max-workspaces N        workspaces owned [50]\n"
           "  --max-workspace-name-chars N  a workspace's name and program name [200]\n"
           "  --alert-mails-per-hour N  security-alert mails [10]\n"
           "  --realtime-join-ms N      a realtime socket without a joined channel is closed after [10000]\n"
           "  --realtime-unjoined-max N realtime sockets without a joined channel [an eighth of --max-connections]\n";
}

void addUsageLimitOptions(QCommandLineParser &p)
{
    for (const Option &o : kOptions) p.addOption({QString::fromLatin1(o.name), {}, QStringLiteral("N")});
}

void readUsageLimits(const QCommandLineParser &p, UsageLimits &limits, QStringList &bad)
{
    readOne(p, kOptions[0], limits.accountWorkers, bad);
    readOne(p, kOptions[1], limits.accountPending, bad);
    readOne(p, kOptions[2], limits.accountRate, bad);
    readOne(p, kOptions[3], limits.accountBurst, bad);
    readOne(p, kOptions[4], limits.storageQuotaBytes, bad);
    readOne(p, kOptions[5], limits.storageDeleteMax, bad);
    readOne(p, kOptions[6], limits.maxShareLinks, bad);
    readOne(p, kOptions[7], limits.maxWorkspaces, bad);
    readOne(p, kOptions[8], limits.maxWorkspaceNameChars, bad);
    readOne(p, kOptions[9], limits.alertMailsPerHour, bad);
    readOne(p, kOptions[10], limits.realtimeJoinMs, bad);
    readOne(p, kOptions[11], limits.realtimeUnjoinedMax, bad);
}

} // namespace bc::cloud
