// A button whose context menu (a right click, the menu key) is also offered as an accessible "show
// menu" action beside "press", so keyboard and assistive-tool users reach it and the program walk can
// drive it. The action sends the button the same context-menu event a menu key does.
#pragma once

class QAbstractButton;

namespace bc::widgets {

void offerMenuAsAccessibleAction(QAbstractButton *button);

} // namespace bc::widgets
