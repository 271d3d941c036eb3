// Where the program keeps its local media copies, and the one place every writer builds those paths.
// Folders of the app data folder:
//   procedure_media/<proc>/<context>/<ms>_<name>    card gallery picks, pasted and plan pictures
//   procedure_media/<proc>/step_images/<ms>_<name>  pictures of one step
//   procedure_media/imported_<ms>_<4>.<ext>          copies made by imports, vault copies, borrowing
//   bramblecrest_media/<ms>_<name>                   staged picks, drops, videos, notebook files
//   surgeon_pictures/surgeon_<id>_<ms>_<name>        surgeon photos
#pragma once

#include <QString>
#include <optional>

namespace bc::media {

inline const QString PROCEDURE_MEDIA_FOLDER = QStringLiteral("procedure_media");
inline const QString STAGING_FOLDER = QStringLiteral("bramblecrest_media");
inline const QString SURGEON_PICTURES_FOLDER = QStringLiteral("surgeon_pictures");

// Inserts the separator a stored path lost before "bramblecrest_media" (first occurrence only).
QString repairMediaPath(const QString &path);
std::optional<QString> repairMediaPath(const std::optional<QString> &path);

// A procedure id as a folder name: "unsorted" when empty, else anything but letters, digits, "_"
// and "-" replaced by "_".
QString procFolderName(const QString &procId);
// A path or key segment taken from a row, an import or a pull: "/", "\" and control characters
// become "_"; ".", ".." and the empty text become "file".
QString safeSegment(const QString &segment);
// True when path (after resolving "." and "..") lies inside root.
bool isInsideFolder(const QString &path, const QString &root);

} // namespace bc::media
