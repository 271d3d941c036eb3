// Which vault file is open, for which account and in which scope. One personal vault per account
// (the default file, claimed by its first owner, or a per-account file) and one vault per workspace,
// all in the app data folder. The personal vault stays open beside an open workspace vault; the
// settings and the OR case log always live there.
#pragma once

#include "db/sqlite.h"

#include <QString>
#include <QStringList>

namespace bc::db {

inline const QString kScopePersonal = QStringLiteral("personal");
inline const QString kScopeWorkspace = QStringLiteral("workspace");

// The active scope: kind "personal" or "workspace"; workspaceId is null for the personal scope.
struct VaultScope {
    QString kind = kScopePersonal;
    QString workspaceId;

    bool isWorkspace() const { return kind == kScopeWorkspace; }
    bool operator==(const VaultScope &) const = default;
};

// What to open: kind ("workspace" or anything else for personal), the workspace id and the account.
struct VaultRequest {
    QString kind = kScopePersonal;
    QString workspaceId;
    QString userId;
};

struct PeekVaultResult {
    bool exists = false;
    QString procId;         // null when not found
    QStringList surgeons;   // names of surgeons with a card or steps for the procedure
    int steps = 0;          // step rows of the procedure, all surgeons
    QStringList media;      // file names of the procedure's media rows
};

// File URLs of the vault files ("sqlite:<file name>"). An id keeps only A-Z, a-z, 0-9 and "-"; an
// empty id, or one that this rule would change, is refused (bc::Error) so two ids never share a file.
inline const QString DEFAULT_VAULT_URL = QStringLiteral("sqlite:bramblecrest.db");
QString userVaultUrl(const QString &accountId);
QString workspaceVaultUrl(const QString &workspaceId);
// Whether an id may be used in a vault file name.
bool isValidVaultId(const QString &id);
// The file a vault URL names, in the app data folder (checked to stay there).
QString vaultFilePath(const QString &url);

// Opens and prepares the vault(s) for the scope, then records the scope and the account. The
// recorded scope and handles change together, only after every file has opened and been prepared;
// on failure the previous scope and handles stay and the error is thrown.
void initDB(const VaultRequest &request = {});
// A vault path that names no file: the in-memory vault.
inline bool isInMemory(const QString &path) { return path.isEmpty() || path == QLatin1String(":memory:"); }

// Demo mode: opens a fresh in-memory vault, prepared like a vault file, as the personal scope with
// nobody signed in. Every repository then works on it unchanged; its content is lost when it is closed.
void initMemoryVault();
// Re-opens the personal scope for the account (null: nobody signed in) unless it is already open.
void switchUser(const QString &accountId);
VaultScope getActiveScope();
// The account the open vaults were opened for (null when nobody is signed in).
QString getActiveAccount();
// Whether a vault is open.
bool isVaultOpen();

// Another vault's contents, read without making it active; never creates a file, never fails.
PeekVaultResult peekVault(const VaultRequest &scope, const QString &procedureName);
QStringList peekVaultProcedureNames(const VaultRequest &scope);

// The active vault; throws "DB not initialized" when none is open.
Connection getActiveDb();
// The personal vault (the active one when no personal handle is open); "DB not initialized" without either.
Connection getPersonalDb();

// While one lives, getActiveDb() on the calling thread answers conn: a worker thread's own connection
// to the open vault file, so the repositories' reads run there unchanged. Other threads are not affected.
class ThreadVaultScope {
public:
    explicit ThreadVaultScope(Connection conn);
    ~ThreadVaultScope();
    ThreadVaultScope(const ThreadVaultScope &) = delete;
    ThreadVaultScope &operator=(const ThreadVaultScope &) = delete;

private:
    Connection previous_;
};

// Claiming and ownership (used by initDB and the peeks).
Connection openPersonalVault(const QString &accountId);
QString resolvePersonalVaultUrl(const QString &accountId);
QString readVaultOwner(const Connection &conn);
void writeVaultOwner(const Connection &conn, const QString &accountId);
bool vaultHasContent(const Connection &conn);
bool hasSyncMarkerForUser(const QString &accountId);

// A vault file's handle; the same handle for the same file while the process runs.
Connection loadVault(const QString &url);

// Drops every handle and the recorded scope (process end, and between tests); lifts the closure below.
void closeAllVaults();
// After a restore replaced the personal vault's file: every handle is dropped and no vault opens again
// in this process; opening one, or reaching the active or personal vault, fails with reason.
void closeVaultsUntilRestart(const QString &reason);
bool vaultsClosedUntilRestart();

} // namespace bc::db
