// Thin libpq wrapper for the cloud server: one blocking connection, parameterised statements
// (values always travel as parameters), and the error fields PostgreSQL reports.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

struct pg_conn;
struct pg_result;

namespace bc::cloud {

using PgParam = std::optional<QByteArray>;

struct PgError {
    QByteArray sqlState;
    QString message;
    QString detail;
    QString hint;
};

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result *res, const QString &connError);
    bool ok() const { return m_ok; }
    const PgError &error() const { return m_error; }
    int rows() const;
    int columns() const;
    QByteArray value(int row, int col) const;
    QString text(int row, int col) const { return QString::fromUtf8(value(row, col)); }
    bool isNull(int row, int col) const;
    qint64 affected() const;

private:
    std::shared_ptr<pg_result> m_res;
    bool m_ok = false;
    PgError m_error;
};

class PgConn {
public:
    ~PgConn();
    // Opens a connection; on failure answers null and fills err. The setup statements run on
    // every (re)connect, after the time zone is set.
    static std::unique_ptr<PgConn> open(const QString &url, QString *err, const QStringList &setup = {});
    PgResult exec(const QString &sql, const QList<PgParam> &params = {});
    // Holds a statement back to travel with the next exec() in one round trip (the next exec
    // answers the first failure among them). discardDeferred() drops those not yet sent.
    void defer(const QString &sql, const QList<PgParam> &params = {});
    bool hasDeferred() const { return !m_deferred.isEmpty(); }
    void discardDeferred() { m_deferred.clear(); }
    // A statement (the COMMIT) to travel after the next exec() in the same round trip; its failure
    // does not change that exec's answer. takeFollowerDone() tells (once) whether it ran, and
    // takeFollowerError() (once) how it failed when it did.
    void follow(const QString &sql) { m_follower = sql.toUtf8(); }
    void discardFollower() { m_follower.clear(); }
    bool takeFollowerDone() { return std::exchange(m_followerDone, false); }
    std::optional<PgError> takeFollowerError() { return std::exchange(m_followerError, std::nullopt); }
    // Runs a script of several statements without parameters.
    PgResult execScript(const QString &sql);
    pg_conn *raw() const { return m_conn; }
    // Re-opens the connection when the server dropped or ended it, and lets statements run again
    // after a loss; true when usable.
    bool ensureAlive();
    bool isAlive() const;
    // Whether a statement since the last call found the connection ended by the server (a
    // restart, an administrator, a broken socket). The next ensureAlive() opens it again.
    bool takeLost() { return std::exchange(m_lost, false); }
    // Replaces the connection with a new one (kept when none can be opened): libpq keeps its input
    // buffer as large as the largest answer it has read until the connection is freed.
    void renew();
    // A read that may safely run twice: when the connection turns out to have been ended, it is
    // opened again and the statement runs once more.
    PgResult execRetried(const QString &sql, const QList<PgParam> &params = {});

private:
    bool reopenIfBroken();
    void runSetup();
    PgResult execPipelined(const QByteArray &sql, const QList<PgParam> &params);
    PgResult noted(PgResult r);
    void noteError(const PgError &e);
    pg_conn *m_conn = nullptr;
    bool m_broken = false;  // ended by the server: opened again before the next statement
    bool m_lost = false;
    QList<std::pair<QByteArray, QList<PgParam>>> m_deferred;
    // Statements of this session prepared once (text → name) and run by name afterwards: requests
    // of one shape skip the parse and plan. Bounded; a new session starts with none.
    static constexpr int kMaxPrepared = 512;
    QHash<QByteArray, QByteArray> m_prepared;
    quint64 m_preparedNames = 0;
    QByteArray m_follower;
    bool m_followerDone = false;
    std::optional<PgError> m_followerError;
    QStringList m_setup;
    QByteArray m_url;
};

// A transaction of several statements that stands or falls as a whole: after the first failed
// statement the others are skipped and commit() rolls back and answers false.
class PgTransaction {
public:
    explicit PgTransaction(PgConn &db);
    ~PgTransaction();
    PgResult exec(const QString &sql, const QList<PgParam> &params = {});
    bool ok() const { return m_ok; }
    const PgError &error() const { return m_error; }
    // Marks the transaction failed (a check outside SQL did not hold).
    void fail(const QString &why);
    bool commit();
    void rollback();

private:
    PgConn &m_db;
    bool m_open = false;
    bool m_ok = true;
    PgError m_error;
};

// Quotes a known identifier (from our own schema) for SQL text.
QString pgIdent(const QString &name);

} // namespace bc::cloud
