// The Overview's masonry re-placing its cards when the window is resized: seven cards of wrapped
// text (as an Overview of a full card holds), the container widened and narrowed between one, two
// and three columns. Timed from the resize to the cards being placed and the window painted.
#include "card/masonry.h"
#include "card/ui/masonryContainer.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

using namespace bc::card;

namespace {

void BM_MasonryResize(benchmark::State &state)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *box = new MasonryContainer;
    layout->addWidget(box);
    layout->addStretch(1);
    const QStringList titles = {"Procedure", "Case Cart", "Positioning", "Procedural Images", "Pearls & Pitfalls",
                                "Post-Op Plan", "CPT Codes"};
    for (const QString &title : titles) {
        auto *card = new MasonryCard(QStringLiteral("bench ") + title);
        for (int i = 0; i < 12; ++i) {
            auto *l = new QLabel(QStringLiteral("%1. Expose and protect the structure at risk before the next cut, "
                                                "checking alignment with the guide").arg(i + 1));
            l->setWordWrap(true);
            card->contentLayout()->addWidget(l);
        }
        card->setViewMore([] {});
        box->addCard(card);
    }
    window.resize(1100, 900);
    window.show();
    QApplication::processEvents();
    const int widths[] = {1100, 700, 420, 980};
    int n = 0;
    for (auto _ : state) {
        window.resize(widths[n++ % 4], 900);
        QApplication::processEvents();
        window.repaint();
        benchmark::DoNotOptimize(box->placement().height);
    }
    state.counters["columns_last"] = box->columnCount();
}
BENCHMARK(BM_MasonryResize)->Unit(benchmark::kMillisecond);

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
