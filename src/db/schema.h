// Brings a vault file to the current schema on every open: the two pragmas, the `_migrations`
// bookkeeping table, the ordered list of shipped migration files, and the repair guards that make
// sure every table and column the program writes exists.
#pragma once

#include "db/sqlite.h"

#include <QStringList>

namespace bc::db {

// The migration files applied, in order (file names with ".sql"). 002 and 033 ship but are not listed.
const QStringList &allMigrations();

// Splits a migration file into statements: knows single-quoted strings (with '' inside) and "--"
// line comments; every statement is trimmed and empty ones are dropped.
QStringList splitSqlStatements(const QString &sql);

// The shipped text of one migration ("001_initial_schema.sql"); throws when it is not shipped.
QString migrationText(const QString &name);

// Whether a failed migration statement is one that is expected on a vault that has already been
// through it (a duplicate column, an object that already exists) or a data statement refused by a
// constraint. Anything else (I/O, disk full, busy, damaged file, unknown table) stops the open.
bool isHarmlessMigrationFailure(const QString &statement, const SqlError &error);

// Runs the pragmas, the pending migrations and the guards, then installs the connection's guard of
// the encrypted columns (guardEncryptedColumns). Throws on a failure that is not harmless; the
// migration that failed is then not recorded.
void prepareDatabase(const Connection &conn);

// Repair guards, each idempotent; prepareDatabase runs them in this order.
void ensureAnnotationTables(const Connection &conn);
void ensureMediaStoragePath(const Connection &conn);
void ensureOverrideColumns(const Connection &conn);
void ensureOutboxTable(const Connection &conn);
void ensureCloudIdColumns(const Connection &conn);

} // namespace bc::db
