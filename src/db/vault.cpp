/*
 * Keeps one process-wide record of the active and the personal vault connection and decides which
 * SQLite file an account or workspace gets. A URL becomes a checked path in the app data folder,
 * loadVault opens that path once and reuses the handle, and initDB prepares the handles before it
 * records them. The default file goes to the first account that may claim it; a later account gets
 * a file named after its id. The getters hand the recorded handles out, and a per-thread
 * connection can stand in for the active one. The peek functions open read-only connections of
 * their own and leave the record alone.
 */
#include "db/vault.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/schema.h"
#include "db/walCheckpoint.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace bc::db {

namespace {

const QString kUrlScheme = QStringLiteral("sqlite:");
const QString kOwnerKey = QStringLiteral("owner_user_id");

// In the personal scope active and personal are the same handle; in a workspace scope they are two
// different files.
struct VaultState {
    VaultScope scope;
    Connection active;
    Connection personal;
    QString account; // empty when nobody is signed in
};

VaultState &state()
{
    static VaultState s;
    return s;
}

// Set once a restore closed the vaults for good: why nothing opens until the program restarts.
QString &closedReason()
{
    static QString reason;
    return reason;
}

void refuseWhileClosed()
{
    if (!closedReason().isEmpty())
        throw Error(closedReason());
}

// Open vault files by path; a file once loaded keeps its handle.
QHash<QString, Connection> &loaded()
{
    static QHash<QString, Connection> map;
    return map;
}

QString checkedId(const QString &id, const QString &what)
{
    if (!isValidVaultId(id))
        throw Error(QStringLiteral("Cannot open a vault for this %1: an id may only hold letters, digits and \"-\"").arg(what));
    return id;
}

QString fileNameOf(const QString &url)
{
    return url.startsWith(kUrlScheme) ? url.mid(kUrlScheme.size()) : url;
}

} // namespace

bool isValidVaultId(const QString &id)
{
    if (id.isEmpty())
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        // Plain ASCII ranges: QChar's own letter test would also accept letters such as "é".
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

QString userVaultUrl(const QString &accountId)
{
    return QStringLiteral("sqlite:bramblecrest_%1.db").arg(checkedId(accountId, QStringLiteral("account")));
}

QString workspaceVaultUrl(const QString &workspaceId)
{
    return QStringLiteral("sqlite:ws_%1.db").arg(checkedId(workspaceId, QStringLiteral("workspace")));
}

QString vaultFilePath(const QString &url)
{
    const QString name = fileNameOf(url);
    // Stops "..", "../x.db" and hidden names before a path is built from them.
    if (name.isEmpty() || name.contains(u'/') || name.contains(u'\\') || name.startsWith(u'.'))
        throw Error(QStringLiteral("Not a vault file name: %1").arg(name));
    const QDir root(appDataDir());
    const QString path = root.filePath(name);
    // The finished path must still have the data folder as its direct parent, whatever the system
    // makes of the name.
    if (QFileInfo(path).absolutePath() != root.absolutePath())
        throw Error(QStringLiteral("Not a vault file name: %1").arg(name));
    return path;
}

Connection loadVault(const QString &url)
{
    // Comes before the open, because ReadWriteCreate would otherwise create a file during the
    // closure.
    refuseWhileClosed();
    const QString path = vaultFilePath(url);
    // Looked up by path and not by URL, so "sqlite:ws_a.db" and a bare "ws_a.db" find the same
    // handle.
    auto it = loaded().constFind(path);
    if (it != loaded().constEnd())
        return *it;
    Connection conn = openConnection(path, OpenMode::ReadWriteCreate);
    // The log is copied back into the file by a worker, never inside one of this handle's commits.
    checkpointOffThread(conn);
    // Stored only after the open and the checkpoint set-up succeeded; when either throws, the next
    // call starts afresh.
    loaded().insert(path, conn);
    return conn;
}

// An empty result means that no owner is known. openPersonalVault then looks at the content before
// it lets an account claim the file.
QString readVaultOwner(const Connection &conn)
{
    try {
        return conn.scalar(QStringLiteral("SELECT value FROM _vault_meta WHERE key = ?"), {kOwnerKey}).toString();
    } catch (const std::exception &) {
        return QString(); // no _vault_meta yet: nobody owns the file
    }
}

void writeVaultOwner(const Connection &conn, const QString &accountId)
{
    // Created on demand, because initDB claims the file in openPersonalVault before
    // prepareDatabase has run on it.
    conn.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS _vault_meta (key TEXT PRIMARY KEY, value TEXT)"));
    conn.execute(QStringLiteral("INSERT INTO _vault_meta (key, value) VALUES (?, ?) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
                 {kOwnerKey, accountId});
}

bool vaultHasContent(const Connection &conn)
{
    for (const char *table : {"subspecialties", "procedures", "surgeons"}) {
        try {
            // EXISTS stops at the first row, so a large table costs no more than a small one. A
            // table name cannot be bound as a parameter; these come from the fixed list above.
            if (conn.scalar(QStringLiteral("SELECT EXISTS (SELECT 1 FROM %1)").arg(QLatin1String(table))).toLongLong())
                return true;
        } catch (const std::exception &) {
            // A table that cannot be counted holds nothing of ours.
        }
    }
    return false;
}

// A sync key that carries the account id shows that this account has synced on this device.
// openPersonalVault takes that as the sign that unowned content belongs to the account.
bool hasSyncMarkerForUser(const QString &accountId)
{
    if (accountId.isEmpty())
        return false;
    try {
        for (const QString &key : localStorage().keys()) {
            if (!key.contains(accountId))
                continue;
            if (key.startsWith(QStringLiteral("bramblecrest_pull_watermark_"))
                || key.startsWith(QStringLiteral("bramblecrest_full_backfill_")))
                return true;
        }
    } catch (const std::exception &) {
        // An unreadable store counts as no marker, so unowned content is left unclaimed.
        return false;
    }
    return false;
}

// Signed out gives the default file, and so does being its owner. An unowned default file is
// claimed when it is empty, or when it has content and the account has a sync marker. Otherwise
// the account gets its own file: if "a1" owns the default one, a sign-in as "b2" opens
// bramblecrest_b2.db and leaves the owner entry of the default file as it was.
Connection openPersonalVault(const QString &accountId)
{
    if (accountId.isEmpty())
        return loadVault(DEFAULT_VAULT_URL);
    const QString ownUrl = userVaultUrl(accountId); // refuses an id that cannot name a file, before any claim
    Connection def = loadVault(DEFAULT_VAULT_URL);
    const QString owner = readVaultOwner(def);
    if (owner == accountId)
        return def;
    if (owner.isEmpty()) {
        if (!vaultHasContent(def) || hasSyncMarkerForUser(accountId)) {
            writeVaultOwner(def, accountId);
            return def;
        }
        log::warn("Bramblecrest", QStringLiteral("Existing local vault belongs to a different account — starting a "
                                                 "separate vault for this sign-in."));
    }
    Connection own = loadVault(ownUrl);
    writeVaultOwner(own, accountId);
    return own;
}

// Answers without claiming anything. An unowned default file does not match a signed-in account
// here, so the result is then the account's own URL.
QString resolvePersonalVaultUrl(const QString &accountId)
{
    if (accountId.isEmpty())
        return DEFAULT_VAULT_URL;
    try {
        // A separate read-only handle, because loadVault would create a missing file and keep it
        // in the map.
        const Connection def = openConnection(vaultFilePath(DEFAULT_VAULT_URL), OpenMode::ReadOnly);
        if (readVaultOwner(def) == accountId)
            return DEFAULT_VAULT_URL;
    } catch (const std::exception &) {
        // No default file (or an unreadable one): it is not this account's.
    }
    return userVaultUrl(accountId);
}

void initDB(const VaultRequest &request)
{
    const QString account = request.userId;
    const bool workspace = request.kind == kScopeWorkspace;
    const QString workspaceId = workspace ? request.workspaceId : QString();
    if (workspace && workspaceId.isEmpty())
        throw Error(QStringLiteral("initDB: workspace scope requires a workspaceId"));

    VaultState &s = state();
    Connection active;
    Connection personal;
    if (workspace) {
        active = loadVault(workspaceVaultUrl(workspaceId));
        // Moving between workspaces under one account keeps the personal handle, which was
        // prepared when it was first recorded. Another account, or no open personal vault, means
        // opening and preparing it again.
        if (!s.personal.isOpen() || s.account != account) {
            personal = openPersonalVault(account);
            prepareDatabase(personal);
        } else {
            personal = s.personal;
        }
    } else {
        active = openPersonalVault(account);
        // Both names share one handle here, so the single prepareDatabase call below covers both.
        personal = active;
    }
    prepareDatabase(active);

    s.scope = VaultScope{workspace ? kScopeWorkspace : kScopePersonal, workspaceId};
    s.active = active;
    s.personal = personal;
    s.account = account;
    log::info("Bramblecrest", QStringLiteral("DB scope: ") + s.scope.kind
                                  + (workspace ? QStringLiteral(" (%1)").arg(workspaceId) : QString()));
}

void initMemoryVault()
{
    // Each ":memory:" connection is a database of its own, so a second call starts empty. It
    // bypasses loadVault and is not in the map of files.
    const Connection conn = openConnection(QStringLiteral(":memory:"));
    prepareDatabase(conn);
    VaultState &s = state();
    s.scope = VaultScope{};
    s.active = conn;
    s.personal = conn;
    s.account.clear();
    log::info("Bramblecrest", QStringLiteral("DB scope: personal (in memory)"));
}

void switchUser(const QString &accountId)
{
    VaultState &s = state();
    // The open test matters because the account is also empty before anything was opened; without
    // it a first call for nobody signed in would return with no vault.
    if (s.active.isOpen() && s.account == accountId)
        return;
    initDB(VaultRequest{kScopePersonal, QString(), accountId});
}

VaultScope getActiveScope() { return state().scope; }
QString getActiveAccount() { return state().account; }
bool isVaultOpen() { return state().active.isOpen(); }

namespace {
thread_local Connection t_threadVault;
} // namespace

// The earlier connection is kept, so scopes can nest. They must end in reverse order and on the
// thread that made them, because both constructor and destructor work on the calling thread's
// variable.
ThreadVaultScope::ThreadVaultScope(Connection conn) : previous_(t_threadVault) { t_threadVault = std::move(conn); }

ThreadVaultScope::~ThreadVaultScope() { t_threadVault = std::move(previous_); }

Connection getActiveDb()
{
    // Answered first, so a worker with its own connection does not touch the shared state.
    if (t_threadVault.isOpen())
        return t_threadVault;
    refuseWhileClosed();
    if (!state().active.isOpen())
        throw Error(QStringLiteral("DB not initialized"));
    return state().active;
}

// Does not look at the thread's own connection; that one stands in for the active vault alone.
Connection getPersonalDb()
{
    refuseWhileClosed();
    const VaultState &s = state();
    if (s.personal.isOpen())
        return s.personal;
    if (s.active.isOpen())
        return s.active;
    throw Error(QStringLiteral("DB not initialized"));
}

namespace {

// Throws on a refused id or a file that cannot be opened. Both peeks call it inside their try
// block and turn that into an empty result.
Connection openForPeek(const VaultRequest &scope)
{
    const QString url = scope.kind == kScopeWorkspace ? workspaceVaultUrl(scope.workspaceId)
                                                      : resolvePersonalVaultUrl(scope.userId);
    return openConnection(vaultFilePath(url), OpenMode::ReadOnly);
}

QStringList nonEmptyTexts(const Rows &rows, const QString &column)
{
    QStringList out;
    for (const Row &r : rows) {
        const QString t = r.text(column);
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

} // namespace

PeekVaultResult peekVault(const VaultRequest &scope, const QString &procedureName)
{
    try {
        const Connection conn = openForPeek(scope);
        // lower() on both sides ignores case; SQLite's built-in version folds ASCII letters only.
        const QVariant procId =
            conn.scalar(QStringLiteral("SELECT id FROM procedures WHERE lower(name) = lower(?) LIMIT 1"), {procedureName});
        if (procId.isNull())
            return {};
        PeekVaultResult result;
        result.exists = true;
        result.procId = procId.toString();
        // ?1 stands twice in the query but is bound once. A surgeon with both an override and
        // steps is listed once, and DISTINCT also merges surgeons who share a name.
        result.surgeons = nonEmptyTexts(
            conn.select(QStringLiteral("SELECT DISTINCT name FROM surgeons WHERE id IN ("
                                       "SELECT surgeon_id FROM procedure_overrides WHERE procedure_id = ?1 "
                                       "UNION SELECT surgeon_id FROM procedure_steps WHERE procedure_id = ?1) "
                                       "ORDER BY name"),
                        {result.procId}),
            QStringLiteral("name"));
        result.steps = int(conn.scalar(QStringLiteral("SELECT COUNT(*) FROM procedure_steps WHERE procedure_id = ?"),
                                       {result.procId})
                               .toLongLong());
        result.media = nonEmptyTexts(
            conn.select(QStringLiteral("SELECT file_name FROM media WHERE procedure_id = ? ORDER BY id"), {result.procId}),
            QStringLiteral("file_name"));
        return result;
    } catch (const std::exception &e) {
        // Whatever was gathered before the failure is dropped, so a caller does not see a
        // half-filled result.
        log::warn("Bramblecrest", QStringLiteral("peekVault failed (treating as empty): %1").arg(errorText(e)));
        return {};
    }
}

QStringList peekVaultProcedureNames(const VaultRequest &scope)
{
    try {
        const Connection conn = openForPeek(scope);
        return nonEmptyTexts(conn.select(QStringLiteral("SELECT name FROM procedures ORDER BY rowid")),
                             QStringLiteral("name"));
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("peekVaultProcedureNames failed: %1").arg(errorText(e)));
        return {};
    }
}

void closeAllVaults()
{
    waitForCheckpoints(); // none still runs on a file being let go
    state() = VaultState{};
    loaded().clear();
    closedReason().clear();
}

void closeVaultsUntilRestart(const QString &reason)
{
    closeAllVaults();
    // Must follow closeAllVaults, which clears the reason. An empty reason is replaced because an
    // empty text means "not closed".
    closedReason() = reason.isEmpty() ? QStringLiteral("Restart Bramblecrest to open the vault again.") : reason;
}

bool vaultsClosedUntilRestart() { return !closedReason().isEmpty(); }

} // namespace bc::db
