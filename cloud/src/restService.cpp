/*
 * Answers one table or function request: handleRest looks the table up, parses the query, queues
 * the start of a transaction under the caller's role, lets one handler run the SQL and ends the
 * transaction by the reply's status. Names from the request are checked against the catalogue and
 * enter the SQL through pgIdent; its values travel as parameters. Table handlers share shapeSql
 * and runShaped, so size limits and database errors are treated alike. beginAsCaller must run
 * before a handler and finishTransaction after it on the same connection, which holds the deferred
 * statements and the COMMIT that may follow the last one.
 */
#include "restService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace bc::cloud {

namespace {

// Collects statement parameters and hands out their placeholders.
struct Params {
    QList<PgParam> values;
    // The placeholder is the list's size after the append, so the first value is $1. The order of
    // the calls fixes the numbering: once a placeholder is handed out, values may only be added at
    // the end.
    QString add(const QString &v)
    {
        values.append(v.toUtf8());
        return QStringLiteral("$%1").arg(values.size());
    }
    // For bytes that go to the database as they are, such as a request body, with no conversion
    // through QString. The numbering is shared with add.
    QString addBytes(const QByteArray &v)
    {
        values.append(v);
        return QStringLiteral("$%1").arg(values.size());
    }
};

RestError unknownColumn(const TableInfo &t, const QString &col)
{
    return RestError{400, "42703", QStringLiteral("column %1.%2 does not exist").arg(t.name, col), {}, {}};
}

// Every item is quoted, so commas, braces and the word NULL inside it stay plain text. The items a
// and b"c give {"a","b\"c"}, and no items give {}.
QString pgArrayLiteral(const QStringList &items)
{
    QString s = QStringLiteral("{");
    for (int i = 0; i < items.size(); ++i) {
        if (i)
            s += QLatin1Char(',');
        QString v = items[i];
        // Backslashes are doubled before quotes are escaped; the other way round, the backslashes
        // put before the quotes would be doubled as well.
        v.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        v.replace(QLatin1Char('"'), QLatin1String("\\\""));
        s += QLatin1Char('"') + v + QLatin1Char('"');
    }
    return s + QLatin1Char('}');
}

// The prefix covers both character and character varying. For other types buildWhere casts the
// column to text, which LIKE needs.
bool isTextType(const QString &type)
{
    return type == QLatin1String("text") || type.startsWith(QLatin1String("character"));
}

// WHERE clause over table t (qualified by alias rel).
std::optional<RestError> buildWhere(const TableInfo &t, const QString &rel, const QList<Filter> &filters, Params &p,
                                    QString *out)
{
    QStringList conds;
    for (const Filter &f : filters) {
        if (!t.hasColumn(f.column))
            return unknownColumn(t, f.column);
        const QString col = pgIdent(rel) + QLatin1Char('.') + pgIdent(f.column);
        // The type goes into the SQL unquoted, so it must come from the catalogue and never from
        // the request.
        const QString type = t.types.value(f.column);
        QString c;
        if (f.op == QLatin1String("in")) {
            // The whole list is one array parameter, so the number of parameters does not grow
            // with the number of items.
            c = QStringLiteral("%1 = ANY (CAST(%2 AS %3[]))").arg(col, p.add(pgArrayLiteral(f.list)), type);
        } else if (f.op == QLatin1String("is")) {
            if (f.value == QLatin1String("null")) c = col + QLatin1String(" IS NULL");
            else if (f.value == QLatin1String("not_null")) c = col + QLatin1String(" IS NOT NULL");
            else if (f.value == QLatin1String("true")) c = col + QLatin1String(" IS TRUE");
            else if (f.value == QLatin1String("false")) c = col + QLatin1String(" IS FALSE");
            else c = col + QLatin1String(" IS UNKNOWN");
        } else if (f.op == QLatin1String("like") || f.op == QLatin1String("ilike")) {
            QString pattern = f.value;
            // A star is taken as the wildcard, so ab* becomes ab%. A percent sign or underscore
            // already in the value keeps its LIKE meaning.
            pattern.replace(QLatin1Char('*'), QLatin1Char('%'));
            const QString lhs = isTextType(type) ? col : col + QLatin1String("::text");
            c = QStringLiteral("%1 %2 %3").arg(lhs, f.op == QLatin1String("like") ? QStringLiteral("LIKE") : QStringLiteral("ILIKE"),
                                               p.add(pattern));
        } else {
            static const QHash<QString, QString> ops = {
                {QStringLiteral("eq"), QStringLiteral("=")},  {QStringLiteral("neq"), QStringLiteral("<>")},
                {QStringLiteral("gt"), QStringLiteral(">")},  {QStringLiteral("gte"), QStringLiteral(">=")},
                {QStringLiteral("lt"), QStringLiteral("<")},  {QStringLiteral("lte"), QStringLiteral("<=")}};
            // The cast to the column's own type makes gte.5 on an integer column compare numbers,
            // not text. A value the type cannot read fails in the database with a class 22 state,
            // which restErrorFromPg answers with 400.
            c = QStringLiteral("%1 %2 CAST(%3 AS %4)").arg(col, ops.value(f.op), p.add(f.value), type);
        }
        // NOT keeps SQL's three-valued logic: a row whose column is NULL matches neither eq.5 nor
        // not.eq.5.
        conds.append(f.negate ? QStringLiteral("NOT (%1)").arg(c) : c);
    }
    *out = conds.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conds.join(QLatin1String(" AND "));
    return std::nullopt;
}

std::optional<RestError> buildOrder(const TableInfo &t, const QString &rel, const QList<OrderItem> &order, QString *out)
{
    QStringList items;
    for (const OrderItem &o : order) {
        if (!t.hasColumn(o.column))
            return unknownColumn(t, o.column);
        QString s = pgIdent(rel) + QLatin1Char('.') + pgIdent(o.column) + (o.desc ? QLatin1String(" DESC") : QLatin1String(" ASC"));
        // With nulls at 0 PostgreSQL's default holds: NULLs come last in ascending order and first
        // in descending order.
        if (o.nulls == 1) s += QLatin1String(" NULLS FIRST");
        if (o.nulls == 2) s += QLatin1String(" NULLS LAST");
        items.append(s);
    }
    *out = items.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + items.join(QLatin1String(", "));
    return std::nullopt;
}

// The select list over relation rel holding rows of table t.
std::optional<RestError> buildSelectList(const Catalog &cat, const TableInfo &t, const QString &rel,
                                         const QList<SelectItem> &select, QString *out)
{
    if (select.isEmpty()) {
        *out = pgIdent(rel) + QLatin1String(".*");
        return std::nullopt;
    }
    QStringList items;
    for (const SelectItem &s : select) {
        if (s.embed.isEmpty()) {
            if (s.column == QLatin1String("*")) {
                items.append(pgIdent(rel) + QLatin1String(".*"));
                continue;
            }
            if (!t.hasColumn(s.column))
                return unknownColumn(t, s.column);
            items.append(pgIdent(rel) + QLatin1Char('.') + pgIdent(s.column));
            continue;
        }
        // An embed needs both a link from t under that name and a table of that name. link->first
        // is the column in t, link->second the one it must equal in the target.
        const auto link = t.links.constFind(s.embed);
        const TableInfo *target = cat.table(s.embed);
        if (link == t.links.constEnd() || !target)
            return RestError{400, "PGRST200",
                             QStringLiteral("Could not find a relationship between '%1' and '%2' in the schema cache").arg(t.name, s.embed),
                             {}, {}};
        QStringList inner;
        for (const QString &c : s.embedColumns) {
            if (c == QLatin1String("*")) {
                inner.append(QStringLiteral("_x.*"));
                continue;
            }
            if (!target->hasColumn(c))
                return unknownColumn(*target, c);
            inner.append(QStringLiteral("_x.") + pgIdent(c));
        }
        // The embed is a scalar subquery that runs for each row of rel: it gives one JSON object,
        // or NULL when nothing matches. PostgreSQL raises an error if it finds two rows, so
        // link->second has to be unique in the target. rel must also carry the link column, which
        // is why the write statements return whole rows into _w.
        items.append(QStringLiteral("(SELECT row_to_json(_e) FROM (SELECT %1 FROM public.%2 _x WHERE _x.%3 = %4.%5) _e) AS %6")
                         .arg(inner.join(QLatin1String(", ")), pgIdent(target->name), pgIdent(link->second), pgIdent(rel),
                              pgIdent(link->first), pgIdent(s.embed)));
    }
    *out = items.join(QLatin1String(", "));
    return std::nullopt;
}

bool wantsObject(const HttpRequest &req)
{
    return req.header("accept").contains("application/vnd.pgrst.object+json");
}

RestError notOneRow(qint64 n)
{
    return RestError{406, "PGRST116", QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                     QStringLiteral("The result contains %1 rows").arg(n), {}};
}

// Runs the final "SELECT json, count, first, size" statement and shapes the reply.
struct Shaped {
    QByteArray json;
    // The first row by itself, so that an answer of one object need not be cut out of the list.
    QByteArray first;
    qint64 rows = 0;
};

RestError answerTooLarge(qint64 maxBytes)
{
    return RestError{400, "54000", QStringLiteral("The answer is larger than %1 bytes").arg(maxBytes), {},
                     QStringLiteral("Ask for fewer rows (limit and offset) or fewer columns (select)")};
}

// An answer over maxBytes (when set) stays in the database: only its size comes back.
std::optional<RestError> runShaped(PgConn &db, const Caller &caller, const QString &sql, const Params &p, qint64 maxBytes, Shaped *out)
{
    // The result's columns are those of shapeSql: 0 the list, 1 the row count, 2 the first row, 3
    // the list's size in bytes.
    PgResult r = db.exec(sql, p.values);
    if (!r.ok())
        return restErrorFromPg(r.error(), caller);
    // The statement can succeed and the COMMIT sent along with it still fail, for example on a
    // deferred constraint. Without this check the caller would be told of a write that was not
    // kept.
    if (std::optional<PgError> commit = db.takeFollowerError())
        return restErrorFromPg(*commit, caller);
    // This must come before the list is read, since shapeSql sends NULL in place of a list over
    // the limit.
    if (maxBytes > 0 && r.value(0, 3).toLongLong() > maxBytes)
        return answerTooLarge(maxBytes);
    out->json = r.value(0, 0);
    out->rows = r.value(0, 1).toLongLong();
    out->first = r.value(0, 2);
    return std::nullopt;
}

// The rows of inner as a JSON list, their count, the first row and the list's size in bytes.
// Without rows wanted only the count is made; a list over maxBytes (when set) is not sent.
QString shapeSql(const QString &inner, qint64 maxBytes, bool rowsWanted = true)
{
    // The size is given as 0 so that the limit in runShaped cannot strike; the count is still
    // needed for Content-Range and the one-row check.
    if (!rowsWanted) return QStringLiteral("SELECT NULL::text, count(*), NULL::text, 0 FROM (%1) _r").arg(inner);
    const QString fits = maxBytes > 0 ? QStringLiteral("octet_length(_j) <= %1").arg(maxBytes) : QStringLiteral("true");
    // The inner query builds the list as text once, and the outer one measures it and decides
    // whether to send it. coalesce is needed because json_agg over no rows gives NULL, not an
    // empty list. Both placeholders are filled by a single arg call, so a percent sign inside the
    // inner SQL is not taken for a placeholder.
    return QStringLiteral("SELECT CASE WHEN %2 THEN _j END, _n, CASE WHEN %2 THEN _f END, octet_length(_j) FROM ("
                          "SELECT coalesce(json_agg(_r), '[]')::text AS _j, count(*) AS _n, (json_agg(_r) -> 0)::text AS _f FROM (%1) _r) _s")
        .arg(inner, fits);
}

HttpReply handleRead(PgConn &db, const Catalog &cat, const TableInfo &t, const Caller &caller, const HttpRequest &req,
                     RestQuery q, const Prefer &prefer, int maxRows, qint64 maxBytes)
{
    // Caps a limit that is missing or too large; a maxRows of 0 means no cap. With maxRows 1000,
    // limit=5000 becomes 1000 and limit=20 stays. The query is taken by value so that this change
    // stays local.
    if (maxRows > 0 && (!q.limit || *q.limit > maxRows)) q.limit = maxRows;
    Params p;
    QString sel, where, order;
    if (auto e = buildSelectList(cat, t, t.name, q.select, &sel)) return restErrorReply(*e);
    if (auto e = buildWhere(t, t.name, q.filters, p, &where)) return restErrorReply(*e);
    if (auto e = buildOrder(t, t.name, q.order, &order)) return restErrorReply(*e);
    // Copied before paging adds its own values: the count below reuses the WHERE text and must be
    // given exactly the parameters that text names. With two eq filters these are $1 and $2, while
    // limit and offset take $3 and $4.
    const Params whereParams = p;
    QString paging;
    if (q.limit) paging += QStringLiteral(" LIMIT ") + p.add(QString::number(*q.limit)) + QStringLiteral("::bigint");
    if (q.offset) paging += QStringLiteral(" OFFSET ") + p.add(QString::number(*q.offset)) + QStringLiteral("::bigint");
    const QString inner = QStringLiteral("SELECT %1 FROM public.%2%3%4%5").arg(sel, pgIdent(t.name), where, order, paging);
    Shaped shaped;
    // A read changes nothing: its transaction ends in the same round trip as its last statement.
    if (!prefer.countExact) db.follow(QStringLiteral("COMMIT"));
    if (auto e = runShaped(db, caller, shapeSql(inner, maxBytes), p, maxBytes, &shaped)) return restErrorReply(*e);

    std::optional<qint64> total;
    if (prefer.countExact) {
        // With count=exact this is the last statement, so the COMMIT goes with it and not with the
        // rows. follow has to be called before the exec it belongs to. The count leaves out limit
        // and offset.
        db.follow(QStringLiteral("COMMIT"));
        PgResult c = db.exec(QStringLiteral("SELECT count(*) FROM public.%1%2").arg(pgIdent(t.name), where), whereParams.values);
        if (!c.ok()) return restErrorReply(restErrorFromPg(c.error(), caller));
        total = c.value(0, 0).toLongLong();
    }
    const qint64 offset = q.offset.value_or(0);
    if (total && offset > *total && *total > 0) {
        HttpReply refused = restErrorReply(RestError{416, "PGRST103", QStringLiteral("Requested range not satisfiable"),
                                                     QStringLiteral("An offset of %1 was requested, but there are only %2 rows.").arg(offset).arg(*total), {}});
        refused.setHeader("Content-Range", "*/" + QByteArray::number(*total));
        return refused;
    }
    const QByteArray range = shaped.rows > 0 ? QByteArray::number(offset) + '-' + QByteArray::number(offset + shaped.rows - 1) : QByteArray("*");
    HttpReply reply;
    if (wantsObject(req)) {
        if (shaped.rows != 1) return restErrorReply(notOneRow(shaped.rows));
        reply = rawJsonReply(200, shaped.first);
    } else {
        reply = rawJsonReply(total && shaped.rows < *total ? 206 : 200, shaped.json);
    }
    reply.setHeader("Content-Range", range + '/' + (total ? QByteArray::number(*total) : QByteArray("*")));
    // HEAD has run the same statements as GET, so its status and Content-Range agree with what GET
    // would give.
    reply.headOnly = req.method == "HEAD";
    return reply;
}

// Shared end of insert, update and delete. The one-object check comes before the look at
// representation, so a write that touched 0 or 2 rows answers 406 even if no rows were wanted
// back. finishTransaction then rolls it back, which works only because the handlers send no early
// COMMIT for such requests.
HttpReply writeReply(const HttpRequest &req, const Prefer &prefer, const Shaped &shaped, int representationStatus, int minimalStatus)
{
    if (wantsObject(req)) {
        if (shaped.rows != 1) return restErrorReply(notOneRow(shaped.rows));
        if (prefer.representation) return rawJsonReply(representationStatus, shaped.first);
    } else if (prefer.representation) {
        return rawJsonReply(representationStatus, shaped.json);
    }
    HttpReply r = emptyReply(minimalStatus);
    r.setHeader("Content-Range", shaped.rows > 0 ? "0-" + QByteArray::number(shaped.rows - 1) + "/*" : "*/*");
    return r;
}

HttpReply handleInsert(PgConn &db, const Catalog &cat, const TableInfo &t, const Caller &caller, const HttpRequest &req,
                       const RestQuery &q, const Prefer &prefer, qint64 maxBytes)
{
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &perr);
    if (perr.error != QJsonParseError::NoError || (!doc.isArray() && !doc.isObject()))
        return restErrorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
    QJsonArray rows = doc.isArray() ? doc.array() : QJsonArray{doc.object()};
    // An empty list is a valid insert of nothing. No statement runs, so the queued transaction
    // never begins and finishTransaction discards it.
    if (rows.isEmpty()) {
        Shaped none;
        none.json = "[]";
        return writeReply(req, prefer, none, 201, 201);
    }
    QStringList cols = q.columns;
    // Without a columns parameter the column list is the union of the keys of all rows: a row with
    // a and a row with b insert into both columns. json_populate_recordset fills the key a row
    // lacks with NULL, not with the column's default. With a columns parameter, other keys in the
    // body are ignored.
    const bool fromBody = cols.isEmpty();
    for (const QJsonValue &v : rows) {
        if (!v.isObject())
            return restErrorReply(RestError{400, "PGRST102", QStringLiteral("All object keys must match"), {}, {}});
        if (fromBody)
            for (const QString &k : v.toObject().keys())
                if (!cols.contains(k)) cols.append(k);
    }
    for (const QString &c : cols)
        if (!t.hasColumn(c))
            return restErrorReply(RestError{400, "PGRST204",
                                            QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(c, t.name), {}, {}});
    // The conflict target falls back to the primary key. A name given in on_conflict is checked
    // even when no resolution was asked for.
    const QStringList target = q.onConflict.isEmpty() ? t.primaryKey : q.onConflict;
    for (const QString &c : target)
        if (!t.hasColumn(c)) return restErrorReply(unknownColumn(t, c));

    Params p;
    QString sel;
    if (auto e = buildSelectList(cat, t, QStringLiteral("_w"), q.select, &sel)) return restErrorReply(*e);
    QStringList quoted;
    for (const QString &c : cols) quoted.append(pgIdent(c));
    // The client's own bytes are sent, with brackets added around a single object, and not the
    // parsed document written out again. Long numbers thus reach the database with all their
    // digits.
    const QString body = p.addBytes(doc.isArray() ? req.body : QByteArray("[") + req.body + "]");
    QString conflict;
    if (prefer.resolution == QLatin1String("ignore-duplicates") || prefer.resolution == QLatin1String("merge-duplicates")) {
        QStringList targetQuoted;
        for (const QString &c : target) targetQuoted.append(pgIdent(c));
        conflict = QStringLiteral(" ON CONFLICT (%1) ").arg(targetQuoted.join(QLatin1String(", ")));
        if (prefer.resolution == QLatin1String("ignore-duplicates")) {
            conflict += QStringLiteral("DO NOTHING");
        } else {
            QStringList sets;
            // Target columns are left out because they are what matched. With columns id and name
            // and target id, the clause is name = EXCLUDED.name.
            for (const QString &c : cols)
                if (!target.contains(c)) sets.append(QStringLiteral("%1 = EXCLUDED.%1").arg(pgIdent(c)));
            // When every column belongs to the target, one is set to itself: DO NOTHING would
            // leave the existing row out of RETURNING, so the caller would not get it back or see
            // it counted.
            if (sets.isEmpty()) sets.append(QStringLiteral("%1 = EXCLUDED.%1").arg(pgIdent(target.first())));
            conflict += QStringLiteral("DO UPDATE SET ") + sets.join(QLatin1String(", "));
        }
    }
    // A body such as {} names no column, and an INSERT with an empty column list is not valid SQL.
    if (cols.isEmpty())
        return restErrorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
    // json_populate_recordset reads the body as rows of the table's own type, so the database
    // converts each value. RETURNING * gives _w every column, so the select list and the links of
    // embeds find what they need.
    QString sql = QStringLiteral("WITH _w AS (INSERT INTO public.%1 (%2) SELECT %2 FROM json_populate_recordset(NULL::public.%1, %3::json)%4 RETURNING *) ")
                      .arg(pgIdent(t.name), quoted.join(QLatin1String(", ")), body, conflict);
    sql += shapeSql(QStringLiteral("SELECT %1 FROM _w").arg(sel), maxBytes, prefer.representation);
    Shaped shaped;
    // Unless one row was asked for (a 406 then rolls back) or the rows come back (an answer
    // too large rolls back), the statement alone decides the answer, so the COMMIT travels with it.
    if (!wantsObject(req) && !prefer.representation) db.follow(QStringLiteral("COMMIT"));
    if (auto e = runShaped(db, caller, sql, p, maxBytes, &shaped)) return restErrorReply(*e);
    return writeReply(req, prefer, shaped, 201, 201);
}

HttpReply handleUpdate(PgConn &db, const Catalog &cat, const TableInfo &t, const Caller &caller, const HttpRequest &req,
                       const RestQuery &q, const Prefer &prefer, qint64 maxBytes)
{
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return restErrorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
    // The keys of the body alone decide what is set. A key with the value null sets the column to
    // NULL; a column not named keeps its value.
    const QStringList cols = doc.object().keys();
    for (const QString &c : cols)
        if (!t.hasColumn(c))
            return restErrorReply(RestError{400, "PGRST204",
                                            QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(c, t.name), {}, {}});
    Params p;
    QString sel, where;
    if (auto e = buildSelectList(cat, t, QStringLiteral("_w"), q.select, &sel)) return restErrorReply(*e);
    // The body is added first and becomes $1, so the filters start at $2. The select list adds no
    // parameters.
    const QString body = p.addBytes(req.body);
    if (auto e = buildWhere(t, t.name, q.filters, p, &where)) return restErrorReply(*e);
    QString sql;
    if (cols.isEmpty()) {
        // An empty object changes nothing; the body parameter is still typed so that the
        // statement prepares.
        sql = QStringLiteral("WITH _w AS (SELECT * FROM public.%1%2 AND %3::json IS NULL LIMIT 0) ")
                  .arg(pgIdent(t.name), where.isEmpty() ? QStringLiteral(" WHERE true") : where, body);
    } else {
        // _p is the single record built from the body. It has the same column names as the table,
        // so the filters are qualified with the table name to avoid ambiguity, and RETURNING names
        // the table to keep the columns of _p out of _w.
        QStringList sets;
        for (const QString &c : cols) sets.append(QStringLiteral("%1 = _p.%1").arg(pgIdent(c)));
        sql = QStringLiteral("WITH _w AS (UPDATE public.%1 SET %2 FROM json_populate_record(NULL::public.%1, %3::json) _p%4 RETURNING public.%1.*) ")
                  .arg(pgIdent(t.name), sets.join(QLatin1String(", ")), body, where);
    }
    sql += shapeSql(QStringLiteral("SELECT %1 FROM _w").arg(sel), maxBytes, prefer.representation);
    Shaped shaped;
    // Unless one row was asked for (a 406 then rolls back) or the rows come back (an answer
    // too large rolls back), the statement alone decides the answer, so the COMMIT travels with it.
    if (!wantsObject(req) && !prefer.representation) db.follow(QStringLiteral("COMMIT"));
    if (auto e = runShaped(db, caller, sql, p, maxBytes, &shaped)) return restErrorReply(*e);
    return writeReply(req, prefer, shaped, 200, 204);
}

// Works like handleUpdate without a body, so the filters' placeholders start at $1. With no
// filters there is no WHERE clause, and the statement covers all rows the caller's role can reach.
// The select list reads the deleted rows from _w, so they can still be returned.
HttpReply handleDelete(PgConn &db, const Catalog &cat, const TableInfo &t, const Caller &caller, const HttpRequest &req,
                       const RestQuery &q, const Prefer &prefer, qint64 maxBytes)
{
    Params p;
    QString sel, where;
    if (auto e = buildSelectList(cat, t, QStringLiteral("_w"), q.select, &sel)) return restErrorReply(*e);
    if (auto e = buildWhere(t, t.name, q.filters, p, &where)) return restErrorReply(*e);
    const QString sql = QStringLiteral("WITH _w AS (DELETE FROM public.%1%2 RETURNING public.%1.*) ").arg(pgIdent(t.name), where) +
                        shapeSql(QStringLiteral("SELECT %1 FROM _w").arg(sel), maxBytes, prefer.representation);
    Shaped shaped;
    // Unless one row was asked for (a 406 then rolls back) or the rows come back (an answer
    // too large rolls back), the statement alone decides the answer, so the COMMIT travels with it.
    if (!wantsObject(req) && !prefer.representation) db.follow(QStringLiteral("COMMIT"));
    if (auto e = runShaped(db, caller, sql, p, maxBytes, &shaped)) return restErrorReply(*e);
    return writeReply(req, prefer, shaped, 200, 204);
}

HttpReply handleRpc(PgConn &db, const Catalog &cat, const Caller &caller, const HttpRequest &req, const QString &name,
                    qint64 maxBytes)
{
    const auto it = cat.rpcs.constFind(name);
    QJsonObject args;
    // A blank body means a call without arguments; anything else must be a JSON object whose keys
    // are argument names.
    if (!req.body.trimmed().isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(req.body);
        if (!doc.isObject())
            return restErrorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
        args = doc.object();
    }
    if (it == cat.rpcs.constEnd() || req.method != "POST")
        return restErrorReply(RestError{404, "PGRST202",
                                        QStringLiteral("Could not find the function public.%1 in the schema cache").arg(name), {}, {}});
    const RpcInfo &fn = it.value();
    Params p;
    QStringList named;
    for (const QString &k : args.keys()) {
        // The position found here also picks the type, so argNames and argTypes must stay parallel
        // lists.
        const int idx = fn.argNames.indexOf(k);
        if (idx < 0)
            return restErrorReply(RestError{404, "PGRST202",
                                            QStringLiteral("Could not find the function public.%1(%2) in the schema cache").arg(name, args.keys().join(QLatin1String(", "))),
                                            {}, {}});
        const QJsonValue v = args.value(k);
        QString text;
        // Each value becomes text that is cast to the argument's type. 17 significant digits are
        // enough for a double to read back unchanged: 5 gives 5, and 0.1 gives
        // 0.10000000000000001. Objects and lists are passed as compact JSON.
        if (v.isString()) text = v.toString();
        else if (v.isDouble()) text = QString::number(v.toDouble(), 'g', 17);
        else if (v.isBool()) text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (!v.isNull()) text = QString::fromUtf8(QJsonDocument(v.isObject() ? QJsonDocument(v.toObject()) : QJsonDocument(v.toArray())).toJson(QJsonDocument::Compact));
        // A JSON null has to become a real SQL NULL; the empty text left for it would be a
        // different value, or an error for a number.
        if (v.isNull()) {
            p.values.append(std::nullopt);
            named.append(QStringLiteral("%1 => CAST($%2 AS %3)").arg(pgIdent(k)).arg(p.values.size()).arg(fn.argTypes.value(idx)));
        } else {
            named.append(QStringLiteral("%1 => CAST(%2 AS %3)").arg(pgIdent(k), p.add(text), fn.argTypes.value(idx)));
        }
    }
    // Arguments are passed by name, so their order does not matter and one left out takes the
    // function's default. Without a default PostgreSQL finds no matching function (42883), which
    // is answered with 404.
    const QString call = QStringLiteral("public.%1(%2)").arg(pgIdent(name), named.join(QLatin1String(", ")));
    const QString result = fn.returnsSet ? QStringLiteral("SELECT coalesce(json_agg(_r), '[]')::text FROM %1 _r").arg(call)
                                         : QStringLiteral("SELECT to_json(%1)::text").arg(call);
    // The answer's size comes first; one over maxBytes (when set) rolls the call back.
    const QString fits = maxBytes > 0 ? QStringLiteral("octet_length(_j) <= %1").arg(maxBytes) : QStringLiteral("true");
    const QString sql = QStringLiteral("SELECT CASE WHEN %2 THEN _j END, octet_length(_j) FROM (%1) _s(_j)").arg(result, fits);
    // No COMMIT is sent along here: the size check below may still turn the answer down, and
    // whatever the function wrote must then be rolled back.
    PgResult r = db.exec(sql, p.values);
    if (!r.ok()) return restErrorReply(restErrorFromPg(r.error(), caller));
    if (maxBytes > 0 && r.value(0, 1).toLongLong() > maxBytes) return restErrorReply(answerTooLarge(maxBytes));
    // to_json of NULL is an SQL NULL, which has to be sent as the JSON word null.
    return rawJsonReply(200, r.isNull(0, 0) ? QByteArray("null") : r.value(0, 0));
}

} // namespace

// Only queues statements: it returns true every time and leaves err alone, and a failure shows up
// as the error of the handler's first statement.
bool beginAsCaller(PgConn &db, const Caller &caller, PgError *err)
{
    Q_UNUSED(err);
    // The transaction and the caller's role travel with the request's first statement, which
    // answers their failure if they fail.
    QJsonObject claims = caller.claims;
    if (claims.isEmpty()) claims.insert(QStringLiteral("role"), caller.role);
    db.defer(QStringLiteral("BEGIN"));
    // The third argument, true, makes both settings end with the transaction, so no caller's role
    // or claims remain on the connection for the next request. They need the BEGIN queued before
    // them. The role is one of two fixed names, whatever the claims say.
    db.defer(QStringLiteral("SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)"),
             {caller.isUser() ? QByteArray("authenticated") : QByteArray("anon"), QJsonDocument(claims).toJson(QJsonDocument::Compact)});
    return true;
}

void finishTransaction(PgConn &db, bool commit)
{
    if (db.takeFollowerDone()) return;  // ended with its last statement
    if (db.hasDeferred()) {
        // No statement ran: the transaction never began.
        db.discardDeferred();
        db.discardFollower();
        return;
    }
    // A failed COMMIT falls through to ROLLBACK, as does an error reply, so that the connection is
    // not left inside a transaction.
    if (commit) {
        PgResult r = db.exec(QStringLiteral("COMMIT"));
        if (r.ok()) return;
    }
    db.exec(QStringLiteral("ROLLBACK"));
}

HttpReply restErrorReply(const RestError &e)
{
    // All four keys are present in each error body; empty details and hint are sent as null, not
    // as empty strings.
    QJsonObject o{{QStringLiteral("code"), QString::fromUtf8(e.code)},
                  {QStringLiteral("message"), e.message},
                  {QStringLiteral("details"), e.details.isEmpty() ? QJsonValue() : QJsonValue(e.details)},
                  {QStringLiteral("hint"), e.hint.isEmpty() ? QJsonValue() : QJsonValue(e.hint)}};
    return jsonReply(e.status, o);
}

RestError restErrorFromPg(const PgError &e, const Caller &caller)
{
    RestError r{500, e.sqlState, e.message, e.detail, e.hint};
    const QByteArray &s = e.sqlState;
    // Single states are tested before their classes: 23505 would otherwise fall under 23 and give
    // 400 instead of 409. A refused permission is 401 for an anonymous caller and 403 for a
    // signed-in one. A state that no branch knows keeps 500, as does a PT state without a number
    // of at least 400; PT429 gives 429.
    if (s == "42501") r.status = caller.isUser() ? 403 : 401;
    else if (s == "23505" || s == "23503") r.status = 409;
    else if (s == "42883" || s == "42P01") r.status = 404;
    // 54: a statement past one of PostgreSQL's own limits (too many columns, too complex) is the request's fault.
    else if (s.startsWith("22") || s.startsWith("23") || s.startsWith("42") || s.startsWith("54") || s == "P0001") r.status = 400;
    else if (s.startsWith("08")) r.status = 503;
    else if (s == "57014") r.status = 504;
    // PTnnn: a check of ours that names the status to answer, 429 for an account over its share.
    else if (s.size() == 5 && s.startsWith("PT") && s.mid(2).toInt() >= 400) r.status = s.mid(2).toInt();
    return r;
}

HttpReply handleRest(PgConn &db, const Catalog &catalog, const Caller &caller, const HttpRequest &req, const QString &subPath,
                     int maxRows, qint64 maxBytes)
{
    const bool rpc = subPath.startsWith(QLatin1String("rpc/"));
    const QString name = rpc ? subPath.mid(4) : subPath;
    const TableInfo *t = rpc ? nullptr : catalog.table(name);
    // This and the parse errors below return before beginAsCaller, so nothing stays queued on the
    // connection.
    if (!rpc && !t)
        return restErrorReply(RestError{404, "PGRST205", QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(name), {}, {}});

    RestQuery q;
    // The query string of a function call is not parsed; its arguments come from the body alone.
    if (!rpc)
        if (auto e = parseRestQuery(req.query, &q)) return restErrorReply(*e);
    const Prefer prefer = parsePrefer(req.headerAll("prefer"));

    PgError err;
    if (!beginAsCaller(db, caller, &err)) return restErrorReply(restErrorFromPg(err, caller));
    HttpReply reply;
    if (rpc) reply = handleRpc(db, catalog, caller, req, name, maxBytes);
    else if (req.method == "GET" || req.method == "HEAD") reply = handleRead(db, catalog, *t, caller, req, q, prefer, maxRows, maxBytes);
    else if (req.method == "POST") reply = handleInsert(db, catalog, *t, caller, req, q, prefer, maxBytes);
    else if (req.method == "PATCH") reply = handleUpdate(db, catalog, *t, caller, req, q, prefer, maxBytes);
    else if (req.method == "DELETE") reply = handleDelete(db, catalog, *t, caller, req, q, prefer, maxBytes);
    else reply = restErrorReply(RestError{405, "PGRST117", QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromUtf8(req.method)), {}, {}});
    // The status decides: below 400 commits, and any error reply, including the 406 and the answer
    // that is too large, rolls back what is still open. If the COMMIT already went with the last
    // statement, nothing is left to do.
    finishTransaction(db, reply.status < 400);
    return reply;
}

} // namespace bc::cloud
