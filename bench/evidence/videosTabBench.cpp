// Opening the Videos tab of a busy procedure: 300 video links, 60 uploaded files of four surgeons and
// 11 recommended videos (read off the GUI thread). "open_*": from the tab switch to the end of a full
// paint of the window (the first batches of rows); "turn_*": each later turn of the event loop, while
// the other rows and the recommended videos arrive; "search_*": a search keystroke with its repaint.
// Milliseconds (median, 99th percentile, slowest).
#include "support/storePorts.h"
#include "benchStats.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "evidence/ui/videoScreens.h"
#include "evidence/ui/videosTab.h"
#include "evidence/videoActions.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::store;

namespace {

using bc::bench::percentile;

// Fills a fresh vault and a hand-built store state with one busy procedure, then drives the real
// card screen through repeated switches to the Videos tab. The helpers turn repository rows into
// store records and make the rows that the tab's recommended hook returns. Each iteration times
// the switch, the later event-loop turns and one search into three lists of milliseconds, then
// goes back to Overview with the timing paused. The data folder, clock and hooks are set before
// the screen exists, and the fake clock is removed after the services are gone.
template <class T> List<T> listOf(const QList<T> &rows)
{
    std::vector<Rec<T>> out;
    for (const T &r : rows)
        out.push_back(makeRec(r));
    return makeList(std::move(out));
}

// The fields vary with the index so the rows fall into different groups. Rows 0 to 7 are
// techniques and 8 to 10 talks, while 0, 3, 6 and 9 are approaches, so row 9 is both an approach
// and a talk.
std::vector<evidence::RecommendedVideo> recommendedRows()
{
    std::vector<evidence::RecommendedVideo> out;
    for (int i = 0; i < 11; ++i) {
        evidence::RecommendedVideo v;
        v.title = QStringLiteral("Recommended technique video %1 with a long descriptive title").arg(i + 1);
        v.url = QStringLiteral("https://videos.example.org/%1").arg(i);
        v.source = QStringLiteral("Example Journal");
        v.presenter = QStringLiteral("Dr Heron");
        v.year = QStringLiteral("2023");
        v.kind = i % 3 ? QStringLiteral("surgical technique") : QStringLiteral("approach");
        v.group = i >= 8 ? QStringLiteral("talk") : QStringLiteral("technique");
        out.push_back(v);
    }
    return out;
}

void BM_OpenVideosTab(benchmark::State &state)
{
    QTemporaryDir data;
    setConfigOverride(cfg::dataDir, data.path());
    FakeClock clock;
    setClock(&clock);
    db::initDB({db::kScopePersonal, {}, QStringLiteral("bench-user")});
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    for (int s = 0; s < 4; ++s)
        db::createSurgeon({QStringLiteral("dr_%1").arg(s), QStringLiteral("Surgeon %1").arg(s)});
    // Each surgeon gets 15 of the 60 rows, so most belong to someone other than the active dr_0.
    // Only the paths are recorded; no video file is written.
    for (int i = 0; i < 60; ++i)
        db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_%1").arg(i % 4),
                      data.filePath(QStringLiteral("bramblecrest_media/%1_case.mp4").arg(i)),
                      QStringLiteral("case_%1.mp4").arg(i), QStringLiteral("video"), std::nullopt});
    QJsonArray links;
    // The ids are whole numbers small enough for a double to hold exactly, so all 300 stay
    // distinct. Odd rows are YouTube links, and every third title is empty: row 0 is an untitled
    // plain link, row 3 an untitled YouTube one.
    for (int i = 0; i < 300; ++i)
        links.append(QJsonObject{{"id", 1700000000000.0 + i},
                                 {"url", i % 2 ? QStringLiteral("https://www.youtube.com/watch?v=id%1").arg(i)
                                               : QStringLiteral("https://example.org/video/%1").arg(i)},
                                 {"title", i % 3 ? QStringLiteral("Video link %1").arg(i) : QString()}});
    StoreState initial;
    initial.procedures = listOf(db::getProcedures());
    initial.surgeons = listOf(db::getSurgeons());
    initial.selectedProcId = QStringLiteral("tka");
    initial.activeSurgeonId = QStringLiteral("dr_0");
    initial.activeTab = QStringLiteral("Overview");
    db::SharedContent shared;
    shared.procedure_id = QStringLiteral("tka");
    shared.video_links = links;
    initial.sharedContent = makeRec(shared);
    initial.override = makeRec(db::ProcedureOverride{});
    // Both keys name the same procedure and surgeon as the selection, so the state describes the
    // card as already loaded.
    initial.loadedProcKey = CardKey{QStringLiteral("tka"), initial.activeSurgeonId};
    initial.contentKey = initial.loadedProcKey;
    {
        // The window is declared after the services and actions, so it and the screen inside it
        // are destroyed first, while the objects they were built from still exist.
        StoreServices services(bc::test::testStorePorts(), initial);
        media::SettingsMediaActions mediaActions(services);
        evidence::VideoActions videos(services);
        evidence::VideosTabHooks hooks;
        // This runs off the GUI thread, so it captures nothing and builds its rows afresh on each
        // call.
        hooks.recommended = [](const QString &) { return recommendedRows(); };
        hooks.openVideoWindow = [](const QString &, const QString &) {};
        evidence::registerVideosTab(videos, hooks);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *screen = new card::CardScreen(card::cardGroups(services, mediaActions), &window);
        layout->addWidget(screen);
        window.resize(1280, 900);
        window.show();
        // Lets the first show, layout and paint finish here, so they do not count towards the
        // first open.
        QApplication::processEvents();
        std::vector<double> open, arrive, search;
        for (auto _ : state) {
            QElapsedTimer t;
            t.start();
            services.nav.setTab(QStringLiteral("Videos"));
            // repaint() paints before it returns, where update() would only queue the work past
            // the reading of the clock.
            window.repaint();
            open.push_back(double(t.nsecsElapsed()) / 1e6);
            auto *tab = qobject_cast<evidence::VideosTab *>(screen->body());
            // The rows below the first batches, and the recommended rows: each turn of the event loop
            // timed on its own (the longest is what a user could feel).
            QElapsedTimer wait;
            wait.start();
            // Waits at least 300 ms even if the recommended rows come sooner, so that later rows
            // are caught too, and gives up after 10 s. Rows loaded at 40 ms end the wait at about
            // 300 ms; rows loaded at 700 ms end it then.
            while ((!tab->recommendedLoaded() || wait.elapsed() < 300) && wait.elapsed() < 10000) {
                t.restart();
                QApplication::processEvents(QEventLoop::AllEvents);
                arrive.push_back(double(t.nsecsElapsed()) / 1e6);
            }
            // Saves a picture of the first open only. It falls between the timed stretches, so the
            // counters leave it out.
            if (open.size() == 1 && qEnvironmentVariableIsSet("BC_BENCH_CANVAS"))
                window.grab().save(qEnvironmentVariable("BC_BENCH_CANVAS"));
            t.restart();
            tab->searchBox()->setText(QStringLiteral("1"));
            window.repaint();
            search.push_back(double(t.nsecsElapsed()) / 1e6);
            // Clearing the search and leaving the tab put the screen back where the next iteration
            // expects it.
            state.PauseTiming();
            tab->searchBox()->clear();
            services.nav.setTab(QStringLiteral("Overview"));
            QApplication::processEvents();
            // processEvents() called outside a running event loop leaves deferred deletions
            // waiting. Without this line widgets released with deleteLater() would pile up from
            // one iteration to the next.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            state.ResumeTiming();
        }
        state.counters["open_median_ms"] = percentile(open, 0.5);
        state.counters["open_p99_ms"] = percentile(open, 0.99);
        state.counters["open_max_ms"] = percentile(open, 1.0);
        state.counters["turn_max_ms"] = percentile(arrive, 1.0);
        state.counters["turn_p99_ms"] = percentile(arrive, 0.99);
        state.counters["search_median_ms"] = percentile(search, 0.5);
        state.counters["search_max_ms"] = percentile(search, 1.0);
    }
    setClock(nullptr);
}
// The count is fixed so that the percentiles rest on 20 opens. The benchmark's own time per
// iteration includes the wait of 300 ms or more, so the counters are the figures to read.
BENCHMARK(BM_OpenVideosTab)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
