/*
 * Copies SQLite databases through the online backup interface and swaps finished copies into place
 * by rename. Backup and restore share copyDatabase, which writes to a timestamped name beside the
 * final file, so the rename stays within one folder. A restore goes in order: backupProblem judges
 * the chosen file, stageRestore copies it beside the vault, and replaceVaultFile empties the old
 * log, deletes the side files and renames. Failures are thrown, except in backupProblem, which
 * answers them as text.
 */
#include "settings/vaultBackup.h"

#include "core/error.h"
#include "db/sqlite.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <cstdio>
#include <sqlite3.h>

namespace bc::settings {

namespace {

// How long the copy waits for a writer of the source before it gives up.
constexpr int kBackupBusyRetries = 200;
// The largest file taken as a backup: far above any vault of cards (5,000 cards take under 100 MB).
constexpr qint64 kMaxBackupBytes = qint64(4) * 1024 * 1024 * 1024;

void copyDatabase(const QString &sourcePath, const QString &destPath)
{
    const db::Connection source = db::openConnection(sourcePath, db::OpenMode::ReadOnly);
    QFile::remove(destPath);
    const db::Connection dest = db::openConnection(destPath, db::OpenMode::ReadWriteCreate);
    sqlite3_backup *backup = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
    if (!backup)
        throw Error(QString::fromUtf8(sqlite3_errmsg(dest.raw())));
    int rc = SQLITE_OK;
    int waits = 0;
    do {
        // -1 asks for all remaining pages in one call, so the loop comes round again only when the
        // step was refused as busy or locked.
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (++waits > kBackupBusyRetries)
                break;
            // 200 pauses of 25 ms make about 5 seconds; the 201st refusal leaves the loop with rc
            // still busy or locked.
            sqlite3_sleep(25);
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Must run after a failed step too, since it frees the backup handle, and before the throw
    // below.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        // SQLite does not treat busy and locked as lasting errors of the copy, so their text comes
        // from the code and not from the destination connection.
        const QString why = rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? QString::fromLatin1(sqlite3_errstr(rc))
                                                                      : QString::fromUtf8(sqlite3_errmsg(dest.raw()));
        throw Error(why);
    }
    // The copy is one self-contained file: no write-ahead log beside it, whoever opens it later.
    dest.select(QStringLiteral("PRAGMA journal_mode = DELETE"));
}

QString besideName(const QString &path, const char *what)
{
    // "/a/v.db" with "part" at 1000 ms gives "/a/v.db.part-1000".
    return path + QStringLiteral(".%1-%2").arg(QLatin1String(what)).arg(QDateTime::currentMSecsSinceEpoch());
}

void renameOver(const QString &from, const QString &to)
{
    // rename(2) replaces the target in one step on the same file system.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw Error(QStringLiteral("could not replace %1").arg(QFileInfo(to).fileName()));
}

} // namespace

QString defaultBackupName(qint64 nowMs)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(nowMs, QTimeZone::utc()).date();
    return QStringLiteral("Bramblecrest_Backup_%1.db").arg(day.toString(Qt::ISODate));
}

void backupDatabase(const QString &sourcePath, const QString &destPath)
{
    if (!QFileInfo::exists(sourcePath))
        throw Error(QStringLiteral("there is no vault file to back up"));
    // Writing over a vault file (this one or another in the data folder) would destroy it.
    const QFileInfo target(destPath);
    // The canonical path resolves links, so the vault's folder is recognised even when the
    // destination reaches it by another route.
    const QString folder = QFileInfo(sourcePath).absoluteDir().canonicalPath();
    const QString name = target.fileName();
    if (target.absoluteDir().canonicalPath() == folder && name.endsWith(QLatin1String(".db"))
        && (name.startsWith(QLatin1String("bramblecrest")) || name.startsWith(QLatin1String("ws_"))))
        throw Error(QStringLiteral("a backup cannot replace a vault file; choose another name or folder"));
    const QString temp = besideName(destPath, "part");
    try {
        copyDatabase(sourcePath, temp);
        renameOver(temp, destPath);
    } catch (...) {
        // Until the rename, destPath has not been touched, so an earlier backup there survives a
        // failed copy.
        QFile::remove(temp);
        throw;
    }
}

std::optional<QString> backupProblem(const QString &path, const QString &accountId)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("the file could not be opened");
    if (file.size() > kMaxBackupBytes)
        return QStringLiteral("the file is too large to be a Bramblecrest backup");
    // The header is 16 bytes with its closing zero, hence the explicit length; an empty or shorter
    // file reads fewer bytes and fails here too.
    if (file.read(16) != QByteArray("SQLite format 3\0", 16))
        return QStringLiteral("this file is not a Bramblecrest backup");
    file.close();
    try {
        const db::Connection conn = db::openConnection(path, db::OpenMode::ReadOnly);
        const QString check = conn.scalar(QStringLiteral("PRAGMA quick_check")).toString();
        // quick_check answers "ok" for a sound file and a description of the problem otherwise, so
        // any other text counts as damage.
        if (check != QLatin1String("ok"))
            return QStringLiteral("the backup file is damaged");
        const bool migrations =
            conn.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_migrations'"))
                .toLongLong() > 0;
        if (!migrations)
            return QStringLiteral("this file is not a Bramblecrest backup");
        const bool meta =
            conn.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_vault_meta'"))
                .toLongLong() > 0;
        // The table is looked up first because selecting from a missing one is an error, which
        // would reject the file. With no owner recorded, the backup passes for any account.
        const QString owner = meta ? conn.scalar(QStringLiteral("SELECT value FROM _vault_meta WHERE key = 'owner_user_id'")).toString()
                                   : QString();
        if (!owner.isEmpty() && owner != accountId)
            return QStringLiteral("this backup belongs to another account");
    } catch (const std::exception &e) {
        return QStringLiteral("the backup file could not be read (%1)").arg(errorText(e));
    }
    return std::nullopt;
}

QString stageRestore(const QString &backupPath, const QString &vaultPath)
{
    const QString staged = besideName(vaultPath, "restore");
    try {
        copyDatabase(backupPath, staged);
    } catch (...) {
        QFile::remove(staged);
        throw;
    }
    // From here the caller owns the staged file and hands it to replaceVaultFile.
    return staged;
}

// Takes over the staged file: it is either renamed away or deleted, so a new attempt after a
// failure has to stage again.
void replaceVaultFile(const QString &stagedPath, const QString &vaultPath)
{
    try {
        if (QFileInfo::exists(vaultPath)) {
            // Whatever the log still holds goes into the file first, so removing the side files below
            // drops nothing should the rename fail.
            const db::Connection conn = db::openConnection(vaultPath, db::OpenMode::ReadWrite);
            const db::Rows r = conn.select(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            // The first column of the checkpoint's row is its busy flag: 0 when it ran through, 1
            // when another connection blocked it.
            if (!r.isEmpty() && r.first().values().value(0).toInt() != 0)
                throw Error(QStringLiteral("the vault is still in use; quit and reopen Bramblecrest, then try again"));
        }
        // These belong to the old vault and must go before the rename, or SQLite could apply an
        // old log to the restored file.
        for (const char *side : {"-wal", "-shm", "-journal"}) {
            const QString p = vaultPath + QLatin1String(side);
            if (QFileInfo::exists(p) && !QFile::remove(p))
                throw Error(QStringLiteral("could not remove %1").arg(QFileInfo(p).fileName()));
        }
        renameOver(stagedPath, vaultPath);
    } catch (...) {
        QFile::remove(stagedPath);
        throw;
    }
}

} // namespace bc::settings
