/*
 * Uploads media rows and surgeon photos that are still waiting for the cloud, and records each
 * success in the database. MediaUploads starts a retry through runRepeated, which loops on flags
 * held in Runs; the flags are shared so that a loop can notice that its owner is gone. Each retry
 * takes the vault epoch before it queries the database and compares it before every item, because
 * the vault can change during any co_await. An item that fails is left behind and the next one is
 * tried.
 */
#include "media/mediaRetry.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "media/mediaPaths.h"
#include "media/mediaStorage.h"
#include "media/mediaUpload.h"
#include "media/offThread.h"

#include <qcoro/qcorofuture.h>
#include "media/settingsMediaActions.h"
#include "media/storagePaths.h"
#include "store/services.h"

namespace bc::media {

namespace {

// True while the store's vault epoch is the one at the call.
std::function<bool()> epochGuard(store::StoreServices *s)
{
    // Without services the result is an empty function, which the callers read as "no check
    // wanted" and not as "vault changed"; hence their test of sameVault before calling it.
    if (!s)
        return {};
    const int epoch = s->epoch();
    // Keeps the raw pointer, so the services must outlive every upload that holds this guard.
    return [s, epoch] { return s->epoch() == epoch; };
}

bool stillPending(qint64 id)
{
    // Reads the row afresh: the list was taken before the earlier uploads were awaited, and
    // meanwhile the row may have been deleted, stored, or picked up by another upload.
    const std::optional<db::MediaItem> row = db::getMediaById(id);
    return row && !row->file_path.isEmpty() && row->storage_path.value_or(QString()).isEmpty() && !isUploading(id);
}

QString lastSegment(const QString &path)
{
    const QString name = fileNameOf(path);
    // The name supplies the last part of the storage key and the content type, so it must not be
    // empty.
    return name.isEmpty() ? QStringLiteral("photo.jpg") : name;
}

// Uploads one surgeon's pending photo and records it; false when anything failed.
QCoro::Task<bool> uploadSurgeonPhotoFile(QString userId, db::Surgeon surgeon, RetryPorts ports, std::function<bool()> sameVault)
{
    const QString path = repairMediaPath(surgeon.photo_path);
    Host *host = &fileHost();
    QFuture<WorkerResult<QByteArray>> reading = offThread([host, path] { return host->readFile(path); });
    WorkerResult<QByteArray> read = co_await reading;
    // An empty file counts as a failure too. Nothing has been written yet, so the surgeon's record
    // stays as it was and a later retry can take it up again.
    if (!read.value || read.value->isEmpty()) {
        log::warn("BrambleMedia", QStringLiteral("could not read the photo of %1: %2").arg(surgeon.id, read.error));
        co_return false;
    }
    const QString name = lastSegment(path);
    const QString key = surgeonPhotoStoragePath(userId, surgeon.id, name);
    const std::optional<QString> stored = co_await uploadToStorage(key, *read.value, guessContentType(name));
    if (!stored)
        co_return false;
    // The vault changed during the upload. The database and the outbox now belong to another
    // vault, so the object just stored is removed again and no record is touched.
    if (sameVault && !sameVault()) {
        co_await deleteFromStorage(*stored);
        co_return false;
    }
    // Records the key that uploadToStorage returned and not the one asked for, as compression can
    // change the extension. The local path is cleared in the same update.
    db::updateSurgeon(surgeon.id, QJsonObject{{QStringLiteral("photo_storage_path"), *stored},
                                              {QStringLiteral("photo_path"), QJsonValue::Null}});
    // The row id is derived from the surgeon, for example "surgeon_photo_s1" for "s1", so pushing
    // a new photo of the same surgeon names the same row again.
    if (ports.services)
        ports.services->ports.outbox->enqueue(
            QStringLiteral("media"), QStringLiteral("push"),
            QJsonObject{{QStringLiteral("userId"), userId},
                        {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), QStringLiteral("surgeon_photo_") + surgeon.id},
                                                            {QStringLiteral("surgeon_id"), surgeon.id},
                                                            {QStringLiteral("context"), QStringLiteral("surgeon_photo")},
                                                            {QStringLiteral("storage_path"), *stored},
                                                            {QStringLiteral("file_name"), name},
                                                            {QStringLiteral("media_type"), QStringLiteral("image")}}}});
    // The local file goes last, once the record points to the cloud copy. Failing to remove it is
    // only logged, and the upload still counts as done.
    try {
        // Only files within the app's own media folders are deleted; a photo that lies elsewhere
        // on the disk is left alone.
        if (isInsideMediaFolders(path, mediaFolders(appDataFolder())))
            fileHost().removePath(path);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not remove the uploaded surgeon photo"));
    }
    co_return true;
}

} // namespace

QCoro::Task<void> retryPendingMediaUploads(QString userId, RetryPorts ports)
{
    if (userId.isEmpty())
        co_return;
    // Taken before the query, so that the guard covers the very vault the rows are read from.
    const std::function<bool()> sameVault = epochGuard(ports.services);
    QList<db::MediaItem> pending;
    try {
        pending = db::getPendingMedia();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the pending uploads"));
        co_return;
    }
    int uploaded = 0;
    for (const db::MediaItem &row : pending) {
        if (sameVault && !sameVault())
            break; // the rows left belong to a vault that is no longer open
        // Caught for each row, so that one failing upload does not end the loop for the rows after
        // it.
        try {
            if (!stillPending(row.id))
                continue;
            MediaUploadRequest request;
            request.filePath = row.file_path;
            request.fileName = row.file_name;
            request.procId = row.procedure_id.value_or(QString());
            request.context = row.context.isEmpty() ? QStringLiteral("procedure") : row.context;
            request.userId = userId;
            request.updateMediaMeta = ports.updateMediaMeta;
            request.sameVault = sameVault;
            if (co_await uploadMediaBytes(row.id, request))
                ++uploaded;
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not retry an upload"));
        }
    }
    // Reloads once after the loop and not once per row, and not at all when the vault was switched
    // during the last upload.
    if (uploaded > 0 && (!sameVault || sameVault()) && ports.reloadAfterSync)
        ports.reloadAfterSync();
}

QCoro::Task<void> retryPendingSurgeonPhotoUploads(QString userId, RetryPorts ports)
{
    if (userId.isEmpty())
        co_return;
    const std::function<bool()> sameVault = epochGuard(ports.services);
    QList<db::Surgeon> pending;
    try {
        pending = db::getPendingSurgeonPhotos();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the pending surgeon photos"));
        co_return;
    }
    int uploaded = 0;
    for (const db::Surgeon &surgeon : pending) {
        if (sameVault && !sameVault())
            break;
        try {
            if (co_await uploadSurgeonPhotoFile(userId, surgeon, ports, sameVault))
                ++uploaded;
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not retry a surgeon photo upload"));
        }
    }
    if (uploaded > 0 && (!sameVault || sameVault()) && ports.reloadAfterSync)
        ports.reloadAfterSync();
}

// ---- MediaUploads -------------------------------------------------------------------------------

struct MediaUploads::Runs {
    // "Running" is set while a loop is alive, "again" when a request arrived during it. Three
    // requests during one run set the same flag and so lead to one further run.
    bool mediaRunning = false, mediaAgain = false;
    bool photosRunning = false, photosAgain = false;
};

namespace {

// Runs retry until no further run was asked for meanwhile; stops when the owner is gone.
QCoro::Task<void> runRepeated(std::weak_ptr<MediaUploads::Runs> runs, bool MediaUploads::Runs::*running,
                              bool MediaUploads::Runs::*again, std::function<QCoro::Task<void>()> retry)
{
    while (true) {
        try {
            // The retry callback uses its MediaUploads only while it is being called. That is
            // either straight from the owner's own method or right after the lock below succeeded,
            // with no wait in between.
            QCoro::Task<void> once = retry();
            co_await once;
        } catch (...) {
            // Swallowed so that control reaches the flag handling below; otherwise "running" would
            // stay set and block later requests.
            bc::logCaught(QStringLiteral("The upload retry failed"));
        }
        const std::shared_ptr<MediaUploads::Runs> r = runs.lock();
        if (!r)
            co_return;
        // No co_await lies between this test and clearing "running", so a request cannot slip in
        // between and be lost.
        if (!((*r).*again)) {
            (*r).*running = false;
            co_return;
        }
        (*r).*again = false;
    }
}

} // namespace

MediaUploads::MediaUploads(store::StoreServices &services, SettingsMediaActions &media, store::UploadPort &backfills,
                           std::function<void()> reloadAfterSync)
    : services_(services), media_(media), backfills_(backfills), reloadAfterSync_(std::move(reloadAfterSync)),
      runs_(std::make_shared<Runs>())
{
    // Both callbacks hold references to the services and the media actions, so the destructor has
    // to take them back.
    setUploadDefaults({[&services](QString text) { services.nav.setUploadNotice(text); },
                       [&media](qint64 id) { media.deleteMedia(id); }});
    // Captures nothing, so an upload under way does not depend on this object. A failure is
    // thrown, since the plain QString result has no way to express it.
    media_.uploadSurgeonPhoto = [](QString userId, QString surgeonId, PickedPhoto photo) -> QCoro::Task<QString> {
        const QString key = surgeonPhotoStoragePath(userId, surgeonId, photo.fileName);
        const std::optional<QString> stored = co_await uploadToStorage(key, photo.bytes, guessContentType(photo.fileName));
        if (!stored)
            throw Error(QStringLiteral("The photo could not be uploaded."));
        co_return *stored;
    };
}

MediaUploads::~MediaUploads()
{
    // Undoes the two hooks set by the constructor. A loop still running finds its weak reference
    // expired after its current retry and ends there.
    setUploadDefaults({});
    media_.uploadSurgeonPhoto = {};
}

RetryPorts MediaUploads::ports() const
{
    RetryPorts p;
    p.services = &services_;
    // Captures the media actions and not this object, because the ports are copied into coroutines
    // that can go on after it is destroyed.
    p.updateMediaMeta = [media = &media_](qint64 id, QJsonObject fields) { media->updateMediaMeta(id, fields); };
    p.reloadAfterSync = reloadAfterSync_;
    return p;
}

void MediaUploads::retryMedia()
{
    if (!services_.userId())
        return;
    if (runs_->mediaRunning) {
        runs_->mediaAgain = true;
        return;
    }
    // Set before the call: the coroutine starts at once and may finish without suspending, and
    // setting the flag afterwards would then leave it on for good.
    runs_->mediaRunning = true;
    // The user id is read anew for each run. After a sign-out in between it is empty, and the
    // retry returns at once.
    QCoro::Task<void> run = runRepeated(runs_, &Runs::mediaRunning, &Runs::mediaAgain,
                                        [this] { return retryPendingMediaUploads(services_.userId().value_or(QString()), ports()); });
    Q_UNUSED(run);
}

void MediaUploads::retryPhotos()
{
    if (!services_.userId())
        return;
    if (runs_->photosRunning) {
        runs_->photosAgain = true;
        return;
    }
    runs_->photosRunning = true;
    QCoro::Task<void> run = runRepeated(runs_, &Runs::photosRunning, &Runs::photosAgain,
                                        [this] { return retryPendingSurgeonPhotoUploads(services_.userId().value_or(QString()), ports()); });
    Q_UNUSED(run);
}

} // namespace bc::media
