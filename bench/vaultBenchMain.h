// The entry shared by the vault benchmarks: an application object, a quiet log (a fresh vault logs
// one warning per skipped seed insert), the given app data folder, then every registered benchmark.
#pragma once

#include "core/config.h"
#include "db/vault.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace bc::bench {

inline void quietLog(QtMsgType, const QMessageLogContext &, const QString &) {}

inline int runVaultBenchmarks(int argc, char **argv, const QString &dataDir)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietLog);
    setConfigOverride(cfg::dataDir, dataDir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    db::closeAllVaults();
    return 0;
}

} // namespace bc::bench
