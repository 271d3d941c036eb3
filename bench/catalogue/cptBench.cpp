// The CPT suggestions the add forms ask for on every keystroke (each prefix of a long catalogue name,
// timed one by one: median, 99th percentile and slowest in ms), and loading the whole catalogue into an
// empty vault through the store's structure actions (239 procedures, 9 specialties, each addition
// queued for a signed-in user's cloud).
#include "support/storePorts.h"
#include "benchStats.h"
#include "catalogue/cpt.h"
#include "catalogue/libraryLoad.h"
#include "core/clock.h"
#include "db/catalogueRepo.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "store/services.h"
#include "vaultBenchMain.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>

using namespace bc;

namespace {

using bc::bench::percentile;

// Times two catalogue operations and publishes the spread of the samples as counters. Each
// benchmark takes its own readings with a QElapsedTimer, gathers them as milliseconds in a vector
// and hands that to report once its loop ends. The suggestion benchmark needs no vault of its own,
// while the load benchmark builds and tears down a fresh one in every iteration with the
// framework's clock paused.
void report(benchmark::State &state, const std::vector<double> &ms)
{
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    // max_element on an empty vector returns end(), which must not be dereferenced, so no samples
    // reads as 0.
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

void BM_SuggestCptPerKeystroke(benchmark::State &state)
{
    const QString name = QStringLiteral("Hallux Valgus Correction — Lapidus Procedure with Tension Band Wiring of the Patella");
    // An untimed first call keeps any one-time set-up out of the samples.
    catalogue::suggestCptCodes(QStringLiteral("warm"));
    std::vector<double> ms;
    QElapsedTimer t;
    for (auto _ : state) {
        // Starts at one letter and includes the full name: 84 characters, so 84 samples per
        // iteration. The framework's own time therefore covers the whole name, the counters a
        // single prefix.
        for (int i = 1; i <= name.size(); ++i) {
            t.start();
            benchmark::DoNotOptimize(catalogue::suggestCptCodes(name.left(i)));
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    report(state, ms);
}
BENCHMARK(BM_SuggestCptPerKeystroke)->Unit(benchmark::kMillisecond);

void BM_LoadLibraryIntoEmptyVault(benchmark::State &state)
{
    const QString user = QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");
    FakeClock fake{1'700'000'000'000};
    setClock(&fake);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        db::closeAllVaults();
        QTemporaryDir dir;
        setConfigOverride(cfg::dataDir, dir.path());
        db::initDB({db::kScopePersonal, {}, user});
        // The load must start with no procedures or specialties, whatever initDB put there.
        db::dbExecute(QStringLiteral("DELETE FROM procedures"));
        db::dbExecute(QStringLiteral("DELETE FROM subspecialties"));
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{user, QStringLiteral("a@b.c"), QStringLiteral("A"), {}});
        initial.isAuthenticated = true;
        auto services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const auto result = catalogue::loadCatalogIntoVault(*services, catalogue::procedureNameCatalog());
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (result.imported != 239)
            state.SkipWithError("the load did not create 239 procedures");
        state.PauseTiming();
        // The services go before the vault they work on, and the vault closes before dir deletes
        // its files at the end of the body.
        services.reset();
        db::closeAllVaults();
        state.ResumeTiming();
    }
    // fake is a local, so the global clock must let go of it before this function returns.
    setClock(nullptr);
    report(state, ms);
}
BENCHMARK(BM_LoadLibraryIntoEmptyVault)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    return bench::runVaultBenchmarks(argc, argv, dir.path());
}
