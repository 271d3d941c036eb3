// The drain over a real vault with scripted writers: queue order per card, what each kind of failure
// does to the row, the breaker in front of the queue, rows of other accounts, and enqueue's merge.
#include "db/dbTestUtil.h"

#include "core/error.h"
#include "db/outbox.h"
#include "store/outboxPort.h"
#include "support/logCapture.h"
#include "sync/localWrites.h"
#include "shell/closeSequence.h"
#include "sync/cloudClient.h"
#include "sync/outboxDrain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <deque>
#include <map>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// The account the vault is opened for and the drain sends for unless a test says otherwise; rows
// queued under kOther stand for somebody else's work in the same outbox.
const QString kUser = QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111");
const QString kOther = QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222");

// One write as the scripted writer received it. It is recorded before the outcome is decided, so
// attempts that go on to fail are counted too.
struct Call {
    QString entity, op;
    QJsonObject payload;
};

// Joins a real outbox table to a writer that never leaves the process. Tests put rows in with
// queue(), run one pass, then compare three things: the calls the writer saw, the rows still
// stored, and what the drain told its listeners.
class Drain : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
        drain = OutboxDrain::create(ports());
        drain->onRemovedElsewhere([this](const QString &m) { notices << m; });
        drain->onAuthProblem([this](bool on) { authFlags << on; });
        drain->onPendingCountChange([this](int n) { pendingCounts << n; });
    }
    // The lambdas read syncOn, scope and account each time they are called, so a test can change
    // these members after the drain exists and the next check sees the new value.
    DrainPorts ports()
    {
        DrainPorts ports;
        ports.syncEnabled = [this] { return syncOn; };
        ports.activeScope = [this] { return scope; };
        ports.accountId = [this] { return account; };
        // Every entity but one has a writer, which lets a single queued row exercise the path for
        // rows that nothing can send.
        ports.hasWriter = [](const QString &entity, const QString &) { return entity != QLatin1String("mystery"); };
        // The arguments are taken by value because this is a coroutine: its frame then holds its
        // own copies. The co_return at the end is what makes it one, though it never suspends.
        ports.write = [this](QString entity, QString op, QJsonObject payload) -> QCoro::Task<void> {
            calls.push_back({entity, op, payload});
            // Runs while the write is still under way and before its outcome is chosen, so a test
            // can change the drain's surroundings in the middle of a send.
            if (onWrite)
                onWrite(calls.back());
            if (!failures.empty()) {
                // Copied out before the pop, which destroys the front element. Each write uses up
                // one entry, and once the deque is empty every further write succeeds.
                std::optional<bc::Error> next = failures.front();
                failures.pop_front();
                if (next)
                    throw *next;
            }
            co_return;
        };
        return ports;
    }
    void TearDown() override
    {
        // The drain goes first, while the base fixture it was built on is still up.
        drain.reset();
        VaultTest::TearDown();
    }

    // Stores a row without starting a pass, unlike the drain's own enqueue, so a test decides when
    // sending begins. The owner travels inside the payload as userId, and the returned row id is
    // what the log lines quote.
    qint64 queue(const QString &entity, const QString &op, QJsonObject payload, const QString &user = kUser)
    {
        payload.insert("userId", user);
        return store::storeOutboxEntry(entity, op, payload);
    }
    void pass() { runTask(drain->runOutboxTick()); }
    static QList<db::OutboxRow> rows()
    {
        QList<db::OutboxRow> out;
        // Ordered by id, so an index into the result is a position in the queue.
        for (const db::Row &r : db::dbSelect(QStringLiteral("SELECT * FROM sync_outbox ORDER BY id")))
            out << db::outboxRowFrom(r);
        return out;
    }
    // Puts every row's due time one second into the past by SQLite's own clock, so rows that
    // backed off can go in the next pass without a real wait.
    static void makeAllDue() { db::dbExecute(QStringLiteral("UPDATE sync_outbox SET next_attempt_at = datetime('now', '-1 seconds')")); }
    QStringList sent() const
    {
        QStringList out;
        for (const Call &c : calls)
            out << c.entity + ':' + c.op;
        return out;
    }

    bool syncOn = true;
    db::VaultScope scope;
    QString account = kUser;
    std::shared_ptr<OutboxDrain> drain;
    std::vector<Call> calls;
    // Entries are matched to writes by order alone, not by row, so a test has to know which row is
    // sent first.
    std::deque<std::optional<bc::Error>> failures; // one per write, nullopt: success
    std::function<void(const Call &)> onWrite;
    QStringList notices;
    // Holds every report in order, so a flag raised twice would show up as two entries.
    QList<bool> authFlags;
    QList<int> pendingCounts;
};

// The two ids together name one card; in the outbox key they appear joined, as in p1__s1.
QJsonObject card(const QString &proc = "p1") { return {{"procedureId", proc}, {"surgeonId", "s1"}}; }

} // namespace

// Four rows, one scripted failure. The first write, p1's push, takes the failure; p1's items are
// then skipped, while the procedures row and p2's items go out. That makes three calls and leaves
// two rows.
TEST_F(Drain, SendsInQueueOrderAndHoldsACardsItemsBehindItsOlderPush)
{
    queue("procedure_steps", "push", card());
    queue("procedure_steps", "items", card());
    queue("procedures", "push", {{"row", QJsonObject{{"id", "p1"}}}});
    queue("procedure_steps", "items", card("p2"));
    failures = {bc::Error("bad request", "PGRST100", 400)}; // the push fails and backs off

    pass();
    EXPECT_EQ(sent(), (QStringList{"procedure_steps:push", "procedures:push", "procedure_steps:items"}))
        << "p1's items wait behind its push; other cards and tables go on";
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(rows()[0].attempts, 1);
    // The stored text is the error's message and its code joined by a bar.
    EXPECT_EQ(rows()[0].lastError, "bad request | PGRST100");
    EXPECT_EQ(pendingCounts.last(), 2);

    calls.clear();
    pass();
    EXPECT_TRUE(calls.empty()) << "the failed push is not due yet, so its items still wait";

    // With both rows due, one pass is enough: the push goes first and succeeds, which frees the
    // items behind it in that same pass.
    makeAllDue();
    pass();
    EXPECT_EQ(sent(), (QStringList{"procedure_steps:push", "procedure_steps:items"}));
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_EQ(pendingCounts.last(), 0);
}

// Each case queues one row and fails its first write. Three outcomes are possible: the row stays
// and is retried after a delay, it stays under a rejected key and is no longer pending, or it is
// deleted with a notice to the user.
TEST_F(Drain, FailuresBackOffOrAreRefusedForGood)
{
    struct Case {
        const char *name;
        bc::Error error;
        // A rejected row also has rowStays set, since it remains in the table; delaySeconds is not
        // checked for it.
        bool rowStays, rejected;
        int delaySeconds; // for rows that stay and back off
        QString notice;
    } cases[] = {
        {"400", bc::Error("bad", {}, 400), true, false, 5, {}},
        {"network", bc::Error("Could not reach the cloud", "NETWORK"), true, false, 5, {}},
        {"no session", bc::Error("not authenticated — no live session, write held", "NO_SESSION"), true, false, 5, {}},
        {"42501", bc::Error("new row violates row-level security policy for table \"sync_procedures\"", "42501", 403), true,
         true, 0, kCloudRefusedMessage},
        {"removed elsewhere", bc::Error("This surgeon's steps were removed on another device, so this edit was not saved.",
                                        "removed_elsewhere"),
         false, false, 0, "This surgeon's steps were removed on another device, so this edit was not saved."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty outbox, so left[0] can only be its own row. authFlags is
        // deliberately left to build up across the cases, because the check after the loop reads
        // the whole sequence.
        db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
        notices.clear();
        test::LogCapture logs;
        const qint64 id = queue("procedures", "push", {{"row", QJsonObject{{"id", "p1"}}}});
        failures = {c.error};
        pass();
        const auto left = rows();
        // Has to be an ASSERT: the branches below index left[0], which does not exist if the row
        // is gone.
        ASSERT_EQ(left.size(), c.rowStays ? 1 : 0);
        EXPECT_EQ(notices, c.notice.isEmpty() ? QStringList{} : QStringList{c.notice});
        if (c.rejected) {
            // The prefix moves the kept row off the ordinary key procedures:push:p1. That is why
            // the later edit of p1 gets a row of its own instead of merging into the refused one.
            EXPECT_EQ(left[0].dedupeKey, "rejected:procedures:push:p1");
            EXPECT_EQ(db::getRejectedOutboxRows().size(), 1);
            EXPECT_EQ(db::getOutboxPendingCount(), 0) << "kept, but no longer waiting to be sent";
            EXPECT_TRUE(logs.contains(QStringLiteral("[BrambleOutbox] keeping row %1 (procedures:push) as rejected").arg(id)));
            // A later edit of the same row is queued beside it and sent; a manual retry sends the kept one again.
            queue("procedures", "push", {{"row", QJsonObject{{"id", "p1"}, {"name", "later"}}}});
            // Counting starts afresh here: the pass sends only the later edit (1 call, the
            // rejected row remains), then the forced retry sends the rejected row (2 calls,
            // nothing remains).
            calls.clear();
            pass();
            EXPECT_EQ(calls.size(), 1u);
            EXPECT_EQ(rows().size(), 1);
            runTask(drain->forceRetryNow());
            EXPECT_EQ(calls.size(), 2u);
            EXPECT_TRUE(rows().isEmpty());
        } else if (c.rowStays) {
            // Both times come from SQLite, so the difference is the delay in whole seconds. The
            // tolerance of one second covers the clock ticking over between the failed write and
            // this query.
            const qint64 due = db::getActiveDb()
                                   .scalar(QStringLiteral("SELECT strftime('%s', next_attempt_at) - strftime('%s', 'now') "
                                                          "FROM sync_outbox"))
                                   .toLongLong();
            EXPECT_NEAR(double(due), c.delaySeconds, 1.0);
        } else {
            EXPECT_TRUE(logs.contains(
                QStringLiteral("[BrambleOutbox] dropping row %1 (procedures:push) — refused: it was removed or changed on another device").arg(id)));
        }
    }
    // The table holds a single network failure, and the breaker needs five before it opens.
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Closed);
    // The no-session case raises the flag. The 42501 case after it starts with a refusal, then
    // sends the later edit successfully, which lowers the flag; the successes that follow do not
    // report it again.
    EXPECT_EQ(authFlags, (QList<bool>{true, false})) << "raised by the refused session, cleared by the next success";
}

// Eight rows and eight scripted failures, of which five are used: the fifth opens the breaker and
// the last three rows are not tried in that pass.
TEST_F(Drain, BreakerStopsTheQueueAfterFiveNetworkFailuresThenProbes)
{
    for (int i = 0; i < 8; ++i)
        queue("procedures", "push", {{"row", QJsonObject{{"id", QStringLiteral("p%1").arg(i)}}}});
    for (int i = 0; i < 8; ++i)
        failures.push_back(bc::Error("Could not reach the cloud", "NETWORK"));
    pass();
    EXPECT_EQ(calls.size(), 5u) << "the pass ends when the breaker opens";
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Open);
    // Makes the backed-off rows due, so that in the next pass only the open breaker can hold them
    // back. The breaker runs on the fake clock: at 29,999 ms it still blocks, and one millisecond
    // later it lets a probe through.
    makeAllDue();
    calls.clear();
    fake.advance(29'999);
    pass();
    EXPECT_TRUE(calls.empty());
    fake.advance(1);
    // Three scripted failures are left over from the first pass; without this the probe would take
    // one of them and fail.
    failures.clear();
    pass();
    EXPECT_EQ(calls.size(), 8u) << "one probe, then the queue drains";
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Closed);
}

// Three rows with three fates in one pass: the signed-in account's row is written, the other
// account's row is left alone, and the row without a writer is deleted and logged.
TEST_F(Drain, SendsOnlyTheSignedInAccountsRowsAndDropsRowsWithoutWriter)
{
    test::LogCapture logs;
    queue("procedures", "push", {{"row", QJsonObject{{"id", "mine"}}}});
    queue("procedures", "push", {{"row", QJsonObject{{"id", "theirs"}}}}, kOther);
    const qint64 mystery = queue("mystery", "push", {{"row", QJsonObject{{"id", "x"}}}});
    pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload.value("row").toObject().value("id"), "mine");
    EXPECT_TRUE(logs.contains(QStringLiteral("[BrambleOutbox] no dispatcher for mystery:push — dropping row %1").arg(mystery)));
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0].userId, kOther) << "kept for its own account";

    // The argument is the account to keep. An ordinary pass only skips foreign rows; this call is
    // what deletes them, and it returns how many went.
    EXPECT_EQ(drain->purgeForeignRows(kUser), 1);
    EXPECT_TRUE(logs.contains("[BrambleOutbox] dropped 1 queued row(s) belonging to another account — they could never "
                              "pass RLS under this session."));
    EXPECT_TRUE(rows().isEmpty());
}

// A drain told no account of its own takes it from its client's session, so another account's rows
// still wait.
TEST_F(Drain, WithoutItsOwnAccountTheDrainSendsOnlyTheRowsOfTheClientsSession)
{
    CloudClient client(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("anon"), CloudClient::Options{false, false, false});
    CloudSession session;
    session.access_token = QStringLiteral("token");
    session.user.id = kUser;
    client.setSession(session);
    DrainPorts p = ports();
    // ports() always supplies an account, so it has to be taken out for the drain to turn to the
    // client's session. Writes still go to the scripted writer, so the client sends nothing here.
    p.accountId = nullptr;
    p.client = &client;
    // Replaces the drain from SetUp and carries none of its listeners, so this test looks only at
    // calls and rows.
    drain = OutboxDrain::create(p);
    queue("procedures", "push", {{"row", QJsonObject{{"id", "mine"}}}});
    queue("procedures", "push", {{"row", QJsonObject{{"id", "theirs"}}}}, kOther);
    pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload.value("row").toObject().value("id"), "mine");
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0].userId, kOther);
}

// Closing the window sends what the outbox holds in one pass before the window goes.
TEST_F(Drain, TheCloseSequenceSendsThePendingRowsBeforeTheWindowGoes)
{
    queue("procedure_steps", "push", card());
    queue("procedures", "push", {{"row", QJsonObject{{"id", "p1"}}}});
    QStringList sentBeforeClose;
    bool closed = false;
    // The first two steps are left empty. The third runs one outbox pass and calls done when it is
    // over, and only then does the last step, standing in for the window closing, run.
    shell::CloseSequence close(shell::CloseSteps{{}, {}, [this](std::function<void()> done) { outboxPassThen(*drain, std::move(done)); },
                                                 [&] {
                                                     // Copied at the moment of closing, so a write that
                                                     // arrived afterwards would be missing from the list
                                                     // and fail the test.
                                                     sentBeforeClose = sent();
                                                     closed = true;
                                                 }});
    close.request();
    QElapsedTimer waited;
    waited.start();
    // The sequence may need the event loop to finish, so events are pumped here. The limit is five
    // seconds of real time, so a sequence that never closes fails the ASSERT below instead of
    // hanging.
    while (!closed && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(closed);
    EXPECT_EQ(sentBeforeClose, (QStringList{"procedure_steps:push", "procedures:push"}));
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(Drain, PassStopsWhenTheScopeChangesAndDoesNothingWithSyncOff)
{
    queue("procedures", "push", {{"row", QJsonObject{{"id", "a"}}}});
    queue("procedures", "push", {{"row", QJsonObject{{"id", "b"}}}});
    syncOn = false;
    pass();
    EXPECT_TRUE(calls.empty());
    syncOn = true;
    // The vault changes while the first write is in flight. That write succeeds, yet its row is
    // not removed and the second row is not tried. Row a will therefore be sent again, so a writer
    // has to cope with receiving the same row twice.
    onWrite = [this](const Call &) { scope = db::VaultScope{db::kScopeWorkspace, QStringLiteral("ws1")}; };
    pass();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(rows().size(), 2) << "the write that finished after the switch leaves its row for the next pass in that vault";
}

TEST_F(Drain, EnqueueAnnouncesMergesColumnPushesAndDrains)
{
    QStringList announced;
    // The listener holds a reference to the local list, so it must be unsubscribed before the test
    // returns. Stopping it right after the loop also keeps the whole-row push below out of the
    // count.
    const Unsubscribe stop = onLocalWrite([&](const QString &key) { announced << key; });
    // Three field edits of one card within a second leave one row with the union of their columns.
    drain->breaker().reset();
    // Failing all three writes keeps the row in the outbox, so each later edit has something to
    // merge into. Three failures stay under the breaker's five, so each enqueue still reaches the
    // writer.
    failures = {bc::Error("down", "NETWORK"), bc::Error("down", "NETWORK"), bc::Error("down", "NETWORK")};
    struct Edit {
        QStringList columns;
        // Undefined means the payload carries no postopBoxes key at all, which is different from
        // an empty list.
        QJsonValue boxes;
    } edits[] = {{{"setup"}, QJsonValue::Undefined}, {{"postop"}, QJsonArray{"dvt"}}, {{"postop", "pearls"}, QJsonArray{"pain"}}};
    for (const Edit &e : edits) {
        QJsonObject p = card();
        p.insert("userId", kUser);
        p.insert("fields", QJsonObject{{"setup", "x"}});
        p.insert("columns", QJsonArray::fromStringList(e.columns));
        if (!e.boxes.isUndefined())
            p.insert("postopBoxes", e.boxes);
        drain->enqueue("procedure_overrides", "push", p);
        fake.advance(300);
    }
    stop();
    EXPECT_EQ(announced, QStringList(3, "procedure_overrides:push:p1__s1"));
    // The second and third writes happen although the row had just failed and would otherwise back
    // off, so a new edit goes out without waiting for the old delay.
    EXPECT_EQ(calls.size(), 3u) << "each enqueue started a pass";
    const auto left = rows();
    ASSERT_EQ(left.size(), 1);
    const QJsonObject payload = QJsonDocument::fromJson(left[0].payload.toUtf8()).object();
    // Merged in order of first appearance, without repeats: setup, then postop, then postop and
    // pearls give three columns. The boxes dvt and pain are joined in the same way.
    EXPECT_EQ(payload.value("columns").toArray(), (QJsonArray{"setup", "postop", "pearls"}));
    EXPECT_EQ(payload.value("postopBoxes").toArray(), (QJsonArray{"dvt", "pain"}));

    // A whole-row push queued after it replaces it as a whole-row push.
    QJsonObject whole = card();
    whole.insert("userId", kUser);
    whole.insert("fields", QJsonObject{{"setup", "y"}});
    // This payload has no columns list, and the scripted failures are used up, so the write
    // succeeds. The merged row must not keep the list from the earlier edits, or it would still be
    // a push of columns.
    drain->enqueue("procedure_overrides", "push", whole);
    ASSERT_EQ(rows().size(), 0) << "sent at once";
    EXPECT_FALSE(calls.back().payload.contains("columns"));
}

TEST_F(Drain, TickerDrainsEverySevenSeconds)
{
    drain->startOutboxTicker();
    drain->startOutboxTicker(); // a second start does nothing
    // Queued directly because enqueue would start a pass itself and hide whether the ticker did.
    // Starting the ticker sends nothing at once: the first pass comes at 7,000 ms and the next
    // 7,000 ms later.
    queue("procedures", "push", {{"row", QJsonObject{{"id", "a"}}}});
    fake.advance(6'999);
    EXPECT_TRUE(calls.empty());
    fake.advance(1);
    EXPECT_EQ(calls.size(), 1u);
    queue("procedures", "push", {{"row", QJsonObject{{"id", "b"}}}});
    fake.advance(7'000);
    EXPECT_EQ(calls.size(), 2u);
    drain->stopOutboxTicker();
}

namespace {

// The drain with a writer that also takes runs of backfill rows; each run's payload ids are kept.
class DrainRuns : public Drain {
protected:
    // Takes the place of Drain's SetUp rather than extending it. As a result syncOn, account,
    // failures and onWrite have no effect in these tests, single writes always succeed, and
    // pending counts are not recorded.
    void SetUp() override
    {
        openPersonalVault(kUser);
        DrainPorts ports;
        ports.syncEnabled = [] { return true; };
        ports.activeScope = [this] { return scope; };
        ports.accountId = [] { return kUser; };
        ports.hasWriter = [](const QString &, const QString &) { return true; };
        ports.write = [this](QString entity, QString op, QJsonObject payload) -> QCoro::Task<void> {
            calls.push_back({entity, op, payload});
            co_return;
        };
        // Only insertMissing rows may travel together; any other operation goes through write, one
        // row at a time.
        ports.canWriteMany = [](const QString &, const QString &op) { return op == QLatin1String("insertMissing"); };
        // Answers with one entry per payload in the same order, where nullopt means that row was
        // sent. The drain relies on the position to match an outcome to its row.
        ports.writeMany = [this](QString entity, QString, QList<QJsonObject> payloads)
            -> QCoro::Task<std::vector<std::optional<bc::Error>>> {
            QStringList ids;
            std::vector<std::optional<bc::Error>> out;
            for (const QJsonObject &p : payloads) {
                const QString id = p.value("row").toObject().value("id").toString();
                ids << id;
                const auto failure = entryFailures.find(id);
                out.push_back(failure == entryFailures.end() ? std::nullopt : std::optional<bc::Error>(failure->second));
            }
            runs << entity + ':' + ids.join(',');
            // Thrown after the run is noted, so failed runs are counted as well. A throw fails the
            // whole run, while entryFailures fails single rows within a run that did get through.
            if (runFailure)
                throw *runFailure;
            co_return out;
        };
        drain = OutboxDrain::create(ports);
        drain->onRemovedElsewhere([this](const QString &m) { notices << m; });
        drain->onAuthProblem([this](bool on) { authFlags << on; });
    }
    // The upper bound is excluded: 60 to 61 queues r60 alone.
    void backfill(const QString &entity, int from, int to)
    {
        for (int i = from; i < to; ++i)
            queue(entity, "insertMissing", {{"row", QJsonObject{{"id", QStringLiteral("r%1").arg(i)}}}});
    }
    QStringList runs;
    std::map<QString, bc::Error> entryFailures;
    std::optional<bc::Error> runFailure;
};

} // namespace

TEST_F(DrainRuns, BackfillRowsGoOutAsRunsInQueueOrderAndEditsAlone)
{
    backfill("procedures", 0, 60); // past the first read of 25 rows: one run
    queue("procedures", "push", {{"row", QJsonObject{{"id", "edit"}}}});
    // Rows of several tables, interleaved as the backfill queues a card's lists: each table's rows go
    // together, in order, the tables in the order first met; a table's only row goes alone.
    backfill("procedures", 60, 61);
    backfill("surgeons", 61, 62);
    backfill("procedures", 62, 63);
    backfill("custom_sections", 63, 64);
    backfill("surgeons", 64, 65);
    pass();
    QStringList first;
    for (int i = 0; i < 60; ++i)
        first << QStringLiteral("r%1").arg(i);
    // The push is a boundary: r60 comes after it in the queue, so it is not added to the first
    // procedures run. Beyond it r60 and r62 form one run, r61 and r64 another, and r63 goes alone
    // through write.
    EXPECT_EQ(runs, (QStringList{"procedures:" + first.join(','), "procedures:r60,r62", "surgeons:r61,r64"}));
    EXPECT_EQ(sent(), (QStringList{"procedures:push", "custom_sections:insertMissing"}));
    EXPECT_TRUE(rows().isEmpty());

    // A long queue is cut into runs of the bound, in order.
    runs.clear();
    backfill("procedures", 100, 100 + OutboxDrain::kMaxRunRows + 10);
    pass();
    ASSERT_EQ(runs.size(), 2);
    // Ids are joined by commas, so a full run has one comma fewer than its rows. The second run
    // starting at r350 shows a bound of 250: r100 to r349, then the remaining ten.
    EXPECT_EQ(runs[0].count(','), OutboxDrain::kMaxRunRows - 1);
    EXPECT_EQ(runs[1], "procedures:r350,r351,r352,r353,r354,r355,r356,r357,r358,r359");
    EXPECT_TRUE(rows().isEmpty());
}

// Rows of one run end as they would if sent singly: r0 is sent, r1 backs off, r2 is deleted with a
// notice and r3 is kept as rejected. The notices follow the order of the rows.
TEST_F(DrainRuns, EachRowOfARunKeepsItsOwnOutcome)
{
    backfill("procedures", 0, 4);
    entryFailures.emplace("r1", bc::Error("bad", {}, 400));
    entryFailures.emplace("r2", bc::Error("This surgeon's steps were removed on another device, so this edit was not saved.",
                                         "removed_elsewhere"));
    entryFailures.emplace("r3", bc::Error("new row violates row-level security policy", "42501", 403));
    pass();
    const auto left = rows();
    ASSERT_EQ(left.size(), 2) << "r0 sent, r2 dropped";
    EXPECT_EQ(left[0].dedupeKey, "procedures:insertMissing:r1");
    EXPECT_EQ(left[0].attempts, 1);
    EXPECT_EQ(left[1].dedupeKey, "rejected:procedures:insertMissing:r3");
    EXPECT_EQ(notices, (QStringList{"This surgeon's steps were removed on another device, so this edit was not saved.",
                                    kCloudRefusedMessage}));
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Closed);
}

TEST_F(DrainRuns, ARunThatCannotBeSentKeepsEveryRowAndCountsOnceWithTheBreaker)
{
    backfill("procedures", 0, 30);
    runFailure = bc::Error("Could not reach the cloud", "NETWORK");
    pass();
    EXPECT_EQ(runs.size(), 1);
    EXPECT_EQ(rows().size(), 30);
    for (const db::OutboxRow &r : rows())
        EXPECT_EQ(r.attempts, 1);
    // One failed request counts once, however many rows it carried. Counted per row, these thirty
    // would pass the limit of five and open the breaker.
    EXPECT_EQ(drain->breaker().getFailureCount(), 1);

    runFailure = bc::Error("not authenticated — no live session, write held", "NO_SESSION");
    makeAllDue();
    pass();
    EXPECT_EQ(rows().size(), 30);
    // Raised once for the run, not once for each of its thirty rows.
    EXPECT_EQ(authFlags, QList<bool>{true});

    runFailure.reset();
    makeAllDue();
    pass();
    EXPECT_TRUE(rows().isEmpty()) << "nothing lost";
    EXPECT_EQ(authFlags, (QList<bool>{true, false}));
}
