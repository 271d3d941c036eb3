// The x-ray plan as it scales: one repaint of the editor's canvas (300 objects, 10 moved fragments,
// a 12-megapixel picture, drawn from the reduced copy when the whole picture shows and from the full
// picture when zoomed in), hit-testing every object, the flattened picture, and the geometry that
// turns long traces into fragment outlines.
#include "widgetBenchMain.h"

#include "media/planLayer.h"
#include "media/planView.h"

#include <QJsonArray>
#include <QPainter>
#include <benchmark/benchmark.h>

using namespace bc::media;

namespace {

// Times drawing, hit-testing, flattening and outline geometry on a synthetic plan. plan() puts ten
// fragments first and 290 other objects after them, and the repaint runs rely on that order when
// they cut the list to see what each kind of object costs. Object coordinates are in units of the
// full 4000 x 3000 picture, also when a smaller copy is drawn, and the view's transform maps them
// to the canvas. Scenes and traces are built before the timed loops, so only the work on them
// counts.
constexpr QSize kPicture(4000, 3000);

QImage picture()
{
    // Painted on the first call only; later calls hand out the same pixels through QImage's
    // implicit sharing.
    static const QImage image = [] {
        QImage i(kPicture, QImage::Format_RGB32);
        i.fill(QColor(30, 30, 30));
        QPainter p(&i);
        p.setPen(QPen(QColor(220, 220, 210), 180));
        p.drawLine(800, 2800, 2400, 200);
        return i;
    }();
    return image;
}

PlanObjects plan()
{
    PlanObjects objects;
    for (int f = 0; f < 10; ++f) {
        const double x = 300 + f * 340, y = 400 + (f % 3) * 700;
        Polygon pts;
        for (int k = 0; k < 24; ++k) {
            // 24 points at 15 degree steps make an ellipse 300 wide and 220 high.
            const double a = k * M_PI / 12;
            pts.push_back({x + 150 * std::cos(a), y + 110 * std::sin(a)});
        }
        QJsonObject frag = makeFragment(pts, f + 1, QStringLiteral("f%1").arg(f));
        // A shift and a turn other than zero make each fragment a moved one.
        frag["dx"] = 40;
        frag["dy"] = -25;
        frag["rot"] = 7;
        objects.push_back(frag);
    }
    const QStringList kinds{"screwCortical", "plateLocking", "nail", "kwire", "clampBone", "clampVerbrugge"};
    for (int i = 0; i < 290; ++i) {
        // The multipliers scatter the objects while the remainders keep their start points within
        // x 100 to 3899 and y 100 to 2899. For i = 30, 4110 % 3800 gives x = 410 and 6330 % 2800
        // gives y = 830.
        const double x = 100 + (i * 137) % 3800, y = 100 + (i * 211) % 2800;
        switch (i % 5) {
        case 0: {
            QJsonArray pts;
            for (int k = 0; k < 40; ++k)
                pts.append(QJsonArray{x + k * 6, y + 20 * std::sin(k / 3.0)});
            objects.push_back({{"id", QString::number(i)}, {"type", "pen"}, {"pts", pts}, {"w", 8}, {"color", "#ef4444"}});
            break;
        }
        case 1:
            objects.push_back({{"id", QString::number(i)}, {"type", "line"}, {"x1", x}, {"y1", y}, {"x2", x + 300}, {"y2", y + 120},
                               {"w", 8}, {"arrow", true}, {"color", "#facc15"}});
            break;
        case 2:
            objects.push_back({{"id", QString::number(i)}, {"type", "text"}, {"x", x}, {"y", y}, {"text", "Reduce"}, {"size", 90},
                               {"rot", 15}, {"color", "#ffffff"}});
            break;
        // Remainders 3 and 4 both land here, so there are 116 implants against 58 each of pens,
        // lines and texts.
        default:
            objects.push_back({{"id", QString::number(i)}, {"type", "implant"}, {"kind", kinds[i % kinds.size()]}, {"x", x}, {"y", y},
                               {"len", 600}, {"w", 10}, {"rot", i % 90}, {"color", "#22c55e"}});
            break;
        }
    }
    return objects;
}

void repaint(benchmark::State &state, bool zoomed)
{
    // Parts 3 to 5 narrow part 2 further: 3 keeps the texts, 4 the implants, 5 the pens and lines
    // together.
    const int part = int(state.range(0)); // 0 everything, 1 picture and fragments, 2 the other objects
    const QSize canvas(1400, 900);
    PlanScene scene;
    scene.size = kPicture;
    scene.objects = plan();
    if (part == 1)
        scene.objects = scene.objects.mid(0, 10);
    scene.outlineWidth = 6;
    // Keeping the 4:3 shape inside 2048 x 2048 gives 2048 x 1536. The scene's size stays that of
    // the full picture, so the objects keep their coordinates.
    const QImage reduced = picture().scaled(2048, 2048, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scene.picture = zoomed ? picture() : reduced;
    if (part >= 2) {
        // Drops the ten leading fragments; the count must match the fragment loop in plan().
        scene.objects = scene.objects.mid(10);
        scene.picture = QImage();
    }
    if (part >= 3) {
        const QString keep = part == 3 ? QStringLiteral("text") : part == 4 ? QStringLiteral("implant") : QStringLiteral("pen");
        PlanObjects only;
        for (const QJsonObject &o : scene.objects)
            if (o["type"].toString() == keep || (part == 5 && o["type"].toString() == u"line"))
                only.push_back(o);
        scene.objects = only;
    }
    PlanViewBox view(kPicture);
    // The point is the picture's centre.
    if (zoomed)
        view.zoomAt(8, {2000, 1500});
    QImage target(canvas, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&target);
        // Filled before the transform is set, because the rectangle is in canvas pixels;
        // afterwards it would be read as picture units.
        p.fillRect(target.rect(), Qt::black);
        p.setTransform(view.transform(canvas));
        // The transform is already in force, so this clip is in picture units: the part of the
        // picture that the view shows.
        p.setClipRect(QRectF(QPointF(0, 0), QSizeF(kPicture)).intersected(view.view()));
        renderPlan(p, scene);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_PlanRepaintWholePicture(benchmark::State &state) { repaint(state, false); }
void BM_PlanRepaintZoomed(benchmark::State &state) { repaint(state, true); }

// One frame of a drag in the editor: the plan drawn once without the dragged object, then per frame
// that drawing copied and the object drawn on top.
void BM_PlanDragFrame(benchmark::State &state)
{
    const QSize canvas(1400, 900);
    PlanScene base;
    base.size = kPicture;
    base.objects = plan();
    // The last object is i = 289, an implant (289 % 5 = 4) of kind plateLocking (289 % 6 = 1).
    // Taking it out of the base keeps it from being drawn twice.
    const QJsonObject dragged = base.objects.takeLast();
    base.outlineWidth = 6;
    base.picture = picture().scaled(2048, 2048, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const PlanViewBox view(kPicture);
    QImage drawn(canvas, QImage::Format_ARGB32_Premultiplied);
    {
        // The inner scope ends this painter before the loop reads the image.
        QPainter p(&drawn);
        p.setTransform(view.transform(canvas));
        renderPlan(p, base);
    }
    PlanScene one;
    one.size = kPicture;
    QImage target(canvas, QImage::Format_ARGB32_Premultiplied);
    int i = 0;
    for (auto _ : state) {
        // Each frame moves the untouched original by 0 to 49 units, so the shifts do not add up
        // and the object stays near its place.
        one.objects = {planMoved(dragged, i % 50, 0)};
        QPainter p(&target);
        // Copied before the transform is set, so the canvas-sized drawing lands pixel for pixel.
        p.drawImage(0, 0, drawn);
        p.setTransform(view.transform(canvas));
        renderPlan(p, one);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
        ++i;
    }
}

void BM_PlanHitTest(benchmark::State &state)
{
    const PlanObjects objects = plan();
    int i = 0;
    for (auto _ : state) {
        // The remainders keep the point inside the picture and change it each time; i = 50 tests
        // (850, 2650).
        benchmark::DoNotOptimize(planHitIndex(objects, QPointF((i * 97) % 4000, (i * 53) % 3000)));
        ++i;
    }
}

void BM_PlanFlatten(benchmark::State &state)
{
    // Uses the full picture, not the reduced copy of the repaint runs.
    PlanScene scene{picture(), QSizeF(kPicture), plan(), true, false, 6};
    for (auto _ : state)
        benchmark::DoNotOptimize(flattenPlan(scene));
}

// A long, self-crossing hand trace made into a fragment outline.
void BM_PlanFragmentFromTrace(benchmark::State &state)
{
    Polygon trace;
    const int n = int(state.range(0));
    for (int k = 0; k < n; ++k) {
        // The angle makes two turns, so the figure-eight is traced twice: with n = 500, k = 250 is
        // back at the start, (1600, 1030). A larger n makes the trace denser, not bigger.
        const double a = 4 * M_PI * k / n;
        trace.push_back({1000 + 600 * std::cos(a) + 30 * std::sin(37.0 * a), 1000 + 400 * std::sin(2 * a) + 30 * std::cos(29.0 * a)});
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(makeFragmentPolygon(trace, 1.5, 144));
    state.SetComplexityN(n);
}

void BM_PlanUntangleWorstCase(benchmark::State &state)
{
    // A ribbon with a crossing at every edge: the split budget bounds the work.
    Polygon ribbon;
    const int n = int(state.range(0));
    for (int i = 0; i <= n; ++i)
        ribbon.push_back({double(i), i % 2 ? 10.0 : 0.0});
    // The way back is shifted by half a unit and mirrored, so its edges cut those of the way out:
    // (0, 0) to (1, 10) meets (0.5, 10) to (1.5, 0) at (0.75, 7.5).
    for (int i = n; i >= 0; --i)
        ribbon.push_back({double(i) + 0.5, i % 2 ? 0.0 : 10.0});
    for (auto _ : state)
        benchmark::DoNotOptimize(untanglePolygon(ribbon));
    state.SetComplexityN(n);
}

} // namespace

BENCHMARK(BM_PlanRepaintWholePicture)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
// Zoomed in, only parts 0 to 2 are run; the split by object type is left to the whole-picture
// view.
BENCHMARK(BM_PlanRepaintZoomed)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanDragFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanHitTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanFlatten)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanFragmentFromTrace)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanUntangleWorstCase)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv); }
