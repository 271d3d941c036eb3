// Borrowing a whole card into an empty open card, end to end: the source read (five vault reads), then
// the copy pass through the store's actions: 200 steps in one list write, 80 instruments added one by
// one, 20 pictures of 60 KB each read, written under the app data folder and added as media rows,
// and the text fields. Each iteration borrows into a fresh card of a new procedure; the time is the
// whole pass, awaited on the GUI thread's event loop (the file work runs on workers); gui_stall_ms is
// the longest stretch in which that loop did not turn during the pass.
#include "support/storePorts.h"
#include "catalogue/borrowVault.h"
#include "catalogue/ui/borrowPorts.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "media/mediaTestHost.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::catalogue;

namespace {

const QString kAccount = QStringLiteral("8a41d2c7-1f3b-4c5e-9d0a-6b7e8f9a0b1c");
// These sizes shape only what seedSource writes. The steps, instruments and pictures counters are
// read back from the store after a pass, so a pass that copied fewer rows shows there.
constexpr int kSteps = 200;
constexpr int kInstruments = 80;
constexpr int kPictures = 20;

// Fills the database once, before the first pass. The card to copy belongs to dr_src, while dr_me
// owns every card borrowed into, so the passes never write to their own source. It needs the
// database open and the data folder set.
void seedSource()
{
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    db::createProcedure({QStringLiteral("src"), QStringLiteral("knee"), QStringLiteral("Source card"), {}});
    db::createSurgeon({QStringLiteral("dr_src"), QStringLiteral("Source")});
    db::createSurgeon({QStringLiteral("dr_me"), QStringLiteral("Me")});
    db::ProcedureOverride o;
    o.setup = QStringLiteral("<p>Supine, bump under the ipsilateral hip, lateral post.</p>");
    o.draping = QStringLiteral("Impervious U-drape, extremity drape, stockinette.");
    o.table_type = QStringLiteral("Jackson");
    o.operative_note = QStringLiteral("<p>Standard medial parapatellar approach.</p>");
    o.postop = QJsonObject{{QStringLiteral("PT"), QStringLiteral("Day 0 weight bearing as tolerated")}};
    db::upsertOverride(QStringLiteral("src"), QStringLiteral("dr_src"), o);
    QList<db::ProcedureStep> steps;
    for (int i = 0; i < kSteps; ++i) {
        db::ProcedureStep s;
        // One arg() call replaces every %1, so i = 0 gives "Step 1: release, expose and protect
        // structure 1".
        s.step_text = QStringLiteral("<p>Step %1: release, expose and protect structure %1 before the next cut.</p>").arg(i + 1);
        s.comment = QStringLiteral("Watch for the vessels near structure %1.").arg(i + 1);
        steps << s;
    }
    db::upsertSteps(QStringLiteral("src"), QStringLiteral("dr_src"), steps);
    for (int i = 0; i < kInstruments; ++i)
        db::addInstrumentToProcedure(QStringLiteral("src"), QStringLiteral("dr_src"), QStringLiteral("Instrument %1").arg(i + 1));
    const QString folder = QDir(appDataDir()).filePath(QStringLiteral("procedure_media"));
    // QFile does not create missing folders, so the folder has to exist before the first picture
    // is opened for writing.
    QDir().mkpath(folder);
    for (int i = 0; i < kPictures; ++i) {
        // Each picture is 61440 random bytes with a .jpg name, not a decodable image: the pass is
        // measured on moving bytes, and the pictures differ from one another.
        QByteArray bytes(60 * 1024, '\0');
        for (auto &b : bytes)
            b = char(QRandomGenerator::global()->bounded(256));
        const QString path = QDir(folder).filePath(QStringLiteral("source_%1.jpg").arg(i));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        db::NewMedia m;
        m.procedureId = QStringLiteral("src");
        m.surgeonId = QStringLiteral("dr_src");
        m.filePath = path;
        m.fileName = QStringLiteral("picture_%1.jpg").arg(i);
        // Even pictures go to positioning and odd ones to procedure, ten of each with 20 pictures.
        m.context = i % 2 ? QStringLiteral("procedure") : QStringLiteral("positioning");
        db::addMedia(m);
    }
}

// The rows come in as a const list, so each one is copied into its record and the caller's list
// stays as it was.
template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// Ports and request are taken by value so that they live in the coroutine across its suspensions.
// The two pointers refer to the caller's locals, which must outlive the pass. The outcome is
// stored before the flag is set, so whoever sees done also sees a complete outcome.
QCoro::Task<void> runInto(BorrowPorts ports, BorrowRequest request, BorrowOutcome *out, bool *done)
{
    QCoro::Task<BorrowOutcome> running = runBorrowPass(std::move(ports), std::move(request));
    *out = co_await running;
    *done = true;
}

void BM_BorrowWholeCard(benchmark::State &state)
{
    int n = 0;
    double worstMs = 0;
    double worstStall = 0;
    int copiedSteps = 0;
    int copiedInstruments = 0;
    int copiedPictures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new id per pass (dst_1, dst_2 and so on) keeps a pass from landing on a card that an
        // earlier one filled.
        const QString procId = QStringLiteral("dst_%1").arg(++n);
        db::createProcedure({procId, QStringLiteral("knee"), QStringLiteral("Card %1").arg(n), {}});
        store::StoreState initial;
        initial.procedures = listOf(db::getProcedures());
        initial.surgeons = listOf(db::getSurgeons());
        initial.selectedProcId = procId;
        initial.activeSurgeonId = QStringLiteral("dr_me");
        auto services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        services->card.loadProcedureData(procId, QStringLiteral("dr_me"));
        media::SettingsMediaActions mediaActions(*services);
        state.ResumeTiming();

        // A clock of its own, because the benchmark reports an average over the passes while
        // worst_ms keeps the slowest single one.
        QElapsedTimer timer;
        timer.start();
        BorrowRequest request;
        // In the dialog this read runs on a worker; here it is timed with the pass but not as a stall.
        request.source = readBorrowSourceNow(QStringLiteral("src"), QStringLiteral("dr_src"));
        // Asks for every section the source has data for, which makes this a whole-card borrow.
        for (const auto &s : borrowSections())
            if (sectionHasData(s.key, request.source))
                request.sections << s.key;
        request.baseline = borrowCardFields(services->state());
        BorrowOutcome out;
        bool done = false;
        QEventLoop loop;
        // The longest stretch the GUI thread's event loop did not turn.
        QElapsedTimer sinceTick;
        sinceTick.start();
        double stall = 0;
        QTimer ticker;
        // A zero interval fires on each turn of the loop, so the gap between two ticks is how long
        // one turn held the thread: ticks at 2, 5 and 45 ms give a stall of 40. It also keeps the
        // waiting loop below turning while workers are busy, so idle waiting is not counted as a
        // stall.
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            stall = std::max(stall, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        ticker.start();
        // The pass runs inside this call until it first suspends. The ticker is already started,
        // so that stretch counts towards the first gap.
        runInto(programBorrowPorts(services->store, services->save, services->list, mediaActions), std::move(request), &out,
                &done);
        while (!done)
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        worstMs = std::max(worstMs, double(timer.nsecsElapsed()) / 1e6);
        ticker.stop();
        // The stretch from the last tick to the end of the pass has no tick to close it, so it is
        // added here.
        stall = std::max(stall, double(sinceTick.nsecsElapsed()) / 1e6);
        worstStall = std::max(worstStall, stall);

        state.PauseTiming();
        copiedSteps = int(services->state().steps->size());
        copiedInstruments = int(services->state().instruments->size());
        copiedPictures = int(services->state().media->size());
        // A stopped pass or a picture warning marks the run as failed with its text, so a partial
        // copy is not reported as a good time.
        if (out.stopped || !out.mediaWarning.isEmpty())
            state.SkipWithError((out.error + out.mediaWarning).toStdString().c_str());
        services.reset();
        state.ResumeTiming();
    }
    state.counters["worst_ms"] = worstMs;
    state.counters["gui_stall_ms"] = worstStall;
    state.counters["steps"] = copiedSteps;
    state.counters["instruments"] = copiedInstruments;
    state.counters["pictures"] = copiedPictures;
}
BENCHMARK(BM_BorrowWholeCard)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

// The folder and the host are declared outside the callback because it captures them by reference
// and the benchmarks use them after it returns; the folder, declared first, is removed last.
// Inside, the override precedes the calls to appDataDir(), and the database is opened before
// seeding.
int main(int argc, char **argv)
{
    QTemporaryDir dir;
    std::unique_ptr<test::FolderHost> host;
    return bench::runWidgetBenchmarks(argc, argv, {false, [&dir, &host] {
        setConfigOverride(cfg::dataDir, dir.path());
        host = std::make_unique<test::FolderHost>(appDataDir());
        db::initDB({db::kScopePersonal, {}, kAccount});
        seedSource();
    }});
}
