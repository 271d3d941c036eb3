// Query primitives, the read-only guard, table tagging of raw statements, and the outbox store.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/outbox.h"

#include <QJsonArray>
#include <QJsonObject>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// Exercises the queue of pending sync changes on a vault opened for each test, under a fake clock
// that the tests move by hand. Rows go in through queue() and are read back through the store's
// own queries or, with rowById, straight from the table. Some tests name rows by literal id, which
// works because numbering starts at 1 in a new vault. Later tests turn on the read-only flag,
// which must refuse guarded writes before they change anything, and check how failures of raw
// statements get their table name.
class Outbox : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
    }

    // The store joins entity, op and key with colons into the dedupe key, so implants, push and k
    // give implants:push:k. That text is what the key lookups in these tests expect.
    static qint64 queue(const QString &entity, const QString &op, const QString &key, const QJsonValue &payload = {},
                        const QString &user = kUser)
    {
        return enqueueOutbox({user, entity, op, key, payload});
    }

    // Keeps the order of the query, so comparing two lists checks the sorting as well as the rows.
    static QList<qint64> ids(const QList<OutboxRow> &rows)
    {
        QList<qint64> out;
        for (const OutboxRow &r : rows)
            out << r.id;
        return out;
    }

    // Reads the table directly and so also finds a row whose next attempt lies in the future,
    // which the due query would leave out.
    static OutboxRow rowById(qint64 id)
    {
        return outboxRowFrom(dbSelect(QStringLiteral("SELECT * FROM sync_outbox WHERE id = ?"), {id}).value(0));
    }

    // 2023-11-14 22:13:20 UTC
};

} // namespace

// SQLite's datetime('now') normally reads the system clock. Here it must give the program clock,
// since column defaults and due times are written with it and then compared after the fake clock
// moves.
TEST_F(Outbox, VaultTimeFollowsTheProgramClock)
{
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT datetime('now') AS t")).value(0).text(QStringLiteral("t")),
              QStringLiteral("2023-11-14 22:13:20"));
    // The step is in milliseconds: 61 seconds after 22:13:20 is 22:14:21.
    fake.advance(61'000);
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT datetime('now') AS t")).value(0).text(QStringLiteral("t")),
              QStringLiteral("2023-11-14 22:14:21"));
}

// Queueing a key again puts a new row in place of the old one. The higher id shows this, and the
// old attempts, error and delay must not carry over.
TEST_F(Outbox, QueueingTheSameKeyKeepsOneRowWithTheNewestPayload)
{
    const qint64 first = queue(QStringLiteral("procedure_overrides"), QStringLiteral("push"), QStringLiteral("tka__dr_a"),
                               QJsonObject{{QStringLiteral("setup"), QStringLiteral("old")}});
    // Gives the first row a failure and a 600 second delay, so the clean values checked below can
    // only come from a new row.
    bumpOutboxFailure(first, 3, QStringLiteral("timeout"), 600);
    const qint64 second = queue(QStringLiteral("procedure_overrides"), QStringLiteral("push"), QStringLiteral("tka__dr_a"),
                                QJsonObject{{QStringLiteral("setup"), QStringLiteral("new")}});
    EXPECT_GT(second, first);
    EXPECT_EQ(getOutboxPendingCount(), 1);
    const OutboxRow row = rowById(second);
    EXPECT_EQ(row.dedupeKey, QStringLiteral("procedure_overrides:push:tka__dr_a"));
    EXPECT_EQ(row.payload, QStringLiteral("{\"setup\":\"new\"}"));
    EXPECT_EQ(row.attempts, 0);
    EXPECT_TRUE(row.lastError.isNull());
    // The new row is due at once; had the old delay survived, this would read 22:23:20.
    EXPECT_EQ(row.nextAttemptAt, QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(row.userId, kUser);
    EXPECT_EQ(getQueuedOutboxPayload(row.dedupeKey), QJsonValue(QJsonObject{{QStringLiteral("setup"), QStringLiteral("new")}}));

    // A missing payload is stored as an empty object; other keys stay separate.
    const qint64 other = queue(QStringLiteral("procedures"), QStringLiteral("delete"), QStringLiteral("tka"));
    EXPECT_EQ(rowById(other).payload, QStringLiteral("{}"));
    EXPECT_EQ(getPendingOutboxKeys(), (QSet<QString>{QStringLiteral("procedure_overrides:push:tka__dr_a"),
                                                      QStringLiteral("procedures:delete:tka")}));
}

// Replacing a queued row takes a removal and an insert. If the insert fails the old row must still
// be there, or a pending change would be lost.
TEST_F(Outbox, AFailedInsertKeepsTheQueuedRow)
{
    queue(QStringLiteral("implants"), QStringLiteral("push"), QStringLiteral("k"), QJsonObject{{QStringLiteral("v"), 1}});
    // Refuses just the payload that contains boom. RAISE(ABORT) undoes only the statement that
    // failed, so a removal made before it would stand unless the store rolls it back itself.
    dbExecute(QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON sync_outbox "
                             "WHEN NEW.payload LIKE '%boom%' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
    EXPECT_THROW(queue(QStringLiteral("implants"), QStringLiteral("push"), QStringLiteral("k"),
                       QJsonObject{{QStringLiteral("boom"), 1}}),
                 SqlError);
    EXPECT_EQ(getOutboxPendingCount(), 1);
    EXPECT_EQ(getQueuedOutboxPayload(QStringLiteral("implants:push:k")), QJsonValue(QJsonObject{{QStringLiteral("v"), 1}}));
}

TEST_F(Outbox, QueuedPayloadReads)
{
    EXPECT_FALSE(getQueuedOutboxPayload(QStringLiteral("x:push:none")));
    const qint64 id = queue(QStringLiteral("x"), QStringLiteral("push"), QStringLiteral("bad"));
    // The text is damaged through SQL because queue() takes a QJsonValue and cannot produce broken
    // JSON.
    dbExecute(QStringLiteral("UPDATE sync_outbox SET payload = '{not json' WHERE id = ?"), {id});
    // An unreadable payload is reported like a missing row, with no value and no exception.
    EXPECT_FALSE(getQueuedOutboxPayload(QStringLiteral("x:push:bad")));
    queue(QStringLiteral("x"), QStringLiteral("items"), QStringLiteral("list"), QJsonArray{1, 2});
    EXPECT_EQ(getQueuedOutboxPayload(QStringLiteral("x:items:list")), QJsonValue(QJsonArray{1, 2}));
}

// Each key differs and the table starts empty, so row ids equal the loop counter and 12 and 50 can
// be used as literal ids below.
TEST_F(Outbox, OlderRowsByKeyOrPrefix)
{
    // Rows 1..49 of other cards, then an item batch of card tka__dr_a at 12 and the whole-list push at 50.
    for (int i = 1; i <= 50; ++i) {
        if (i == 12)
            queue(QStringLiteral("implants"), QStringLiteral("items"), QStringLiteral("tka__dr_a:batch1"));
        else if (i == 50)
            queue(QStringLiteral("implants"), QStringLiteral("push"), QStringLiteral("tka__dr_a"));
        else
            queue(QStringLiteral("implants"), QStringLiteral("items"), QStringLiteral("other%1:b").arg(i));
    }
    const QString pushKey = QStringLiteral("implants:push:tka__dr_a");
    const QString itemPrefix = QStringLiteral("implants:items:tka__dr_a:");
    // Row 12 matches the prefix and 12 is below 50.
    EXPECT_TRUE(hasOlderOutboxRow(50, {pushKey}, {itemPrefix}));
    // Older means strictly lower: row 12 does not count as older than itself, and the push row
    // comes later at 50.
    EXPECT_FALSE(hasOlderOutboxRow(12, {pushKey}, {itemPrefix}));
    // The only row with this key is row 50 itself.
    EXPECT_FALSE(hasOlderOutboxRow(50, {pushKey}, {}));
    // With neither keys nor prefixes nothing can match, although 49 rows are older.
    EXPECT_FALSE(hasOlderOutboxRow(50));
    // A prefix is literal text: "_" and "%" are not wildcards.
    EXPECT_FALSE(hasOlderOutboxRow(50, {}, {QStringLiteral("implants:items:tka%")}));
    // The queued key has two underscores after tka and this text has one, so it is not a literal
    // prefix of that key.
    EXPECT_FALSE(hasOlderOutboxRow(50, {}, {QStringLiteral("implants:items:tka_dr_a:")}));
}

TEST_F(Outbox, DueRowsBackoffAndFailures)
{
    QList<qint64> all;
    for (int i = 0; i < 45; ++i)
        all << queue(QStringLiteral("procedure_steps"), QStringLiteral("items"), QStringLiteral("c:%1").arg(i));
    // Without arguments the query gives at most 25 rows, oldest first, here ids 1 to 25.
    EXPECT_EQ(ids(getDueOutboxRows()), all.mid(0, 25));
    // The limit is 25 but the first 40 of the 45 rows are left out, so five come back, 41 to 45.
    EXPECT_EQ(ids(getDueOutboxRows(25, 40)), all.mid(40));
    EXPECT_EQ(getDueOutboxRows(25, 40).first().id, 41);

    const QString longError(900, u'e');
    // The delay is in seconds and ends on a whole one: 29.6 becomes 30, so 22:13:20 turns into
    // 22:13:50. Cutting it off would give 22:13:49. The error text is stored up to 500 characters.
    bumpOutboxFailure(41, 2, longError, 29.6);
    const OutboxRow bumped = rowById(41);
    EXPECT_EQ(bumped.attempts, 2);
    EXPECT_EQ(bumped.lastError, longError.left(500));
    EXPECT_EQ(bumped.nextAttemptAt, QStringLiteral("2023-11-14 22:13:50"));
    // A limit of 100 covers all 45 rows, so row 41 can be absent only because of its delay.
    EXPECT_FALSE(ids(getDueOutboxRows(100)).contains(41));
    // Moves the clock exactly to the due time; a row counts as due at that second, not just after
    // it.
    fake.advance(30'000);
    EXPECT_TRUE(ids(getDueOutboxRows(100)).contains(41));

    bumpOutboxFailure(42, 1, QString(), 3600);
    EXPECT_EQ(rowById(42).lastError, QString(""));
    // Row 42 is an hour from its next attempt, yet it becomes due without the clock moving.
    clearOutboxBackoff();
    EXPECT_TRUE(ids(getDueOutboxRows(100)).contains(42));

    deleteOutboxRow(42);
    EXPECT_EQ(getOutboxPendingCount(), 44);
}

TEST_F(Outbox, RowsOfOtherAccountsAreDropped)
{
    queue(QStringLiteral("a"), QStringLiteral("push"), QStringLiteral("1"));
    queue(QStringLiteral("a"), QStringLiteral("push"), QStringLiteral("2"), {}, QStringLiteral("other-1"));
    queue(QStringLiteral("a"), QStringLiteral("push"), QStringLiteral("3"), {}, QStringLiteral("other-2"));
    // Without a user id every row would belong to somebody else, so an empty id has to delete
    // nothing.
    EXPECT_EQ(deleteOutboxRowsForOtherUsers(QString()), 0);
    EXPECT_EQ(deleteOutboxRowsForOtherUsers(kUser), 2);
    EXPECT_EQ(getOutboxPendingCount(), 1);
    // The second call finds no foreign rows left, and the row of kUser survives both.
    EXPECT_EQ(deleteOutboxRowsForOtherUsers(kUser), 0);
}

TEST_F(Outbox, TheOutboxBelongsToTheActiveVault)
{
    queue(QStringLiteral("procedures"), QStringLiteral("push"), QStringLiteral("tka"));
    // Opening a workspace vault changes which database the outbox functions use, so the row queued
    // in the personal vault is not counted here.
    initDB({kScopeWorkspace, QStringLiteral("w-1"), kUser});
    EXPECT_EQ(getOutboxPendingCount(), 0);
    queue(QStringLiteral("procedures"), QStringLiteral("push"), QStringLiteral("ws-proc"));
    initDB({kScopePersonal, {}, kUser});
    // Back in the personal vault its own row is still queued, and ws-proc has stayed behind in the
    // workspace.
    EXPECT_EQ(getPendingOutboxKeys(), QSet<QString>{QStringLiteral("procedures:push:tka")});
}

TEST_F(Outbox, PendingKeysFallBackToEmptyWhenUnreadable)
{
    queue(QStringLiteral("procedures"), QStringLiteral("push"), QStringLiteral("tka"));
    dbExecute(QStringLiteral("DROP TABLE sync_outbox"));
    // This reader turns a failed query into an empty set while the count throws. A caller must
    // therefore not take an empty set as proof that nothing is queued.
    EXPECT_TRUE(getPendingOutboxKeys().isEmpty());
    EXPECT_THROW(getOutboxPendingCount(), SqlError);
}

// ---- Read-only guard -----------------------------------------------------------------------------

TEST_F(Outbox, ReadOnlyRefusesGuardedWritesAndOutboxWrites)
{
    const qint64 id = queue(QStringLiteral("procedures"), QStringLiteral("push"), QStringLiteral("tka"));
    // A row of another account gives deleteOutboxRowsForOtherUsers something to delete, so its
    // refusal can be told from a call with no work. Both rows are queued first, as queueing is
    // refused once the flag is on.
    queue(QStringLiteral("procedures"), QStringLiteral("push"), QStringLiteral("x"), {}, QStringLiteral("other"));
    int blocked = 0;
    // The handler throws on purpose. Callers still have to get the read-only Error, not this one.
    setBlockedWriteHandler([&] {
        ++blocked;
        throw std::runtime_error("handler trouble is ignored");
    });
    setScopeReadOnly(true);
    EXPECT_TRUE(isScopeReadOnly());

    const std::pair<const char *, std::function<void()>> writes[] = {
        {"guardedWrite", [] { guardedWrite(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('a', 'A')")); }},
        {"enqueueOutbox", [] { queue(QStringLiteral("procedures"), QStringLiteral("push"), QStringLiteral("tka")); }},
        {"deleteOutboxRow", [id] { deleteOutboxRow(id); }},
        {"bumpOutboxFailure", [id] { bumpOutboxFailure(id, 5, QStringLiteral("e"), 10); }},
        {"clearOutboxBackoff", [] { clearOutboxBackoff(); }},
        {"deleteOutboxRowsForOtherUsers", [] { deleteOutboxRowsForOtherUsers(kUser); }},
    };
    // Each write must throw the same message and call the handler exactly once.
    for (const auto &[label, write] : writes) {
        const int before = blocked;
        try {
            write();
            ADD_FAILURE() << label << " was not refused";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), QStringLiteral("This program is offline — shared content is read-only until you reconnect."))
                << label;
        }
        EXPECT_EQ(blocked, before + 1) << label;
    }
    EXPECT_TRUE(dbSelect(QStringLiteral("SELECT * FROM subspecialties")).isEmpty());
    // Two rows and zero attempts show that the refusals came before any change to the table.
    EXPECT_EQ(getOutboxPendingCount(), 2);
    EXPECT_EQ(rowById(id).attempts, 0);

    // Unguarded paths: plain execute, raw statements and the personal vault's settings.
    dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('b', 'B')"));
    rawExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('c', 'C')"));
    getPersonalDb().execute(QStringLiteral("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
    // Still the six refused writes: the three statements above did not reach the handler.
    EXPECT_EQ(blocked, 6);

    setScopeReadOnly(false);
    guardedWrite(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('a', 'A')"));
    // Rows a, b and c. Had the refused insert of a gone through earlier, the one just above would
    // have hit a duplicate id.
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT * FROM subspecialties")).size(), 3);
}

// ---- Raw statements ------------------------------------------------------------------------------

TEST(StatementTable, FirstWordAfterIntoFromOrUpdate)
{
    // Case and extra spaces make no difference. A bracket after FROM gives no name, and CREATE
    // TABLE has none of the three words. The name ends at the first digit, so implants2 is
    // reported as implants.
    const std::pair<const char *, const char *> cases[] = {
        {"INSERT INTO media (id) VALUES (1)", "media"},
        {"insert or replace into procedure_steps values (1)", "procedure_steps"},
        {"UPDATE  sync_outbox SET attempts = 1", "sync_outbox"},
        {"DELETE FROM note_pages WHERE id = ?", "note_pages"},
        {"SELECT a FROM (SELECT 1 AS a)", ""},
        {"CREATE TABLE t (x)", ""},
        {"REPLACE INTO implants2 VALUES (1)", "implants"},
    };
    for (const auto &[sql, table] : cases)
        EXPECT_EQ(statementTable(QString::fromLatin1(sql)), QString::fromLatin1(table)) << sql;
}

TEST_F(Outbox, RawExecuteTagsFailuresWithTheTableOnce)
{
    rawExecute(QStringLiteral("INSERT INTO media (id, file_name, file_path, media_type) VALUES (1, 'a', '/a', 'image')"));
    // Uses id 1 again, which is taken by the row above, to force a unique constraint failure.
    const QString insert = QStringLiteral("INSERT INTO media (id, file_name, file_path, media_type) VALUES (1, 'b', '/b', 'image')");
    std::exception_ptr failure;
    try {
        rawExecute(insert);
        FAIL() << "duplicate id accepted";
    } catch (const SqlError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("[table:media] UNIQUE constraint failed: media.id"));
        // Keeps the exception alive beyond this catch block, so it can be thrown a second time
        // below.
        failure = std::current_exception();
    }
    try {
        // The message already has its tag, and passing through here again must not add another.
        rethrowWithTable(insert, failure);
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("[table:media] UNIQUE constraint failed: media.id"));
    }
    // Without a table name the error passes unchanged.
    try {
        rawExecute(QStringLiteral("CREATE TABLE media (x)"));
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("table media already exists"));
    }
    // Plain (non-program) errors become tagged program errors.
    try {
        rethrowWithTable(QStringLiteral("UPDATE implants SET x = 1"), std::make_exception_ptr(std::runtime_error("boom")));
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("[table:implants] boom"));
    }
}
