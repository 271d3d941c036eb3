// The full backfill against the real stand-in over a throw-away PostgreSQL cluster: a first sign-in on
// a vault with content uploads, through the outbox and the push writers, what the cloud lacks, once
// per account and device, leaving a name clash local-only; runs that cannot finish set no marker; the
// device preferences the backfill uploaded reach the account's second device.
#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/notesRepo.h"
#include "db/outbox.h"
#include "db/sectionRepo.h"
#include "store/devicePrefs.h"
#include "store/outboxPort.h"
#include "support/logCapture.h"
#include "sync/backfill.h"
#include "sync/cloudTables.h"
#include "sync/outboxDrain.h"
#include "sync/pushWriters.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace bc;
using namespace bc::sync;

namespace {

// Wires the real outbox, drain and push writers to a cloud fixture shared between tests. Each test
// gets its own account, and the cloud reads filter by that account, so rows left by other tests do
// not show.
class Backfill : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        // Not owned: the fixture is shared and outlives the test object.
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        account = f->createAccount("backfill");
        openPersonalVault(account.id);
        client = signedIn(f->baseUrl());
        // The ports are fixed to the plainest case: sync on, no workspace and no vault key. The
        // writers get a bare client pointer, so the client must outlive them.
        WriterPorts wp;
        wp.client = client.get();
        wp.syncEnabled = [] { return true; };
        wp.workspaceId = [] { return QString(); };
        wp.hasVaultKey = [] { return false; };
        writers = std::make_shared<PushWriters>(wp);
        DrainPorts dp;
        dp.syncEnabled = [] { return true; };
        dp.activeScope = [] { return db::VaultScope{}; };
        dp.accountId = [this] { return account.id; };
        // The lambdas share ownership of the writers, so a drain that still holds them cannot be
        // left with writers already released.
        std::shared_ptr<PushWriters> w = writers;
        dp.hasWriter = [w](const QString &e, const QString &o) { return w->hasWriter(e, o); };
        // The arguments are taken by value because this is a coroutine: its frame then owns them
        // across the suspension, where references to the caller's variables could dangle.
        dp.write = [w](QString e, QString o, QJsonObject payload) -> QCoro::Task<void> {
            QCoro::Task<void> writing = w->dispatch(e, o, payload);
            co_await writing;
        };
        drain = OutboxDrain::create(dp);
    }
    void TearDown() override
    {
        // The drain goes first because its ports call the writers, and the writers go before the
        // client they point to, which lives until the fixture object is destroyed.
        drain.reset();
        writers.reset();
        clearConfigOverrides();
        VaultTest::TearDown();
    }

    // Uses the session of the account made in SetUp, so it can only be called once that account
    // exists.
    std::unique_ptr<CloudClient> signedIn(const QString &url) const
    {
        auto c = std::make_unique<CloudClient>(url, QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
        c->setSession(CloudSession::fromJson(account.session));
        return c;
    }
    // Builds a backfiller that queues into the open vault's outbox. Without a steady function the
    // personal scope counts as steady throughout; tests pass one to simulate a switch at a chosen
    // check. The client is not owned and must outlive the result.
    std::shared_ptr<Backfiller> backfiller(CloudClient *c, std::function<bool(const QString &)> steady = {}, bool syncOn = true)
    {
        BackfillPorts p;
        p.client = c;
        p.syncEnabled = [syncOn] { return syncOn; };
        p.personalScopeSteady = steady ? steady : [](const QString &) { return true; };
        p.enqueue = [](const QString &e, const QString &o, const QJsonObject &payload) { store::storeOutboxEntry(e, o, payload); };
        return Backfiller::create(p);
    }
    // pushFullBackfillOnce, waited for.
    bool runOnce(Backfiller &b)
    {
        // Gives true when the run finished, and false both when it could not and when the marker
        // held it back, so tests look at the marker and the outbox to tell the two apart.
        QEventLoop loop;
        std::optional<bool> outcome;
        b.pushFullBackfillOnce(account.id, [&](bool finished) {
            outcome = finished;
            loop.quit();
        });
        // The callback may already have run inside the call above. Its quit would then have come
        // before exec and had no effect, so entering the loop regardless would wait forever.
        if (!outcome)
            loop.exec();
        return *outcome;
    }
    void drainAll()
    {
        // One tick need not empty the outbox, so ticks repeat while entries are pending. The limit
        // of 20 turns an entry that cannot be sent into a failed check instead of an endless loop.
        for (int pass = 0; pass < 20 && db::getOutboxPendingCount() > 0; ++pass)
            test::runTask(drain->runOutboxTick());
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        // An entry refused for good is not an upload, so the rejected list must be empty as well.
        EXPECT_TRUE(db::getRejectedOutboxRows().isEmpty());
    }

    // Reads the account's rows over REST with its own token. The sort makes at(0) and whole-list
    // comparisons repeatable; a table is sorted by another column where the caller names one, as
    // for the surgeon links.
    QJsonArray rows(const QString &table, const QString &order = QStringLiteral("id")) const
    {
        const HttpResult r = f->call("GET", QStringLiteral("/rest/v1/%1?select=*&user_id=eq.%2&order=%3.asc").arg(table, account.id, order),
                                     {}, account.accessToken);
        // A non-fatal check, since the fatal kind needs a function that returns void. After a
        // failure the caller gets whatever array the body parses to.
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().toArray();
    }
    QStringList ids(const QString &table) const
    {
        QStringList out;
        for (const QJsonValue &v : rows(table))
            out << v.toObject().value("id").toString();
        return out;
    }
    // Plants a row as if another device had uploaded it. The conflict target and the Prefer header
    // make it an upsert, so planting the same id again updates the row.
    void cloudHas(const QString &table, const QJsonObject &row) const
    {
        QJsonObject r = row;
        r.insert("user_id", account.id);
        const HttpResult res = f->call("POST", QStringLiteral("/rest/v1/%1?on_conflict=user_id,id").arg(table),
                                       QJsonDocument(r).toJson(), account.accessToken, {{"Prefer", "resolution=merge-duplicates"}});
        ASSERT_LT(res.status, 300) << res.body.toStdString();
    }

    // A personal vault with a specialty, two procedures (one named like a cloud procedure with another
    // id), a surgeon with a card (fields, steps, an implant, a case-cart item), a reading section with
    // a picture, notes, and device preferences.
    void fillVault()
    {
        // Parents are created before the rows that refer to them: the specialty, then its
        // procedures and surgeon, then the card's parts.
        db::createSubspecialty({"hand", "Hand", 0});
        db::createProcedure({"ctr", "hand", "Carpal Tunnel Release", {}});
        db::createProcedure({"tf_local", "hand", "trigger finger", {}});
        db::SharedContent shared;
        shared.overview = "Release the transverse carpal ligament.";
        db::upsertSharedContent("ctr", shared);
        db::createSurgeon({"dr_a", "A", "surgeon", QStringLiteral("hand")});
        db::ProcedureOverride card;
        card.setup = "Supine, hand table";
        db::upsertOverride("ctr", "dr_a", card);
        QList<db::ProcedureStep> steps;
        // The steps get no number here; their order in the list becomes 1 to 3, which later shows
        // in the cloud ids ctr__dr_a__1 to ctr__dr_a__3.
        for (const char *t : {"Incise", "Divide the ligament", "Close"}) {
            db::ProcedureStep s;
            s.step_text = QString::fromLatin1(t);
            steps << s;
        }
        ASSERT_TRUE(db::upsertSteps("ctr", "dr_a", steps));
        db::Implant implant;
        implant.implant_name = "Suture anchor";
        db::addImplant("ctr", "dr_a", implant);
        db::addInstrumentToProcedure("ctr", "dr_a", "Weitlaner retractor", "Retractors");
        db::createCustomSection({"reading", "Reading", 0});
        // The row already carries the storage path u/x.png, which the first test expects to find
        // in the cloud. No file is created at the local path.
        db::addMedia({std::nullopt, QStringLiteral("reading"), std::nullopt, "/tmp/x.png", "x.png", "custom", QStringLiteral("u/x.png")});
        db::createNoteSection({"ns", "Notes", 0});
        db::createNotePage({"page1", "ns", "Boards", 0});
        // The theme is device-wide and is stored directly, while the two below belong to the
        // account and name it when written.
        localStorage().setItem("bramblecrest_theme", "light");
        store::writeAccountPref("bramble_last_proc", "ctr", account.id);
        store::writeAccountPref("bramblecrest_favorites", R"([{"procId":"ctr","surgeonId":"dr_a"}])", account.id);
    }

    CloudFixture *f = nullptr;
    TestAccount account;
    // Members are destroyed in reverse order, so being declared before the writers and the drain
    // keeps the client alive longer than both.
    std::unique_ptr<CloudClient> client;
    std::shared_ptr<PushWriters> writers;
    std::shared_ptr<OutboxDrain> drain;
};

} // namespace

TEST_F(Backfill, FirstSignInUploadsWhatTheCloudLacksOncePerAccountAndDeviceSkippingANameClash)
{
    fillVault();
    // The cloud already has the specialty and, under another id, a procedure of the same name.
    cloudHas("sync_subspecialties", {{"id", "hand"}, {"name", "Hand (cloud)"}});
    // This name and the local "trigger finger" differ in case and outer spaces, and still count as
    // the same.
    cloudHas("sync_procedures", {{"id", "trigger_finger"}, {"name", " Trigger Finger "}, {"subspecialty_id", "hand"}});

    const auto b = backfiller(client.get());
    test::LogCapture logs;
    ASSERT_TRUE(runOnce(*b));
    // The marker is checked before anything is drained: it records that the plan is in the outbox,
    // and delivery is then the outbox's task.
    EXPECT_EQ(localStorage().getItem(store::fullBackfillKey(account.id)), QStringLiteral("1"));
    EXPECT_TRUE(logs.contains("[Bramblecrest] Full backfill: skipped 1 local row(s) that share a name with an existing cloud row "
                              "under a different id (left local-only to avoid creating a duplicate)."));
    drainAll();

    // tf_local is missing here because of the clash; it stays in the local vault only.
    EXPECT_EQ(ids("sync_procedures"), (QStringList{"ctr", "trigger_finger"}));
    EXPECT_EQ(rows("sync_subspecialties").at(0).toObject().value("name"), "Hand (cloud)") << "an existing row is left alone";
    EXPECT_EQ(ids("sync_surgeons"), QStringList{"dr_a"});
    const QJsonArray links = rows("sync_surgeon_subspecialties", "surgeon_id");
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0].toObject().value("subspecialty_id"), "hand");
    EXPECT_EQ(rows("sync_procedure_shared").at(0).toObject().value("overview"), "Release the transverse carpal ligament.");
    EXPECT_EQ(rows("sync_procedure_overrides").at(0).toObject().value("setup"), "Supine, hand table");
    EXPECT_EQ(ids("sync_procedure_steps"), (QStringList{"ctr__dr_a__1", "ctr__dr_a__2", "ctr__dr_a__3"}));
    EXPECT_EQ(rows("sync_procedure_steps").at(1).toObject().value("step_text"), "Divide the ligament");
    EXPECT_EQ(rows("sync_implants").at(0).toObject().value("implant_name"), "Suture anchor");
    EXPECT_EQ(rows("sync_instruments").at(0).toObject().value("name"), "Weitlaner retractor");
    EXPECT_EQ(rows("sync_instruments").at(0).toObject().value("category"), "Retractors");
    EXPECT_EQ(ids("sync_custom_sections"), QStringList{"reading"});
    EXPECT_EQ(rows("sync_media").at(0).toObject().value("storage_path"), "u/x.png");
    EXPECT_EQ(ids("sync_note_sections"), QStringList{"ns"});
    EXPECT_EQ(ids("sync_note_pages"), QStringList{"page1"});
    EXPECT_EQ(ids("sync_app_preferences"), (QStringList{"bramble_last_proc", "bramblecrest_favorites", "bramblecrest_theme"}));

    // Once per account and device: the marker holds it back.
    EXPECT_FALSE(runOnce(*b));
    EXPECT_EQ(db::getOutboxPendingCount(), 0);

    // Another run (a new device for this account) finds the cloud complete and queues nothing.
    localStorage().removeItem(store::fullBackfillKey(account.id));
    // With the marker gone the run reads the cloud again, so this result comes from the index and
    // not from the marker.
    ASSERT_TRUE(runOnce(*b));
    EXPECT_EQ(db::getOutboxPendingCount(), 0);
}

// Each case must leave no marker and an empty outbox, also for the sake of the next one: a
// leftover marker would make later runs return false for the wrong reason.
TEST_F(Backfill, ARunThatCannotFinishSetsNoMarkerAndQueuesNothing)
{
    fillVault();
    // Has a valid session but a URL with no server behind it, so the run fails when it reads the
    // index.
    auto dead = std::make_unique<CloudClient>("http://127.0.0.1:9", QString::fromLatin1(f->anonKey()), CloudClient::Options{false, false, true});
    dead->setSession(CloudSession::fromJson(account.session));
    // The steady lambdas count their calls here by reference. Each counter serves one case, so
    // both start from zero.
    int checks = 0, duringRead = 0;
    struct Case {
        const char *name;
        CloudClient *client;
        std::function<bool(const QString &)> steady;
        bool syncOn;
        const char *log;
    };
    const Case cases[] = {
        {"cloud sync switched off", client.get(), {}, false, nullptr},
        {"switched to a workspace while reading the cloud", client.get(), [&checks](const QString &) { return ++checks == 1; }, true, nullptr},
        {"cloud unreachable", dead.get(), {}, true, "[BrambleSync] backfill index:"},
        // Steady before the index, after it and after the names; the switch lands while the vault is read.
        {"switched to a workspace while reading the vault", client.get(), [&duringRead](const QString &) { return ++duringRead <= 3; }, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        const auto b = backfiller(c.client, c.steady, c.syncOn);
        EXPECT_FALSE(runOnce(*b));
        // A failed run must give up its running state.
        EXPECT_FALSE(b->isRunning(account.id));
        EXPECT_EQ(localStorage().getItem(store::fullBackfillKey(account.id)), std::nullopt);
        EXPECT_EQ(db::getOutboxPendingCount(), 0);
        if (c.log) {
            EXPECT_TRUE(logs.contains(QString::fromLatin1(c.log))) << logs.lines().join("\n").toStdString();
        }
    }
    // The next sign-in tries again and finishes.
    EXPECT_TRUE(runOnce(*backfiller(client.get())));
    // The failed cases queued nothing, so whatever is pending now comes from this run.
    EXPECT_GT(db::getOutboxPendingCount(), 0);
}

TEST_F(Backfill, DevicePreferencesFollowTheAccountToASecondDevice)
{
    fillVault();
    ASSERT_TRUE(runOnce(*backfiller(client.get())));
    drainAll();
    // Another device wrote a row under a key that is no preference of this device.
    cloudHas("sync_app_preferences", {{"id", "bramblecrest_vault_salt"}, {"value", "planted"}});

    // The second device: its own app data folder, used before by another account.
    QTemporaryDir second;
    // Moving the data folder gives an empty device store, while the open vault and the cloud
    // account stay the same.
    setConfigOverride(cfg::dataDir, second.path());
    localStorage().setItem("bramblecrest_vault_salt", "salt-of-device-2");
    // Another account owns this device first, so the claim below has a value to wipe and must not
    // pass it on.
    store::claimDevicePrefs("someone-else");
    store::writeAccountPref("bramble_last_proc", "their_proc", QStringLiteral("someone-else"));

    EXPECT_TRUE(store::claimDevicePrefs(account.id)) << "the other account's values are wiped";
    // Applies the cloud rows by hand in place of a pull. The planted salt row is among them and
    // has to be refused, or it would replace the salt of device 2.
    for (const QJsonValue &v : rows("sync_app_preferences")) {
        const QJsonObject r = v.toObject();
        store::applyPulledPreference(r.value("id").toString(), r.value("value").toString(), r.value("deleted").toBool(), account.id);
    }
    EXPECT_EQ(store::readAccountPref("bramble_last_proc", account.id), QStringLiteral("ctr"));
    EXPECT_EQ(store::readAccountPref("bramblecrest_favorites", account.id), QStringLiteral(R"([{"procId":"ctr","surgeonId":"dr_a"}])"));
    EXPECT_EQ(localStorage().getItem("bramblecrest_theme"), QStringLiteral("light"));
    EXPECT_EQ(localStorage().getItem("bramblecrest_vault_salt"), QStringLiteral("salt-of-device-2"));
    EXPECT_EQ(store::readAccountPref("bramble_last_proc", QStringLiteral("someone-else")), std::nullopt);
    // Points the store back to the first folder before the temporary one is removed at the end of
    // this scope.
    setConfigOverride(cfg::dataDir, appData.path());
}

TEST_F(Backfill, TheVaultReadOnAWorkerDecryptsAndPlansAsTheGuiThreadWould)
{
    // The key has to be ready before the vault is filled, so that the content is written under it
    // and both reads have something to decrypt.
    db::setVaultKey(account.id);
    db::waitForVaultKey();
    test::runTask(db::vaultKeyReady());
    fillVault();
    // An empty index and no names make the plan as large as it can be: nothing is held back, not
    // even the procedure that clashes in the first test.
    const BackfillIndex none;
    const CloudNames noNames;
    const BackfillPlan here = planFullBackfill(readLocalVault(account.id), none, noNames, account.id);
    const BackfillPlan worker = test::runTask(planFullBackfillInBackground(account.id, none, noNames));
    // A fatal check, because the loop below indexes both lists by the same position.
    ASSERT_EQ(worker.entries.size(), here.entries.size());
    for (int i = 0; i < here.entries.size(); ++i) {
        EXPECT_EQ(worker.entries[i].entity, here.entries[i].entity);
        EXPECT_EQ(worker.entries[i].payload, here.entries[i].payload) << here.entries[i].entity.toStdString();
    }
    // Equal plans alone would also pass if both reads returned undecrypted text, so the overview
    // is compared with its plain words. The flag fails the test if no such entry exists.
    bool sharedSeen = false;
    for (const OutboxEntry &e : worker.entries)
        if (e.entity == "procedure_shared") {
            sharedSeen = true;
            EXPECT_EQ(e.payload.value("fields").toObject().value("overview"), "Release the transverse carpal ligament.");
        }
    EXPECT_TRUE(sharedSeen);
    EXPECT_EQ(worker.entries.last().entity, "preferences") << "the device preferences ride along";
}

TEST_F(Backfill, ASwitchWhileQueueingStopsTheQueueingAndTheNextRunQueuesTheRestOnce)
{
    fillVault();
    // The cloud holds nothing for this new account, so a plan against an empty index has the size
    // a real run will queue.
    const int planned = int(planFullBackfill(readLocalVault(account.id), {}, {}, account.id).entries.size());
    // Stopping after one entry proves something only if more were waiting.
    ASSERT_GT(planned, 3);
    int checks = 0;
    BackfillPorts p;
    p.client = client.get();
    p.syncEnabled = [] { return true; };
    // Steady at the start, after the index, the names and the plan, and before the first slice.
    p.personalScopeSteady = [&checks](const QString &) { return ++checks <= 5; };
    p.enqueue = [](const QString &e, const QString &o, const QJsonObject &payload) { store::storeOutboxEntry(e, o, payload); };
    p.queueSliceMs = 0; // a slice per entry
    EXPECT_FALSE(runOnce(*Backfiller::create(p)));
    EXPECT_EQ(localStorage().getItem(store::fullBackfillKey(account.id)), std::nullopt);
    EXPECT_EQ(db::getOutboxPendingCount(), 1) << "nothing is queued after the switch";

    EXPECT_TRUE(runOnce(*backfiller(client.get())));
    // The second run plans the already queued entry again, as the cloud still lacks it. The total
    // equals the plan, so that entry did not become a second row.
    EXPECT_EQ(db::getOutboxPendingCount(), planned) << "each entry queued once";
    drainAll();
    // The steps arrive complete and once each after the interrupted run.
    EXPECT_EQ(ids("sync_procedure_steps"), (QStringList{"ctr__dr_a__1", "ctr__dr_a__2", "ctr__dr_a__3"}));
}
