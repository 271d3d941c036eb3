// Page pictures kept by page number within a total of bytes: the one used least recently goes first
// when a new one would pass the total. A document of many large pages thus keeps as many of them as
// fit, and the rest are drawn again when they are wanted.
#pragma once

#include <QHash>
#include <QImage>
#include <QList>

namespace bc::media {

class PageImageCache {
public:
    explicit PageImageCache(qint64 capacityBytes) : capacity_(capacityBytes) {}

    // Keeps the image (replacing one of that page); a picture larger than the whole capacity is not kept.
    void insert(int page, const QImage &image);
    // The page's image (null when it is not kept); marks it as the most recently used.
    QImage take(int page);
    bool contains(int page) const { return images_.contains(page); }
    void remove(int page);
    void clear();
    qint64 bytes() const { return bytes_; }
    qint64 capacity() const { return capacity_; }
    void setCapacity(qint64 bytes);
    int size() const { return int(images_.size()); }

    static qint64 imageBytes(const QImage &image) { return image.sizeInBytes(); }

private:
    void touch(int page);
    void shrinkTo(qint64 limit);

    qint64 capacity_;
    qint64 bytes_ = 0;
    QHash<int, QImage> images_;
    QList<int> order_; // least recently used first
};

} // namespace bc::media
