// The drain's pure rules with the fake clock: breaker timings, per-row back-off, error classes, the
// ordering keys of edited step lists, and what another device did to a list since this one saw it.
#include "core/clock.h"
#include "core/error.h"
#include "support/logCapture.h"
#include "sync/circuitBreaker.h"
#include "sync/outboxDrain.h"
#include "sync/pushWriters.h"
#include "sync/stepCloudKeys.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;

namespace {

// Time stands still in these tests unless a test calls clock.advance, so waits of minutes are
// checked to the millisecond without sleeping. Breaker and StepKeys are aliases of this one
// fixture.
class WithFakeClock : public ::testing::Test {
protected:
    void SetUp() override { setClock(&clock); }
    // The installed pointer refers to a member of the fixture, so it has to be taken out before
    // the fixture is destroyed; otherwise later code would read a dead clock.
    void TearDown() override { setClock(nullptr); }
    FakeClock clock;
};

} // namespace

using Breaker = WithFakeClock;

// One breaker goes through the whole test, so each part starts from the state and the wait that
// the part before it left behind.
TEST_F(Breaker, OpensAfterFiveFailuresAndDoublesItsWaitPerFailedProbe)
{
    test::LogCapture logs;
    CircuitBreaker b;
    // Four failures are one short of the threshold: attempts stay allowed and the state stays
    // Closed until the fifth.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(b.canAttempt());
        b.recordFailure();
    }
    EXPECT_EQ(b.getState(), CircuitBreaker::State::Closed);
    b.recordFailure();
    EXPECT_EQ(b.getState(), CircuitBreaker::State::Open);
    EXPECT_TRUE(logs.contains("[BrambleBreaker] 5 consecutive failures — pausing sync for 30s. Queued work is safe and "
                              "will drain when the service returns."));

    // Each row: the wait that must pass before the probe, and what is logged when that probe fails.
    struct Probe {
        qint64 waitMs;
        const char *afterFailure;
    } probes[] = {{30'000, "waiting 60s"}, {60'000, "waiting 120s"}, {120'000, "waiting 240s"},
                  {240'000, "waiting 300s"}, {300'000, "waiting 300s"}, {300'000, "waiting 300s"}};
    // The rows form a chain: the wait logged by one failed probe is the waitMs of the next row. It
    // doubles from 30s to 240s, then stays at 300s because 480s would pass the cap.
    for (const Probe &p : probes) {
        // Stopping one millisecond early pins the boundary: at waitMs - 1 the breaker still
        // refuses, and at exactly waitMs it lets the probe through.
        clock.advance(p.waitMs - 1);
        EXPECT_FALSE(b.canAttempt()) << p.waitMs;
        EXPECT_EQ(b.msUntilRetry(), 1);
        clock.advance(1);
        // canAttempt is more than a query. The call that returns true takes the single probe and
        // moves the breaker to HalfOpen, which is why the same call two lines down is refused.
        EXPECT_TRUE(b.canAttempt()) << "the probe after " << p.waitMs;
        EXPECT_EQ(b.getState(), CircuitBreaker::State::HalfOpen);
        EXPECT_FALSE(b.canAttempt()) << "one probe at a time";
        // Old lines must go first, since "waiting 300s" is expected in three rows and a line from
        // an earlier row would satisfy the check.
        logs.clear();
        b.recordFailure();
        EXPECT_EQ(b.getState(), CircuitBreaker::State::Open);
        EXPECT_TRUE(logs.contains(QStringLiteral("[BrambleBreaker] still unreachable — ") + p.afterFailure));
    }

    // A released probe lets the next caller probe; a success closes with the first wait again.
    clock.advance(300'000);
    ASSERT_TRUE(b.canAttempt());
    // Giving the probe back records neither success nor failure. The next canAttempt succeeds
    // without the clock moving, so a release starts no new wait.
    b.releaseProbe();
    ASSERT_TRUE(b.canAttempt());
    logs.clear();
    b.recordSuccess();
    EXPECT_EQ(b.getState(), CircuitBreaker::State::Closed);
    EXPECT_EQ(b.getFailureCount(), 0);
    EXPECT_EQ(b.currentWaitMs(), 30'000);
    EXPECT_TRUE(logs.contains("[BrambleBreaker] service reachable again — resuming normal sync"));

    // Successes in between reset the count: four failures, a success, four more stay closed.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i)
            b.recordFailure();
        b.recordSuccess();
    }
    EXPECT_EQ(b.getState(), CircuitBreaker::State::Closed);
}

TEST(OutboxRules, BackoffDoublesFromFiveSecondsToFifteenMinutes)
{
    // The delay is 5 seconds doubled for each attempt after the first. Attempt 8 gives 640;
    // attempt 9 would give 1280 and is held at 900. The rows for 40 and 1000 check that a large
    // count stays at the cap instead of overflowing the doubling.
    const std::pair<int, int> table[] = {{1, 5},   {2, 10},  {3, 20},  {4, 40},  {5, 80},   {6, 160},
                                         {7, 320}, {8, 640}, {9, 900}, {10, 900}, {40, 900}, {1000, 900}};
    for (const auto &[attempts, seconds] : table)
        EXPECT_EQ(outboxBackoffSeconds(attempts), seconds) << attempts;
}

TEST(OutboxRules, ErrorClasses)
{
    // Status alone does not decide the class: of the two 400 rows, the refresh token one is an
    // auth error and the bad filter is in no class. The fourth argument counts as well as the
    // message, as the ETIMEDOUT and "refused" rows show. A row with three false values, such as
    // the duplicate key, is neither a sign-in problem nor worth waiting out.
    struct Case {
        bc::Error error;
        bool auth, transient, rls;
    } cases[] = {
        {bc::Error("Could not reach the cloud: Connection refused", "NETWORK"), false, true, false},
        {bc::Error("fetch failed — auth server unreachable, write held", "NETWORK"), false, true, false},
        {bc::Error("not authenticated — no live session, write held", "NO_SESSION"), true, false, false},
        {bc::Error("JWT expired", "PGRST301", 401), true, false, false},
        {bc::Error("Invalid Refresh Token: Already Used", {}, 400), true, false, false},
        {bc::Error("upstream", {}, 503), false, true, false},
        {bc::Error("slow", {}, 408), false, true, false},
        {bc::Error("too many", {}, 429), false, true, false},
        {bc::Error("socket hang up"), false, true, false},
        {bc::Error("x", {}, 0, "ETIMEDOUT while reading"), false, true, false},
        {bc::Error("bad filter", "PGRST100", 400), false, false, false},
        {bc::Error("duplicate key", "23505", 409), false, false, false},
        {bc::Error("new row violates row-level security policy for table \"sync_procedures\"", "42501", 403), false, false,
         true},
        {bc::Error("refused", {}, 403, "row-level security"), false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.message().toStdString());
        EXPECT_EQ(isAuthError(c.error), c.auth);
        EXPECT_EQ(isTransientError(c.error), c.transient);
        EXPECT_EQ(isRowLevelSecurityError(c.error), c.rls);
    }
    // The parts are joined as message, fourth argument, fifth argument, code. The HTTP status is
    // left out, and empty parts vanish together with their separator, as the next line shows.
    EXPECT_EQ(outboxErrorText(bc::Error("m", "42501", 403, "d", "h")), "m | d | h | 42501");
    EXPECT_EQ(outboxErrorText(bc::Error("only")), "only");
}

namespace {

// Leaving out the order gives a step as it stands in an edited list, where the key must be found
// through the id in the stored list.
db::ProcedureStep step(const QString &text, std::optional<QString> cloudId = std::nullopt,
                       std::optional<qint64> order = std::nullopt)
{
    db::ProcedureStep s;
    s.step_text = text;
    s.cloud_id = cloudId;
    s.cloud_order = order;
    return s;
}

} // namespace

using StepKeys = WithFakeClock;

TEST_F(StepKeys, KeysAreKeptPlacedBetweenOrRespaced)
{
    using Keys = std::vector<std::optional<qint64>>;
    using Out = std::optional<std::vector<qint64>>;
    // The stored keys come in the new list order, with nullopt for a step that has none. Three
    // steps between 1024 and 2048 split the gap into four parts of 256, giving 1280, 1536 and
    // 1792; between 1024 and 1027 only two whole numbers are free, so it fails. A step before the
    // first key gets half of it, and steps after the last go up by 1024.
    struct Case {
        const char *name;
        Keys stored;
        // An empty result means the keys cannot be fitted around the kept ones. In the moved-first
        // row, 2048 and 1024 could each start an increasing run of three; 1024 is kept and 2048
        // becomes 512.
        Out expected;
    } cases[] = {
        {"unchanged", {1024, 2048, 3072}, std::vector<qint64>{1024, 2048, 3072}},
        {"one between", {1024, std::nullopt, 2048}, std::vector<qint64>{1024, 1536, 2048}},
        {"three between, room", {1024, std::nullopt, std::nullopt, std::nullopt, 2048},
         std::vector<qint64>{1024, 1280, 1536, 1792, 2048}},
        {"three between 1024 and 1027: no room", {1024, std::nullopt, std::nullopt, std::nullopt, 1027}, std::nullopt},
        {"before the first", {std::nullopt, 1024}, std::vector<qint64>{512, 1024}},
        {"after the last", {1024, std::nullopt, std::nullopt}, std::vector<qint64>{1024, 2048, 3072}},
        {"all new", {std::nullopt, std::nullopt}, std::vector<qint64>{1024, 2048}},
        {"moved first: the longest increasing run is kept", {2048, 1024, 3072, 4096},
         std::vector<qint64>{512, 1024, 3072, 4096}},
        {"moved to the end", {2048, 3072, 1024}, std::vector<qint64>{2048, 3072, 4096}},
        {"equal keys: one kept", {1024, 1024, 2048}, std::vector<qint64>{512, 1024, 2048}},
        {"above the limit", {1'999'999'000, std::nullopt}, std::nullopt},
        {"no room before a first key of 1", {std::nullopt, 1}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fillStepKeys(c.stored), c.expected) << c.name;
}

TEST_F(StepKeys, AssignKeepsOwnIdsMintsNewOnesAndReportsRespacing)
{
    const QString card = QStringLiteral("p1__s1");
    const QList<db::ProcedureStep> stored{step("a", "p1__s1__1", 1024), step("b", "p1__s1__2", 2048),
                                          step("c", "p1__s1__3", 3072)};
    // b moved first, a new step inserted between a and c, a copied id and a foreign id made new.
    const QList<db::ProcedureStep> edited{step("b", "p1__s1__2"), step("a", "p1__s1__1"), step("new"),
                                          step("c", "p1__s1__3"), step("dup", "p1__s1__3"), step("x", "p9__s1__7")};
    // The edited steps carry no order, so the kept keys come from the stored list, matched by id.
    // When an id appears twice, the first step keeps it and the later copy gets a new one.
    const StepKeyAssignment r = assignStepCloudKeys(stored, edited, card);
    ASSERT_EQ(r.steps.size(), 6);
    EXPECT_FALSE(r.respaced);
    EXPECT_EQ(r.steps[0].cloud_id, "p1__s1__2");
    EXPECT_EQ(r.steps[1].cloud_id, "p1__s1__1");
    EXPECT_EQ(r.steps[3].cloud_id, "p1__s1__3");
    QSet<QString> ids;
    for (const auto &s : r.steps) {
        EXPECT_TRUE(s.cloud_id->startsWith("p1__s1__")) << s.cloud_id->toStdString();
        ids.insert(*s.cloud_id);
    }
    EXPECT_EQ(ids.size(), 6) << "every id is unique in the list";
    // Kept run 1024 (a), 3072 (c): b goes before a, "new" between a and c, the rest after c.
    std::vector<qint64> orders;
    for (const auto &s : r.steps)
        orders.push_back(*s.cloud_order);
    // 512 is half of 1024, 2048 is the midpoint of 1024 and 3072, and the last two go up by 1024.
    // The new step may take 2048 because b, which held it, has moved to 512.
    EXPECT_EQ(orders, (std::vector<qint64>{512, 1024, 2048, 3072, 4096, 5120}));
    EXPECT_TRUE(stepsHaveCloudKeys(r.steps));

    // No whole number lies between 1024 and 1025, so the whole list is numbered afresh in steps of
    // 1024. Even the untouched b changes, from 1025 to 3072, and respaced reports this.
    const QList<db::ProcedureStep> tight{step("a", "p1__s1__1", 1024), step("b", "p1__s1__2", 1025)};
    const StepKeyAssignment squeezed =
        assignStepCloudKeys(tight, {step("a", "p1__s1__1"), step("n"), step("b", "p1__s1__2")}, card);
    EXPECT_TRUE(squeezed.respaced);
    EXPECT_EQ(squeezed.steps[0].cloud_order, 1024);
    EXPECT_EQ(squeezed.steps[1].cloud_order, 2048);
    EXPECT_EQ(squeezed.steps[2].cloud_order, 3072);

    // Ids minted in one millisecond still differ and grow.
    const QString first = newStepCloudId(card), second = newStepCloudId(card);
    // The eight characters cut off are "p1__s1__", which leaves the number. The fake clock has not
    // moved between the two calls, so the growth cannot come from the time.
    EXPECT_LT(first.mid(8).toLongLong(), second.mid(8).toLongLong());
}

TEST(StepItems, DiffGivesAddsChangedFieldsAndDeletes)
{
    db::ProcedureStep a = step("a", "c__1", 1024), b = step("b", "c__2", 2048), gone = step("g", "c__3", 3072);
    db::ProcedureStep a2 = a, b2 = b, added = step("n", "c__9", 4096);
    a2.is_critical = true;
    b2.cloud_order = 512;
    // The old list comes first, the edited one second. Patches follow the edited order, so b2
    // precedes a2, and the delete comes last.
    const QJsonArray ops = diffStepItems({a, b, gone}, {b2, a2, added, step("same")});
    ASSERT_GE(ops.size(), 4);
    // A patch holds only the fields that differ, and the step's cloud_order travels under the name
    // step_number.
    EXPECT_EQ(ops[0].toObject(), (QJsonObject{{"op", "patch"}, {"id", "c__2"}, {"fields", QJsonObject{{"step_number", 512}}}}));
    EXPECT_EQ(ops[1].toObject(), (QJsonObject{{"op", "patch"}, {"id", "c__1"}, {"fields", QJsonObject{{"is_critical", 1}}}}));
    EXPECT_EQ(ops[2].toObject().value("op"), "add");
    EXPECT_EQ(ops[2].toObject().value("row").toObject().value("step_number").toInt(), 4096);
    EXPECT_EQ(ops.last().toObject(), (QJsonObject{{"op", "delete"}, {"id", "c__3"}}));
    EXPECT_TRUE(diffStepItems({a, b}, {a, b}).isEmpty());
}

TEST(ListChanges, JudgedByWhatThisDeviceSawAndSentNotByWhen)
{
    using Rows = QHash<QString, KnownRow>;
    // The second and third values are the text and the position. The first differs between a row
    // as sent (-1) and the same row found live (9), yet that pair counts as equal.
    const KnownRow a{1, "A", 1024}, b{1, "B", 2048};
    struct Case {
        const char *name;
        // The first map holds the rows this device saw, the second those it sent without learning
        // the outcome. A live "A2" under x is therefore None when this device had sent it and
        // Changed when it had not.
        CardSnapshot known;
        Rows live;
        // Ids this device took out itself, so their absence from the live rows is not taken for a
        // removal elsewhere.
        QSet<QString> retired;
        ListChange expected;
        // The expected answer when this device is emptying the list. It differs from the ordinary
        // one only for "removed elsewhere", where a row already gone does not conflict with
        // removing them all.
        ListChange emptying;
    };
    const QList<Case> cases{
        {"as seen", {{{"x", a}, {"y", b}}, {}}, {{"x", a}, {"y", b}}, {}, ListChange::None, ListChange::None},
        {"own rows whose reply was lost", {{{"x", a}}, {{"p", {-1, "A", 1024}}, {"q", {-1, "B", 2048}}}},
         {{"x", a}, {"p", {9, "A", 1024}}, {"q", {9, "B", 2048}}}, {}, ListChange::None, ListChange::None},
        {"own write that never arrived", {{{"x", a}}, {{"p", {-1, "B", 1024}}}}, {{"x", a}}, {}, ListChange::None, ListChange::None},
        {"own rewrite in place whose reply was lost", {{{"x", a}}, {{"x", {-1, "A2", 1024}}}}, {{"x", {9, "A2", 1024}}}, {},
         ListChange::None, ListChange::None},
        {"retired here", {{{"x", a}, {"y", b}}, {}}, {{"y", b}}, {"x"}, ListChange::None, ListChange::None},
        {"rewritten elsewhere as it was", {{{"x", a}}, {}}, {{"p", {9, "A", 1024}}}, {}, ListChange::None, ListChange::None},
        {"added elsewhere under new ids", {{{"x", a}, {"y", {1, "C", 2048}}}, {}},
         {{"p", {9, "A", 1024}}, {"q", {9, "B", 2048}}, {"r", {9, "C", 3072}}}, {}, ListChange::Added, ListChange::Added},
        {"removed elsewhere", {{{"x", a}, {"y", b}}, {}}, {{"x", a}}, {}, ListChange::Removed, ListChange::None},
        {"changed elsewhere", {{{"x", a}}, {}}, {{"x", {9, "A2", 1024}}}, {}, ListChange::Changed, ListChange::Changed},
        {"moved elsewhere", {{{"x", a}, {"y", b}}, {}}, {{"x", {9, "A", 3072}}, {"y", b}}, {}, ListChange::Changed,
         ListChange::Changed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows under new ids are matched by content: C going from 2048 to 3072 beside a new B
        // counts as Added, while the same id at a new position counts as Changed.
        EXPECT_EQ(listChangeSince(c.known, c.live, c.retired, false), c.expected);
        EXPECT_EQ(listChangeSince(c.known, c.live, c.retired, true), c.emptying);
    }
}
