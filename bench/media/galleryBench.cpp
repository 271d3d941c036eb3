// A gallery of 60 pictures (12-megapixel camera photos written at start, local copies) shown from
// nothing: timed from building the gallery to the moment every thumbnail is decoded and the window
// has painted, with the picture cache emptied before each round. A 1 ms timer on the GUI thread
// measures its longest stall meanwhile (a decode or read on the GUI thread would show there), as wall
// time and as the GUI thread's own CPU time between two ticks. Counters: median and slowest time to
// all thumbnails, the building of the tiles and the first paint, and the longest stalls, in ms.
#include "support/storePorts.h"
#include "benchStats.h"
#include "media/folderHost.h"

#include "core/theme.h"
#include "media/mediaSource.h"
#include "media/settingsMediaActions.h"
#include "media/ui/mediaGallery.h"
#include "media/ui/mediaImage.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::store;

namespace {

constexpr int kPictures = 60;

// A camera-like photo: gradients and noise, so it compresses as a photo does.
QByteArray photoJpeg(int seed)
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 4000, 3000);
    g.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 120, 200));
    g.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 160, 90));
    p.fillRect(image.rect(), g);
    QRandomGenerator rng(quint32(seed + 1));
    for (int i = 0; i < 4000; ++i) {
        p.setPen(QColor::fromRgb(rng.generate() | 0xff000000u));
        p.drawEllipse(QPoint(int(rng.bounded(4000)), int(rng.bounded(3000))), int(rng.bounded(40)), int(rng.bounded(40)));
    }
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// CPU time of the calling thread, in milliseconds.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

using bc::bench::percentile;

bool allShown(const QWidget &window)
{
    const QList<media::MediaImage *> images = window.findChildren<media::MediaImage *>();
    return images.size() == kPictures &&
           std::all_of(images.begin(), images.end(), [](const media::MediaImage *m) { return m->ready(); });
}

void BM_GalleryOfSixtyPictures(benchmark::State &state)
{
    QTemporaryDir appData;
    test::FolderHost host;
    host.root = appData.path();
    Host::setInstance(&host);
    // A few distinct photos, written under 60 names (each a file of its own).
    std::vector<QByteArray> photos;
    for (int i = 0; i < 6; ++i)
        photos.push_back(photoJpeg(i));
    std::vector<Rec<db::MediaItem>> rows;
    for (int i = 0; i < kPictures; ++i) {
        db::MediaItem m;
        m.id = i + 1;
        m.procedure_id = QStringLiteral("p0");
        m.context = media::contexts::caseCart;
        m.file_name = QStringLiteral("%1_photo.jpg").arg(i);
        m.file_path = QDir(appData.path()).filePath(m.file_name);
        m.media_type = QStringLiteral("image");
        m.sort_order = i;
        QFile f(m.file_path);
        f.open(QIODevice::WriteOnly);
        f.write(photos[size_t(i) % photos.size()]);
        rows.push_back(makeRec(m));
    }
    StoreState initial;
    initial.selectedProcId = QStringLiteral("p0");
    initial.media = makeList(std::move(rows));
    StoreServices services(bc::test::testStorePorts(), initial);
    media::SettingsMediaActions actions(services);

    std::vector<double> ms;
    std::vector<double> stalls;
    std::vector<double> busy;
    std::vector<double> builds;      // the gallery's widgets built
    std::vector<double> firstPaints; // and shown once
    for (auto _ : state) {
        media::clearPictureCache();
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        QElapsedTimer clock;
        clock.start();
        // The GUI thread's longest gap between two ticks of a 1 ms timer, as wall time and as the
        // thread's own CPU time (on a loaded machine the wall time also counts time the thread waited
        // for a core).
        qint64 lastTick = 0;
        qint64 longest = 0;
        double lastCpu = threadCpuMs();
        double longestBusy = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - lastTick);
            lastTick = now;
            const double cpu = threadCpuMs();
            longestBusy = std::max(longestBusy, cpu - lastCpu);
            lastCpu = cpu;
        });
        ticker.start();
        layout->addWidget(new media::MediaGallery({services.store, services.nav, actions},
                                                  {media::contexts::caseCart, QStringLiteral("Case Cart Photos"),
                                                   media::MediaAccept::Image},
                                                  {}, &window));
        const double built = double(clock.nsecsElapsed()) / 1e6;
        window.resize(1280, 900);
        window.show();
        QApplication::processEvents();
        builds.push_back(built);
        firstPaints.push_back(double(clock.nsecsElapsed()) / 1e6);
        while (!allShown(window) && clock.elapsed() < 120000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        window.repaint();
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        longest = std::max(longest, clock.elapsed() - lastTick);
        stalls.push_back(double(longest));
        busy.push_back(std::max(longestBusy, threadCpuMs() - lastCpu));
        ticker.stop();
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["longest_gui_stall_ms"] = percentile(stalls, 1.0);
    state.counters["longest_gui_busy_ms"] = percentile(busy, 1.0);
    state.counters["build_ms"] = percentile(builds, 0.5);
    state.counters["first_paint_ms"] = percentile(firstPaints, 0.5);
    Host::setInstance(nullptr);
}
BENCHMARK(BM_GalleryOfSixtyPictures)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runWidgetBenchmarks(argc, argv, {true, {}});
}
