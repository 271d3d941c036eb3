/*
 * Reads, edits, hit-tests and draws a plan: a list of JSON objects (strokes, lines, labels,
 * implants and cut-out fragments) laid over a picture. Stored JSON passes through parsePlanLayer,
 * which repairs fragments, and goes back out through planLayerJson; in between, the helpers read
 * fields through checked accessors and give up on an object whose geometry is unreadable. A
 * fragment keeps its points where they were traced and carries a separate pose, so moving it
 * changes the pose alone. renderPlan paints a scene and flattenPlan runs the same painter into a
 * PNG, so screen and export agree. PlanHistory holds whole snapshots of the object list for undo
 * and redo.
 */
#include "media/planLayer.h"

#include "core/error.h"
#include "media/planGlyphs.h"

#include <QBuffer>
#include <QCache>
#include <QMutex>
#include <QFont>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtMath>
#include <algorithm>
#include <cmath>

namespace bc::media {

namespace {

const QString kType = QStringLiteral("type");

// A missing or non-string type yields an empty string, which matches none of the type branches
// below.
QString typeOf(const QJsonObject &o) { return o.value(kType).toString(); }

// Strings such as "5" are refused as well as infinities, so coordinates that pass this check can
// go straight into geometry.
bool finiteNumber(const QJsonValue &v) { return v.isDouble() && std::isfinite(v.toDouble()); }

// Falls back to the first entry of PLAN_COLORS when the stored colour is missing or cannot be
// parsed, so an object never draws with an invalid colour.
QColor colourOf(const QJsonObject &o)
{
    QColor c(o.value(QStringLiteral("color")).toString());
    return c.isValid() ? c : QColor(QStringLiteral("#ef4444"));
}

// Projects p onto the line through a and b, then clamps to the segment's ends. For a (0,0), b
// (10,0) and p (13,4), t is 1.3, clamped to 1, and the distance is that from (13,4) to (10,0),
// which is 5.
double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const QPointF d = b - a;
    const double len2 = d.x() * d.x() + d.y() * d.y();
    // When both ends coincide the length is zero; t stays 0 and the result is the distance to a,
    // without a division by zero.
    double t = len2 > 0 ? ((p.x() - a.x()) * d.x() + (p.y() - a.y()) * d.y()) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const QPointF q = a + t * d;
    return std::hypot(p.x() - q.x(), p.y() - q.y());
}

// Widens thin strokes so they can be picked: a width of 1 gives 14, a width of 5 gives 17. Callers
// compare against half of this on either side of the stroke.
double hitWidth(double w) { return std::max(14.0, w + 12); }

// QTransform applies the last call to a point first. Read upwards: the pivot goes to the origin,
// the rotation happens there, the pivot goes back, and then the offset is added. Reordering the
// calls would make a fragment swing around the picture's corner.
QTransform poseTransform(const FragmentPose &f)
{
    QTransform t;
    t.translate(f.dx, f.dy);
    t.translate(f.pivot.x(), f.pivot.y());
    t.rotate(f.rot);
    t.translate(-f.pivot.x(), -f.pivot.y());
    return t;
}

QPolygonF toQPolygon(const Polygon &p) { return QPolygonF(QList<QPointF>(p.begin(), p.end())); }

QPen planPen(const QColor &c, double w)
{
    QPen pen(c, w);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

} // namespace

// Built on first use and shared by reference afterwards. The ids are what stored objects carry in
// "kind", so changing one leaves saved implants without their label.
const QList<ImplantKind> &IMPLANT_KINDS()
{
    static const QList<ImplantKind> kinds{
        {QStringLiteral("screwCortical"), QStringLiteral("Cortical screw"), 0.16, QStringLiteral("Length")},
        {QStringLiteral("screwCancellous"), QStringLiteral("Cancellous screw"), 0.16, QStringLiteral("Length")},
        {QStringLiteral("screwLocking"), QStringLiteral("Locking screw"), 0.16, QStringLiteral("Length")},
        {QStringLiteral("plateLocking"), QStringLiteral("Locking plate"), 0.26, QStringLiteral("Length")},
        {QStringLiteral("plateCompression"), QStringLiteral("Compression plate"), 0.26, QStringLiteral("Length")},
        {QStringLiteral("nail"), QStringLiteral("IM Nail"), 0.4, QStringLiteral("Length")},
        {QStringLiteral("kwire"), QStringLiteral("K-wire"), 0.34, QStringLiteral("Length")},
        {QStringLiteral("clampPointed"), QStringLiteral("Pointed clamp"), 0.28, QStringLiteral("Size")},
        {QStringLiteral("clampBone"), QStringLiteral("Bone clamp"), 0.3, QStringLiteral("Size")},
        {QStringLiteral("clampVerbrugge"), QStringLiteral("Verbrugge"), 0.32, QStringLiteral("Size")},
    };
    return kinds;
}

// Exact match on the id. The short kinds "screw" and "plate" that implantGlyph accepts are not in
// the table, so they give nullopt here.
std::optional<ImplantKind> implantKind(const QString &id)
{
    for (const ImplantKind &k : IMPLANT_KINDS())
        if (k.id == id)
            return k;
    return std::nullopt;
}

const QList<PlanTool> &PLAN_TOOLS()
{
    static const QList<PlanTool> tools{
        {QStringLiteral("select"), QStringLiteral("Select"), QStringLiteral("Move / edit objects")},
        {QStringLiteral("pan"), QStringLiteral("Pan"), QStringLiteral("Drag to move the view (also Space+drag, middle-drag, two fingers)")},
        {QStringLiteral("pen"), QStringLiteral("Draw"), QStringLiteral("Freehand (reduction vectors)")},
        {QStringLiteral("outline"), QStringLiteral("Outline"), QStringLiteral("Trace a fracture fragment")},
        {QStringLiteral("arrow"), QStringLiteral("Arrow"), QStringLiteral("Reduction maneuver / direction")},
        {QStringLiteral("line"), QStringLiteral("Line"), QStringLiteral("Measurement / axis line")},
        {QStringLiteral("text"), QStringLiteral("Label"), QStringLiteral("Text label")},
        {QStringLiteral("lasso"), QStringLiteral("Cut out"),
         QStringLiteral("Trace around a fragment (drag, or click point by point) to cut it out and move it")},
    };
    return tools;
}

const QStringList &PLAN_COLORS()
{
    static const QStringList colours{QStringLiteral("#ef4444"), QStringLiteral("#f97316"), QStringLiteral("#facc15"),
                                     QStringLiteral("#22c55e"), QStringLiteral("#22d3ee"), QStringLiteral("#3b82f6"),
                                     QStringLiteral("#a855f7"), QStringLiteral("#ec4899"), QStringLiteral("#ffffff"),
                                     QStringLiteral("#111827")};
    return colours;
}

// The order decides which colour a numbered fragment gets. makeFragment stores the chosen colour
// in the object, so editing this list does not recolour fragments that already exist.
const QStringList &FRAGMENT_COLORS()
{
    static const QStringList colours{QStringLiteral("#22d3ee"), QStringLiteral("#facc15"), QStringLiteral("#a855f7"),
                                     QStringLiteral("#22c55e"), QStringLiteral("#f97316"), QStringLiteral("#ec4899")};
    return colours;
}

// Numbers start at 1 and wrap around the palette: with six colours, 1 and 7 both take the first
// entry. The second modulo handles n below 1, where C++ leaves a negative remainder: 0 gives -1,
// then 5, the last entry.
QString fragmentColor(int n)
{
    const int count = int(FRAGMENT_COLORS().size());
    return FRAGMENT_COLORS().at((((n - 1) % count) + count) % count);
}

// The id is "o", the time in base 36 and five random base 36 digits; a time of 1000 gives "ors"
// plus the five. The random part (about 60 million values) separates objects made within the same
// millisecond.
QString newPlanObjectId(qint64 nowMs)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString id = QStringLiteral("o") + QString::number(nowMs, 36);
    for (int i = 0; i < 5; ++i)
        id += QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]);
    return id;
}

std::optional<double> planNumber(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!finiteNumber(v))
        return std::nullopt;
    return v.toDouble();
}

// All or nothing: one malformed pair rejects the whole list, so a damaged stroke is not silently
// drawn with a point missing. An empty array is accepted as an empty list, so callers must check
// the size themselves. Entries after the second in a pair are ignored.
std::optional<Polygon> planPoints(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isArray())
        return std::nullopt;
    const QJsonArray list = v.toArray();
    Polygon out;
    out.reserve(list.size());
    for (const QJsonValue &p : list) {
        const QJsonArray pair = p.toArray();
        if (!p.isArray() || pair.size() < 2 || !finiteNumber(pair[0]) || !finiteNumber(pair[1]))
            return std::nullopt;
        out.push_back(QPointF(pair[0].toDouble(), pair[1].toDouble()));
    }
    return out;
}

QJsonArray pointsJson(const Polygon &points)
{
    QJsonArray out;
    for (const QPointF &p : points)
        out.append(QJsonArray{p.x(), p.y()});
    return out;
}

bool isFragment(const QJsonObject &o) { return typeOf(o) == u"fragment"; }

// Strict reader: all four fields must be present and valid. parsePlanLayer fills them in for
// stored fragments, and setFragmentPose writes them together.
std::optional<FragmentPose> fragmentPose(const QJsonObject &f)
{
    const auto dx = planNumber(f, QStringLiteral("dx"));
    const auto dy = planNumber(f, QStringLiteral("dy"));
    const auto rot = planNumber(f, QStringLiteral("rot"));
    // Wraps the pivot in a one-point list so that planPoints does the validation; a missing or
    // malformed pivot makes it return nullopt.
    const auto pivot = planPoints(QJsonObject{{QStringLiteral("p"), QJsonArray{f.value(QStringLiteral("pivot"))}}},
                                  QStringLiteral("p"));
    if (!dx || !dy || !rot || !pivot || pivot->size() != 1)
        return std::nullopt;
    return FragmentPose{*dx, *dy, *rot, pivot->front()};
}

void setFragmentPose(QJsonObject &f, const FragmentPose &pose)
{
    f.insert(QStringLiteral("dx"), pose.dx);
    f.insert(QStringLiteral("dy"), pose.dy);
    f.insert(QStringLiteral("rot"), pose.rot);
    f.insert(QStringLiteral("pivot"), QJsonArray{pose.pivot.x(), pose.pivot.y()});
}

// Also serves as a validity check: after a true result, callers dereference planPoints and
// fragmentPose without testing them again. Weakening any condition here would break renderPlan and
// planHit.
bool fragmentVisible(const QJsonObject &o)
{
    if (!isFragment(o) || o.value(QStringLiteral("hidden")).toBool())
        return false;
    const auto pts = planPoints(o);
    return pts && pts->size() >= 3 && fragmentPose(o);
}

// Tolerant reader: missing or wrongly typed values become unset or defaults instead of failing the
// whole layer. Objects of unknown type are kept as they are, so saving the layer does not lose
// them.
PlanLayer parsePlanLayer(const QJsonObject &stored)
{
    PlanLayer layer;
    layer.w = planNumber(stored, QStringLiteral("w"));
    layer.h = planNumber(stored, QStringLiteral("h"));
    const QJsonValue plan = stored.value(QStringLiteral("planMediaId"));
    if (finiteNumber(plan))
        layer.planMediaId = qint64(plan.toDouble());
    // A missing key becomes an explicit null, so planLayerJson still writes it; inserting an
    // undefined value into a QJsonObject would drop the key.
    layer.calib = stored.contains(QStringLiteral("calib")) ? stored.value(QStringLiteral("calib")) : QJsonValue::Null;
    const QJsonValue ghost = stored.value(QStringLiteral("ghost"));
    // The ghost is on unless the stored value is a real boolean false; a 0 or a string counts as
    // absent.
    layer.ghost = ghost.isBool() ? ghost.toBool() : true;
    for (const QJsonValue &v : stored.value(QStringLiteral("objects")).toArray()) {
        if (!v.isObject())
            continue;
        QJsonObject o = v.toObject();
        if (isFragment(o)) {
            // Without these numbers fragmentPose would fail and the fragment would be neither
            // drawn nor hit. Zero leaves it where it was traced.
            for (const QString &key : {QStringLiteral("dx"), QStringLiteral("dy"), QStringLiteral("rot")})
                if (!finiteNumber(o.value(key)))
                    o.insert(key, 0);
            const QJsonArray pivot = o.value(QStringLiteral("pivot")).toArray();
            if (pivot.size() < 2 || !finiteNumber(pivot[0]) || !finiteNumber(pivot[1])) {
                const auto pts = planPoints(o);
                // The centroid makes the fragment turn about its own middle. With fewer than three
                // points there is no area to take it from, and the origin is used.
                const QPointF c = pts && pts->size() >= 3 ? polygonCentroid(*pts) : QPointF(0, 0);
                o.insert(QStringLiteral("pivot"), QJsonArray{c.x(), c.y()});
            }
        }
        layer.objects.push_back(o);
    }
    return layer;
}

// Unset sizes and ids are written as null, which parsePlanLayer reads back as unset. The media id
// travels as a double, exact up to 2^53.
QJsonObject planLayerJson(const PlanLayer &layer)
{
    QJsonArray objects;
    for (const QJsonObject &o : layer.objects)
        objects.append(o);
    return QJsonObject{
        {QStringLiteral("version"), 2},
        {QStringLiteral("w"), layer.w ? QJsonValue(*layer.w) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("h"), layer.h ? QJsonValue(*layer.h) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("objects"), objects},
        {QStringLiteral("planMediaId"), layer.planMediaId ? QJsonValue(double(*layer.planMediaId)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("calib"), layer.calib},
        {QStringLiteral("ghost"), layer.ghost},
    };
}

// One above the highest "Fragment N" in use, so gaps are not refilled: with "Fragment 2",
// "Fragment 5" and a renamed piece the result is 6, and with no fragments it is 1.
int nextFragmentNumber(const PlanObjects &objects)
{
    static const QRegularExpression name(QStringLiteral("^Fragment (\\d+)$"));
    long long highest = 0;
    for (const QJsonObject &o : objects) {
        if (!isFragment(o))
            continue;
        const auto m = name.match(o.value(QStringLiteral("name")).toString());
        // The cap keeps the final highest + 1 within int. A run of digits too long for a 64-bit
        // number converts to 0 and so has no effect.
        if (m.hasMatch())
            highest = std::max(highest, std::min(m.captured(1).toLongLong(), 1000000000LL));
    }
    return int(highest + 1);
}

QJsonObject makeFragment(const Polygon &points, int n, const QString &id)
{
    QJsonObject f{
        {QStringLiteral("id"), id},
        {kType, QStringLiteral("fragment")},
        {QStringLiteral("name"), QStringLiteral("Fragment %1").arg(n)},
        {QStringLiteral("color"), fragmentColor(n)},
        {QStringLiteral("pts"), pointsJson(points)},
        {QStringLiteral("hidden"), false},
        {QStringLiteral("locked"), false},
        {QStringLiteral("cut"), QJsonValue::Null},
    };
    // Adds dx, dy, rot and pivot; without them fragmentVisible would reject the new fragment.
    setFragmentPose(f, resetFragment(points));
    return f;
}

// Types are tested first; whatever remains is looked up by its "kind", with "Implant" as the last
// resort for a kind that is not in the table.
QString planObjectLabel(const QJsonObject &o)
{
    const QString type = typeOf(o);
    if (type == u"text")
        return QStringLiteral("Text label");
    if (type == u"line")
        return o.value(QStringLiteral("arrow")).toBool() ? QStringLiteral("Arrow") : QStringLiteral("Line");
    if (type == u"fragment") {
        const QString name = o.value(QStringLiteral("name")).toString();
        return name.isEmpty() ? QStringLiteral("Fragment") : name;
    }
    if (type == u"outline")
        return QStringLiteral("Fragment outline");
    if (type == u"pen")
        return QStringLiteral("Freehand");
    if (const auto k = implantKind(o.value(QStringLiteral("kind")).toString()))
        return k->label;
    return QStringLiteral("Implant");
}

// Text and implants need just a readable box, while a fragment must also be visible and unlocked.
// Other types fall through to fragmentVisible, which is false for them.
bool planRotatable(const QJsonObject &o)
{
    const QString type = typeOf(o);
    if (type == u"text" || type == u"implant")
        return planObjectBox(o).has_value();
    return fragmentVisible(o) && !o.value(QStringLiteral("locked")).toBool();
}

// Returns an unrotated rectangle in the object's own coordinates plus the transform onto the
// picture, so callers can test or draw a turned box without computing corners. Strokes and lines
// have no box.
std::optional<PlanObjectBox> planObjectBox(const QJsonObject &o)
{
    const QString type = typeOf(o);
    if (type == u"text" || type == u"implant") {
        const auto x = planNumber(o, QStringLiteral("x"));
        const auto y = planNumber(o, QStringLiteral("y"));
        const double rot = planNumber(o, QStringLiteral("rot")).value_or(0);
        double bw = 0, bh = 0;
        if (type == u"text") {
            const auto size = planNumber(o, QStringLiteral("size"));
            if (!x || !y || !size)
                return std::nullopt;
            // An estimate from the character count, not measured text: "Hello" at size 20 gives 5
            // × 20 × 0.62 = 62 wide and 28 high. Empty text counts as one character, so the label
            // can still be picked.
            bw = std::max<qsizetype>(1, o.value(QStringLiteral("text")).toString().size()) * *size * 0.62;
            bh = *size * 1.4;
        } else {
            const auto len = planNumber(o, QStringLiteral("len"));
            if (!x || !y || !len)
                return std::nullopt;
            // Proportional to the length, whatever the kind or stroke width: a length of 100 gives
            // a box 84 wide and 116 high, leaving 8 beyond each end of the glyph.
            bw = 0.84 * *len;
            bh = 1.16 * *len;
        }
        QTransform t;
        t.translate(*x, *y);
        t.rotate(rot);
        return PlanObjectBox{QRectF(-bw / 2, -bh / 2, bw, bh), t};
    }
    if (type == u"fragment") {
        const auto pts = planPoints(o);
        const auto pose = fragmentPose(o);
        if (!pts || pts->size() < 3 || !pose)
            return std::nullopt;
        // The bounds are taken from the points as traced; the pose in the transform then carries
        // them to the fragment's present place.
        return PlanObjectBox{polygonBounds(*pts), poseTransform(*pose)};
    }
    return std::nullopt;
}

// The point that stays still while the object turns: a fragment's pivot carried through its pose,
// or the x and y of a label or implant. Objects without x and y, such as lines, give nullopt.
std::optional<QPointF> planRotationCentre(const QJsonObject &o)
{
    if (isFragment(o)) {
        const auto pose = fragmentPose(o);
        if (!pose)
            return std::nullopt;
        return fragmentPoint(*pose, pose->pivot);
    }
    const auto x = planNumber(o, QStringLiteral("x"));
    const auto y = planNumber(o, QStringLiteral("y"));
    if (!x || !y)
        return std::nullopt;
    return QPointF(*x, *y);
}

std::optional<QPointF> planRotateHandle(const QJsonObject &o, double unit)
{
    const auto box = planObjectBox(o);
    if (!box)
        return std::nullopt;
    // Above the box as drawn: the offset is in screen units, so it is taken along the box's own up.
    const QPointF top(box->rect.center().x(), box->rect.top());
    const QPointF topOnPicture = box->toPicture.map(top);
    // Maps a step of one unit up and subtracts the start, leaving the direction alone. The box
    // transforms hold just translation and rotation, so its length stays 1 and the handle sits 28
    // × unit away. For an object turned by 90 degrees, up becomes right on the picture.
    const QPointF upOnPicture = box->toPicture.map(top + QPointF(0, -1)) - topOnPicture;
    return topOnPicture + upOnPicture * (28 * unit);
}

// Tests p, in picture coordinates, against the geometry of each type. Unreadable objects are never
// hit.
bool planHit(const QJsonObject &o, QPointF p, bool injury)
{
    const QString type = typeOf(o);
    if (type == u"pen" || type == u"outline") {
        const auto pts = planPoints(o);
        const auto w = planNumber(o, QStringLiteral("w"));
        if (!pts || !w || pts->isEmpty())
            return false;
        const double half = hitWidth(*w) / 2;
        const qsizetype n = pts->size();
        if (n == 1)
            return std::hypot(p.x() - pts->front().x(), p.y() - pts->front().y()) <= half;
        // An outline is closed, so it has one more edge than an open stroke, from the last point
        // to the first; the modulo below supplies that wrap.
        const qsizetype edges = type == u"outline" ? n : n - 1;
        for (qsizetype i = 0; i < edges; ++i)
            if (distanceToSegment(p, (*pts)[i], (*pts)[(i + 1) % n]) <= half)
                return true;
        // A click well inside an outline counts too, since it is drawn filled; this needs at least
        // three points.
        return type == u"outline" && n >= 3 && toQPolygon(*pts).containsPoint(p, Qt::OddEvenFill);
    }
    if (type == u"line") {
        const auto x1 = planNumber(o, QStringLiteral("x1")), y1 = planNumber(o, QStringLiteral("y1"));
        const auto x2 = planNumber(o, QStringLiteral("x2")), y2 = planNumber(o, QStringLiteral("y2"));
        const auto w = planNumber(o, QStringLiteral("w"));
        if (!x1 || !y1 || !x2 || !y2 || !w)
            return false;
        return distanceToSegment(p, {*x1, *y1}, {*x2, *y2}) <= hitWidth(*w) / 2;
    }
    if (type == u"text" || type == u"implant") {
        const auto box = planObjectBox(o);
        return box && box->rect.contains(box->toPicture.inverted().map(p));
    }
    if (type == u"fragment") {
        if (!fragmentVisible(o))
            return false;
        const auto pose = fragmentPose(o);
        // The points are stored in the injury position, so the click is taken back through the
        // pose instead of moving the polygon. When the injury view is held, the fragments are
        // drawn unmoved and p is already in the right place.
        const QPointF local = injury ? p : fragmentInversePoint(*pose, p);
        return toQPolygon(*planPoints(o)).containsPoint(local, Qt::OddEvenFill);
    }
    return false;
}

// Follows the drawing order in reverse. renderPlan paints fragments first and everything else over
// them, and later entries cover earlier ones, so non-fragments are searched first and both passes
// run from the end. Returns -1 when nothing is hit.
int planHitIndex(const PlanObjects &objects, QPointF point, bool injury)
{
    for (qsizetype i = objects.size() - 1; i >= 0; --i)
        if (!isFragment(objects[i]) && planHit(objects[i], point, injury))
            return int(i);
    for (qsizetype i = objects.size() - 1; i >= 0; --i)
        if (isFragment(objects[i]) && planHit(objects[i], point, injury))
            return int(i);
    return -1;
}

// Returns a shifted copy and leaves the input alone. If the geometry cannot be read, the object
// comes back unchanged, never half moved.
QJsonObject planMoved(const QJsonObject &o, double dx, double dy)
{
    QJsonObject out = o;
    const QString type = typeOf(o);
    // The points stay as traced, since renderPlan needs them to find the piece in the picture;
    // just the pose offset changes.
    if (type == u"fragment") {
        const auto pose = fragmentPose(o);
        if (!pose)
            return o;
        FragmentPose moved = *pose;
        moved.dx += dx;
        moved.dy += dy;
        setFragmentPose(out, moved);
    } else if (type == u"pen" || type == u"outline") {
        auto pts = planPoints(o);
        if (!pts)
            return o;
        for (QPointF &p : *pts)
            p += QPointF(dx, dy);
        out.insert(QStringLiteral("pts"), pointsJson(*pts));
    } else if (type == u"line") {
        for (const auto &[kx, ky] : {std::pair{QStringLiteral("x1"), QStringLiteral("y1")}, std::pair{QStringLiteral("x2"), QStringLiteral("y2")}}) {
            const auto x = planNumber(o, kx), y = planNumber(o, ky);
            // The first end may already be shifted in out, so the untouched original is returned.
            if (!x || !y)
                return o;
            out.insert(kx, *x + dx);
            out.insert(ky, *y + dy);
        }
    } else {
        const auto x = planNumber(o, QStringLiteral("x")), y = planNumber(o, QStringLiteral("y"));
        if (!x || !y)
            return o;
        out.insert(QStringLiteral("x"), *x + dx);
        out.insert(QStringLiteral("y"), *y + dy);
    }
    return out;
}

// Call with the list as it was before a change. Any redo steps are dropped, because they followed
// from a state that the new change replaces. Beyond kLimit the oldest snapshot goes.
void PlanHistory::record(const PlanObjects &before)
{
    past_.push_back(before);
    while (past_.size() > kLimit)
        past_.pop_front();
    future_.clear();
}

// Swaps the current list with the latest snapshot. After record(A) and a change to B, undo returns
// A and puts B at the front of the redo queue, from where redo takes it first. With nothing to
// undo, current is untouched.
bool PlanHistory::undo(PlanObjects &current)
{
    if (past_.isEmpty())
        return false;
    future_.push_front(current);
    // The steps furthest from the present sit at the back, so they are the ones given up.
    while (future_.size() > kLimit)
        future_.pop_back();
    current = past_.takeLast();
    return true;
}

bool PlanHistory::redo(PlanObjects &current)
{
    if (future_.isEmpty())
        return false;
    past_.push_back(current);
    while (past_.size() > kLimit)
        past_.pop_front();
    current = future_.takeFirst();
    return true;
}

void PlanHistory::clear()
{
    past_.clear();
    future_.clear();
}

QFont planLabelFont(double size)
{
    QFont font(QStringLiteral("Inter"));
    font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Sans"), QStringLiteral("sans-serif")});
    // Qt needs a pixel size above zero, so tiny sizes are raised to 1 after rounding.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    font.setWeight(QFont::Bold);
    return font;
}

namespace {

// A label's glyph outlines and its dark edging, made once per text and size (the flattening worker
// draws too, hence the lock).
struct LabelShapes {
    QPainterPath text;
    QPainterPath outline;
};

// Looks the shapes up under the lock but builds them outside it, so a slow label does not hold up
// the other thread. Two threads may build the same label; the later insert then simply replaces
// the earlier one.
LabelShapes labelShapes(const QString &text, double size)
{
    static QMutex lock;
    static QCache<QString, LabelShapes> cache(256);
    // The number never contains the bar, so the first bar ends the size and different pairs of
    // size and text cannot run together, even if the text has bars of its own.
    const QString key = QString::number(size, 'g', 10) + QLatin1Char('|') + text;
    {
        const QMutexLocker locked(&lock);
        if (const LabelShapes *hit = cache.object(key))
            return *hit;
    }
    const QFont font = planLabelFont(size);
    const QFontMetricsF metrics(font);
    LabelShapes shapes;
    // Centres the text on the origin. The second argument is the baseline: with ascent 20 and
    // descent 5 it lies at 7.5, and the line runs from -12.5 to 12.5.
    shapes.text.addText(-metrics.horizontalAdvance(text) / 2, (metrics.ascent() - metrics.descent()) / 2, font, text);
    QPainterPathStroker stroker;
    // The stroke is centred on the glyph edge, so half of it shows outside: size 50 gives a width
    // of 3 and an edging of 1.5.
    stroker.setWidth(std::max(1.0, size * 0.06));
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // Merged into one outline without inner crossings: far cheaper to fill on every paint.
    shapes.outline = stroker.createStroke(shapes.text).united(shapes.text).simplified();
    const QMutexLocker locked(&lock);
    // The cache takes ownership of the pointer, hence the separate copy that is returned.
    cache.insert(key, new LabelShapes(shapes));
    return shapes;
}

// Draws one object that is not a fragment, in picture coordinates; fragments are handled by
// renderPlan. An object with a missing or unreadable required field is skipped without affecting
// the others.
void drawObject(QPainter &p, const QJsonObject &o)
{
    const QString type = typeOf(o);
    const QColor colour = colourOf(o);
    if (type == u"pen" || type == u"outline") {
        const auto pts = planPoints(o);
        const auto w = planNumber(o, QStringLiteral("w"));
        if (!pts || !w || pts->isEmpty())
            return;
        p.setPen(planPen(colour, *w));
        const QPolygonF poly = toQPolygon(*pts);
        if (type == u"pen") {
            p.setBrush(Qt::NoBrush);
            // A polyline with one point has no segment to draw; drawPoint with the round cap
            // leaves a dot as wide as the pen.
            if (poly.size() == 1)
                p.drawPoint(poly.front());
            else
                p.drawPolyline(poly);
        } else {
            QColor fill = colour;
            fill.setAlpha(0x22);
            p.setBrush(fill);
            p.drawPolygon(poly);
        }
        return;
    }
    if (type == u"line") {
        const auto x1 = planNumber(o, QStringLiteral("x1")), y1 = planNumber(o, QStringLiteral("y1"));
        const auto x2 = planNumber(o, QStringLiteral("x2")), y2 = planNumber(o, QStringLiteral("y2"));
        const auto w = planNumber(o, QStringLiteral("w"));
        if (!x1 || !y1 || !x2 || !y2 || !w)
            return;
        p.setPen(planPen(colour, *w));
        p.drawLine(QPointF(*x1, *y1), QPointF(*x2, *y2));
        if (o.value(QStringLiteral("arrow")).toBool()) {
            const double angle = std::atan2(*y2 - *y1, *x2 - *x1);
            // The head grows with the stroke but not below 10: a width of 5 gives 16, a width of 2
            // gives 10.
            const double len = std::max(10.0, *w * 3.2);
            // Two strokes run back from the tip, each about 26 degrees off the shaft.
            for (double side : {-M_PI / 7, M_PI / 7})
                p.drawLine(QPointF(*x2, *y2), QPointF(*x2 - len * std::cos(angle + side), *y2 - len * std::sin(angle + side)));
        }
        return;
    }
    if (type == u"text") {
        const auto x = planNumber(o, QStringLiteral("x")), y = planNumber(o, QStringLiteral("y"));
        const auto size = planNumber(o, QStringLiteral("size"));
        if (!x || !y || !size || *size <= 0 || *size > 100000)
            return;
        // Bounds the work of building glyph paths, as the size limits above do for stored values
        // that are absurdly large.
        const QString text = o.value(QStringLiteral("text")).toString().left(2000);
        const LabelShapes shapes = labelShapes(text, *size);
        p.save();
        p.translate(*x, *y);
        p.rotate(planNumber(o, QStringLiteral("rot")).value_or(0));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        // The dark edging goes first, so the coloured glyphs cover its inner part and leave a rim
        // around the letters.
        p.drawPath(shapes.outline);
        p.setBrush(colour);
        p.drawPath(shapes.text);
        p.restore();
        return;
    }
    if (type == u"implant") {
        const auto x = planNumber(o, QStringLiteral("x")), y = planNumber(o, QStringLiteral("y"));
        const auto len = planNumber(o, QStringLiteral("len")), w = planNumber(o, QStringLiteral("w"));
        if (!x || !y || !len || !w)
            return;
        p.save();
        p.translate(*x, *y);
        p.rotate(planNumber(o, QStringLiteral("rot")).value_or(0));
        implantGlyph(p, o.value(QStringLiteral("kind")).toString(), *len, *w, colour);
        p.restore();
    }
}

} // namespace

// Paints in the coordinates of scene.size, to which the picture is stretched. The order matters:
// picture, darkened holes, moved pieces, fragment outlines, then the other objects on top.
void renderPlan(QPainter &p, const PlanScene &scene)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area(QPointF(0, 0), scene.size);
    struct Visible {
        QPolygonF injury;
        QTransform moved;
        QColor colour;
    };
    QList<Visible> fragments;
    for (const QJsonObject &o : scene.objects) {
        if (!fragmentVisible(o))
            continue;
        // While the injury view is held, the offset and rotation are zeroed, so each piece is
        // drawn back over its own hole.
        const FragmentPose pose = scene.holdInjury ? FragmentPose{0, 0, 0, fragmentPose(o)->pivot} : *fragmentPose(o);
        fragments.push_back({toQPolygon(*planPoints(o)), poseTransform(pose), colourOf(o)});
    }
    // The caller's zoom and pan. Each pose is multiplied in front of it, so points go through the
    // pose first and the view second.
    const QTransform base = p.transform();
    if (!fragments.isEmpty()) {
        p.fillRect(area, Qt::black);
        if (!scene.picture.isNull())
            p.drawImage(area, scene.picture);
        p.setPen(Qt::NoPen);
        // With the ghost on, black at 179 of 255 leaves about 30 percent of the picture showing
        // where a piece was cut out; otherwise the hole is solid black.
        p.setBrush(QColor(0, 0, 0, scene.ghost ? 179 : 255));
        // All holes are darkened before any piece is drawn; in a single loop, a later hole would
        // darken a piece already moved over it.
        for (const Visible &f : fragments)
            p.drawPolygon(f.injury);
        for (const Visible &f : fragments) {
            // The restore below removes this piece's clip and transform; otherwise they would
            // carry over to the next one.
            p.save();
            p.setTransform(f.moved * base);
            QPainterPath clip;
            clip.addPolygon(f.injury);
            clip.closeSubpath();
            p.setClipPath(clip);
            // The whole picture is drawn under the moved transform, and the clip, set in the same
            // coordinates, lets through just the traced part.
            if (!scene.picture.isNull())
                p.drawImage(area, scene.picture);
            p.restore();
        }
        for (const Visible &f : fragments) {
            QColor dashed = f.colour;
            dashed.setAlphaF(0.8);
            QPen pen(dashed, scene.outlineWidth);
            // Qt counts dashes in pen widths, so dividing keeps them at 8 on and 6 off: a width of
            // 2 gives 4 and 3. The lower bound avoids dividing by zero.
            pen.setDashPattern({8 / std::max(0.01, scene.outlineWidth), 6 / std::max(0.01, scene.outlineWidth)});
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPolygon(f.injury);
            p.save();
            p.setTransform(f.moved * base);
            p.setPen(planPen(f.colour, scene.outlineWidth));
            p.drawPolygon(f.injury);
            p.restore();
        }
    } else if (!scene.picture.isNull()) {
        p.drawImage(area, scene.picture);
    }
    for (const QJsonObject &o : scene.objects)
        if (!isFragment(o))
            drawObject(p, o);
    p.restore();
}

// Renders the plan at scene size and returns it as PNG bytes. Throws when there is no picture or
// the size is empty, and when encoding fails.
QByteArray flattenPlan(const PlanScene &scene)
{
    if (scene.picture.isNull() || scene.size.isEmpty())
        throw Error(QStringLiteral("image not ready"));
    QImage canvas(scene.size.toSize(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        PlanScene flat = scene;
        // The export shows the fragments in their moved positions, even if the injury view is
        // being held on screen at that moment.
        flat.holdInjury = false;
        renderPlan(painter, flat);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The canvas starts as opaque black, so dropping the alpha channel loses nothing.
    if (!canvas.convertToFormat(QImage::Format_RGB32).save(&buffer, "PNG"))
        throw Error(QStringLiteral("the plan picture could not be encoded"));
    return png;
}

} // namespace bc::media
