// Start-up and card switching in a vault of 5,000 cards (1,000 procedures x 5 surgeons, each card
// with encrypted fields and 50 steps) for a signed-in user with a remembered session: initApp from a
// closed vault to the first card in the store (vault open, the six lists read, the last selection
// restored and its card read), with the resident memory after it; then switching between cards with
// setSelectedProc (surgeon choice, the card read, the remembered selection written). The sync
// machinery is absent (no pull), as on a device with cloud sync off. The content-fill index is read
// on its worker during the start (not counted); card switching runs with it in the store.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "benchStats.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "cardVaultSeed.h"
#include "store/services.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::store;

namespace {

const QString kAccount = QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");

using bench::kProcedures;
using bench::kSteps;
using bench::kSurgeons;
using bench::procedureId;
using bench::surgeonId;

double residentMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

using bc::bench::percentile;

LifecyclePorts remembered()
{
    static test::FakeSession session = [] {
        test::FakeSession s;
        s.account = AccountInfo{kAccount, QStringLiteral("a@b.c"), {}, {}, {}};
        s.signedIn = true;
        s.log.quiet = {QStringLiteral("readStoredSession"), QStringLiteral("readPendingShareToken")};
        return s;
    }();
    static test::FakeCloudAccount account = [] {
        test::FakeCloudAccount a;
        a.profile = QJsonObject{{"name", "A"}, {"role", "surgeon"}, {"terms_agreed_at", "x"}, {"disclaimer_agreed_at", "x"}};
        a.log.quiet = {QStringLiteral("readProfile")};
        return a;
    }();
    LifecyclePorts p = bc::test::testLifecyclePorts();
    p.session = &session;
    p.account = &account;
    return p;
}

void BM_StartUpToFirstCard(benchmark::State &state)
{
    FakeClock clock;
    setClock(&clock);
    std::vector<double> ms;
    bool shown = true;
    for (auto _ : state) {
        state.PauseTiming();
        db::closeAllVaults();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        StoreServices services{bc::test::testStorePorts()};
        // As in the program: the content-fill index is read on its worker, beside the start.
        services.fill.setReadOnWorker(true);
        AppLifecycle life(services, remembered());
        life.initApp();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        state.PauseTiming();
        services.fill.waitForWorker();
        state.ResumeTiming();
        shown = shown && services.state().loadedProcKey && services.state().steps->size() == size_t(kSteps);
    }
    if (!shown)
        state.SkipWithError("the first card was not shown");
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["rss_mb"] = residentMb();
    setClock(nullptr);
}
BENCHMARK(BM_StartUpToFirstCard)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SwitchCard(benchmark::State &state)
{
    FakeClock clock;
    setClock(&clock);
    {
        StoreServices services{bc::test::testStorePorts()};
        AppLifecycle life(services, remembered());
        life.initApp();
        std::vector<double> ms;
        int n = 0;
        bool loaded = true;
        for (auto _ : state) {
            const QString proc = procedureId((n * 37) % kProcedures);
            const QString surgeon = surgeonId(n % kSurgeons);
            QElapsedTimer timer;
            timer.start();
            life.setSelectedProc(proc, surgeon);
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            loaded = loaded && services.state().loadedProcKey && services.state().loadedProcKey->procId == proc;
            state.PauseTiming();
            clock.advance(2000); // the remembered-selection pushes run between switches
            ++n;
            state.ResumeTiming();
        }
        if (!loaded)
            state.SkipWithError("a card was not loaded");
        state.counters["median_ms"] = percentile(ms, 0.5);
        state.counters["p99_ms"] = percentile(ms, 0.99);
        state.counters["max_ms"] = percentile(ms, 1.0);
    }
    setClock(nullptr);
}
BENCHMARK(BM_SwitchCard)->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    return bench::runWidgetBenchmarks(argc, argv, {false, [&dir] {
        setConfigOverride(cfg::dataDir, dir.path());
        db::initDB({db::kScopePersonal, {}, kAccount});
        db::setVaultKey(kAccount);
        db::waitForVaultKey();
        db::encryptText(QStringLiteral("warm up")); // waits for the key
        bench::seedCardVault();
    }});
}
