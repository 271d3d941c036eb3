// Making the pictures already in the cloud smaller, one at a time and so that no picture is ever without
// a stored copy: the smaller copy is stored and the row pointed at it before the old copy goes. Pure
// over the operations it is given; the settings page plugs in the cloud storage and the vault.
#pragma once

#include "db/records.h"
#include "media/compression.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::settings {

struct ShrinkItemResult {
    enum class Status { Shrunk, Skipped, Failed };
    Status status = Status::Skipped;
    QString reason; // skipped and failed
    qint64 from = 0; // shrunk: bytes before and after
    qint64 to = 0;
    QString key;    // shrunk: the new storage path
};

struct ShrinkTotals {
    int done = 0;
    int shrunk = 0;
    int skipped = 0;
    int failed = 0;
    qint64 before = 0; // bytes of the shrunk pictures before
    qint64 after = 0;  // and after
    bool stopped = false;
    int total = 0;   // cloud pictures considered
    QString current; // progress reports only: the file name (else storage path) of the last picture
};

struct ShrinkOps {
    // The object's bytes; throws on failure.
    std::function<QCoro::Task<QByteArray>(QString storagePath)> download;
    // Stores bytes under a path; the final path, or none when refused. May throw.
    std::function<QCoro::Task<std::optional<QString>>(QString storagePath, QByteArray bytes, QString contentType)> upload;
    // Deletes an object; a failure is ignored.
    std::function<QCoro::Task<void>(QString storagePath)> remove;
    // Points the media row at a new path; throws on failure.
    std::function<void(qint64 mediaId, QString storagePath)> setStoragePath;
    // Default: the picture compressor, run off the GUI thread.
    std::function<QCoro::Task<media::CompressionResult>(QByteArray bytes, QString storagePath)> compress;
    // Default: the clock in milliseconds, never the same number twice in a run.
    std::function<qint64()> stamp;
    std::function<bool()> shouldStop;
    std::function<void(const ShrinkTotals &)> onProgress;
};

// The row has a cloud object of a picture kind the storage re-encodes (png, jpg, jpeg, webp).
bool isCloudPicture(const db::MediaItem &row);
// The old path's folder (up to and including its last "/"), the stamp, "_", the old file name without
// any leading "<digits>_" and without its extension, ".", and ext.
QString pictureShrinkKey(const QString &path, const QString &ext, qint64 stamp);

QCoro::Task<ShrinkItemResult> shrinkCloudPicture(db::MediaItem row, ShrinkOps ops);
QCoro::Task<ShrinkTotals> shrinkCloudPictures(QList<db::MediaItem> rows, ShrinkOps ops);

struct ShrinkSavings {
    qint64 saved = 0;
    int pct = 0;
};
ShrinkSavings shrinkSavings(const ShrinkTotals &totals);

// The section's texts: the question before a run, and the status line during and after it.
QString shrinkQuestion(int count);
QString shrinkProgressText(const ShrinkTotals &totals);
QString shrinkSummaryText(const ShrinkTotals &totals);

} // namespace bc::settings
