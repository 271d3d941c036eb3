/*
 * Runs SQL on the active vault along two write paths. guardedWrite asks checkWritable first and
 * throws while the read-only flag is set; dbExecute and rawExecute ignore the flag. rawExecute
 * also tags a failure with the table that statementTable finds in the SQL. The flag and the
 * blocked-write handler are shared by the whole program, whatever vault is active.
 */
#include "db/query.h"

#include "db/vault.h"

#include <QRegularExpression>

namespace bc::db {

namespace {

bool g_readOnly = false;

std::function<void()> &blockedHandler()
{
    // Built on first use, so the handler can be set even while other static objects are still
    // being initialised.
    static std::function<void()> handler;
    return handler;
}

// Left open after the colon so that a search for it finds a tag naming any table.
const QString kTableTag = QStringLiteral("[table:");

} // namespace

Rows dbSelect(const QString &sql, const QVariantList &params) { return getActiveDb().select(sql, params); }

ExecResult dbExecute(const QString &sql, const QVariantList &params) { return getActiveDb().execute(sql, params); }

void checkWritable()
{
    if (!g_readOnly)
        return;
    // Calling an empty std::function would throw, hence the test. Whatever the handler does, the
    // refusal below is still thrown.
    if (blockedHandler()) {
        try {
            blockedHandler()();
        } catch (...) {
            // The handler only records the refusal; its failure changes nothing.
        }
    }
    throw Error(READ_ONLY_MESSAGE);
}

ExecResult guardedWrite(const QString &sql, const QVariantList &params)
{
    checkWritable();
    return dbExecute(sql, params);
}

bool hasRowWithId(const QString &table, const QString &id)
{
    // A table name cannot be bound as a parameter and has to be spliced into the SQL, so its form
    // is checked first.
    static const QRegularExpression name(QStringLiteral("^[a-z_]+$"));
    if (!name.match(table).hasMatch())
        throw Error(QStringLiteral("hasRowWithId: %1 is not a table name").arg(table));
    return !dbSelect(QStringLiteral("SELECT 1 FROM %1 WHERE id = ? LIMIT 1").arg(table), {id}).isEmpty();
}

Rows rawQuery(const QString &sql, const QVariantList &params) { return dbSelect(sql, params); }

QString statementTable(const QString &sql)
{
    // The first match in the text wins: "INSERT INTO a SELECT x FROM b" gives a. A quoted table
    // name does not match.
    static const QRegularExpression re(QStringLiteral("\\b(?:INTO|FROM|UPDATE)\\s+([A-Za-z_]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(sql);
    return m.hasMatch() ? m.captured(1) : QString();
}

void rethrowWithTable(const QString &sql, std::exception_ptr error)
{
    const QString table = statementTable(sql);
    if (table.isEmpty())
        std::rethrow_exception(error);
    const QString tag = kTableTag + table + QStringLiteral("] ");
    // Rethrown to learn its type, so that the tagged copy keeps what that type carries: SqlError
    // its SQLite code, Error its code, other standard exceptions their text. Anything not derived
    // from std::exception passes through untagged. A bare throw passes on an already tagged error
    // unchanged.
    try {
        std::rethrow_exception(error);
    } catch (const SqlError &e) {
        if (e.message().contains(kTableTag))
            throw;
        throw SqlError(tag + e.message(), e.sqliteCode());
    } catch (const Error &e) {
        if (e.message().contains(kTableTag))
            throw;
        throw Error(tag + e.message(), e.code());
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        if (text.contains(kTableTag))
            throw;
        throw Error(tag + text);
    }
}

ExecResult rawExecute(const QString &sql, const QVariantList &params)
{
    try {
        return dbExecute(sql, params);
    } catch (...) {
        // Needs no return after it, since rethrowWithTable never comes back.
        rethrowWithTable(sql, std::current_exception());
    }
}

void setScopeReadOnly(bool readOnly) { g_readOnly = readOnly; }
bool isScopeReadOnly() { return g_readOnly; }
void setBlockedWriteHandler(std::function<void()> handler) { blockedHandler() = std::move(handler); }

} // namespace bc::db
