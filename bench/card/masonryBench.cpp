// The Overview's masonry re-placing its cards when its width changes: seven cards of wrapped text (as
// an Overview of a full card holds), the container widened and narrowed between one, two and three
// columns inside a window of fixed size (a window's own resize also reallocates its backing store,
// which is the platform's cost, not the masonry's). Timed from the width change to the cards being
// placed, and, with argument 1, the window painted.
#include "support/storePorts.h"
#include "card/masonry.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "card/ui/masonryContainer.h"
#include "card/ui/overviewTab.h"
#include "core/clock.h"
#include "core/theme.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

using namespace bc::card;

namespace {

int hfwCalls = 0;
struct CountingLabel : CardText {
    using CardText::CardText;
    int heightForWidth(int w) const override
    {
        ++hfwCalls;
        return CardText::heightForWidth(w);
    }
};

void BM_MasonryResize(benchmark::State &state)
{
    QWidget window;
    auto *box = new MasonryContainer(&window);
    const QStringList titles = {"Procedure", "Case Cart", "Positioning", "Procedural Images", "Pearls & Pitfalls",
                                "Post-Op Plan", "CPT Codes"};
    for (const QString &title : titles) {
        auto *card = new MasonryCard(QStringLiteral("bench ") + title);
        for (int i = 0; i < 12; ++i) {
            auto *l = new CountingLabel(QStringLiteral("%1. Expose and protect the structure at risk before the next cut, "
                                                "checking alignment with the guide").arg(i + 1));
            card->contentLayout()->addWidget(l);
        }
        card->setViewMore([] {});
        box->addCard(card);
    }
    window.resize(1200, 2400);
    box->setGeometry(0, 0, 1100, 2400);
    window.show();
    QApplication::processEvents();
    const int widths[] = {1100, 700, 420, 980};
    int n = 0;
    const bool paint = state.range(0) != 0;
    hfwCalls = 0;
    const int placedBefore = box->placements();
    for (auto _ : state) {
        box->setGeometry(0, 0, widths[n++ % 4], 2400);
        QApplication::processEvents();
        if (paint)
            window.repaint();
        benchmark::DoNotOptimize(box->placement().height);
    }
    state.counters["columns_last"] = box->columnCount();
    state.counters["placements_per_change"] = double(box->placements() - placedBefore) / double(state.iterations());
    state.counters["label_heights_per_change"] = double(hfwCalls) / double(state.iterations());
}
// Argument 1: the window is painted too; 0: placing only.
BENCHMARK(BM_MasonryResize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

template <class T> bc::store::List<T> listOf(std::vector<T> rows)
{
    std::vector<bc::store::Rec<T>> out;
    for (T &r : rows)
        out.push_back(bc::store::makeRec(std::move(r)));
    return bc::store::makeList(std::move(out));
}

// The real Overview of a full card (200 steps, 80 instruments, pearls and a post-op plan) on the card
// screen, its window kept at one size while the screen's width changes between one, two and three
// columns; timed from the width change to the cards placed (the body's own layout included).
void BM_OverviewResize(benchmark::State &state)
{
    using namespace bc;
    FakeClock clock;
    setClock(&clock);
    store::StoreState initial;
    db::Procedure proc;
    proc.id = QStringLiteral("p0");
    proc.subspecialty_id = QStringLiteral("knee");
    proc.name = QStringLiteral("Procedure 0");
    initial.procedures = listOf<db::Procedure>({proc});
    db::Surgeon surgeon;
    surgeon.id = QStringLiteral("dr_a");
    surgeon.name = QStringLiteral("A");
    initial.surgeons = listOf<db::Surgeon>({surgeon});
    initial.activeSurgeonId = QStringLiteral("dr_a");
    initial.selectedProcId = QStringLiteral("p0");
    initial.activeTab = QStringLiteral("Overview");
    std::vector<db::ProcedureStep> steps;
    for (int i = 0; i < 200; ++i) {
        db::ProcedureStep st;
        st.id = i + 1;
        st.step_number = i + 1;
        st.step_text = QStringLiteral("<p>Step %1: expose, protect the soft tissue, confirm the landmark</p>").arg(i + 1);
        st.is_critical = i % 17 == 0;
        steps.push_back(st);
    }
    std::vector<db::CardInstrument> instruments;
    for (int i = 0; i < 80; ++i) {
        db::CardInstrument ins;
        ins.id = i + 1;
        ins.name = QStringLiteral("Instrument %1").arg(i + 1);
        instruments.push_back(ins);
    }
    db::ProcedureOverride o;
    o.tourniquet = 1;
    o.selected_position = QStringLiteral("Supine");
    o.setup = QStringLiteral("<p>Bump under the hip</p><p>Lateral post</p>");
    for (int i = 0; i < 8; ++i)
        o.pearls.append(QJsonObject{{"type", i % 2 ? "pitfall" : "pearl"}, {"text", QStringLiteral("Pearl %1 about the approach").arg(i)}});
    o.postop = QJsonObject{{"weightbearing", "WBAT"}, {"DVT", "Aspirin 81 mg twice a day for 4 weeks"}, {"PT", "Day 0"}};
    initial.steps = listOf(std::move(steps));
    initial.instruments = listOf(std::move(instruments));
    initial.override = store::makeRec(o);
    initial.sharedContent = store::makeRec(db::SharedContent{});
    initial.loadedProcKey = store::CardKey{QStringLiteral("p0"), initial.activeSurgeonId};
    initial.contentKey = initial.loadedProcKey;
    {
        store::StoreServices services(bc::test::testStorePorts(), initial);
        media::SettingsMediaActions media(services);
        QWidget window;
        auto *screen = new card::CardScreen(card::cardGroups(services, media), &window);
        window.resize(1300, 900);
        screen->setGeometry(0, 0, 1300, 900);
        window.show();
        QApplication::processEvents();
        const int widths[] = {1300, 760, 460, 1000};
        int n = 0;
        for (auto _ : state) {
            screen->setGeometry(0, 0, widths[n++ % 4], 900);
            QApplication::processEvents();
        }
        if (auto *tab = qobject_cast<card::OverviewTab *>(screen->body()))
            state.counters["columns_last"] = tab->masonry()->columnCount();
    }
    setClock(nullptr);
}
BENCHMARK(BM_OverviewResize)->Unit(benchmark::kMillisecond);

void BM_PlaceCards(benchmark::State &state)
{
    const QList<int> spans = {1, 2, 1, 1, 3, 1, 2};
    const QList<std::optional<double>> heights = {300.0, 220.0, 480.0, 260.0, 220.0, 350.0, 600.0};
    double w = 1052;
    for (auto _ : state) {
        benchmark::DoNotOptimize(placeCards(w, spans, heights));
        w = w > 600 ? w - 17 : 1052;
    }
}
BENCHMARK(BM_PlaceCards);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
