#include "media/mediaUpload.h"

#include "demo/demoMode.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "media/fileLimits.h"
#include "media/mediaPaths.h"
#include "media/mediaStorage.h"
#include "media/offThread.h"
#include "media/settingsMediaActions.h"

#include <qcoro/qcorofuture.h>
#include "media/storagePaths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>
#include <QVariant>

namespace bc::media {

namespace {

UploadDefaults &uploadDefaults()
{
    static UploadDefaults d;
    return d;
}

QSet<qint64> &uploadsUnderWay()
{
    static QSet<qint64> ids;
    return ids;
}

// True while the open vault is the one open now (same connection, same scope).
std::function<bool()> openVaultGuard()
{
    const db::Connection conn = db::isVaultOpen() ? db::getActiveDb() : db::Connection();
    const db::VaultScope scope = db::getActiveScope();
    return [conn, scope] { return conn.isOpen() && db::isVaultOpen() && db::getActiveDb() == conn && db::getActiveScope() == scope; };
}

// Removes a local copy the upload made redundant: only the program's own media files, and only when
// no row of the vault still points at it (as stored, or repaired). Failures are logged and left.
void removeRedundantCopy(const QString &stored, const QString &repaired)
{
    try {
        if (!isInsideMediaFolders(repaired, mediaFolders(appDataFolder())))
            return;
        if (db::countMediaUsingFile(repaired, QString()) > 0 || (stored != repaired && db::countMediaUsingFile(stored, QString()) > 0))
            return;
        fileHost().removePath(repaired);
    } catch (...) {
        log::warn("BrambleMedia", QStringLiteral("could not remove the uploaded local copy: ") + errorText(std::current_exception()));
    }
}

QCoro::Task<std::optional<QByteArray>> readLocalCopy(QString path, QString fileName)
{
    const QFileInfo info(path);
    if (info.isFile()) {
        // Refused before reading, so an oversized file is never loaded.
        const FileLimitCheck check = checkSingleFileLimit(info.size(), fileName);
        if (!check.ok) {
            log::warn("BrambleMedia", check.error);
            co_return std::nullopt;
        }
    }
    Host *host = &fileHost();
    QFuture<WorkerResult<QByteArray>> reading = offThread([host, path] { return host->readFile(path); });
    WorkerResult<QByteArray> read = co_await reading;
    if (!read.value) {
        log::warn("BrambleMedia", QStringLiteral("could not read %1: %2").arg(fileName, read.error));
        co_return std::nullopt;
    }
    co_return std::move(*read.value);
}

void tellUser(const std::function<void(QString)> &notify, const QString &text)
{
    if (notify)
        notify(text);
    else
        log::warn("BrambleMedia", text);
}

} // namespace

// Marks the row as being uploaded while alive (kept by a coroutine frame, so not file-local).
class MediaUploadMark {
public:
    explicit MediaUploadMark(qint64 id) : id_(id) { uploadsUnderWay().insert(id); }
    ~MediaUploadMark() { uploadsUnderWay().remove(id_); }
    MediaUploadMark(const MediaUploadMark &) = delete;
    MediaUploadMark &operator=(const MediaUploadMark &) = delete;

private:
    qint64 id_;
};

void setUploadDefaults(UploadDefaults d) { uploadDefaults() = std::move(d); }

bool isUploading(qint64 mediaId) { return uploadsUnderWay().contains(mediaId); }

QCoro::Task<bool> uploadMediaBytes(qint64 mediaId, MediaUploadRequest request)
{
    if (request.userId.isEmpty())
        co_return false;
    try {
        const MediaUploadMark mark(mediaId);
        const std::function<bool()> sameVault = request.sameVault ? request.sameVault : openVaultGuard();
        const QString path = repairMediaPath(request.filePath);
        QByteArray bytes;
        if (request.bytes) {
            bytes = *request.bytes;
        } else if (!path.isEmpty()) {
            const std::optional<QByteArray> read = co_await readLocalCopy(path, request.fileName);
            if (read)
                bytes = *read;
        }
        if (bytes.isEmpty())
            co_return false;
        const FileLimitCheck check = checkSingleFileLimit(bytes.size(), request.fileName);
        if (!check.ok) {
            log::warn("BrambleMedia", check.error);
            co_return false;
        }

        const QString key = mediaStoragePath(request.userId, request.procId, request.context, request.fileName);
        StorageUploadOptions options;
        options.onProgress = request.onProgress;
        const std::optional<QString> stored = co_await uploadToStorage(key, bytes, guessContentType(request.fileName), options);
        if (!stored)
            co_return false;

        if (!sameVault()) {
            // Recording the key now would write into whichever vault is open instead; the row stays
            // pending where it is, and the object nobody points at goes.
            log::warn("BrambleMedia", QStringLiteral("the vault changed during the upload of %1; it stays pending").arg(request.fileName));
            co_await deleteFromStorage(*stored);
            co_return false;
        }
        if (!request.updateMediaMeta)
            throw Error(QStringLiteral("nothing records the upload"));
        request.updateMediaMeta(mediaId, QJsonObject{{QStringLiteral("storage_path"), *stored},
                                                     {QStringLiteral("file_path"), QString()}});
        const std::optional<db::MediaItem> row = db::getMediaById(mediaId);
        if (!row || row->storage_path.value_or(QString()) != *stored) {
            log::warn("BrambleMedia", QStringLiteral("the upload of %1 was not recorded").arg(request.fileName));
            if (!row)
                co_await deleteFromStorage(*stored); // removed meanwhile: nothing points at the object
            co_return false;
        }
        if (!path.isEmpty())
            removeRedundantCopy(request.filePath, path);
        co_return true;
    } catch (...) {
        log::warn("BrambleMedia", QStringLiteral("upload failed: ") + withoutSecrets(errorText(std::current_exception())));
    }
    co_return false;
}

QCoro::Task<UploadOutcome> uploadOrRollback(qint64 mediaId, MediaUploadRequest request, UploadOrRollbackOptions options)
{
    // The demo uploads nothing: its files stay in its own temporary folder for as long as it runs,
    // pictures as well as papers.
    if (demo::isDemoMode())
        co_return UploadOutcome{false, false};
    const QString name = request.fileName.isEmpty() ? QStringLiteral("file") : request.fileName;
    bool ok = false;
    try {
        ok = co_await uploadMediaBytes(mediaId, std::move(request));
    } catch (...) {
        bc::logCaught(QStringLiteral("upload failed"));
    }
    if (ok)
        co_return UploadOutcome{true, false};
    const std::function<void(QString)> notify = options.notify ? options.notify : uploadDefaults().notify;
    tellUser(notify, QStringLiteral("\"%1\" is saved on this device but could not reach the cloud — it will retry automatically.").arg(name));
    co_return UploadOutcome{false, false};
}

} // namespace bc::media
