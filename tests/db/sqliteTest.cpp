// The SQLite layer: values in and out, one statement per call, nested transactions.
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace bc;
using namespace bc::db;

// Each test opens its own in-memory database, so nothing reaches the disk and no test depends on
// another. Statements run through one connection, and a refusal is checked first by exception type
// and then by counting the rows that are left. The transaction test ends by asking SQLite itself
// whether a transaction is still open.
TEST(Sqlite, ValuesRoundTrip)
{
    const Connection c = openConnection(QStringLiteral(":memory:"));
    c.execute(QStringLiteral("CREATE TABLE t (a, b, c, d, e, f)"));
    // SQLite has no boolean type, so true comes back as the integer 1. 1 << 40 needs more than 32
    // bits, and the blob starts with a zero byte, which would end it early if it were handled as a
    // C string.
    const ExecResult r = c.execute(QStringLiteral("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"),
                                   {QVariant(), true, qint64(1) << 40, 2.5, QStringLiteral("é ⚠"), QByteArray("\0x", 2)});
    EXPECT_EQ(r.rowsAffected, 1);
    EXPECT_EQ(r.lastInsertId, 1);
    const Row row = c.select(QStringLiteral("SELECT * FROM t")).value(0);
    EXPECT_EQ(row.columns(), (QStringList{"a", "b", "c", "d", "e", "f"}));
    EXPECT_TRUE(row.value(QStringLiteral("a")).isNull());
    EXPECT_EQ(row.value(QStringLiteral("b")), QVariant(qlonglong(1)));
    EXPECT_EQ(row.value(QStringLiteral("c")), QVariant(qlonglong(1) << 40));
    EXPECT_EQ(row.value(QStringLiteral("d")), QVariant(2.5));
    EXPECT_EQ(row.value(QStringLiteral("e")), QVariant(QStringLiteral("é ⚠")));
    EXPECT_EQ(row.value(QStringLiteral("f")), QVariant(QByteArray("\0x", 2)));
    EXPECT_TRUE(row.value(QStringLiteral("missing")).isNull());
}

TEST(Sqlite, OneStatementPerCallAndParameterCounts)
{
    const Connection c = openConnection(QStringLiteral(":memory:"));
    c.execute(QStringLiteral("CREATE TABLE t (a);  -- trailing comment"));
    EXPECT_THROW(c.execute(QStringLiteral("INSERT INTO t VALUES (1); DROP TABLE t")), SqlError);
    EXPECT_THROW(c.execute(QStringLiteral("INSERT INTO t VALUES (?)")), SqlError);
    EXPECT_THROW(c.execute(QStringLiteral("INSERT INTO t VALUES (?)"), {1, 2}), SqlError);
    // Zero rows shows the refusals had no partial effect: even the INSERT ahead of the DROP did
    // not run.
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT COUNT(*) FROM t")).toInt(), 0);
    EXPECT_EQ(c.execute(QStringLiteral("-- nothing")).rowsAffected, 0);
    EXPECT_THROW(Connection().select(QStringLiteral("SELECT 1")), Error);
}

TEST(Sqlite, NestedTransactions)
{
    const Connection c = openConnection(QStringLiteral(":memory:"));
    c.execute(QStringLiteral("CREATE TABLE t (a)"));
    const auto count = [&] { return c.scalar(QStringLiteral("SELECT COUNT(*) FROM t")).toInt(); };
    {
        Transaction outer(c);
        c.execute(QStringLiteral("INSERT INTO t VALUES (1)"));
        {
            Transaction inner(c);
            c.execute(QStringLiteral("INSERT INTO t VALUES (2)"));
        } // rolled back alone
        EXPECT_EQ(count(), 1);
        withTransaction(c, [&] { c.execute(QStringLiteral("INSERT INTO t VALUES (3)")); });
        outer.commit();
    }
    EXPECT_EQ(count(), 2);
    // The inner call finishes normally, yet its row 4 goes when the exception leaves the outer
    // call. Rows 1 and 3 remain, hence 2.
    EXPECT_THROW(withTransaction(c, [&] {
                     withTransaction(c, [&] { c.execute(QStringLiteral("INSERT INTO t VALUES (4)")); });
                     throw Error(QStringLiteral("stop"));
                 }),
                 Error);
    EXPECT_EQ(count(), 2);
    EXPECT_NE(sqlite3_get_autocommit(c.raw()), 0) << "no transaction left open";
}
