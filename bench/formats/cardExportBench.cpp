// Exporting one card with 20 pictures of 12 MP (4000 × 3000 JPEG) as a Word document: the whole
// build (card read, pictures read and measured on the worker threads, the document text built there),
// and the GUI thread's longest stretch of work meanwhile, measured between the ticks of a 1 ms timer
// (as wall time and as the thread's own CPU time, which a loaded machine does not stretch).
#include "vaultBenchMain.h"

#include "benchStats.h"
#include "core/host.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "formats/cardExport.h"
#include "support/testUtil.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::formats;

namespace {

// Writes 20 generated pictures and a card that uses them, then times the export of that card while
// watching how long the calling thread is kept from its event loop. The host, the picture files
// and the runner in main all use the one temporary folder returned here. Each iteration starts a
// clock and a 1 ms timer, runs the export task to its end and checks the document. The host is
// installed before the card is seeded and removed before it goes out of scope.
QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

class BenchHost : public Host {
public:
    QString appDataDir() const override { return dataDir().path(); }
};

// A photo-like 12 MP JPEG: gradients and shapes with fine noise, about the size a phone's is.
QByteArray photo(int seed)
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    // The generator is never allowed to start at zero, since shifts and exclusive-ors would then
    // give zero for ever. A fixed start per seed makes the same picture on every run.
    quint32 x = 2463534242u + quint32(seed);
    for (int row = 0; row < image.height(); ++row) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(row));
        for (int col = 0; col < image.width(); ++col) {
            // One step per pixel, carried on from row to row so the noise does not repeat. Smooth
            // gradients alone would compress to a much smaller JPEG.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // The low five bits give noise from -16 to 15. At column 3999 the red base is 249, so
            // +15 makes 264, which the clamp brings to 255; at column 0, -16 is brought up to 0.
            const int n = int(x & 31) - 16;
            line[col] = qRgb(std::clamp(col / 16 + n, 0, 255), std::clamp(row / 12 + n, 0, 255), std::clamp(128 + seed * 5 + n, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// Runs its work once per process, because the benchmark library may call the benchmark function
// more than once and the rows must not be added again.
void seedCard()
{
    static bool seeded = false;
    if (seeded)
        return;
    seeded = true;
    db::initDB({db::kScopePersonal, {}, QStringLiteral("bench-card-export")});
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("Total Knee Arthroplasty"), {}});
    db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("Avery Stone")});
    QList<db::ProcedureStep> steps;
    for (int i = 0; i < 20; ++i) {
        db::ProcedureStep s;
        s.step_text = QStringLiteral("Step %1 of the arthroplasty").arg(i + 1);
        steps << s;
    }
    db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), steps);
    const QStringList contexts = {QStringLiteral("positioning"), QStringLiteral("xray_preop"), QStringLiteral("case_cart"),
                                  QStringLiteral("implant"), QStringLiteral("steps_reference")};
    qint64 total = 0;
    for (int i = 0; i < 20; ++i) {
        const QByteArray bytes = photo(i);
        total += bytes.size();
        const QString path = QDir(dataDir().path()).filePath(QStringLiteral("photo_%1.jpg").arg(i));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // Closing flushes the bytes to disk before the row that points at them is added.
        f.close();
        // The remainder spreads the pictures evenly: four in each of the five contexts.
        db::addMedia({QStringLiteral("tka"), {}, QStringLiteral("dr_a"), path, QStringLiteral("photo_%1.jpg").arg(i), contexts[i % 5], {}});
    }
    qInfo("20 pictures, %lld MB in all", total / (1024 * 1024));
}

void BM_ExportCardWith20Pictures(benchmark::State &state)
{
    BenchHost host;
    Host::setInstance(&host);
    seedCard();
    const db::Procedure procedure = *db::getProcedureById(QStringLiteral("tka"));
    db::Surgeon surgeon;
    surgeon.id = QStringLiteral("dr_a");
    surgeon.name = QStringLiteral("Avery Stone");
    std::vector<double> totals;
    double longestWall = 0;
    double longestBusy = 0;
    std::vector<double> busyByRun;
    qint64 bytes = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // Sets the overall maximum aside so that this run measures its own. With 9 ms before and 4
        // ms now, 4 goes into the list and the maximum is then put back to 9.
        const double busyBefore = longestBusy;
        longestBusy = 0;
        qint64 lastTick = 0;
        double lastCpu = bench::threadCpuMs();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        // A tick can only be handled when the thread is back in its event loop, so the time
        // between two ticks shows how long other work held it. Ticks handled at 3 and 45 ms give a
        // gap of 42. The first gap counts from the start of the clock.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longestWall = std::max(longestWall, double(now - lastTick));
            lastTick = now;
            const double cpu = bench::threadCpuMs();
            longestBusy = std::max(longestBusy, cpu - lastCpu);
            lastCpu = cpu;
        });
        ticker.start();
        const QByteArray doc = test::runTask(exportCardDocument(procedure, surgeon, allExportSections()));
        totals.push_back(double(clock.nsecsElapsed()) / 1e6);
        ticker.stop();
        busyByRun.push_back(longestBusy);
        longestBusy = std::max(longestBusy, busyBefore);
        bytes = doc.size();
        // An export that dropped pictures would look fast, so the run is marked as failed unless
        // all 20 are there.
        if (doc.count("<img ") != 20)
            state.SkipWithError("not every picture reached the document");
    }
    state.counters["total_ms_median"] = bench::percentile(totals, 0.5);
    state.counters["gui_longest_gap_ms"] = longestWall;
    state.counters["gui_longest_busy_ms"] = longestBusy;
    // After the first run, whose longest stretch includes loading the picture plugins and type tables.
    state.counters["gui_longest_busy_warm_ms"] = busyByRun.size() > 1 ? *std::max_element(busyByRun.begin() + 1, busyByRun.end()) : 0;
    state.counters["document_mb"] = double(bytes) / (1024 * 1024);
    Host::setInstance(nullptr);
}
// Five runs leave four for the warm figure, which skips the first.
BENCHMARK(BM_ExportCardWith20Pictures)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
