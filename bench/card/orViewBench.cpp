// The card's OR view on a card of 200 steps (some critical, highlighted or with a note): opening it
// (the store's mode turns to "or" and the screen builds the view; the rows below the first screenful
// are built on the turns after the first paint) and ticking one step once every row is there, each
// timed from the store change to the end of the window's next paint. Counters give the median, the 99th
// percentile and the slowest in milliseconds.
#include "support/storePorts.h"
#include "benchStats.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "card/ui/orView.h"
#include "core/clock.h"
#include "core/theme.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::store;

namespace {

// Notes when the window has painted after start(): the update request is delivered again from
// inside the filter, so the time is taken after the paint.
class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget *window) : window_(window) { window->installEventFilter(this); }
    qint64 paintedAt = -1;
    QElapsedTimer clock;
    std::function<bool()> ready = [] { return true; };
    void start()
    {
        paintedAt = -1;
        clock.start();
    }

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o != window_ || e->type() != QEvent::UpdateRequest || inside_)
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(window_, e);
        inside_ = false;
        if (paintedAt < 0 && ready())
            paintedAt = clock.nsecsElapsed();
        return true;
    }

private:
    QPointer<QWidget> window_;
    bool inside_ = false;
};

template <class T> List<T> listOf(std::vector<T> rows)
{
    std::vector<Rec<T>> out;
    for (T &r : rows)
        out.push_back(makeRec(std::move(r)));
    return makeList(std::move(out));
}

using bc::bench::percentile;

StoreState cardOf200Steps()
{
    StoreState s;
    db::Procedure p;
    p.id = QStringLiteral("p0");
    p.subspecialty_id = QStringLiteral("knee");
    p.name = QStringLiteral("Total knee arthroplasty");
    s.procedures = listOf<db::Procedure>({p});
    db::Surgeon surgeon;
    surgeon.id = QStringLiteral("dr_a");
    surgeon.name = QStringLiteral("A");
    s.surgeons = listOf<db::Surgeon>({surgeon});
    s.activeSurgeonId = QStringLiteral("dr_a");
    s.selectedProcId = QStringLiteral("p0");
    std::vector<db::ProcedureStep> steps;
    for (int i = 0; i < 200; ++i) {
        db::ProcedureStep st;
        st.id = i + 1;
        st.step_number = i + 1;
        st.step_text = QStringLiteral("Step %1: expose, protect the soft tissue, confirm the landmark").arg(i + 1);
        st.is_critical = i % 17 == 0;
        st.is_highlighted = i % 23 == 0;
        st.comment = i % 9 == 0 ? QStringLiteral("Watch the vessel here") : QString();
        steps.push_back(st);
    }
    s.steps = listOf(std::move(steps));
    db::ProcedureOverride o;
    o.selected_position = QStringLiteral("Supine");
    o.table_type = QStringLiteral("Flat Top");
    o.tourniquet = 1;
    o.setup = QStringLiteral("<p>Foot holder at 90°</p>");
    o.postop = QJsonObject{{"weightbearing", "WBAT"}, {"DVT", "Aspirin"}};
    s.override = makeRec(o);
    db::SharedContent shared;
    shared.indications = QStringLiteral("<p>End-stage arthritis</p>");
    s.sharedContent = makeRec(shared);
    s.loadedProcKey = CardKey{QStringLiteral("p0"), s.activeSurgeonId};
    s.contentKey = s.loadedProcKey;
    return s;
}

struct Screen {
    explicit Screen(StoreState initial) : services({}, std::move(initial)), media(services)
    {
        auto *layout = new QVBoxLayout(&window);
        screen = new card::CardScreen(card::cardGroups(services, media), &window);
        layout->addWidget(screen);
        window.resize(1280, 900);
        window.show();
        QApplication::processEvents();
    }
    void settle()
    {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    StoreServices services{bc::test::testStorePorts()};
    media::SettingsMediaActions media;
    QWidget window;
    card::CardScreen *screen = nullptr;
};

void report(benchmark::State &state, const std::vector<double> &ms)
{
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
}

void BM_OrViewOpen(benchmark::State &state)
{
    FakeClock clock;
    setClock(&clock);
    {
        Screen s(cardOf200Steps());
        PaintClock paint(&s.window);
        paint.ready = [&s] { return s.screen->orView() && s.screen->orView()->isVisible(); };
        std::vector<double> ms;
        for (auto _ : state) {
            paint.start();
            s.services.store.set([](StoreState &st) { st.mode = QStringLiteral("or"); });
            while (paint.paintedAt < 0)
                QApplication::processEvents();
            ms.push_back(double(paint.paintedAt) / 1e6);

            state.PauseTiming();
            if (ms.size() == 2 && qEnvironmentVariableIsSet("BC_BENCH_CANVAS"))
                s.window.grab().save(qEnvironmentVariable("BC_BENCH_CANVAS"));
            s.services.store.set([](StoreState &st) { st.mode = QStringLiteral("study"); });
            s.settle();
            state.ResumeTiming();
        }
        report(state, ms);
    }
    setClock(nullptr);
}

void BM_OrViewTick(benchmark::State &state)
{
    FakeClock clock;
    setClock(&clock);
    {
        Screen s(cardOf200Steps());
        s.services.store.set([](StoreState &st) { st.mode = QStringLiteral("or"); });
        // Every row built (the rows below the first screenful follow the first paint).
        while (!s.screen->orView() || s.screen->orView()->stepRows().size() < 200)
            s.settle();
        PaintClock paint(&s.window);
        std::vector<double> ms;
        int i = 0;
        for (auto _ : state) {
            paint.start();
            s.services.orSession.toggleStep(i++ % 8);
            while (paint.paintedAt < 0)
                QApplication::processEvents();
            ms.push_back(double(paint.paintedAt) / 1e6);
        }
        report(state, ms);
    }
    setClock(nullptr);
}

BENCHMARK(BM_OrViewOpen)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrViewTick)->Iterations(60)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
