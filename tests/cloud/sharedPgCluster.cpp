// bc_test_pg start|stop <state file>: the PostgreSQL cluster that the cloud tests of one ctest run
// share. Each test process makes its own database in it, copied from a template that already holds
// the server's schema, instead of making and starting a cluster of its own.
#include "cloudFixture.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || (args[1] != QLatin1String("start") && args[1] != QLatin1String("stop"))) {
        std::fprintf(stderr, "usage: bc_test_pg start|stop <state file>\n");
        return 2;
    }
    QString err;
    const bool ok = args[1] == QLatin1String("start") ? PgCluster::startShared(args[2], &err) : PgCluster::stopShared(args[2], &err);
    if (!ok) std::fprintf(stderr, "bc_test_pg %s: %s\n", qPrintable(args[1]), qPrintable(err));
    return ok ? 0 : 1;
}
