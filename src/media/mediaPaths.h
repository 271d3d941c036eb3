// Where the program keeps its local media copies, and the one place every writer builds those paths.
// Folders of the app data folder (each made with its parents when first written):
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

// Inserts the separator a stored path lost before the folder "bramblecrest_media/" (first such
// occurrence only): ".../datafolderbramblecrest_media/1_a.png" becomes ".../datafolder/bramblecrest_media/1_a.png".
// A file whose own name contains the folder name is left alone.
QString repairMediaPath(const QString &path);
std::optional<QString> repairMediaPath(const std::optional<QString> &path);

// A procedure id as a folder name: "unsorted" when empty, else anything but letters, digits, "_"
// and "-" replaced by "_".
QString procFolderName(const QString &procId);
// A path or key segment taken from a row, an import or a pull: "/", "\" and control characters
// become "_"; ".", ".." and the empty text become "file".
QString safeSegment(const QString &segment);
// True when path (after resolving "." and "..", and links where it exists) lies inside root.
bool isInsideFolder(const QString &path, const QString &root);

// The paths of local media copies below one app data folder. Every segment taken from data goes
// through safeSegment (procedure ids through procFolderName), and every path is checked to stay
// below the root (bc::Error otherwise), so no row, import or pull can aim a write elsewhere.
struct LocalMediaLayout {
    QString root; // the app data folder

    // procedure_media/<proc>/<context>/<ms>_<name>
    QString cardFile(const QString &procId, const QString &context, qint64 ms, const QString &name) const;
    // procedure_media/<proc>/step_images/<ms>_<name>
    QString stepImageFile(const QString &procId, qint64 ms, const QString &name) const;
    // procedure_media/<prefix>_<ms>_<tag>.<ext>, prefix "imported" or "borrowed", tag 4 base-36 characters.
    QString copiedFile(const QString &prefix, qint64 ms, const QString &tag, const QString &ext) const;
    // bramblecrest_media/<ms>_<name>
    QString stagedFile(qint64 ms, const QString &name) const;
    // surgeon_pictures/surgeon_<surgeonId>_<ms>_<name>, the name reduced to letters, digits, "_", "." and "-".
    QString surgeonPhotoFile(const QString &surgeonId, qint64 ms, const QString &name) const;


private:
    QString under(const QString &relative) const;
};

} // namespace bc::media
