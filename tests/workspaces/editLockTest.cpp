// The edit lock on the fake clock: who holds a field (live period, earliest claim, own claims, exact
// keys), claiming and releasing with the re-send, the clock that lets a vanished claim go, the
// presence coordinator that keeps this member on one target, and list rows locked across two
// devices that number the same rows differently.
#include "core/clock.h"
#include "store/store.h"
#include "workspaces/editLock.h"
#include "workspaces/presenceCoordinator.h"
#include "workspaces/rowLocks.h"
#include "workspaces/workspacesState.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::store;
using namespace bc::workspaces;

namespace {

// Start time of the fake clock in milliseconds. Ages in the tests are exact offsets from it: an
// entry stamped kT0 - 120001 is 120001 ms old for a query made at kT0.
constexpr qint64 kT0 = 1'700'000'000'000;

// The one time goes both into the target and into the entry around it, so the two always agree
// here. Passing nullopt as the field gives a member who is on the card without claiming anything.
Rec<PresenceEntry> member(const QString &id, const QString &name, const QString &entityId, OptText field, qint64 at)
{
    return makeRec(PresenceEntry{id, name, EditingTarget{"procedure", entityId, field, at}, at});
}

// Runs the locks against a fake clock, a local store and a coordinator whose sends land in a list
// instead of on a channel. Locks are locals of the test bodies, so they are destroyed before
// TearDown and before the store and coordinator they refer to.
struct LockRig : ::testing::Test {
    void SetUp() override { setClock(&clock); }
    // The fixture owns the clock, so the global pointer has to be cleared before the fixture is
    // destroyed, or it would dangle.
    void TearDown() override { setClock(nullptr); }
    // Replaces scope, account and presence in one store update. The account is always "me", which
    // is what turns a presence entry with the id "me" into this member's own claim.
    void scope(const QString &kind, List<PresenceEntry> presence = emptyList<PresenceEntry>())
    {
        store.set([&](StoreState &s) {
            s.activeScope = kind;
            s.authUser = makeRec(AuthUser{"me", "me@x.test", "Me", {}});
            setPresence(s, presence);
        });
    }
    FakeClock clock{kT0};
    Store store;
    // Each send in order, so its size counts the sends. An empty optional in it means that this
    // member is on no card at all.
    QList<std::optional<EditingTarget>> published;
    // The callback appends to published, so published has to stay declared above the coordinator:
    // it is then built first and destroyed last.
    PresenceCoordinator coordinator{[this](std::optional<EditingTarget> t) { published << t; }};
};

// Gives "-" both for no target and for a target without a field. A test that has to tell these
// apart checks the optional itself.
QString fieldOf(const std::optional<EditingTarget> &t) { return t && t->field ? *t->field : QStringLiteral("-"); }

} // namespace

// Each case is asked twice: fieldHolder gets the time as an argument, while EditLock takes it from
// the clock, which stays at kT0 throughout this test. Both must name the same holder.
TEST_F(LockRig, WhoHoldsAField)
{
    struct Case {
        const char *name;
        List<PresenceEntry> presence;
        QString field;
        QString holder; // empty: free
    };
    const QString ind = QStringLiteral("shared:indications");
    // The live period includes its last millisecond. Expired claims are dropped before the
    // earliest is picked: with ages of 10, 50 and 130000 ms, Cy's is the oldest but dead, so Ann
    // at 50 ms is the holder.
    const std::vector<Case> cases = {
        {"a claim exactly 120000 ms old still locks", makeList<PresenceEntry>({member("a", "Ann", "tka", ind, kT0 - 120000)}), ind, "Ann"},
        {"one 120001 ms old does not", makeList<PresenceEntry>({member("a", "Ann", "tka", ind, kT0 - 120001)}), ind, ""},
        {"the earliest live claim is named",
         makeList<PresenceEntry>({member("b", "Bob", "tka", ind, kT0 - 10), member("a", "Ann", "tka", ind, kT0 - 50),
                                  member("c", "Cy", "tka", ind, kT0 - 130000)}),
         ind, "Ann"},
        {"this account's own claim (another window) never locks", makeList<PresenceEntry>({member("me", "Me", "tka", ind, kT0)}), ind, ""},
        {"being on the card is no claim", makeList<PresenceEntry>({member("a", "Ann", "tka", std::nullopt, kT0)}), ind, ""},
        {"another card of the procedure id", makeList<PresenceEntry>({member("a", "Ann", "uka", ind, kT0)}), ind, ""},
        {"another surgeon's setup notes", makeList<PresenceEntry>({member("a", "Ann", "tka", QStringLiteral("dr_b:setup"), kT0)}),
         QStringLiteral("dr_a:setup"), ""},
        {"the same surgeon's setup notes", makeList<PresenceEntry>({member("a", "Ann", "tka", QStringLiteral("dr_a:setup"), kT0)}),
         QStringLiteral("dr_a:setup"), "Ann"},
    };
    for (const Case &c : cases) {
        scope("workspace", c.presence);
        const auto h = fieldHolder(store.get(), "procedure", "tka", c.field, kT0);
        // A free field yields a null QString, which Qt compares as equal to the "" in the table.
        EXPECT_EQ(h ? h->name : QString(), c.holder) << c.name;
        EditLock lock(store, &coordinator, "procedure", "tka", c.field);
        EXPECT_EQ(lock.lockedBy() ? lock.lockedBy()->name : QString(), c.holder) << c.name;
    }
}

TEST_F(LockRig, AStaleClaimUnlocksAtTheNextClockTick)
{
    const QString ind = QStringLiteral("shared:indications");
    scope("workspace", makeList<PresenceEntry>({member("a", "Ann", "tka", ind, kT0)}));
    EditLock lock(store, &coordinator, "procedure", "tka", ind);
    int ticks = 0;
    lock.onClock([&] { ++ticks; });
    // The lock ticks each 15000 ms, so 120001 ms holds eight ticks, the last at 120000. The claim
    // is then exactly 120000 ms old and still inside the live period.
    clock.advance(120001);
    // The lock's clock last read the time at 120000 ms: the claim still counts until it reads again.
    EXPECT_EQ(ticks, 8);
    ASSERT_TRUE(lock.lockedBy());
    EXPECT_FALSE(lock.claim()) << "refused while another member holds the field";
    // A refused claim must not reach the coordinator, or the other member would see a rival claim
    // on the field.
    EXPECT_TRUE(published.isEmpty());
    clock.advance(14999);
    EXPECT_EQ(ticks, 9);
    EXPECT_FALSE(lock.lockedBy()) << "the tick at 135000 ms lets the vanished claim go";
    EXPECT_TRUE(lock.claim());
    EXPECT_EQ(fieldOf(published.last()), ind);
}

// A held claim is sent again each 40000 ms, well inside the 120000 ms after which other members
// treat it as gone. That keeps a long edit locked while a vanished editor's claim runs out.
TEST_F(LockRig, AHeldClaimIsSentAgainAndLetGoOnRelease)
{
    const QString field = QStringLiteral("dr_a:instrument:7");
    scope("workspace");
    // Gives the coordinator a card to fall back to when the field is released. The list is cleared
    // afterwards so that index 0 is the first claim.
    coordinator.setCard("procedure", "tka");
    published.clear();
    {
        EditLock lock(store, &coordinator, "procedure", "tka", field);
        ASSERT_TRUE(lock.claim());
        EXPECT_TRUE(lock.claim()) << "already held: nothing more";
        ASSERT_EQ(published.size(), 1);
        EXPECT_EQ(fieldOf(published[0]), field);
        EXPECT_EQ(published[0]->at, kT0);
        clock.advance(39999);
        EXPECT_EQ(published.size(), 1);
        clock.advance(1);
        ASSERT_EQ(published.size(), 2);
        EXPECT_EQ(published[1]->at, kT0 + 40000) << "the same field with a fresh time";
        clock.advance(40000);
        EXPECT_EQ(published.size(), 3);

        lock.release();
        ASSERT_EQ(published.size(), 4);
        ASSERT_TRUE(published[3]);
        EXPECT_EQ(published[3]->entityId, "tka");
        EXPECT_FALSE(published[3]->field) << "still on the card, holding nothing";
        // Five re-send periods pass, so a timer left running after the release would show up as
        // extra sends.
        clock.advance(200000);
        EXPECT_EQ(published.size(), 4) << "no re-send after the release";

        // Claimed again so that the end of the block destroys a lock that is still held; the sixth
        // send can then only come from its destructor.
        ASSERT_TRUE(lock.claim());
        EXPECT_EQ(published.size(), 5);
    }
    ASSERT_EQ(published.size(), 6) << "a lock that goes while held lets its field go";
    EXPECT_FALSE(published[5]->field);
}

// An inactive lock still answers true to claim(), so an editor may open where there is nobody to
// share with. The presence entry matches the requested entity and field in each case, so a
// mismatch is not what leaves it free.
TEST_F(LockRig, InactiveLocksPublishNothingAndLockNothing)
{
    const QString ind = QStringLiteral("shared:indications");
    struct Case {
        const char *name;
        QString scope;
        QString entityId;
        QString field;
    };
    const std::vector<Case> cases = {
        {"personal scope", "personal", "tka", ind},
        {"no entity id", "workspace", "", ind},
        {"no field", "workspace", "tka", ""},
    };
    for (const Case &c : cases) {
        scope(c.scope, makeList<PresenceEntry>({member("a", "Ann", c.entityId, c.field, kT0)}));
        EditLock lock(store, &coordinator, "procedure", c.entityId, c.field);
        EXPECT_FALSE(lock.active()) << c.name;
        EXPECT_FALSE(lock.lockedBy()) << c.name;
        EXPECT_TRUE(lock.claim()) << c.name;
        // Longer than the 40000 ms re-send period, to catch a timer started by the claim. The time
        // adds up over the cases: the third starts at 100000 ms, with its entry still live. A
        // fourth would start at 150000 ms, where the entry is free through age alone.
        clock.advance(50000);
        EXPECT_TRUE(published.isEmpty()) << c.name;
    }
}

TEST_F(LockRig, TheCoordinatorKeepsOneTargetAndNeverPutsALeftCardBack)
{
    scope("workspace");
    EditLock a(store, &coordinator, "procedure", "tka", "shared:indications");
    EditLock b(store, &coordinator, "procedure", "tka", "step:4");
    const auto card = coordinator.cardPublisher();

    card(EditingTarget{"procedure", "tka", std::nullopt, 0});
    EXPECT_EQ(coordinator.current()->entityId, "tka");
    a.claim();
    b.claim();
    EXPECT_EQ(fieldOf(coordinator.current()), "step:4") << "the latest claim is the target";
    // Taken after both claims, when b's is the one on the channel. Releasing a, which lies
    // underneath, must leave this count unchanged.
    const int before = int(published.size());
    a.release();
    EXPECT_EQ(published.size(), before) << "letting go of a claim that is not on the channel sends nothing";
    clock.advance(40000);
    EXPECT_EQ(fieldOf(published.last()), "step:4") << "re-sends of the claim underneath stay underneath";

    // The card closes while a field is still held (the editor goes after the top bar).
    card(std::nullopt);
    // An open claim outranks the card, so closing the card does not change the target until the
    // claim is released.
    EXPECT_EQ(fieldOf(coordinator.current()), "step:4");
    b.release();
    EXPECT_FALSE(published.last()) << "not on the card any more: nothing, not the card again";
    EXPECT_FALSE(coordinator.current());

    // Another card opens; a field of the card left, released late, leaves this member on the new one.
    card(EditingTarget{"procedure", "uka", std::nullopt, 0});
    a.claim();
    // The card set last is what a release falls back to: the target becomes "tka" without a field,
    // and "uka" is not brought back.
    card(EditingTarget{"procedure", "tka", std::nullopt, 0});
    a.release();
    ASSERT_TRUE(published.last());
    EXPECT_EQ(published.last()->entityId, "tka");
    EXPECT_FALSE(published.last()->field);
}

namespace {

// One member's device with the card "tka" of surgeon dr_a open in the program. Each list holds two
// rows: local ids 1 and 2, and the cloud ids given in order.
struct Device {
    // The coordinator's callback does nothing, so claims made through it stay on this device and
    // never show in the other one's presence.
    Device(const QString &userId, const QStringList &cloudIds) : coordinator([](std::optional<EditingTarget>) {})
    {
        std::vector<Rec<db::ProcedureStep>> steps;
        std::vector<Rec<db::CardInstrument>> instruments;
        std::vector<Rec<db::Implant>> implants;
        for (int i = 0; i < cloudIds.size(); ++i) {
            db::ProcedureStep st;
            st.id = i + 1;
            st.cloud_id = cloudIds[i];
            steps.push_back(makeRec(st));
            db::CardInstrument in;
            in.id = i + 1;
            in.cloud_id = cloudIds[i];
            instruments.push_back(makeRec(in));
            db::Implant im;
            im.id = i + 1;
            im.cloud_id = cloudIds[i];
            implants.push_back(makeRec(im));
        }
        store.set([&](StoreState &s) {
            s.activeScope = QStringLiteral("workspace");
            s.authUser = makeRec(AuthUser{userId, userId + "@x.test", userId, {}});
            s.selectedProcId = QStringLiteral("tka");
            s.activeSurgeonId = QStringLiteral("dr_a");
            s.steps = makeList(std::move(steps));
            s.instruments = makeList(std::move(instruments));
            s.implants = makeList(std::move(implants));
        });
    }
    Store store;
    PresenceCoordinator coordinator;
};

} // namespace

TEST_F(LockRig, ARowIsLockedByItsCloudIdentityOnEveryDevice)
{
    // The same two rows on both devices, numbered the other way round on B.
    const QString x = QStringLiteral("tka__dr_a__1700000000000001");
    const QString y = QStringLiteral("tka__dr_a__1700000000000002");
    Device b(QStringLiteral("b"), {y, x});
    std::optional<EditingTarget> aTarget;
    // Plays the channel: each target A publishes becomes the whole presence list in B's store at
    // once, with no waiting. It writes into b and aTarget, so both are declared before it.
    PresenceCoordinator aPresence([&](std::optional<EditingTarget> t) {
        aTarget = t;
        b.store.set([&](StoreState &s) { setPresence(s, makeList<PresenceEntry>({makeRec(PresenceEntry{"a", "Ann", t, t ? t->at : 0})})); });
    });
    Device a(QStringLiteral("a"), {x, y});
    for (const LockedList list : {LockedList::Steps, LockedList::Instruments, LockedList::Implants}) {
        SCOPED_TRACE(int(list));
        // A opens the editor on the row with cloud id x: local id 1 on A, local id 2 on B.
        EditLock aLock(a.store, &aPresence, "procedure", "tka", rowLockField(a.store.get(), list, 0));
        ASSERT_TRUE(aLock.claim());
        ASSERT_TRUE(aTarget && aTarget->field);
        EXPECT_TRUE(aTarget->field->endsWith(x)) << aTarget->field->toStdString();

        // Holders come back by position in B's own list {y, x}, so index 1 is the row x that A
        // holds at index 0. The rig's clock still stands at kT0, which makes the claim's age zero.
        const auto held = rowHolders(b.store.get(), list, kT0);
        ASSERT_EQ(held.size(), 2u);
        EXPECT_FALSE(held[0]) << "B's row with A's local id is another row";
        ASSERT_TRUE(held[1]);
        EXPECT_EQ(held[1]->name, "Ann");
        EditLock bOnX(b.store, &b.coordinator, "procedure", "tka", rowLockField(b.store.get(), list, 1));
        EXPECT_FALSE(bOnX.claim()) << "B's editor stays closed on the row A edits";
        EditLock bOnY(b.store, &b.coordinator, "procedure", "tka", rowLockField(b.store.get(), list, 0));
        EXPECT_TRUE(bOnY.claim());
        EXPECT_FALSE(rowHolders(a.store.get(), list, kT0)[0]) << "A's own claim never locks A";

        aLock.release();
        EXPECT_FALSE(rowHolders(b.store.get(), list, kT0)[1]);
    }
}

TEST(RowLockFields, NameTheRowsCloudIdentity)
{
    // The identity falls back in order: a non-empty cloud id, then a non-zero local id, then the
    // position. Local id 0 means not stored, so the row at position 4 becomes "4".
    const std::vector<std::tuple<const char *, OptText, qint64, int, QString>> cases = {
        {"cloud id", QStringLiteral("tka__dr_a__7"), 3, 0, "tka__dr_a__7"},
        {"no cloud id yet: the local id it goes to the cloud under", std::nullopt, 3, 0, "3"},
        {"an empty cloud id counts as none", QString(), 3, 0, "3"},
        {"not stored yet: the position", std::nullopt, 0, 4, "4"},
    };
    for (const auto &[what, cloudId, localId, index, identity] : cases)
        EXPECT_EQ(rowIdentity(cloudId, localId, index), identity) << what;

    // All three rows share local id 9 but have different cloud ids, so a field built from the
    // wrong id or the wrong list would be noticed. Instrument and implant fields carry the surgeon
    // as a prefix; step fields do not.
    StoreState s;
    s.activeSurgeonId = QStringLiteral("dr_a");
    db::ProcedureStep step;
    step.id = 9;
    step.cloud_id = QStringLiteral("c1");
    db::CardInstrument ins;
    ins.id = 9;
    ins.cloud_id = QStringLiteral("c2");
    db::Implant imp;
    imp.id = 9;
    imp.cloud_id = QStringLiteral("c3");
    s.steps = makeList<db::ProcedureStep>({makeRec(step)});
    s.instruments = makeList<db::CardInstrument>({makeRec(ins)});
    s.implants = makeList<db::Implant>({makeRec(imp)});
    EXPECT_EQ(rowLockField(s, LockedList::Steps, 0), "step:c1");
    EXPECT_EQ(rowLockField(s, LockedList::Instruments, 0), "dr_a:instrument:c2");
    EXPECT_EQ(rowLockField(s, LockedList::Implants, 0), "dr_a:implant:c3");
    // A position past the end gives an empty field, and a lock on an empty field is inactive: it
    // publishes nothing and its claim succeeds.
    EXPECT_EQ(rowLockField(s, LockedList::Steps, 1), "");
}
