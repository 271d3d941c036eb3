// Opening the card's Evidence tab with 200 references: the store switches to a card whose shared
// list holds 200 references (already read) with the Evidence tab active, and the screen builds the
// tab; the event loop then runs as it would after the click, until the window has painted the new
// tab. Timed from the store change to the end of that first paint; cards below the first screenful
// are built on the following turns of the event loop. Counters give the median, the 99th percentile
// and the slowest in milliseconds, and the longest later turn of the event loop (a batch of cards).
#include "support/storePorts.h"
#include "benchStats.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "core/clock.h"
#include "evidence/evidenceReference.h"
#include "evidence/ui/evidenceTab.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::store;

namespace {

class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget *window) : window_(window) { window->installEventFilter(this); }
    qint64 paintedAt = -1;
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
            bool shown = false;
            for (QWidget *body : window_->findChildren<QWidget *>(QStringLiteral("cardBody_Evidence")))
                shown = shown || body->isVisible();
            if (shown)
                paintedAt = clock.nsecsElapsed();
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

void fillCard(StoreState &s, const QString &procId, int n)
{
    std::vector<evidence::EvidenceReference> refs;
    for (int i = 0; i < 200; ++i) {
        evidence::EvidenceReference r;
        r.id = 1'700'000'000'000 + n * 1000 + i;
        r.title = QStringLiteral("Reference %1 of card %2: outcomes after a generated operation at ten years").arg(i + 1).arg(n);
        r.authors = QStringLiteral("Doe J, Roe K, Poe L, et al.");
        r.journal = QStringLiteral("Example Journal of Bone and Joint Surgery");
        r.year = QString::number(1990 + i % 30);
        r.level = evidence::evidenceLevels().at(i % 10);
        r.url = i % 2 ? QStringLiteral("https://example.org/ref/%1").arg(i) : QString();
        r.notes = i % 3 ? QString() : QStringLiteral("Key finding in one sentence, with its clinical relevance.");
        refs.push_back(r);
    }
    db::SharedContent shared;
    shared.procedure_id = procId;
    shared.evidence = evidence::referencesToJson(refs);
    s.selectedProcId = procId;
    s.override = makeRec(db::ProcedureOverride{});
    s.sharedContent = makeRec(shared);
    s.loadedProcKey = CardKey{procId, s.activeSurgeonId};
    s.contentKey = s.loadedProcKey;
}

void BM_OpenEvidenceTab200(benchmark::State &state)
{
    FakeClock clock;
    setClock(&clock);
    evidence::registerEvidenceTab();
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
    initial.activeTab = QStringLiteral("Evidence");
    fillCard(initial, QStringLiteral("p0"), 0);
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
        std::vector<double> restTurnMs;
        int n = 1;
        for (auto _ : state) {
            StoreState next = services.state();
            fillCard(next, QStringLiteral("p%1").arg(n % 2), n);
            ++n;
            paint.paintedAt = -1;
            paint.clock.start();
            services.store.set([&](StoreState &s) { s = next; });
            while (paint.paintedAt < 0)
                QApplication::processEvents();
            ms.push_back(double(paint.paintedAt) / 1e6);
            state.PauseTiming();
            if (n == 4 && qEnvironmentVariableIsSet("BC_BENCH_CANVAS"))
                window.grab().save(qEnvironmentVariable("BC_BENCH_CANVAS"));
            // The body left is freed first (untimed: that is the card screen's cost, not this tab's); then
            // the rest of the cards come a batch per turn of the event loop: the longest turn.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            for (int i = 0; i < 40; ++i) {
                QElapsedTimer turn;
                turn.start();
                QApplication::processEvents();
                restTurnMs.push_back(double(turn.nsecsElapsed()) / 1e6);
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            state.ResumeTiming();
        }
        state.counters["median_ms"] = bench::percentile(ms, 0.5);
        state.counters["p99_ms"] = bench::percentile(ms, 0.99);
        state.counters["max_ms"] = bench::percentile(ms, 1.0);
        state.counters["later_turn_max_ms"] = bench::percentile(restTurnMs, 1.0);
        state.counters["later_turn_p99_ms"] = bench::percentile(restTurnMs, 0.99);
    }
    setClock(nullptr);
}
BENCHMARK(BM_OpenEvidenceTab200)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runWidgetBenchmarks(argc, argv, {true, {}});
}
