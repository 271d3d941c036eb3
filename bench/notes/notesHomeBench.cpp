// The notebook's lists on the GUI thread for a large notebook (40 sections of 50 pages, 2,000 pages):
// the notes home's grid built again without a query (five pages a card) and for a query matching
// one page title in ten, and the sidebar's notes panel built again for a search.
#include "support/storePorts.h"
#include "db/vault.h"
#include "notes/ui/notesHome.h"
#include "notes/ui/notesSidebarPanel.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

constexpr int kSections = 40;
constexpr int kPagesEach = 50;

void fill(store::StoreServices &s)
{
    std::vector<store::Rec<db::NoteSection>> sections;
    std::vector<store::Rec<db::NotePage>> pages;
    for (int i = 0; i < kSections; ++i) {
        const QString id = QStringLiteral("ns_%1").arg(i);
        sections.push_back(store::makeRec(db::NoteSection{id, QStringLiteral("Section %1").arg(i), (i + 1) * 10, {}}));
        for (int j = 0; j < kPagesEach; ++j) {
            db::NotePage p;
            p.id = QStringLiteral("np_%1_%2").arg(i).arg(j);
            p.section_id = id;
            p.title = j % 10 == 0 ? QStringLiteral("Revision plan %1").arg(j) : QStringLiteral("Case review %1").arg(j);
            p.sort_order = (j + 1) * 10;
            pages.push_back(store::makeRec(p));
        }
    }
    s.store.set([&](store::StoreState &st) {
        st.noteSections = store::makeList(std::move(sections));
        st.notePages = store::makeList(std::move(pages));
    });
}

void homeRebuild(benchmark::State &state, const QString &query)
{
    store::StoreServices services{bc::test::testStorePorts()};
    fill(services);
    notes::NotesHome home(services.store, services.structure);
    home.resize(1640, 1000);
    home.show();
    home.searchBox()->setText(query);
    // The first slice alone (what blocks the GUI thread at once), then the whole grid filled in.
    double wholeMs = 0;
    for (auto _ : state) {
        home.rebuild();
        state.PauseTiming();
        QElapsedTimer whole;
        whole.start();
        while (home.filling())
            QCoreApplication::processEvents();
        wholeMs += double(whole.nsecsElapsed()) / 1e6;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["rest_filled_ms"] = benchmark::Counter(wholeMs, benchmark::Counter::kAvgIterations);
    state.counters["pages_shown"] = double(home.pageRows().size());
}

void BM_NotesHomeNoQuery(benchmark::State &state) { homeRebuild(state, QString()); }
void BM_NotesHomeQuery(benchmark::State &state) { homeRebuild(state, QStringLiteral("revision")); }

void BM_NotesSidebarSearch(benchmark::State &state)
{
    store::StoreServices services{bc::test::testStorePorts()};
    fill(services);
    notes::NotesSidebarPanel panel(services.store, services.structure);
    panel.resize(280, 900);
    panel.show();
    int i = 0;
    for (auto _ : state)
        panel.searchBox()->setText(++i % 2 ? QStringLiteral("revision") : QStringLiteral("revisio"));
}

} // namespace

BENCHMARK(BM_NotesHomeNoQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesHomeQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesSidebarSearch)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench::runWidgetBenchmarks(argc, argv, {true, [] { db::initMemoryVault(); }});
}
