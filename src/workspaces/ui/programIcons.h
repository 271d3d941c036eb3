// Small painted icons of the programs screens, drawn in a given colour so that they follow the theme.
#pragma once

#include <QColor>
#include <QIcon>

namespace bc::workspaces {

QIcon vaultIcon(const QColor &color);   // a safe: the personal vault
QIcon programIcon(const QColor &color); // two heads: a shared program
QIcon clockIcon(const QColor &color);   // awaiting approval

} // namespace bc::workspaces
