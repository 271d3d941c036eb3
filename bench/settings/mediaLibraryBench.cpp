// The settings page's Media Library over a vault file of 5,000 media rows, each with a small local copy
// in the data folder. Measured: a whole load (the vault read and the 5,000 size reads on a worker, then
// the rows set, counted, the type list filled and the list painted), the GUI thread's share of it, and
// one keystroke in the search box (the filter over 5,000 rows and the list painted again), as wall time
// and as the GUI thread's CPU time (steady on a busy machine). Times in ms.
#include "support/storePorts.h"
#include "benchStats.h"
#include "widgetBenchMain.h"

#include "core/config.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/query.h"
#include "settings/mediaLibrary.h"
#include "settings/mediaLibraryActions.h"
#include "settings/ui/mediaLibrarySection.h"
#include "store/services.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QVBoxLayout>

using namespace bc;
using bc::bench::percentile;
using bc::bench::threadCpuMs;

namespace {

constexpr int kRows = 5000;

QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

void seed()
{
    setConfigOverride(cfg::dataDir, dataDir().path());
    db::initDB({db::kScopePersonal, {}, {}});
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    const QStringList procs = {QStringLiteral("Total Knee Arthroplasty"), QStringLiteral("ACL Reconstruction"),
                               QStringLiteral("Meniscus Repair"), QStringLiteral("Hip Arthroscopy"), QStringLiteral("Rotator Cuff Repair")};
    for (int p = 0; p < procs.size(); ++p)
        db::createProcedure({QStringLiteral("p%1").arg(p), QStringLiteral("knee"), procs[p], {}});
    const QStringList contexts = {QStringLiteral("procedure"), QStringLiteral("xray_preop"), QStringLiteral("stepimg_ab_1"),
                                  QStringLiteral("positioning"), QStringLiteral("technique_guide"), QStringLiteral("video")};
    const QStringList names = {QStringLiteral("knee_ap.png"), QStringLiteral("consent.pdf"), QStringLiteral("guide.docx"),
                               QStringLiteral("approach.mp4"), QStringLiteral("lateral.jpg")};
    const QString folder = QDir(dataDir().path()).filePath(QStringLiteral("bramblecrest_media"));
    QDir().mkpath(folder);
    db::dbExecute(QStringLiteral("BEGIN"));
    for (int i = 0; i < kRows; ++i) {
        db::NewMedia m;
        m.procedureId = QStringLiteral("p%1").arg(i % procs.size());
        m.fileName = QStringLiteral("%1_%2_%3").arg(1700000000000LL + i).arg(i).arg(names[i % names.size()]);
        m.filePath = QDir(folder).filePath(m.fileName);
        m.context = contexts[i % contexts.size()];
        if (i % 3 == 0)
            m.storagePath = QStringLiteral("u/p/c/") + m.fileName;
        QFile f(m.filePath);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(100 + i % 900, 'x'));
        db::addMedia(m);
    }
    db::dbExecute(QStringLiteral("COMMIT"));
}

struct Harness {
    store::StoreServices services{bc::test::testStorePorts()};
    QWidget window;
    settings::MediaLibrarySection *section = nullptr;

    Harness()
    {
        auto *layout = new QVBoxLayout(&window);
        section = new settings::MediaLibrarySection(services.store, std::make_unique<settings::MediaLibraryActions>(services));
        layout->addWidget(section);
        window.resize(1024, 900);
    }

    // Loads and paints; answers the GUI thread's CPU time spent.
    double load()
    {
        QEventLoop wait;
        QObject::connect(section, &settings::MediaLibrarySection::loaded, &wait, &QEventLoop::quit);
        const double cpu0 = threadCpuMs();
        if (!window.isVisible())
            window.show(); // the first show loads
        else
            section->reload();
        wait.exec();
        window.repaint();
        return threadCpuMs() - cpu0;
    }
};

void BM_MediaLibraryLoad(benchmark::State &state)
{
    Harness h;
    double guiMs = 0;
    for (auto _ : state)
        guiMs += h.load();
    state.counters["rows"] = double(h.section->model()->rows().size());
    state.counters["gui_thread_ms"] = benchmark::Counter(guiMs, benchmark::Counter::kAvgIterations);
}

void BM_MediaLibraryFilterKeystroke(benchmark::State &state)
{
    Harness h;
    h.load();
    std::vector<double> samples, cpu;
    const QStringList typed = {QStringLiteral("k"), QStringLiteral("kn"), QStringLiteral("kne"), QStringLiteral("knee"),
                               QStringLiteral("knee_"), QStringLiteral("knee"), QStringLiteral("kne"), QStringLiteral("kn"),
                               QStringLiteral("k"), QString()};
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const double cpu0 = threadCpuMs();
        h.section->searchBox()->setText(typed[i++ % typed.size()]);
        h.section->list()->viewport()->repaint();
        cpu.push_back(threadCpuMs() - cpu0);
        samples.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["max_ms"] = percentile(samples, 1.0);
    state.counters["cpu_p99_ms"] = percentile(cpu, 0.99);
}

} // namespace

BENCHMARK(BM_MediaLibraryLoad)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MediaLibraryFilterKeystroke)->Unit(benchmark::kMillisecond)->Iterations(200);

int main(int argc, char **argv)
{
    return bench::runWidgetBenchmarks(argc, argv, {true, seed});
}
