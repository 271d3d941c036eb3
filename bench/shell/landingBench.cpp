// The procedures landing page over 2,000 procedures in 20 specialties and 300 surgeons: its first paint,
// and one search keystroke from the key to the next frame (and, separately, until every matching row
// is built). Run offscreen: QT_QPA_PLATFORM=offscreen.
#include "support/storePorts.h"
#include "shell/ui/procedureLanding.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

// Both counts below divide evenly by this one, so the modulo in seededState() gives each specialty
// 100 procedures and 15 surgeons with it as their primary.
constexpr int kSpecialties = 20;
constexpr int kProcedures = 2000;
constexpr int kSurgeons = 300;

// Names and ids are worked out from the index alone, so each run searches the same data.
store::StoreState seededState()
{
    static const QStringList first = {"Total", "Partial", "Revision", "Open", "Arthroscopic", "Percutaneous", "Primary", "Staged"};
    static const QStringList part = {"Knee", "Hip", "Shoulder", "Ankle", "Elbow", "Wrist", "Spine", "Femur", "Tibia", "Humerus"};
    static const QStringList kind = {"Arthroplasty", "Reconstruction", "Fixation", "Osteotomy", "Debridement", "Repair", "Fusion"};
    store::StoreState st;
    std::vector<store::Rec<db::Subspecialty>> specialties;
    for (int i = 0; i < kSpecialties; ++i)
        specialties.push_back(store::makeRec(db::Subspecialty{QStringLiteral("sp%1").arg(i), QStringLiteral("Specialty %1").arg(i),
                                                              (i + 1) * 10, {}}));
    std::vector<store::Rec<db::Procedure>> procedures;
    for (int i = 0; i < kProcedures; ++i) {
        db::Procedure p;
        p.id = QStringLiteral("p%1").arg(i);
        p.subspecialty_id = QStringLiteral("sp%1").arg(i % kSpecialties);
        // The word lists turn at different rates, so the words mix: i = 632 gives first[0],
        // part[90 % 10] and kind[210 % 7], which is "Total Knee Arthroplasty 632". The index at
        // the end keeps names unique. The three-string arg() fills %1 to %3 in one pass and leaves
        // %4 for the number.
        p.name = QStringLiteral("%1 %2 %3 %4").arg(first[i % first.size()], part[(i / 7) % part.size()], kind[(i / 3) % kind.size()]).arg(i);
        procedures.push_back(store::makeRec(p));
    }
    std::vector<store::Rec<db::Surgeon>> surgeons;
    for (int i = 0; i < kSurgeons; ++i) {
        db::Surgeon s;
        s.id = QStringLiteral("s%1").arg(i);
        s.name = QStringLiteral("Dr Surgeon %1").arg(i);
        s.primary_specialty_id = QStringLiteral("sp%1").arg(i % kSpecialties);
        // The second specialty is the next one along and wraps at the end: surgeon 19 has sp19 as
        // primary and sp0 here.
        s.subspecialty_ids = {QStringLiteral("sp%1").arg((i + 1) % kSpecialties)};
        surgeons.push_back(store::makeRec(s));
    }
    st.subspecialties = store::makeList(std::move(specialties));
    st.procedures = store::makeList(std::move(procedures));
    st.surgeons = store::makeList(std::move(surgeons));
    return st;
}

void BM_LandingFirstPaint(benchmark::State &state)
{
    store::StoreServices services(bc::test::testStorePorts(), seededState());
    for (auto _ : state) {
        // landingMemory() outlives the page, so it is reset each time; otherwise a page could
        // start from what the one before left there.
        shell::landingMemory() = {};
        auto *page = new shell::ProcedureLanding(services.store, services.nav, {});
        page->resize(1100, 800);
        page->show();
        // Paints at once instead of waiting for the event loop, so work queued for a later turn
        // stays out of the time.
        page->repaint();
        state.PauseTiming();
        // The page is on the heap so that its teardown can fall in the paused part.
        delete page;
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LandingFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(50);

// allRows: until every matching row is built, not only the first frame.
void typeInSearch(benchmark::State &state, bool allRows)
{
    store::StoreServices services(bc::test::testStorePorts(), seededState());
    shell::landingMemory() = {};
    shell::ProcedureLanding page(services.store, services.nav, {});
    page.resize(1100, 800);
    page.show();
    QApplication::processEvents();
    QLineEdit *box = page.searchBox();
    const QString query = QStringLiteral("total knee arthroplasty");
    int at = 0;
    for (auto _ : state) {
        // The query has 23 characters. After the last one the search is emptied off the clock, in
        // the box and in nav, so the next key is again the first letter.
        if (at == query.size()) {
            state.PauseTiming();
            box->clear();
            services.nav.setSidebarSearch({});
            QApplication::processEvents();
            at = 0;
            state.ResumeTiming();
        }
        QTest::keyClick(box, query[at].toLatin1());
        ++at;
        if (allRows)
            page.finishRows();
        page.repaint();
        state.PauseTiming();
        QApplication::processEvents(); // the pages of the last search go
        state.ResumeTiming();
    }
}
void BM_LandingSearchKeystroke(benchmark::State &state) { typeInSearch(state, false); }
void BM_LandingSearchKeystrokeAllRows(benchmark::State &state) { typeInSearch(state, true); }
// 92 keys are four full passes over the 23-character query, and the 46 below are two, so each
// prefix length has equal weight in the average.
BENCHMARK(BM_LandingSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(92);
BENCHMARK(BM_LandingSearchKeystrokeAllRows)->Unit(benchmark::kMillisecond)->Iterations(46);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv); }
