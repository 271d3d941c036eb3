// The entry shared by the benchmarks that need only an application object (no widgets, no vault):
// the application, then every registered benchmark.
#pragma once

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace bc::bench {

inline int runCoreBenchmarks(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bc::bench
