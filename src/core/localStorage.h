// The device's small key/value stores: LocalStorage (kept in the app data folder, survives restarts)
// and SessionStorage (process memory, gone at exit). Keys and values are texts; key names are the
// program's own ("bramblecrest_vault_salt", "bramble_last_proc_ws_<id>", ...).
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc {

// Persisted store. Every change is written at once (atomically) to "local_storage.json" in the app
// data folder; the file is re-read when the app data folder changes. Calls throw bc::Error when the
// store cannot be read or written, so each caller decides what "storage unavailable" means for it.
class LocalStorage {
public:
    std::optional<QString> getItem(const QString &key);
    void setItem(const QString &key, const QString &value);
    void removeItem(const QString &key);
    bool contains(const QString &key);
    // Every key, sorted.
    QStringList keys();
    // Keys that begin with prefix, sorted.
    QStringList keysWithPrefix(const QString &prefix);
    void clear();

    // Copies of the store file that were set aside because they could not be read, in the current
    // app data folder, newest first. They are never deleted by the program, so what they held can
    // still be recovered from them.
    QStringList setAsideCopies();

    // Tests: make every call fail as an unreadable store does.
    void setUnavailableForTests(bool unavailable);

private:
    void ensureLoaded();   // caller holds mutex_
    void persist();        // caller holds mutex_
    QMutex mutex_;
    QString loadedFrom_;   // app data folder setting the map was read for
    QString filePath_;
    QHash<QString, QString> items_;
    bool loaded_ = false;
    bool unavailable_ = false;
};

// Process-memory store with the same calls.
class SessionStorage {
public:
    std::optional<QString> getItem(const QString &key) const;
    void setItem(const QString &key, const QString &value);
    void removeItem(const QString &key);
    QStringList keys() const;
    QStringList keysWithPrefix(const QString &prefix) const;
    void clear();

private:
    mutable QMutex mutex_;
    QHash<QString, QString> items_;
};

LocalStorage &localStorage();
SessionStorage &sessionStorage();

// The key of a preference that belongs to a vault: the key itself for the personal vault (empty
// workspace id), "<key>_ws_<workspaceId>" for a workspace.
QString workspaceScopedKey(const QString &key, const QString &workspaceId);
// Splits a key into its base and workspace id ("bramble_last_proc_ws_abc" -> {"bramble_last_proc",
// "abc"}); a key without the suffix gives {key, ""}.
std::pair<QString, QString> splitWorkspaceKey(const QString &key);

} // namespace bc
