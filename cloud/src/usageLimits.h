// What one account may use of the shared server: its share of the request workers, its request
// rate, its stored bytes, share links, workspaces and alert mails, plus the realtime rules that
// keep sockets without a signed-in user from taking the connection slots. The defaults are
// generous for one person's program; each is a setting (command line or environment).
#pragma once

#include <QStringList>

class QCommandLineParser;

namespace bc::cloud {

struct UsageLimits {
    int accountWorkers = 0;                          // requests of one account on workers at once (0: a quarter of the pool, at least 1)
    int accountPending = 64;                         // requests of one account running or waiting; past it 429
    int accountRate = 100;                           // requests a second one account may make on average...
    int accountBurst = 1000;                         // ...and in one burst
    qint64 storageQuotaBytes = 1024LL * 1024 * 1024; // bytes one account stores
    int storageDeleteMax = 1000;                     // keys named by one storage delete
    int maxShareLinks = 100;                         // live share links of one account
    int maxWorkspaces = 50;                          // workspaces one account owns
    int maxWorkspaceNameChars = 200;                 // a workspace's name and program name
    int alertMailsPerHour = 10;                      // security-alert mails to one account
    int realtimeJoinMs = 10000;                      // a realtime socket must have joined a channel by then
    int realtimeUnjoinedMax = 0;                     // sockets without a joined channel (0: an eighth of the connection limit)
};

// The options' help text, for the usage message.
const char *usageLimitsHelp();
void addUsageLimitOptions(QCommandLineParser &p);
// Reads the options (and, for those not given, BC_CLOUD_<NAME> from the environment); the bad
// ones are named in bad.
void readUsageLimits(const QCommandLineParser &p, UsageLimits &limits, QStringList &bad);

} // namespace bc::cloud
