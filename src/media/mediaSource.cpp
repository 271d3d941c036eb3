/*
 * Turns a local path and a cloud key into a decoded picture and tells the owner through onChange.
 * setSource and retry lead to start, which raises the generation number, answers from the picture
 * cache if it can, and otherwise launches loadPicture. That coroutine tries the local file, then
 * the signed cloud address, and holds only a weak reference to the state. Its result is accepted
 * only if the generation is still the one it was started with, so the latest request wins whatever
 * order the answers come in.
 */
#include "media/mediaSource.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "media/mediaPaths.h"
#include "media/mediaUrl.h"
#include "media/offThread.h"

#include <QBuffer>
#include <QCache>
#include <QFileInfo>
#include <QImageReader>

namespace bc::media {

namespace sourceDetail {

// Decoded pictures by source and size; the cost is in kilobytes (at most 96 MB held).
QCache<QString, QImage> &pictureCache()
{
    static QCache<QString, QImage> cache(96 * 1024);
    return cache;
}

QString cacheKey(const QString &filePath, const QString &storagePath, int shortSide)
{
    // The size is part of the key, so one photo shown at 200 and at 800 px takes two entries.
    return filePath + u'\n' + storagePath + u'\n' + QString::number(shortSide);
}

void remember(const QString &key, const QImage &image)
{
    // A cost of at least 1 makes tiny pictures count as well. A 4000 × 3000 picture at 4 bytes per
    // pixel costs 46875, nearly half of the cache. QCache owns the copy, and drops it at once if
    // it alone exceeds the limit.
    const qsizetype kb = std::max<qsizetype>(1, image.sizeInBytes() / 1024);
    pictureCache().insert(key, new QImage(image), kb);
}

// The local copy's picture (null when it cannot be read); off the GUI thread.
QImage readLocalPicture(const QString &path, int shortSide)
{
    const QFileInfo info(path);
    // The size is taken from the file system, so that an oversized file is turned away before it
    // is loaded into memory.
    if (!info.isFile() || info.size() > PICTURE_BYTE_BUDGET)
        return {};
    return decodePicture(fileHost().readFile(path), shortSide);
}

} // namespace sourceDetail

using namespace sourceDetail;

QImage decodePicture(const QByteArray &bytes, int shortSide)
{
    if (bytes.isEmpty() || bytes.size() > PICTURE_BYTE_BUDGET)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file. The size read below is the one before rotation,
    // but the shorter side is the same either way.
    reader.setAutoTransform(true);
    // The limit is in megabytes at 4 bytes per pixel: 400,000,000 / 1,048,576 is 381 after
    // truncation, and the 1 added rounds it up to 382.
    reader.setAllocationLimit(int(PICTURE_PIXEL_BUDGET * 4 / (1024 * 1024)) + 1);
    const QSize full = reader.size();
    // Some formats cannot tell their size before decoding. The pixel check is skipped for them and
    // the allocation limit above is the bound.
    if (full.isValid()) {
        // Widened to 64 bits first, since the product of two large sides can overflow an int.
        if (qint64(full.width()) * full.height() > PICTURE_PIXEL_BUDGET)
            return {};
        const int shorter = std::min(full.width(), full.height());
        if (shortSide > 0 && shorter > shortSide) {
            // For 4000 × 3000 and a short side of 300 the scale is 0.1, giving 400 × 300. Pictures
            // that are already small enough are not enlarged.
            const double scale = double(shortSide) / shorter;
            reader.setScaledSize(QSize(std::max(1, int(full.width() * scale + 0.5)), std::max(1, int(full.height() * scale + 0.5))));
        }
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // A reader without scaling support hands the full picture back: scale it here.
    const int shorter = std::min(image.width(), image.height());
    if (shortSide > 0 && shorter > shortSide)
        image = image.width() < image.height() ? image.scaledToWidth(shortSide, Qt::SmoothTransformation)
                                               : image.scaledToHeight(shortSide, Qt::SmoothTransformation);
    return image;
}

void clearPictureCache() { pictureCache().clear(); }

// Shared with the loads in flight through weak references. Generation 0 means that no source was
// ever set.
struct MediaSource::State {
    std::function<void()> onChange;
    QString filePath;
    QString storagePath;
    int shortSide = 0;
    Status status = Status::None;
    QImage image;
    int generation = 0;
};

namespace sourceDetail {

QCoro::Task<> loadPicture(std::weak_ptr<MediaSource::State> weak, int generation, QString filePath, QString storagePath,
                          int shortSide);

} // namespace sourceDetail

MediaSource::MediaSource(std::function<void()> onChange) : state_(std::make_shared<State>())
{
    state_->onChange = std::move(onChange);
}

MediaSource::~MediaSource() = default;

void MediaSource::setSource(const QString &filePath, const std::optional<QString> &storagePath, int shortSide)
{
    const QString storage = storagePath.value_or(QString());
    State &s = *state_;
    // The generation test lets the first call through even when both paths are empty and equal the
    // defaults, so the owner still gets its first onChange.
    if (s.generation > 0 && s.filePath == filePath && s.storagePath == storage && s.shortSide == shortSide)
        return;
    // The same picture at another size keeps showing until the new size is decoded.
    const bool resized = s.generation > 0 && s.filePath == filePath && s.storagePath == storage;
    s.filePath = filePath;
    s.storagePath = storage;
    s.shortSide = shortSide;
    // Only a picture that is Ready can stay on show; after Loading or Failed there is nothing
    // worth keeping.
    start(resized && s.status == Status::Ready);
}

void MediaSource::retry()
{
    // Removed first, or start would answer from the cache and never ask again.
    pictureCache().remove(cacheKey(state_->filePath, state_->storagePath, state_->shortSide));
    start(false);
}

MediaSource::Status MediaSource::status() const { return state_->status; }

const QImage &MediaSource::image() const { return state_->image; }

void MediaSource::start(bool keepShowing)
{
    State &s = *state_;
    // Raised even when the answer is immediate, so that an older load cannot overwrite it later.
    const int generation = ++s.generation;
    // Status and image are both in place before the callback runs, as the owner reads them from
    // there.
    const auto finish = [&](Status status, QImage image) {
        s.status = status;
        s.image = std::move(image);
        if (s.onChange)
            s.onChange();
    };
    if (s.filePath.isEmpty() && s.storagePath.isEmpty()) {
        finish(Status::None, {});
        return;
    }
    if (const QImage *cached = pictureCache().object(cacheKey(s.filePath, s.storagePath, s.shortSide))) {
        finish(Status::Ready, *cached);
        return;
    }
    if (!keepShowing)
        finish(Status::Loading, {});
    // The returned task is dropped on purpose; the coroutine carries on without it.
    loadPicture(state_, generation, s.filePath, s.storagePath, s.shortSide);
}

namespace sourceDetail {

bool isCurrent(const std::weak_ptr<MediaSource::State> &weak, int generation)
{
    const auto s = weak.lock();
    return s && s->generation == generation;
}

QCoro::Task<> loadPicture(std::weak_ptr<MediaSource::State> weak, int generation, QString filePath, QString storagePath,
                          int shortSide)
{
    QImage image;
    const QString local = repairMediaPath(filePath);
    // A relative path is not tried on disk; such a source goes straight to its cloud copy.
    if (!local.isEmpty() && QFileInfo(local).isAbsolute()) {
        try {
            QCoro::Task<QImage> reading = awaitOffThread<QImage>([local, shortSide] { return readLocalPicture(local, shortSide); });
            image = co_await reading;
        } catch (...) {
            logCaught(QStringLiteral("Could not read a local media copy"));
        }
    }
    const StoragePorts &ports = storagePorts();
    // Reached when the local file is missing, too big or undecodable. The generation is checked
    // again before each further step, to spare requests nobody waits for.
    if (image.isNull() && !storagePath.isEmpty() && ports.signedUrl && ports.fetch && isCurrent(weak, generation)) {
        try {
            QCoro::Task<QString> signing = ports.signedUrl(storagePath);
            const QString url = co_await signing;
            if (!url.isEmpty() && isCurrent(weak, generation)) {
                QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(url);
                std::optional<QByteArray> bytes = co_await fetching;
                if (bytes && isCurrent(weak, generation)) {
                    QCoro::Task<QImage> decoding =
                        awaitOffThread<QImage>([data = std::move(*bytes), shortSide] { return decodePicture(data, shortSide); });
                    image = co_await decoding;
                }
            }
        } catch (...) {
            // Neither the address nor the error's text is logged: either may carry the signing token.
            log::warn("platform/files", QStringLiteral("Could not load a cloud media copy"));
        }
    }
    // The strong reference is kept to the end, so the state survives even if onChange destroys its
    // MediaSource.
    const auto s = weak.lock();
    if (!s || s->generation != generation)
        co_return;
    // A failure is not cached, so retry can succeed later; setting the same source again does not
    // start a new attempt.
    if (!image.isNull())
        remember(cacheKey(filePath, storagePath, shortSide), image);
    s->status = image.isNull() ? MediaSource::Status::Failed : MediaSource::Status::Ready;
    s->image = std::move(image);
    if (s->onChange)
        s->onChange();
}

} // namespace sourceDetail

} // namespace bc::media
