// Cold start of the program to its first painted main window, and its resident memory then.
// Each iteration starts a fresh process on the offscreen platform with an empty data folder.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <benchmark/benchmark.h>

// Starts the program as a child process, times each run from launch to exit, and averages the
// first-paint time and memory that the child prints about itself.
static void BM_ColdStartToFirstPaint(benchmark::State &state)
{
    double paintMs = 0, rssKb = 0;
    int runs = 0;
    for (auto _ : state) {
        QTemporaryDir data;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("BRAMBLECREST_DATA_DIR", data.path());
        // A new random name for each start keeps one run from sharing its instance name with
        // another.
        env.insert("BRAMBLECREST_INSTANCE_NAME", "bc-bench-" + QUuid::createUuid().toString(QUuid::Id128));
        env.insert("BRAMBLECREST_REPORT_FIRST_PAINT", "1");
        QProcess p;
        p.setProcessEnvironment(env);
        QElapsedTimer t;
        t.start();
        p.start(BC_PROGRAM_PATH, {});
        p.waitForFinished(30000);
        // Manual time is given in seconds, so 850 ms becomes 0.85.
        state.SetIterationTime(t.elapsed() / 1000.0);
        const QByteArray out = p.readAllStandardOutput();
        for (const QByteArray &kv : out.trimmed().split(' ')) {
            // The offsets 15 and 7 are the lengths of the prefixes. From "first_paint_ms=412
            // rss_kb=90112" come 412 and 90112, the latter shown as 88 MB. Other words are passed
            // over.
            if (kv.startsWith("first_paint_ms="))
                paintMs += kv.mid(15).toDouble();
            else if (kv.startsWith("rss_kb="))
                rssKb += kv.mid(7).toDouble();
        }
        ++runs;
    }
    state.counters["first_paint_ms"] = paintMs / std::max(1, runs);
    state.counters["rss_mb"] = rssKb / 1024.0 / std::max(1, runs);
}
BENCHMARK(BM_ColdStartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
