// The modal frame: Escape reaches onEscape once, only when one is given, the card fits the window, and
// its scrolling body answers assistive tools safely.
#include "widgets/dialogShell.h"

#include "support/grab.h"
#include "widgets/accessibleGuards.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace bc::widgets;

TEST(DialogShell, EscapeCallsTheCurrentHandlerOnce)
{
    QWidget window;
    window.resize(900, 600);
    auto *field = new QLineEdit(&window);
    window.show();

    int escapes = 0;
    // In order: the title label's object name, title, subtitle, escape handler and greatest card
    // width. The empty fourth value means no handler yet, which the first key press relies on.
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

    shell->setOnEscape([&] { ++escapes; });
    shell->setOnEscape([&] { escapes += 10; }); // a new handler replaces the old one
    QTest::keyClick(input, Qt::Key_Escape);
    QTest::keyClick(field, Qt::Key_Escape); // anywhere in the window
    // Two presses at 10 each; had the replaced handler still run as well, the total would be 22.
    EXPECT_EQ(escapes, 20);

    EXPECT_EQ(shell->geometry(), window.rect());
    EXPECT_EQ(shell->card()->width(), 540);
    EXPECT_LE(shell->card()->height(), 600 - 32);
    EXPECT_EQ(shell->titleLabel()->objectName(), "copyTitle");
    bc::test::grabToPng(&window, "store_dialog_shell");

    // No events are processed after this, so the shell has to follow the window before resize()
    // returns. 400 less 16 px on both sides is 368, below the 540 limit.
    window.resize(400, 300);
    EXPECT_EQ(shell->card()->width(), 400 - 32) << "full width up to maxWidth, 16 px padding";

    delete shell;
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(escapes, 20) << "the key handler goes with the shell";
}

TEST(DialogShell, ModalFocusSpacingAndAWrappingFooter)
{
    QWidget window;
    window.resize(900, 600);
    auto *field = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    // Without an active window QApplication::focusWidget() is null and the focus checks below
    // would mean nothing, so the test stops here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The field takes focus before the shell exists, so that there is a place to return to when
    // the shell is deleted at the end.
    field->setFocus();
    QApplication::processEvents();

    auto *shell = new DialogShell(&window, {"renameTitle", "Rename", "Pick a new name", {}, 540});
    auto *input = new QLineEdit;
    shell->setBody(input);
    QList<QWidget *> buttons;
    for (const char *label : {"Cancel", "Skip", "Replace", "Rename"}) {
        auto *b = new QPushButton(label);
        b->setStyleSheet(buttonStyle(Base | Ghost));
        buttons << b;
    }
    shell->setFooter(buttons);
    QApplication::processEvents();

    // Focus moves into the frame; keys and focus never reach the field behind it.
    EXPECT_EQ(QApplication::focusWidget(), input);
    // keyClicks sends straight to the field, whichever widget has focus, so the empty text shows
    // that keys are blocked and not merely sent elsewhere.
    QTest::keyClicks(field, "abc");
    EXPECT_TRUE(field->text().isEmpty());
    field->setFocus();
    QApplication::processEvents();
    EXPECT_NE(QApplication::focusWidget(), field);
    EXPECT_TRUE(shell->isAncestorOf(QApplication::focusWidget()));

    // Spacing: body 16 px by 24 px inside the card's 1 px border; footer 14/24/18 with 10 px gaps,
    // right-aligned.
    const QPoint inputInCard = input->mapTo(shell->card(), QPoint(0, 0));
    EXPECT_EQ(inputInCard.x(), 1 + 24);
    const QRect last = buttons.last()->geometry();
    // The mapped point is one past the button's right edge, so the difference is the footer's 24
    // px side padding plus the 1 px border.
    EXPECT_EQ(shell->card()->width() - buttons.last()->mapTo(shell->card(), QPoint(last.width(), 0)).x(), 24 + 1);
    // QRect::right() is left + width - 1, hence the + 1 before the 10 px gap.
    EXPECT_EQ(buttons[2]->geometry().right() + 1 + 10, buttons[3]->geometry().left());

    // Wide: one row. Narrow: the footer wraps and every control stays inside the card.
    EXPECT_EQ(buttons[0]->geometry().top(), buttons[3]->geometry().top());
    bc::test::grabToPng(&window, "store_dialog_shell_footer");
    // The card becomes 360 - 32 = 328 px wide, and the footer's side padding and border leave 328
    // - 50 = 278 px, too little for the four buttons in one row.
    window.resize(360, 600);
    QApplication::processEvents();
    EXPECT_GT(buttons[3]->geometry().top(), buttons[0]->geometry().top());
    for (QWidget *b : buttons)
        EXPECT_LE(b->mapTo(shell->card(), QPoint(b->width(), 0)).x(), shell->card()->width()) << b->objectName().toStdString();
    bc::test::grabToPng(&window, "store_dialog_shell_narrow");

    delete shell;
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), field) << "focus goes back to where it was";
}

TEST(DialogShell, FollowsTheCurrentTheme)
{
    for (auto mode : {bc::theme::Mode::Light, bc::theme::Mode::Dark}) {
        // The mode is shared state, set before the shell is built so that the card's style sheet
        // takes its colours from it.
        bc::theme::setCurrentMode(mode);
        QWidget window;
        window.setPalette(bc::theme::palette(mode));
        window.setAutoFillBackground(true);
        window.resize(900, 600);
        window.show();
        auto *shell = new DialogShell(&window, {"t", "Delete this card?", "This cannot be undone.", [] {}, 540});
        auto *text = new QLabel("The card and its steps are removed from this vault.");
        text->setWordWrap(true);
        shell->setBody(text);
        auto *cancel = new QPushButton("Cancel");
        cancel->setStyleSheet(buttonStyle(Base | Link));
        auto *ok = new QPushButton("Delete");
        ok->setStyleSheet(buttonStyle(Base | Primary));
        shell->setFooter({cancel, ok});
        QApplication::processEvents();
        EXPECT_TRUE(shell->card()->styleSheet().contains(bc::theme::token("--bg-white", mode)));
        bc::test::grabToPng(&window, mode == bc::theme::Mode::Dark ? "store_dialog_shell_dark" : "store_dialog_shell_light");
        delete shell;
    }
    // Leaves the shared mode at Light for later tests; a failed EXPECT does not end the test, so
    // this still runs.
    bc::theme::setCurrentMode(bc::theme::Mode::Light);
}

// An assistive tool that read the body's parts while its scroll bar showed, and asks for the last one
// after a shorter body hid the bar, gets nothing (not a part that is gone).
TEST(DialogShell, AssistiveToolsAskingForAHiddenScrollBarGetNothing)
{
    // Qt keeps the accessible interface it first makes for an object, so the guards go in before
    // the scroll area is queried.
    installAccessibleGuards();
    QWidget window;
    window.resize(900, 400);
    window.show();
    auto *shell = new DialogShell(&window, {"scrollTitle", "Sections", {}, {}, 540});
    auto *tall = new QWidget;
    tall->setMinimumHeight(2000);
    shell->setBody(tall);
    QApplication::processEvents();
    auto *area = shell->findChild<QScrollArea *>();
    ASSERT_TRUE(area);
    // The same interface is held across the change of body, as a tool would hold it, so the later
    // calls meet a list of parts that has shrunk.
    QAccessibleInterface *scroller = QAccessible::queryAccessibleInterface(area);
    ASSERT_TRUE(scroller);
    const int withBar = scroller->childCount();
    ASSERT_GE(withBar, 2) << "the viewport and the vertical scroll bar";
    EXPECT_EQ(scroller->indexOfChild(scroller->child(0)), 0);

    shell->setBody(new QLabel(QStringLiteral("Short")));
    QApplication::processEvents();
    ASSERT_FALSE(area->verticalScrollBar()->isVisible());
    EXPECT_LT(scroller->childCount(), withBar);
    // This was the last part's index while the bar showed. The count has dropped since, so the
    // index lies past the end and must give null.
    EXPECT_EQ(scroller->child(withBar - 1), nullptr);
    EXPECT_EQ(scroller->child(-1), nullptr);
    ASSERT_TRUE(scroller->child(0));
    EXPECT_EQ(scroller->child(0)->object(), area->viewport());
    delete shell;
}
