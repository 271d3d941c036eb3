// Opening a card on the card screen: the store switches to a card of 200 steps, 80 instruments and
// 20 implants (already read), or to the largest card a file may bring in, and the screen rebuilds the active tab's body; the event loop then runs
// as it would after the click, until the window has painted the new body. Timed from the store change
// to the end of that first paint of the window, per tab (Procedure Steps, Case Cart, Implants); rows
// below the first screenful are built on the following turns of the event loop. Counters give the
// median, the 99th percentile and the slowest in milliseconds.
#include "support/storePorts.h"
#include "benchStats.h"
#include "card/ui/cardBody.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "core/clock.h"
#include "core/fieldLimits.h"
#include "core/theme.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::store;

namespace {

// Notes the moment the window has finished painting what an update asked for: the window's update
// request is delivered again from inside the filter, so the time is taken after the paint and its
// flush into the backing store.
class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget *window) : window_(window) { window->installEventFilter(this); }
    qint64 paintedAt = -1;
    int earlierPaints = 0; // paints of the window before the one that shows the new body
    QString bodyName;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o != window_ || e->type() != QEvent::UpdateRequest || inside_)
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(window_, e);
        inside_ = false;
        if (paintedAt < 0) {
            // The body left is still there (hidden) until the loop frees it.
            bool bodyShown = false;
            for (QWidget *body : window_->findChildren<QWidget *>(bodyName))
                bodyShown = bodyShown || body->isVisible();
            if (bodyShown)
                paintedAt = clock.nsecsElapsed();
            else
                ++earlierPaints;
        }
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

// How many steps a card holds, and how long each is: 0 characters keeps the usual short steps.
struct CardSize {
    int steps = 200;
    int stepChars = 0;
};

// One card's lists, with texts that differ per card so nothing is shared between two opens.
void fillCard(StoreState &s, const QString &procId, int n, CardSize size = {})
{
    std::vector<db::ProcedureStep> steps;
    for (int i = 0; i < size.steps; ++i) {
        db::ProcedureStep st;
        st.id = n * 10000 + i + 1;
        st.step_number = i + 1;
        st.step_text = QStringLiteral("Step %1 of card %2: expose, protect the soft tissue, confirm the landmark").arg(i + 1).arg(n);
        while (st.step_text.size() < size.stepChars)
            st.step_text += QStringLiteral(" then check the alignment again");
        if (size.stepChars > 0)
            st.step_text.truncate(size.stepChars);
        st.is_critical = i % 17 == 0;
        st.is_highlighted = i % 23 == 0;
        st.comment = i % 9 == 0 ? QStringLiteral("Watch the vessel here") : QString();
        steps.push_back(st);
    }
    std::vector<db::CardInstrument> instruments;
    for (int i = 0; i < 80; ++i) {
        db::CardInstrument ins;
        ins.id = n * 1000 + i + 1;
        ins.name = QStringLiteral("Instrument %1 (%2)").arg(i + 1).arg(n);
        ins.category = i % 3 ? QStringLiteral("retractor") : QStringLiteral("power_tools");
        ins.is_custom = i % 5 == 0;
        instruments.push_back(ins);
    }
    std::vector<db::Implant> implants;
    for (int i = 0; i < 20; ++i) {
        db::Implant imp;
        imp.id = n * 1000 + i + 1;
        imp.implant_name = QStringLiteral("Implant %1").arg(i + 1);
        imp.size = QString::number(i + 2);
        imp.detail = QStringLiteral("cemented");
        implants.push_back(imp);
    }
    s.selectedProcId = procId;
    s.steps = listOf(std::move(steps));
    s.instruments = listOf(std::move(instruments));
    s.implants = listOf(std::move(implants));
    s.override = makeRec(db::ProcedureOverride{});
    s.sharedContent = makeRec(db::SharedContent{});
    s.loadedProcKey = CardKey{procId, s.activeSurgeonId};
    s.contentKey = s.loadedProcKey;
}

void openCard(benchmark::State &state, const QString &tab, CardSize size = {})
{
    FakeClock clock;
    setClock(&clock);
    StoreState initial;
    std::vector<db::Procedure> procs;
    for (int i = 0; i < 2; ++i) {
        db::Procedure p;
        p.id = QStringLiteral("p%1").arg(i);
        p.subspecialty_id = QStringLiteral("knee");
        p.name = QStringLiteral("Procedure %1").arg(i);
        procs.push_back(p);
    }
    initial.procedures = listOf(std::move(procs));
    db::Surgeon surgeon;
    surgeon.id = QStringLiteral("dr_a");
    surgeon.name = QStringLiteral("A");
    initial.surgeons = listOf<db::Surgeon>({surgeon});
    initial.activeSurgeonId = QStringLiteral("dr_a");
    initial.activeTab = tab;
    fillCard(initial, QStringLiteral("p0"), 0, size);
    {
        StoreServices services(bc::test::testStorePorts(), initial);
        media::SettingsMediaActions media(services);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *screen = new card::CardScreen(card::cardGroups(services, media), &window);
        layout->addWidget(screen);
        window.resize(1280, 900);
        window.show();
        QApplication::processEvents();
        PaintClock paint(&window);
        std::vector<double> ms;
        std::vector<double> setMs; // the store change and the body rebuild, without the paint
        paint.bodyName = QStringLiteral("cardBody_") + tab;

        int n = 1;
        for (auto _ : state) {
            StoreState next = services.state();
            fillCard(next, QStringLiteral("p%1").arg(n % 2), n, size);
            ++n;
            paint.paintedAt = -1;
            paint.clock.start();
            services.store.set([&](StoreState &s) { s = next; });
            setMs.push_back(double(paint.clock.nsecsElapsed()) / 1e6);
            // What runs before the window paints runs as it would after the click; then the paint.
            while (paint.paintedAt < 0)
                QApplication::processEvents();
            ms.push_back(double(paint.paintedAt) / 1e6);

            state.PauseTiming();
            if (n == 4 && qEnvironmentVariableIsSet("BC_BENCH_CANVAS"))
                window.grab().save(qEnvironmentVariable("BC_BENCH_CANVAS"));
            QApplication::processEvents();
            // The card left is freed as the event loop would free it (outside exec(), deleteLater
            // waits for an explicit pass), so no iteration pays for the bodies of the ones before.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            state.ResumeTiming();
        }
        state.counters["median_ms"] = percentile(ms, 0.5);
        state.counters["p99_ms"] = percentile(ms, 0.99);
        state.counters["max_ms"] = percentile(ms, 1.0);
        state.counters["build_median_ms"] = percentile(setMs, 0.5);
        state.counters["paints_before_body"] = double(paint.earlierPaints) / double(std::max<size_t>(1, ms.size()));
    }
    setClock(nullptr);
}

void BM_OpenCardSteps(benchmark::State &state) { openCard(state, QStringLiteral("Steps")); }
void BM_OpenCardCaseCart(benchmark::State &state) { openCard(state, QStringLiteral("Instruments")); }
void BM_OpenCardImplants(benchmark::State &state) { openCard(state, QStringLiteral("Implants")); }
BENCHMARK(BM_OpenCardSteps)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCardCaseCart)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCardImplants)->Iterations(40)->Unit(benchmark::kMillisecond);
// The largest card a file may bring in: as many steps as a card may hold, each as long as the step
// editor takes.
void BM_OpenCardStepsAtTheLimits(benchmark::State &state)
{
    openCard(state, QStringLiteral("Steps"), {limits::kCardListItems, limits::kStepChars});
}
BENCHMARK(BM_OpenCardStepsAtTheLimits)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runWidgetBenchmarks(argc, argv, {true, {}});
}
