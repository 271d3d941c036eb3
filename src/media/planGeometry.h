// The geometry of an x-ray plan, in picture pixels (origin top left, y downward; angles in degrees,
// positive clockwise): polygon measures, the simplification and untangling that turn a traced loop
// into a fragment outline, a fragment's transform and its inverse, and the angle rules.
#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <optional>

namespace bc::media {

// A polygon is closed implicitly: its last point joins the first.
using Polygon = QList<QPointF>;

// The absolute shoelace area.
double polygonArea(const Polygon &points);
// The bounding box (empty at the origin for no points).
QRectF polygonBounds(const Polygon &points);
// The area centroid; the centre of the bounding box when the polygon has (almost) no area.
QPointF polygonCentroid(const Polygon &points);

// Ramer–Douglas–Peucker: the points that stay within tolerance of the path.
Polygon simplifyPath(const Polygon &points, double tolerance);

// Where segments p1–p2 and p3–p4 cross strictly inside both (none when they are parallel or only touch).
std::optional<QPointF> segmentCrossing(QPointF p1, QPointF p2, QPointF p3, QPointF p4);

// A polygon without self-crossings: at each crossing the polygon splits in two and the loop with the
// larger area is kept. At most budget splits are made over the whole recursion; past that the polygon
// is returned as it stands.
Polygon untanglePolygon(const Polygon &points, int budget = 64);

// A traced loop made into a fragment outline (simplified, closed, untangled), or none when it is not
// made of finite points, keeps fewer than three points or encloses less than minArea.
std::optional<Polygon> makeFragmentPolygon(const Polygon &points, double tolerance, double minArea);

// Where a fragment is drawn: a point p of the injury position goes to rotate(p, rot, pivot) + (dx, dy).
struct FragmentPose {
    double dx = 0;
    double dy = 0;
    double rot = 0;
    QPointF pivot;
    friend bool operator==(const FragmentPose &, const FragmentPose &) = default;
};

QPointF rotatePoint(QPointF point, double degrees, QPointF centre);
QPointF fragmentPoint(const FragmentPose &f, QPointF point);
QPointF fragmentInversePoint(const FragmentPose &f, QPointF point);
// The pose with its rotation centre under newPivotOnScreen (a drawn point), with dx, dy adjusted so
// that every point of the fragment stays where it is drawn.
FragmentPose moveFragmentPivot(const FragmentPose &f, QPointF newPivotOnScreen);
// Back at the injury position: no offset, no rotation, the pivot at the centroid of points.
FragmentPose resetFragment(const Polygon &points);

// round(a / 5) × 5, never negative zero.
double snapAngle(double degrees);
// Into −180..180; a positive angle that lands on −180 is written as 180.
double normaliseAngle(double degrees);

} // namespace bc::media
