// Uploading a media row's bytes to cloud storage, and what the user is told when that fails.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::media {

struct MediaUploadRequest {
    std::optional<QByteArray> bytes; // when already in memory
    QString filePath;                // local copy; read when bytes is absent, removed after success
    QString fileName;                // the row's file name
    QString procId;
    QString context = QStringLiteral("procedure");
    QString userId;                  // no upload without it
    std::function<void(qint64 id, QJsonObject fields)> updateMediaMeta;
    std::function<void(double)> onProgress; // 0..1 during a video re-encode
    // True while the vault the upload started in is still the open one. None: the open vault's
    // connection and scope are compared with those at the start.
    std::function<bool()> sameVault;
};

struct UploadOutcome {
    bool ok = false;
    bool rolledBack = false; // the row was removed (only when it cannot be kept for a retry)
};

struct UploadOrRollbackOptions {
    std::function<void(QString)> notify; // defaults to the store's upload notice
};

// Uploads the row's bytes and records the object key on the row; false on any failure. The local
// copy is removed only once the key is stored on the row in the vault the upload started in, and only
// when it is one of the program's own media files that no other row uses. When that vault was left
// meanwhile nothing is recorded: the row and its copy stay pending for the retry there.
QCoro::Task<bool> uploadMediaBytes(qint64 mediaId, MediaUploadRequest request);
// uploadMediaBytes with the user-facing outcome: a failed upload keeps the row and its local copy
// for the retry and says so; in the demo the row is removed and the notice says why.
QCoro::Task<UploadOutcome> uploadOrRollback(qint64 mediaId, MediaUploadRequest request,
                                            UploadOrRollbackOptions options = {});

// What uploadOrRollback falls back on: the notice (the store's upload notice in the program) and the
// removal of a row in the demo (the store's media deletion; none: the repository's).
struct UploadDefaults {
    std::function<void(QString)> notify;
    std::function<void(qint64 id)> removeRow;
};
void setUploadDefaults(UploadDefaults defaults);

// Whether an upload of the row is under way in this process (the retries leave it alone).
bool isUploading(qint64 mediaId);

} // namespace bc::media
