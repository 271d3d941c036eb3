/*
 * Keeps images_, the recency list order_ and the total bytes_ in step. Inserting or taking a page
 * moves it to the end of order_, and shrinkTo evicts from the front.
 */
#include "media/pageImageCache.h"

namespace bc::media {

void PageImageCache::insert(int page, const QImage &image)
{
    // Dropping the old picture first keeps its bytes from being counted twice, and leaves none
    // behind when the new one is refused.
    remove(page);
    const qint64 size = imageBytes(image);
    if (image.isNull() || size > capacity_)
        return;
    // Room is made before adding: with capacity 100 and a picture of 30, pages go until at most 70
    // remain.
    shrinkTo(capacity_ - size);
    images_.insert(page, image);
    order_.append(page);
    bytes_ += size;
}

QImage PageImageCache::take(int page)
{
    const auto it = images_.constFind(page);
    if (it == images_.constEnd())
        return {};
    touch(page);
    return *it;
}

void PageImageCache::remove(int page)
{
    const auto it = images_.find(page);
    if (it == images_.end())
        return;
    bytes_ -= imageBytes(*it);
    images_.erase(it);
    order_.removeOne(page);
}

void PageImageCache::clear()
{
    images_.clear();
    order_.clear();
    bytes_ = 0;
}

void PageImageCache::setCapacity(qint64 bytes)
{
    capacity_ = bytes;
    shrinkTo(capacity_);
}

void PageImageCache::touch(int page)
{
    // The last entries are the recent ones, so a page drawn again and again is found at once.
    for (qsizetype i = order_.size() - 1; i >= 0; --i)
        if (order_[i] == page) {
            order_.move(i, order_.size() - 1);
            return;
        }
}

void PageImageCache::shrinkTo(qint64 limit)
{
    while (bytes_ > limit && !order_.isEmpty()) {
        const int oldest = order_.takeFirst();
        bytes_ -= imageBytes(images_.take(oldest));
    }
}

} // namespace bc::media
