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
};

struct UploadOutcome {
    bool ok = false;
    bool rolledBack = false; // the row was removed (only when it cannot be kept for a retry)
};

struct UploadOrRollbackOptions {
    std::function<void(QString)> notify; // defaults to the store's upload notice
};

// Uploads the row's bytes and records the object key on the row; false on any failure.
QCoro::Task<bool> uploadMediaBytes(qint64 mediaId, MediaUploadRequest request);
// uploadMediaBytes with the user-facing outcome: a failed upload keeps the row and its local copy
// for the retry and says so.
QCoro::Task<UploadOutcome> uploadOrRollback(qint64 mediaId, MediaUploadRequest request,
                                            UploadOrRollbackOptions options = {});

} // namespace bc::media
