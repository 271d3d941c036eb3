// The demo's work that grows with its data: the sample start up to the open card, installing the
// largest starter card, and loading 100 researched cards through the bundle engine.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "vaultBenchMain.h"

#include "core/clock.h"
#include "db/catalogueRepo.h"
#include "demo/demoActions.h"
#include "demo/researchedCatalog.h"
#include "demo/starterCards.h"
#include "store/services.h"
#include "store/startup.h"
#include "demo/researchedBundles.h"
#include "support/testUtil.h"

#include <QHash>
#include <QTemporaryDir>

using namespace bc;

namespace {

struct DemoStore {
    DemoStore()
    {
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        demo::DemoPorts dp;
        dp.readLocal = [this](const QString &k) { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        dp.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        dp.removeLocal = [this](const QString &k) { local.remove(k); };
        demo = std::make_unique<demo::DemoActions>(*services, dp);
        store::LifecyclePorts lp = bc::test::testLifecyclePorts();
        lp.demoStart = [this] { demo->start(); };
        lp.readLocal = dp.readLocal;
        lp.writeLocal = dp.writeLocal;
        lp.removeLocal = dp.removeLocal;
        life = std::make_unique<store::AppLifecycle>(*services, lp);
        demo->setLifecycle(life.get());
    }
    QHash<QString, QString> local;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<demo::DemoActions> demo;
    std::unique_ptr<store::AppLifecycle> life;
};

// --demo with "sample" chosen: a fresh in-memory vault, the sample library written, the lists read and
// the worked-up knee card open in the store.
void BM_DemoSampleStartToOpenCard(benchmark::State &state)
{
    for (auto _ : state) {
        DemoStore s;
        s.demo->chooseDemoMode(QString::fromLatin1(demo::kSampleMode));
        if (s.services->state().steps->size() != 13)
            state.SkipWithError("the sample card did not open");
    }
}
BENCHMARK(BM_DemoSampleStartToOpenCard)->Unit(benchmark::kMillisecond);

// The 155-step starter card into an empty vault, through the store's actions.
void BM_InstallLargestStarterCard(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        DemoStore s;
        s.demo->chooseDemoMode(QString::fromLatin1(demo::kBlankMode));
        state.ResumeTiming();
        const auto done = demo::installStarterCard(*s.services, s.life.get(), QStringLiteral("TKA robot"), QStringLiteral("Arthroplasty"));
        if (!done || s.services->state().steps->size() != 155)
            state.SkipWithError("the starter card was not installed");
    }
}
BENCHMARK(BM_InstallLargestStarterCard)->Unit(benchmark::kMillisecond);

// 100 researched cards of 12 steps each: 5 batches fetched (answered at once) and 100 bundles imported.
void BM_LoadHundredResearchedCards(benchmark::State &state)
{
    QTemporaryDir media;
    for (auto _ : state) {
        state.PauseTiming();
        DemoStore s;
        s.demo->chooseDemoMode(QString::fromLatin1(demo::kBlankMode));
        test::MadeUpCatalogue catalogue;
        formats::TemplatePorts ports;
        ports.appDataDir = media.path();
        QStringList ids;
        for (int i = 1; i <= 100; ++i)
            ids << QStringLiteral("rc-%1").arg(i);
        state.ResumeTiming();
        const demo::ResearchedLoadResult r =
            test::runTask(demo::loadResearchedCards(ids, {}, demo::researchedLoadPorts(catalogue.transport(), ports)));
        if (r.imported + r.updated != 100 || !r.failed.isEmpty())
            state.SkipWithError("not every card loaded");
    }
}
BENCHMARK(BM_LoadHundredResearchedCards)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    return bench::runVaultBenchmarks(argc, argv, data.path());
}
