// One keystroke in a field of the open card, end to end through the store's save pipeline, in a vault
// of 5,000 cards (1,000 procedures x 5 surgeons, each card with encrypted fields and 50 steps) with a
// signed-in user's vault key: the store update seen by 200 bound selectors, the vault write (read the
// stored row, merge, encrypt and write the whole row), the debounced push rescheduled, and the undo
// entry merged while typing. Keystrokes come 150 ms apart on the fake clock; after every 40th the
// typist pauses 2 s so the push queues its outbox row (outside the timed part). Each keystroke is timed
// on its own; the counters give the median, the 99th percentile and the slowest in milliseconds.
#include "support/storePorts.h"
#include "benchStats.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/outbox.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "store/selectors.h"
#include "cardVaultSeed.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>

using namespace bc;
using namespace bc::store;

namespace {

const QString kAccount = QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");

using bench::kProcedures;
using bench::kSteps;
using bench::kSurgeons;
using bench::procedureId;
using bench::surgeonId;

template <class T> List<T> listOf(const QList<T> &rows)
{
    std::vector<Rec<T>> out;
    for (const T &r : rows)
        out.push_back(makeRec(r));
    return makeList(std::move(out));
}

using bc::bench::percentile;

void BM_KeystrokeInOpenCard(benchmark::State &state)
{
    FakeClock clock;
    setClock(&clock);
    StoreState initial;
    initial.authUser = makeRec(AuthUser{kAccount, QStringLiteral("a@b.c"), QStringLiteral("A"), {}});
    initial.isAuthenticated = true;
    initial.procedures = listOf(db::getProcedures());
    initial.surgeons = listOf(db::getSurgeons());
    initial.selectedProcId = procedureId(421);
    initial.activeSurgeonId = surgeonId(2);
    {
        StoreServices services(bc::test::testStorePorts(), initial);
        services.card.loadProcedureData(initial.selectedProcId, initial.activeSurgeonId);
        if (!services.state().loadedProcKey || !services.state().override) {
            state.SkipWithError("the card did not load");
            setClock(nullptr);
            return;
        }
        QWidget owner;
        int redraws = 0;
        for (int i = 0; i < 200; ++i) {
            if (i % 2)
                bindSelector(&owner, services.store, [](const StoreState &s) { return s.procedures; }, [&](const auto &) { ++redraws; }, false);
            else
                bindSelector(&owner, services.store, [](const StoreState &s) { return s.override; }, [&](const auto &) { ++redraws; }, false);
        }
        const QString base = services.state().override->setup;
        std::vector<double> ms;
        QElapsedTimer timer;
        int n = 0;
        for (auto _ : state) {
            const QString text = base + QString(QChar(u'a' + n % 26)).repeated(n % 40 + 1);
            timer.start();
            const bool saved = services.save.saveOverrideField(QStringLiteral("setup"), text);
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            benchmark::DoNotOptimize(saved);
            state.PauseTiming();
            clock.advance(++n % 40 == 0 ? 2000 : 150);
            state.ResumeTiming();
        }
        state.counters["median_ms"] = percentile(ms, 0.5);
        state.counters["p99_ms"] = percentile(ms, 0.99);
        state.counters["max_ms"] = percentile(ms, 1.0);
        state.counters["undo_entries"] = double(services.history().undoStack().size());
        state.counters["outbox_rows"] = double(db::getOutboxPendingCount());
        state.counters["redraws_per_key"] = double(redraws) / double(std::max(1, n));
    }
    setClock(nullptr);
}
BENCHMARK(BM_KeystrokeInOpenCard)->Iterations(4000)->Unit(benchmark::kMicrosecond);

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
