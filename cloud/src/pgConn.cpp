/*
 * Runs SQL over one libpq connection and turns each answer, or its absence, into a PgResult.
 * PgConn::exec() sends a statement alone or, when defer() or follow() has queued others, in one
 * pipeline with them. When a failure shows that the session has ended, noteError() sets two flags:
 * m_broken makes the connection reopen, while m_lost blocks further statements until takeLost() or
 * ensureAlive() clears it. Each new session goes through runSetup(), which also forgets the
 * prepared statements. PgTransaction sits on top and keeps the first error between BEGIN and
 * COMMIT.
 */
#include "pgConn.h"

#include <libpq-fe.h>

namespace bc::cloud {

// Takes ownership of res, which copies of this object then share; the last one frees it. A null
// res means libpq had no answer and becomes 08006, a class 08 code, so that noteError() treats the
// session as ended.
PgResult::PgResult(pg_result *res, const QString &connError)
{
    if (!res) {
        m_error.sqlState = "08006";
        m_error.message = connError.isEmpty() ? QStringLiteral("no result from the database") : connError;
        return;
    }
    m_res.reset(res, PQclear);
    const ExecStatusType st = PQresultStatus(res);
    m_ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!m_ok) {
        auto field = [res](int code) { const char *v = PQresultErrorField(res, code); return v ? QString::fromUtf8(v) : QString(); };
        m_error.sqlState = field(PG_DIAG_SQLSTATE).toUtf8();
        m_error.message = field(PG_DIAG_MESSAGE_PRIMARY);
        m_error.detail = field(PG_DIAG_MESSAGE_DETAIL);
        m_error.hint = field(PG_DIAG_MESSAGE_HINT);
        if (m_error.message.isEmpty())
            m_error.message = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
        // An error raised by libpq itself carries no code; this gives every failed result one.
        if (m_error.sqlState.isEmpty())
            m_error.sqlState = "XX000";
    }
}

int PgResult::rows() const { return m_res ? PQntuples(m_res.get()) : 0; }
int PgResult::columns() const { return m_res ? PQnfields(m_res.get()) : 0; }

// Empty bytes can mean SQL NULL, an empty text or a place past the end of the result. isNull()
// tells NULL from empty text, and also answers true past the end.
QByteArray PgResult::value(int row, int col) const
{
    if (!m_res || row >= rows() || col >= columns())
        return {};
    return QByteArray(PQgetvalue(m_res.get(), row, col), PQgetlength(m_res.get(), row, col));
}

bool PgResult::isNull(int row, int col) const
{
    return !m_res || row >= rows() || col >= columns() || PQgetisnull(m_res.get(), row, col);
}

qint64 PgResult::affected() const
{
    if (!m_res)
        return 0;
    // PQcmdTuples() gives empty text for a statement without a row count, which reads as 0.
    return QByteArray(PQcmdTuples(m_res.get())).toLongLong();
}

PgConn::~PgConn()
{
    if (m_conn)
        PQfinish(m_conn);
}

std::unique_ptr<PgConn> PgConn::open(const QString &url, QString *err, const QStringList &setup)
{
    // PQconnectdb() hands back an object even when connecting failed: it holds the error text and
    // still has to be freed with PQfinish().
    PGconn *c = PQconnectdb(url.toUtf8().constData());
    if (PQstatus(c) != CONNECTION_OK) {
        if (err)
            *err = QString::fromUtf8(PQerrorMessage(c)).trimmed();
        PQfinish(c);
        return nullptr;
    }
    auto conn = std::unique_ptr<PgConn>(new PgConn);
    conn->m_conn = c;
    conn->m_setup = setup;
    conn->m_url = url.toUtf8();
    conn->runSetup();
    return conn;
}

void PgConn::runSetup()
{
    m_prepared.clear(); // a new session: nothing is prepared in it
    PQclear(PQexec(m_conn, "SET TIME ZONE 'UTC'"));
    PQclear(PQexec(m_conn, "SET client_min_messages = warning"));
    for (const QString &s : std::as_const(m_setup))
        PQclear(PQexec(m_conn, s.toUtf8().constData()));
}

// Reads only what is already known and sends nothing, so a dropped session can look alive until
// the next statement fails.
bool PgConn::isAlive() const { return PQstatus(m_conn) == CONNECTION_OK && !m_broken; }

bool PgConn::ensureAlive()
{
    m_lost = false;
    return reopenIfBroken();
}

bool PgConn::reopenIfBroken()
{
    if (isAlive())
        return true;
    // PQreset() connects with the same parameters but begins a new session, so the setup has to
    // run again.
    PQreset(m_conn);
    if (PQstatus(m_conn) != CONNECTION_OK)
        return false;
    m_broken = false;
    runSetup();
    return true;
}

void PgConn::renew()
{
    PGconn *fresh = PQconnectdb(m_url.constData());
    if (PQstatus(fresh) != CONNECTION_OK) {
        PQfinish(fresh);
        return;
    }
    // The old connection is closed only now that the new one is known to work. m_lost stays as it
    // was.
    PQfinish(m_conn);
    m_conn = fresh;
    m_broken = false;
    runSetup();
}

namespace {
// Errors after which the session is gone even when the socket still looks open: the server is
// shutting down or restarting (57P01-57P03), or the connection itself failed (class 08).
bool endsSession(const QByteArray &sqlState)
{
    return sqlState.startsWith("08") || sqlState == "57P01" || sqlState == "57P02" || sqlState == "57P03";
}
} // namespace

void PgConn::noteError(const PgError &e)
{
    if (endsSession(e.sqlState) || PQstatus(m_conn) != CONNECTION_OK) {
        m_broken = true;
        m_lost = true;
    }
}

PgResult PgConn::noted(PgResult r)
{
    if (!r.ok())
        noteError(r.error());
    return r;
}

PgResult PgConn::execRetried(const QString &sql, const QList<PgParam> &params)
{
    PgResult r = exec(sql, params);
    // Retried once, and only when the session was lost and could be reopened; an ordinary SQL
    // error is answered as it is.
    if (r.ok() || !takeLost() || !ensureAlive())
        return r;
    return exec(sql, params);
}

namespace {
// The pointer arrays libpq expects. They point into params without copying, so the list has to
// outlive the call. An absent value becomes a null pointer, which libpq sends as SQL NULL; an
// empty one stays an empty text.
struct ParamArrays {
    std::vector<const char *> values;
    std::vector<int> lengths;
    explicit ParamArrays(const QList<PgParam> &params)
    {
        values.reserve(params.size());
        lengths.reserve(params.size());
        for (const PgParam &p : params) {
            values.push_back(p ? p->constData() : nullptr);
            lengths.push_back(p ? int(p->size()) : 0);
        }
    }
};
} // namespace

PgResult PgConn::exec(const QString &sql, const QList<PgParam> &params)
{
    // Once a statement found the session ended, the statements after it are not run on a new
    // session: they would run outside the transaction, role and claims the caller set up. The caller
    // decides what comes next (takeLost(), ensureAlive()).
    if (m_lost) {
        // Queued statements belonged to the ended session; left in place, they would travel with
        // the first statement of the next one.
        m_deferred.clear();
        m_follower.clear();
        return PgResult(nullptr, QStringLiteral("The database ended this session; the statement was not run"));
    }
    reopenIfBroken();
    const QByteArray text = sql.toUtf8();
    if (!m_deferred.isEmpty() || !m_follower.isEmpty())
        return execPipelined(text, params);
    const ParamArrays a(params);
    PGresult *res = PQexecParams(m_conn, text.constData(), int(params.size()), nullptr,
                                 a.values.data(), a.lengths.data(), nullptr, 0);
    return noted(PgResult(res, QString::fromUtf8(PQerrorMessage(m_conn)).trimmed()));
}

void PgConn::defer(const QString &sql, const QList<PgParam> &params) { m_deferred.append({sql.toUtf8(), params}); }

// The deferred statements and this one go out together and their answers are read in order: the
// first failure is the answer (the statements after it are skipped by the server).
PgResult PgConn::execPipelined(const QByteArray &sql, const QList<PgParam> &params)
{
    QList<std::pair<QByteArray, QList<PgParam>>> batch = std::move(m_deferred);
    m_deferred.clear();
    batch.append({sql, params});
    // With two deferred statements this is 3: indexes 0 to 2 decide the answer, and a follower
    // sits at index 3.
    const qsizetype answered = batch.size();
    if (!m_follower.isEmpty())
        batch.append({std::exchange(m_follower, QByteArray()), {}});
    m_followerDone = false;
    m_followerError.reset();
    auto connError = [this] { return QString::fromUtf8(PQerrorMessage(m_conn)).trimmed(); };
    if (PQenterPipelineMode(m_conn) != 1)
        return noted(PgResult(nullptr, connError()));
    int sent = 0;
    // The name each statement runs under (empty: unnamed), and whether it is prepared in this batch.
    std::vector<QByteArray> names(size_t(batch.size()));
    std::vector<char> preparing(size_t(batch.size()), 0);
    for (const auto &[text, ps] : batch) {
        const ParamArrays a(ps);
        QByteArray &name = names[size_t(sent)];
        name = m_prepared.value(text);
        // Only statements with parameters are prepared, until 512 are held. Others run unnamed, as
        // a follower does, since it has no parameters.
        if (name.isEmpty() && !ps.isEmpty() && m_prepared.size() < kMaxPrepared) {
            // The number does not restart with a new session, so this object never gives out a
            // name twice.
            name = "bc_s" + QByteArray::number(++m_preparedNames);
            if (PQsendPrepare(m_conn, name.constData(), text.constData(), int(ps.size()), nullptr) != 1)
                break;
            preparing[size_t(sent)] = 1;
        }
        const int queued = name.isEmpty()
                               ? PQsendQueryParams(m_conn, text.constData(), int(ps.size()), nullptr, a.values.data(), a.lengths.data(), nullptr, 0)
                               : PQsendQueryPrepared(m_conn, name.constData(), int(ps.size()), a.values.data(), a.lengths.data(), nullptr, 0);
        if (queued != 1)
            break;
        ++sent;
    }
    const bool synced = PQpipelineSync(m_conn) == 1;
    std::optional<PgResult> answer;
    PgResult last;
    for (int i = 0; i < sent; ++i) {
        if (preparing[size_t(i)]) {
            // The prepare's own result comes first: kept for the next requests once it succeeded; a
            // failed one is the statement's answer (the run after it is aborted).
            PGresult *prep = PQgetResult(m_conn);
            if (!prep) {
                answer = PgResult(nullptr, connError());
                break;
            }
            const ExecStatusType st = PQresultStatus(prep);
            PgResult pr(prep, connError());
            while (PGresult *extra = PQgetResult(m_conn))
                PQclear(extra);
            if (st == PGRES_COMMAND_OK)
                m_prepared.insert(batch[i].first, names[size_t(i)]);
            else if (st != PGRES_PIPELINE_ABORTED && !answer)
                answer = pr;
        }
        PGresult *res = PQgetResult(m_conn);
        if (!res) {
            answer = PgResult(nullptr, connError());
            break;
        }
        PgResult r(res, connError());
        // An aborted statement was skipped because of an earlier failure, so it must not be taken
        // for the cause.
        const bool aborted = PQresultStatus(res) == PGRES_PIPELINE_ABORTED;
        // Each statement's result is followed by a null that ends it.
        while (PGresult *extra = PQgetResult(m_conn))
            PQclear(extra);
        if (i >= answered) {
            // A follower ends in one of three ways: it ran (done), it failed (error set), or it
            // was skipped after an earlier failure (neither).
            m_followerDone = r.ok();
            if (!r.ok() && !aborted)
                m_followerError = r.error();
            continue;
        }
        if (!answer && !r.ok() && !aborted)
            answer = r;
        last = r;
    }
    if (synced && PQstatus(m_conn) == CONNECTION_OK) {
        // The sync point's own result.
        while (PGresult *res = PQgetResult(m_conn)) {
            const bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
            PQclear(res);
            if (sync)
                break;
        }
    }
    // The results had to be read to the end first: libpq refuses to leave pipeline mode while some
    // are pending.
    PQexitPipelineMode(m_conn);
    if (m_followerError)
        noteError(*m_followerError);
    if (answer)
        return noted(*answer);
    // Not every statement could be queued and none reported a failure, so the last success must
    // not stand for the whole batch.
    if (sent < answered)
        return noted(PgResult(nullptr, connError()));
    return noted(last);
}

// PQexec() takes several statements in one text and gives back the last result, or that of the
// first failure. Deferred statements do not travel with a script; they wait for the next exec().
PgResult PgConn::execScript(const QString &sql)
{
    if (m_lost)
        return PgResult(nullptr, QStringLiteral("The database ended this session; the script was not run"));
    reopenIfBroken();
    PGresult *res = PQexec(m_conn, sql.toUtf8().constData());
    return noted(PgResult(res, QString::fromUtf8(PQerrorMessage(m_conn)).trimmed()));
}

// Doubles inner quotes and wraps the whole: a"b becomes "a""b".
QString pgIdent(const QString &name)
{
    QString q = name;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

PgTransaction::PgTransaction(PgConn &db) : m_db(db)
{
    PgResult b = m_db.exec(QStringLiteral("BEGIN"));
    m_open = b.ok();
    if (!m_open) {
        m_ok = false;
        m_error = b.error();
    }
}

PgTransaction::~PgTransaction()
{
    if (m_open)
        rollback();
}

PgResult PgTransaction::exec(const QString &sql, const QList<PgParam> &params)
{
    // This empty result is not ok and carries no error text; the cause is in the transaction's own
    // error().
    if (!m_ok)
        return PgResult();
    PgResult r = m_db.exec(sql, params);
    if (!r.ok()) {
        m_ok = false;
        m_error = r.error();
    }
    return r;
}

void PgTransaction::fail(const QString &why)
{
    // The first failure stays the one reported.
    if (!m_ok)
        return;
    m_ok = false;
    m_error.sqlState = "P0001";
    m_error.message = why;
}

bool PgTransaction::commit()
{
    if (!m_open)
        return false;
    // Checked before sending, because PostgreSQL answers the COMMIT of a failed transaction
    // without an error while rolling it back.
    if (!m_ok) {
        rollback();
        return false;
    }
    // Cleared first, so that the destructor does not send another ROLLBACK.
    m_open = false;
    PgResult c = m_db.exec(QStringLiteral("COMMIT"));
    if (!c.ok()) {
        m_ok = false;
        m_error = c.error();
        m_db.exec(QStringLiteral("ROLLBACK"));
    }
    return m_ok;
}

void PgTransaction::rollback()
{
    if (!m_open)
        return;
    m_open = false;
    m_db.exec(QStringLiteral("ROLLBACK"));
}

} // namespace bc::cloud
