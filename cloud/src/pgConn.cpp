#include "pgConn.h"

#include <libpq-fe.h>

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
        if (m_error.sqlState.isEmpty())
            m_error.sqlState = "XX000";
    }
}

int PgResult::rows() const { return m_res ? PQntuples(m_res.get()) : 0; }
int PgResult::columns() const { return m_res ? PQnfields(m_res.get()) : 0; }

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
    return QByteArray(PQcmdTuples(m_res.get())).toLongLong();
}

PgConn::~PgConn()
{
    if (m_conn)
        PQfinish(m_conn);
}

std::unique_ptr<PgConn> PgConn::open(const QString &url, QString *err, const QStringList &setup)
{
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
    conn->runSetup();
    return conn;
}

void PgConn::runSetup()
{
    PQclear(PQexec(m_conn, "SET TIME ZONE 'UTC'"));
    PQclear(PQexec(m_conn, "SET client_min_messages = warning"));
    for (const QString &s : std::as_const(m_setup))
        PQclear(PQexec(m_conn, s.toUtf8().constData()));
}

bool PgConn::isAlive() const { return PQstatus(m_conn) == CONNECTION_OK; }

bool PgConn::ensureAlive()
{
    if (PQstatus(m_conn) == CONNECTION_OK)
        return true;
    PQreset(m_conn);
    if (PQstatus(m_conn) != CONNECTION_OK)
        return false;
    runSetup();
    return true;
}

PgResult PgConn::exec(const QString &sql, const QList<PgParam> &params)
{
    ensureAlive();
    std::vector<const char *> values;
    std::vector<int> lengths;
    values.reserve(params.size());
    for (const PgParam &p : params) {
        values.push_back(p ? p->constData() : nullptr);
        lengths.push_back(p ? int(p->size()) : 0);
    }
    const QByteArray text = sql.toUtf8();
    PGresult *res = PQexecParams(m_conn, text.constData(), int(params.size()), nullptr,
                                 values.data(), lengths.data(), nullptr, 0);
    return PgResult(res, QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
}

PgResult PgConn::execScript(const QString &sql)
{
    ensureAlive();
    PGresult *res = PQexec(m_conn, sql.toUtf8().constData());
    return PgResult(res, QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
}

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
    if (!m_ok) {
        rollback();
        return false;
    }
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
