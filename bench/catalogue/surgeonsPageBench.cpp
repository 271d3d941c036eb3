// Typing in the Surgeons page's search over 1,000 surgeons: one keystroke, from the key to the grid
// filtered, laid out and painted, on the GUI thread; the first showing of the page; and the filter
// alone. Run offscreen: QT_QPA_PLATFORM=offscreen.
#include "support/storePorts.h"
#include "catalogue/surgeonSheet.h"
#include "catalogue/ui/surgeonsView.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

// Puts the real Surgeons view over a store of generated surgeons and measures how it answers
// input. seededState makes the data, and Page owns the services and the view and brings the view
// on screen. The widget benchmarks drive the search box and then call repaint and processEvents,
// so that painting and queued work fall within the step that caused them. The filter benchmark
// uses the same data without any widget.
constexpr int kSurgeons = 1000;

// A repository that is never asked: no surgeon is viewed.
class NoRepository final : public catalogue::SurgeonSheetRepository {
public:
    // Calls done before returning, with both optionals empty, so a caller never waits on the event
    // loop for an answer.
    void getOverride(const QString &, const QString &, ReadDone done) override { done(std::nullopt, std::nullopt); }
    void upsertOverride(const QString &, const QString &, const db::ProcedureOverride &, WriteDone done) override
    {
        done(std::nullopt);
    }
    void queueOverridePush(const QJsonObject &) override {}
    void saveOverrideForSurgeon(const QString &, const QJsonObject &, SaveDone done) override { done(false, std::nullopt); }
    void refreshStarsFor(const QStringList &) override {}
};

// Uses no random source, so every run and every benchmark here gets the same surgeons.
store::StoreState seededState()
{
    static const QStringList first = {"Avery", "Blake", "Casey", "Devon", "Emery", "Finley", "Harper", "Jordan", "Kai", "Logan"};
    static const QStringList last = {"Stone", "Moreno", "Okafor", "Nguyen", "Larsen", "Patel", "Silva", "Brooks", "Haddad", "Kowalski",
                                     "Marsh", "Ferreira"};
    store::StoreState st;
    std::vector<store::Rec<db::Subspecialty>> specialties;
    for (int i = 0; i < 12; ++i)
        specialties.push_back(store::makeRec(db::Subspecialty{QStringLiteral("sp%1").arg(i), QStringLiteral("Specialty %1").arg(i), i * 10, {}}));
    std::vector<store::Rec<db::Surgeon>> surgeons;
    for (int i = 0; i < kSurgeons; ++i) {
        db::Surgeon s;
        s.id = QStringLiteral("s%1").arg(i);
        // The first name changes with every i and the last name every seven, so the pairings vary;
        // the number keeps each name unique. For i = 58: first[8], last[8] and 58 give "Dr Kai
        // Haddad 58".
        s.name = QStringLiteral("Dr %1 %2 %3").arg(first[i % first.size()], last[(i / 7) % last.size()]).arg(i);
        // Every third surgeon stays without a specialty. As multiples of 3 are left out, sp0, sp3,
        // sp6 and sp9 get nobody: i = 5 goes to sp5, i = 13 to sp1, i = 12 to none.
        if (i % 3)
            s.primary_specialty_id = QStringLiteral("sp%1").arg(i % 12);
        surgeons.push_back(store::makeRec(s));
    }
    st.subspecialties = store::makeList(std::move(specialties));
    st.surgeons = store::makeList(std::move(surgeons));
    return st;
}

// Member order matters: members are destroyed in reverse, so the view goes before the services it
// was built on. Keep view declared after services.
struct Page {
    store::StoreServices services{bc::test::testStorePorts(), seededState()};
    NoRepository repo;
    std::unique_ptr<catalogue::SurgeonsView> view;
    void show()
    {
        view = std::make_unique<catalogue::SurgeonsView>(
            catalogue::SurgeonsGroups{services.store, services.nav, services.structure},
            std::make_unique<NoRepository>());
        view->resize(1024, 700);
        view->show();
        // repaint paints at once instead of queuing a paint event; processEvents then runs what
        // showing the view left in the queue.
        view->repaint();
        QApplication::processEvents();
    }
};

void BM_SurgeonsSearchKeystroke(benchmark::State &state)
{
    Page page;
    page.show();
    QLineEdit *box = page.view->page()->searchBox();
    const QString query = QStringLiteral("dr kai haddad 9");
    int at = 0;
    for (auto _ : state) {
        // All 15 characters are typed, so the box is emptied off the clock and typing starts over.
        // The events are drained here too, or the unfiltered grid's work would land in the next
        // keystroke.
        if (at == query.size()) {
            state.PauseTiming();
            box->clear();
            QApplication::processEvents();
            at = 0;
            state.ResumeTiming();
        }
        // Sends a real key press and release to the box, so its own input handling is part of the
        // time. toLatin1 loses nothing because the query is plain ASCII.
        QTest::keyClick(box, query[at].toLatin1());
        ++at;
        // Lay out and paint what is visible, as the next frame would.
        page.view->repaint();
        QApplication::processEvents();
    }
    // Counts the card widgets that exist under the grid after the last keystroke, at any depth.
    state.counters["cards_made"] = double(page.view->page()->grid()->findChildren<QWidget *>(QStringLiteral("surgeonCard")).size());
}
// 240 keystrokes are 16 full passes over the 15-character query, so each prefix weighs the same
// and the run ends with the whole query in the box.
BENCHMARK(BM_SurgeonsSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(240);

// Clearing the box after a narrow search: every surgeon comes back at once (the worst keystroke).
void BM_SurgeonsSearchClear(benchmark::State &state)
{
    Page page;
    page.show();
    QLineEdit *box = page.view->page()->searchBox();
    for (auto _ : state) {
        state.PauseTiming();
        box->setText(QStringLiteral("haddad 99"));
        // Finishes the narrowing before the clock resumes, so that only the clearing is timed.
        QApplication::processEvents();
        state.ResumeTiming();
        box->clear();
        page.view->repaint();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_SurgeonsSearchClear)->Unit(benchmark::kMillisecond)->Iterations(60);

// The page built and first painted with 1,000 surgeons.
void BM_SurgeonsPageFirstShow(benchmark::State &state)
{
    for (auto _ : state) {
        // Constructing Page seeds the store, so that work is timed along with the view.
        Page page;
        page.show();
        state.PauseTiming();
        // Destroys the view while the clock is paused, since its teardown is not part of a first
        // showing.
        page.view.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SurgeonsPageFirstShow)->Unit(benchmark::kMillisecond)->Iterations(20);

// The filter alone.
void BM_SurgeonsFilterOnly(benchmark::State &state)
{
    const store::StoreState st = seededState();
    const QString query = QStringLiteral("dr kai haddad 9");
    int at = 1;
    for (auto _ : state) {
        auto shown = catalogue::filterSurgeonsByName(*st.surgeons, query.left(at));
        benchmark::DoNotOptimize(shown);
        // Cycles the prefix length through 1 to 15 and never passes an empty query: 14 goes to 15,
        // then 15 back to 1.
        at = at == query.size() ? 1 : at + 1;
    }
}
BENCHMARK(BM_SurgeonsFilterOnly)->Unit(benchmark::kMicrosecond)->Iterations(1000);

} // namespace

int main(int argc, char **argv) { return bench::runWidgetBenchmarks(argc, argv); }
