// The store's share of one keystroke in an open card, in a vault of 5,000 cards: the state update with
// 200 bound selectors, the undo entry (merged while typing), and a re-read of a 50-step list through
// the pointer-diffing list model; and a reorder of 5,000 rows in that model, alone and with a list view
// (with an open editor) attached.
#include "support/storePorts.h"
#include "store/pointerListModel.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QListView>
#include <QWidget>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <random>

using namespace bc::store;

namespace {

StoreState bigVault()
{
    StoreState s;
    std::vector<Rec<bc::db::Procedure>> procs;
    for (int i = 0; i < 5000; ++i) {
        bc::db::Procedure p;
        p.id = QStringLiteral("proc_%1").arg(i);
        p.name = QStringLiteral("Procedure %1").arg(i);
        p.subspecialty_id = QStringLiteral("sub_%1").arg(i % 12);
        procs.push_back(makeRec(p));
    }
    s.procedures = makeList(procs);
    std::vector<Rec<bc::db::ProcedureStep>> steps;
    for (int i = 0; i < 50; ++i) {
        bc::db::ProcedureStep st;
        st.id = i + 1;
        st.step_number = i + 1;
        st.step_text = QStringLiteral("Step text number %1 with some words").arg(i);
        steps.push_back(makeRec(st));
    }
    s.steps = makeList(steps);
    bc::db::ProcedureOverride o;
    o.procedure_id = "proc_1";
    o.surgeon_id = "dr_a";
    s.override = makeRec(o);
    s.selectedProcId = QStringLiteral("proc_1");
    s.activeSurgeonId = QStringLiteral("dr_a");
    return s;
}

void BM_KeystrokeStoreUpdateAndUndoEntry(benchmark::State &state)
{
    StoreServices services(bc::test::testStorePorts(), bigVault());
    QWidget owner;
    int redraws = 0;
    for (int i = 0; i < 200; ++i) {
        if (i % 2)
            bindSelector(&owner, services.store, [](const StoreState &s) { return s.procedures; }, [&](const auto &) { ++redraws; }, false);
        else
            bindSelector(&owner, services.store, [](const StoreState &s) { return s.override; }, [&](const auto &) { ++redraws; }, false);
    }
    qint64 now = 1'700'000'000'000;
    int n = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("Supine, bump under hip %1").arg(++n);
        services.store.set([&](StoreState &s) {
            auto row = *s.override;
            row.setup = text;
            s.override = makeRec(std::move(row));
        });
        UndoRecord r;
        r.label = QStringLiteral("Edit setup");
        r.scope = cardScope("proc_1", "dr_a");
        r.undo = [] {};
        r.redo = [] {};
        r.coalesceKey = QStringLiteral("override:proc_1:dr_a:setup");
        r.collapse = true;
        r.now = (now += 150);
        services.history().record(std::move(r));
    }
    state.counters["redraws_per_keystroke"] = double(redraws) / double(n);
}
BENCHMARK(BM_KeystrokeStoreUpdateAndUndoEntry)->Unit(benchmark::kMicrosecond);

void BM_StepListRereadThroughListModel(benchmark::State &state)
{
    const StoreState s = bigVault();
    PointerListModel<bc::db::ProcedureStep> model(
        [](const bc::db::ProcedureStep &st, int) { return QVariant(st.step_text); },
        [](const bc::db::ProcedureStep &st) { return QVariant(st.id); });
    model.setList(s.steps);
    int n = 0;
    for (auto _ : state) {
        // One step edited: a new list whose 49 other elements are the same objects.
        auto v = *model.list();
        auto edited = *v[size_t(n % 50)];
        edited.step_text += QLatin1Char('x');
        v[size_t(n % 50)] = makeRec(edited);
        ++n;
        model.setList(makeList(std::move(v)));
    }
}
BENCHMARK(BM_StepListRereadThroughListModel)->Unit(benchmark::kMicrosecond);

// Each iteration replaces 5,000 rows by the same elements in a fresh random order (keyed by id, as the
// step list is). range(0) = 1 attaches a list view with an open editor.
void BM_ReorderRowsInListModel(benchmark::State &state)
{
    constexpr int kRows = 5000;
    std::vector<Rec<bc::db::ProcedureStep>> rows;
    for (int i = 0; i < kRows; ++i) {
        bc::db::ProcedureStep st;
        st.id = i + 1;
        st.step_text = QStringLiteral("Step %1").arg(i + 1);
        rows.push_back(makeRec(st));
    }
    PointerListModel<bc::db::ProcedureStep> model(
        [](const bc::db::ProcedureStep &st, int) { return QVariant(st.step_text); },
        [](const bc::db::ProcedureStep &st) { return QVariant(st.id); });
    model.setList(makeList(rows));
    QListView view;
    if (state.range(0)) {
        view.setModel(&model);
        view.resize(400, 600);
        view.show();
        view.openPersistentEditor(model.index(kRows / 2));
        QApplication::processEvents();
    }
    std::mt19937 rng(7);
    for (auto _ : state) {
        state.PauseTiming();
        std::shuffle(rows.begin(), rows.end(), rng);
        auto next = makeList(rows);
        state.ResumeTiming();
        model.setList(next);
    }
    state.counters["moved"] = model.lastDiff().moved;
}
BENCHMARK(BM_ReorderRowsInListModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv); }
