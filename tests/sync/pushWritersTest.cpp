// Push writers and the drain against the real stand-in over a throw-away PostgreSQL cluster: whole-list
// pushes with fresh ids and retiring, the removed-elsewhere and changed-since-last-pull refusals, item
// patches, the post-op box merge, a write refused for good, the drain across an outage of the cloud,
// and a restart in the middle of a drain.
#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "db/outbox.h"
#include "store/outboxPort.h"
#include "support/logCapture.h"
#include "sync/cloudClient.h"
#include "sync/outboxDrain.h"
#include "sync/pushWriters.h"
#include "sync/stepCloudKeys.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// The cloud table name. It goes into the REST paths and also into the keys of the card marks and
// the pull mark, while the outbox and pushListItems name the same list "procedure_steps". Mixing
// the two up would make a test read marks or rows that nobody wrote.
const QString kSteps = QStringLiteral("sync_procedure_steps");

// Timestamps are compared as whole milliseconds because the device's marks are kept as qint64
// milliseconds, while the cloud answers with ISO text.
qint64 msOf(const QJsonValue &v) { return QDateTime::fromString(v.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(); }

// The rows carry neither an id nor a step_number. The writer hands both out from the position in
// the list, so the order of the texts is the order of the steps.
QJsonArray stepList(const QStringList &texts)
{
    QJsonArray out;
    for (const QString &t : texts)
        out.append(QJsonObject{{"step_text", t}, {"comment", ""}, {"is_critical", 0}, {"is_highlighted", 0}});
    return out;
}

// Runs a write that is expected to be refused and hands its error back by value, so the caller can
// check code and message after the exception is gone. Another exception type passes through and
// fails the test by itself.
template <typename T> bc::Error failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const bc::Error &e) {
        return e;
    }
    // ADD_FAILURE records the failure and carries on, which a function with a return value needs,
    // since the fatal FAIL() works only in void functions. The placeholder error then lets the
    // caller's comparisons run and fail too.
    ADD_FAILURE() << "the write succeeded";
    return bc::Error(QStringLiteral("none"));
}

// Each test gets its own account, vault, client and writers on top of one shared cloud. The drain
// is left out of SetUp: a test calls makeDrain itself, after choosing the writers and setting
// runs.
class CloudSync : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        // A fatal failure here makes googletest skip the test body but still run TearDown, which
        // copes because resetting empty pointers does nothing.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        account = f->createAccount("push");
        // The vault belongs to the same account that queue() stamps into each payload and that the
        // drain reports through accountId. The account therefore has to exist first, as does its
        // session for the client created next.
        openPersonalVault(account.id);
        client = signedIn(f->baseUrl());
        writers = std::make_shared<PushWriters>(portsFor(client.get()));
        // A unique card per test, so tests never see each other's rows.
        proc = QStringLiteral("proc-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        surgeon = QStringLiteral("surg-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        cardId = proc + "__" + surgeon;
    }
    void TearDown() override
    {
        // Taken down from the outside in: the drain's ports share the writers, and the writers
        // hold a bare pointer to the client. The client is a member and goes later with the
        // fixture, so it outlives both. This comes before the base class tears the vault down.
        drain.reset();
        writers.reset();
        clearConfigOverrides();
        VaultTest::TearDown();
    }

    // The address is a parameter so that the outage test can sign the same account in at a server
    // of its own. The session comes from the account made in SetUp, so that has to have run.
    std::unique_ptr<CloudClient> signedIn(const QString &url) const
    {
        auto c = std::make_unique<CloudClient>(url, QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
        c->setSession(CloudSession::fromJson(account.session));
        return c;
    }
    // The writers get a bare pointer, so the client must outlive them. The workspace is read
    // through the captured fixture at the time of the call, which lets a test set it after SetUp
    // has already built the writers.
    WriterPorts portsFor(CloudClient *c)
    {
        WriterPorts p;
        p.client = c;
        p.syncEnabled = [] { return true; };
        p.workspaceId = [this] { return workspace; };
        p.hasVaultKey = [] { return false; };
        return p;
    }
    // Builds the drain around the given writers. The lambdas copy the shared pointer, so writers
    // passed in as a temporary stay alive with the ports. The runs flag is read here once, so
    // setting it after this call has no effect on this drain.
    void makeDrain(std::shared_ptr<PushWriters> w)
    {
        DrainPorts p;
        p.syncEnabled = [] { return true; };
        p.activeScope = [] { return db::VaultScope{}; };
        p.accountId = [this] { return account.id; };
        p.hasWriter = [w](const QString &e, const QString &o) { return w->hasWriter(e, o); };
        // The arguments are taken by value so that they live in the coroutine frame across the
        // co_await. The captures do not: they stay in the lambda object, which must therefore live
        // until the write has finished.
        p.write = [w, this](QString e, QString o, QJsonObject payload) -> QCoro::Task<void> {
            QCoro::Task<void> writing = w->dispatch(e, o, payload);
            co_await writing;
            // Runs when the cloud has accepted the write but before this port returns, so the
            // drain has not yet been told of the success. The restart test uses that gap. A
            // dispatch that throws skips the hook, and writeMany below does not call it at all.
            if (afterWrite)
                afterWrite();
        };
        // Without runs both ports stay empty and the drain has just the one-row write to work
        // with. With it, a run of payloads comes back as one optional error for each, so one card
        // can fail while its neighbours succeed.
        if (runs) {
            p.canWriteMany = [w](const QString &e, const QString &o) { return w->canWriteMany(e, o); };
            p.writeMany = [w](QString e, QString o, QList<QJsonObject> payloads) -> QCoro::Task<std::vector<std::optional<bc::Error>>> {
                QCoro::Task<std::vector<std::optional<bc::Error>>> writing = w->dispatchMany(e, o, payloads);
                co_return co_await writing;
            };
        }
        drain = OutboxDrain::create(p);
        drain->onRemovedElsewhere([this](const QString &m) { notices << m; });
    }
    // The payload is a copy because the account id is added to it, the same id the drain's
    // accountId port gives.
    void queue(const QString &entity, const QString &op, QJsonObject payload)
    {
        payload.insert("userId", account.id);
        store::storeOutboxEntry(entity, op, payload);
    }
    QJsonObject cardPayload(const QJsonArray &steps) const
    {
        return {{"procedureId", proc}, {"surgeonId", surgeon}, {"steps", steps}};
    }

    // The cloud rows of the card in a table, as the account sees them, by id.
    QJsonArray cloudRows(const QString &table, const QString &extra = {}) const
    {
        // The request uses the account's own token, so row-level security applies to the answer.
        // Retired rows are included unless extra filters them out, and extra must begin with "&"
        // because it is pasted into the query. Rows are sorted by id, not by step_number.
        const HttpResult r = f->call("GET",
                                     QStringLiteral("/rest/v1/%1?select=*&user_id=eq.%2&procedure_id=eq.%3&surgeon_id=eq.%4%5&order=id.asc")
                                         .arg(table, account.id, proc, surgeon, extra),
                                     {}, account.accessToken);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().toArray();
    }
    QJsonArray liveSteps() const { return cloudRows(kSteps, "&deleted=eq.false"); }
    // Another device of the same account writes straight to the cloud.
    void otherDevice(const QByteArray &method, const QString &pathAndQuery, const QJsonValue &body) const
    {
        // QJsonDocument takes an array or an object but not a QJsonValue, so the two are told
        // apart here. With the merge-duplicates preference a POST to a row that already exists
        // updates it instead of failing on the conflict.
        const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson() : QJsonDocument(body.toObject()).toJson();
        const HttpResult r = f->call(method, pathAndQuery, bytes, account.accessToken,
                                     {{"Prefer", "resolution=merge-duplicates"}});
        // A fatal assertion leaves only this helper, not the calling test, so the test goes on
        // after a failed setup write and may report further failures that follow from it.
        ASSERT_LT(r.status, 300) << r.body.toStdString();
    }
    // Stands in for a pull that saw this card at the given time. The value is an object from card
    // id to timestamp and is replaced as a whole, so marks of other cards under the same key are
    // lost.
    void setPulledMark(qint64 ms)
    {
        const QString key = pullWatermarkKey(account.id, {}) + "_cards_" + kSteps;
        localStorage().setItem(key, QString::fromUtf8(QJsonDocument(QJsonObject{{cardId, cloudTimestamp(ms)}}).toJson()));
    }

    CloudFixture *f = nullptr;
    TestAccount account;
    std::unique_ptr<CloudClient> client;
    std::shared_ptr<PushWriters> writers;
    std::shared_ptr<OutboxDrain> drain;
    std::function<void()> afterWrite;
    bool runs = false; // the drain sends runs of backfill rows together
    QStringList notices;
    QString workspace;
    QString proc, surgeon, cardId;
};

} // namespace

using CardMarksTest = bc::test::VaultTest;

// Needs the vault but no cloud: the marks are the device's own memory of which row ids it wrote or
// retired for each card.
TEST_F(CardMarksTest, KeepTheNewestIdsAndCardsAndTakeOverMarksFromTheDeviceStore)
{
    const QString w = pullWatermarkKey("u1", {});
    // Marks kept in the device store by an earlier version move over once.
    localStorage().setItem(w + "_retired_" + kSteps, R"([["old__card",["old__card__1"]]])");
    // The read itself does the move: the old value, a list of pairs of card and ids, is turned
    // into marks, and the device store key is gone afterwards.
    EXPECT_EQ(CardMarks::retired(w, kSteps, "old__card"), QSet<QString>{"old__card__1"});
    EXPECT_FALSE(localStorage().contains(w + "_retired_" + kSteps));

    // Past 500 ids the oldest go; an id written again becomes the newest with its latest time.
    QList<QPair<QString, qint64>> ids;
    // Ids 0 to 500 make 501, one more than is kept, so c__0 drops out and c__1 to c__500 remain.
    for (int i = 0; i < 501; ++i)
        ids << qMakePair(QStringLiteral("c__%1").arg(i), qint64(i));
    CardMarks::recordWrote(w, kSteps, "c", ids);
    EXPECT_EQ(CardMarks::wrote(w, kSteps, "c").size(), 500);
    EXPECT_FALSE(CardMarks::wrote(w, kSteps, "c").contains("c__0"));
    // Writing c__1 again makes it the newest and leaves c__2 as the oldest. Adding c__new then
    // goes one past 500, and c__2 is the one that goes. Had the rewrite kept its old place, c__1
    // would have been lost instead.
    CardMarks::recordWrote(w, kSteps, "c", {{"c__1", 7}});
    CardMarks::recordWrote(w, kSteps, "c", {{"c__new", 9}});
    const QHash<QString, qint64> wrote = CardMarks::wrote(w, kSteps, "c");
    EXPECT_EQ(wrote.value("c__1"), 7);
    EXPECT_EQ(wrote.value("c__new"), 9);
    EXPECT_FALSE(wrote.contains("c__2"));

    // Past 2000 cards the oldest card goes; a card marked again counts as the newest.
    for (int i = 0; i < 2000; ++i)
        CardMarks::recordRetired(w, kSteps, QStringLiteral("card%1").arg(i), {"x"});
    // With old__card from the start of the test the loop made 2001 cards, so that first one is
    // dropped.
    EXPECT_TRUE(CardMarks::retired(w, kSteps, "old__card").isEmpty());
    // Marking card0 again adds "y" to its "x" and moves it to the newest place. card2000 then
    // pushes out card1, now the oldest, while card2 stays.
    CardMarks::recordRetired(w, kSteps, "card0", {"y"});
    CardMarks::recordRetired(w, kSteps, "card2000", {"x"});
    EXPECT_EQ(CardMarks::retired(w, kSteps, "card0"), (QSet<QString>{"x", "y"}));
    EXPECT_TRUE(CardMarks::retired(w, kSteps, "card1").isEmpty());
    EXPECT_EQ(CardMarks::retired(w, kSteps, "card2"), QSet<QString>{"x"});
    EXPECT_EQ(CardMarks::wrote(w, kSteps, "c").size(), 500) << "the wrote marks are counted apart from the retired ones";
}

// A second whole-list push does not reuse the rows of the first. It writes new ones and marks the
// old ones deleted, which is why the table ends up with 2 + 3 = 5 rows, 3 of them live.
TEST_F(CloudSync, WholeStepListGetsFreshIdsSpacedKeysAndRetiresTheOldRows)
{
    runTask(writers->pushSteps(proc, surgeon, stepList({"Old one", "Old two"})));
    const QJsonArray first = liveSteps();
    ASSERT_EQ(first.size(), 2);

    runTask(writers->pushSteps(proc, surgeon, stepList({"Incise", "Retract", "Close"})));
    const QJsonArray live = liveSteps();
    ASSERT_EQ(live.size(), 3);
    // Keyed by step_number, so the comparison below tests order and spacing together: the step at
    // index i gets (i + 1) * 1024, which leaves room to put a step between two others without
    // renumbering.
    QMap<qint64, QString> byKey;
    const QHash<QString, qint64> wrote = CardMarks::wrote(pullWatermarkKey(account.id, {}), kSteps, cardId);
    for (const QJsonValue &v : live) {
        const QJsonObject r = v.toObject();
        EXPECT_TRUE(r.value("id").toString().startsWith(cardId + "__"));
        byKey.insert(qint64(r.value("step_number").toDouble()), r.value("step_text").toString());
        // The server stamps updated_at (this device's clock says 2023); the device keeps what came back.
        EXPECT_EQ(wrote.value(r.value("id").toString()), msOf(r.value("updated_at")));
        // The fake clock is far behind the real one, so a stamp more than a year ahead of it can't
        // have come from the device.
        EXPECT_GT(msOf(r.value("updated_at")), fake.nowMs() + 365LL * 24 * 3600 * 1000);
    }
    EXPECT_EQ(byKey, (QMap<qint64, QString>{{1024, "Incise"}, {2048, "Retract"}, {3072, "Close"}}));
    const QJsonArray all = cloudRows(kSteps);
    EXPECT_EQ(all.size(), 5);
    // The device also remembers which ids it took out, so both rows of the first push must be
    // found among the retired marks of this card.
    const QSet<QString> retired = CardMarks::retired(pullWatermarkKey(account.id, {}), kSteps, cardId);
    for (const QJsonValue &v : first)
        EXPECT_TRUE(retired.contains(v.toObject().value("id").toString()));

    // An emptying push (allowed) retires every live row.
    PushOptions empty;
    empty.allowEmpty = true;
    runTask(writers->pushSteps(proc, surgeon, {}, empty));
    EXPECT_TRUE(liveSteps().isEmpty());
}

TEST_F(CloudSync, RefusesAListPushWhenAnotherDeviceChangedItSinceThisDeviceLastSawIt)
{
    // Rows this device has no record of (another device wrote them): judged by the pull's mark of the
    // card, however close to it the other device's edit came.
    const QString theirs = cardId + "__2";
    // Written past the writers, so this device has no wrote marks for the two rows. The PATCH that
    // follows gives the second row a later updated_at than its insert, and that later time is the
    // one the pull mark is measured against.
    otherDevice("POST", QStringLiteral("/rest/v1/%1?on_conflict=user_id,id").arg(kSteps),
                QJsonArray{QJsonObject{{"user_id", account.id}, {"id", cardId + "__1"}, {"procedure_id", proc}, {"surgeon_id", surgeon},
                                       {"step_text", "A"}, {"step_number", 1024}},
                           QJsonObject{{"user_id", account.id}, {"id", theirs}, {"procedure_id", proc}, {"surgeon_id", surgeon},
                                       {"step_text", "B"}, {"step_number", 2048}}});
    otherDevice("PATCH", QStringLiteral("/rest/v1/%1?user_id=eq.%2&id=eq.%3").arg(kSteps, account.id, theirs),
                QJsonObject{{"step_text", "B (edited there)"}});
    const qint64 editedAt = msOf(cloudRows(kSteps, "&id=eq." + theirs)[0].toObject().value("updated_at"));
    // One millisecond before the edit is enough to refuse. Further down a mark equal to the edit
    // time passes, so only rows changed after the mark count as unseen.
    setPulledMark(editedAt - 1);
    // Of the three texts the cloud already holds "A" and "B (edited there)", so the message names
    // just "C" as lost.
    bc::Error e = failureOf(writers->pushSteps(proc, surgeon, stepList({"A", "B (edited there)", "C"})));
    EXPECT_EQ(e.code(), "removed_elsewhere");
    EXPECT_EQ(e.message(), "A step on this card was added or changed on another device, so this change was not saved. "
                           "The card now shows it as it is there. Not saved: \u201cC\u201d.");
    EXPECT_EQ(liveSteps().size(), 2) << "nothing written";

    // Pulled after that edit: the push goes through, and this device now knows what the card holds.
    setPulledMark(editedAt);
    // This push records the ids and server times of the rows it wrote. From here on the card is
    // judged by those and no longer by the pull mark.
    runTask(writers->pushSteps(proc, surgeon, stepList({"A", "B (edited there)", "C"})));
    ASSERT_EQ(liveSteps().size(), 3);

    // Seconds later another device changes a step: what this device saw decides, not the time.
    const QString second = liveSteps()[1].toObject().value("id").toString();
    // The server gives the row a new updated_at, which no longer matches the time this device
    // recorded for that id. That difference is what refuses the next push.
    otherDevice("PATCH", QStringLiteral("/rest/v1/%1?user_id=eq.%2&id=eq.%3").arg(kSteps, account.id, second),
                QJsonObject{{"step_text", "Edited again there"}});
    e = failureOf(writers->pushSteps(proc, surgeon, stepList({"A", "C"})));
    EXPECT_EQ(e.message(), itemChangedMessage(kSteps));
    EXPECT_EQ(liveSteps().size(), 3) << "nothing written";
}

// Item ops touch single rows and keep the given ids, unlike a whole-list push. One refused op does
// not hold back the others in the same call.
TEST_F(CloudSync, ItemPatchesAddsAndDeletes)
{
    const QString a = cardId + "__1", b = cardId + "__2", c = cardId + "__3";
    QJsonArray adds;
    // The step text is the last character of the id, so b starts out as "2". The check at the end
    // of the removed-row case relies on that to show that b was left alone.
    for (const auto &[id, key] : {std::pair{a, 1024}, std::pair{b, 2048}, std::pair{c, 3072}})
        adds.append(QJsonObject{{"op", "add"}, {"id", id}, {"row", QJsonObject{{"step_text", id.right(1)}, {"step_number", key}, {"is_critical", true}}}});
    // The id does not start with this card's prefix. Such an op is passed over without an error,
    // so the call succeeds with three rows.
    adds.append(QJsonObject{{"op", "add"}, {"id", "elsewhere__x__1"}, {"row", QJsonObject{}}});
    runTask(writers->pushListItems("procedure_steps", proc, surgeon, adds));
    QJsonArray live = liveSteps();
    ASSERT_EQ(live.size(), 3) << "the op of another card is skipped";
    EXPECT_EQ(live[0].toObject().value("is_critical").toInt(), 1);

    // Another device deletes b; a patch of b is refused, the patch of a and the delete of c still go.
    otherDevice("PATCH", QStringLiteral("/rest/v1/%1?user_id=eq.%2&id=eq.%3").arg(kSteps, account.id, b),
                QJsonObject{{"deleted", true}});
    // The refused patch comes first on purpose of the check: the patch of a and the delete of c
    // after it must still reach the cloud, and the error is raised for the call as a whole. The
    // flag given as the text "1" is stored as the number 1.
    const QJsonArray ops{QJsonObject{{"op", "patch"}, {"id", b}, {"fields", QJsonObject{{"step_text", "lost"}}}},
                         QJsonObject{{"op", "patch"}, {"id", a}, {"fields", QJsonObject{{"step_text", "A2"}, {"is_highlighted", "1"}}}},
                         QJsonObject{{"op", "delete"}, {"id", c}}};
    const bc::Error e = failureOf(writers->pushListItems("procedure_steps", proc, surgeon, ops));
    EXPECT_EQ(e.code(), "removed_elsewhere");
    EXPECT_EQ(e.message(), "A step on this card was removed on another device, so this change was not saved. The card "
                           "now shows it as it is there.");
    live = liveSteps();
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(live[0].toObject().value("step_text"), "A2");
    EXPECT_EQ(live[0].toObject().value("is_highlighted").toInt(), 1);
    EXPECT_EQ(cloudRows(kSteps, "&id=eq." + b)[0].toObject().value("step_text"), "2") << "the removed row is unchanged";

    const bc::Error unknown = failureOf(writers->pushListItems("procedure_steps", proc, surgeon,
                                                               {QJsonObject{{"op", "move"}, {"id", a}}}));
    EXPECT_EQ(unknown.message(), "procedure_steps: unknown item op \"move\"");
    // The list name is checked even when there are no ops, so an empty call for an unsupported
    // list still fails.
    EXPECT_EQ(failureOf(writers->pushListItems("media", proc, surgeon, {})).message(),
              "media: no per-item saves for this list");
}

// The cloud row with deleted set is what tells a card removed elsewhere from one that is simply
// new: both have no live steps. The refusal must reach the user as a notice and leave no pending
// row behind.
TEST_F(CloudSync, CardRemovedElsewhereRefusesTheWholeListPushAndTheDrainTellsTheUser)
{
    // The surgeon was deleted on another device and the card has no live steps there.
    otherDevice("POST", QStringLiteral("/rest/v1/sync_surgeons?on_conflict=user_id,id"),
                QJsonObject{{"user_id", account.id}, {"id", surgeon}, {"name", "Gone"}, {"deleted", true}});
    makeDrain(writers);
    test::LogCapture logs;
    queue("procedure_steps", "push", cardPayload(stepList({"A"})));
    runTask(drain->runOutboxTick());
    EXPECT_EQ(notices, QStringList{"This surgeon's steps were removed on another device, so this edit was not saved. "
                                   "Not saved: \u201cA\u201d."});
    EXPECT_TRUE(logs.contains("refused: it was removed or changed on another device"));
    EXPECT_TRUE(cloudRows(kSteps).isEmpty()) << "the cloud is left untouched";
    EXPECT_EQ(db::getOutboxPendingCount(), 0);

    // Card fields of that card: the preferences message.
    const bc::Error e = failureOf(writers->pushOverride(proc, surgeon, {{"setup", "x"}}));
    EXPECT_EQ(e.message(), "This surgeon's preferences were removed on another device, so this edit was not saved. "
                           "Not saved: \u201cx\u201d.");
}

// The post-op field is one column holding a JSON text, so two devices editing different boxes
// write to the same value. The push has to merge box by box instead of replacing the text.
TEST_F(CloudSync, PostopBoxPushReplacesOnlyItsBoxes)
{
    runTask(writers->pushOverride(proc, surgeon,
                                  {{"setup", "Supine"}, {"postop", QJsonObject{{"dvt", "old"}, {"pain", "theirs"}, {"abx", "24 h"}}}}));
    PushOptions o;
    o.columns = QStringList{"postop"};
    // Traced through: dvt is listed and has a value, so it becomes "new"; abx is listed but absent
    // from the payload, so it is removed; pain is not listed, so the cloud's "theirs" stays and
    // "stale" is dropped.
    o.postopBoxes = QStringList{"dvt", "abx"};
    // This device changed dvt and removed abx; its stale pain box must not overwrite the cloud's.
    runTask(writers->pushOverride(proc, surgeon, {{"setup", "ignored"}, {"postop", QJsonObject{{"dvt", "new"}, {"pain", "stale"}}}}, o));
    const QJsonObject row = cloudRows("sync_procedure_overrides")[0].toObject();
    EXPECT_EQ(QJsonDocument::fromJson(row.value("postop").toString().toUtf8()).object(),
              (QJsonObject{{"dvt", "new"}, {"pain", "theirs"}}));
    EXPECT_EQ(row.value("setup"), "Supine") << "only the listed columns are sent";
}

TEST_F(CloudSync, AWriteRefusedForGoodIsKeptAsRejectedAndTold)
{
    // A workspace this account is no member of: row-level security refuses the write.
    workspace = QUuid::createUuid().toString(QUuid::WithoutBraces);
    makeDrain(writers);
    queue("procedures", "push", {{"row", QJsonObject{{"id", proc}, {"name", "Knee"}}}});
    runTask(drain->runOutboxTick());
    EXPECT_EQ(notices, QStringList{kCloudRefusedMessage});
    const QList<db::OutboxRow> rejected = db::getRejectedOutboxRows();
    ASSERT_EQ(rejected.size(), 1);
    // 42501 is PostgreSQL's code for insufficient privilege. Trying again can't help, so the row
    // moves to the rejected ones with its error kept, and the breaker stays closed because the
    // service did answer.
    EXPECT_TRUE(rejected[0].lastError.contains("42501")) << rejected[0].lastError.toStdString();
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Closed);

    // Personal-only tables are never written in a workspace.
    runTask(writers->pushPreference("theme", "dark"));
    runTask(writers->pushOrSession({{"id", "or1"}}));
    const HttpResult prefs = f->call("GET", "/rest/v1/sync_app_preferences?select=id&user_id=eq." + account.id, {}, account.accessToken);
    EXPECT_EQ(prefs.json().toArray().size(), 0);
}

TEST_F(CloudSync, DrainSurvivesTheCloudGoingAwayAndComingBackWithNothingLost)
{
    // A server of our own on the shared database: it goes away in the middle of the queue and comes
    // back on the same address, and the same client and writers carry on.
    CloudServerProcess own;
    QString err;
    // The same keys make this server accept the session the shared one issued, and the shared
    // database lets f->call check the result even while this server is down.
    ASSERT_TRUE(own.start(f->dbUrl(), f->sameKeys(), &err)) << err.toStdString();
    const QString url = own.baseUrl();
    auto ownClient = signedIn(url);
    setConfigOverride(cfg::cloudUrl, url);
    makeDrain(std::make_shared<PushWriters>(portsFor(ownClient.get())));
    test::LogCapture logs;

    // The client holds kept-alive connections to the server when it goes.
    queue("procedures", "push", {{"row", QJsonObject{{"id", proc + "-first"}, {"name", "P"}}}});
    runTask(drain->runOutboxTick());
    ASSERT_EQ(db::getOutboxPendingCount(), 0);

    for (int i = 0; i < 8; ++i)
        queue("procedures", "push", {{"row", QJsonObject{{"id", QStringLiteral("%1-%2").arg(proc).arg(i)}, {"name", "P"}}}});
    own.stop();
    // The breaker opens at the fifth failure in a row. All eight rows must still be queued, those
    // that were tried as well as those that were not.
    runTask(drain->runOutboxTick());
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Open);
    EXPECT_TRUE(logs.contains("[BrambleBreaker] 5 consecutive failures — pausing sync for 30s."));
    EXPECT_EQ(db::getOutboxPendingCount(), 8);

    ASSERT_TRUE(own.restart(&err)) << err.toStdString();
    ASSERT_EQ(own.baseUrl(), url);
    // Two separate waits hold a row back: its own next_attempt_at, kept in SQLite time, and the
    // breaker's pause, which follows the fake clock. Clearing the first leaves the breaker as the
    // only reason the next pass sends nothing.
    db::dbExecute(QStringLiteral("UPDATE sync_outbox SET next_attempt_at = datetime('now', '-1 seconds')"));
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 8) << "still open: nothing is tried before the wait has passed";
    fake.advance(30'000);
    runTask(drain->runOutboxTick());
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Closed);
    EXPECT_TRUE(logs.contains("[BrambleBreaker] service reachable again — resuming normal sync"));
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    // Nine is the row sent before the outage plus the eight queued during it. The asterisk is the
    // REST interface's wildcard for like.
    const HttpResult r = f->call("GET", QStringLiteral("/rest/v1/sync_procedures?select=id&user_id=eq.%1&id=like.%2*").arg(account.id, proc),
                                 {}, account.accessToken);
    EXPECT_EQ(r.json().toArray().size(), 9);

    // Restarted while idle between passes: the next pass goes straight through.
    own.stop();
    ASSERT_TRUE(own.restart(&err)) << err.toStdString();
    queue("procedures", "push", {{"row", QJsonObject{{"id", proc + "-last"}, {"name", "P"}}}});
    // The restart cut the connections the client had kept open. A failure count of 0 shows that
    // this was not counted as a failure against the service.
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    EXPECT_EQ(drain->breaker().getFailureCount(), 0);
    // The writers in the drain point at ownClient, a local that is destroyed at the end of this
    // test and so before TearDown would release the drain.
    drain.reset();
}

TEST_F(CloudSync, ARestartInTheMiddleOfADrainDeliversEveryQueuedEditOnce)
{
    queue("procedures", "push", {{"row", QJsonObject{{"id", proc}, {"name", "Knee"}}}});
    queue("procedure_steps", "push", cardPayload(stepList({"One", "Two"})));
    queue("procedure_steps", "items", {{"procedureId", proc}, {"surgeonId", surgeon},
                                       {"ops", QJsonArray{QJsonObject{{"op", "add"}, {"id", cardId + "__77"}, {"row", QJsonObject{{"step_text", "Three"}, {"step_number", 4096}}}}}}});
    queue("implants", "push", {{"procedureId", proc}, {"surgeonId", surgeon},
                               {"implants", QJsonArray{QJsonObject{{"implant_name", "Plate"}, {"size", "4"}}}}});
    queue("instruments", "push", {{"procedureId", proc}, {"surgeonId", surgeon},
                                  {"instruments", QJsonArray{QJsonObject{{"name", "Retractor"}}}}});

    // The program dies after the cloud accepted the steps but before the row left the queue.
    makeDrain(writers);
    int written = 0;
    // The first write is the procedure and the second the step list. Closing the vault right after
    // the second leaves the drain unable to take that row off the queue, though the cloud already
    // has the steps.
    afterWrite = [&] {
        if (++written == 2)
            db::closeAllVaults();
    };
    runTask(drain->runOutboxTick());
    drain.reset();
    // The hook refers to a local counter and would otherwise be called by the second drain as
    // well.
    afterWrite = {};

    db::initDB({db::kScopePersonal, {}, account.id});
    EXPECT_EQ(db::getOutboxPendingCount(), 4) << "the procedure left the queue; the steps did not";
    // Fresh writers carry nothing over in memory, so what they know of the card comes from the
    // vault or the cloud. The steps are sent a second time and must not be doubled or refused.
    auto restarted = std::make_shared<PushWriters>(portsFor(client.get()));
    makeDrain(restarted);
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 0);

    QStringList texts;
    for (const QJsonValue &v : liveSteps())
        texts << v.toObject().value("step_text").toString();
    // The count is checked apart from the set, because a set would hide a step that was delivered
    // twice.
    EXPECT_EQ(texts.size(), 3);
    EXPECT_EQ(QSet<QString>(texts.begin(), texts.end()), (QSet<QString>{"One", "Two", "Three"}));
    EXPECT_EQ(cloudRows("sync_implants", "&deleted=eq.false").size(), 1);
    EXPECT_EQ(cloudRows("sync_instruments", "&deleted=eq.false").size(), 1);
    const HttpResult procs = f->call("GET", QStringLiteral("/rest/v1/sync_procedures?select=id&user_id=eq.%1&id=eq.%2").arg(account.id, proc),
                                     {}, account.accessToken);
    EXPECT_EQ(procs.json().toArray().size(), 1);
}

TEST_F(CloudSync, BackfillRowsOfManyCardsGoOutTogetherWithTheOneCardRules)
{
    // Six cards of one procedure family; the cloud already has a step row of card 2 (another device's),
    // so card 2's backfill leaves it alone, as the one-card writer does.
    runs = true;
    makeDrain(writers);
    QStringList cards;
    for (int i = 0; i < 6; ++i)
        cards << QStringLiteral("%1-%2__%3").arg(proc).arg(i).arg(surgeon);
    otherDevice("POST", "/rest/v1/sync_procedure_steps",
                QJsonObject{{"user_id", account.id}, {"id", cards[2] + "__9"}, {"procedure_id", proc + "-2"}, {"surgeon_id", surgeon},
                            {"step_number", 1024}, {"step_text", "Theirs"}, {"deleted", false}});
    // Called twice, so the second round queues exactly the same backfill. Procedures are queued
    // ahead of the steps that belong to them.
    auto queueBackfill = [&] {
        for (int i = 0; i < 6; ++i)
            queue("procedures", "insertMissing", {{"row", QJsonObject{{"id", QStringLiteral("%1-%2").arg(proc).arg(i)}, {"name", "Knee"}}}});
        for (int i = 0; i < 6; ++i)
            queue("procedure_steps", "insertMissing",
                  {{"procedureId", QStringLiteral("%1-%2").arg(proc).arg(i)}, {"surgeonId", surgeon}, {"steps", stepList({"One", "Two"})}});
    };
    queueBackfill();
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 0);

    auto stepRows = [&] {
        const HttpResult r = f->call("GET",
                                     QStringLiteral("/rest/v1/sync_procedure_steps?select=id,step_text,updated_at&user_id=eq.%1&id=like.%2*&order=id.asc")
                                         .arg(account.id, proc),
                                     {}, account.accessToken);
        return r.json().toArray();
    };
    const QJsonArray steps = stepRows();
    QStringList ids;
    QSet<QString> stamps;
    for (const QJsonValue &v : steps) {
        ids << v.toObject().value("id").toString();
        // The row of card 2 was written by the other device in its own request, so its time would
        // spoil the comparison below.
        if (!v.toObject().value("id").toString().startsWith(cards[2]))
            stamps.insert(v.toObject().value("updated_at").toString());
    }
    // A backfill gives ids by position, __1 and __2, where a whole-list push gives fresh ones.
    // Queueing the same backfill again therefore meets the same ids, which is what makes it
    // repeatable. Card 2 keeps just the other device's __9.
    EXPECT_EQ(ids, (QStringList{cards[0] + "__1", cards[0] + "__2", cards[1] + "__1", cards[1] + "__2", cards[2] + "__9",
                                cards[3] + "__1", cards[3] + "__2", cards[4] + "__1", cards[4] + "__2", cards[5] + "__1",
                                cards[5] + "__2"}));
    // Ten rows share one updated_at. Separate statements would have been stamped at different
    // times.
    EXPECT_EQ(stamps.size(), 1) << "the steps of five cards in one statement";
    const HttpResult procs = f->call("GET", QStringLiteral("/rest/v1/sync_procedures?select=id&user_id=eq.%1&id=like.%2-*").arg(account.id, proc),
                                     {}, account.accessToken);
    EXPECT_EQ(procs.json().toArray().size(), 6);

    // Queued again (a lost reply, a second sign-in): nothing is doubled, nothing overwritten.
    queueBackfill();
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    // updated_at is part of the comparison, so even rewriting a row with the same content would
    // show up here.
    EXPECT_EQ(stepRows(), steps);
}

TEST_F(CloudSync, WholeListsOfManyCardsGoOutTogetherAndEachCardKeepsItsChecks)
{
    // An import's step lists for six cards. Card 0 was written by this device before (its old steps
    // are retired); card 1 was changed by another device since; card 2's procedure was deleted
    // elsewhere; card 3 has no snapshot and another device wrote to it after this device's pull;
    // cards 4 and 5 are new. The refused cards fail alone, the others go out in one statement.
    runs = true;
    QStringList procs, cards;
    for (int i = 0; i < 6; ++i) {
        procs << QStringLiteral("%1-%2").arg(proc).arg(i);
        cards << procs[i] + "__" + surgeon;
    }
    // Both pushes go through this device's writers and leave wrote marks for cards 0 and 1. The
    // PATCH below then makes the mark of card 1 out of date, while that of card 0 still holds.
    runTask(writers->pushSteps(procs[0], surgeon, stepList({"Old A", "Old B"})));
    runTask(writers->pushSteps(procs[1], surgeon, stepList({"Mine"})));
    auto rowsOf = [&](const QString &p, bool liveOnly) {
        const HttpResult r = f->call("GET",
                                     QStringLiteral("/rest/v1/%1?select=id,step_text,deleted,updated_at&user_id=eq.%2&procedure_id=eq.%3%4&order=id.asc")
                                         .arg(kSteps, account.id, p, liveOnly ? QStringLiteral("&deleted=eq.false") : QString()),
                                     {}, account.accessToken);
        return r.json().toArray();
    };
    const QString theirs1 = rowsOf(procs[1], true)[0].toObject().value("id").toString();
    otherDevice("PATCH", QStringLiteral("/rest/v1/%1?user_id=eq.%2&id=eq.%3").arg(kSteps, account.id, theirs1),
                QJsonObject{{"step_text", "Edited there"}});
    otherDevice("POST", QStringLiteral("/rest/v1/sync_procedures?on_conflict=user_id,id"),
                QJsonObject{{"user_id", account.id}, {"id", procs[2]}, {"name", "Gone"}, {"deleted", true}});
    otherDevice("POST", QStringLiteral("/rest/v1/%1?on_conflict=user_id,id").arg(kSteps),
                QJsonObject{{"user_id", account.id}, {"id", cards[3] + "__7"}, {"procedure_id", procs[3]}, {"surgeon_id", surgeon},
                            {"step_text", "Theirs"}, {"step_number", 1024}});
    const qint64 theirsAt = msOf(rowsOf(procs[3], true)[0].toObject().value("updated_at"));
    // Written out here because setPulledMark uses the fixture's own cardId, while this mark
    // belongs to cards[3]. It lies one millisecond before the other device's row, so that row
    // counts as unseen.
    localStorage().setItem(pullWatermarkKey(account.id, {}) + "_cards_" + kSteps,
                           QString::fromUtf8(QJsonDocument(QJsonObject{{cards[3], cloudTimestamp(theirsAt - 1)}}).toJson()));

    makeDrain(writers);
    for (int i = 0; i < 6; ++i)
        queue("procedure_steps", "push",
              {{"procedureId", procs[i]}, {"surgeonId", surgeon}, {"steps", stepList({QStringLiteral("New %1").arg(i), "Close"})}});
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 0) << "written, or refused and told";
    // One notice each for cards 1, 2 and 3. The refusals are final, so those rows leave the queue
    // just as the written ones do.
    EXPECT_EQ(notices.size(), 3) << notices.join('\n').toStdString();
    EXPECT_EQ(notices.filter("on another device").size(), 3) << notices.join('\n').toStdString();

    auto texts = [](const QJsonArray &rows) {
        QStringList out;
        for (const QJsonValue &v : rows)
            out << v.toObject().value("step_text").toString();
        return out;
    };
    EXPECT_EQ(texts(rowsOf(procs[0], true)), (QStringList{"New 0", "Close"}));
    EXPECT_EQ(rowsOf(procs[0], false).size(), 4) << "the old steps retired, not removed";
    EXPECT_EQ(texts(rowsOf(procs[1], true)), QStringList{"Edited there"}) << "the other device's edit stands";
    EXPECT_TRUE(rowsOf(procs[2], false).isEmpty()) << "nothing written to a card removed elsewhere";
    EXPECT_EQ(texts(rowsOf(procs[3], true)), QStringList{"Theirs"});
    QSet<QString> stamps;
    // Two rows on each of the three accepted cards, six in all, must carry the same time, although
    // the refused cards 1 to 3 lay between them in the queue.
    for (int i : {0, 4, 5}) {
        const QJsonArray live = rowsOf(procs[i], true);
        EXPECT_EQ(texts(live), (QStringList{QStringLiteral("New %1").arg(i), "Close"}));
        for (const QJsonValue &v : live)
            stamps.insert(v.toObject().value("updated_at").toString());
    }
    EXPECT_EQ(stamps.size(), 1) << "the steps of three cards in one statement";

    // The next lists of those cards: this device's snapshots say what the cloud holds, so they go through.
    for (int i : {0, 4})
        queue("procedure_steps", "push", {{"procedureId", procs[i]}, {"surgeonId", surgeon}, {"steps", stepList({"Again"})}});
    // Card 0 has now been written three times and card 4 twice. Their marks must have been updated
    // by the joint write as well, or these pushes would be refused and add notices.
    runTask(drain->runOutboxTick());
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
    EXPECT_EQ(texts(rowsOf(procs[0], true)), QStringList{"Again"});
    EXPECT_EQ(texts(rowsOf(procs[4], true)), QStringList{"Again"});
    EXPECT_EQ(notices.size(), 3);
}

// One bad value makes the cloud refuse the whole joint statement. The fallback to single rows
// keeps the other four from being held up by it.
TEST_F(CloudSync, ARunTheCloudRefusesIsSentRowByRowSoOnlyTheBadRowStays)
{
    runs = true;
    makeDrain(writers);
    for (int i = 0; i < 5; ++i) {
        QJsonObject row{{"id", QStringLiteral("%1-%2").arg(proc).arg(i)}, {"name", "Knee"}};
        if (i == 3)
            row.insert("sort_order", 1e12); // past the cloud column's range: this row alone is refused
        queue("procedures", "insertMissing", {{"row", row}});
    }
    runTask(drain->runOutboxTick());
    ASSERT_EQ(db::getOutboxPendingCount(), 1);
    // Taking the first row is enough because the assertion above has made sure that just one is
    // left.
    const db::OutboxRow kept = db::outboxRowFrom(db::dbSelect(QStringLiteral("SELECT * FROM sync_outbox")).first());
    EXPECT_EQ(kept.dedupeKey, QStringLiteral("procedures:insertMissing:%1-3").arg(proc));
    // The failed joint send and the single send that followed count as one attempt for the row.
    // Unlike the write refused by row-level security, it stays pending.
    EXPECT_EQ(kept.attempts, 1);
    const HttpResult procs = f->call("GET", QStringLiteral("/rest/v1/sync_procedures?select=id&user_id=eq.%1&id=like.%2-*&order=id.asc").arg(account.id, proc),
                                     {}, account.accessToken);
    QStringList ids;
    for (const QJsonValue &v : procs.json().toArray())
        ids << v.toObject().value("id").toString();
    EXPECT_EQ(ids, (QStringList{proc + "-0", proc + "-1", proc + "-2", proc + "-4"}));
    EXPECT_EQ(drain->breaker().getState(), CircuitBreaker::State::Closed);
}
