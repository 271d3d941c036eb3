/*
 * Chooses which release notes to show by comparing a version table with the last version recorded
 * through a SeenVersionStore, and asks the host for an update. The table must be ordered newest
 * first, since its first row is taken as the current version. unseenReleases writes only when
 * nothing is stored; otherwise the record moves on through markReleasesSeen.
 */
#include "settings/releaseNotes.h"

#include "core/error.h"
#include "core/host.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "core/versions.h"

namespace bc::settings {

QString newestVersion(const QList<ReleaseEntry> &table)
{
    return table.isEmpty() ? QStringLiteral("0.0.0") : table.first().version;
}

QList<ReleaseEntry> releasesWithVersions(const QStringList &versions, const QList<ReleaseEntry> &table)
{
    QList<ReleaseEntry> out;
    // Walking the table keeps its order and yields a row once even when versions repeats it.
    for (const ReleaseEntry &e : table)
        if (versions.contains(e.version))
            out << e;
    return out;
}

QString noteTypeLabel(NoteType type)
{
    switch (type) {
    case NoteType::Added:
        return QStringLiteral("New");
    case NoteType::Fixed:
        return QStringLiteral("Fixed");
    case NoteType::Changed:
    case NoteType::Improved:
        break;
    }
    return QStringLiteral("Changed");
}

SeenVersionStore deviceSeenVersionStore()
{
    SeenVersionStore s;
    s.read = [](const QString &key) -> store::OptText { return localStorage().getItem(key); };
    s.write = [](const QString &key, const QString &value) { localStorage().setItem(key, value); };
    return s;
}

namespace {
// A stored value that is blank counts as none.
store::OptText storedVersion(const SeenVersionStore &store)
{
    // A store without a reader behaves like a first run.
    store::OptText v = store.read ? store.read(QString::fromLatin1(kLastSeenVersionKey)) : std::nullopt;
    if (v && v->trimmed().isEmpty())
        return std::nullopt;
    return v;
}
} // namespace

QList<ReleaseEntry> unseenReleases(const SeenVersionStore &store, const QList<ReleaseEntry> &table)
{
    const QString current = newestVersion(table);
    const store::OptText stored = storedVersion(store);
    if (!stored) {
        if (store.write)
            store.write(QString::fromLatin1(kLastSeenVersionKey), current);
        return {};
    }
    // Also covers a device that has run a newer program before.
    if (compareVersions(*stored, current) >= 0)
        return {};
    for (qsizetype i = 0; i < table.size(); ++i)
        if (table[i].version == *stored)
            return table.mid(0, i);
    return table.mid(0, 1);
}

void markReleasesSeen(const SeenVersionStore &store, const QString &version)
{
    const store::OptText stored = storedVersion(store);
    // With 1.0.9 stored, marking 1.0.8 changes nothing, so those notes do not come up again.
    if (stored && compareVersions(*stored, version) >= 0)
        return;
    if (store.write)
        store.write(QString::fromLatin1(kLastSeenVersionKey), version);
}

void markReleasesSeen(const SeenVersionStore &store) { markReleasesSeen(store, newestVersion()); }

QCoro::Task<std::optional<QJsonObject>> checkForUpdate()
{
    Host *host = Host::instance();
    if (!host)
        co_return std::nullopt;
    try {
        QCoro::Task<QJsonObject> checking = host->checkForUpdate();
        const QJsonObject offer = co_await checking;
        // The host answers an empty object when it has no offer; callers see that and a failed
        // check alike as none.
        if (offer.isEmpty())
            co_return std::nullopt;
        co_return offer;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Update check failed: %1").arg(errorText(std::current_exception())));
    }
    co_return std::nullopt;
}

} // namespace bc::settings
