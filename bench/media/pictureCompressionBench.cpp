// Shrinking a 12-megapixel camera photo (4000 x 3000 JPEG) before upload, and a 12-megapixel
// screenshot stored as an uncompressed PNG (large enough to be shrunk): time per picture, and the peak
// resident memory the compression adds (the high-water mark is reset before each run through
// /proc/self/clear_refs).
#include "coreBenchMain.h"
#include "media/compression.h"
#include "media/testPictures.h"

#include <QFile>
#include <QCoreApplication>
#include <benchmark/benchmark.h>

using namespace bc::media;

namespace {

qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

const QByteArray &cameraJpeg()
{
    static const QByteArray bytes = bc::test::encodePicture(bc::test::noisyPhoto(4000, 3000), "jpeg", 92);
    return bytes;
}

const QByteArray &screenshotPng()
{
    static const QByteArray bytes = bc::test::storedPng(bc::test::flatScreenshot(4000, 3000));
    return bytes;
}

void run(benchmark::State &state, const QByteArray &input, const QString &name)
{
    qint64 peakAddedKb = 0;
    qint64 out = 0;
    for (auto _ : state) {
        resetPeak();
        const qint64 before = statusKb("VmRSS:");
        const CompressionResult r = compressImageForUpload(input, name);
        peakAddedKb = std::max(peakAddedKb, statusKb("VmHWM:") - before);
        out = r.bytes.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["input_kB"] = double(input.size()) / 1024.0;
    state.counters["output_kB"] = double(out) / 1024.0;
    state.counters["peak_added_MB"] = double(peakAddedKb) / 1024.0;
}

void BM_CameraPhoto12MP(benchmark::State &state) { run(state, cameraJpeg(), QStringLiteral("IMG_0001.jpg")); }
void BM_Screenshot12MP(benchmark::State &state) { run(state, screenshotPng(), QStringLiteral("screen.png")); }

BENCHMARK(BM_CameraPhoto12MP)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Screenshot12MP)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCoreBenchmarks(argc, argv); }
