// The switch: assistive tools see a named check box; a click or the toggle action asks for the
// opposite state without flipping it (the owner decides); a disabled switch asks nothing.
#include "widgets/toggleSwitch.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

TEST(ToggleSwitch, AsksForTheOppositeAndLeavesTheStateToItsOwner)
{
    bc::widgets::ToggleSwitch sw(QStringLiteral("Cloud sync"));
    sw.show();
    EXPECT_EQ(sw.size(), QSize(44, 25));
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&sw);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->role(), QAccessible::CheckBox);
    EXPECT_EQ(face->text(QAccessible::Name), "Cloud sync");

    QSignalSpy asked(&sw, &bc::widgets::ToggleSwitch::changeRequested);
    QTest::mouseClick(&sw, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked.at(0).at(0).toBool());
    EXPECT_FALSE(sw.isChecked());

    sw.setChecked(true);
    EXPECT_TRUE(face->state().checked);
    ASSERT_TRUE(face->actionInterface());
    face->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_EQ(asked.size(), 2);
    EXPECT_FALSE(asked.at(1).at(0).toBool());
    EXPECT_TRUE(sw.isChecked());

    sw.setEnabled(false);
    QTest::mouseClick(&sw, Qt::LeftButton);
    EXPECT_EQ(asked.size(), 2);
}
