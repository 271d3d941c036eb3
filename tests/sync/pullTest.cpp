// The pull: the step merge and the probe window as tables, and against the real stand-in over a
// throw-away PostgreSQL cluster: another device's edits of every entity arriving here, rows stamped
// behind this device's last pull, cards with unpushed edits left alone, procedures held back for a
// missing specialty, preferences routing, rich text sanitised, an incomplete run, single flight, tables
// of several pages, an edit made while the pull applies.
#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "db/outbox.h"
#include "db/settingsRepo.h"
#include "store/outboxPort.h"
#include "store/startup.h"
#include "support/logCapture.h"
#include "sync/cloudClient.h"
#include "sync/localWrites.h"
#include "sync/pullEngine.h"
#include "sync/pullMerge.h"
#include "sync/pushWriters.h"
#include "sync/syncEngine.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

// ---- Step merge -----------------------------------------------------------------------------------

namespace {

// Fills in the text alone and leaves the other three values empty or false, so two contents made
// here differ exactly when their texts do.
StepContent content(const QString &text) { return {text, {}, false, false}; }

// One row of the merge table. A cloud step is given as id, order and content; a local step as row
// id, step number, cloud id, cloud order and content, with an empty cloud id and no order for a
// step that has never been matched to the cloud.
struct MergeCase {
    const char *name;
    QList<CloudStep> cloud;
    QList<LocalStep> local;
    bool complete;
    // Expected: the final (step_number -> local id or "new:<cloud id>"), the deleted ids, whether a shift ran.
    QMap<qint64, QString> after;
    // Compared as a list, so the order of the deletions counts as well.
    QList<qint64> deleted;
    bool shifted;
    bool leftAlone;
};

// Applies a plan to the local rows as the vault would, checking that no two rows ever share a number.
QMap<qint64, QString> applyPlan(const StepMergePlan &plan, QList<LocalStep> local, bool *clash)
{
    QMap<qint64, qint64> numberOf; // id -> number
    for (const LocalStep &l : local)
        numberOf.insert(l.id, l.stepNumber);
    // Looks for two live rows with the same number. It can set the flag but never clears it, so a
    // clash that a later step would undo is still reported.
    auto check = [&] {
        QSet<qint64> seen;
        for (qint64 n : numberOf)
            if (seen.contains(n))
                *clash = true;
            else
                seen.insert(n);
    };
    // The shift counts as one update: the numbers are checked after the whole batch and not
    // between its rows.
    for (qint64 id : plan.shiftIds)
        numberOf[id] += plan.shiftBy;
    check();
    // New rows have no local id yet, so they get -1, -2 and so on, which cannot meet the positive
    // ids used in the table.
    qint64 next = -1;
    QMap<qint64, QString> names;
    // The order of the writes matters, so the check runs after each one. In the swap case, moving
    // row 11 to number 1 while row 10 still holds 1 would be caught here, which is why that case
    // expects a shift first.
    for (const StepWrite &w : plan.writes) {
        // A local id of 0 means there is no row to reuse, so the write inserts one.
        const qint64 id = w.localId ? w.localId : next--;
        numberOf[id] = w.position;
        if (!w.localId)
            names.insert(id, "new:" + w.cloudId);
        check();
    }
    // Deletions come after the writes, so a leftover row still occupies its number while cloud
    // steps are being placed. With row 11 at number 2 and new step c3 bound for 2, the plan has to
    // shift first even though row 11 is about to go.
    for (qint64 id : plan.deleteIds)
        numberOf.remove(id);
    // As with the shift, the renumbering is judged by its end state and may pass through equal
    // numbers on the way.
    for (const auto &[id, n] : plan.renumber)
        numberOf[id] = n;
    check();
    QMap<qint64, QString> out;
    // Turns the map round into number to label: "new:c3" for an inserted row, "10" for an existing
    // one. Two rows with one number would collapse into one entry here, so the result alone cannot
    // show a clash and the separate flag is needed.
    for (auto it = numberOf.begin(); it != numberOf.end(); ++it)
        out.insert(it.value(), names.value(it.key(), QString::number(it.key())));
    return out;
}

} // namespace

TEST(StepMerge, Table)
{
    // Cloud orders have gaps while local numbers run from 1 without any: orders 1024 and 1536
    // become steps 1 and 2. The cases with the row "gone" come in pairs, a complete and an
    // incomplete read of the same lists, because only a complete read proves that a missing step
    // was deleted.
    const QList<MergeCase> cases = {
        {"identical lists are left alone",
         {{"c1", 1024, content("A")}, {"c2", 2048, content("B")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "c2", 2048, content("B")}},
         true, {{1, "10"}, {2, "11"}}, {}, false, true},
        {"two steps swapped elsewhere are swapped here without a clash",
         {{"c1", 2048, content("A")}, {"c2", 1024, content("B")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "c2", 2048, content("B")}},
         true, {{1, "11"}, {2, "10"}}, {}, true, false},
        {"a local step without a cloud id and the same text is adopted, not duplicated",
         {{"c1", 1024, content("A")}, {"c2", 2048, content("New")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "", std::nullopt, content("New")}},
         true, {{1, "10"}, {2, "11"}}, {}, false, false},
        {"a new cloud step at a used position pushes the local leftover out first",
         {{"c1", 1024, content("A")}, {"c3", 1536, content("Between")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "gone", 2048, content("B")}},
         true, {{1, "10"}, {2, "new:c3"}}, {11}, true, false},
        {"after an incomplete read leftovers stay, numbered after the cloud steps",
         {{"c1", 1024, content("A")}, {"c3", 1536, content("Between")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "gone", 2048, content("B")}},
         false, {{1, "10"}, {2, "new:c3"}, {3, "11"}}, {}, true, false},
        {"an incomplete read with nothing changed deletes nothing",
         {{"c1", 1024, content("A")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "gone", 2048, content("B")}},
         false, {{1, "10"}, {2, "11"}}, {}, false, true},
        {"a step removed elsewhere goes after a complete read",
         {{"c1", 1024, content("A")}},
         {{10, 1, "c1", 1024, content("A")}, {11, 2, "gone", 2048, content("B")}},
         true, {{1, "10"}}, {11}, false, false},
        {"an edited text keeps its row",
         {{"c1", 1024, content("A (edited)")}},
         {{10, 1, "c1", 1024, content("A")}},
         true, {{1, "10"}}, {}, false, false},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const StepMergePlan plan = planStepMerge(c.cloud, c.local, c.complete);
        EXPECT_EQ(plan.leaveAlone, c.leftAlone);
        // Only whether a shift happens is fixed; its size is left to the planner, and the clash
        // check decides whether it was large enough.
        EXPECT_EQ(plan.shiftBy > 0, c.shifted);
        EXPECT_EQ(plan.deleteIds, c.deleted);
        bool clash = false;
        // The plan is applied even where it says to leave the rows alone, so such a plan must also
        // have no effect when carried out.
        EXPECT_EQ(applyPlan(plan, c.local, &clash), c.after);
        EXPECT_FALSE(clash);
    }
    // Adopted and moved rows get the cloud's keys; an edited text is marked for rewriting.
    const StepMergePlan adopted = planStepMerge({{"c9", 5000, content("X")}}, {{7, 1, "", std::nullopt, content("X")}}, true);
    // Row 7 has no cloud id but the same text as c9, so it is matched by text and takes over the
    // cloud's id and order. Its text is unchanged and need not be rewritten.
    ASSERT_EQ(adopted.writes.size(), 1);
    EXPECT_EQ(adopted.writes[0].cloudId, "c9");
    EXPECT_EQ(adopted.writes[0].cloudOrder, 5000);
    EXPECT_FALSE(adopted.writes[0].textChanged);
    const StepMergePlan edited = planStepMerge({{"c1", 1024, content("A2")}}, {{10, 1, "c1", 1024, content("A")}}, true);
    ASSERT_EQ(edited.writes.size(), 1);
    // Here the id and the order match and only the text differs, which must be enough to produce a
    // write.
    EXPECT_TRUE(edited.writes[0].textChanged);
}

TEST(CardWindowProbe, Table)
{
    const QString cutoff = "2026-01-01T10:00:00.000Z", newest = "2026-01-01T10:01:00.000Z";
    // The values are the cutoff, the row count, the newest row's time, when this window was first
    // seen in milliseconds, and whether it is confirmed.
    const CardWindow confirmed{cutoff, 3, newest, 1000, true};
    const CardWindow fresh{cutoff, 3, newest, 1000, false};
    // No rows means no newest time either, so that text is empty.
    const CardWindow empty{cutoff, 0, "", 1000, false};
    struct Case {
        const char *name;
        // Without a value there is nothing to compare with, so the table has to be read.
        std::optional<CardWindow> saved;
        ProbeResult probe;
        bool retry;
        bool unchanged;
    };
    // A window counts as unchanged when cutoff, count and newest time all match, it is confirmed
    // or empty, and no card waits for a retry. The count matters by itself: when a row leaves the
    // window, going from 3 to 2, the newest time can stay the same. Times are compared as
    // instants, so "10:00:00Z" equals "10:00:00.000Z".
    const QList<Case> cases = {
        {"no saved window", std::nullopt, {cutoff, 3, newest}, false, false},
        {"confirmed and the same", confirmed, {cutoff, 3, newest}, false, true},
        {"same text in another time form", confirmed, {"2026-01-01T10:00:00Z", 3, "2026-01-01T10:01:00Z"}, false, true},
        {"not yet confirmed", fresh, {cutoff, 3, newest}, false, false},
        {"an empty window needs no confirmation", empty, {cutoff, 0, ""}, false, true},
        {"a new row", confirmed, {cutoff, 4, "2026-01-01T10:02:00.000Z"}, false, false},
        {"a row gone from the window", confirmed, {cutoff, 2, newest}, false, false},
        {"a card waiting for a retry", confirmed, {cutoff, 3, newest}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windowUnchanged(c.saved, c.probe, c.retry), c.unchanged);
    }
    // The window is confirmed once it has stayed the same for 60 s.
    const CardWindow first = nextWindow(std::nullopt, {cutoff, 3, newest}, 10'000);
    // A first sighting only starts the clock, at the time passed in.
    EXPECT_EQ(first.firstSeenAt, 10'000);
    EXPECT_FALSE(first.confirmed);
    // 69,999 less 10,000 is 59,999 ms, one short of the minute.
    EXPECT_FALSE(nextWindow(first, {cutoff, 3, newest}, 69'999).confirmed);
    // At 70,000 exactly 60,000 ms have passed, so the limit itself already confirms.
    const CardWindow later = nextWindow(first, {cutoff, 3, newest}, 70'000);
    EXPECT_TRUE(later.confirmed);
    // Confirming keeps the first sighting's time and does not restart the clock.
    EXPECT_EQ(later.firstSeenAt, 10'000);
    // The count went from 3 to 4, so this is a different window: the confirmation is dropped and
    // the minute starts again at 80,000.
    const CardWindow changed = nextWindow(later, {cutoff, 4, newest}, 80'000);
    EXPECT_FALSE(changed.confirmed);
    EXPECT_EQ(changed.firstSeenAt, 80'000);
    // The window is kept as JSON between pulls, so the first sighting must survive the round trip
    // or the minute would never be completed.
    EXPECT_EQ(CardWindow::fromJson(later.toJson())->firstSeenAt, 10'000);
}

// ---- Installed in the program ---------------------------------------------------------------------

TEST(PullPorts, TheEngineFillsTheStartUpsPullPortsAndItsNoticesReachTheStore)
{
    // With sync switched off below, nothing in this test needs an answer from this loopback
    // address.
    CloudClient client("http://127.0.0.1:9", "anon", CloudClient::Options{false, false, true});
    WriterPorts wp;
    wp.client = &client;
    wp.syncEnabled = [] { return false; };
    SyncEngine engine(wp);
    // Both ports come from the same engine: the pull is driven through one, and its notices leave
    // through the other.
    store::PullPort &pull = engine.pullPort();
    store::OutboxPort &outbox = engine.outboxPort();
    EXPECT_FALSE(pull.isPullRunning());
    QStringList told;
    // The message is optional; an absent one is recorded as an empty text so that the call itself
    // would still be seen.
    outbox.onRemovedElsewhere([&](const std::optional<QString> &m) { told << m.value_or(""); });
    engine.pull().tell("held back");
    EXPECT_EQ(told, QStringList{"held back"});
    QStringList statuses;
    pull.setSyncStatusCallback([&](const QString &s, std::optional<int>) { statuses << s; });
    // With sync off the pull does nothing and answers at once.
    std::optional<store::PullOutcome> outcome;
    // No event loop runs between this call and the assertion, so the callback has to be called
    // before pullAll returns.
    pull.pullAll("someone", [&](store::PullOutcome o) { outcome = o; });
    ASSERT_TRUE(outcome.has_value());
    // Being switched off is neither a stop nor an error, and no status is reported for it.
    EXPECT_FALSE(outcome->stopped || outcome->error);
    EXPECT_TRUE(statuses.isEmpty());
}

// ---- Bad input from the cloud ---------------------------------------------------------------------

namespace {

// A loopback server that answers every request with the same table page.
class ScriptedCloud {
public:
    explicit ScriptedCloud(QByteArray body) : body_(std::move(body))
    {
        // Port 0 lets the system choose a free port, which url() then reads back, so parallel test
        // runs do not compete for one.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in pieces. What has come so far is kept as a property
                    // on the socket, so each connection collects its own, and the answer waits for
                    // the blank line that ends the headers.
                    const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
                    socket->setProperty("request", request);
                    if (!request.contains("\r\n\r\n"))
                        return;
                    // The content range announces rows 0 to 2 of 3, which matches the three
                    // elements of the test's body, so one page is the whole table.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Range: 0-2/3\r\nContent-Length: " +
                                  QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
                    // Closes once the written bytes have gone out; the disconnected signal below
                    // then frees the socket.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

private:
    QTcpServer server_;
    QByteArray body_;
};

// Adds nothing to the vault fixture; it gives the test below a suite name of its own.
class PullBadInput : public bc::test::VaultTest {};

} // namespace

TEST_F(PullBadInput, MalformedRowsUnknownColumnsAndHtmlAreSkippedOrSanitisedAndThePullGoesOn)
{
    openPersonalVault("acct-bad");
    // Three elements: a number, an object without an id, and a usable row with one unknown column
    // and a script in its notes. The server sends the same page for every table, so this row is
    // also read as other kinds of record, which the last log checks rely on.
    ScriptedCloud cloud(R"([5, {"name": "no id"}, {"id": "bad-spec", "name": "Odd", "sort_order": 1, "surprise": "x",
        "notes": "<p>ok</p><script>alert(1)</script>", "updated_at": "2026-01-01T00:00:00.000Z"}])");
    setConfigOverride(cfg::cloudUrl, cloud.url());
    CloudClient client(cloud.url(), "anon", CloudClient::Options{false, false, true});
    PullPorts p;
    p.client = &client;
    p.syncEnabled = [] { return true; };
    // An empty workspace id selects the personal scope.
    p.workspaceId = [] { return QString(); };
    auto engine = PullEngine::create(p);
    QStringList statuses;
    engine->setSyncStatusCallback([&](const QString &s, std::optional<int>) { statuses << s; });
    test::LogCapture logs;
    // The scripted server lives on this same thread, so it can answer only while runTask keeps
    // events moving.
    const PullResult r = runTask(engine->pull("acct-bad"));
    // Rows that cannot be used are logged and skipped; they do not turn the run into a failed one,
    // and the status still ends at "synced".
    EXPECT_FALSE(r.error.has_value()) << r.error.value_or("").toStdString();
    EXPECT_EQ(statuses.last(), "synced") << logs.lines().join("\n").toStdString();
    EXPECT_TRUE(logs.contains("sync_subspecialties: skipped a row that is not an object"));
    EXPECT_TRUE(logs.contains("sync_subspecialties: skipped a row without a valid id"));
    EXPECT_TRUE(logs.contains("sync_subspecialties: ignored unknown column surprise"));
    // The good row is stored although two unusable ones came before it on the same page.
    EXPECT_EQ(db::dbSelect("SELECT name FROM subspecialties WHERE id = 'bad-spec'").value(0).text("name"), "Odd");
    // The same row read as a library section: its HTML is sanitised with a log line.
    EXPECT_TRUE(logs.contains("sync_procedure_shared: ignored unknown column name"));
    EXPECT_TRUE(logs.contains("sync_custom_sections: sanitised HTML in notes of bad-spec"));
    clearConfigOverrides();
}

// ---- Against the stand-in -------------------------------------------------------------------------

namespace {

// Makes steps in the form the writers take, with no comment and no flags. The position in the list
// is the order of the steps, since no number is given.
QJsonArray stepList(const QStringList &texts)
{
    QJsonArray out;
    for (const QString &t : texts)
        out.append(QJsonObject{{"step_text", t}, {"comment", ""}, {"is_critical", 0}, {"is_highlighted", 0}});
    return out;
}

// Two devices on one account: "other" and its writers put rows in the cloud, "client" and its
// engine pull them into the local vault. Callbacks from the engine are collected in the fields,
// where the tests read them.
class PullCloud : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        // A fatal failure in SetUp keeps the test body from running, so no test starts without a
        // cloud.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        // The cloud is shared between tests, so each one gets its own account, and the random tag
        // below gives its ids a different ending.
        account = f->createAccount("pull");
        openPersonalVault(account.id);
        // The other device: its own client and writers, same account.
        other = signedIn();
        WriterPorts wp;
        wp.client = other.get();
        wp.syncEnabled = [] { return true; };
        // Both devices work in the personal scope, which the empty workspace id stands for.
        wp.workspaceId = [] { return QString(); };
        wp.hasVaultKey = [] { return false; };
        writers = std::make_shared<PushWriters>(wp);
        // This device.
        client = signedIn();
        engine = makeEngine(client.get());
        tag = QUuid::createUuid().toString(QUuid::Id128).left(6);
        spec = "spec-" + tag;
        proc = "proc-" + tag;
        surgeon = "surg-" + tag;
        // Procedure and surgeon ids joined by two underscores make the card key. The tests compare
        // it with the keys in the saved marks and build pending-change keys from it, so the form
        // has to match the engine's.
        card = proc + "__" + surgeon;
    }
    void TearDown() override
    {
        // The engine and the writers hold plain pointers to their clients and are released first.
        // The vault's own teardown comes last, when nothing here uses the database any more.
        engine.reset();
        writers.reset();
        clearConfigOverrides();
        VaultTest::TearDown();
    }
    // Each call makes a separate client from the same saved session, so the two devices share an
    // account but no client object.
    std::unique_ptr<CloudClient> signedIn() const
    {
        auto c = std::make_unique<CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
        c->setSession(CloudSession::fromJson(account.session));
        return c;
    }
    // The callbacks capture this fixture, so an engine made here must not be used after the
    // fixture is gone.
    std::shared_ptr<PullEngine> makeEngine(CloudClient *c)
    {
        PullPorts p;
        p.client = c;
        p.syncEnabled = [] { return true; };
        p.workspaceId = [] { return QString(); };
        p.syncedSettingPulled = [this](const QString &name, const QString &value) { settings.insert(name, value); };
        p.setTheme = [this](const QString &v) { theme = v; };
        auto e = PullEngine::create(p);
        e->onNotice([this](const QString &m) { notices << m; });
        e->setSyncStatusCallback([this](const QString &s, std::optional<int> progress) {
            statuses << s;
            // Some status reports carry no progress; only real numbers are kept, so the list can
            // be checked for order.
            if (progress)
                progresses << *progress;
        });
        return e;
    }
    // Uses whichever engine is set at the moment, so a test can replace the engine and go on
    // calling this.
    PullResult pull() { return runTask(engine->pull(account.id)); }

    // A card on the other device: specialty, procedure, surgeon.
    void seedCardElsewhere()
    {
        // The specialty goes first because a procedure names it as its parent, and a procedure
        // without its specialty is not filed on the pulling device.
        runTask(writers->pushSubspecialty({{"id", spec}, {"name", "Spec " + tag}, {"sort_order", 5}}));
        runTask(writers->pushProcedure({{"id", proc}, {"subspecialty_id", spec}, {"name", "Proc " + tag}, {"cpt_codes", "[\"27447\"]"}}));
        runTask(writers->pushSurgeon({{"id", surgeon}, {"name", "Dr " + tag}}));
    }
    db::Rows local(const QString &sql, const QVariantList &params = {}) const { return db::dbSelect(sql, params); }
    // The steps of this test's card in local order. Values are decrypted first, so the same
    // comparison works with and without a vault key.
    QStringList localSteps() const
    {
        QStringList out;
        for (const db::Row &r : local("SELECT step_text FROM procedure_steps WHERE procedure_id = ? AND surgeon_id = ? ORDER BY step_number",
                                      {proc, surgeon}))
            out << db::decryptValue(r.value("step_text")).toString();
        return out;
    }
    std::optional<QString> stored(const QString &key) const { return localStorage().getItem(key); }
    // The watermark key of the personal scope. The marks of a single table use the same key with
    // "_grp_", "_cards_" or "_win_" and the table name added.
    QString w() const { return pullWatermarkKey(account.id, {}); }
    // A failed assertion leaves only this helper: the failure is recorded, but the calling test
    // carries on.
    void sql(const QString &text) const { ASSERT_EQ(runSql(f->dbUrl(), text), QString()); }

    CloudFixture *f = nullptr;
    TestAccount account;
    // The clients are declared before the writers and the engine, so they are destroyed after the
    // objects that point to them.
    std::unique_ptr<CloudClient> other, client;
    std::shared_ptr<PushWriters> writers;
    std::shared_ptr<PullEngine> engine;
    QStringList notices, statuses;
    QList<int> progresses;
    QHash<QString, QString> settings;
    QString theme;
    QString tag, spec, proc, surgeon, card;
};

} // namespace

TEST_F(PullCloud, EveryEntityEditedOnAnotherDeviceArrivesHereAndEditsFollow)
{
    // The key must be ready before the pull, because this test expects clinical text to be
    // encrypted as it is stored.
    db::setVaultKey(account.id);
    db::waitForVaultKey();
    runTask(db::vaultKeyReady());
    seedCardElsewhere();
    // One field carries markup that has to be removed and the other is plain text that has to come
    // through unchanged.
    runTask(writers->pushSharedContent(proc, {{"overview", "<p>Overview</p><script>alert(1)</script>"}, {"indications", "Pain"}}));
    runTask(writers->pushSurgeonSubspecialties(surgeon, {spec}));
    runTask(writers->pushOverride(proc, surgeon, {{"setup", "<b>Supine</b><img src=x onerror=alert(1)>"}, {"glove_size", "7.5"}, {"tourniquet", 1}}));
    runTask(writers->pushSteps(proc, surgeon, stepList({"Incise", "Retract", "Close"})));
    runTask(writers->pushImplants(proc, surgeon, QJsonArray{QJsonObject{{"implant_name", "Stem"}, {"size", "12"}, {"detail", "cemented"}, {"sort_order", 0}}}));
    runTask(writers->pushInstruments(proc, surgeon, QJsonArray{QJsonObject{{"name", "Retractor " + tag}, {"category", "Ortho"}, {"vendor", "V"}, {"notes", ""}, {"sort_order", 0}}}));
    runTask(writers->pushCustomSection({{"id", "cs-" + tag}, {"name", "Evidence"}, {"notes", "<p>n</p>"}}));
    runTask(writers->pushNoteSection({{"id", "ns-" + tag}, {"name", "Notes"}}));
    runTask(writers->pushNotePage({{"id", "np-" + tag}, {"section_id", "ns-" + tag}, {"title", "Page"}, {"content", "{\"doc\":1}"}}));
    runTask(writers->pushMedia({{"id", "m-" + tag}, {"procedure_id", proc}, {"surgeon_id", surgeon}, {"storage_path", "u/p.png"}, {"file_name", "p.png"}, {"context", "procedure"}}));
    runTask(writers->pushDocumentAnnotation({{"id", "da-" + tag}, {"cloudMediaId", "m-" + tag}, {"type", "highlight"}, {"page", 2}, {"text", "mark"}}));
    runTask(writers->pushOrSession({{"id", "41"}, {"procedure_id", proc}, {"surgeon_id", surgeon}, {"started_at", "2026-01-01T10:00:00Z"}, {"steps_done", "[1]"}}));
    // The three preferences take three routes: a known device key, a synced setting recognised by
    // its "bramblecrest_setting_" prefix, and a key that a pull must not accept.
    runTask(writers->pushPreference("bramblecrest_theme", "dark"));
    runTask(writers->pushPreference("bramblecrest_setting_oe_email", "me@example.org"));
    runTask(writers->pushPreference("bramblecrest_vault_salt", "attacker-salt"));
    // Read before the pull, so the check afterwards compares with this device's own value, whether
    // or not there was one.
    const std::optional<QString> salt = stored(db::VAULT_SALT_KEY);

    test::LogCapture logs;
    const PullResult first = pull();
    EXPECT_FALSE(first.stopped);
    EXPECT_FALSE(first.error.has_value()) << first.error.value_or("").toStdString();
    EXPECT_EQ(statuses.last(), "synced");
    EXPECT_EQ(progresses.last(), 100);
    // Progress may repeat a value but never goes back.
    EXPECT_TRUE(std::is_sorted(progresses.begin(), progresses.end()));

    EXPECT_EQ(local("SELECT name FROM subspecialties WHERE id = ?", {spec}).value(0).text("name"), "Spec " + tag);
    EXPECT_EQ(local("SELECT cpt_codes FROM procedures WHERE id = ?", {proc}).value(0).text("cpt_codes"), "[\"27447\"]");
    EXPECT_EQ(local("SELECT name FROM surgeons WHERE id = ?", {surgeon}).value(0).text("name"), "Dr " + tag);
    EXPECT_EQ(local("SELECT COUNT(*) AS n FROM surgeon_subspecialties WHERE surgeon_id = ?", {surgeon}).value(0).value("n").toInt(), 1);
    // Clinical text is stored encrypted; rich text is sanitised before it is stored.
    const db::Row shared = local("SELECT overview, indications FROM procedure_shared WHERE procedure_id = ?", {proc}).value(0);
    // Checked on the raw column, since decrypted text alone would not show how it was stored.
    EXPECT_TRUE(db::isEncryptedValue(shared.value("overview")));
    // Only the beginning is compared, so the test does not depend on what the sanitiser leaves
    // where the script stood.
    EXPECT_TRUE(db::decryptValue(shared.value("overview")).toString().startsWith("<p>Overview</p>"));
    EXPECT_FALSE(db::decryptValue(shared.value("overview")).toString().contains("script"));
    EXPECT_EQ(db::decryptValue(shared.value("indications")).toString(), "Pain");
    const db::Row cardRow = local("SELECT setup, glove_size, tourniquet FROM procedure_overrides WHERE procedure_id = ? AND surgeon_id = ?", {proc, surgeon}).value(0);
    EXPECT_TRUE(db::decryptValue(cardRow.value("setup")).toString().startsWith("<b>Supine</b>"));
    EXPECT_FALSE(db::decryptValue(cardRow.value("setup")).toString().contains("onerror"));
    EXPECT_EQ(cardRow.text("glove_size"), "7.5");
    EXPECT_EQ(cardRow.value("tourniquet").toInt(), 1);
    EXPECT_TRUE(logs.contains("sanitised HTML in setup"));
    EXPECT_EQ(localSteps(), (QStringList{"Incise", "Retract", "Close"}));
    EXPECT_TRUE(db::isEncryptedValue(local("SELECT step_text FROM procedure_steps WHERE procedure_id = ?", {proc}).value(0).value("step_text")));
    const db::Row implant = local("SELECT implant_name, size, cloud_id FROM implants WHERE procedure_id = ?", {proc}).value(0);
    EXPECT_EQ(db::decryptValue(implant.value("implant_name")).toString(), "Stem");
    EXPECT_FALSE(implant.text("cloud_id").isEmpty());
    EXPECT_EQ(local("SELECT i.name FROM procedure_instruments pi JOIN instruments i ON i.id = pi.instrument_id WHERE pi.procedure_id = ?", {proc})
                  .value(0).text("name"), "Retractor " + tag);
    EXPECT_EQ(local("SELECT notes FROM custom_sections WHERE id = ?", {"cs-" + tag}).value(0).text("notes"), "<p>n</p>");
    EXPECT_EQ(local("SELECT name FROM note_sections WHERE id = ?", {"ns-" + tag}).size(), 1);
    EXPECT_EQ(db::decryptValue(local("SELECT content FROM note_pages WHERE id = ?", {"np-" + tag}).value(0).value("content")).toString(), "{\"doc\":1}");
    // Media and annotations are looked up by their cloud id, which the local row keeps in a column
    // of its own. The session below was pushed with the id "41" as text and is found under the
    // number 41.
    const db::Rows media = local("SELECT id, cloud_id, storage_path FROM media WHERE cloud_id = ?", {"m-" + tag});
    ASSERT_EQ(media.size(), 1);
    EXPECT_EQ(local("SELECT text FROM document_annotations WHERE cloud_id = ?", {"da-" + tag}).value(0).text("text"), "mark");
    EXPECT_EQ(local("SELECT steps_done FROM or_sessions WHERE id = 41").value(0).text("steps_done"), "[1]");
    // Preferences: only known keys reach the device store; the synced setting goes to the vault and the store.
    EXPECT_EQ(stored("bramblecrest_theme"), "dark");
    EXPECT_EQ(theme, "dark");
    EXPECT_EQ(db::getSetting("oe_email"), "me@example.org");
    // The setting has two destinations, the vault and the callback that tells the store; either
    // could fail without the other.
    EXPECT_EQ(settings.value("oe_email"), "me@example.org");
    EXPECT_EQ(stored(db::VAULT_SALT_KEY), salt) << "an unknown preference never reaches the device store";
    EXPECT_TRUE(logs.contains("skipped unknown preference bramblecrest_vault_salt"));
    // Marks: the scope watermark and each card group's.
    ASSERT_TRUE(stored(w()).has_value());
    EXPECT_TRUE(stored(w() + "_grp_sync_procedure_steps").has_value());
    // This mark is a JSON object with one member for each card, so cards of the same table can be
    // tracked separately.
    EXPECT_TRUE(QJsonDocument::fromJson(stored(w() + "_cards_sync_procedure_steps")->toUtf8()).object().contains(card));

    // Edits elsewhere arrive by the next (incremental) pull.
    runTask(writers->pushSubspecialty({{"id", spec}, {"name", "Renamed " + tag}, {"sort_order", 5}}));
    // From Incise, Retract, Close to Close, Incise, Dress: one edit that reorders two steps,
    // removes one and adds one, so the merge has to move, delete and insert on the same card.
    runTask(writers->pushSteps(proc, surgeon, stepList({"Close", "Incise", "Dress"})));
    runTask(writers->pushImplants(proc, surgeon, QJsonArray{QJsonObject{{"implant_name", "Stem"}, {"size", "14"}, {"detail", "cemented"}, {"sort_order", 0}}}));
    // An empty list is pushed on purpose here, with the last option set to true; the test of the
    // incomplete run empties its steps in the same way.
    runTask(writers->pushInstruments(proc, surgeon, {}, PushOptions{false, std::nullopt, std::nullopt, true}));
    runTask(writers->softDelete("sync_media", "m-" + tag));
    runTask(writers->pushOverride(proc, surgeon, {{"setup", "Lateral"}, {"glove_size", "8"}}));
    // The first pull's lines are dropped, so the incremental line checked next can only come from
    // the second.
    logs.clear();
    EXPECT_FALSE(pull().error.has_value());
    EXPECT_TRUE(logs.contains("incremental pull, changes since"));
    EXPECT_EQ(local("SELECT name FROM subspecialties WHERE id = ?", {spec}).value(0).text("name"), "Renamed " + tag);
    EXPECT_EQ(localSteps(), (QStringList{"Close", "Incise", "Dress"}));
    EXPECT_EQ(db::decryptValue(local("SELECT size FROM implants WHERE procedure_id = ?", {proc}).value(0).value("size")).toString(), "14");
    EXPECT_EQ(local("SELECT COUNT(*) AS n FROM procedure_instruments WHERE procedure_id = ?", {proc}).value(0).value("n").toInt(), 0)
        << "an emptied case cart is emptied here";
    EXPECT_TRUE(local("SELECT id FROM media WHERE cloud_id = ?", {"m-" + tag}).isEmpty());
    EXPECT_EQ(db::decryptValue(local("SELECT setup FROM procedure_overrides WHERE procedure_id = ?", {proc}).value(0).value("setup")).toString(), "Lateral");

    // Nothing new: applying the same window again changes nothing.
    const int steps = local("SELECT COUNT(*) AS n FROM procedure_steps").value(0).value("n").toInt();
    // The third pull has nothing new to bring. The count covers the whole steps table, so a row
    // duplicated under another card would show up too.
    EXPECT_FALSE(pull().error.has_value());
    EXPECT_EQ(localSteps(), (QStringList{"Close", "Incise", "Dress"}));
    EXPECT_EQ(local("SELECT COUNT(*) AS n FROM procedure_steps").value(0).value("n").toInt(), steps);
}

TEST_F(PullCloud, RowsStampedBehindTheLastPullAreNotLost)
{
    // This device's clock runs two minutes behind the server's.
    fake.set(QDateTime::currentMSecsSinceEpoch() - 120'000);
    // The clock was set two minutes back before this first pull, so the saved watermark cannot
    // simply be taken from local time without losing rows.
    seedCardElsewhere();
    runTask(writers->pushSteps(proc, surgeon, stepList({"One"})));
    ASSERT_FALSE(pull().error.has_value());
    // Parsed back to milliseconds, because the late time below is worked out from it.
    const qint64 watermark = cloudTimeMs(*stored(w()));
    ASSERT_GT(watermark, 0);

    // Rows that reach the cloud after this pull but carry a time up to 2 minutes before its watermark
    // (a write committed late): a plain table and a card-group table.
    runTask(writers->pushSurgeon({{"id", surgeon + "-late"}, {"name", "Late"}}));
    runTask(writers->pushSteps(proc, surgeon, stepList({"One", "Two (late)"})));
    // 90 seconds before the watermark, inside the two minutes that must be tolerated. A pull
    // asking only for rows newer than its watermark would never see them.
    const QString behind = cloudTimestamp(watermark - 90'000);
    // (The server's stamp trigger is bypassed for this session, as a transaction begun earlier would.)
    sql(QStringLiteral("SET session_replication_role = replica; "
                       "UPDATE sync_surgeons SET updated_at = '%1' WHERE user_id = '%2' AND id = '%3-late'; "
                       "UPDATE sync_procedure_steps SET updated_at = '%1' WHERE user_id = '%2'")
            .arg(behind, account.id, surgeon));
    // Moves this device's clock forward a little, so the second pull does not run at the same
    // instant as the first.
    fake.advance(5000);
    ASSERT_FALSE(pull().error.has_value());
    // The plain table and the card table are checked separately because they keep separate marks.
    EXPECT_EQ(local("SELECT name FROM surgeons WHERE id = ?", {surgeon + "-late"}).value(0).text("name"), "Late");
    EXPECT_EQ(localSteps(), (QStringList{"One", "Two (late)"}));
}

TEST_F(PullCloud, CardsWithUnpushedEditsKeepTheirRowsAndTheirTableMarks)
{
    seedCardElsewhere();
    runTask(writers->pushSteps(proc, surgeon, stepList({"A", "B"})));
    ASSERT_FALSE(pull().error.has_value());
    // Saved for comparison: the mark must have the same value after a pull that had to pass over
    // the card.
    const std::optional<QString> group = stored(w() + "_grp_sync_procedure_steps");

    // This device edits the steps (queued, not pushed yet); another device edits them too.
    db::dbExecute("UPDATE procedure_steps SET step_text = 'mine' WHERE procedure_id = ? AND step_number = 1", {proc});
    // The queued push names the same procedure and surgeon, which is how the pull can tell that
    // this card has local work waiting.
    store::storeOutboxEntry("procedure_steps", "push", {{"userId", account.id}, {"procedureId", proc}, {"surgeonId", surgeon}, {"steps", stepList({"mine", "B"})}});
    // The other device changes a text and also adds a third step, so a partial overwrite would
    // show in the number of steps as well as in the words.
    runTask(writers->pushSteps(proc, surgeon, stepList({"theirs", "B", "C"})));
    // The store's test of unsaved edits counts too.
    runTask(writers->pushImplants(proc, surgeon, QJsonArray{QJsonObject{{"implant_name", "Plate"}, {"sort_order", 0}}}));
    // The steps are protected by the queued entry and the implants by this test function, so both
    // sources are covered in one pull. The key reads table, "push", card.
    engine->setPendingChangeTester([this](const QString &key) { return key == "implants:push:" + card; });

    ASSERT_FALSE(pull().error.has_value());
    EXPECT_EQ(localSteps(), (QStringList{"mine", "B"}));
    EXPECT_EQ(stored(w() + "_grp_sync_procedure_steps"), group) << "the table's mark waits for the push";
    // The plate is in the cloud and this device has none, yet it must not arrive while the card
    // counts as edited here.
    EXPECT_TRUE(local("SELECT id FROM implants WHERE procedure_id = ?", {proc}).isEmpty());
    // Passing over a card with local edits is normal, so the run still ends as synced.
    EXPECT_EQ(statuses.last(), "synced");
}

TEST_F(PullCloud, ACardEditedHereWhileThePullAppliesKeepsTheEdit)
{
    seedCardElsewhere();
    // The same procedure under a second surgeon makes a second card in the same table.
    const QString surgeon2 = surgeon + "-2", card2 = proc + "__" + surgeon2;
    runTask(writers->pushSurgeon({{"id", surgeon2}, {"name", "Dr Two " + tag}}));
    runTask(writers->pushSteps(proc, surgeon, stepList({"A"})));
    runTask(writers->pushSteps(proc, surgeon2, stepList({"B"})));
    // Both cards must already exist here, or the edit made during the next pull would find no row
    // to change.
    ASSERT_FALSE(pull().error.has_value());
    // Another device edits both cards.
    runTask(writers->pushSteps(proc, surgeon, stepList({"A theirs"})));
    runTask(writers->pushSteps(proc, surgeon2, stepList({"B theirs"})));

    // While the pull is applying the first of the two cards, this device edits the other one.
    QString edited;
    // The question about pending changes is used as a way into the running pull. It always answers
    // no, so the edit can be saved only by the local write notice sent from inside it.
    engine->setPendingChangeTester([&](const QString &key) {
        if (edited.isEmpty() && key.startsWith("procedure_steps:")) {
            // The third part of the key is the card being asked about; the edit goes to the other
            // one. The emptiness check above makes this happen once.
            edited = key.section(':', 2) == card ? card2 : card;
            db::dbExecute("UPDATE procedure_steps SET step_text = 'mine' WHERE procedure_id = ? AND surgeon_id = ?",
                          {proc, edited.section("__", 1)});
            // Without this notice the pull would have no sign of the new edit, as the
            // pending-change question keeps answering no.
            notifyLocalWrite("procedure_steps:push:" + edited);
        }
        return false;
    });
    ASSERT_FALSE(pull().error.has_value());
    // Guards against passing for the wrong reason: if the function had never been asked about
    // steps, no edit would have been made.
    ASSERT_FALSE(edited.isEmpty());
    const auto stepsOf = [&](const QString &c) {
        return local("SELECT step_text FROM procedure_steps WHERE procedure_id = ? AND surgeon_id = ?", {proc, c.section("__", 1)})
            .value(0)
            .text("step_text");
    };
    // Which card is applied first is not fixed, so the expectation is worked out from the card
    // that was edited. The local name hides the fixture's client of the same name.
    const QString other = edited == card ? card2 : card;
    EXPECT_EQ(stepsOf(edited), "mine");
    EXPECT_EQ(stepsOf(other), other == card ? "A theirs" : "B theirs");
}

TEST_F(PullCloud, TablesOfSeveralPagesArriveWholeAndInOrder)
{
    // 2,500 surgeons (three pages) and 2,700 steps of three cards, ordered by step number across the cards.
    sql(QStringLiteral("INSERT INTO sync_subspecialties (user_id, id, name, sort_order) VALUES ('%1', '%2', 'Many', 0);"
                       "INSERT INTO sync_surgeons (user_id, id, name, role) SELECT '%1', '%3-' || g, 'Dr ' || g, 'surgeon' "
                       "  FROM generate_series(1, 2500) g;"
                       "INSERT INTO sync_procedures (user_id, id, subspecialty_id, name, cpt_codes, sort_order) "
                       "  SELECT '%1', '%4-' || g, '%2', 'P ' || g, '[]', g FROM generate_series(1, 3) g;"
                       "INSERT INTO sync_procedure_steps (user_id, id, procedure_id, surgeon_id, step_number, step_text, is_critical, comment, is_highlighted) "
                       "  SELECT '%1', '%4-' || g || '__%3-1__' || k, '%4-' || g, '%3-1', k * 1024, 'step ' || k, 0, '', 0 "
                       "  FROM generate_series(1, 3) g, generate_series(1, 900) k;")
            .arg(account.id, spec, surgeon, proc));
    ASSERT_FALSE(pull().error.has_value());
    EXPECT_EQ(statuses.last(), "synced");
    // The pattern keeps to the ids made here, and the exact total shows a lost page as well as a
    // lost row at a page boundary.
    EXPECT_EQ(local("SELECT COUNT(*) AS n FROM surgeons WHERE id LIKE ?", {surgeon + "-%"}).value(0).value("n").toInt(), 2500);
    for (int g = 1; g <= 3; ++g) {
        const db::Rows steps = local("SELECT step_text FROM procedure_steps WHERE procedure_id = ? ORDER BY step_number",
                                     {proc + "-" + QString::number(g)});
        ASSERT_EQ(steps.size(), 900) << g;
        QStringList outOfOrder;
        // The index starts at 0 and the texts at 1, so row 0 must read "step 1". Wrong positions
        // are collected and reported together instead of as up to 900 separate failures.
        for (int k = 0; k < steps.size(); ++k)
            if (db::decryptValue(steps[k].value("step_text")).toString() != QStringLiteral("step %1").arg(k + 1))
                outOfOrder << QString::number(k + 1);
        EXPECT_TRUE(outOfOrder.isEmpty()) << g << ": " << outOfOrder.join(',').toStdString();
    }
}

TEST_F(PullCloud, ProceduresWithoutTheirSpecialtyAreHeldBackToldAndRetried)
{
    // A first pull with something harmless in the cloud gives a watermark that the next one could
    // wrongly move.
    runTask(writers->pushSurgeon({{"id", surgeon}, {"name", "Dr " + tag}}));
    ASSERT_FALSE(pull().error.has_value());
    const std::optional<QString> watermark = stored(w());
    ASSERT_TRUE(watermark.has_value());
    runTask(writers->pushProcedure({{"id", proc}, {"subspecialty_id", spec}, {"name", "Orphan"}}));
    test::LogCapture logs;
    ASSERT_FALSE(pull().error.has_value());
    // Moving the mark would put the procedure behind it, and it might not be read again once its
    // specialty exists.
    EXPECT_EQ(stored(w()), watermark) << "the held procedure is read again next time";
    EXPECT_TRUE(local("SELECT id FROM procedures WHERE id = ?", {proc}).isEmpty());
    // The whole line is compared, including the count, the procedure's name and the id of the
    // missing specialty, since these tell the user what to repair.
    EXPECT_TRUE(logs.contains(QStringLiteral("1 cloud procedure(s) could NOT be filed on this device — their parent specialty is "
                                             "missing locally and they will not appear anywhere: \"Orphan\" (needs subspecialty %1). "
                                             "Fix: on the device that owns them, rename the specialty (any edit re-pushes it).")
                                  .arg(spec)));
    // Exactly one notice over both pulls: the first had nothing to hold back.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains("could not be shown on this device yet"));

    // The specialty arrives later; the held procedure is read again and filed.
    runTask(writers->pushSubspecialty({{"id", spec}, {"name", "Late spec"}}));
    ASSERT_FALSE(pull().error.has_value());
    // The procedure was not pushed a second time, so it can only have come from reading the same
    // window again.
    EXPECT_EQ(local("SELECT name FROM procedures WHERE id = ?", {proc}).value(0).text("name"), "Orphan");
}

TEST_F(PullCloud, AnIncompleteRunIsNotSyncedSavesNoMarksAndDeletesNothing)
{
    seedCardElsewhere();
    runTask(writers->pushSteps(proc, surgeon, stepList({"A"})));
    ASSERT_FALSE(pull().error.has_value());
    const std::optional<QString> watermark = stored(w());
    // The steps are emptied in the cloud, so a pull that worked would remove "A" here. This makes
    // the check that nothing is deleted meaningful.
    runTask(writers->pushSteps(proc, surgeon, {}, PushOptions{false, std::nullopt, std::nullopt, true}));

    // Every read of this run fails (the cloud cannot be reached).
    auto dead = std::make_unique<CloudClient>("http://127.0.0.1:9", QString::fromLatin1(f->anonKey()), CloudClient::Options{false, false, true});
    dead->setSession(CloudSession::fromJson(account.session));
    // The new engine reports into the same lists, and pull() uses it from here on.
    engine = makeEngine(dead.get());
    // The earlier successful pull left a "synced" in the list, which would spoil the check below.
    statuses.clear();
    test::LogCapture logs;
    const PullResult r = pull();
    // A failed read is told apart from a stop that was asked for.
    EXPECT_FALSE(r.stopped);
    EXPECT_TRUE(logs.contains("page at 0 failed:"));
    EXPECT_TRUE(logs.contains("pull finished with an incomplete read — watermark held back so the next pull retries this window"));
    EXPECT_FALSE(statuses.contains("synced"));
    EXPECT_EQ(stored(w()), watermark);
    EXPECT_EQ(localSteps(), QStringList{"A"}) << "nothing deleted on an incomplete read";
    const QJsonArray diag = PullEngine::readPullDiag();
    // The diagnostics must hold at least two entries, with the end of this run as the last.
    ASSERT_GE(diag.size(), 2);
    EXPECT_EQ(diag.last().toObject().value("event"), "end");
    // Not one read succeeded, so a count above zero shows that failed attempts are counted too.
    EXPECT_GT(diag.last().toObject().value("reads").toInt(), 0);
}

TEST_F(PullCloud, OnePullAtATimeWithOneQueuedRunThatAStopCancels)
{
    seedCardElsewhere();
    QList<PullResult> results;
    // Returns while the pull is still under way, which the running check on the next line
    // confirms.
    engine->pullAll(account.id, [&](PullResult r) { results << r; });
    EXPECT_TRUE(engine->isPullRunning());
    engine->pullAll(account.id, [&](PullResult r) { results << r; });
    // A third request joins the one already queued. Both callers still get an answer, which is why
    // two results are expected right after the stop.
    engine->pullAll(account.id, [&](PullResult r) { results << r; });
    engine->requestPullStop();
    // The queued run was cancelled at once; the running one stops at its next check.
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(results[0].stopped && results[1].stopped);
    QEventLoop loop;
    // The pull goes on only while events are handled, so the loop keeps passing them until the
    // engine reports it is done.
    while (engine->isPullRunning())
        loop.processEvents(QEventLoop::AllEvents, 10);
    // The third result belongs to the call made first: the running pull answers last because it
    // has to reach a check before it can stop.
    ASSERT_EQ(results.size(), 3);
    EXPECT_TRUE(results[2].stopped);
    // A stopped run ends as idle, not synced, and saves no watermark, so the next pull starts from
    // the beginning.
    EXPECT_EQ(statuses.last(), "idle");
    EXPECT_FALSE(stored(w()).has_value());

    // Afterwards a pull runs normally; a queued re-run follows the running one.
    int done = 0;
    // Adds one only for a run that was neither stopped nor failed, so a total of 2 means both
    // calls succeeded after the earlier stop.
    engine->pullAll(account.id, [&](PullResult r) { done += !r.stopped && !r.error; });
    engine->pullAll(account.id, [&](PullResult r) { done += !r.stopped && !r.error; });
    while (engine->isPullRunning())
        loop.processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(local("SELECT name FROM procedures WHERE id = ?", {proc}).size(), 1);
}

TEST_F(PullCloud, AnUnchangedConfirmedWindowIsSkippedAfterOneProbe)
{
    seedCardElsewhere();
    runTask(writers->pushSteps(proc, surgeon, stepList({"A"})));
    ASSERT_FALSE(pull().error.has_value()); // full
    ASSERT_FALSE(pull().error.has_value()); // window first seen
    // 61 seconds, just over the minute for which a window has to stay the same.
    fake.advance(61'000);
    ASSERT_FALSE(pull().error.has_value()); // confirmed
    // The saved window is read directly, to be sure the next pull really starts from a confirmed
    // one.
    const QJsonObject win = QJsonDocument::fromJson(stored(w() + "_win_sync_procedure_steps")->toUtf8()).object();
    EXPECT_TRUE(win.value("confirmed").toBool());
    // In this run the steps table still cost a probe and a read of its rows; it is the basis for
    // the comparison below.
    const int readsWhenConfirmed = PullEngine::readPullDiag().last().toObject().value("reads").toInt();
    ASSERT_FALSE(pull().error.has_value());
    // One read fewer than before: the probe is still made, but the rows are not fetched.
    EXPECT_EQ(PullEngine::readPullDiag().last().toObject().value("reads").toInt(), readsWhenConfirmed - 1)
        << "the steps table was read by its probe alone";

    // A change elsewhere is seen again by the probe.
    runTask(writers->pushSteps(proc, surgeon, stepList({"A", "B"})));
    ASSERT_FALSE(pull().error.has_value());
    // The skipping must not outlast a change: a second step alters the window, and the rows are
    // read again.
    EXPECT_EQ(localSteps(), (QStringList{"A", "B"}));
}
