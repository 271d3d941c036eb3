// Context-menu placement: near the pointer, clamped 8 pixels inside the window, at every corner.
#include "shell/contextMenuPlacement.h"

#include <gtest/gtest.h>

using namespace bc::shell;

// Each row gives the pointer, the row count, the window and the touch flag, then the exact
// geometry expected. The bottom-right row gives left 1200 - 200 - 8 = 992 and top 800 - 176 - 8 =
// 616. When the menu does not fit, the 8 pixel top margin wins: 20 rows need 20 x 32 + 16 = 656 in
// a window 300 high, and top is 8. A window 180 wide narrows the menu to 180 - 16 = 164.
TEST(ContextMenuPlacement, ClampedInsideTheWindowAtTheCorners)
{
    struct Case {
        const char *what;
        int x, y, rows;
        QSize window;
        bool coarse;
        int left, top, width, rowHeight;
    };
    // 5 rows of 32: height 5 x 32 + 16 = 176.
    const std::vector<Case> cases = {
        {"in the open", 100, 100, 5, {1200, 800}, false, 100, 100, 200, 32},
        {"top-left corner", 0, 0, 5, {1200, 800}, false, 8, 8, 200, 32},
        {"top-right corner", 1199, 0, 5, {1200, 800}, false, 1200 - 200 - 8, 8, 200, 32},
        {"bottom-left corner", 0, 799, 5, {1200, 800}, false, 8, 800 - 176 - 8, 200, 32},
        {"bottom-right corner", 1199, 799, 5, {1200, 800}, false, 992, 616, 200, 32},
        {"outside the window", -50, 5000, 5, {1200, 800}, false, 8, 616, 200, 32},
        {"touch rows", 1199, 799, 5, {1200, 800}, true, 992, 800 - (5 * 44 + 16) - 8, 200, 44},
        {"narrow window", 150, 10, 3, {180, 400}, false, 8, 10, 164, 32},
        {"menu taller than the window", 10, 300, 20, {400, 300}, false, 10, 8, 200, 32},
    };
    // EXPECT keeps going after a failure, so the row's label is streamed to tell which case broke.
    for (const Case &c : cases) {
        const ContextMenuGeometry g = placeContextMenu(c.x, c.y, c.rows, c.window, c.coarse);
        EXPECT_EQ(g.left, c.left) << c.what;
        EXPECT_EQ(g.top, c.top) << c.what;
        EXPECT_EQ(g.width, c.width) << c.what;
        EXPECT_EQ(g.rowHeight, c.rowHeight) << c.what;
    }
}
