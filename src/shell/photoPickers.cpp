/*
 * Both pickers run the same path: ask the host for one image, stop with nullopt if none came back,
 * make the target folder under the app data folder, then copy the picture in, so later code works
 * with the copy and not the user's own file. The profile photo has a fixed base name and its path
 * is kept in local storage, where removal looks it up again. Surgeon photos get a stamped name and
 * are handed back with their bytes, with nothing stored here.
 */
#include "shell/photoPickers.h"

#include "core/appFiles.h"
#include "core/host.h"
#include "core/idStamp.h"
#include "core/localStorage.h"
#include "media/fileLimits.h"

#include <QDir>
#include <QFileInfo>

namespace bc::shell {

namespace {

QString extensionOf(const QString &fileName)
{
    // Only the last dot counts: "a.b.PNG" gives "png", while "photo" and "photo." both fall back
    // to "jpg".
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    return ext.isEmpty() ? QStringLiteral("jpg") : safeSegment(ext);
}

const QList<FileFilter> imageFilter()
{
    return {FileFilter{QStringLiteral("Images"),
                       {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp")}}};
}

QString pickOneImage()
{
    const QStringList picked = fileHost().openFiles(QStringLiteral("Choose a photo"), imageFilter(), false);
    return picked.isEmpty() ? QString() : picked.first();
}

} // namespace

std::optional<QString> pickProfilePhoto()
{
    const QString path = pickOneImage();
    if (path.isEmpty())
        return std::nullopt;
    Host &h = fileHost();
    const QString folder = QDir(h.appDataDir()).filePath(PROFILE_PHOTO_FOLDER);
    h.makeDir(folder);
    const QString target = QDir(folder).filePath(QStringLiteral("profile_photo.") + extensionOf(fileNameOf(path)));
    h.copyFile(path, target);
    localStorage().setItem(PROFILE_PHOTO_PATH_KEY, target);
    return target;
}

void removeProfilePhoto()
{
    // The path has to be read before its key is removed, since it is the only record of which file
    // to delete.
    const std::optional<QString> path = localStorage().getItem(PROFILE_PHOTO_PATH_KEY);
    localStorage().removeItem(PROFILE_PHOTO_PATH_KEY);
    localStorage().removeItem(PROFILE_PHOTO_DATA_KEY);
    if (path && isUnderAppData(*path) && QFileInfo::exists(*path))
        fileHost().removePath(*path);
}

std::optional<PickedSurgeonPhoto> pickSurgeonPhoto(const QString &surgeonId)
{
    const QString path = pickOneImage();
    if (path.isEmpty())
        return std::nullopt;
    const QString name = fileNameOf(path);
    // When guardFileSize returns something, the caller gets the same nullopt as for a cancelled
    // dialog, and no folder or copy has been made yet.
    if (media::guardFileSize(media::getLocalFileSize(path), name))
        return std::nullopt;
    Host &h = fileHost();
    const QString folder = QDir(h.appDataDir()).filePath(SURGEON_PICTURES_FOLDER);
    h.makeDir(folder);
    const QString fileName =
        QStringLiteral("%1_%2.%3").arg(safeSegment(surgeonId)).arg(nextIdStamp()).arg(extensionOf(name));
    const QString target = QDir(folder).filePath(fileName);
    h.copyFile(path, target);
    // The bytes are read from the copy, so they belong to the file that photoPath names.
    return PickedSurgeonPhoto{target, h.readFile(target), fileName};
}

} // namespace bc::shell
