// Typing in the sidebar's procedure search over 5,000 procedures: one keystroke, from the key to the
// tree rebuilt and laid out, on the GUI thread. Run offscreen: QT_QPA_PLATFORM=offscreen.
#include "support/storePorts.h"
#include "catalogue/matcher.h"
#include "catalogue/searchActions.h"
#include "shell/procedureTreeModel.h"
#include "shell/ui/app.h"
#include "shell/ui/procedureTree.h"
#include "shell/ui/sidebar.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

// 5,000 procedures over 50 specialties put 100 in each.
constexpr int kSpecialties = 50;
constexpr int kProcedures = 5000;

// allOpen is stored for every specialty, so the same catalogue can be searched with its groups all
// open or all closed.
store::StoreState seededState(bool allOpen)
{
    static const QStringList first = {"Total", "Partial", "Revision", "Open", "Arthroscopic", "Percutaneous", "Primary", "Staged"};
    static const QStringList part = {"Knee", "Hip", "Shoulder", "Ankle", "Elbow", "Wrist", "Spine", "Femur", "Tibia", "Humerus"};
    static const QStringList kind = {"Arthroplasty", "Reconstruction", "Fixation", "Osteotomy", "Debridement", "Repair", "Fusion"};
    static const QStringList groups = {"", "", "Trauma", "Sports", ""};
    store::StoreState st;
    std::vector<store::Rec<db::Subspecialty>> specialties;
    QHash<QString, bool> open;
    for (int i = 0; i < kSpecialties; ++i) {
        const QString id = QStringLiteral("sp%1").arg(i);
        specialties.push_back(store::makeRec(db::Subspecialty{id, QStringLiteral("Specialty %1").arg(i), (i + 1) * 10, {}}));
        open.insert(id, allOpen);
    }
    std::vector<store::Rec<db::Procedure>> procedures;
    for (int i = 0; i < kProcedures; ++i) {
        db::Procedure p;
        p.id = QStringLiteral("p%1").arg(i);
        p.subspecialty_id = QStringLiteral("sp%1").arg(i % kSpecialties);
        // The index picks the words, so matches are spread out: 632 becomes "Total Knee
        // Arthroplasty 632" in sp32, and 840, where the three word cycles meet again, has the same
        // words in sp40.
        p.name = QStringLiteral("%1 %2 %3 %4").arg(first[i % first.size()], part[(i / 7) % part.size()], kind[(i / 3) % kind.size()]).arg(i);
        // Counts the procedure's place within its own specialty: i = 632 is the 13th in sp32 and
        // gets (12 + 1) * 10 = 130, so no two procedures of a specialty share an order.
        p.sort_order = (i / kSpecialties + 1) * 10;
        // The body part changes every 11 procedures, and an empty one is a procedure without a
        // body part. 632 / 11 = 57 and 57 % 5 = 2, so that one is in Trauma.
        p.body_part = groups[(i / 11) % groups.size()];
        procedures.push_back(store::makeRec(p));
    }
    st.subspecialties = store::makeList(std::move(specialties));
    st.procedures = store::makeList(std::move(procedures));
    st.openSpecialties = store::makeRec(open);
    st.selectedProcId = std::nullopt;
    return st;
}

// Shared by the two keystroke benchmarks. The sidebar is built from services and search, so both
// are declared before it and are destroyed after it.
void typeInSearch(benchmark::State &state, bool allOpen)
{
    store::StoreServices services(bc::test::testStorePorts(), seededState(allOpen));
    catalogue::SearchActions search(services);
    shell::Sidebar sidebar(shell::sidebarGroups(services, search));
    sidebar.resize(260, 900);
    sidebar.show();
    QApplication::processEvents();
    QLineEdit *box = sidebar.searchBox();
    const QString query = QStringLiteral("total knee arthroplasty");
    int at = 0;
    for (auto _ : state) {
        // After all 23 characters the box is emptied with the clock stopped, so clearing the
        // search and bringing back the full tree are not counted as a keystroke.
        if (at == query.size()) {
            state.PauseTiming();
            box->clear();
            QApplication::processEvents();
            at = 0;
            state.ResumeTiming();
        }
        QTest::keyClick(box, query[at].toLatin1());
        ++at;
        // Lay the tree out and paint what is visible, as the next frame would.
        sidebar.tree()->viewport()->repaint();
        // This runs inside the timed part, so tree work that the key leaves for the event loop
        // counts towards the keystroke.
        QApplication::processEvents();
    }
    // Without a parent index this counts top-level rows only. The run ends on the last letter of a
    // pass and the box is cleared only before a next key, so the count is for the whole query.
    state.counters["rows"] = double(sidebar.tree()->treeModel()->rowCount());
}

void BM_SidebarSearchKeystroke_GroupsClosed(benchmark::State &state) { typeInSearch(state, false); }
void BM_SidebarSearchKeystroke_AllGroupsOpen(benchmark::State &state) { typeInSearch(state, true); }
// 230 keys are ten passes over the 23-character query, here and in the benchmarks below, so each
// prefix length has equal weight.
BENCHMARK(BM_SidebarSearchKeystroke_GroupsClosed)->Unit(benchmark::kMillisecond)->Iterations(230);
BENCHMARK(BM_SidebarSearchKeystroke_AllGroupsOpen)->Unit(benchmark::kMillisecond)->Iterations(230);

// The filtering alone (the name matcher over every procedure), without the widgets.
void BM_SidebarSearchFilterOnly(benchmark::State &state)
{
    // Only the two lists are read from this state. The open flags are not passed to
    // buildProcedureTree(), so the argument does not change the result.
    const store::StoreState st = seededState(true);
    const QString query = QStringLiteral("total knee arthroplasty");
    int at = 1;
    for (auto _ : state) {
        const QString typed = query.left(at);
        auto tree = shell::buildProcedureTree(*st.subspecialties, *st.procedures, typed,
                                              [&typed](const QString &name) { return catalogue::procedureNameMatches(name, typed); });
        // The tree is not used afterwards, so this keeps the compiler from dropping the work being
        // timed.
        benchmark::DoNotOptimize(tree);
        // Runs through prefix lengths 1 to 23 and then back to 1, so the empty search, which would
        // filter nothing, is not measured.
        at = at == query.size() ? 1 : at + 1;
    }
}
BENCHMARK(BM_SidebarSearchFilterOnly)->Unit(benchmark::kMillisecond)->Iterations(230);

// The tree's own part: the same rebuild with a matcher that costs nothing.
void BM_SidebarSearchTreeOnly(benchmark::State &state)
{
    const store::StoreState st = seededState(true);
    const QString query = QStringLiteral("total knee arthroplasty");
    int at = 1;
    for (auto _ : state) {
        const QString typed = query.left(at);
        // The plain substring test still narrows the tree as the query grows. The gap to the
        // benchmark above is roughly the cost of procedureNameMatches(), as far as both accept the
        // same names.
        auto tree = shell::buildProcedureTree(*st.subspecialties, *st.procedures, typed,
                                              [&typed](const QString &name) { return name.contains(typed, Qt::CaseInsensitive); });
        benchmark::DoNotOptimize(tree);
        at = at == query.size() ? 1 : at + 1;
    }
}
BENCHMARK(BM_SidebarSearchTreeOnly)->Unit(benchmark::kMillisecond)->Iterations(230);

} // namespace

int main(int argc, char **argv) { return bench::runWidgetBenchmarks(argc, argv); }
