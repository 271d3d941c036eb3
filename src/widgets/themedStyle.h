// Style sheets written with theme tokens: "{--token}" places take the current theme's values, and
// again at each theme switch (restyleThemed).
#pragma once

#include <QString>

class QMenu;
class QRect;
class QWidget;

namespace bc::widgets {

// Colour token of the current theme.
QString themeToken(const char *name);
// A style sheet whose "{--token}" places take the current theme's values, again at each theme switch
// (restyleThemed).
void setThemedStyle(QWidget *widget, const QString &styleTemplate);
// Applies the themed style sheets of the widget and everything in it for the current theme, and
// keeps the keyboard focus ring of buttons drawn (see focusRingRect).
void restyleThemed(QWidget *root);

// The keyboard focus ring of a button: a rounded 2 px ring in the theme's accent, a few pixels outside
// the button, drawn over its parent by one widget that follows the focus (a style sheet's focus
// outline sits inside the padding, tight over the text). This is where it goes for a button at rect
// (in its parent's coordinates).
QRect focusRingRect(const QRect &button);
// The ring's widget while a button reached with the keyboard has the focus, else null (for tests).
QWidget *focusRingWidget();

// A popup menu as the program draws them: the theme's surface with a border, roomy rows and a hover
// fill, in both themes and after a theme switch; its submenus take the same look.
void styleMenu(QMenu *menu);

} // namespace bc::widgets
