/*
 * Measures polygons, cleans a traced loop into an outline and places that outline with a pose.
 * makeFragmentPolygon runs the cleaning in a fixed order: finite check, simplifyPath, removal of a
 * doubled end point, untanglePolygon, then the area test. Drawing a point, its inverse and moving
 * the pivot all rotate through rotateVector, so a change to its direction affects them together.
 * No state is kept between calls.
 */
#include "media/planGeometry.h"

#include <QtMath>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace bc::media {

namespace {

double geoCross(QPointF a, QPointF b) { return a.x() * b.y() - a.y() * b.x(); }

// Twice the area, signed by the direction of travel: the square (0,0), (2,0), (2,2), (0,2) gives 8
// and the reversed order -8. polygonCentroid needs that sign; polygonArea drops it.
double signedArea2(const Polygon &p)
{
    double sum = 0;
    const qsizetype n = p.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF &a = p[i];
        const QPointF &b = p[(i + 1) % n];
        sum += a.x() * b.y() - b.x() * a.y();
    }
    return sum;
}

// Distance of p to the line through a and b (to a when they coincide).
double lineDistance(QPointF p, QPointF a, QPointF b)
{
    const QPointF d = b - a;
    const double len = std::hypot(d.x(), d.y());
    // A closed trace has equal ends, so the first range in simplifyPath can land here; dividing by
    // len would then give no usable distance.
    if (len == 0)
        return std::hypot(p.x() - a.x(), p.y() - a.y());
    return std::abs(geoCross(d, p - a)) / len;
}

// Compares edge i with each later edge j that is not its neighbour. The budget is a reference, so
// both halves of every split draw on one shared count.
Polygon untangleFrom(const Polygon &points, qsizetype from, int &budget)
{
    const qsizetype n = points.size();
    for (qsizetype i = from; i < n; ++i) {
        for (qsizetype j = i + 2; j < n; ++j) {
            // The first and the closing edge share point 0, so they are neighbours too.
            if (i == 0 && j == n - 1)
                continue;
            const auto x = segmentCrossing(points[i], points[(i + 1) % n], points[j], points[(j + 1) % n]);
            if (!x)
                continue;
            if (budget <= 0)
                return points;
            --budget;
            // Loop a is the crossing point plus points i+1 to j; loop b is everything else. The
            // bow-tie (0,0), (2,2), (2,0), (0,2) crosses at (1,1) and splits into two triangles of
            // area 1; on such a tie a wins.
            Polygon a;
            a.reserve(j - i + 1);
            a.push_back(*x);
            for (qsizetype k = i + 1; k <= j; ++k)
                a.push_back(points[k]);
            Polygon b;
            b.reserve(n - (j - i) + 1);
            for (qsizetype k = 0; k <= i; ++k)
                b.push_back(points[k]);
            b.push_back(*x);
            for (qsizetype k = j + 1; k < n; ++k)
                b.push_back(points[k]);
            Polygon ua = untangleFrom(a, 0, budget);
            // Edges before i crossed nothing, and b only shortens existing edges, so its search
            // can resume at i.
            Polygon ub = untangleFrom(b, i, budget);
            return polygonArea(ua) >= polygonArea(ub) ? ua : ub;
        }
    }
    return points;
}

bool geoFinite(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

QPointF rotateVector(QPointF v, double degrees)
{
    const double r = qDegreesToRadians(degrees);
    const double c = std::cos(r), s = std::sin(r);
    return {v.x() * c - v.y() * s, v.x() * s + v.y() * c};
}

} // namespace

double polygonArea(const Polygon &points) { return std::abs(signedArea2(points)) / 2; }

QRectF polygonBounds(const Polygon &points)
{
    if (points.isEmpty())
        return {};
    double minX = points[0].x(), maxX = minX, minY = points[0].y(), maxY = minY;
    for (const QPointF &p : points) {
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

QPointF polygonCentroid(const Polygon &points)
{
    const double a = signedArea2(points) / 2;
    // The sum below is divided by the area, so slivers and loops whose parts cancel out need
    // another centre.
    if (std::abs(a) < 1e-6)
        return polygonBounds(points).center();
    double cx = 0, cy = 0;
    const qsizetype n = points.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF &p = points[i];
        const QPointF &q = points[(i + 1) % n];
        const double f = p.x() * q.y() - q.x() * p.y();
        cx += (p.x() + q.x()) * f;
        cy += (p.y() + q.y()) * f;
    }
    // Both the sums and a change sign with the winding, so either direction gives the same point.
    return {cx / (6 * a), cy / (6 * a)};
}

Polygon simplifyPath(const Polygon &points, double tolerance)
{
    const qsizetype n = points.size();
    if (n < 3)
        return points;
    // The recursive split done with a stack of ranges, so a long trace cannot exhaust the call stack.
    std::vector<char> keep(size_t(n), 0);
    keep[0] = keep[size_t(n - 1)] = 1;
    std::vector<std::pair<qsizetype, qsizetype>> ranges{{0, n - 1}};
    while (!ranges.empty()) {
        const auto [first, last] = ranges.back();
        ranges.pop_back();
        // Starting below zero lets even a point at distance 0 be picked, so index stays -1 only
        // for a range with no inner points.
        double best = -1;
        qsizetype index = -1;
        for (qsizetype k = first + 1; k < last; ++k) {
            const double d = lineDistance(points[k], points[first], points[last]);
            if (d > best) {
                best = d;
                index = k;
            }
        }
        // For (0,0), (5,1), (10,0) the middle point lies 1 from the line: a tolerance of 1 drops
        // it, 0.5 keeps it and splits the range there.
        if (index < 0 || best <= tolerance)
            continue;
        keep[size_t(index)] = 1;
        ranges.emplace_back(first, index);
        ranges.emplace_back(index, last);
    }
    Polygon out;
    for (qsizetype k = 0; k < n; ++k)
        if (keep[size_t(k)])
            out.push_back(points[k]);
    return out;
}

std::optional<QPointF> segmentCrossing(QPointF p1, QPointF p2, QPointF p3, QPointF p4)
{
    const QPointF r = p2 - p1;
    const QPointF s = p4 - p3;
    const double d = geoCross(r, s);
    if (std::abs(d) < 1e-12)
        return std::nullopt;
    const QPointF q = p3 - p1;
    // Solves p1 + t·r = p3 + u·s by cross products. For (0,0)–(2,2) and (2,0)–(0,2), d is 8 and t
    // and u are both 0.5, giving (1,1).
    const double t = geoCross(q, s) / d;
    const double u = geoCross(q, r) / d;
    constexpr double lo = 1e-9, hi = 0.999999999;
    if (!(t > lo && t < hi && u > lo && u < hi))
        return std::nullopt;
    return p1 + t * r;
}

Polygon untanglePolygon(const Polygon &points, int budget)
{
    return untangleFrom(points, 0, budget);
}

std::optional<Polygon> makeFragmentPolygon(const Polygon &points, double tolerance, double minArea)
{
    if (!std::all_of(points.begin(), points.end(), geoFinite))
        return std::nullopt;
    Polygon p = simplifyPath(points, tolerance);
    if (p.size() > 1) {
        const QPointF d = p.back() - p.front();
        // The polygon closes itself, so an end that comes back near the start would only add a
        // tiny edge. With tolerance 3, a gap of up to 6 counts as closed.
        if (std::hypot(d.x(), d.y()) <= 2 * tolerance)
            p.pop_back();
    }
    if (p.size() < 3)
        return std::nullopt;
    p = untanglePolygon(p);
    if (p.size() < 3 || polygonArea(p) < minArea)
        return std::nullopt;
    return p;
}

QPointF rotatePoint(QPointF point, double degrees, QPointF centre)
{
    return centre + rotateVector(point - centre, degrees);
}

QPointF fragmentPoint(const FragmentPose &f, QPointF point)
{
    return rotatePoint(point, f.rot, f.pivot) + QPointF(f.dx, f.dy);
}

QPointF fragmentInversePoint(const FragmentPose &f, QPointF point)
{
    // Undoes fragmentPoint in reverse order: the offset comes off first, then the rotation turns
    // back about the same pivot.
    return rotatePoint(point - QPointF(f.dx, f.dy), -f.rot, f.pivot);
}

FragmentPose moveFragmentPivot(const FragmentPose &f, QPointF newPivotOnScreen)
{
    const QPointF r = fragmentInversePoint(f, newPivotOnScreen);
    const QPointF nr = f.pivot - r;
    // Changing the pivot by itself would shift the drawing by the rotated nr minus nr, which the
    // new offset cancels. With rot 90, pivot and offset zero and a new screen pivot (0,10), r is
    // (10,0) and the offset becomes (-10,10), so r is still drawn at (0,10).
    const QPointF i = rotateVector(nr, f.rot);
    FragmentPose out = f;
    out.pivot = r;
    out.dx = f.dx + nr.x() - i.x();
    out.dy = f.dy + nr.y() - i.y();
    return out;
}

FragmentPose resetFragment(const Polygon &points) { return FragmentPose{0, 0, 0, polygonCentroid(points)}; }

double snapAngle(double degrees)
{
    // Halves round upward, not away from zero: 7.5 becomes 10 but -7.5 becomes -5.
    const double s = std::floor(degrees / 5 + 0.5) * 5;
    return s == 0 ? 0.0 : s;
}

double normaliseAngle(double degrees)
{
    // fmod keeps the dividend's sign, as the remainder the stored angles were first written with.
    double a = std::fmod(std::fmod(degrees + 180, 360) + 360, 360) - 180;
    // 190 becomes -170 and -190 becomes 170. Both 180 and -180 come out as -180 above, so only the
    // sign of the input tells them apart.
    if (degrees > 0 && a == -180)
        a = 180;
    return a;
}

} // namespace bc::media
