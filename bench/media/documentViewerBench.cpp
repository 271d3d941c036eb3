// Opening large documents. A 300-page PDF: from the bytes to its first page drawn in full (after the
// bounded check process), the background pass over every page, and a page turn to a far page; a
// 100-page .docx converted and paged off the GUI thread, then shown; .docx files of tables nested 8 to
// 20,000 deep opened or refused. A 1 ms timer measures the GUI thread's longest stall meanwhile.
// Counters in ms. Then the memory of a 60-page PDF of oversized pages (200 inches square) scrolled
// from end to end in one column: this program's peak resident memory (kept previews and full renders
// are bounded), and the renderer processes' peak.
#include "benchStats.h"
#include "../../tests/media/documentFixtures.h"
#include "widgetBenchMain.h"

#include "media/docxConverter.h"
#include "media/docxPaging.h"
#include "media/ui/docxViewer.h"
#include "media/ui/pdfViewer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <algorithm>
#include <ctime>
#include <sys/resource.h>

using namespace bc;

namespace {

using bc::bench::peakResidentMb;
using bc::bench::percentile;
using bc::bench::resetPeakResident;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The GUI thread's longest gap between two ticks of a 1 ms timer while it lives, as wall time and as
// the thread's own CPU time (on a loaded machine the wall time also counts waits for a core).
struct StallWatch {
    QElapsedTimer clock;
    QTimer ticker;
    qint64 last = 0;
    qint64 longest = 0;
    double lastCpu = threadCpuMs();
    double longestBusy = 0;
    StallWatch()
    {
        clock.start();
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
            const double cpu = threadCpuMs();
            longestBusy = std::max(longestBusy, cpu - lastCpu);
            lastCpu = cpu;
        });
        ticker.start();
    }
    double ms() const { return double(clock.nsecsElapsed()) / 1e6; }
};

template <class Fn> bool waitFor(Fn done, int timeoutMs = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

QByteArray pdfOf(int pages)
{
    QStringList texts;
    for (int i = 1; i <= pages; ++i)
        texts << QStringLiteral("Page %1. ").arg(i) + QStringLiteral("Cemented stem, broach to size, trial reduction. ").repeated(12);
    return test::makePdf(texts);
}

QByteArray docxOf(int paragraphs)
{
    QString body;
    for (int i = 0; i < paragraphs; ++i) {
        if (i % 25 == 0)
            body += test::para(QStringLiteral("Section %1").arg(i / 25 + 1), QStringLiteral("Heading2"));
        if (i % 10 == 3)
            body += test::listItem(QStringLiteral("Check the plate position on the lateral view %1").arg(i), 1);
        else
            body += test::para(QStringLiteral("Paragraph %1: ").arg(i) + QStringLiteral("expose the fracture through the FCR sheath. ").repeated(5));
    }
    return test::makeDocx(body);
}

void BM_PdfThreeHundredPages(benchmark::State &state)
{
    const QByteArray pdf = pdfOf(300);
    std::vector<double> firstPage, allPages, turn, stalls, busy;
    for (auto _ : state) {
        QWidget window;
        window.resize(1280, 900);
        window.show();
        auto *viewer = new media::PdfViewer(nullptr, &window);
        viewer->setCheckProgram(QStringLiteral(BC_PDFCHECK_BIN));
        viewer->setGeometry(window.rect());
        viewer->show();
        QApplication::processEvents();
        StallWatch watch;
        viewer->openBytes(pdf, 0);
        if (!waitFor([&] { return viewer->hasFullRender(1); })) {
            state.SkipWithError("the first page was never drawn");
            return;
        }
        viewer->repaint();
        firstPage.push_back(watch.ms());
        waitFor([&] { return viewer->hasPreview(300); });
        allPages.push_back(watch.ms());
        const double before = watch.ms();
        viewer->goToPage(200);
        waitFor([&] { return viewer->hasFullRender(200); });
        viewer->repaint();
        turn.push_back(watch.ms() - before);
        stalls.push_back(double(std::max(watch.longest, watch.clock.elapsed() - watch.last)));
        busy.push_back(watch.longestBusy);
    }
    state.counters["longest_gui_busy_ms"] = percentile(busy, 1.0);
    state.counters["first_page_ms"] = percentile(firstPage, 0.5);
    state.counters["all_previews_ms"] = percentile(allPages, 0.5);
    state.counters["page_turn_ms"] = percentile(turn, 0.5);
    state.counters["longest_gui_stall_ms"] = percentile(stalls, 1.0);
}
BENCHMARK(BM_PdfThreeHundredPages)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DocxHundredPages(benchmark::State &state)
{
    const QByteArray docx = docxOf(1100);
    std::vector<double> convert, page, shown, stalls, busy;
    int pages = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const media::WordHtml html = media::convertWordFile(docx, QStringLiteral("guide.docx"));
        const double converted = double(t.nsecsElapsed()) / 1e6;
        const media::WordLayout layout = media::layoutWordDocument(html.html.value_or(QString())).layout.value_or(media::WordLayout{});
        convert.push_back(converted);
        page.push_back(double(t.nsecsElapsed()) / 1e6 - converted);
        pages = int(layout.pages.size());

        QWidget window;
        window.resize(1280, 900);
        window.show();
        auto *viewer = new media::DocxViewer(nullptr, &window);
        viewer->setGeometry(window.rect());
        viewer->show();
        QApplication::processEvents();
        StallWatch watch;
        bool opened = false;
        QObject::connect(viewer, &media::DocxViewer::opened, [&] { opened = true; });
        viewer->openBytes(docx, QStringLiteral("guide.docx"), 0);
        waitFor([&] { return opened; });
        viewer->repaint();
        shown.push_back(watch.ms());
        viewer->goToPage(50);
        viewer->repaint();
        stalls.push_back(double(std::max(watch.longest, watch.clock.elapsed() - watch.last)));
        busy.push_back(watch.longestBusy);
    }
    state.counters["longest_gui_busy_ms"] = percentile(busy, 1.0);
    state.counters["pages"] = pages;
    state.counters["convert_ms"] = percentile(convert, 0.5);
    state.counters["paging_ms"] = percentile(page, 0.5);
    state.counters["shown_ms"] = percentile(shown, 0.5);
    state.counters["longest_gui_stall_ms"] = percentile(stalls, 1.0);
}
BENCHMARK(BM_DocxHundredPages)->Iterations(3)->Unit(benchmark::kMillisecond);

// Tables nested range(0) deep, one cell each: from the bytes to the viewer showing the page (or
// refusing it), with the GUI thread's longest stall meanwhile. Past eight levels the converter
// flattens them, so the time stays flat instead of doubling per level.
void BM_DocxNestedTables(benchmark::State &state)
{
    const QByteArray docx = test::makeDocx(test::nestedTables(int(state.range(0))));
    std::vector<double> shown, stalls, busy;
    bool refused = false;
    for (auto _ : state) {
        QWidget window;
        window.resize(1280, 900);
        window.show();
        auto *viewer = new media::DocxViewer(nullptr, &window);
        viewer->setGeometry(window.rect());
        viewer->show();
        QApplication::processEvents();
        StallWatch watch;
        bool done = false;
        QObject::connect(viewer, &media::DocxViewer::opened, [&] { done = true; });
        QObject::connect(viewer, &media::DocxViewer::failed, [&] { done = refused = true; });
        viewer->openBytes(docx, QStringLiteral("nested.docx"), 0);
        if (!waitFor([&] { return done; })) {
            state.SkipWithError("the document neither opened nor failed");
            return;
        }
        viewer->repaint();
        shown.push_back(watch.ms());
        stalls.push_back(double(std::max(watch.longest, watch.clock.elapsed() - watch.last)));
        busy.push_back(watch.longestBusy);
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["shown_ms"] = percentile(shown, 0.5);
    state.counters["longest_gui_stall_ms"] = percentile(stalls, 1.0);
    state.counters["longest_gui_busy_ms"] = percentile(busy, 1.0);
}
BENCHMARK(BM_DocxNestedTables)->Arg(8)->Arg(20)->Arg(50)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PdfSixtyOversizedPages(benchmark::State &state)
{
    const QByteArray pdf = test::makeRawPdfPages(QList<test::RawPdfPage>(60, test::RawPdfPage{14400, 14400, {}, {}}));
    double peak = 0, scrolled = 0, before = 0;
    int failed = 0;
    for (auto _ : state) {
        resetPeakResident();
        before = peakResidentMb();
        QWidget window;
        window.resize(1280, 900);
        window.show();
        auto *viewer = new media::PdfViewer(nullptr, &window);
        viewer->setCheckProgram(QStringLiteral(BC_PDFCHECK_BIN));
        viewer->setGeometry(window.rect());
        viewer->show();
        viewer->setLayoutMode(QStringLiteral("continuous"));
        QApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        bool opened = false;
        QObject::connect(viewer, &media::PdfViewer::opened, [&] { opened = true; });
        viewer->openBytes(pdf, 0, QStringLiteral("width"));
        if (!waitFor([&] { return opened; })) {
            state.SkipWithError("the PDF never opened");
            return;
        }
        for (int page = 1; page <= 60; ++page) {
            viewer->goToPage(page);
            waitFor([&] { return viewer->hasFullRender(page) || viewer->isPageFailed(page); });
            viewer->repaint();
        }
        waitFor([&] { return viewer->hasPreview(60); });
        scrolled = double(clock.elapsed());
        failed = 0;
        for (int page = 1; page <= 60; ++page)
            failed += viewer->isPageFailed(page) ? 1 : 0;
        peak = std::max(peak, peakResidentMb());
        delete viewer;
    }
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_before_MB"] = before;
    state.counters["renderer_peak_rss_MB"] = double(children.ru_maxrss) / 1024.0;
    state.counters["scroll_ms"] = scrolled;
    state.counters["failed_pages"] = failed;
}
BENCHMARK(BM_PdfSixtyOversizedPages)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
