/*
 * Makes pictures smaller before upload by scaling them down and encoding them again as WebP or
 * JPEG. compressImageForUpload turns away small and unsupported files, then shrinkPicture decodes
 * the picture, classifies it from a small sample, picks size and quality by that class and
 * encodes. When a step fails or gains nothing, the result carries the original bytes with changed
 * left unset. Whether WebP can be written is found out once and kept in a state shared under a
 * mutex.
 */
#include "media/compression.h"

#include "core/error.h"
#include "core/log.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMutex>
#include <bitset>
#include <cmath>

namespace bc::media {

namespace {

constexpr qint64 kPictureMinBytes = 204800;
constexpr int kPictureSampleSide = 200;

struct PictureTarget {
    QString kind;
    int longSide;
    int quality; // 0..100
};

// The mutex guards both other fields. An empty answer means the probe has yet to run, and an empty
// probe stands for defaultWebpProbe.
struct ProbeState {
    QMutex mutex;
    std::function<bool()> probe;
    std::optional<bool> answer;
};

ProbeState &probeState()
{
    static ProbeState s;
    return s;
}

// Encodes a tiny picture for real instead of asking for a list of formats. A WebP file starts with
// "RIFF", four bytes of length and "WEBP", hence the 12 bytes needed.
bool defaultWebpProbe()
{
    QImage tiny(2, 2, QImage::Format_ARGB32);
    tiny.fill(Qt::white);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "webp");
    writer.setQuality(90);
    if (!writer.write(tiny))
        return false;
    return out.size() >= 12 && out.startsWith("RIFF") && out.mid(8, 4) == "WEBP";
}

QString pictureExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

// "screenshot" for few colours and long runs of equal pixels, else "photo" (also when the sample
// cannot be read).
QString classifyPicture(const QImage &picture)
{
    QImage sample = picture;
    const int longSide = std::max(picture.width(), picture.height());
    if (longSide > kPictureSampleSide)
        sample = picture.scaled(kPictureSampleSide, kPictureSampleSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    sample = sample.convertToFormat(QImage::Format_RGBA8888);
    const qint64 pixels = qint64(sample.width()) * sample.height();
    // At least two pixels are needed, as flatness divides by pixels - 1.
    if (sample.isNull() || pixels < 2)
        return QStringLiteral("photo");
    std::bitset<4096> colours;
    qint64 flat = 0;
    const uchar *previous = nullptr;
    for (int y = 0; y < sample.height(); ++y) {
        const uchar *row = sample.constScanLine(y);
        for (int x = 0; x < sample.width(); ++x) {
            const uchar *px = row + x * 4;
            // Keeps the top 4 bits of each channel, which gives 16 × 16 × 16 = 4096 possible
            // colours. Red 255, green 128, blue 16 become 15, 8 and 1, so bit 3840 + 128 + 1 =
            // 3969 is set.
            colours.set((size_t(px[0] >> 4) << 8) | (size_t(px[1] >> 4) << 4) | size_t(px[2] >> 4));
            if (previous && px[0] == previous[0] && px[1] == previous[1] && px[2] == previous[2])
                ++flat;
            // Carried over the row end too, so a row's first pixel is compared with the last one
            // of the row above. That makes exactly pixels - 1 comparisons.
            previous = px;
        }
    }
    // A 200 × 100 sample has 19999 comparisons, so at least 7000 equal neighbours are needed for a
    // screenshot.
    const double flatness = double(flat) / double(pixels - 1);
    return colours.count() <= 900 && flatness >= 0.35 ? QStringLiteral("screenshot") : QStringLiteral("photo");
}

CompressionResult pictureUnchanged(const QByteArray &bytes)
{
    CompressionResult r;
    r.bytes = bytes;
    return r;
}

CompressionResult shrinkPicture(const QByteArray &bytes)
{
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    // Applies the orientation stored in the file to the pixels, so the sides measured below are
    // those of the upright picture.
    reader.setAutoTransform(true);
    QImage picture = reader.read();
    if (picture.isNull()) {
        log::warn("BrambleStorage", QStringLiteral("picture left as it is: %1").arg(reader.errorString()));
        return pictureUnchanged(bytes);
    }

    const QString kind = classifyPicture(picture);
    const bool webp = canEncodeWebp();
    const bool screenshot = kind == QLatin1String("screenshot");
    // JPEG is the fallback for photos alone; a screenshot stays as it is when WebP cannot be
    // written.
    if (screenshot && !webp)
        return pictureUnchanged(bytes);
    const PictureTarget target = screenshot ? PictureTarget{kind, 2560, 92} : PictureTarget{kind, 2048, 80};

    const int longSide = std::max(picture.width(), picture.height());
    if (longSide > target.longSide) {
        const double scale = double(target.longSide) / double(longSide);
        // A photo of 4000 × 3000 is scaled by 0.512 to 2048 × 1536. The lower bound of 1 matters
        // for very thin pictures: 10000 × 2 would otherwise round to a height of 0.
        const int w = std::max(1, int(std::lround(picture.width() * scale)));
        const int h = std::max(1, int(std::lround(picture.height() * scale)));
        picture = picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    QByteArray encoded;
    QBuffer output(&encoded);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, webp ? "webp" : "jpeg");
    writer.setQuality(target.quality);
    if (!writer.write(picture)) {
        log::warn("BrambleStorage", QStringLiteral("picture left as it is: %1").arg(writer.errorString()));
        return pictureUnchanged(bytes);
    }
    output.close();
    // An encoding that is not strictly smaller is dropped, as it would cost quality and save
    // nothing.
    if (encoded.isEmpty() || encoded.size() >= bytes.size())
        return pictureUnchanged(bytes);

    CompressionResult r;
    r.from = bytes.size();
    // Read before the next line moves encoded away.
    r.to = encoded.size();
    r.bytes = std::move(encoded);
    r.ext = webp ? QStringLiteral("webp") : QStringLiteral("jpg");
    r.contentType = webp ? QStringLiteral("image/webp") : QStringLiteral("image/jpeg");
    r.changed = true;
    r.kind = target.kind;
    return r;
}

} // namespace

bool isCompressibleImage(const QString &fileName)
{
    static const QStringList exts = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp")};
    return exts.contains(pictureExtension(fileName));
}

// The probe runs with the mutex held, so threads asking at the same time wait for one answer. A
// probe must not call canEncodeWebp or setWebpProbe itself, since the mutex is not recursive and
// would deadlock.
bool canEncodeWebp()
{
    ProbeState &s = probeState();
    QMutexLocker lock(&s.mutex);
    if (!s.answer)
        s.answer = s.probe ? s.probe() : defaultWebpProbe();
    return *s.answer;
}

// Forgets the kept answer, so the next canEncodeWebp asks the new probe. An empty function brings
// back the default one.
void setWebpProbe(std::function<bool()> probe)
{
    ProbeState &s = probeState();
    QMutexLocker lock(&s.mutex);
    s.probe = std::move(probe);
    s.answer.reset();
}

CompressionResult compressImageForUpload(const QByteArray &bytes, const QString &fileName)
{
    // The limit is exclusive: a picture of exactly 204800 bytes is still processed.
    if (bytes.isEmpty() || !isCompressibleImage(fileName) || bytes.size() < kPictureMinBytes)
        return pictureUnchanged(bytes);
    try {
        return shrinkPicture(bytes);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not shrink a picture"));
        return pictureUnchanged(bytes);
    }
}

} // namespace bc::media
