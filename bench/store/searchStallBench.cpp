// Search Everywhere over a vault of 20,000 preference cards (1,000 procedures x 20 surgeons, signed in
// so clinical text is stored encrypted): how long the GUI thread goes without running its event loop
// while a search runs. A 1 ms timer ticks on the GUI thread during the run; the longest gap between
// two ticks is the stall a user would feel (target: at most 16 ms). For contrast, the same run on the
// GUI thread itself (as an in-memory vault searches) is timed whole.
#include "support/storePorts.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "catalogue/searchActions.h"
#include "store/services.h"
#include "vaultBenchMain.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>

using namespace bc;

namespace {

// Compares a search started through the store with the same matcher run directly on the calling
// thread. Both benchmarks call openVault, which seeds the vault on its first call, and SearchRig
// puts wordSearch in place as the matcher. The worker benchmark starts a search, then spins an
// event loop whose timer both measures its own lateness and watches the store's loading flag to
// know when to stop. The idle benchmark runs that timer without a search, giving a baseline to
// read the other gaps against. The data directory is created in main, before the runner starts.
GlobalSearchHit procedureHit(const QString &id)
{
    GlobalSearchHit h;
    h.type = QStringLiteral("procedure");
    h.id = id;
    return h;
}


constexpr int kProcedures = 1000;
constexpr int kSurgeons = 20;
// Names both the vault scope and the key in openVault, so the two calls have to keep using the
// same value.
const QString kAccount = QStringLiteral("5b1e0c44-0000-4000-8000-0000000000aa");

// CPU time used by the calling thread, in ms.
double threadCpuMs()
{
    // The reading is a running total for whichever thread calls it, so it has meaning only as the
    // difference of two calls on one thread. A total of 2 s and 500,000,000 ns comes back as 2500.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Built on the first call and kept until the program exits, when QTemporaryDir removes the
// directory; the vault files therefore outlast every benchmark.
QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Joins sentence n and sentence n + 2, both modulo 5, so n = 3 gives the fourth and the first. The
// benchmarks search for "closure", which is in the last two sentences: it is found for every n
// except multiples of 5, or in four texts out of five. n must not be negative, as it becomes a
// list index.
QString prose(int n)
{
    static const QStringList sentences = {
        QStringLiteral("Supine on a radiolucent table with a bump under the ipsilateral hip."),
        QStringLiteral("Confirm the implant sizes on the templated films before the patient enters."),
        QStringLiteral("Protect the common peroneal nerve during the lateral release."),
        QStringLiteral("Irrigate with three litres of saline before closure."),
        QStringLiteral("Layered closure with barbed suture, skin staples."),
    };
    return sentences.at(n % sentences.size()) + u' ' + sentences.at((n + 2) % sentences.size());
}

void seed(const db::Connection &conn)
{
    // The rows are written with plain SQL, so each clinical text has to pass through this before
    // it is bound; names, categories and file names are bound as they are.
    auto enc = [](const QString &t) { return db::encryptValue(t); };
    // One transaction for the whole seed means one commit instead of one for each of several
    // hundred thousand inserts.
    db::withTransaction(conn, [&] {
        conn.execute(QStringLiteral("INSERT INTO subspecialties (id, name, sort_order) VALUES ('knee', 'Knee', 0)"));
        for (int s = 0; s < kSurgeons; ++s)
            conn.execute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES (?, ?)"),
                         {QStringLiteral("dr_%1").arg(s), QStringLiteral("Dr Surgeon %1").arg(s)});
        for (int i = 0; i < 200; ++i)
            conn.execute(QStringLiteral("INSERT INTO instruments (id, name, category) VALUES (?, ?, ?)"),
                         {i + 1, QStringLiteral("Instrument %1").arg(i), QStringLiteral("Tray %1").arg(i % 12)});
        qint64 mediaId = 1;
        for (int p = 0; p < kProcedures; ++p) {
            const QString proc = QStringLiteral("proc_%1").arg(p);
            conn.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name, sort_order) VALUES (?, 'knee', ?, ?)"),
                         {proc, QStringLiteral("Procedure %1").arg(p), p});
            conn.execute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, overview, indications) VALUES (?, ?, ?)"),
                         {proc, enc(prose(p)), enc(prose(p + 1))});
            for (int s = 0; s < kSurgeons; ++s) {
                const QString surgeon = QStringLiteral("dr_%1").arg(s);
                // A running card number, unique across the vault: procedure 2 with surgeon 3 gives
                // 2 * 20 + 3 = 43. It varies the texts, instruments and image names from card to
                // card.
                const int n = p * kSurgeons + s;
                conn.execute(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id, setup, draping, "
                                            "operative_note) VALUES (?, ?, ?, ?, ?)"),
                             {proc, surgeon, enc(prose(n)), enc(prose(n + 1)), enc(prose(n + 2))});
                for (int k = 0; k < 8; ++k)
                    conn.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, "
                                                "step_text) VALUES (?, ?, ?, ?)"),
                                 {proc, surgeon, k + 1, enc(prose(n + k))});
                // The ids stay within the 1 to 200 inserted above. Card 43 gets 102, 115, 128 and
                // 141; the offsets 0, 13, 26 and 39 differ modulo 200, so a card does not list the
                // same instrument twice.
                for (int k = 0; k < 4; ++k)
                    conn.execute(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, instrument_id, "
                                                "sort_order) VALUES (?, ?, ?, ?)"),
                                 {proc, surgeon, (n * 7 + k * 13) % 200 + 1, k});
                for (int k = 0; k < 2; ++k)
                    conn.execute(QStringLiteral("INSERT INTO implants (procedure_id, surgeon_id, implant_name, size, "
                                                "sort_order) VALUES (?, ?, ?, ?, ?)"),
                                 {proc, surgeon, enc(QStringLiteral("Component %1").arg(k)), enc(QStringLiteral("Size 3")), k});
                conn.execute(QStringLiteral("INSERT INTO media (id, procedure_id, surgeon_id, file_name, file_path, "
                                            "media_type, context) VALUES (?, ?, ?, ?, '', 'image', 'procedure')"),
                             {mediaId++, proc, surgeon, QStringLiteral("image_%1.png").arg(n)});
            }
        }
    });
}

void openVault()
{
    // The vault is opened again on each call, but the rows are written once per process; a second
    // seeding would insert the same ids again.
    static bool seeded = false;
    db::initDB({db::kScopePersonal, {}, kAccount});
    db::setVaultKey(kAccount);
    db::waitForVaultKey();
    db::encryptText(QStringLiteral("warm up")); // waits for the key
    if (seeded)
        return;
    QElapsedTimer t;
    t.start();
    seed(db::getActiveDb());
    // Empties the write-ahead log into the database file, so the searches don't start with the
    // whole seed still in the log.
    db::getActiveDb().execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Set only after the seed and checkpoint have returned, so an exception in either leaves it
    // false.
    seeded = true;
    std::fprintf(stderr, "seeded %d cards in %.1f s\n", kProcedures * kSurgeons, t.elapsed() / 1000.0);
}

// A stand-in matcher with the shape of the real one: every step, card and shared text looked at.
GlobalSearchResults wordSearch(const QString &query, const GlobalSearchCorpus &c)
{
    GlobalSearchResults r;
    const QString q = query.toLower();
    // The text test comes before the size test on purpose of cost: every step is still lowercased
    // and scanned once 200 hits are held. Swapping the two would make the matcher cheaper as soon
    // as the list filled up.
    for (const auto &s : c.steps)
        if (s.step_text.toLower().contains(q) && r.procedures.size() < 200)
            r.procedures.push_back(procedureHit(s.procedure_id));
    // The limit counts the step hits too: after 200 of those, at most 200 cards are added, after
    // 30 up to 370. A procedure appears once per matching row, not once overall.
    for (const auto &o : c.overrides)
        if (o.setup.toLower().contains(q) && r.procedures.size() < 400)
            r.procedures.push_back(procedureHit(o.procedure_id));
    return r;
}

// The store and its search runs, searching with the word matcher.
struct SearchRig {
    SearchRig()
    {
        store::StorePorts ports = bc::test::testStorePorts();
        // Reports cloud sync as switched off to the services built from these ports.
        ports.readCloudSyncSwitch = [] { return false; };
        services = std::make_unique<store::StoreServices>(ports);
        search = std::make_unique<catalogue::SearchActions>(*services);
        search->search = wordSearch;
    }
    // Declared before search, which is built on a reference to it: members are destroyed in
    // reverse order, so search goes first.
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<catalogue::SearchActions> search;
};

// The longest gap of a 1 ms GUI-thread timer while a search on the worker runs.
void BM_SearchOnWorkerGuiStall(benchmark::State &state)
{
    openVault();
    SearchRig rig;
    store::StoreServices *services = rig.services.get();
    double worstGap = 0;
    double runMs = 0;
    double startCall = 0;
    double guiCpuPerSecond = 0;
    int gapsOver16 = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QTimer tick;
        tick.setInterval(1);
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 maxGap = 0;
        int over = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            maxGap = std::max(maxGap, now - last);
            // The comparison adds 0 or 1. Ticks at 5 ms and 23 ms are 18 ms apart and count once;
            // a gap of exactly 16 ms does not count.
            over += now - last > 16'000'000;
            if (now - last > 16'000'000 && qEnvironmentVariableIsSet("BC_BENCH_TRACE"))
                std::fprintf(stderr, "gap %.1f ms ending at %.1f ms\n", (now - last) / 1e6, now / 1e6);
            last = now;
            // The end of the search is noticed on a tick, not signalled. This relies on
            // runGlobalSearch having set the loading flag by the time it returns; otherwise the
            // first tick would end the loop early.
            if (!store::sliceOf<catalogue::SearchState>(services->state())->globalSearchLoading)
                loop.quit();
        });
        // Started before the timer because the tick handler reads it.
        clock.start();
        const double cpuBefore = threadCpuMs();
        tick.start();
        rig.search->runGlobalSearch(QStringLiteral("closure"));
        // Time spent inside the starting call itself, which holds up the GUI thread before the
        // event loop runs.
        startCall = std::max(startCall, clock.nsecsElapsed() / 1e6);
        // Restarts the gap measurement here, so the starting call is reported under its own
        // counter and not as the first gap.
        last = clock.nsecsElapsed();
        loop.exec();
        runMs = clock.nsecsElapsed() / 1e6;
        // CPU time scaled to one second of wall time: 30 ms of CPU over a 600 ms run gives 50.
        guiCpuPerSecond = std::max(guiCpuPerSecond, (threadCpuMs() - cpuBefore) / (runMs / 1e3));
        // Covers the stretch from the last tick until the loop has returned, which no later tick
        // would measure.
        maxGap = std::max(maxGap, clock.nsecsElapsed() - last);
        worstGap = std::max(worstGap, maxGap / 1e6);
        gapsOver16 += over;
        if (!store::sliceOf<catalogue::SearchState>(services->state())->globalSearchResults)
            state.SkipWithError("no results stored");
    }
    // The gap, start call and CPU counters hold the worst iteration and the count of long gaps is
    // a sum over them all, while search_ms is the last iteration alone.
    state.counters["max_gui_gap_ms"] = worstGap;
    state.counters["search_ms"] = runMs;
    state.counters["start_call_ms"] = startCall;
    state.counters["gaps_over_16ms"] = gapsOver16;
    state.counters["gui_cpu_ms_per_s"] = guiCpuPerSecond;
}
BENCHMARK(BM_SearchOnWorkerGuiStall)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same timer with nothing running, for the machine's own scheduling noise.
void BM_IdleGuiTimerGap(benchmark::State &state)
{
    double worstGap = 0;
    double guiCpuPerSecond = 0;
    int gapsOver16 = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QTimer tick;
        tick.setInterval(1);
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 maxGap = 0;
        int over = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            maxGap = std::max(maxGap, now - last);
            over += now - last > 16'000'000;
            last = now;
            // Ends on the first tick past 3 seconds, so an iteration always runs slightly longer
            // than that.
            if (now > 3'000'000'000LL)
                loop.quit();
        });
        clock.start();
        const double cpuBefore = threadCpuMs();
        tick.start();
        loop.exec();
        guiCpuPerSecond = std::max(guiCpuPerSecond, (threadCpuMs() - cpuBefore) / (clock.nsecsElapsed() / 1e9));
        worstGap = std::max(worstGap, maxGap / 1e6);
        gapsOver16 += over;
    }
    state.counters["max_gui_gap_ms"] = worstGap;
    state.counters["gaps_over_16ms"] = gapsOver16;
    state.counters["gui_cpu_ms_per_s"] = guiCpuPerSecond;
}
BENCHMARK(BM_IdleGuiTimerGap)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same reads and match on the GUI thread: the stall the worker avoids.
void BM_SearchInPlace(benchmark::State &state)
{
    openVault();
    SearchRig rig;
    for (auto _ : state) {
        // Read anew in each iteration, so the time covers fetching the corpus as well as matching
        // it.
        std::optional<GlobalSearchCorpus> corpus = readSearchCorpus();
        benchmark::DoNotOptimize(wordSearch(QStringLiteral("closure"), *corpus));
    }
}
BENCHMARK(BM_SearchInPlace)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
