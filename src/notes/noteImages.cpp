/*
 * Works out where a note picture's bytes can come from: the cloud key of its media row, a local
 * path that must lie inside the media folders, or the bytes themselves written into a data URL.
 */
#include "notes/noteImages.h"

#include "db/mediaRepo.h"
#include "media/settingsMediaActions.h"

#include <QDir>

namespace bc::notes {

std::optional<QString> noteImageStoragePath(qint64 mediaId)
{
    const std::optional<db::MediaItem> row = db::getMediaById(mediaId);
    if (!row || !row->storage_path || row->storage_path->isEmpty())
        return std::nullopt;
    return *row->storage_path;
}

bool isReadableNoteImagePath(const QString &src, const QStringList &mediaFolders)
{
    // An empty or relative src is refused before the folder check, so the answer does not depend
    // on the working directory.
    if (src.isEmpty() || !QDir::isAbsolutePath(src))
        return false;
    return media::isInsideMediaFolders(src, mediaFolders);
}

QString pictureDataUrl(const QByteArray &bytes, const QString &mimeType)
{
    return QStringLiteral("data:%1;base64,%2").arg(mimeType, QString::fromLatin1(bytes.toBase64()));
}

} // namespace bc::notes
