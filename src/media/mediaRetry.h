// The retry of uploads that did not happen: media rows with a local copy and no cloud copy, and
// surgeon photos likewise. Runs after sign-in, at start-up and on a manual cloud refresh (the store's
// upload port), one row after the other, and only while the vault it read the rows from stays open.
#pragma once

#include "store/cloudPorts.h"

#include <QJsonObject>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::media {

class SettingsMediaActions;

struct RetryPorts {
    // The vault epoch and the outbox of the open vault.
    store::StoreServices *services = nullptr;
    // Records an upload on a media row (the store's updateMediaMeta).
    std::function<void(qint64 id, QJsonObject fields)> updateMediaMeta;
    // Called once when at least one upload succeeded.
    std::function<void()> reloadAfterSync;
};

QCoro::Task<void> retryPendingMediaUploads(QString userId, RetryPorts ports);
QCoro::Task<void> retryPendingSurgeonPhotoUploads(QString userId, RetryPorts ports);

// The store's upload port in the program: the backfills of the port it wraps, and the two retries
// (one run of each at a time; a request during a run runs once more after it). Also makes the media
// actions' surgeon photo upload and the upload notice of uploadOrRollback the program's.
class MediaUploads final : public store::UploadPort {
public:
    MediaUploads(store::StoreServices &services, SettingsMediaActions &media, store::UploadPort &backfills,
                 std::function<void()> reloadAfterSync);
    ~MediaUploads() override;
    MediaUploads(const MediaUploads &) = delete;
    MediaUploads &operator=(const MediaUploads &) = delete;

    bool pushFullBackfill(const QString &userId) override { return backfills_.pushFullBackfill(userId); }
    QHash<QString, QString> readSyncedSettings() override { return backfills_.readSyncedSettings(); }
    void retryMedia() override;
    void retryPhotos() override;

    // Which retries run, and which were asked for again meanwhile.
    struct Runs;

private:
    RetryPorts ports() const;
    store::StoreServices &services_;
    SettingsMediaActions &media_;
    store::UploadPort &backfills_;
    std::function<void()> reloadAfterSync_;
    std::shared_ptr<Runs> runs_;
};

} // namespace bc::media
