/*
 * Backs the media library list and its previews, and supplies the cloud steps that the picture
 * shrink runs on. Listing reads the rows and measures their local files on a worker thread, then
 * hands them to prepareMediaRows. Rename and delete go straight through media_, which shares the
 * store services with this class. Previews try the local file first and the cloud object second.
 * shrinkOps binds the free functions below and one lambda over media_ into the set of operations
 * that the shrink code calls.
 */
#include "settings/mediaLibraryActions.h"

#include "core/appFiles.h"
#include "core/config.h"
#include "core/host.h"
#include "core/error.h"
#include "core/log.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "media/mediaExport.h"
#include "media/mediaPaths.h"
#include "media/mediaStorage.h"
#include "media/mediaUrl.h"
#include "media/offThread.h"
#include "store/services.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>

namespace bc::settings {

namespace {

// The largest file a preview reads into memory.
constexpr qint64 kMaxPreviewBytes = 200LL * 1024 * 1024;

// An empty path counts as in memory, so loadAll does not try to open a second connection on it.
bool isInMemory(const QString &path) { return path.isEmpty() || path == QLatin1String(":memory:"); }

// The local copy's size when the file lies below root and can be read.
std::optional<qint64> localSizeOf(const db::MediaItem &item, const QString &root)
{
    if (item.file_path.isEmpty() || root.isEmpty())
        return std::nullopt;
    // The repaired path, not the stored one, has to pass the folder check, because it is the one
    // opened next.
    const QString path = media::repairMediaPath(item.file_path);
    if (!media::isInsideFolder(path, root))
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        return std::nullopt;
    return info.size();
}

// Runs on whichever thread calls it, and stats one file per row, so a large library is slow here.
PreparedMediaRows withSizes(const QList<db::MediaItem> &items, const QString &root)
{
    QList<MediaLibraryRow> rows;
    rows.reserve(items.size());
    for (const db::MediaItem &m : items)
        rows.append({m, localSizeOf(m, root)});
    return prepareMediaRows(std::move(rows));
}

// The host's app data folder; the configured one where no host runs (tools, tests).
QString appDataRoot()
{
    if (!Host::instance())
        return bc::appDataDir();
    try {
        return appDataFolder();
    } catch (...) {
        // The empty answer lets the list load without local sizes and sends previews to the cloud
        // copy, instead of failing both.
        bc::logCaught(QStringLiteral("No app data folder for the media library"));
        return {};
    }
}

// The path is taken by value, so the coroutine owns it while suspended. A missing port surfaces as
// an exception at the caller's await, which the shrink reports as a failed picture.
QCoro::Task<QByteArray> downloadObject(QString path)
{
    const media::BucketPorts &ports = media::bucketPorts();
    if (!ports.download)
        throw Error(QStringLiteral("no cloud storage"));
    QCoro::Task<QByteArray> downloading = ports.download(path);
    co_return co_await downloading;
}

QCoro::Task<std::optional<QString>> uploadObject(QString path, QByteArray bytes, QString contentType)
{
    // Already compressed: the storage must not re-encode it.
    media::StorageUploadOptions options;
    options.compress = false;
    QCoro::Task<std::optional<QString>> uploading = media::uploadToStorage(path, bytes, contentType, options);
    co_return co_await uploading;
}

// Counts the rows that name the path at the moment of the call, so the shrink must point its row
// at the new object first. Before that, the row itself would still count and the old object would
// stay.
QCoro::Task<void> removeUnusedObject(QString path)
{
    // Another row (a copy of the picture) may still name the old object: it stays then.
    if (db::countMediaUsingFile(QString(), path) > 0)
        co_return;
    QCoro::Task<void> removing = media::deleteFromStorage(path);
    co_await removing;
}

} // namespace

MediaLibraryActions::MediaLibraryActions(store::StoreServices &s) : s_(s), media_(s) {}

QCoro::Task<std::optional<PreparedMediaRows>> MediaLibraryActions::loadAll()
{
    // The epoch is noted before the wait and compared after it. The object must therefore outlive
    // the coroutine, since s_ is read again at the end.
    const int epoch = s_.epoch();
    const QString dbPath = db::getActiveDb().path();
    const QString root = appDataRoot();
    // A second connection to an in-memory database would open a different, empty one, so this case
    // reads on the calling thread.
    if (isInMemory(dbPath))
        co_return withSizes(db::getAllMedia(), root);
    // The path and root are worked out beforehand and captured by value, so the worker touches
    // neither s_ nor the active connection. The scope must be in place before getAllMedia runs.
    QFuture<media::WorkerResult<PreparedMediaRows>> reading = media::offThread([dbPath, root] {
        db::ThreadVaultScope scope(db::openConnection(dbPath, db::OpenMode::ReadOnly));
        return withSizes(db::getAllMedia(), root);
    });
    media::WorkerResult<PreparedMediaRows> read = co_await reading;
    if (!read.value)
        throw Error(read.error);
    // Rows read from the earlier vault are dropped here, so the list does not show them over the
    // new one.
    if (s_.epoch() != epoch)
        co_return std::nullopt;
    co_return std::move(*read.value);
}

store::ActionResult MediaLibraryActions::rename(qint64 id, const QString &fileName)
{
    return media_.tryUpdateMediaMeta(id, QJsonObject{{QStringLiteral("file_name"), fileName}});
}

store::ActionResult MediaLibraryActions::remove(qint64 id) { return media_.tryDeleteMedia(id); }

QCoro::Task<bool> MediaLibraryActions::download(db::MediaItem row)
{
    media::ExportMediaOptions options;
    options.sourcePath = media::repairMediaPath(row.file_path);
    options.storagePath = row.storage_path.value_or(QString());
    options.suggestedName = cleanMediaName(row.file_name);
    try {
        QCoro::Task<bool> saving = media::exportMedia(std::move(options));
        // The await has to stay inside the try: an exception from the export is rethrown here, not
        // where the task was created.
        co_return co_await saving;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Download failed: ") + errorText(std::current_exception()));
    }
    co_return false;
}

QCoro::Task<std::optional<QByteArray>> MediaLibraryActions::previewBytes(db::MediaItem row)
{
    const QString root = appDataRoot();
    const QString local = media::repairMediaPath(row.file_path);
    if (!local.isEmpty() && !root.isEmpty() && media::isInsideFolder(local, root)) {
        QFuture<media::WorkerResult<QByteArray>> reading = media::offThread([local] {
            QFile f(local);
            if (!f.open(QIODevice::ReadOnly))
                throw Error(f.errorString());
            // The size is checked before reading, so an oversized file is not loaded. The limit is
            // 200 * 1024 * 1024 = 209715200 bytes, and a file of exactly that size passes.
            if (f.size() > kMaxPreviewBytes)
                throw Error(QStringLiteral("too big to preview"));
            return f.readAll();
        });
        media::WorkerResult<QByteArray> read = co_await reading;
        // A failed or oversized local read is not reported; control falls through to the cloud
        // copy.
        if (read.value)
            co_return std::move(*read.value);
    }
    const QString storagePath = row.storage_path.value_or(QString());
    if (storagePath.isEmpty())
        co_return std::nullopt;
    try {
        QCoro::Task<std::optional<QString>> signing = media::getSignedUrl(storagePath);
        const std::optional<QString> url = co_await signing;
        const media::StoragePorts &ports = media::storagePorts();
        if (!url || !ports.fetch)
            co_return std::nullopt;
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(*url);
        std::optional<QByteArray> body = co_await fetching;
        // The size is known only once the body has arrived, so this limits what is shown, not what
        // is transferred.
        if (body && body->size() > kMaxPreviewBytes)
            co_return std::nullopt;
        co_return body;
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not fetch the cloud copy for the preview"));
    }
    co_return std::nullopt;
}

QCoro::Task<QString> MediaLibraryActions::videoSource(db::MediaItem row)
{
    QCoro::Task<QString> resolving = media::resolveVideoSrc(std::move(row));
    co_return co_await resolving;
}

ShrinkOps MediaLibraryActions::shrinkOps()
{
    ShrinkOps ops;
    ops.download = downloadObject;
    ops.upload = uploadObject;
    ops.remove = removeUnusedObject;
    // Captures this, so the returned operations must not be used after the object is gone. The
    // throwing update is used, not the try form, because the shrink relies on the exception to
    // learn that the row was not changed.
    ops.setStoragePath = [this](qint64 id, QString path) {
        media_.updateMediaMeta(id, QJsonObject{{QStringLiteral("storage_path"), path}});
    };
    return ops;
}

} // namespace bc::settings
