// Re-encoding videos before upload, on clips made at test time: the size rules, the sound kept, each
// reason a video is uploaded as it is, the once-per-run probe, and the transcode process stopped
// when it overruns its budget.
#include "media/compression.h"
#include "media/mediaStorage.h"
#include "media/testVideos.h"
#include "media/videoTranscoder.h"

#include "support/testUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/mman.h>

using namespace bc::media;
using bc::test::ClipInfo;
using bc::test::ClipSpec;
using bc::test::inspectClip;
using bc::test::makeClip;

namespace {

// Runs compressVideoForUpload, and finally the whole upload, on generated clips with the real
// transcode program whose path the build supplies. Checks of name and size come first, then the
// probe for an H.264 encoder, then the transcode in a separate process; each stage can end with a
// reason and the original bytes. Program and probe are global settings, so the fixture sets the
// program before a test and restores both after it. Some tests swap in a counting probe or a shell
// script to reach one stage alone.
const QString kTranscoder = QStringLiteral(BC_TRANSCODER_BIN);

// Lowers the size threshold to one byte. Without it the small clips here would be turned away as
// "already small" before reaching the stage under test.
VideoCompressOptions anySize()
{
    VideoCompressOptions o;
    o.minBytes = 1;
    return o;
}

class VideoCompression : public ::testing::Test {
protected:
    void SetUp() override { setVideoTranscoder(kTranscoder); }
    void TearDown() override
    {
        // An empty function brings back the default probe, so a fake one cannot leak into the next
        // test.
        setH264Probe({});
        setVideoTranscoder(kTranscoder);
    }
};

TEST(VideoOutputSize, LongSideAtMost1920AndEvenSides)
{
    using transcode::Size;
    struct Case {
        Size display;
        Size out;
    };
    // Sides are scaled to a long side of at most 1920 and rounded to an even number, never below
    // 2. For 2001 × 1001 the short side is 1001 × 1920 / 2001 = 960.5, which gives 960; 333 goes
    // up to 334, and the 0.75 left of 7680 × 3 is lifted to 2.
    const Case cases[] = {
        {{3840, 2160}, {1920, 1080}}, {{1920, 1080}, {1920, 1080}}, {{2001, 1001}, {1920, 960}},
        {{1080, 1921}, {1080, 1920}}, {{333, 201}, {334, 202}},     {{1, 1}, {2, 2}},
        {{7680, 3}, {1920, 2}},
    };
    for (const Case &c : cases) {
        const Size s = transcode::outputSize(c.display);
        EXPECT_EQ(s.width, c.out.width) << c.display.width << "x" << c.display.height;
        EXPECT_EQ(s.height, c.out.height) << c.display.width << "x" << c.display.height;
    }
    // 1.2 bits per pixel: 1920 × 1080 × 1.2 = 2488320. The next two would be 92160 and 4423680 and
    // meet the floor of 800000 and the cap of 4000000.
    EXPECT_EQ(transcode::videoBitrate({1920, 1080}), 2488320);
    EXPECT_EQ(transcode::videoBitrate({320, 240}), 800000);
    EXPECT_EQ(transcode::videoBitrate({1920, 1920}), 4000000);
}

TEST_F(VideoCompression, FourKClipBecomesA1920WideMp4WithItsSound)
{
    ClipSpec spec;
    spec.width = 3840;
    spec.height = 2160;
    const QByteArray clip = makeClip(spec);
    // The input must be large, or the re-encode might not come out smaller and the original would
    // be kept.
    ASSERT_GT(clip.size(), 1'000'000);

    std::vector<double> progress;
    VideoCompressOptions o = anySize();
    o.onProgress = [&progress](double p) { progress.push_back(p); };
    const CompressionResult r = compressVideoForUpload(clip, QStringLiteral("1712000000000_arthroscopy.mp4"), o);

    // On failure this prints the reason the video was left as it was, and stops before the output
    // is inspected.
    ASSERT_TRUE(r.changed) << r.reason.value_or(QString()).toStdString();
    EXPECT_EQ(r.ext, QStringLiteral("mp4"));
    EXPECT_EQ(r.contentType, QStringLiteral("video/mp4"));
    EXPECT_EQ(r.from, clip.size());
    EXPECT_EQ(r.to, r.bytes.size());
    EXPECT_LT(r.bytes.size(), clip.size());
    EXPECT_FALSE(r.kind);
    EXPECT_FALSE(r.reason);

    const ClipInfo out = inspectClip(r.bytes);
    EXPECT_TRUE(out.container.contains(QLatin1String("mp4")));
    EXPECT_EQ(out.videoCodec, QStringLiteral("h264"));
    EXPECT_EQ(out.audioCodec, QStringLiteral("aac"));
    EXPECT_EQ(out.width, 1920);
    EXPECT_EQ(out.height, 1080);
    // Each input picture must still be there; a dropped one would show as a lower count.
    EXPECT_EQ(out.videoPackets, spec.frames);

    ASSERT_FALSE(progress.empty());
    // Progress may repeat a value but not go back, and it has to end at exactly 1. The list is
    // complete once the call returns, so no event loop is needed here.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// The display size decides: pixels stretched by their aspect ratio, and a turned picture kept as
// coded with its turn.
TEST_F(VideoCompression, OutputFollowsTheDisplaySize)
{
    struct Case {
        const char *name;
        ClipSpec spec;
        int width, height;
        bool turned;
    };
    auto clip = [](int w, int h, AVRational aspect, int rotation) {
        ClipSpec s;
        s.width = w;
        s.height = h;
        s.aspect = aspect;
        s.rotation = rotation;
        s.frames = 2;
        s.sound = false;
        return s;
    };
    // 2002 × 1002 scales to a height of 960.96, and the nearest even number is 960. 1440 pixels of
    // 4:3 shape display as 1920, so that clip is stretched to square pixels. The turned clip
    // displays as 1440 × 2560; its output stays coded as 1920 × 1080 and keeps the turn.
    const Case cases[] = {
        {"odd rounding", clip(2002, 1002, {0, 1}, 0), 1920, 960, false},
        {"wide pixels", clip(1440, 1080, {4, 3}, 0), 1920, 1080, false},
        {"turned a quarter", clip(2560, 1440, {0, 1}, 90), 1920, 1080, true},
    };
    for (const Case &c : cases) {
        const QByteArray input = makeClip(c.spec);
        // The turn as this toolkit reads it back from the input (its sign depends on the container).
        const int turn = inspectClip(input).rotation;
        // Makes sure the input really carries a turn, or the comparison of rotations below would
        // hold trivially as 0 = 0.
        EXPECT_EQ(turn != 0, c.turned) << c.name;
        const CompressionResult r = compressVideoForUpload(input, QStringLiteral("clip.mov"), anySize());
        ASSERT_TRUE(r.changed) << c.name << ": " << r.reason.value_or(QString()).toStdString();
        const ClipInfo out = inspectClip(r.bytes);
        EXPECT_EQ(out.width, c.width) << c.name;
        EXPECT_EQ(out.height, c.height) << c.name;
        EXPECT_EQ(out.rotation, turn) << c.name;
        EXPECT_EQ(out.videoPackets, c.spec.frames) << c.name;
        EXPECT_TRUE(out.audioCodec.isEmpty()) << c.name;
    }
}

TEST_F(VideoCompression, ReasonsBeforeAnyDecoding)
{
    int probes = 0;
    // Answers yes and counts. Any call would show that a case got past the cheap checks.
    setH264Probe([&probes] {
        ++probes;
        return true;
    });
    struct Case {
        QByteArray bytes;
        const char *name;
        // Without a value the default threshold applies. The 8388607 bytes of clip.MOV are one
        // short of 8 MiB.
        std::optional<qint64> minBytes;
        const char *reason;
    };
    const Case cases[] = {
        {QByteArray(), "clip.mp4", 1, "no bytes"},
        {QByteArray(100, 'x'), "notes.txt", 1, "not a video"},
        {QByteArray(100, 'x'), "clip", 1, "not a video"},
        {QByteArray(8388607, 'x'), "clip.MOV", std::nullopt, "already small"},
        {QByteArray(100, 'x'), "clip.webm", 101, "already small"},
    };
    for (const Case &c : cases) {
        VideoCompressOptions o;
        o.minBytes = c.minBytes;
        const CompressionResult r = compressVideoForUpload(c.bytes, QString::fromLatin1(c.name), o);
        EXPECT_EQ(r.reason, QString::fromLatin1(c.reason)) << c.name;
        EXPECT_FALSE(r.changed);
        // A refused video comes back byte for byte, with no new extension or content type.
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_FALSE(r.ext);
        EXPECT_FALSE(r.contentType);
    }
    EXPECT_EQ(probes, 0);

    // Over 2 GiB: refused by its size alone (the pages are never touched).
    const qint64 huge = 2147483649LL;
    // Reserves address space without backing memory, which costs next to nothing as long as nobody
    // reads it.
    void *pages = mmap(nullptr, size_t(huge), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const CompressionResult big =
        compressVideoForUpload(QByteArray::fromRawData(static_cast<const char *>(pages), huge), QStringLiteral("long.mkv"));
    EXPECT_EQ(big.reason, QStringLiteral("too large to load safely"));
    EXPECT_FALSE(big.changed);
    munmap(pages, size_t(huge));
    EXPECT_EQ(probes, 0);
}

TEST_F(VideoCompression, ProbeIsAskedOncePerRun)
{
    int probes = 0;
    setH264Probe([&probes] {
        ++probes;
        return false;
    });
    const QByteArray clip = makeClip(ClipSpec{});
    for (int i = 0; i < 2; ++i) {
        const CompressionResult r = compressVideoForUpload(clip, QStringLiteral("clip.mp4"), anySize());
        EXPECT_EQ(r.reason, QStringLiteral("platform cannot encode h264"));
        EXPECT_EQ(r.bytes, clip);
    }
    // Two compressions, one question: the answer is kept, even when it is no.
    EXPECT_EQ(probes, 1);

    // The default probe asks the transcode program; without one, nothing can be encoded.
    setH264Probe({});
    // Gives true although the fake probe just said no, so setting a probe also discards the kept
    // answer. The same holds for changing the program, as the next check shows.
    EXPECT_TRUE(canEncodeH264());
    setVideoTranscoder(QStringLiteral("/nonexistent/bramblecrest-transcode"));
    EXPECT_FALSE(canEncodeH264());
    EXPECT_EQ(compressVideoForUpload(clip, QStringLiteral("clip.mp4"), anySize()).reason,
              QStringLiteral("platform cannot encode h264"));
}

TEST_F(VideoCompression, ReasonsFromTheFileItself)
{
    auto spec = [](const char *muxer, AVCodecID video, bool sound) {
        ClipSpec s;
        s.muxer = muxer;
        s.video = video;
        s.sound = sound;
        return s;
    };
    // Small, noise-free pictures at the coarsest quantiser leave a re-encode nothing to save.
    ClipSpec tiny;
    tiny.width = 64;
    tiny.height = 64;
    tiny.quantiser = 31;
    tiny.noise = 0;
    tiny.sound = false;
    struct Case {
        const char *what;
        QByteArray bytes;
        const char *name;
        const char *reason;
    };
    // The bytes decide, not the name: a transport stream called clip.mp4 is refused, while MP4
    // bytes called clip.avi get as far as the re-encode. For the FFV1 clip the reason names the
    // track and the codec.
    const Case cases[] = {
        {"a transport stream", makeClip(spec("mpegts", AV_CODEC_ID_MPEG4, true)), "clip.mp4", "unsupported container"},
        {"no container at all", QByteArray(300'000, '\x5a'), "clip.mkv", "unsupported container"},
        {"sound only", makeClip(spec("mp4", AV_CODEC_ID_NONE, true)), "clip.m4v", "no video track"},
        {"a coding left out", makeClip(spec("matroska", AV_CODEC_ID_FFV1, true)), "clip.mkv",
         "unsupported: video track: cannot decode ffv1"},
        {"already compact", makeClip(tiny), "clip.avi", "re-encode was not smaller"},
    };
    for (const Case &c : cases) {
        // makeClip returns nothing when its file cannot be read, and the case would then fail with
        // the misleading reason "no bytes".
        ASSERT_FALSE(c.bytes.isEmpty()) << c.what;
        const CompressionResult r = compressVideoForUpload(c.bytes, QString::fromLatin1(c.name), anySize());
        EXPECT_EQ(r.reason, QString::fromLatin1(c.reason)) << c.what;
        EXPECT_FALSE(r.changed) << c.what;
        EXPECT_EQ(r.bytes, c.bytes) << c.what;
    }
}

// A transcode that hangs is stopped within its budget, before and after the video opened, and so is
// one that grows past its memory.
TEST_F(VideoCompression, OverrunningTranscodeIsStopped)
{
    QTemporaryDir dir;
    auto script = [&dir](const char *name, const char *body) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The script answers --probe with success, so the H.264 check passes, then prints its
        // lines and hangs. exec replaces the shell with sleep, so stopping the process leaves no
        // child behind.
        f.write(QByteArray("#!/bin/sh\nif [ \"$1\" = --probe ]; then exit 0; fi\n") + body + "exec sleep 30\n");
        // Closed before it is run, since Linux refuses to execute a file that is open for writing.
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        return path;
    };
    struct Case {
        QString program;
        int openMs, stallMs;
        const char *reason;
    };
    // Each case has one short budget and one longer than the 20 seconds allowed below, so the
    // reason shows which of the two fired. The second script prints a duration and a first frame,
    // which ends the opening phase.
    const Case cases[] = {
        {script("never-opens", ""), 700, 60'000, "re-encode stopped: the video did not open in time"},
        {script("stalls", "echo 'duration 4.000'\necho 'frames 1 0.0100'\n"), 30'000, 700,
         "re-encode stopped: no pictures came"},
    };
    const QByteArray clip = makeClip(ClipSpec{});
    for (const Case &c : cases) {
        setVideoTranscoder(c.program);
        VideoCompressOptions o = anySize();
        o.budget.openMs = c.openMs;
        o.budget.stallMs = c.stallMs;
        QElapsedTimer t;
        t.start();
        const CompressionResult r = compressVideoForUpload(clip, QStringLiteral("clip.mp4"), o);
        EXPECT_EQ(r.reason, QString::fromLatin1(c.reason));
        EXPECT_EQ(r.bytes, clip);
        // Well below the script's 30 seconds of sleep, so merely waiting for it to finish would
        // fail.
        EXPECT_LT(t.elapsed(), 20'000);
    }

    // Big enough pictures that the transcode is still running when the memory is first looked at.
    setVideoTranscoder(kTranscoder);
    ClipSpec big;
    big.width = 3840;
    big.height = 2160;
    big.sound = false;
    const QByteArray bigClip = makeClip(big);
    VideoCompressOptions o = anySize();
    // 1 MiB is less than the running program itself needs, so the first look at its memory stops
    // it.
    o.budget.memoryBytes = 1 << 20;
    const CompressionResult r = compressVideoForUpload(bigClip, QStringLiteral("clip.mp4"), o);
    EXPECT_EQ(r.reason, QStringLiteral("re-encode stopped: out of memory"));
    EXPECT_EQ(r.bytes, bigClip);
}

// Through the upload: a MOV of 8 MiB or more goes up as an MP4 under the key's new extension; one
// that does not shrink goes up as it was.
TEST_F(VideoCompression, UploadSendsTheMp4UnderItsExtension)
{
    struct Upload {
        QString key;
        QByteArray bytes;
        QString type;
    };
    QList<Upload> uploads;
    BucketPorts ports;
    // The parameters are taken by value because a coroutine can outlive the caller's arguments.
    ports.upload = [&uploads](QString key, QByteArray bytes, QString type) -> QCoro::Task<void> {
        uploads.append({key, bytes, type});
        co_return;
    };
    setBucketPorts(ports);
    ClipSpec spec;
    spec.muxer = "mov";
    spec.width = 3840;
    spec.height = 2160;
    spec.frames = 4;
    spec.noise = 96;
    const QByteArray mov = makeClip(spec);
    // Below 8 MiB the default threshold would send the MOV as it is, and the test would not reach
    // the transcode.
    ASSERT_GE(mov.size(), 8388608);
    std::vector<double> progress;
    StorageUploadOptions o;
    o.onProgress = [&progress](double p) { progress.push_back(p); };
    // The returned key is the one to store: its extension has changed along with the content, from
    // MOV to mp4.
    EXPECT_EQ(bc::test::runTask(uploadToStorage(QStringLiteral("u/p/video/1000_scope.MOV"), mov, {}, o)),
              QStringLiteral("u/p/video/1000_scope.mp4"));
    // The original must not go up as well, so exactly one upload is expected.
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0].type, QStringLiteral("video/mp4"));
    EXPECT_LT(uploads[0].bytes.size(), mov.size());
    // Delivers progress calls still waiting in the event loop before the list is looked at.
    QCoreApplication::processEvents();
    EXPECT_FALSE(progress.empty());
    // The upload function refers to the local list, and TearDown does not reset the ports, so they
    // are cleared before the list goes away.
    setBucketPorts({});
}

} // namespace
