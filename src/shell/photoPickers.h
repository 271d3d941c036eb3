// The profile photo and surgeon photo pickers: a picked picture copied into its folder of the app
// data folder, and removing the profile photo.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace bc::shell {

inline const QString PROFILE_PHOTO_FOLDER = QStringLiteral("user_profile");
inline const QString SURGEON_PICTURES_FOLDER = QStringLiteral("surgeon_pictures");
// Local storage key of the profile photo copy's absolute path.
inline const QString PROFILE_PHOTO_PATH_KEY = QStringLiteral("user_profile_photo_path");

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

} // namespace bc::shell
