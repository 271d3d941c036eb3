/*
 * Draws surgical implants and clamps as filled paths centred on the origin, with their length
 * along the y axis; the caller's painter transform puts them in place. implantGlyph checks the
 * numbers, looks for finished outlines in a cache and otherwise has glyphShapes build them. The
 * drawing functions record into a GlyphShapes, whose pen width and fill flag carry over from one
 * call to the next. Colour is applied only at the final fill, which is why the cache key leaves it
 * out.
 */
#include "media/planGlyphs.h"

#include <QCache>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <algorithm>
#include <cmath>
#include <vector>

namespace bc::media {

namespace {

// A glyph as filled shapes: every round-capped stroke is turned into its outline once, so drawing a
// stamp again only fills paths.
class GlyphShapes {
public:
    void setPen(double width) { width_ = width; }
    void setBrushFill(bool fill) { fill_ = fill; }
    // In fill mode the path is stored as it is; otherwise its outline at the current pen width is
    // stored. The width must therefore be set before drawing, as a later change does not reach
    // shapes already recorded.
    void drawPath(const QPainterPath &path)
    {
        if (fill_) {
            shapes_.push_back(path);
            return;
        }
        QPainterPathStroker stroker;
        stroker.setWidth(width_);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        shapes_.push_back(stroker.createStroke(path));
    }
    void drawLine(QPointF a, QPointF b)
    {
        QPainterPath path(a);
        path.lineTo(b);
        drawPath(path);
    }
    void drawEllipse(QPointF c, double rx, double ry)
    {
        QPainterPath path;
        path.addEllipse(c, rx, ry);
        drawPath(path);
    }
    void drawRoundedRect(const QRectF &r, double rx, double ry)
    {
        QPainterPath path;
        path.addRoundedRect(r, rx, ry);
        drawPath(path);
    }
    // Moves the shapes out, so it belongs at the end of a recording.
    std::vector<QPainterPath> take() { return std::move(shapes_); }

private:
    std::vector<QPainterPath> shapes_;
    double width_ = 1;
    bool fill_ = false;
};


void glyphLine(GlyphShapes &p, const QColor &, double w, double x1, double y1, double x2, double y2)
{
    p.setPen(w);
    // A bare line encloses no area and would vanish if recorded as a fill, so filling is turned
    // off here. The width set for the line stays in force for later strokes.
    p.setBrushFill(false);
    p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

enum class Thread { Fine, Coarse, Partial };

void screw(GlyphShapes &p, double L, const QColor &c, Thread thread, bool locking)
{
    // All other measures scale with s, which stops shrinking below a length of 50 so that short
    // screws stay readable. At length 100, s is 6, the shaft runs from -38 to 32 and the tip fills
    // 32 to 50.
    const double s = std::max(3.0, 0.06 * L);
    glyphLine(p, c, s, 0, -L / 2 + 2 * s, 0, L / 2 - 3 * s);
    glyphLine(p, c, 1.2 * s, -2.1 * s, -L / 2, 2.1 * s, -L / 2);
    if (locking) {
        glyphLine(p, c, 1.2 * s, -1.9 * s, -L / 2 + 0.9 * s, 1.9 * s, -L / 2 + 0.9 * s);
        glyphLine(p, c, 1.2 * s, -1.9 * s, -L / 2 + 1.8 * s, 1.9 * s, -L / 2 + 1.8 * s);
    }
    const bool coarse = thread != Thread::Fine;
    const double d = coarse ? 3.1 * s : 2.1 * s;
    const double f = coarse ? 2 * s : 1.6 * s;
    // A partial thread covers only the last 42 percent of the length. At length 100 it starts at 8
    // and gives two turns, at 8 and 26.6; the fine thread starts at -32 and gives five.
    const double start = thread == Thread::Partial ? L / 2 - 0.42 * L : -L / 2 + 3 * s;
    const double stop = L / 2 - 3.5 * s;
    // The small allowance keeps a last turn that rounding pushes just past stop. On very short
    // screws start lies beyond stop and no thread is drawn.
    for (double y = start; y <= stop + 1e-9; y += d)
        glyphLine(p, c, std::max(1.0, 0.45 * s), -f, y, f, y + s);
    QPainterPath tip;
    tip.moveTo(-s, L / 2 - 3 * s);
    tip.lineTo(s, L / 2 - 3 * s);
    tip.lineTo(0, L / 2);
    tip.closeSubpath();
    p.setBrushFill(true);
    p.drawPath(tip);
    p.setBrushFill(false);
}

void plate(GlyphShapes &p, double L, double weight, const QColor &, bool locking)
{
    const double a = std::max(6.0, 0.1 * L);
    p.setPen(weight);
    p.setBrushFill(false);
    p.drawRoundedRect(QRectF(-a, -L / 2, 2 * a, L), a, a);
    // From length 60 up, a is a tenth of the length and this always comes to 4. Shorter plates can
    // get fewer, and the minimum of 2 keeps the spacing below from dividing by zero.
    const int holes = std::max(2, int(std::lround(L / (2.6 * a))));
    for (int k = 0; k < holes; ++k) {
        // Spreads the holes evenly, with the first and last 1.2·a from the ends: at length 200
        // they sit at about -76, -25, 25 and 76.
        const double y = -L / 2 + 1.2 * a + k * (L - 2.4 * a) / (holes - 1);
        if (locking) {
            p.drawEllipse(QPointF(0, y), 0.54 * a, 0.54 * a);
            p.drawEllipse(QPointF(0, y), 0.3 * a, 0.3 * a);
        } else {
            // Without locking, the hole is an upright oval instead of two concentric circles.
            p.drawEllipse(QPointF(0, y), 0.4 * a, 0.74 * a);
        }
    }
}

void nail(GlyphShapes &p, double L, double weight, const QColor &)
{
    const double r = std::max(5.0, 0.045 * L);
    p.setPen(weight);
    p.setBrushFill(false);
    p.drawRoundedRect(QRectF(-r, -L / 2, 2 * r, L), r, r);
    // Two holes near one end, mirrored to the other by the negated y. At length 200, r is 9 and
    // they lie at 76.6 and 53.2 on either side of the middle.
    for (double y : {L / 2 - 2.6 * r, L / 2 - 5.2 * r}) {
        p.drawEllipse(QPointF(0, y), 0.5 * r, 0.5 * r);
        p.drawEllipse(QPointF(0, -y), 0.5 * r, 0.5 * r);
    }
}

void kwire(GlyphShapes &p, double L, double weight, const QColor &c)
{
    const double w = std::max(2.0, 0.7 * weight);
    p.setPen(w);
    p.setBrushFill(false);
    QPainterPath shaft;
    // The shaft starts off the axis and curves into it, so the bend rises above the nominal
    // length: at length 100 it reaches y -54.
    shaft.moveTo(0.12 * L, -L / 2 - 0.04 * L);
    shaft.quadTo(0, -L / 2 - 0.04 * L, 0, -L / 2);
    shaft.lineTo(0, L / 2 - 0.05 * L);
    p.drawPath(shaft);
    // Two short strokes back from the end point form an arrowhead around the shaft's lower end.
    glyphLine(p, c, w, 0, L / 2, 0.04 * L, L / 2 - 0.06 * L);
    glyphLine(p, c, w, 0, L / 2, -0.04 * L, L / 2 - 0.06 * L);
}

// One jaw of a clamp on the side sign (−1 left, +1 right): from its finger ring through the hinge to
// its tip.
void clampJaw(GlyphShapes &p, double L, double weight, const QColor &c, double side, bool bone)
{
    const double ringY = -L / 2 + 0.085 * L;
    const double ringX = side * 0.15 * L;
    p.setPen(weight);
    p.setBrushFill(false);
    p.drawEllipse(QPointF(ringX, ringY), 0.085 * L, 0.085 * L);
    QPainterPath jaw;
    // Starts at the bottom of the finger ring and runs to the hinge on the axis, 0.05·L above the
    // middle. Both jaws pass through that point, so changing it for one side would pull the pair
    // apart.
    jaw.moveTo(ringX, ringY + 0.085 * L);
    jaw.quadTo(side * 0.06 * L, -0.2 * L, 0, -0.05 * L);
    if (bone) {
        // Crossing at the hinge, the jaw bows out to the other side and meets its twin at the bottom.
        jaw.cubicTo(-side * 0.28 * L, 0.08 * L, -side * 0.28 * L, 0.36 * L, 0, L / 2);
    } else {
        jaw.cubicTo(-side * 0.1 * L, 0.1 * L, -side * 0.2 * L, 0.3 * L, -side * 0.16 * L, L / 2 - 0.04 * L);
    }
    p.drawPath(jaw);
    // The ratchet bar below the hinge.
    glyphLine(p, c, weight, 0, -0.05 * L + 0.16 * L, side * 0.08 * L, -0.05 * L + 0.16 * L);
    if (bone) {
        // Three teeth on the bowed part, at 0.22, 0.29 and 0.36 of the length, each pointing
        // towards the axis. The negated side is needed because the jaw has already crossed over.
        for (int k = 0; k < 3; ++k) {
            const double y = 0.22 * L + k * 0.07 * L;
            const double x = -side * 0.22 * L;
            glyphLine(p, c, std::max(1.0, weight * 0.7), x, y, x + side * 0.05 * L, y);
        }
    } else {
        QPainterPath point;
        // This is where the jaw's curve ends, so the solid triangle covers the stroke's end and
        // its apex lands exactly at L/2.
        const double tx = -side * 0.16 * L;
        const double ty = L / 2 - 0.04 * L;
        point.moveTo(tx - 0.025 * L, ty - 0.04 * L);
        point.lineTo(tx + 0.025 * L, ty - 0.04 * L);
        point.lineTo(tx, ty + 0.04 * L);
        point.closeSubpath();
        p.setBrushFill(true);
        p.drawPath(point);
        p.setBrushFill(false);
    }
}

void verbrugge(GlyphShapes &p, double L, double weight, const QColor &c)
{
    p.setPen(weight);
    p.setBrushFill(false);
    QPainterPath bar;
    bar.moveTo(0, -L / 2);
    bar.lineTo(0, L / 2 - 0.12 * L);
    bar.quadTo(0, L / 2, -0.2 * L, L / 2 - 0.08 * L);
    p.drawPath(bar);
    QPainterPath jaw;
    jaw.moveTo(0, -L / 2 + 0.2 * L);
    jaw.lineTo(-0.24 * L, -L / 2 + 0.2 * L);
    jaw.lineTo(-0.24 * L, -L / 2 + 0.28 * L);
    p.drawPath(jaw);
    p.drawEllipse(QPointF(0, -L / 2), 0.05 * L, 0.05 * L);
    for (int k = 0; k < 5; ++k) {
        // Five short marks along the bar from -0.2·L to 0.12·L; at length 100 they run from -20 to
        // 12 in steps of 8.
        const double y = -L / 2 + 0.3 * L + k * 0.08 * L;
        glyphLine(p, c, std::max(1.0, weight * 0.7), 0, y, 0.06 * L, y);
    }
}


// The shapes of a kind at a length and weight; empty for an unknown kind.
std::vector<QPainterPath> glyphShapes(const QString &kind, double L, double weight)
{
    GlyphShapes shapes;
    // Only fills the colour parameter of the drawing functions; none of them reads it.
    const QColor c;
    // The short names are accepted as well: a plain screw is drawn as cortical, and a plain plate
    // further down as locking.
    if (kind == u"screwCortical" || kind == u"screw")
        screw(shapes, L, c, Thread::Fine, false);
    else if (kind == u"screwCancellous")
        screw(shapes, L, c, Thread::Partial, false);
    else if (kind == u"screwLocking")
        screw(shapes, L, c, Thread::Fine, true);
    else if (kind == u"plateLocking" || kind == u"plate")
        plate(shapes, L, weight, c, true);
    else if (kind == u"plateCompression")
        plate(shapes, L, weight, c, false);
    else if (kind == u"nail")
        nail(shapes, L, weight, c);
    else if (kind == u"kwire")
        kwire(shapes, L, weight, c);
    else if (kind == u"clampPointed" || kind == u"clampBone") {
        // The same jaw is recorded twice with opposite sides, which makes the clamp symmetric
        // about the axis.
        clampJaw(shapes, L, weight, c, -1, kind == u"clampBone");
        clampJaw(shapes, L, weight, c, 1, kind == u"clampBone");
    } else if (kind == u"clampVerbrugge")
        verbrugge(shapes, L, weight, c);
    return shapes.take();
}

} // namespace

bool implantGlyph(QPainter &painter, const QString &kind, double length, double weight, const QColor &colour)
{
    // The finite test is needed separately because a NaN would pass every comparison after it. A
    // false result means that nothing was drawn.
    if (!std::isfinite(length) || !std::isfinite(weight) || length <= 0 || length > 1e6 || weight > 1e5)
        return false;
    // Stamps repeat with the same numbers from paint to paint: their outlines are kept (bounded; the
    // flattening worker draws too, hence the lock).
    static QMutex lock;
    // Each entry has the default cost of 1, so this holds 512 glyphs and drops the least recently
    // used beyond that.
    static QCache<QString, std::vector<QPainterPath>> cache(512);
    // Numbers are written to ten significant digits, so lengths that differ only beyond that share
    // one entry. A wire of length 12.5 and weight 3 has the key kwire|12.5|3.
    const QString key = QStringLiteral("%1|%2|%3").arg(kind).arg(length, 0, 'g', 10).arg(weight, 0, 'g', 10);
    std::vector<QPainterPath> shapes;
    {
        const QMutexLocker locked(&lock);
        // The list is copied while the lock is held, because an insert from another thread may
        // evict and delete the cached one. The paths share their data, so the copy is cheap.
        if (const auto *hit = cache.object(key))
            shapes = *hit;
    }
    if (shapes.empty()) {
        // Built outside the lock so that other threads need not wait. Two threads may build the
        // same glyph at once; the later insert then replaces an equal entry.
        shapes = glyphShapes(kind, length, weight);
        if (shapes.empty())
            return false;
        const QMutexLocker locked(&lock);
        // The cache takes ownership of the new list and may delete it at any time, so drawing goes
        // on with the local copy.
        cache.insert(key, new std::vector<QPainterPath>(shapes));
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The outlines already include the stroke width, and a pen would thicken them. Each path is
    // filled separately, so a translucent colour shows darker where paths overlap.
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (const QPainterPath &path : shapes)
        painter.drawPath(path);
    painter.restore();
    return true;
}

} // namespace bc::media
