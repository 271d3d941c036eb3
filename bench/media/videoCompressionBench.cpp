// Re-encoding a 30 s 1080p clip (MPEG-4 Part 2 at about 12 Mbit/s with AAC sound, made here) on its
// way to the bucket, as an upload does it: frames per second of the re-encode, and the longest
// stall of the GUI thread meanwhile, measured by a 5 ms timer whose ticks should never be much
// further apart than that (beside the same timer's longest gap on an idle GUI thread).
#include "coreBenchMain.h"
#include "media/compression.h"
#include "media/mediaStorage.h"
#include "media/testVideos.h"

#include <QCoreApplication>
#include <cstdio>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

using namespace bc::media;

namespace {

constexpr int kSeconds = 30;
constexpr int kFps = 30;

const QByteArray &clip()
{
    static const QByteArray bytes = [] {
        bc::test::ClipSpec spec;
        spec.width = 1920;
        spec.height = 1080;
        spec.fps = kFps;
        spec.frames = kSeconds * kFps;
        spec.bitRate = 12'000'000;
        spec.noise = 10;
        return bc::test::makeClip(spec);
    }();
    return bytes;
}

struct Run {
    qint64 ms = 0;
    qint64 longestGapMs = 0;
    qint64 outBytes = 0;
    int progressCalls = 0;
};

Run uploadOnce(const QByteArray &input)
{
    Run run;
    QByteArray sent;
    BucketPorts ports;
    ports.upload = [&sent](QString, QByteArray bytes, QString) -> QCoro::Task<void> {
        sent = bytes;
        co_return;
    };
    setBucketPorts(ports);

    QEventLoop loop;
    QElapsedTimer beat;
    QElapsedTimer total;
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 gap = beat.restart();
        if (gap > 30 && qEnvironmentVariableIsSet("BC_BENCH_GAPS"))
            fprintf(stderr, "gap %lld ms at %lld ms\n", (long long)gap, (long long)total.elapsed());
        run.longestGapMs = std::max(run.longestGapMs, gap);
    });
    StorageUploadOptions options;
    options.onProgress = [&run](double) { ++run.progressCalls; };
    auto upload = [&]() -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> sending = uploadToStorage(QStringLiteral("u/p/video/1_clip.mp4"), input, {}, options);
        co_await sending;
        if (qEnvironmentVariableIsSet("BC_BENCH_GAPS"))
            fprintf(stderr, "done at %lld ms\n", (long long)total.elapsed());
        loop.quit();
    };
    total.start();
    beat.start();
    heartbeat.start();
    QCoro::Task<void> task = upload();
    loop.exec();
    heartbeat.stop();
    run.ms = total.elapsed();
    run.outBytes = sent.size();
    setBucketPorts({});
    return run;
}

// The longest gap of the same heartbeat on the idle GUI thread, for as long as the re-encode took: what the machine's own scheduling
// costs, to read the stall above against.
qint64 idleGapMs(qint64 forMs)
{
    QEventLoop loop;
    QElapsedTimer beat;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { longest = std::max(longest, beat.restart()); });
    QTimer::singleShot(int(forMs), &loop, &QEventLoop::quit);
    beat.start();
    heartbeat.start();
    loop.exec();
    return longest;
}

void BM_Reencode1080p30s(benchmark::State &state)
{
    setVideoTranscoder(QStringLiteral(BC_TRANSCODER_BIN));
    const QByteArray &input = clip();
    Run last;
    for (auto _ : state)
        last = uploadOnce(input);
    state.counters["input_MB"] = double(input.size()) / 1048576.0;
    state.counters["output_MB"] = double(last.outBytes) / 1048576.0;
    state.counters["fps"] = last.ms > 0 ? double(kSeconds * kFps) * 1000.0 / double(last.ms) : 0.0;
    // The heartbeat's own 5 ms are not a stall.
    state.counters["gui_stall_ms"] = double(std::max<qint64>(0, last.longestGapMs - 5));
    state.counters["progress_calls"] = last.progressCalls;
    state.counters["idle_stall_ms"] = double(std::max<qint64>(0, idleGapMs(last.ms) - 5));
}

BENCHMARK(BM_Reencode1080p30s)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCoreBenchmarks(argc, argv); }
