// The full backfill's start over a 5,000-card vault (field encryption on) against an empty cloud
// account on the stand-in: the longest gap of a 1 ms timer on the GUI thread while the run reads the
// vault and plans, and the run's wall time. The outbox port only counts, so the figure is the read and
// the plan. Starts its own throw-away PostgreSQL cluster and server.
#include "benchCloud.h"
#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/outbox.h"
#include "db/vaultCrypto.h"
#include "store/outboxPort.h"
#include "support/testUtil.h"
#include "sync/backfill.h"
#include "sync/cloudClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// Fills one vault of 40,000 step rows once, then times full backfill runs over it with a counting
// port and with the real outbox, beside a plain read of the same vault. The benchmarks share one
// static Setup, so whichever runs first pays for the filling, outside its timed loop. Stalls are
// measured alike throughout: a 1 ms timer on the main thread keeps the longest time between its
// own ticks, which grows whenever the event loop is held up. The outbox variant is registered
// last, so the entries it leaves queued are not there while the others run.
constexpr int kCards = 5000, kSteps = 8, kInstruments = 6, kImplants = 2;

// Extends the signed-in cloud client with a filled local vault for the same account. Trouble is
// reported through the inherited error, so a benchmark has to test that before it uses client,
// which stays null when the base constructor gave up early.
struct Setup : bc::bench::BenchCloud {
    Setup() : BenchCloud(QStringLiteral("backfillbench"))
    {
        if (!error.isEmpty())
            return;
        db::initDB({db::kScopePersonal, {}, account.id});
        // The key is requested and both waits are finished before the first row is written,
        // because the vault to be measured is one with field encryption on.
        db::setVaultKey(account.id);
        db::waitForVaultKey();
        runTask(db::vaultKeyReady());
        // Each card brings one procedure, one override, 8 steps, 6 instruments and 2 implants.
        // That is 18 items a card and 90,000 in all, committed once instead of once per call.
        db::withTransaction(db::getActiveDb(), [] {
            db::createSubspecialty({"bfs", "Bench", 0});
            db::createSurgeon({"bs1", "Dr Bench", "surgeon", QStringLiteral("bfs")});
            for (int g = 1; g <= kCards; ++g) {
                const QString proc = QStringLiteral("bf%1").arg(g);
                db::createProcedure({proc, "bfs", QStringLiteral("Procedure %1").arg(g), {}});
                db::ProcedureOverride card;
                card.setup = QStringLiteral("Supine, arm table, tourniquet %1").arg(g);
                db::upsertOverride(proc, "bs1", card);
                QList<db::ProcedureStep> steps;
                for (int k = 1; k <= kSteps; ++k) {
                    db::ProcedureStep s;
                    s.step_text = QStringLiteral("Incise along the medial border, protect the tendon, step %1 of card %2").arg(k).arg(g);
                    steps << s;
                }
                db::upsertSteps(proc, "bs1", steps);
                for (int k = 1; k <= kInstruments; ++k)
                    db::addInstrumentToProcedure(proc, "bs1", QStringLiteral("Retractor %1").arg(k), "Retractors");
                for (int k = 1; k <= kImplants; ++k) {
                    db::Implant implant;
                    implant.implant_name = QStringLiteral("Locking plate %1").arg(k);
                    db::addImplant(proc, "bs1", implant);
                }
            }
        });
    }
};

Setup &setup()
{
    // Built on the first call and kept until the process exits, so repetitions and later
    // benchmarks reuse the same rows and account.
    static Setup s;
    return s;
}

void BM_BackfillStartOverVault(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.error.isEmpty()) {
        state.SkipWithError(s.error.toUtf8().constData());
        return;
    }
    int entries = 0;
    BackfillPorts ports;
    ports.client = s.client.get();
    ports.syncEnabled = [] { return true; };
    ports.personalScopeSteady = [](const QString &) { return true; };
    // The lambda holds a reference to entries, which is declared before the ports and the
    // backfiller and so outlives both.
    ports.enqueue = [&entries](const QString &, const QString &, const QJsonObject &) { ++entries; };
    const auto backfiller = Backfiller::create(ports);
    qint64 longest = 0, wall = 0;
    for (auto _ : state) {
        entries = 0;
        QElapsedTimer gap, run;
        gap.start();
        run.start();
        QTimer ticker;
        ticker.setInterval(1);
        // restart() returns the time since the previous tick and begins the next gap in one call.
        // If the thread is held for 40 ms, the next tick reports about 40.
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
        ticker.start();
        const bool finished = runTask(backfiller->pushFullBackfill(s.account.id));
        ticker.stop();
        wall = run.elapsed();
        if (!finished) {
            state.SkipWithError("the backfill did not finish");
            return;
        }
    }
    state.counters["cards"] = kCards;
    state.counters["entries"] = entries;
    state.counters["longest_gui_gap_ms"] = double(longest);
    state.counters["run_ms"] = double(wall);
}
// Each of the three repetitions calls the function afresh, so longest and wall start again from 0
// and give separate figures. Real time is used because CPU time would leave out the waiting.
BENCHMARK(BM_BackfillStartOverVault)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole-vault read on the calling thread, as the backfill made it on the GUI thread before the
// read moved to a worker.
void BM_ReadLocalVaultOnThisThread(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.error.isEmpty()) {
        state.SkipWithError(s.error.toUtf8().constData());
        return;
    }
    int steps = 0;
    qint64 longest = 0;
    for (auto _ : state) {
        // Read from the event loop while the 1 ms timer runs, as the backfill's continuation did.
        QElapsedTimer gap;
        gap.start();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
        ticker.start();
        QEventLoop loop;
        // The read starts 5 ms into the loop, so the timer can tick first and the gap is counted
        // from shortly before the read.
        QTimer::singleShot(5, [&] {
            // 5,000 cards with 8 steps each should make the steps counter 40,000, a quick check
            // that the whole vault was read.
            steps = int(readLocalVault(s.account.id).steps.size());
            // Quitting 5 ms after the read, not at once, lets the overdue timer tick run and
            // record the stall before the loop ends.
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
        });
        loop.exec();
    }
    state.counters["steps"] = steps;
    state.counters["longest_gui_gap_ms"] = double(longest);
}
BENCHMARK(BM_ReadLocalVaultOnThisThread)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same run queueing its entries into the vault's outbox, as the program does (one run: the
// entries stay queued).
void BM_BackfillWithOutboxWrites(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.error.isEmpty()) {
        state.SkipWithError(s.error.toUtf8().constData());
        return;
    }
    BackfillPorts ports;
    ports.client = s.client.get();
    ports.syncEnabled = [] { return true; };
    ports.personalScopeSteady = [](const QString &) { return true; };
    // With the real store in place of the counter, the figures also take in the cost of the
    // writes.
    ports.enqueue = [](const QString &e, const QString &o, const QJsonObject &payload) { store::storeOutboxEntry(e, o, payload); };
    const auto backfiller = Backfiller::create(ports);
    qint64 longest = 0, wall = 0;
    for (auto _ : state) {
        QElapsedTimer gap, run;
        gap.start();
        run.start();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
        ticker.start();
        const bool finished = runTask(backfiller->pushFullBackfill(s.account.id));
        ticker.stop();
        wall = run.elapsed();
        if (!finished) {
            state.SkipWithError("the backfill did not finish");
            return;
        }
    }
    // Asked of the outbox itself, not counted in the port, so it is the total waiting there.
    state.counters["queued"] = double(db::getOutboxPendingCount());
    state.counters["longest_gui_gap_ms"] = double(longest);
    state.counters["run_ms"] = double(wall);
}
BENCHMARK(BM_BackfillWithOutboxWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
