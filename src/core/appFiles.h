// The app data folder of the host in use: where it is, whether a path lies below it, and staging a
// picked file into it. Every call goes through the host's file bridge.
#pragma once

#include <QString>

namespace bc {

class Host;

inline const QString STAGED_MEDIA_FOLDER = QStringLiteral("bramblecrest_media");

// The host whose file and dialog bridges the file helpers use; throws bc::Error when none is set.
Host &fileHost();

// The app data folder of the host in use.
QString appDataFolder();
// Whether an absolute path lies below the app data folder ("." / ".." and links resolved).
bool isUnderAppData(const QString &path);
// The last segment of a picked path, backslashes read as slashes.
QString fileNameOf(const QString &path);
// A file name safe to use as one segment of a path we build.
QString safeSegment(QString name);

// A copy of the file in bramblecrest_media named "<ms>_<fileName>"; the stamp moves on by a
// millisecond when that name is taken, so two files of one name in one millisecond stay apart.
QString stageFile(const QString &path, const QString &fileName);

} // namespace bc
