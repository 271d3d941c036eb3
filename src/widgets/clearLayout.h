// Empties a layout that is rebuilt in place: nested layouts go with their items, and each widget is
// hidden at once and deleted on the next turn of the event loop (the control being clicked may be
// among them, and is gone once its signal has returned).
#pragma once

class QLayout;

namespace bc::widgets {

void clearLayout(QLayout *layout);

} // namespace bc::widgets
