// Thin layer over the SQLite C API for the vault: a shared connection handle, rows as ordered
// column -> value maps, positional "?" parameters, savepoint transactions and SQL errors that keep
// SQLite's result code. Every connection enforces foreign keys, and SQLite's 'now' follows the
// program's injected clock, so vault times and due times move with a test's fake clock. A connection
// waits at most BUSY_TIMEOUT_MS for another connection's lock, then fails with BUSY_MESSAGE.
#pragma once

#include "core/error.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

struct sqlite3;

namespace bc::db {

// One result row (or one row to write): column names in order with their values. An absent column
// reads as a null QVariant; NULL is a null QVariant; INTEGER is qint64, REAL double, TEXT QString,
// BLOB QByteArray.
class Row {
public:
    Row() = default;
    Row(std::initializer_list<std::pair<QString, QVariant>> items);
    Row(QStringList columns, QVariantList values);

    const QStringList &columns() const { return columns_; }
    const QVariantList &values() const { return values_; }
    qsizetype size() const { return columns_.size(); }
    bool isEmpty() const { return columns_.isEmpty(); }
    bool contains(const QString &column) const { return columns_.contains(column); }
    QVariant value(const QString &column) const;
    QString text(const QString &column) const { return value(column).toString(); }
    // Replaces the column's value, or appends the column.
    void set(const QString &column, const QVariant &value);
    void remove(const QString &column);
    QJsonObject toJson() const;

    bool operator==(const Row &other) const { return columns_ == other.columns_ && values_ == other.values_; }

private:
    QStringList columns_;
    QVariantList values_;
};
using Rows = QList<Row>;

// How long a statement waits for a lock held by another connection before it fails: short, so a
// vault call on the GUI thread never freezes the window.
inline constexpr int BUSY_TIMEOUT_MS = 250;
// The message of a statement that gave up waiting (SQLite's own text follows in brackets).
inline const QString BUSY_MESSAGE =
    QStringLiteral("The vault is busy: another task is writing to it. Try again in a moment.");

struct ExecResult {
    qint64 rowsAffected = 0;
    qint64 lastInsertId = 0;
};

// A failed SQLite call: the message is SQLite's own text (a write the guard of the encrypted columns
// refused reads SEALED_WRITE_REFUSAL, see vaultCrypto.h); sqliteCode the extended result code.
class SqlError : public Error {
public:
    SqlError(QString message, int sqliteCode) : Error(std::move(message)), sqliteCode_(sqliteCode) {}
    int sqliteCode() const { return sqliteCode_; }
    int primaryCode() const { return sqliteCode_ & 0xff; }

private:
    int sqliteCode_;
};

// ReadWrite opens an existing file only.
enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// Shared handle of one open database; copies refer to the same connection, which closes with the
// last copy. Use a connection from one thread at a time.
class Connection {
public:
    Connection() = default;
    bool isOpen() const { return bool(d_); }
    QString path() const;
    bool readOnly() const;
    sqlite3 *raw() const;

    Rows select(const QString &sql, const QVariantList &params = {}) const;
    ExecResult execute(const QString &sql, const QVariantList &params = {}) const;
    // First column of the first row, or a null QVariant when there is no row.
    QVariant scalar(const QString &sql, const QVariantList &params = {}) const;

    // Turns the connection's automatic write-ahead-log checkpoint off and calls fn after every commit
    // instead, with the number of pages now in the log. fn runs on the committing thread inside the
    // call that committed: it must not use this connection, and it must return at once.
    void setWalCommitHook(std::function<void(int pages)> fn) const;

    bool operator==(const Connection &other) const { return d_ == other.d_; }

    struct State;

private:
    friend Connection openConnection(const QString &path, OpenMode mode);
    std::shared_ptr<State> d_;
};

// Opens a database file (":memory:" for a private in-memory one). ReadOnly never creates a file.
// Throws SqlError.
Connection openConnection(const QString &path, OpenMode mode = OpenMode::ReadWriteCreate);

// A savepoint: the outermost one is the transaction. Rolls back unless commit() was called.
class Transaction {
public:
    explicit Transaction(Connection conn);
    ~Transaction();
    void commit();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

private:
    Connection conn_;
    bool done_ = false;
};

// Runs fn() inside a transaction on conn and commits; any exception rolls back and is rethrown.
template <typename Fn> auto withTransaction(const Connection &conn, Fn &&fn) -> decltype(fn())
{
    Transaction tx(conn);
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        tx.commit();
    } else {
        auto result = fn();
        tx.commit();
        return result;
    }
}

} // namespace bc::db
