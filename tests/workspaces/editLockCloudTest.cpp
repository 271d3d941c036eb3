// The edit lock between two members on one program's channel of the stand-in cloud: the identity in
// presence is the one the server gives the connection, a field one member edits is locked for the
// other and freed by the save, per-surgeon fields of two surgeons' cards never lock each other, and a
// step row reaches the other member by its cloud id whatever each device numbers it.
#include "support/testUtil.h"
#include "twoMembers.h"
#include "workspaces/editLock.h"
#include "workspaces/rowLocks.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using bc::test::spinUntil;

TEST(EditLockCloudTest, AFieldIsLockedWhileAnotherMemberEditsIt)
{
    CloudFixture &f = CloudFixture::shared();
    ASSERT_TRUE(f.ok()) << f.error().toStdString();
    test::TempAppData appData;
    test::TwoMembers m(f);
    ASSERT_TRUE(m.error.isEmpty()) << m.error.toStdString();
    const QString ind = QStringLiteral("shared:indications");
    m.a.presence->setCard("procedure", "tka");
    m.b.presence->setCard("procedure", "tka");

    EditLock aLock(m.a.store, m.a.presence.get(), "procedure", "tka", ind);
    EditLock bLock(m.b.store, m.b.presence.get(), "procedure", "tka", ind);
    // Both on the card, nobody editing: the field is free on both sides.
    ASSERT_TRUE(spinUntil([&] { return workspaces::presenceOf(m.b.store.get())->size() == 2; }, 10000));
    EXPECT_FALSE(bLock.lockedBy());

    ASSERT_TRUE(aLock.claim());
    ASSERT_TRUE(spinUntil([&] { return bLock.lockedBy().has_value(); }, 10000));
    EXPECT_EQ(bLock.lockedBy()->userId, m.a.account.id) << "the server keys presence by the signed-in account";
    EXPECT_EQ(bLock.lockedBy()->name, "Someone") << "the name is the server's record of the member (none here), not what A claims";
    EXPECT_FALSE(bLock.claim()) << "B cannot open the field while A edits it";
    EXPECT_FALSE(aLock.lockedBy()) << "A's own claim never locks A";

    // A saves: the editor closes and lets the field go; B's copy frees on the next presence update.
    aLock.release();
    ASSERT_TRUE(spinUntil([&] { return !bLock.lockedBy(); }, 10000));
    const auto others = workspaces::presenceOf(m.b.store.get());
    const auto aEntry = std::find_if(others->cbegin(), others->cend(), [&](const auto &p) { return p->userId == m.a.account.id; });
    ASSERT_NE(aEntry, others->cend());
    ASSERT_TRUE((*aEntry)->editing) << "A is still on the card";
    EXPECT_FALSE((*aEntry)->editing->field);
    EXPECT_TRUE(bLock.claim());

    // Setup notes of two surgeons' cards of the same procedure: each member holds their own.
    bLock.release();
    EditLock aSetup(m.a.store, m.a.presence.get(), "procedure", "tka", "dr_a:setup");
    EditLock bSetup(m.b.store, m.b.presence.get(), "procedure", "tka", "dr_b:setup");
    EditLock bOnA(m.b.store, m.b.presence.get(), "procedure", "tka", "dr_a:setup");
    ASSERT_TRUE(aSetup.claim());
    ASSERT_TRUE(spinUntil([&] { return bOnA.lockedBy().has_value(); }, 10000)) << "the claim arrived";
    EXPECT_FALSE(bSetup.lockedBy());
    EXPECT_TRUE(bSetup.claim());
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto p = workspaces::presenceOf(m.a.store.get());
            return std::any_of(p->cbegin(), p->cend(), [](const auto &e) { return e->editing && e->editing->field == QStringLiteral("dr_b:setup"); });
        },
        10000));
    EXPECT_FALSE(aSetup.lockedBy());
}

TEST(EditLockCloudTest, AStepIsLockedOnTheOtherDeviceByItsCloudId)
{
    CloudFixture &f = CloudFixture::shared();
    ASSERT_TRUE(f.ok()) << f.error().toStdString();
    test::TempAppData appData;
    test::TwoMembers m(f);
    ASSERT_TRUE(m.error.isEmpty()) << m.error.toStdString();
    // The card's two steps, stored by each device under its own local ids.
    const auto openCard = [](store::Store &st, const QStringList &cloudIds) {
        std::vector<store::Rec<db::ProcedureStep>> steps;
        for (int i = 0; i < cloudIds.size(); ++i) {
            db::ProcedureStep step;
            step.id = i + 1;
            step.cloud_id = cloudIds[i];
            steps.push_back(store::makeRec(step));
        }
        st.set([&](store::StoreState &s) {
            s.selectedProcId = QStringLiteral("tka");
            s.activeSurgeonId = QStringLiteral("dr_a");
            s.steps = store::makeList(std::move(steps));
        });
    };
    const QString x = QStringLiteral("tka__dr_a__1700000000000001");
    const QString y = QStringLiteral("tka__dr_a__1700000000000002");
    openCard(m.a.store, {x, y});
    openCard(m.b.store, {y, x});
    m.a.presence->setCard("procedure", "tka");
    m.b.presence->setCard("procedure", "tka");

    EditLock aLock(m.a.store, m.a.presence.get(), "procedure", "tka", rowLockField(m.a.store.get(), LockedList::Steps, 0));
    ASSERT_TRUE(aLock.claim());
    const auto held = [&] { return rowHolders(m.b.store.get(), LockedList::Steps, bc::clock().nowMs()); };
    ASSERT_TRUE(spinUntil([&] { return held()[1].has_value(); }, 10000));
    EXPECT_EQ(held()[1]->userId, m.a.account.id);
    EXPECT_FALSE(held()[0]) << "B's step with A's local id is another step";
    EditLock bLock(m.b.store, m.b.presence.get(), "procedure", "tka", rowLockField(m.b.store.get(), LockedList::Steps, 1));
    EXPECT_FALSE(bLock.claim());
}
