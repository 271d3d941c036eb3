// What's New opened from Settings > About with every release (the largest list it shows): building
// the dialog up to its first paint (for 1, 12 and all 48 releases; rows past the first screenful are
// added on later turns), one of those later turns, and opening one earlier release's notes.
#include "widgetBenchMain.h"

#include "settings/releaseNotes.h"
#include "settings/ui/whatsNewDialog.h"
#include "widgets/dialogShell.h"

#include <QPushButton>

using namespace bc;

namespace {

void BM_WhatsNewWholeTableToFirstPaint(benchmark::State &state)
{
    const QList<settings::ReleaseEntry> releases = settings::releaseNotes().mid(0, state.range(0));
    QWidget window;
    window.resize(1024, 700);
    window.show();
    QApplication::processEvents();
    for (auto _ : state) {
        auto *d = settings::WhatsNewDialog::open(&window, releases);
        d->frame()->repaint();
        QApplication::processEvents();
        state.PauseTiming();
        d->close();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WhatsNewWholeTableToFirstPaint)->Arg(1)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond);

// One later turn: the next rows of the list.
void BM_WhatsNewLaterRows(benchmark::State &state)
{
    QWidget window;
    window.resize(1024, 700);
    window.show();
    for (auto _ : state) {
        state.PauseTiming();
        auto *d = settings::WhatsNewDialog::open(&window, settings::releaseNotes());
        d->frame()->repaint();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        state.ResumeTiming();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 0); // the first batch of later rows
        state.PauseTiming();
        d->close();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WhatsNewLaterRows)->Unit(benchmark::kMillisecond);

void BM_WhatsNewOpenOneRelease(benchmark::State &state)
{
    QWidget window;
    window.resize(1024, 700);
    window.show();
    auto *d = settings::WhatsNewDialog::open(&window, settings::releaseNotes());
    while (!d->releaseRow("1.0.0"))
        QApplication::processEvents();
    const QStringList versions = {"1.0.82", "1.0.60", "1.0.41", "1.0.1"};
    int i = 0;
    for (auto _ : state) {
        QPushButton *row = d->releaseRow(versions[i++ % versions.size()]);
        row->click();
        d->frame()->repaint();
        QApplication::processEvents();
    }
    d->close();
    QApplication::processEvents();
}
BENCHMARK(BM_WhatsNewOpenOneRelease)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bench::runWidgetBenchmarks(argc, argv); }
