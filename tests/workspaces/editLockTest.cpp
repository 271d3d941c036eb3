// The edit lock on the fake clock: who holds a field (live period, earliest claim, own claims, exact
// keys), claiming and releasing with the re-send, the clock that lets a vanished claim go, and the
// presence coordinator that keeps this member on one target.
#include "core/clock.h"
#include "store/store.h"
#include "workspaces/editLock.h"
#include "workspaces/presenceCoordinator.h"
#include "workspaces/workspacesState.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::store;
using namespace bc::workspaces;

namespace {

constexpr qint64 kT0 = 1'700'000'000'000;

Rec<PresenceEntry> member(const QString &id, const QString &name, const QString &entityId, OptText field, qint64 at)
{
    return makeRec(PresenceEntry{id, name, EditingTarget{"procedure", entityId, field, at}, at});
}

struct LockRig : ::testing::Test {
    void SetUp() override { setClock(&clock); }
    void TearDown() override { setClock(nullptr); }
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
    QList<std::optional<EditingTarget>> published;
    PresenceCoordinator coordinator{[this](std::optional<EditingTarget> t) { published << t; }};
};

QString fieldOf(const std::optional<EditingTarget> &t) { return t && t->field ? *t->field : QStringLiteral("-"); }

} // namespace

TEST_F(LockRig, WhoHoldsAField)
{
    struct Case {
        const char *name;
        List<PresenceEntry> presence;
        QString field;
        QString holder; // empty: free
    };
    const QString ind = QStringLiteral("shared:indications");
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
    clock.advance(120001);
    // The lock's clock last read the time at 120000 ms: the claim still counts until it reads again.
    EXPECT_EQ(ticks, 8);
    ASSERT_TRUE(lock.lockedBy());
    EXPECT_FALSE(lock.claim()) << "refused while another member holds the field";
    EXPECT_TRUE(published.isEmpty());
    clock.advance(14999);
    EXPECT_EQ(ticks, 9);
    EXPECT_FALSE(lock.lockedBy()) << "the tick at 135000 ms lets the vanished claim go";
    EXPECT_TRUE(lock.claim());
    EXPECT_EQ(fieldOf(published.last()), ind);
}

TEST_F(LockRig, AHeldClaimIsSentAgainAndLetGoOnRelease)
{
    const QString field = QStringLiteral("dr_a:instrument:7");
    scope("workspace");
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
        clock.advance(200000);
        EXPECT_EQ(published.size(), 4) << "no re-send after the release";

        ASSERT_TRUE(lock.claim());
        EXPECT_EQ(published.size(), 5);
    }
    ASSERT_EQ(published.size(), 6) << "a lock that goes while held lets its field go";
    EXPECT_FALSE(published[5]->field);
}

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
    const int before = int(published.size());
    a.release();
    EXPECT_EQ(published.size(), before) << "letting go of a claim that is not on the channel sends nothing";
    clock.advance(40000);
    EXPECT_EQ(fieldOf(published.last()), "step:4") << "re-sends of the claim underneath stay underneath";

    // The card closes while a field is still held (the editor goes after the top bar).
    card(std::nullopt);
    EXPECT_EQ(fieldOf(coordinator.current()), "step:4");
    b.release();
    EXPECT_FALSE(published.last()) << "not on the card any more: nothing, not the card again";
    EXPECT_FALSE(coordinator.current());

    // Another card opens; a field of the card left, released late, leaves this member on the new one.
    card(EditingTarget{"procedure", "uka", std::nullopt, 0});
    a.claim();
    card(EditingTarget{"procedure", "tka", std::nullopt, 0});
    a.release();
    ASSERT_TRUE(published.last());
    EXPECT_EQ(published.last()->entityId, "tka");
    EXPECT_FALSE(published.last()->field);
}
