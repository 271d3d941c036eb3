// The one loader of media pictures for the screens: a row's local copy (read through the host's
// file bridge), else the cloud copy at a signed address, else nothing. Reading and decoding run on the
// media worker threads within a size budget; decoded pictures are kept in a bounded cache, and an
// answer that arrives after its source changed (or its screen closed) is dropped.
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace bc::media {

// Files above this are never read for display; pictures above this many pixels are never decoded.
inline constexpr qint64 PICTURE_BYTE_BUDGET = 64LL * 1024 * 1024;
inline constexpr qint64 PICTURE_PIXEL_BUDGET = 100LL * 1000 * 1000;

// The picture of raw bytes scaled so that its shorter side is at most shortSide px (0: full size);
// a null image when the bytes do not decode or exceed the budget. Safe on any thread.
QImage decodePicture(const QByteArray &bytes, int shortSide);

// Empties the cache of decoded pictures (tests, and a vault switch).
void clearPictureCache();

class MediaSource {
public:
    enum class Status { None, Loading, Ready, Failed };

    // onChange is called on the GUI thread whenever status() or image() changed.
    explicit MediaSource(std::function<void()> onChange);
    ~MediaSource();
    MediaSource(const MediaSource &) = delete;
    MediaSource &operator=(const MediaSource &) = delete;

    // Shows the picture of a row's local path and cloud key, decoded for a shorter side of shortSide
    // px. The same source again changes nothing; a cached picture is ready at once; the same picture
    // at another size stays shown until the new size is ready.
    void setSource(const QString &filePath, const std::optional<QString> &storagePath, int shortSide);
    // Asks again (a new signed address for the cloud copy).
    void retry();

    Status status() const;
    const QImage &image() const;

    // What a load in flight reports to (it holds only a weak reference, so a closed screen drops it).
    struct State;

private:
    void start(bool keepShowing);
    std::shared_ptr<State> state_;
};

} // namespace bc::media
