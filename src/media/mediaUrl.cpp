/*
 * Picks the address a media row is shown from, trying the disk before the network, and holds the
 * one process-wide set of storage ports that the signing step reads.
 */
#include "media/mediaUrl.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/log.h"

#include <QFileInfo>
#include <QUrl>

namespace bc::media {

namespace {

StoragePorts &portsInUse()
{
    static StoragePorts ports;
    return ports;
}

} // namespace

void setStoragePorts(StoragePorts ports) { portsInUse() = std::move(ports); }

const StoragePorts &storagePorts() { return portsInUse(); }

QCoro::Task<std::optional<QString>> resolveMediaUrl(std::optional<db::MediaItem> row)
{
    if (!row)
        co_return std::nullopt;
    // A path outside the app data folder, or one whose file is gone, is no error: the row falls
    // through to its cloud object.
    if (!row->file_path.isEmpty() && isUnderAppData(row->file_path) && QFileInfo(row->file_path).isFile())
        co_return QUrl::fromLocalFile(row->file_path).toString();
    const QString storagePath = row->storage_path.value_or(QString());
    const StoragePorts &ports = storagePorts();
    if (storagePath.isEmpty() || !ports.signedUrl)
        co_return std::nullopt;
    try {
        QCoro::Task<QString> signing = ports.signedUrl(storagePath);
        const QString url = co_await signing;
        // An empty address counts as none, so a caller that gets a value has text in it.
        co_return url.isEmpty() ? std::nullopt : std::optional<QString>(url);
    } catch (const std::exception &e) {
        log::warn("platform/files", QStringLiteral("could not sign a media address: %1").arg(errorText(e)));
        co_return std::nullopt;
    }
}

} // namespace bc::media
