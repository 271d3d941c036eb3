// Search Everywhere on the GUI thread with a large result set (the search itself runs on a worker):
// the results landing in the store until the list is laid out and painted, and one keystroke in the
// box while they are shown. Run offscreen: QT_QPA_PLATFORM=offscreen.
#include "support/storePorts.h"
#include "catalogue/searchActions.h"
#include "core/clock.h"
#include "shell/ui/screenRegistry.h"
#include "shell/ui/searchEverywherePalette.h"
#include "store/services.h"
#include "store/slice.h"
#include "widgetBenchMain.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

// Makes each row when it is read, as the real search does.
class CountingSource : public GlobalSearchHits::Source {
public:
    GlobalSearchHit make(const GlobalSearchHits::Row &row) const override
    {
        GlobalSearchHit h;
        h.type = QStringLiteral("procedure");
        h.id = QString::number(row.index);
        h.title = QStringLiteral("Total Knee Arthroplasty %1").arg(row.index);
        h.subtitle = QStringLiteral("Dr. Ada Alder · Procedure Steps");
        h.procId = QStringLiteral("tka");
        return h;
    }
};

std::shared_ptr<const GlobalSearchResults> resultsOf(int rows)
{
    auto source = std::make_shared<CountingSource>();
    auto r = std::make_shared<GlobalSearchResults>();
    r->procedures = GlobalSearchHits(source);
    r->notes = GlobalSearchHits(source);
    r->procedures.reserve(size_t(rows));
    for (int i = 0; i < rows; ++i)
        r->procedures.pushRow(source.get(), 0, quint32(i));
    for (int i = 0; i < rows / 10; ++i)
        r->notes.pushRow(source.get(), 0, quint32(i));
    return r;
}

struct Panel {
    Panel()
    {
        setClock(&clock);
        window.resize(1024, 700);
        shell::ScreenContext context{services, nullptr, &window, nullptr};
        palette = new shell::SearchEverywherePalette(shell::searchEverywhereGroups(context, search), &window);
        palette->setGeometry(window.rect());
        window.show();
        search.setGlobalSearchOpen(true);
        clock.advance(shell::SearchEverywherePalette::kFocusDelayMs);
        palette->searchBox()->setText(QStringLiteral("knee"));
        QApplication::processEvents();
    }
    ~Panel() { setClock(nullptr); }
    void setResults(std::shared_ptr<const GlobalSearchResults> results)
    {
        services.store.set([&](store::StoreState &s) {
            store::updateSlice<catalogue::SearchState>(s, [&](catalogue::SearchState &g) {
                g.globalSearchQuery = QStringLiteral("knee");
                g.globalSearchLoading = false;
                g.globalSearchResults = std::move(results);
            });
        });
    }
    void paint()
    {
        palette->resultList()->viewport()->repaint();
        QApplication::processEvents();
    }

    FakeClock clock;
    store::StoreServices services{bc::test::testStorePorts()};
    catalogue::SearchActions search{services};
    QWidget window;
    shell::SearchEverywherePalette *palette = nullptr;
};

// The results of a run landing in the store, to the list laid out and painted.
void BM_SearchEverywhereResultsLand(benchmark::State &state)
{
    Panel panel;
    const auto a = resultsOf(int(state.range(0)));
    const auto b = resultsOf(int(state.range(0)));
    bool flip = false;
    for (auto _ : state) {
        panel.setResults(flip ? a : b);
        flip = !flip;
        panel.paint();
    }
    state.counters["rows"] = double(panel.palette->resultList()->model()->rowCount());
}
BENCHMARK(BM_SearchEverywhereResultsLand)->Arg(1000)->Arg(50000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(40);

// One key typed in the box while a large result set is shown (the quick actions follow the box at once).
void BM_SearchEverywhereKeystroke(benchmark::State &state)
{
    Panel panel;
    panel.setResults(resultsOf(int(state.range(0))));
    panel.paint();
    QLineEdit *box = panel.palette->searchBox();
    for (auto _ : state) {
        QTest::keyClick(box, 'e');
        panel.paint();
        state.PauseTiming();
        box->setText(QStringLiteral("knee"));
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SearchEverywhereKeystroke)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char **argv) { return bench::runWidgetBenchmarks(argc, argv); }
