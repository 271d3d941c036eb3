// Pictures in notebook pages: where a picture's cloud copy is, and where a picture the user adds is
// kept on this device.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace bc::notes {

// The cloud key of the media row that carries a picture's cloud copy; none when the row is gone or
// was never uploaded.
std::optional<QString> noteImageStoragePath(qint64 mediaId);

// Whether a picture's src may be read from this device: an absolute path under one of the program's
// media folders. A src from synced data that points elsewhere is never read.
bool isReadableNoteImagePath(const QString &src, const QStringList &mediaFolders);

// The data address of a picture's bytes, for a picture that could not be kept as a file.
QString pictureDataUrl(const QByteArray &bytes, const QString &mimeType);

} // namespace bc::notes
