/*
 * Writes a copy of a media file to a place the user picks, from the local file if possible and
 * otherwise from cloud storage. exportMedia asks for the target, then tries the sources in that
 * order; it answers false when nothing was written and throws when the fetched bytes cannot be
 * saved. saveMediaToDisk feeds it from a media row and turns both outcomes into a status.
 * saveMediaToDiskTold adds the log entry and the message to the user.
 */
#include "media/mediaExport.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "media/mediaPaths.h"
#include "media/mediaRecords.h"
#include "media/mediaUrl.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace bc::media {

QCoro::Task<bool> exportMedia(ExportMediaOptions options)
{
    const QString target = fileHost().saveFile(QStringLiteral("Save a copy"), options.suggestedName, {});
    if (target.isEmpty())
        co_return false;
    if (!options.sourcePath.isEmpty() && isUnderAppData(options.sourcePath)) {
        // QFile::copy refuses to overwrite, so a file already at the target has to go first.
        QFile::remove(target);
        if (QFile::copy(options.sourcePath, target))
            co_return true;
        log::warn("platform/files", QStringLiteral("local copy failed, trying the cloud copy: %1").arg(options.suggestedName));
    }
    const StoragePorts &ports = storagePorts();
    // The ports are function objects that may be unset; calling an empty one would throw, so the
    // cloud path ends here without them.
    if (options.storagePath.isEmpty() || !ports.signedUrl || !ports.fetch)
        co_return false;
    QString url;
    try {
        QCoro::Task<QString> signing = ports.signedUrl(options.storagePath);
        url = co_await signing;
    } catch (const std::exception &e) {
        log::warn("platform/files", QStringLiteral("could not sign the cloud copy: %1").arg(errorText(e)));
        co_return false;
    }
    std::optional<QByteArray> bytes;
    try {
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(url);
        bytes = co_await fetching;
    } catch (const std::exception &e) {
        log::warn("platform/files", QStringLiteral("could not fetch the cloud copy: %1").arg(errorText(e)));
        co_return false;
    }
    if (!bytes)
        co_return false;
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves no half-written file under the chosen name.
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(target).fileName(), f.errorString()));
    co_return true;
}

// Takes the row by value, because a coroutine can outlive its caller's variables once it is
// suspended.
QCoro::Task<SaveToDiskResult> saveMediaToDisk(db::MediaItem item)
{
    const QString source = repairMediaPath(item.file_path);
    const QString cloud = item.storage_path.value_or(QString());
    // A local path whose file is gone counts as no copy when there is no cloud copy either.
    const bool hasLocal = !source.isEmpty() && QFileInfo(source).isFile();
    if (!hasLocal && cloud.isEmpty())
        co_return SaveToDiskResult{SaveToDiskStatus::Missing, {}};
    const QString shown = displayName(item.file_name);
    try {
        // A vanished local file is passed on as an empty path, which sends exportMedia straight to
        // the cloud copy. The name "download" stands in when the row gives no name to show.
        QCoro::Task<bool> exporting =
            exportMedia({hasLocal ? source : QString(), cloud, shown.isEmpty() ? QStringLiteral("download") : shown});
        const bool written = co_await exporting;
        co_return SaveToDiskResult{written ? SaveToDiskStatus::Ok : SaveToDiskStatus::NotSaved, {}};
    } catch (const std::exception &e) {
        co_return SaveToDiskResult{SaveToDiskStatus::Failed, errorText(e)};
    }
}

// Ok and NotSaved both fall to the default, so the caller has nothing to report for them.
std::optional<QString> saveToDiskMessage(const SaveToDiskResult &result)
{
    switch (result.status) {
    case SaveToDiskStatus::Missing:
        return QStringLiteral("This file has no copy left to save on this device or in the cloud.");
    case SaveToDiskStatus::Failed:
        return QStringLiteral("That file could not be saved: %1").arg(result.error);
    default:
        return std::nullopt;
    }
}

// The tag is kept as a bare pointer across the wait, so it has to stay valid until the save is
// over, as a string literal does.
QCoro::Task<> saveMediaToDiskTold(db::MediaItem item, const char *logTag, std::function<void(const QString &)> notify)
{
    std::optional<QString> failure;
    try {
        QCoro::Task<SaveToDiskResult> saving = saveMediaToDisk(std::move(item));
        failure = saveToDiskMessage(co_await saving);
    } catch (...) {
        // Reached by what saveMediaToDisk lets through, such as an exception not derived from
        // std::exception. It ends in the same kind of message as a Failed result.
        failure = QStringLiteral("That file could not be saved: ") + bc::errorText(std::current_exception());
    }
    if (!failure)
        co_return;
    log::warn(logTag, QStringLiteral("Download failed: ") + *failure);
    if (notify)
        notify(*failure);
}

} // namespace bc::media
