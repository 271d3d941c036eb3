// The displayable address of a media row, and the storage ports through which media reaches cloud
// storage.
#pragma once

#include "db/records.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::media {

// How the media helpers reach cloud storage (the sync subsystem plugs them in; tests use fixtures).
struct StoragePorts {
    // A signed address of the cloud object; throws on failure.
    std::function<QCoro::Task<QString>(QString storagePath)> signedUrl;
    // The bytes at an address; none when the answer is not a success.
    std::function<QCoro::Task<std::optional<QByteArray>>(QString url)> fetch;
};
void setStoragePorts(StoragePorts ports);
// The ports in use (empty ones until set).
const StoragePorts &storagePorts();

// A displayable address of a media row: its local file (only below the app data folder) as a
// file address, else a signed address of its cloud object; none when neither gives one.
QCoro::Task<std::optional<QString>> resolveMediaUrl(std::optional<db::MediaItem> row);

} // namespace bc::media
