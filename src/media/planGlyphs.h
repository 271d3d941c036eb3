// The drawings of the implant and clamp stamps: centred on the origin along the vertical axis, from
// −length/2 at the top to +length/2, for the caller to translate and rotate.
#pragma once

#include <QColor>
#include <QString>

class QPainter;

namespace bc::media {

// Draws kind's glyph; an unknown kind draws nothing (false). "screw" draws as a cortical screw and
// "plate" as a locking plate.
bool implantGlyph(QPainter &painter, const QString &kind, double length, double weight, const QColor &colour);

} // namespace bc::media
