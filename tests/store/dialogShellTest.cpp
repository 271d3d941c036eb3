// The modal frame: Escape reaches onEscape once, only when one is given, and the card fits the window.
#include "store/dialogShell.h"

#include "support/grab.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace bc::store;

// Takes one DialogShell over a plain window through its whole life: no Escape handler, a handler
// that is replaced, a narrower window, then deletion. The steps share the escapes counter and run
// in a fixed order, as the last expectation relies on the total of 20 reached earlier.
TEST(DialogShell, EscapeCallsTheCurrentHandlerOnce)
{
    QWidget window;
    window.resize(900, 600);
    auto *field = new QLineEdit(&window);
    window.show();

    int escapes = 0;
    auto *shell = new DialogShell(&window, {"copyTitle", "Copy sections", "From another surgeon's card", {}, 540});
    auto *input = new QLineEdit;
    shell->setBody(input);
    auto *cancel = new QPushButton("Cancel");
    cancel->setStyleSheet(buttonStyle(Base | Link));
    auto *ok = new QPushButton("Copy");
    ok->setStyleSheet(buttonStyle(Base | Primary));
    shell->setFooter({cancel, ok});

    QTest::keyClick(input, Qt::Key_Escape);
    EXPECT_EQ(escapes, 0) << "no onEscape: Escape does nothing";

    // The two handlers add different amounts, so the total tells which one ran: two key presses
    // through the second alone give 20, while 22 would mean that the first still ran too.
    shell->setOnEscape([&] { ++escapes; });
    shell->setOnEscape([&] { escapes += 10; }); // a new handler replaces the old one
    QTest::keyClick(input, Qt::Key_Escape);
    QTest::keyClick(field, Qt::Key_Escape); // anywhere in the window
    EXPECT_EQ(escapes, 20);

    EXPECT_EQ(shell->geometry(), window.rect());
    EXPECT_EQ(shell->card()->width(), 540);
    EXPECT_LE(shell->card()->height(), 600 - 32);
    EXPECT_EQ(shell->titleLabel()->objectName(), "copyTitle");
    bc::test::grabToPng(&window, "store_dialog_shell");

    window.resize(400, 300);
    // 400 - 32 = 368 is below the maximum of 540, so the window now sets the width.
    EXPECT_EQ(shell->card()->width(), 400 - 32) << "full width up to maxWidth, 16 px padding";

    // The field belongs to the window and outlives the shell, so the next Escape still has a
    // widget to go to.
    delete shell;
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(escapes, 20) << "the key handler goes with the shell";
}
