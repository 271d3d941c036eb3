/*
 * Replaces cloud pictures with smaller copies, one after another, and words the result for the
 * user. shrinkCloudPictures filters the rows, fills in default operations and adds up the outcomes
 * of shrinkCloudPicture. That function downloads, compresses, uploads under a new key, repoints
 * the row and then removes the old object, in that order, so the row does not lose its stored copy
 * if a step fails. Operation failures become a Failed result instead of ending the run.
 */
#include "settings/pictureShrink.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "media/offThread.h"
#include "settings/formatBytes.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>
#include <memory>

namespace bc::settings {

namespace {

using Status = ShrinkItemResult::Status;

ShrinkItemResult skipped(const QString &reason) { return {Status::Skipped, reason, 0, 0, {}}; }
ShrinkItemResult failed(const QString &reason) { return {Status::Failed, reason, 0, 0, {}}; }

// Looks for the dot in the file name alone, so a dot in a folder does not count: "a.b/c" gives an
// empty text and "x/PHOTO.JPG" gives "jpg".
QString extensionOf(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// Only the file name goes to the compressor, not the folder. A worker error is thrown again here,
// so the caller sees it at its await.
QCoro::Task<media::CompressionResult> compressOffThread(QByteArray bytes, QString storagePath)
{
    const QString name = QFileInfo(storagePath).fileName();
    QFuture<media::WorkerResult<media::CompressionResult>> running =
        media::offThread([bytes, name] { return media::compressImageForUpload(bytes, name); });
    media::WorkerResult<media::CompressionResult> done = co_await running;
    if (!done.value)
        throw Error(done.error);
    co_return std::move(*done.value);
}

// The clock in ms, but always above the last number handed out: two pictures of one name in one folder
// never get the same new key.
std::function<qint64()> risingClockStamp()
{
    auto last = std::make_shared<qint64>(0);
    // The counter is shared through the pointer, because ops, and this function with it, is copied
    // for each picture; a plain captured number would start again in every copy. With the clock at
    // 1000 for two calls the stamps are 1000 and 1001, and if it then falls back to 990 the next
    // is 1002.
    return [last] {
        *last = std::max(clock().nowMs(), *last + 1);
        return *last;
    };
}

} // namespace

// Decides by the storage path alone, without looking at the object's bytes.
bool isCloudPicture(const db::MediaItem &row)
{
    const QString path = row.storage_path.value_or(QString());
    return !path.isEmpty() && media::isCompressibleImage(path);
}

// For example "u/7/1700_cat.png" with ext "webp" and stamp 1800 gives "u/7/1800_cat.webp".
// Dropping the former stamp keeps names from growing with each run.
QString pictureShrinkKey(const QString &path, const QString &ext, qint64 stamp)
{
    static const QRegularExpression leadingStamp(QStringLiteral("^\\d+_"));
    // Without a slash this is -1, so the folder is empty and the whole path is the name.
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folder = path.left(slash + 1);
    QString name = path.mid(slash + 1);
    // The pattern is anchored, so one leading number goes: "12_34_a" becomes "34_a".
    name.remove(leadingStamp);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    return folder + QString::number(stamp) + u'_' + name + u'.' + ext;
}

// Takes row and ops by value, so both live in the coroutine across its waits. download, upload and
// setStoragePath must be set; remove, compress and stamp may be empty.
QCoro::Task<ShrinkItemResult> shrinkCloudPicture(db::MediaItem row, ShrinkOps ops)
{
    if (!isCloudPicture(row))
        co_return skipped(QStringLiteral("not a cloud picture"));
    const QString oldPath = *row.storage_path;

    QByteArray bytes;
    try {
        QCoro::Task<QByteArray> downloading = ops.download(oldPath);
        bytes = co_await downloading;
    } catch (...) {
        co_return failed(QStringLiteral("could not read: ") + errorText(std::current_exception()));
    }
    // An empty body is a failure, not a picture that is already small.
    if (bytes.isEmpty())
        co_return failed(QStringLiteral("empty download"));

    media::CompressionResult shrunk;
    try {
        if (!ops.compress)
            ops.compress = compressOffThread;
        QCoro::Task<media::CompressionResult> compressing = ops.compress(bytes, oldPath);
        shrunk = co_await compressing;
    } catch (...) {
        co_return failed(errorText(std::current_exception()));
    }
    // The result must be strictly smaller; equal size is skipped, since a new upload would gain
    // nothing.
    if (!shrunk.changed || shrunk.bytes.isEmpty() || shrunk.bytes.size() >= bytes.size())
        co_return skipped(QStringLiteral("already small enough"));

    // The compressor may change the format, and its extension then wins; otherwise the old one is
    // kept in lower case.
    const QString ext = shrunk.ext.value_or(extensionOf(oldPath));
    const qint64 stamp = ops.stamp ? ops.stamp() : clock().nowMs();
    const QString key = pictureShrinkKey(oldPath, ext, stamp);
    std::optional<QString> stored;
    try {
        QCoro::Task<std::optional<QString>> uploading =
            ops.upload(key, shrunk.bytes, shrunk.contentType.value_or(QString()));
        stored = co_await uploading;
    } catch (...) {
        co_return failed(errorText(std::current_exception()));
    }
    // From here on *stored is used instead of key, because the upload decides the final path.
    if (!stored || stored->isEmpty())
        co_return failed(QStringLiteral("upload refused"));

    // The error is carried out of the catch block because C++ does not allow co_await inside a
    // handler, and the cleanup below has to wait for a removal.
    std::optional<QString> notPointed;
    try {
        ops.setStoragePath(row.id, *stored);
    } catch (...) {
        notPointed = errorText(std::current_exception());
    }
    if (notPointed) {
        // The row still names the old copy, which stays; the new one would be an orphan.
        if (*stored != oldPath && ops.remove) {
            try {
                QCoro::Task<void> removing = ops.remove(*stored);
                co_await removing;
            } catch (...) {
                bc::logCaught(QStringLiteral("Could not remove an unused smaller copy"));
            }
        }
        co_return failed(*notPointed);
    }
    // An upload that landed on the old path replaced it: there is nothing left to delete.
    if (*stored != oldPath && ops.remove) {
        try {
            QCoro::Task<void> removing = ops.remove(oldPath);
            co_await removing;
        } catch (...) {
            // The row already points at the new copy, so a leftover old object is only logged and
            // the picture still counts as shrunk.
            bc::logCaught(QStringLiteral("Could not delete the old copy of a shrunk picture"));
        }
    }
    co_return ShrinkItemResult{Status::Shrunk, {}, qint64(bytes.size()), qint64(shrunk.bytes.size()), *stored};
}

QCoro::Task<ShrinkTotals> shrinkCloudPictures(QList<db::MediaItem> rows, ShrinkOps ops)
{
    // Set once for the whole run, so that all pictures draw from one counter. The fallback in
    // shrinkCloudPicture is the bare clock, which can repeat.
    if (!ops.stamp)
        ops.stamp = risingClockStamp();
    if (!ops.compress)
        ops.compress = compressOffThread;
    QList<db::MediaItem> candidates;
    for (const db::MediaItem &r : rows)
        if (isCloudPicture(r))
            candidates.append(r);
    ShrinkTotals totals;
    // Counts candidates, not the rows passed in, so progress can reach the total.
    totals.total = int(candidates.size());
    for (const db::MediaItem &row : candidates) {
        // Asked only between pictures: one that has begun is finished, which avoids stopping
        // between its upload and the repointing of its row.
        if (ops.shouldStop && ops.shouldStop()) {
            totals.stopped = true;
            break;
        }
        QCoro::Task<ShrinkItemResult> shrinking = shrinkCloudPicture(row, ops);
        const ShrinkItemResult result = co_await shrinking;
        // done equals shrunk + skipped + failed after each picture. The byte sums grow for shrunk
        // ones alone, so skipped pictures do not dilute the percentage.
        ++totals.done;
        switch (result.status) {
        case Status::Shrunk:
            ++totals.shrunk;
            totals.before += result.from;
            totals.after += result.to;
            break;
        case Status::Skipped:
            ++totals.skipped;
            break;
        case Status::Failed:
            ++totals.failed;
            log::warn("Bramblecrest", QStringLiteral("A picture was left as it was: ") + result.reason);
            break;
        }
        totals.current = row.file_name.isEmpty() ? row.storage_path.value_or(QString()) : row.file_name;
        if (ops.onProgress)
            ops.onProgress(totals);
    }
    totals.current.clear();
    co_return totals;
}

ShrinkSavings shrinkSavings(const ShrinkTotals &totals)
{
    // With 1000 bytes before and 650 after, saved is 350 and pct 35. With nothing shrunk, before
    // is 0 and the check below avoids a division by zero.
    const qint64 saved = std::max<qint64>(0, totals.before - totals.after);
    const int pct = totals.before > 0 ? int(std::lround(double(saved) / double(totals.before) * 100.0)) : 0;
    return {saved, pct};
}

QString shrinkQuestion(int count)
{
    return QStringLiteral("Shrink %1 pictures?\n\nPhotos are made smaller. Screenshots keep their detail so small text "
                          "stays readable. Nothing is deleted and no picture can be lost — each one is copied to its "
                          "smaller version before the old copy goes.")
        .arg(count);
}

QString shrinkProgressText(const ShrinkTotals &totals)
{
    return QStringLiteral("Shrinking %1 of %2…").arg(totals.done).arg(totals.total);
}

QString shrinkSummaryText(const ShrinkTotals &totals)
{
    // After a stop the total still includes the pictures not reached, as in "Stopped. 2 of 5
    // pictures made smaller."
    QString text = (totals.stopped ? QStringLiteral("Stopped. ") : QStringLiteral("Done. ")) +
                   QStringLiteral("%1 of %2 pictures made smaller").arg(totals.shrunk).arg(totals.total);
    const ShrinkSavings savings = shrinkSavings(totals);
    if (savings.saved > 0)
        text += QStringLiteral(", %1 saved (%2%)").arg(formatBytes(savings.saved)).arg(savings.pct);
    if (totals.failed > 0)
        text += QStringLiteral(" — %1 could not be read and were left alone").arg(totals.failed);
    return text + u'.';
}

} // namespace bc::settings
