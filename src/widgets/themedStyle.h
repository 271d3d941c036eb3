// Style sheets written with theme tokens: "{--token}" places take the current theme's values, and
// again at each theme switch (restyleThemed).
#pragma once

#include <QString>

class QWidget;

namespace bc::widgets {

// Colour token of the current theme.
QString themeToken(const char *name);
// A style sheet whose "{--token}" places take the current theme's values, again at each theme switch
// (restyleThemed).
void setThemedStyle(QWidget *widget, const QString &styleTemplate);
// Applies the themed style sheets of the widget and everything in it for the current theme.
void restyleThemed(QWidget *root);

} // namespace bc::widgets
