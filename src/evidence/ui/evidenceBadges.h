// Small pill badges of the evidence and video lists, drawn with the current theme's tokens.
#pragma once

#include "evidence/evidenceReference.h"

#include <QString>

class QLabel;
class QWidget;

namespace bc::evidence {

// The themed style sheet of a badge of that tone (a "{--token}" template for widgets::setThemedStyle).
QString badgeStyle(BadgeTone tone);
// The rules of every badge tone (a "{--token}" template): a holder adds them to its own themed style
// once, and the badges made under it with makeBadge need no style of their own (a list of many
// badges then parses one sheet, not one per badge).
QString badgeSheet();
// A pill label with that text and tone, drawn by the badgeSheet() of an ancestor.
QLabel *makeBadge(const QString &text, BadgeTone tone, QWidget *parent = nullptr);

} // namespace bc::evidence
