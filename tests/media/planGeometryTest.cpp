// The plan geometry, the view box and the gesture machine.
#include "media/planGeometry.h"
#include "media/planGestures.h"
#include "media/planView.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace bc::media;

namespace {

Polygon square(double x, double y, double side)
{
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

void expectNear(QPointF a, QPointF b, double eps = 1e-9)
{
    EXPECT_NEAR(a.x(), b.x(), eps);
    EXPECT_NEAR(a.y(), b.y(), eps);
}

} // namespace

TEST(PlanGeometry, PolygonMeasures)
{
    struct Case {
        const char *name;
        Polygon points;
        double area;
        QPointF centroid;
        QRectF bounds;
    };
    const Case cases[] = {
        {"square", square(0, 0, 10), 100, {5, 5}, {0, 0, 10, 10}},
        {"clockwise square", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 100, {5, 5}, {0, 0, 10, 10}},
        {"collinear", {{0, 0}, {5, 2}, {10, 4}}, 0, {5, 2}, {0, 0, 10, 4}},
        {"triangle", {{0, 0}, {6, 0}, {0, 6}}, 18, {2, 2}, {0, 0, 6, 6}},
        {"one point", {{3, 4}}, 0, {3, 4}, {3, 4, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(polygonArea(c.points), c.area);
        expectNear(polygonCentroid(c.points), c.centroid);
        EXPECT_EQ(polygonBounds(c.points), c.bounds);
    }
}

TEST(PlanGeometry, SimplifyPath)
{
    Polygon line;
    for (int i = 0; i < 100; ++i)
        line.push_back({double(i), 0.001 * (i % 3)});
    EXPECT_EQ(simplifyPath(line, 1), (Polygon{line.front(), line.back()}));
    // Fewer than three points come back as they are.
    EXPECT_EQ(simplifyPath({{0, 0}, {5, 5}}, 100), (Polygon{{0, 0}, {5, 5}}));
    // The corner of an L stays, once.
    EXPECT_EQ(simplifyPath({{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}}, 0.5), (Polygon{{0, 0}, {10, 0}, {10, 10}}));
    // A closed trace (first = last) measures from the first point.
    const Polygon loop{{0, 0}, {10, 0}, {10, 10}, {0, 0}};
    EXPECT_EQ(simplifyPath(loop, 1).size(), 4);
    // A long zigzag keeps every corner.
    Polygon zigzag;
    for (int i = 0; i < 3000; ++i)
        zigzag.push_back({double(i), i % 2 ? 10.0 : 0.0});
    EXPECT_EQ(simplifyPath(zigzag, 1).size(), zigzag.size());
}

TEST(PlanGeometry, SegmentCrossing)
{
    struct Case {
        const char *name;
        QPointF p1, p2, p3, p4;
        std::optional<QPointF> at;
    };
    const Case cases[] = {
        {"cross", {0, 0}, {10, 10}, {0, 10}, {10, 0}, QPointF(5, 5)},
        {"parallel", {0, 0}, {10, 0}, {0, 1}, {10, 1}, std::nullopt},
        {"touch at an end", {0, 0}, {10, 0}, {10, 0}, {10, 10}, std::nullopt},
        {"apart", {0, 0}, {1, 1}, {5, 0}, {6, -1}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = segmentCrossing(c.p1, c.p2, c.p3, c.p4);
        ASSERT_EQ(x.has_value(), c.at.has_value());
        if (x)
            expectNear(*x, *c.at);
    }
}

TEST(PlanGeometry, UntangleKeepsTheLargerLoop)
{
    // A figure eight crossing at the origin: a 400 loop on the right, a 100 loop on the left.
    const Polygon eight{{-10, -10}, {20, 20}, {20, -20}, {-10, 10}};
    const Polygon out = untanglePolygon(eight);
    EXPECT_DOUBLE_EQ(polygonArea(out), 400);
    EXPECT_EQ(out, (Polygon{{0, 0}, {20, 20}, {20, -20}}));
    // The same with the small loop first keeps the large one too.
    EXPECT_DOUBLE_EQ(polygonArea(untanglePolygon({{20, 20}, {-10, -10}, {-10, 10}, {20, -20}})), 400);
    // A loop crossed twice comes out without crossings.
    const Polygon twice{{0, 0}, {20, 0}, {20, 15}, {25, 20}, {30, 20}, {30, 10}, {25, 10}, {15, 20}, {0, 20}};
    const Polygon clean = untanglePolygon(twice);
    for (qsizetype i = 0; i < clean.size(); ++i)
        for (qsizetype j = i + 2; j < clean.size(); ++j)
            if (!(i == 0 && j == clean.size() - 1)) {
                EXPECT_FALSE(segmentCrossing(clean[i], clean[(i + 1) % clean.size()], clean[j], clean[(j + 1) % clean.size()]));
            }
    // No crossing: unchanged. No budget: unchanged.
    EXPECT_EQ(untanglePolygon(square(0, 0, 10)), square(0, 0, 10));
    EXPECT_EQ(untanglePolygon(eight, 0), eight);
}

TEST(PlanGeometry, UntangleBudgetIsSharedByTheRecursion)
{
    // A zigzag ribbon with hundreds of crossings ends within the budget of 64 splits.
    Polygon ribbon;
    for (int i = 0; i <= 400; ++i)
        ribbon.push_back({double(i), i % 2 ? 10.0 : 0.0});
    for (int i = 400; i >= 0; --i)
        ribbon.push_back({double(i) + 0.5, i % 2 ? 0.0 : 10.0});
    const Polygon out = untanglePolygon(ribbon);
    EXPECT_GE(out.size(), 3);
}

TEST(PlanGeometry, MakeFragmentPolygon)
{
    // A figure eight traced by hand (loops of 300 and 125): the larger stays.
    Polygon traced{{0, 0}, {20, 0}, {20, 20}, {5, 20}, {5, -10}, {-5, -10}, {-5, 5}, {0, 5}};
    auto got = makeFragmentPolygon(traced, 0.5, 16);
    ASSERT_TRUE(got);
    EXPECT_NEAR(polygonArea(*got), 300, 1e-6);
    // The closing point within 2t of the first is dropped.
    got = makeFragmentPolygon({{0, 0}, {40, 0}, {40, 40}, {0, 40}, {0.5, 0.5}}, 0.5, 16);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 4);
    // Too small, too few, or not finite: none.
    EXPECT_FALSE(makeFragmentPolygon(square(0, 0, 3), 0.5, 16));
    EXPECT_FALSE(makeFragmentPolygon({{0, 0}, {50, 0}, {100, 0.1}}, 1, 16));
    EXPECT_FALSE(makeFragmentPolygon({{0, 0}, {50, 0}, {50, std::nan("")}, {0, 50}}, 0.5, 16));
}

TEST(PlanGeometry, FragmentTransform)
{
    const FragmentPose f{12, -7, 33, {40, 25}};
    const QPointF p(17, 91);
    expectNear(fragmentInversePoint(f, fragmentPoint(f, p)), p);
    expectNear(rotatePoint({10, 0}, 90, {0, 0}), {0, 10}); // clockwise with y downward
    expectNear(fragmentPoint({5, 5, 0, {0, 0}}, {1, 1}), {6, 6});
    // Moving a rotated fragment's pivot leaves every point drawn where it was.
    const Polygon pts{{0, 0}, {30, 5}, {25, 40}, {-5, 30}};
    for (const QPointF pivot : {QPointF(100, -50), QPointF(12.5, 12.5), QPointF(-3e3, 7e2)}) {
        const FragmentPose moved = moveFragmentPivot(f, pivot);
        expectNear(fragmentPoint(moved, moved.pivot), pivot);
        for (const QPointF &q : pts)
            expectNear(fragmentPoint(moved, q), fragmentPoint(f, q));
    }
    EXPECT_EQ(resetFragment(square(0, 0, 10)), (FragmentPose{0, 0, 0, {5, 5}}));
}

TEST(PlanGeometry, Angles)
{
    struct Case {
        double in, normalised, snapped;
    };
    const Case cases[] = {
        {190, -170, 190}, {180, 180, 180}, {-180, -180, -180}, {37, 37, 35}, {-1, -1, 0},
        {540, 180, 540},  {-190, 170, -190}, {2.5, 2.5, 5}, {-2.5, -2.5, 0}, {359, -1, 360},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_DOUBLE_EQ(normaliseAngle(c.in), c.normalised);
        EXPECT_DOUBLE_EQ(snapAngle(c.in), c.snapped);
        EXPECT_FALSE(std::signbit(snapAngle(c.in)) && snapAngle(c.in) == 0);
    }
}

TEST(PlanView, ZoomPanAndClamp)
{
    PlanViewBox v(QSizeF(1000, 700));
    const QSizeF canvas(1000, 700);
    EXPECT_EQ(v.viewBoxText(), QStringLiteral("0 0 1000 700"));
    EXPECT_EQ(v.zoomPercent(), 100);
    // Twice 2× at a point: a quarter of the width, the point unchanged on the canvas.
    const QPointF at(300, 200);
    const QPointF screenBefore = v.transform(canvas).map(at);
    v.zoomAt(2, at);
    v.zoomAt(2, at);
    EXPECT_DOUBLE_EQ(v.view().width(), 250);
    EXPECT_EQ(v.zoomPercent(), 400);
    expectNear(v.transform(canvas).map(at), screenBefore, 1e-6);
    // Never beyond 1/16 of the width.
    for (int i = 0; i < 10; ++i)
        v.zoomAt(3, at);
    EXPECT_DOUBLE_EQ(v.view().width(), 1000.0 / 16);
    const QRectF deepest = v.view();
    v.zoomAt(2, at);
    EXPECT_EQ(v.view(), deepest);
    // Out past the whole picture shows the whole picture; further out changes nothing.
    v.zoomAt(0.01, at);
    EXPECT_EQ(v.view(), QRectF(0, 0, 1000, 700));
    v.zoomAt(0.5, at);
    EXPECT_EQ(v.view(), QRectF(0, 0, 1000, 700));
    // Panning far right stops with 10 % of the view over the picture.
    v.zoomAt(2, {500, 350});
    v.panBy(1e6, -1e6);
    EXPECT_DOUBLE_EQ(v.view().x(), 1000 - 0.1 * 500);
    EXPECT_DOUBLE_EQ(v.view().y(), 0.1 * 350 - 350);
    v.fit();
    EXPECT_EQ(v.view(), QRectF(0, 0, 1000, 700));
    // A new picture size starts over.
    v.zoomAt(2, {0, 0});
    v.setPictureSize({400, 300});
    EXPECT_EQ(v.view(), QRectF(0, 0, 400, 300));
}

TEST(PlanView, ScreenPerUnitFollowsTheViewAfterDrawing)
{
    PlanViewBox v(QSizeF(1000, 700));
    EXPECT_DOUBLE_EQ(v.screenPerUnit(), 1);
    v.markDrawn({500, 350});
    EXPECT_DOUBLE_EQ(v.screenPerUnit(), 0.5);
    v.zoomAt(2, {0, 0});
    EXPECT_DOUBLE_EQ(v.screenPerUnit(), 1);
    // A point worked out against the whole picture lands in the zoomed view.
    expectNear(v.fromRendered({500, 350}), {250, 175});
}

namespace {

// A gesture machine over a 1000 × 1000 picture on a 1000 × 1000 canvas, recording what reached the tool.
struct GestureRig {
    PlanViewBox view{QSizeF(1000, 1000)};
    QStringList log;
    bool panTool = false;
    PlanGestures g{PlanGestureConfig{
        &view,
        [this](QPointF c) { return view.toPicture(c, {1000, 1000}); },
        [this](const PlanPointer &p) { return p.button == Qt::MiddleButton || (panTool && p.button == Qt::LeftButton); },
        [this](QPointF pic, const PlanPointer &p) {
            log << QStringLiteral("down %1,%2").arg(pic.x()).arg(pic.y());
            g.begin(PlanGestureMode{QStringLiteral("draw"),
                                    [this](QPointF q, const PlanPointer &) { log << QStringLiteral("move %1").arg(q.x()); },
                                    [this](QPointF q, const PlanPointer &) { log << QStringLiteral("end %1").arg(q.x()); },
                                    [this] { log << QStringLiteral("cancel"); }},
                    p);
        },
        [this] { view.markDrawn({1000, 1000}); }}};
    GestureRig() { view.markDrawn({1000, 1000}); }
    static PlanPointer touch(int id, double x, double y) { return PlanPointer{1000 + id, {x, y}, false, Qt::LeftButton, {}}; }
};

} // namespace

TEST(PlanGestures, ToolGestureRunsItsSteps)
{
    GestureRig r;
    const PlanPointer down{0, {100, 100}, true, Qt::LeftButton, {}};
    r.g.pointerDown(down);
    r.g.pointerMove({0, {150, 100}, true, Qt::LeftButton, {}});
    r.g.pointerUp({0, {200, 100}, true, Qt::LeftButton, {}});
    EXPECT_EQ(r.log, (QStringList{"down 100,100", "move 150", "end 200"}));
    EXPECT_FALSE(r.g.active());
    // Cancel runs the cancel step; moves after it go nowhere.
    r.log.clear();
    r.g.pointerDown(down);
    r.g.cancel();
    r.g.pointerMove({0, {150, 100}, true, Qt::LeftButton, {}});
    EXPECT_EQ(r.log, (QStringList{"down 100,100", "cancel"}));
}

TEST(PlanGestures, PanAndPinch)
{
    GestureRig r;
    r.view.zoomAt(4, {500, 500});
    r.view.markDrawn({1000, 1000});
    const QRectF before = r.view.view();
    // Middle-drag right by 100 screen px shows more of the left: 25 picture px at 4×.
    r.g.pointerDown({0, {500, 500}, true, Qt::MiddleButton, {}});
    r.g.pointerMove({0, {600, 500}, true, Qt::MiddleButton, {}});
    r.g.pointerUp({0, {600, 500}, true, Qt::MiddleButton, {}});
    EXPECT_DOUBLE_EQ(r.view.view().x(), before.x() - 25);
    EXPECT_TRUE(r.log.isEmpty());

    // Two fingers pinch out: zoom in; a third finger is ignored; lifting one ends the pinch.
    r.view.fit();
    r.view.markDrawn({1000, 1000});
    r.g.pointerDown(GestureRig::touch(1, 400, 500));
    EXPECT_EQ(r.log.size(), 1); // the first finger alone starts the tool
    r.g.pointerDown(GestureRig::touch(2, 600, 500));
    EXPECT_EQ(r.g.activeMode(), QStringLiteral("pinch"));
    EXPECT_EQ(r.log.last(), QStringLiteral("cancel"));
    r.g.pointerMove(GestureRig::touch(1, 300, 500));
    r.g.pointerMove(GestureRig::touch(2, 700, 500));
    EXPECT_LT(r.view.view().width(), 1000);
    r.g.pointerDown(GestureRig::touch(3, 100, 100));
    EXPECT_EQ(r.g.activeMode(), QStringLiteral("pinch"));
    EXPECT_EQ(r.g.trackedCount(), 2);
    r.g.pointerUp(GestureRig::touch(1, 300, 500));
    EXPECT_FALSE(r.g.active());
}

TEST(PlanGestures, WheelZoomsAtThePointer)
{
    GestureRig r;
    r.g.wheel(-100, false, {250, 250});
    EXPECT_NEAR(r.view.view().width(), 1000 / 1.15, 1e-9);
    r.view.fit();
    r.g.wheel(-1000, true, {250, 250}); // a trackpad pinch, clamped to e^0.5
    EXPECT_NEAR(r.view.view().width(), 1000 / std::exp(0.5), 1e-9);
    const QRectF v = r.view.view();
    r.g.wheel(0, false, {250, 250});
    EXPECT_EQ(r.view.view(), v);
}
