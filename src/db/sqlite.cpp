/*
 * Runs SQL on a shared SQLite handle and turns results and failures into the program's own types.
 * select and execute follow one path under the connection's mutex: take a prepared statement from
 * the cache or compile it, bind the parameters, step to the end, and reset the statement when the
 * call leaves. An SQLite failure on that path becomes an SqlError built from the connection's last
 * error. Connections are opened on a VFS whose clock is the program's, and transactions are plain
 * savepoint statements sent through execute.
 */
#include "db/sqlite.h"

#include "core/clock.h"
#include "db/vaultCrypto.h"

#include <QHash>
#include <QJsonValue>
#include <QMutex>
#include <mutex>
#include <sqlite3.h>

namespace bc::db {

namespace {

// A VFS that is the platform's default in every way except its clock, which is the program's.
constexpr const char *kClockVfsName = "bc-clock";
// Milliseconds from the Julian day origin to the Unix epoch: 2440587.5 days times 86400000.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000LL;
sqlite3_vfs g_clockVfs;

int clockCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out)
{
    *out = kUnixEpochJulianMs + bc::clock().nowMs();
    return SQLITE_OK;
}

int clockCurrentTime(sqlite3_vfs *, double *out)
{
    *out = double(kUnixEpochJulianMs + bc::clock().nowMs()) / 86400000.0;
    return SQLITE_OK;
}

void registerClockVfs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        sqlite3_vfs *base = sqlite3_vfs_find(nullptr);
        // Copying the platform's VFS keeps all its file operations. The copy is a global because
        // SQLite holds on to the registered pointer.
        g_clockVfs = *base;
        g_clockVfs.zName = kClockVfsName;
        g_clockVfs.pNext = nullptr;
        g_clockVfs.xCurrentTime = clockCurrentTime;
        // The integer clock field exists only from interface version 2 on; SQLite prefers it over
        // the double one when present.
        if (g_clockVfs.iVersion >= 2)
            g_clockVfs.xCurrentTimeInt64 = clockCurrentTimeInt64;
        // The 0 keeps this VFS from becoming the process default, so only connections that name it
        // get the program's clock.
        sqlite3_vfs_register(&g_clockVfs, 0);
    });
}

constexpr int kStatementCacheLimit = 96;

} // namespace

struct Connection::State {
    sqlite3 *db = nullptr;
    QString path;
    bool readOnly = false;
    QMutex mutex;
    QHash<QString, sqlite3_stmt *> cache;
    std::function<void(int)> walCommitHook;

    ~State()
    {
        // Statements go before the handle: sqlite3_close_v2 would otherwise keep the database open
        // until the last one was finalized.
        for (sqlite3_stmt *s : std::as_const(cache))
            sqlite3_finalize(s);
        if (db)
            sqlite3_close_v2(db);
    }

    [[noreturn]] void fail(int rc) const
    {
        const int ext = db ? sqlite3_extended_errcode(db) : rc;
        const int code = ext ? ext : rc;
        const QString msg = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // The low byte is the primary code: SQLITE_BUSY_RECOVERY is 261, and 261 & 0xff = 5, which
        // is SQLITE_BUSY, so every kind of busy gets the same message.
        if ((code & 0xff) == SQLITE_BUSY)
            throw SqlError(QStringLiteral("%1 (%2)").arg(BUSY_MESSAGE, msg), code);
        // The guard of the encrypted columns refused the write (vaultCrypto.h).
        if (msg == SEALED_WRITE_RAISED)
            throw SqlError(SEALED_WRITE_REFUSAL, code);
        throw SqlError(msg, code);
    }

    // A prepared statement for sql, from the cache when possible. The caller resets it.
    sqlite3_stmt *prepare(const QString &sql)
    {
        // The key is the exact SQL text, so values belong in parameters: SQL with values written
        // into it would compile anew for each value and fill the cache.
        auto it = cache.constFind(sql);
        if (it != cache.constEnd())
            return *it;
        const QByteArray utf8 = sql.toUtf8();
        sqlite3_stmt *stmt = nullptr;
        const char *tail = nullptr;
        int rc = sqlite3_prepare_v3(db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
        if (rc != SQLITE_OK)
            fail(rc);
        if (tail && *tail) {
            // Only blanks and comments may follow the one statement.
            sqlite3_stmt *extra = nullptr;
            // Compiling the rest tells a comment from a second statement: "SELECT 1; -- note"
            // leaves extra null, while "SELECT 1; SELECT 2" gives a statement and is refused.
            rc = sqlite3_prepare_v2(db, tail, -1, &extra, nullptr);
            if (extra) {
                sqlite3_finalize(extra);
                sqlite3_finalize(stmt);
                throw SqlError(QStringLiteral("only one SQL statement may be run per call"), SQLITE_MISUSE);
            }
            if (rc != SQLITE_OK) {
                sqlite3_finalize(stmt);
                fail(rc);
            }
        }
        if (!stmt)
            return nullptr; // nothing but blanks and comments
        // The whole cache is emptied at the limit. None of its statements is running then, since
        // select and execute hold the mutex from prepare until the reset.
        if (cache.size() >= kStatementCacheLimit) {
            for (sqlite3_stmt *s : std::as_const(cache))
                sqlite3_finalize(s);
            cache.clear();
        }
        cache.insert(sql, stmt);
        return stmt;
    }

    void bind(sqlite3_stmt *stmt, const QVariantList &params)
    {
        // SQLite would treat an unbound parameter as NULL, so a count that does not match is
        // refused before anything runs.
        const int expected = sqlite3_bind_parameter_count(stmt);
        if (expected != params.size())
            throw SqlError(QStringLiteral("statement expects %1 parameters, %2 given").arg(expected).arg(params.size()),
                           SQLITE_RANGE);
        for (int i = 0; i < params.size(); ++i) {
            const QVariant &v = params.at(i);
            const int at = i + 1;
            int rc = SQLITE_OK;
            // A QVariant holding a null QString is not itself null in Qt 6, so such a text takes
            // the default case and is stored as "", not NULL.
            if (!v.isValid() || v.isNull()) {
                rc = sqlite3_bind_null(stmt, at);
            } else {
                switch (v.typeId()) {
                case QMetaType::Bool:
                case QMetaType::Int:
                case QMetaType::UInt:
                case QMetaType::Long:
                case QMetaType::LongLong:
                case QMetaType::Short:
                case QMetaType::UShort:
                case QMetaType::ULongLong:
                case QMetaType::ULong:
                    rc = sqlite3_bind_int64(stmt, at, v.toLongLong());
                    break;
                case QMetaType::Double:
                case QMetaType::Float:
                    rc = sqlite3_bind_double(stmt, at, v.toDouble());
                    break;
                case QMetaType::QByteArray: {
                    const QByteArray b = v.toByteArray();
                    // SQLITE_TRANSIENT makes SQLite copy the bytes, because b is gone before the
                    // statement runs; the text case below needs it for the same reason.
                    rc = sqlite3_bind_blob64(stmt, at, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT);
                    break;
                }
                case QMetaType::Nullptr:
                    rc = sqlite3_bind_null(stmt, at);
                    break;
                default: {
                    const QByteArray t = v.toString().toUtf8();
                    rc = sqlite3_bind_text64(stmt, at, t.constData(), sqlite3_uint64(t.size()), SQLITE_TRANSIENT,
                                             SQLITE_UTF8);
                    break;
                }
                }
            }
            if (rc != SQLITE_OK)
                fail(rc);
        }
    }
};

namespace {

QVariant columnValue(sqlite3_stmt *stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)),
                                          sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, i)),
                                   sqlite3_column_bytes(stmt, i)));
    default:
        return QVariant();
    }
}

// Resets a statement when the call ends, however it ends.
struct StmtReset {
    sqlite3_stmt *stmt;
    ~StmtReset()
    {
        if (stmt) {
            // A statement left unreset could keep its read transaction open, and clearing the
            // bindings lets go of the copied values while it waits in the cache.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
};

} // namespace

Row::Row(std::initializer_list<std::pair<QString, QVariant>> items)
{
    for (const auto &[k, v] : items)
        set(k, v);
}

// Unlike the list constructor, this keeps repeated names: for "SELECT a.id, b.id" both columns may
// be called id, and value() returns the first.
Row::Row(QStringList columns, QVariantList values) : columns_(std::move(columns)), values_(std::move(values))
{
    Q_ASSERT(columns_.size() == values_.size());
}

QVariant Row::value(const QString &column) const
{
    const qsizetype i = columns_.indexOf(column);
    return i < 0 ? QVariant() : values_.at(i);
}

void Row::set(const QString &column, const QVariant &value)
{
    const qsizetype i = columns_.indexOf(column);
    if (i < 0) {
        columns_.append(column);
        values_.append(value);
    } else {
        values_[i] = value;
    }
}

void Row::remove(const QString &column)
{
    const qsizetype i = columns_.indexOf(column);
    if (i >= 0) {
        columns_.removeAt(i);
        values_.removeAt(i);
    }
}

QJsonObject Row::toJson() const
{
    QJsonObject o;
    for (qsizetype i = 0; i < columns_.size(); ++i) {
        const QVariant &v = values_.at(i);
        o.insert(columns_.at(i), v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue::fromVariant(v));
    }
    return o;
}

QString Connection::path() const { return d_ ? d_->path : QString(); }
bool Connection::readOnly() const { return d_ && d_->readOnly; }
sqlite3 *Connection::raw() const { return d_ ? d_->db : nullptr; }

Rows Connection::select(const QString &sql, const QVariantList &params) const
{
    if (!d_)
        throw Error(QStringLiteral("DB not initialized"));
    QMutexLocker lock(&d_->mutex);
    sqlite3_stmt *stmt = d_->prepare(sql);
    Rows rows;
    if (!stmt)
        return rows;
    // Declared after the lock, so it is destroyed first and the statement is reset while the mutex
    // is still held.
    StmtReset reset{stmt};
    d_->bind(stmt, params);
    const int n = sqlite3_column_count(stmt);
    QStringList columns;
    columns.reserve(n);
    for (int i = 0; i < n; ++i)
        columns << QString::fromUtf8(sqlite3_column_name(stmt, i));
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            d_->fail(rc);
        QVariantList values;
        values.reserve(n);
        for (int i = 0; i < n; ++i)
            values << columnValue(stmt, i);
        rows.append(Row(columns, std::move(values)));
    }
    return rows;
}

ExecResult Connection::execute(const QString &sql, const QVariantList &params) const
{
    if (!d_)
        throw Error(QStringLiteral("DB not initialized"));
    QMutexLocker lock(&d_->mutex);
    sqlite3_stmt *stmt = d_->prepare(sql);
    if (!stmt)
        return {};
    StmtReset reset{stmt};
    d_->bind(stmt, params);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        d_->fail(rc);
    return {qint64(sqlite3_changes64(d_->db)), qint64(sqlite3_last_insert_rowid(d_->db))};
}

namespace {

int walCommitCallback(void *state, sqlite3 *, const char *, int pages)
{
    // When the commit came from select or execute, the mutex is already held, and locking it again
    // here would deadlock because QMutex is not recursive.
    const auto *s = static_cast<const Connection::State *>(state);
    try {
        if (s->walCommitHook)
            s->walCommitHook(pages);
    } catch (...) {
        // The commit has happened; a hook that fails only skips its checkpoint request.
    }
    return SQLITE_OK;
}

} // namespace

void Connection::setWalCommitHook(std::function<void(int pages)> fn) const
{
    if (!d_)
        throw Error(QStringLiteral("DB not initialized"));
    QMutexLocker lock(&d_->mutex);
    d_->walCommitHook = std::move(fn);
    // Replaces SQLite's own hook, which is what runs the automatic checkpoint.
    sqlite3_wal_hook(d_->db, &walCommitCallback, d_.get());
}

QVariant Connection::scalar(const QString &sql, const QVariantList &params) const
{
    const Rows rows = select(sql, params);
    if (rows.isEmpty() || rows.first().isEmpty())
        return QVariant();
    return rows.first().values().first();
}

Connection openConnection(const QString &path, OpenMode mode)
{
    registerClockVfs();
    auto state = std::make_shared<Connection::State>();
    state->path = path;
    state->readOnly = mode == OpenMode::ReadOnly;
    const int access = mode == OpenMode::ReadOnly    ? SQLITE_OPEN_READONLY
                       : mode == OpenMode::ReadWrite ? SQLITE_OPEN_READWRITE
                                                     : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int flags = access | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &state->db, flags, kClockVfsName);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it holds the message, and
        // the destructor of state closes it on the throw.
        const QString msg = state->db ? QString::fromUtf8(sqlite3_errmsg(state->db)) : QString::fromUtf8(sqlite3_errstr(rc));
        const int code = state->db ? sqlite3_extended_errcode(state->db) : rc;
        throw SqlError(msg, code);
    }
    sqlite3_extended_result_codes(state->db, 1);
    sqlite3_busy_timeout(state->db, BUSY_TIMEOUT_MS);
    Connection conn;
    conn.d_ = state;
    conn.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (mode != OpenMode::ReadOnly) {
        conn.execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
        // Text replaced by its sealed form (or deleted) is overwritten in the file, not left in its
        // free space for someone who copies the file.
        conn.execute(QStringLiteral("PRAGMA secure_delete = ON"));
    }
    return conn;
}

// SAVEPOINT outside a transaction starts a deferred one: locks are taken at the first read or
// write, so a busy error arises there and not here.
Transaction::Transaction(Connection conn) : conn_(std::move(conn))
{
    // Nested savepoints share one name: ROLLBACK TO and RELEASE act on the innermost, which is the
    // one this object opened, since transactions end in reverse order of their start.
    conn_.execute(QStringLiteral("SAVEPOINT bc_tx"));
}

Transaction::~Transaction()
{
    if (done_)
        return;
    try {
        // ROLLBACK TO undoes the changes but leaves the savepoint open; without the RELEASE the
        // outermost one would keep the transaction going.
        conn_.execute(QStringLiteral("ROLLBACK TO bc_tx"));
        conn_.execute(QStringLiteral("RELEASE bc_tx"));
    } catch (...) {
        // The connection already ended the transaction (for example after an I/O error).
    }
}

void Transaction::commit()
{
    // Releasing an inner savepoint only merges it into the outer one, whose rollback can still
    // undo it. If the release throws, done_ stays false and the destructor rolls back.
    conn_.execute(QStringLiteral("RELEASE bc_tx"));
    done_ = true;
}

} // namespace bc::db
