/*
 * Builds the catalog in one pass of four queries and answers table lookups from it. The column
 * query has to come first, because primary keys and links are attached only to tables it has
 * already entered; functions stand apart from the tables.
 */
#include "catalog.h"

#include "pgConn.h"

namespace bc::cloud {

// The pointer refers into the hash, so it holds only while tables is left unchanged; an unknown
// name gives null.
const TableInfo *Catalog::table(const QString &name) const
{
    auto it = tables.constFind(name);
    return it == tables.constEnd() ? nullptr : &it.value();
}

Catalog loadCatalog(PgConn &db, QString *err)
{
    Catalog cat;
    // Dropped columns keep their row in pg_attribute and system columns have negative numbers, so
    // both are filtered out.
    PgResult cols = db.exec(QStringLiteral(
        "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod) "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_attribute a ON a.attrelid = c.oid "
        "WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY c.relname, a.attnum"));
    if (!cols.ok()) {
        *err = cols.error().message;
        return cat;
    }
    for (int i = 0; i < cols.rows(); ++i) {
        // The first row of a table creates its entry, later rows extend it.
        TableInfo &t = cat.tables[cols.text(i, 0)];
        t.name = cols.text(i, 0);
        t.columns.append(cols.text(i, 1));
        t.types.insert(cols.text(i, 1), cols.text(i, 2));
    }
    // Sorted by place in the key, not in the table: a key (b, a) on columns a, b yields b, a.
    PgResult pk = db.exec(QStringLiteral(
        "SELECT c.relname, a.attname FROM pg_index i "
        "JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY (i.indkey) "
        "WHERE n.nspname = 'public' AND i.indisprimary "
        "ORDER BY c.relname, array_position(i.indkey::int2[], a.attnum)"));
    for (int i = 0; i < pk.rows(); ++i)
        if (cat.tables.contains(pk.text(i, 0)))
            cat.tables[pk.text(i, 0)].primaryKey.append(pk.text(i, 1));
    PgResult fk = db.exec(QStringLiteral(
        "SELECT c.relname, a.attname, t.relname, ta.attname FROM pg_constraint k "
        "JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_class t ON t.oid = k.confrelid "
        "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.conkey[1] "
        "JOIN pg_attribute ta ON ta.attrelid = t.oid AND ta.attnum = k.confkey[1] "
        "WHERE n.nspname = 'public' AND k.contype = 'f' AND array_length(k.conkey, 1) = 1"));
    for (int i = 0; i < fk.rows(); ++i)
        if (cat.tables.contains(fk.text(i, 0)) && cat.tables.contains(fk.text(i, 2)))
            cat.tables[fk.text(i, 0)].links.insert(fk.text(i, 2), {fk.text(i, 1), fk.text(i, 3)});
    // proargnames also lists result columns, so it is cut to the inputs: f(a, b) RETURNS TABLE(c)
    // gives "a,b".
    PgResult fn = db.exec(QStringLiteral(
        "SELECT p.proname, coalesce(array_to_string(p.proargnames[1:p.pronargs], ','), ''), "
        "coalesce((SELECT string_agg(format_type(t, NULL), ',' ORDER BY o) FROM unnest(p.proargtypes) WITH ORDINALITY AS u(t, o)), ''), "
        "p.proretset FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public'"));
    for (int i = 0; i < fn.rows(); ++i) {
        RpcInfo r;
        r.name = fn.text(i, 0);
        // Without arguments the text is empty, and skipping empty parts gives an empty list rather
        // than one blank name.
        r.argNames = fn.text(i, 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        r.argTypes = fn.text(i, 2).split(QLatin1Char(','), Qt::SkipEmptyParts);
        r.returnsSet = fn.value(i, 3) == "t";
        cat.rpcs.insert(r.name, r);
    }
    return cat;
}

} // namespace bc::cloud
