// A button's context menu offered as an accessible action: both ways a button takes its menu (a
// signal under the custom policy, or its own handler) answer the action, and press still clicks.
#include "widgets/menuAccessible.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QContextMenuEvent>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

class HandlerButton : public QPushButton {
public:
    int menus = 0;

protected:
    void contextMenuEvent(QContextMenuEvent *) override { ++menus; }
};

void run(QWidget *w, const QString &action)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    ASSERT_TRUE(face && face->actionInterface());
    ASSERT_TRUE(face->actionInterface()->actionNames().contains(action));
    face->actionInterface()->doAction(action);
}

} // namespace

TEST(MenuAccessible, TheMenuActionReachesEitherKindOfButton)
{
    QPushButton custom;
    custom.setContextMenuPolicy(Qt::CustomContextMenu);
    int requested = 0, clicked = 0;
    QObject::connect(&custom, &QWidget::customContextMenuRequested, [&] { ++requested; });
    QObject::connect(&custom, &QPushButton::clicked, [&] { ++clicked; });
    bc::widgets::offerMenuAsAccessibleAction(&custom);
    run(&custom, QAccessibleActionInterface::showMenuAction());
    run(&custom, QAccessibleActionInterface::pressAction());
    EXPECT_EQ(requested, 1);
    EXPECT_EQ(clicked, 1);

    HandlerButton handler;
    bc::widgets::offerMenuAsAccessibleAction(&handler);
    run(&handler, QAccessibleActionInterface::showMenuAction());
    EXPECT_EQ(handler.menus, 1);

    // Disabled, the button offers no action of its own.
    handler.setEnabled(false);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&handler);
    EXPECT_FALSE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
}
