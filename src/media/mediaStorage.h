// Media bytes in the cloud bucket (signed through the storage ports of mediaUrl.h, written and read
// through the bucket ports below) and between the local
// data folder, Base64 text and the bucket. Every operation answers none (or false) instead of
// throwing and logs under "[BrambleStorage]"; signed addresses and tokens are never logged.
// Blocking work (encoding, big reads and writes) runs on the worker pool, never the GUI thread.
#pragma once

#include "db/records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::media {

// How the storage helpers write and read objects of the bucket (the sync subsystem plugs them in;
// tests use fakes). Each throws on failure.
struct BucketPorts {
    // Sends bytes under an object key, replacing what is there.
    std::function<QCoro::Task<void>(QString key, QByteArray bytes, QString contentType)> upload;
    std::function<QCoro::Task<QByteArray>(QString key)> download;
    std::function<QCoro::Task<void>(QStringList keys)> remove;
    // Copies an object to another key of the bucket.
    std::function<QCoro::Task<void>(QString fromKey, QString toKey)> copy;
};
void setBucketPorts(BucketPorts ports);
const BucketPorts &bucketPorts();

struct StorageUploadOptions {
    bool compress = true;                   // pictures shrunk, videos re-encoded when that is smaller
    std::function<void(double)> onProgress; // 0..1 during a video re-encode, called on the GUI thread
};

// Uploads bytes under path (overwriting), re-encoded first when that makes them smaller; a re-encoded
// upload goes under the path with the new extension and the new type. Answers the final key, or none.
// contentType empty: guessed from the path.
QCoro::Task<std::optional<QString>> uploadToStorage(QString path, QByteArray bytes, QString contentType = {},
                                                    StorageUploadOptions options = {});

// A time-limited download address: cached until 60 s before it runs out; callers asking for the same
// path while it is being signed share the one request. None for an empty path or on failure.
QCoro::Task<std::optional<QString>> getSignedUrl(QString path, int expirySeconds = 3600);
// Forgets every cached address (sign-out, tests).
void clearSignedUrlCache();

QCoro::Task<std::optional<QByteArray>> downloadFromStorage(QString path);
QCoro::Task<void> deleteFromStorage(QString path);
// None on success, else the error text (the cloud's message, or "copy failed").
QCoro::Task<std::optional<QString>> copyStorageObject(QString fromPath, QString toPath);

// A playable address of a video row: its local copy (below the app data folder) as a file: address,
// else a signed address of its cloud object, else the empty text.
QCoro::Task<QString> resolveVideoSrc(db::MediaItem row);

// A file below the app data folder as Base64, read on a worker; none without a path or on failure.
QCoro::Task<std::optional<QString>> readFileAsBase64(QString path);
// Strict standard Base64 (padding and alphabet checked); none for empty or malformed text.
std::optional<QByteArray> base64ToBytes(const QString &text);
// The same, decoding chunkChars characters at a time (tests use small pieces).
std::optional<QByteArray> base64ToBytes(const QString &text, qsizetype chunkChars);
// A media row's file as Base64: the local copy when it reads, else the cloud copy.
QCoro::Task<std::optional<QString>> readMediaAsBase64(db::MediaItem row);
// Writes the decoded bytes to <app data>/<folder>/<fileName> (folder made with its parents) and
// answers the absolute path; none on failure. folder is relative to the app data folder.
QCoro::Task<std::optional<QString>> saveBase64ToAppData(QString base64, QString folder, QString fileName);

struct CopiedMedia {
    QString filePath; // the absolute path of the copy
};
// Copies a media row's file to <app data>/<folder>/<fileName>: from its local copy, else from the
// cloud copy. None when neither worked.
QCoro::Task<std::optional<CopiedMedia>> copyMediaFile(db::MediaItem row, QString folder, QString fileName);

// A media row's bytes for a viewer: its local copy read on a worker, else its cloud copy fetched
// through a signed address. Fetched copies are kept in a bounded cache, so a file opened again (or
// paged back to) is not downloaded again. None when neither copy can be had or it is over limit.
QCoro::Task<std::optional<QByteArray>> readMediaBytes(db::MediaItem row, qint64 limit);
// Forgets every cached cloud copy (sign-out, a vault switch, tests).
void clearMediaBytesCache();

// Text fit for the log: signed-address tokens and bearer tokens replaced by "[hidden]".
QString withoutSecrets(QString text);

} // namespace bc::media
