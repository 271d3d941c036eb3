// The editing notice: nothing outside a workspace, the names of the other members on the entity,
// and this member's mark on the entity published while the notice exists and cleared when it goes
// or its entity changes.
#include "support/storePorts.h"
#include "core/theme.h"
#include "shell/ui/editingPresence.h"
#include "widgets/themedStyle.h"
#include "store/services.h"
#include "support/grab.h"
#include "workspaces/workspacesState.h"
#include "support/fakePorts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::store;

namespace {

// Makes an entry on a procedure with the same time, 10, in the claim and in the entry. Without a
// field the member is on the card as a whole.
Rec<PresenceEntry> editing(const QString &id, const QString &name, const QString &entityId, OptText field = std::nullopt)
{
    return makeRec(PresenceEntry{id, name, EditingTarget{"procedure", entityId, field, 10}, 10});
}

// Store services over test ports, signed in as "me" and started outside any workspace. The fake
// feed records what is published, so a test can follow the marks in order.
struct Rig {
    Rig()
    {
        StorePorts ports = bc::test::testStorePorts();
        // The ports keep a pointer into this rig, so the feed has to live as long as the services
        // built from them.
        ports.feeds = &feeds;
        StoreState initial;
        initial.authUser = makeRec(AuthUser{"me", "me@x.test", "Me", {}});
        services = std::make_unique<StoreServices>(ports, initial);
    }
    // Sets the scope, the workspace id and the presence in a single store change, so an observer
    // is not shown a workspace with the old presence.
    void workspace(List<PresenceEntry> presence)
    {
        services->store.set([&](StoreState &s) {
            s.activeScope = "workspace";
            s.activeWorkspaceId = QStringLiteral("ws1");
            workspaces::setPresence(s, presence);
        });
    }
    bc::test::FakeChangeFeed feeds;
    QList<std::optional<EditingTarget>> &published = feeds.published;
    // Declared after the feed and therefore destroyed before it, which keeps the pointer in the
    // ports valid to the end.
    std::unique_ptr<StoreServices> services;
};

} // namespace

TEST(EditingPresenceWarningTest, NamesTheOtherEditorsAndMarksThisMemberOnTheCard)
{
    Rig rig;
    auto presence = makeList<PresenceEntry>({editing("a", "Ann", "tka", QStringLiteral("indications")), editing("me", "Me", "tka")});
    // Presence is in the store but no workspace is active, so a hidden notice here is due to the
    // scope and not to an empty list.
    rig.services->store.set([&](StoreState &s) { workspaces::setPresence(s, presence); });
    QWidget bar;
    // The notice has both a parent and a unique_ptr. That works because it is destroyed first,
    // here or by the reset below, and a deleted child removes itself from its parent.
    auto w = std::make_unique<shell::EditingPresenceWarning>(rig.services->store, workspaces::editingPublisher(*rig.services),
                                                              "procedure", "tka", true, &bar);
    bar.show();
    EXPECT_TRUE(w->isHidden()) << "nothing outside a workspace";
    EXPECT_TRUE(rig.published.isEmpty());

    rig.workspace(presence);
    EXPECT_FALSE(w->isHidden());
    EXPECT_EQ(w->text(), "Ann is editing this");
    EXPECT_EQ(w->toolTip(), "Ann is editing this — your changes will overwrite theirs if you both save.");
    // Entering the workspace publishes one mark, although the notice was created earlier.
    ASSERT_EQ(rig.published.size(), 1);
    ASSERT_TRUE(rig.published[0]);
    EXPECT_EQ(rig.published[0]->entityId, "tka");
    EXPECT_FALSE(rig.published[0]->field) << "present on the card, editing no field";

    // This list has no entry for "me", and still the mark is not sent again: publishing follows
    // the notice and its target, not the presence that comes back.
    rig.workspace(makeList<PresenceEntry>({editing("a", "Ann", "tka"), editing("b", "Bob", "tka", QStringLiteral("anatomy"))}));
    EXPECT_EQ(w->text(), "Ann, Bob are editing this");
    EXPECT_EQ(rig.published.size(), 1) << "new presence does not publish again";

    // The count goes from 1 to 3: an empty mark for "tka", then one for "uka". The opposite order
    // would let the clearing wipe the new mark.
    w->setTarget("procedure", "uka");
    EXPECT_TRUE(w->isHidden()) << "nobody on the other card";
    ASSERT_EQ(rig.published.size(), 3);
    EXPECT_FALSE(rig.published[1]) << "the mark on the previous card is cleared first";
    EXPECT_EQ(rig.published[2]->entityId, "uka");

    // Destroying the notice is what ends the mark, so the fourth record is empty.
    w.reset();
    ASSERT_EQ(rig.published.size(), 4);
    EXPECT_FALSE(rig.published[3]);

    // Without the claim flag the notice only reads.
    shell::EditingPresenceWarning readOnly(rig.services->store, workspaces::editingPublisher(*rig.services), "procedure",
                                           "tka", false);
    // The store still holds Ann and Bob on "tka" from the second workspace call, so the text
    // appears at once while the published count stays at 4.
    EXPECT_EQ(readOnly.text(), "Ann, Bob are editing this");
    EXPECT_EQ(rig.published.size(), 4);
}

TEST(EditingPresenceWarningTest, PicturesInLightAndDark)
{
    for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
        // The mode, palette and style sheet are set before any widget is built, so the notice is
        // created under the theme it is pictured in.
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
        Rig rig;
        rig.workspace(makeList<PresenceEntry>({editing("a", "Ann Lee", "tka"), editing("b", "Bob", "tka")}));
        QWidget bar;
        bar.setObjectName("bar");
        // The selector names the object, so the background applies to the bar and is not inherited
        // by the notice inside it.
        widgets::setThemedStyle(&bar, "QWidget#bar { background: {--bg-white}; }");
        bar.setAttribute(Qt::WA_StyledBackground, true);
        auto *l = new QHBoxLayout(&bar);
        // Adding the notice to the layout makes it a child of the bar. The bar is declared after
        // the rig and goes first, so the notice is destroyed while its store still exists.
        l->addWidget(new shell::EditingPresenceWarning(rig.services->store, workspaces::editingPublisher(*rig.services),
                                                       "procedure", "tka", true));
        l->addStretch();
        bar.resize(420, 44);
        bar.show();
        // Fails only when the grab comes back empty; the picture is not compared with an earlier
        // one here.
        EXPECT_FALSE(test::grabToPng(&bar, mode == theme::Mode::Light ? "editing-presence-light" : "editing-presence-dark").isEmpty());
    }
    // The mode and the style sheet belong to the whole process, so tests that run later would
    // otherwise start in Dark.
    theme::setCurrentMode(theme::Mode::Light);
    qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
}
