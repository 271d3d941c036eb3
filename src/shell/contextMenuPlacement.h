// Where a context menu goes: near the pointer, but always 8 pixels inside the window.
#pragma once

#include <QSize>

namespace bc::shell {

struct ContextMenuGeometry {
    int left = 0;
    int top = 0;
    int width = 0;
    int rowHeight = 0;
};

// Row height 44 for a coarse (touch) pointer, else 32; width min(200, window width - 16).
ContextMenuGeometry placeContextMenu(int x, int y, int rows, QSize window, bool coarsePointer = false);

} // namespace bc::shell
