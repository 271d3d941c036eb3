#include "media/mediaExport.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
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
        QFile::remove(target);
        if (QFile::copy(options.sourcePath, target))
            co_return true;
        log::warn("platform/files", QStringLiteral("local copy failed, trying the cloud copy: %1").arg(options.suggestedName));
    }
    const StoragePorts &ports = storagePorts();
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
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(target).fileName(), f.errorString()));
    co_return true;
}

} // namespace bc::media
