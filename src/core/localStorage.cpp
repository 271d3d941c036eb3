/*
 * Keeps two mutex-guarded maps of texts, one mirrored in a JSON file and one in memory only. Each
 * data call on LocalStorage takes the lock, runs ensureLoaded to bring the map in line with the
 * current data folder, and then works on the map. A change is written out whole by persist and
 * undone in memory if that fails, so map and file keep agreeing. The lock is not recursive, so a
 * public method must not call another one while holding it.
 */
#include "core/localStorage.h"

#include "core/config.h"
#include "core/error.h"
#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>

namespace bc {

namespace {

const QString kFileName = QStringLiteral("local_storage.json");
const QString kWorkspaceSuffix = QStringLiteral("_ws_");

// A QHash has no stable order, so the keys are sorted to give callers the same list each time. An
// empty prefix selects every key.
QStringList sortedKeys(const QHash<QString, QString> &items, const QString &prefix)
{
    QStringList out;
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        if (prefix.isEmpty() || it.key().startsWith(prefix))
            out << it.key();
    std::sort(out.begin(), out.end());
    return out;
}

[[noreturn]] void failUnavailable()
{
    throw Error(QStringLiteral("Local storage is not available"));
}

} // namespace

void LocalStorage::ensureLoaded()
{
    if (unavailable_)
        failUnavailable();
    // The setting is compared on every call, so a changed data folder drops the old map and reads
    // the new folder's file.
    const QString setting = config(cfg::dataDir);
    if (loaded_ && setting == loadedFrom_)
        return;
    items_.clear();
    loadedFrom_ = setting;
    filePath_ = QDir(appDataDir()).filePath(kFileName);
    loaded_ = true;
    QFile file(filePath_);
    // A missing file is an empty store, not an error; the first change creates it.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        // Cleared so that the next call tries to read again. Left true, the next setItem would
        // write a nearly empty map over a file that could not be opened.
        loaded_ = false;
        throw Error(QStringLiteral("Local storage could not be read: %1").arg(file.errorString()));
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        // Keep the unreadable file and start over rather than refuse every call. Every damaged copy is
        // kept under its own number: an earlier one may hold what a later one lost.
        int n = 1;
        // Takes the first free number: with .unreadable.1 and .unreadable.2 present, the file
        // becomes .unreadable.3.
        while (QFile::exists(filePath_ + QStringLiteral(".unreadable.%1").arg(n)))
            ++n;
        const QString aside = filePath_ + QStringLiteral(".unreadable.%1").arg(n);
        if (!QFile::rename(filePath_, aside)) {
            // The damaged file is still in place, so the store stays unloaded and no later call
            // can overwrite it.
            loaded_ = false;
            throw Error(QStringLiteral("Local storage could not be read and could not be set aside: %1").arg(filePath_));
        }
        log::warn("Bramblecrest", QStringLiteral("Local storage file was unreadable and was set aside as %1").arg(aside));
        return;
    }
    const QJsonObject obj = doc.object();
    // Only text values enter the map. persist writes nothing but the map, so an entry skipped here
    // is gone from the file after the next change.
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
        if (it.value().isString())
            items_.insert(it.key(), it.value().toString());
}

void LocalStorage::persist()
{
    QJsonObject obj;
    for (auto it = items_.cbegin(); it != items_.cend(); ++it)
        obj.insert(it.key(), it.value());
    // QSaveFile writes to a temporary file and replaces the real one in commit(), so a failure at
    // any of the three steps leaves the previous contents in place.
    QSaveFile file(filePath_);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(obj).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        throw Error(QStringLiteral("Local storage could not be written: %1").arg(file.errorString()));
}

std::optional<QString> LocalStorage::getItem(const QString &key)
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    auto it = items_.constFind(key);
    // A missing key gives nullopt, which callers can tell from a stored empty text.
    if (it == items_.constEnd())
        return std::nullopt;
    return *it;
}

void LocalStorage::setItem(const QString &key, const QString &value)
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    auto it = items_.find(key);
    // An unchanged value returns early and saves rewriting the whole file.
    if (it != items_.end() && *it == value)
        return;
    // Copied before the insert, which overwrites the old value and may invalidate the iterator.
    // nullopt records that the key was new, so that undoing removes it rather than leaving an
    // empty text.
    const std::optional<QString> before = it == items_.end() ? std::nullopt : std::optional<QString>(*it);
    items_.insert(key, value);
    try {
        persist();
    } catch (...) {
        if (before)
            items_.insert(key, *before);
        else
            items_.remove(key);
        throw;
    }
}

void LocalStorage::removeItem(const QString &key)
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    auto it = items_.find(key);
    if (it == items_.end())
        return;
    const QString before = *it;
    items_.erase(it);
    try {
        persist();
    } catch (...) {
        items_.insert(key, before);
        throw;
    }
}

bool LocalStorage::contains(const QString &key)
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    return items_.contains(key);
}

QStringList LocalStorage::keys()
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    return sortedKeys(items_, {});
}

QStringList LocalStorage::keysWithPrefix(const QString &prefix)
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    return sortedKeys(items_, prefix);
}

void LocalStorage::clear()
{
    QMutexLocker lock(&mutex_);
    ensureLoaded();
    // A cheap copy: QHash shares its data until one side changes, and clear() then leaves this one
    // intact.
    const QHash<QString, QString> before = items_;
    items_.clear();
    try {
        persist();
    } catch (...) {
        items_ = before;
        throw;
    }
}

QStringList LocalStorage::setAsideCopies()
{
    QMutexLocker lock(&mutex_);
    // Sets filePath_ for the current folder, and may itself set a damaged file aside, which the
    // list below then includes.
    ensureLoaded();
    const QFileInfo store(filePath_);
    QList<std::pair<int, QString>> found;
    const QString prefix = store.fileName() + QStringLiteral(".unreadable.");
    for (const QString &name : store.dir().entryList({prefix + QLatin1Char('*')}, QDir::Files)) {
        bool ok = false;
        // The rest of the name must be a whole number, so "….unreadable.old" is passed over.
        const int n = name.mid(prefix.size()).toInt(&ok);
        if (ok)
            found.append({n, store.dir().filePath(name)});
    }
    // Compared as numbers, highest first: copy 10 comes before copy 9, which sorting by name would
    // turn round.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList out;
    for (const auto &f : found)
        out << f.second;
    return out;
}

void LocalStorage::setUnavailableForTests(bool unavailable)
{
    QMutexLocker lock(&mutex_);
    // Leaves the map alone; ensureLoaded tests this flag first, so even a loaded store fails until
    // it is switched off.
    unavailable_ = unavailable;
}

std::optional<QString> SessionStorage::getItem(const QString &key) const
{
    QMutexLocker lock(&mutex_);
    auto it = items_.constFind(key);
    if (it == items_.constEnd())
        return std::nullopt;
    return *it;
}

void SessionStorage::setItem(const QString &key, const QString &value)
{
    QMutexLocker lock(&mutex_);
    items_.insert(key, value);
}

void SessionStorage::removeItem(const QString &key)
{
    QMutexLocker lock(&mutex_);
    items_.remove(key);
}

QStringList SessionStorage::keys() const
{
    QMutexLocker lock(&mutex_);
    return sortedKeys(items_, {});
}

QStringList SessionStorage::keysWithPrefix(const QString &prefix) const
{
    QMutexLocker lock(&mutex_);
    return sortedKeys(items_, prefix);
}

void SessionStorage::clear()
{
    QMutexLocker lock(&mutex_);
    items_.clear();
}

LocalStorage &localStorage()
{
    // Built on the first call and shared by the whole process; C++ makes this initialization
    // thread-safe.
    static LocalStorage store;
    return store;
}

SessionStorage &sessionStorage()
{
    static SessionStorage store;
    return store;
}

QString workspaceScopedKey(const QString &key, const QString &workspaceId)
{
    return workspaceId.isEmpty() ? key : key + kWorkspaceSuffix + workspaceId;
}

std::pair<QString, QString> splitWorkspaceKey(const QString &key)
{
    // Searches from the end, so a base key may contain the suffix itself: "a_ws_b_ws_c" gives
    // {"a_ws_b", "c"}.
    const qsizetype at = key.lastIndexOf(kWorkspaceSuffix);
    // Covers a missing suffix (-1), an empty base ("_ws_abc") and an empty id ("a_ws_", where 1 +
    // 4 reaches the size 5); the whole key is then the base.
    if (at <= 0 || at + kWorkspaceSuffix.size() >= key.size())
        return {key, QString()};
    return {key.left(at), key.mid(at + kWorkspaceSuffix.size())};
}

} // namespace bc
