/*
 * Sizes a context menu and shifts it from the pointer to fit the window.
 */
#include "shell/contextMenuPlacement.h"

#include <algorithm>

namespace bc::shell {

ContextMenuGeometry placeContextMenu(int x, int y, int rows, QSize window, bool coarsePointer)
{
    ContextMenuGeometry g;
    g.rowHeight = coarsePointer ? 44 : 32;
    g.width = std::min(200, window.width() - 16);
    g.left = std::max(8, std::min(x, window.width() - g.width - 8));
    // Five rows of 32 make 176, so y 500 in height 600 becomes 416.
    g.top = std::max(8, std::min(y, window.height() - (rows * g.rowHeight + 16) - 8));
    return g;
}

} // namespace bc::shell
