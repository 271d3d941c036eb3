// Helpers every screen uses when it touches the user's files: open and save dialogs (through the
// host's dialog bridge), the single-file size guard, staging picked files into the app data folder,
// saving a copy of a media file, the profile and surgeon photo pickers, the display address of a
// media row, the built-in patient positions, and whether a stored value holds any content.
#pragma once

#include "db/records.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::shell {

// ---- Size limit ----
inline constexpr qint64 SINGLE_FILE_LIMIT_BYTES = 157286400; // 150 MB

struct FileLimitCheck {
    bool ok = true;
    QString error;
};
// An unknown size passes; with base64 the size counts 4/3.
FileLimitCheck checkSingleFileLimit(std::optional<qint64> sizeBytes, const QString &fileName, bool base64 = false);

struct GuardOptions {
    bool base64 = false;
};
// True when the file must be refused; the refusal is shown in an error box titled "File too large".
bool guardFileSize(std::optional<qint64> size, const QString &fileName, GuardOptions options = {});
// The size of a local file, or none (logged; the upload goes ahead).
std::optional<qint64> getLocalFileSize(const QString &path);

// ---- Folders of the app data folder ----
inline const QString STAGED_MEDIA_FOLDER = QStringLiteral("bramblecrest_media");
inline const QString PROFILE_PHOTO_FOLDER = QStringLiteral("user_profile");
inline const QString SURGEON_PICTURES_FOLDER = QStringLiteral("surgeon_pictures");
// Local storage key of the profile photo copy's absolute path.
inline const QString PROFILE_PHOTO_PATH_KEY = QStringLiteral("user_profile_photo_path");

// The app data folder of the host in use.
QString appDataFolder();
// Whether an absolute path lies below the app data folder ("." / ".." and links resolved).
bool isUnderAppData(const QString &path);
// The last segment of a picked path, backslashes read as slashes.
QString fileNameOf(const QString &path);

// A copy of the file in bramblecrest_media named "<ms>_<fileName>"; the stamp moves on by a
// millisecond when that name is taken, so two files of one name in one millisecond stay apart.
QString stageFile(const QString &path, const QString &fileName);

struct PickedFile {
    QString fileName;
    QString localPath;
    std::optional<QByteArray> bytes;
};

struct PickFilesOptions {
    QStringList extensions;
    QString filterName = QStringLiteral("Files");
    bool multiple = false;
    bool stage = true;
    bool withBytes = false;
};
// The picked files (at most one when not multiple; none when cancelled or the one file is refused).
QList<PickedFile> pickFiles(const PickFilesOptions &options);

struct SaveFileOptions {
    QString suggestedName;
    std::optional<QString> text; // written as UTF-8 when given, else bytes
    QByteArray bytes;
    QStringList extensions;
};
// True when written, false when the user cancelled; a write failure throws bc::Error.
bool saveFileAs(const SaveFileOptions &options);

struct ExportMediaOptions {
    QString sourcePath;  // a local copy (used only when it lies below the app data folder)
    QString storagePath; // the cloud object's key
    QString suggestedName;
};
// True when a copy was written; false when cancelled or when no copy could be obtained.
QCoro::Task<bool> exportMedia(ExportMediaOptions options);

// The new profile photo's path (also stored under PROFILE_PHOTO_PATH_KEY), or none when cancelled.
std::optional<QString> pickProfilePhoto();

// "Remove Photo": clears both profile photo keys and deletes the copy (only one below the app data
// folder). A failed delete is thrown after the keys are cleared.
void removeProfilePhoto();
// Local storage key of the profile photo itself (a data address; read from older stores).
inline const QString PROFILE_PHOTO_DATA_KEY = QStringLiteral("user_profile_photo");

struct PickedSurgeonPhoto {
    QString photoPath;
    QByteArray bytes;
    QString fileName;
};
std::optional<PickedSurgeonPhoto> pickSurgeonPhoto(const QString &surgeonId);

// How the helpers reach cloud storage (the sync subsystem plugs them in; tests use fixtures).
struct StoragePorts {
    // A signed address of the cloud object; throws on failure.
    std::function<QCoro::Task<QString>(QString storagePath)> signedUrl;
    // The bytes at an address; none when the answer is not a success.
    std::function<QCoro::Task<std::optional<QByteArray>>(QString url)> fetch;
};
void setStoragePorts(StoragePorts ports);

// A displayable address of a media row: its local file (only below the app data folder) as a
// file address, else a signed address of its cloud object; none when neither gives one.
QCoro::Task<std::optional<QString>> resolveMediaUrl(std::optional<db::MediaItem> row);

// ---- Patient positions ----
// "/" + the name with any leading slashes removed.
QString assetPath(const QString &name);
// Label → picture path, in order.
const QList<QPair<QString, QString>> &positionImages();
const QStringList &positionNames();

// ---- Content ----
// Whether a stored value holds anything a person would call content (tags and &nbsp; aside).
bool hasContent(const QJsonValue &value);
bool hasContent(const QString &text);
bool hasContent(const QVariant &value);

} // namespace bc::shell
