// The release notes built into the program, What's New's choice of what to show, the device's record
// of the newest version whose notes were seen, and the update check.
#pragma once

#include "store/state.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::settings {

// How a note is shown: Added as "New", Fixed as "Fixed", Changed and Improved as "Changed".
enum class NoteType { Added, Fixed, Changed, Improved };

struct ReleaseNote {
    NoteType type = NoteType::Changed;
    QString text;
};

struct ReleaseEntry {
    QString version; // "1.0.<n>"
    QString date;    // "YYYY-MM-DD"
    QList<ReleaseNote> notes;
};

// Every release, newest first; the first row's version is the running program's.
const QList<ReleaseEntry> &releaseNotes();

// The table's newest version, "0.0.0" for an empty table.
QString newestVersion(const QList<ReleaseEntry> &table = releaseNotes());

// The rows of the table with these versions, in the table's order (unknown versions are left out).
QList<ReleaseEntry> releasesWithVersions(const QStringList &versions, const QList<ReleaseEntry> &table = releaseNotes());

// The label of a note type ("New", "Fixed", "Changed").
QString noteTypeLabel(NoteType type);

// Where the newest seen version is kept on this device.
inline constexpr char kLastSeenVersionKey[] = "bramblecrest_last_seen_version";

struct SeenVersionStore {
    std::function<store::OptText(const QString &key)> read;
    std::function<void(const QString &key, const QString &value)> write;
};
// The device's local storage.
SeenVersionStore deviceSeenVersionStore();

// The releases to show at start-up, newest first (possibly none). On the first run on this device the
// current version is stored and nothing is shown; a stored version that is current or newer shows
// nothing; a stored version of the table shows every newer row; an unknown one shows the newest row.
QList<ReleaseEntry> unseenReleases(const SeenVersionStore &store, const QList<ReleaseEntry> &table = releaseNotes());

// Records version as seen unless an equal or newer version is already stored (never backwards).
void markReleasesSeen(const SeenVersionStore &store, const QString &version);
void markReleasesSeen(const SeenVersionStore &store);

// The start-up update check: the updater bridge's offer ({version, date, notes, available}), or none
// without a host or on failure (logged as "[Bramblecrest] Update check failed: …").
QCoro::Task<std::optional<QJsonObject>> checkForUpdate();

} // namespace bc::settings
