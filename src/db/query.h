// The statements every repository, the pull and the outbox run on the active vault: plain reads and
// writes, the guarded write path that refuses changes while a workspace is offline (read-only), and
// raw statements whose failures name the table they touched.
#pragma once

#include "db/records.h"
#include "db/sqlite.h"

#include <functional>

namespace bc::db {

inline const QString READ_ONLY_MESSAGE =
    QStringLiteral("This program is offline — shared content is read-only until you reconnect.");

// Select / execute on the active vault; "DB not initialized" without one. dbExecute is never guarded.
Rows dbSelect(const QString &sql, const QVariantList &params = {});
ExecResult dbExecute(const QString &sql, const QVariantList &params = {});

// The write path of the repositories: refused with READ_ONLY_MESSAGE (after calling the
// blocked-write handler) while the read-only flag is set; otherwise dbExecute.
ExecResult guardedWrite(const QString &sql, const QVariantList &params = {});
// Throws READ_ONLY_MESSAGE (after calling the handler) when writes are refused; for writes made of
// several statements that check once before they start.
void checkWritable();

// For the pull and the backfills: rawQuery is dbSelect; rawExecute is dbExecute whose failures carry
// "[table:<name>] " in front of the message.
Rows rawQuery(const QString &sql, const QVariantList &params = {});
ExecResult rawExecute(const QString &sql, const QVariantList &params = {});
// The table a statement touches: the first word after INTO, FROM or UPDATE (empty when none).
QString statementTable(const QString &sql);
// Puts "[table:<name>] " in front of a failure's message unless it already carries a table tag.
// Rethrows the error, tagged when the statement names a table.
[[noreturn]] void rethrowWithTable(const QString &sql, std::exception_ptr error);

// Whether the table (a name the program spells, never outside input) holds a row with this id.
bool hasRowWithId(const QString &table, const QString &id);

// An optional text as a bound value: NULL when absent.
inline QVariant optText(const OptText &v) { return v ? QVariant(*v) : QVariant(); }

void setScopeReadOnly(bool readOnly);
bool isScopeReadOnly();
// The one handler called whenever a write is refused (a later call replaces it; empty removes it).
void setBlockedWriteHandler(std::function<void()> handler);

} // namespace bc::db
