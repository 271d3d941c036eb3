// Enter and Return press the focused push or tool button everywhere, as Space does; Qt does this
// only for a dialog's default buttons. Call once the application exists; later calls do nothing.
#pragma once

namespace bc::widgets {

void installEnterPressesButtons();

} // namespace bc::widgets
