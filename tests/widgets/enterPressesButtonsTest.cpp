// Enter presses the focused button once, in a window and in a dialog alike; a line edit keeps Enter.
#include "widgets/enterPressesButtons.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

TEST(EnterPressesButtons, TheFocusedButtonIsPressedOnce)
{
    bc::widgets::installEnterPressesButtons();
    bc::widgets::installEnterPressesButtons(); // a second call adds nothing
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    auto *push = new QPushButton(QStringLiteral("Add"));
    auto *tool = new QToolButton;
    auto *edit = new QLineEdit;
    row->addWidget(push);
    row->addWidget(tool);
    row->addWidget(edit);
    window.show();
    QApplication::setActiveWindow(&window);
    int pushes = 0, tools = 0, returns = 0;
    QObject::connect(push, &QPushButton::clicked, [&] { ++pushes; });
    QObject::connect(tool, &QToolButton::clicked, [&] { ++tools; });
    QObject::connect(edit, &QLineEdit::returnPressed, [&] { ++returns; });
    const struct {
        QWidget *target;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    } presses[] = {{push, Qt::Key_Return, {}}, {push, Qt::Key_Enter, Qt::KeypadModifier}, {tool, Qt::Key_Return, {}},
                   {push, Qt::Key_Return, Qt::ControlModifier}, {edit, Qt::Key_Return, {}}};
    for (const auto &p : presses) {
        p.target->setFocus();
        QTest::keyClick(p.target, p.key, p.mods);
    }
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(tools, 1);
    EXPECT_EQ(returns, 1);

    // In a dialog, Qt's own default-button handling presses it: still once.
    QDialog dialog;
    auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
    int oks = 0;
    QObject::connect(ok, &QPushButton::clicked, [&] { ++oks; });
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ok->setFocus();
    QTest::keyClick(ok, Qt::Key_Return);
    EXPECT_EQ(oks, 1);
}
