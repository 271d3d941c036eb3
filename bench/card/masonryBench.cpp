// The Overview's masonry re-placing its cards when its width changes: seven cards of wrapped text (as
// an Overview of a full card holds), the container widened and narrowed between one, two and three
// columns inside a window of fixed size (a window's own resize also reallocates its backing store,
// which is the platform's cost, not the masonry's). Timed from the width change to the cards being
// placed, and, with argument 1, the window painted.
#include "card/masonry.h"
#include "card/ui/masonryContainer.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

using namespace bc::card;

namespace {

int hfwCalls = 0;
struct CountingLabel : QLabel {
    using QLabel::QLabel;
    int heightForWidth(int w) const override
    {
        ++hfwCalls;
        return QLabel::heightForWidth(w);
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
            l->setWordWrap(true);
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

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
