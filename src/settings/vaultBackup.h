// Backing up and restoring the account's personal vault file. A backup is made by SQLite's own
// online copy from a connection of its own, so it holds every committed change, those still in the
// write-ahead log included. A restore first checks the chosen file, copies it beside the vault and
// only then, with every vault closed, renames the copy over the vault file: a failure at any step
// before the rename leaves the vault as it was. All of these block: run them off the GUI thread.
#pragma once

#include <QString>
#include <optional>

namespace bc::settings {

inline const QString kBackupFilterName = QStringLiteral("Bramblecrest Backup");
inline const QString kBackupExtension = QStringLiteral("db");

// "Bramblecrest_Backup_<YYYY-MM-DD>.db", the date of nowMs in UTC.
QString defaultBackupName(qint64 nowMs);

// Copies the database at sourcePath (opened read-only) to destPath: written to a temporary file beside
// destPath, then renamed over it. Throws bc::Error.
void backupDatabase(const QString &sourcePath, const QString &destPath);

// Why the file cannot be restored into accountId's vault (none: it can): it must be an SQLite file
// whose quick check passes, that holds the vault's migration table, and whose recorded owner is empty
// or accountId. The file is only ever opened read-only.
std::optional<QString> backupProblem(const QString &path, const QString &accountId);

// Copies the (checked) backup to a temporary file beside vaultPath and answers its path. Throws.
QString stageRestore(const QString &backupPath, const QString &vaultPath);

// With every vault connection closed: folds what the vault's log still holds into its file, removes
// its side files and renames the staged copy over it. Throws, leaving the old vault file, when the
// vault is still in use or the rename fails; the staged copy is removed then.
void replaceVaultFile(const QString &stagedPath, const QString &vaultPath);

} // namespace bc::settings
