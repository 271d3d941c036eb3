// Making media smaller before upload: pictures re-encoded as WebP or JPEG, videos re-encoded as
// H.264/AAC MP4. Compression never fails an upload: any problem answers the input bytes unchanged.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace bc::media {

struct CompressionResult {
    QByteArray bytes;                  // the bytes to upload (the input when unchanged)
    std::optional<QString> ext;        // new extension ("webp", "jpg" or "mp4") when re-encoded
    std::optional<QString> contentType;
    bool changed = false;              // true only when smaller bytes were produced
    std::optional<QString> kind;       // "photo" or "screenshot" for pictures; none for videos
    std::optional<qint64> from;        // byte counts when changed
    std::optional<qint64> to;
    std::optional<QString> reason;     // videos only, when unchanged
};

// png, jpg, jpeg, webp.
bool isCompressibleImage(const QString &fileName);
// Pictures of 204800 bytes or more are re-encoded: a photo (long side at most 2048 px, quality 0.8)
// or a screenshot (at most 2560 px, quality 0.92), as WebP when the platform encodes it, else as
// JPEG (a screenshot then stays as it is); kept only when smaller. Safe to call on any thread.
CompressionResult compressImageForUpload(const QByteArray &bytes, const QString &fileName);
// Whether this platform encodes WebP: asked once per run of the probe (by default: encoding a 2 x 2
// picture through Qt's image plugins). Setting a probe (tests) forgets the earlier answer; an empty
// one restores the default.
bool canEncodeWebp();
void setWebpProbe(std::function<bool()> probe);

// What one video re-encode may cost. It runs in bramblecrest-transcode, a process of its own that is
// killed when it overruns any of these.
struct VideoTranscodeBudget {
    int openMs = 30'000;              // from start until the input is open
    int stallMs = 60'000;             // longest wait for the next decoded picture
    qint64 wallMs = 3'600'000;        // longest run; below it, 120 s plus ten times the clip's length
    qint64 memoryBytes = 2LL << 30;   // resident memory of the process
};

struct VideoCompressOptions {
    std::function<void(double)> onProgress; // 0..1, called on the encoding thread
    std::optional<qint64> minBytes;         // files below this are "already small"
    VideoTranscodeBudget budget;
};
// mp4, mov, m4v, avi, mkv, wmv, webm.
bool isVideoFileName(const QString &fileName);
// Re-encodes a video of 8 MiB or more (minBytes) to H.264/AAC MP4, its long side at most 1920 px;
// kept only when smaller. The work happens in bramblecrest-transcode, in a process of its own.
// Blocking: call it from a worker thread, never the GUI thread.
CompressionResult compressVideoForUpload(const QByteArray &bytes, const QString &fileName,
                                         const VideoCompressOptions &options = {});

// The transcode program: beside this program unless set (tests, benchmarks; empty restores it).
// Setting it forgets the answer of the H.264 probe.
void setVideoTranscoder(const QString &path);
QString videoTranscoder();
// Whether this platform encodes H.264 at 1920 x 1080: asked once per run of the probe (by default:
// the transcode program's own probe). Setting a probe forgets the earlier answer; an empty one
// restores the default.
bool canEncodeH264();
void setH264Probe(std::function<bool()> probe);

} // namespace bc::media
