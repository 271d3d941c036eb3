// Previous / next over a picture viewer: the key rule as a table, and the controls at the ends.
#include "shell/ui/galleryArrows.h"

#include "support/grab.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using bc::shell::GalleryArrows;
using bc::shell::galleryKey;

// The result has two independent parts. At either end an arrow key is still handled but go stays
// empty, while Control, Alt, Meta, a focused text field, a single picture or index -1 leave the
// key unhandled. Shift does not block the move.
TEST(GalleryKey, MovesByOneWithoutWrapping)
{
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        bool text;
        int index, count;
        bool handled;
        // Empty means no move; a plain int could not say that, because 0 is itself a valid picture
        // index.
        std::optional<int> go;
    } cases[] = {
        {Qt::Key_Right, Qt::NoModifier, false, 0, 3, true, 1},
        {Qt::Key_Left, Qt::NoModifier, false, 0, 3, true, std::nullopt}, // at the start: handled, no move
        {Qt::Key_Right, Qt::NoModifier, false, 2, 3, true, std::nullopt},
        {Qt::Key_Left, Qt::NoModifier, false, 2, 3, true, 1},
        {Qt::Key_Right, Qt::ShiftModifier, false, 0, 3, true, 1},
        {Qt::Key_Right, Qt::ControlModifier, false, 0, 3, false, std::nullopt},
        {Qt::Key_Right, Qt::AltModifier, false, 0, 3, false, std::nullopt},
        {Qt::Key_Right, Qt::MetaModifier, false, 0, 3, false, std::nullopt},
        {Qt::Key_Right, Qt::NoModifier, true, 0, 3, false, std::nullopt}, // typing in a field
        {Qt::Key_Right, Qt::NoModifier, false, 0, 1, false, std::nullopt}, // nothing drawn
        {Qt::Key_Right, Qt::NoModifier, false, -1, 3, false, std::nullopt},
        {Qt::Key_Up, Qt::NoModifier, false, 0, 3, false, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto r = galleryKey(c.key, c.mods, c.text, c.index, c.count);
        EXPECT_EQ(r.handled, c.handled) << c.key << " at " << c.index;
        EXPECT_EQ(r.go, c.go) << c.key << " at " << c.index;
    }
}

TEST(GalleryArrowsWidget, EndsAreDisabledAndKeysMoveWhileShown)
{
    QWidget viewer;
    viewer.resize(600, 400);
    auto *layout = new QVBoxLayout(&viewer);
    auto *caption = new QLineEdit(&viewer);
    layout->addStretch(1);
    layout->addWidget(caption);
    auto *arrows = new GalleryArrows(&viewer);
    QList<int> went;
    int index = 0;
    // Builds the props afresh from the current index at each call. The callback only records the
    // requested index, so the viewer stays at 0 until the test changes index and passes new props.
    auto props = [&] { return bc::shell::GalleryProps{index, 3, [&](int i) { went << i; }, QStringLiteral("x-ray")}; };
    arrows->setProps(props());
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    // Keeps the focus off the caption while the arrow keys are tried, since keys in a text field
    // are not the gallery's.
    viewer.setFocus();

    EXPECT_TRUE(arrows->isVisible());
    EXPECT_FALSE(arrows->previousButton()->isEnabled());
    EXPECT_TRUE(arrows->nextButton()->isEnabled());
    EXPECT_EQ(arrows->previousButton()->accessibleName(), QStringLiteral("Previous x-ray"));
    EXPECT_EQ(arrows->nextButton()->toolTip(), QStringLiteral("Next x-ray (→)"));
    EXPECT_EQ(arrows->counter()->text(), QStringLiteral("1 of 3"));
    EXPECT_EQ(arrows->previousButton()->size(), QSize(48, 48));
    EXPECT_EQ(arrows->previousButton()->geometry().top(), (400 - 48) / 2); // vertically centred

    // Index 0 has nothing before it, so the key asks for no move and the list stays empty.
    QTest::keyClick(&viewer, Qt::Key_Left);
    EXPECT_TRUE(went.isEmpty());
    QTest::keyClick(&viewer, Qt::Key_Right);
    EXPECT_EQ(went, QList<int>{1});
    // With the caption focused the same key must add nothing, so the list still holds the single 1
    // from before.
    caption->setFocus();
    QTest::keyClick(caption, Qt::Key_Right);
    EXPECT_EQ(went, QList<int>{1}) << "the caption's caret moves, not the picture";

    // Index 2 is the last of 3, so next is disabled and previous asks for 2 - 1 = 1. That makes
    // the second 1 in the list; the first came from the Right key at index 0.
    index = 2;
    arrows->setProps(props());
    EXPECT_FALSE(arrows->nextButton()->isEnabled());
    QTest::mouseClick(arrows->previousButton(), Qt::LeftButton);
    EXPECT_EQ(went, (QList<int>{1, 1}));
    bc::test::grabToPng(&viewer, QStringLiteral("shell-gallery-arrows"));

    // With one picture there is nowhere to go: the whole control hides, and an empty callback is
    // enough.
    arrows->setProps({0, 1, {}, QStringLiteral("picture")});
    EXPECT_FALSE(arrows->isVisible());
}

} // namespace
