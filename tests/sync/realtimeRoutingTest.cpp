// What the store re-reads after a pull started by a change batch: only the open card's touched
// slices, nothing for another surgeon's card, the slices with a local change still on its way kept
// as shown, and everything for a batch that overflowed or belongs to another vault epoch. The feed
// handlers hand batches to the scoped pull only while their scope is open.
#include "support/lifecyclePorts.h"
#include "store/cardFixture.h"

#include "db/cardRepo.h"
#include "store/keys.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "sync/presence.h"
#include "workspaces/presence.h"
#include "sync/realtimeStore.h"

using namespace bc;
using namespace bc::sync;
using namespace bc::workspaces;

namespace {

// Builds one UPDATE event for a step row. The id joins procedure, surgeon and step number with
// double underscores, so tka and dr_a give "tka__dr_a__1".
QJsonObject stepsChange(const QString &proc, const QString &surgeon)
{
    return {{"table", "sync_procedure_steps"},
            {"type", "UPDATE"},
            {"record", QJsonObject{{"id", proc + "__" + surgeon + "__1"}, {"procedure_id", proc}, {"surgeon_id", surgeon}, {"deleted", false}}},
            {"errors", QJsonValue()}};
}

class RoutingTest : public test::OpenCardStoreTest {
public:
    // The base set-up has to run first because the lifecycle is built on *services. TearDown goes
    // the other way and drops the lifecycle before the base takes its services down.
    void SetUp() override
    {
        OpenCardStoreTest::SetUp();
        life = std::make_unique<store::AppLifecycle>(*services, bc::test::testLifecyclePorts());
    }
    void TearDown() override
    {
        life.reset();
        OpenCardStoreTest::TearDown();
    }
    // Vault tag and epoch are read from the running store at the moment of the call, so the batch
    // counts as current. A test that needs a stale one changes the stamp afterwards.
    ChangeBatch stamped(const QList<QJsonObject> &changes) const
    {
        ChangeBatch b;
        for (const QJsonObject &c : changes)
            addChange(b, c);
        b.vault = store::keys::vaultTag(state());
        b.epoch = services->epoch();
        return b;
    }
    RemoteReload route(const ChangeBatch &b) { return applyRemoteChanges(*services, *life, toStoreBatch(b)); }
    // Another device's step list, as the pull would have written it.
    static void pulledSteps(const QString &proc, const QString &surgeon, const QString &text)
    {
        // The row goes straight into the vault and the store is not told. The open card therefore
        // shows its old steps until something re-reads the slice.
        db::ProcedureStep s;
        s.step_number = 1;
        s.step_text = text;
        ASSERT_TRUE(db::upsertSteps(proc, surgeon, {s}));
    }
    QStringList shownSteps() const
    {
        // Reads the store's state and not the vault, so a new text here proves that the steps
        // slice was reloaded.
        QStringList out;
        for (const auto &s : *state().steps)
            out << s->step_text;
        return out;
    }
    std::unique_ptr<store::AppLifecycle> life;
};

} // namespace

TEST_F(RoutingTest, TheOpenCardReReadsOnlyTheSlicesTheBatchTouched)
{
    pulledSteps("tka", "dr_a", "Incise the capsule");
    // The counters already hold the reads made while the card was opened, so the test compares
    // against a copy taken just before routing.
    const QHash<QString, int> before = calls;
    const RemoteReload r = route(stamped({stepsChange("tka", "dr_a")}));
    EXPECT_FALSE(r.full);
    // One steps event makes two slices reload: media is read again together with steps.
    EXPECT_EQ(r.slices, (QStringList{"steps", "media"}));
    EXPECT_EQ(shownSteps(), QStringList{"Incise the capsule"});
    EXPECT_EQ(calls["getSteps"], before["getSteps"] + 1);
    EXPECT_EQ(calls["getMediaForProcedure"], before["getMediaForProcedure"] + 1);
    EXPECT_EQ(calls["getSharedContent"], before["getSharedContent"]) << "untouched slices are not read";
    EXPECT_EQ(calls["getOverride"], before["getOverride"]);
    EXPECT_TRUE(state().lastSyncedAt);

    // Another surgeon's steps of the same procedure: the open card reads nothing.
    pulledSteps("tka", "dr_b", "Other surgeon's step");
    const QHash<QString, int> quiet = calls;
    const RemoteReload other = route(stamped({stepsChange("tka", "dr_b")}));
    EXPECT_TRUE(other.slices.isEmpty());
    // Comparing the whole table of counters catches a read of any counted kind, not just the
    // steps.
    EXPECT_EQ(calls, quiet);
}

TEST_F(RoutingTest, ASliceWithALocalChangeOnItsWayKeepsWhatItShows)
{
    // Records a push of setup_notes under the card's override key, which is what marks the
    // override slice as having a local change on its way.
    services->pushes().recordColumns(store::keys::overridePushKey("tka", "dr_a"), store::keys::overrideOutboxKey("tka", "dr_a"),
                                     {"setup_notes"}, {}, false, "tka", QStringLiteral("dr_a"));
    const QHash<QString, int> before = calls;
    QJsonObject c = stepsChange("tka", "dr_a");
    // Only the table name is swapped. The record still carries tka and dr_a, which tie the event
    // to the open card.
    c.insert("table", "sync_procedure_overrides");
    const RemoteReload r = route(stamped({c, stepsChange("tka", "dr_a")}));
    EXPECT_EQ(r.keptSlices, QStringList{"override"});
    // The pending change holds back its own slice and no other: steps and media from the same
    // batch are still read.
    EXPECT_EQ(r.slices, (QStringList{"steps", "media"}));
    EXPECT_EQ(calls["getOverride"], before["getOverride"]);
    EXPECT_EQ(calls["getSteps"], before["getSteps"] + 1);
}

TEST_F(RoutingTest, OverflowOrAnotherEpochReloadsEverything)
{
    // Both batches name dr_b, whose change alone makes the open dr_a card read nothing. A reload
    // here can therefore come only from the overflow flag or from the epoch being one ahead.
    ChangeBatch overflow = stamped({stepsChange("tka", "dr_b")});
    overflow.overflow = true;
    ChangeBatch stale = stamped({stepsChange("tka", "dr_b")});
    stale.epoch += 1;
    for (const ChangeBatch &b : {overflow, stale}) {
        const QHash<QString, int> before = calls;
        const RemoteReload r = route(b);
        EXPECT_TRUE(r.full);
        EXPECT_EQ(calls["getSharedContent"], before["getSharedContent"] + 1) << "the open card is read whole";
        EXPECT_EQ(calls["getSteps"], before["getSteps"] + 1);
    }
}

TEST_F(RoutingTest, FeedsReachTheScopedPullOnlyInTheirOwnScope)
{
    QList<QJsonObject> pulled;
    // The program's feeds, seen from the store: the batches that reach the reload, and the presence
    // claims (kept here instead of published).
    struct SeenFeeds : RealtimeService {
        QList<store::ChangeBatch> reloaded;
        QList<std::optional<store::EditingTarget>> published;
        bool reloadForChanges(const store::ChangeBatch &b) override
        {
            // Notes the batch and then runs the real reload, so a delivery still goes the whole
            // way to the pull.
            reloaded << b;
            return RealtimeService::reloadForChanges(b);
        }
        void trackEditingPresence(const std::optional<store::EditingTarget> &t) override { published << t; }
    } service;
    QList<store::ChangeBatch> &reloaded = service.reloaded;
    test::FakePull pull;
    pull.finishesAtOnce = true;
    store::LifecyclePorts p = bc::test::testLifecyclePorts();
    p.pull = &pull;
    // The services keep a pointer to this local object, so it has to be put back before the test
    // returns. The lifecycle from SetUp is then replaced by one whose ports hold the fake pull.
    services->ports.feeds = &service;
    life = std::make_unique<store::AppLifecycle>(*services, p);
    service.attach(services.get(), life.get());

    ChangeBatch b;
    addChange(b, stepsChange("tka", "dr_a"));
    // No workspace id means the personal feed. The store is in the personal scope here, so of
    // these two deliveries only the first may reach the reload.
    service.deliver(test::kUser, b, std::nullopt);
    service.deliver(test::kUser, b, QStringLiteral("ws1"));
    ASSERT_EQ(reloaded.size(), 1) << "the workspace feed's batch is dropped in the personal scope";
    // The batch was built without a vault tag or epoch, so the values checked below were put on
    // during delivery.
    const ChangeBatch arrived = fromStoreBatch(reloaded[0]);
    EXPECT_EQ(arrived.events.size(), 1);
    EXPECT_EQ(arrived.vault, store::keys::vaultTag(state())) << "stamped with the vault and epoch it arrived in";
    EXPECT_EQ(arrived.epoch, services->epoch());

    // Presence claims are published only in a workspace scope.
    QList<std::optional<store::EditingTarget>> &published = service.published;
    setEditingTarget(*services, store::EditingTarget{"procedure", "tka", std::nullopt, 0});
    EXPECT_TRUE(published.isEmpty());
    // Changing the scope in the store is enough: the same attached service judges the next
    // deliveries by it.
    services->store.set([](store::StoreState &s) {
        s.activeScope = "workspace";
        s.activeWorkspaceId = QStringLiteral("ws1");
    });
    service.deliver(test::kUser, b, std::nullopt);
    service.deliver(test::kUser, b, QStringLiteral("ws2"));
    EXPECT_EQ(reloaded.size(), 1) << "the personal feed and another workspace's are dropped in a workspace";
    service.deliver(test::kUser, b, QStringLiteral("ws1"));
    EXPECT_EQ(reloaded.size(), 2);
    // The time is passed as 0, which asks for the current clock time. Clearing the target is
    // published too, as an empty claim, so two entries are expected.
    setEditingTarget(*services, store::EditingTarget{"procedure", "tka", QStringLiteral("indications"), 0});
    setEditingTarget(*services, std::nullopt);
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published[0]->at, clock.nowMs()) << "a claim without a time is stamped now";
    EXPECT_FALSE(published[1]);
    // The service, the ports and the fake pull are locals that die before TearDown runs. The
    // services are pointed away from them, the service is detached and the lifecycle dropped while
    // they still exist.
    services->ports.feeds = &store::noFeeds();
    service.attach(nullptr, nullptr);
    life.reset();
}
