// Small pill badges of the evidence and video lists, drawn with the current theme's tokens.
#pragma once

#include "evidence/evidenceReference.h"

#include <QString>

class QLabel;
class QWidget;

namespace bc::evidence {

// The themed style sheet of a badge of that tone (a "{--token}" template for widgets::setThemedStyle).
QString badgeStyle(BadgeTone tone);
// A pill label with that text and tone.
QLabel *makeBadge(const QString &text, BadgeTone tone, QWidget *parent = nullptr);

} // namespace bc::evidence
