// The stored plan layer, its objects, the history and the one drawing of a plan.
#include "core/error.h"
#include "media/planLayer.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <gtest/gtest.h>

using namespace bc::media;

namespace {

// Feeds small hand-written plan objects to the layer, hit-test, history and drawing calls and
// compares the results with values worked out by hand. Plan objects stay plain JSON throughout, so
// a test can set a field such as dx directly and pass the object on. The tests share no state.
// Within the history and drawing tests the order matters, because each step works on the list or
// scene that the step before it left behind.
QJsonObject json(const char *text) { return QJsonDocument::fromJson(text).object(); }

} // namespace

TEST(PlanLayer, RoundTripKeepsUnknownKindsAndFields)
{
    // The implant carries an additional field, the second object has a type of its own, and the
    // fragment lacks dx, dy and pivot. The first two must come through untouched; only the
    // fragment is repaired.
    const QJsonObject stored = json(R"({"version":2,"w":800,"h":600,"planMediaId":42,"calib":{"mmPerPx":0.2},
        "objects":[{"id":"o1","type":"implant","kind":"spinalCage","x":10,"y":20,"rot":0,"len":50,"w":3,"color":"#fff","extra":[1,2]},
                   {"id":"o2","type":"hologram","depth":3},
                   {"id":"o3","type":"fragment","name":"Fragment 1","pts":[[0,0],[30,0],[30,30],[0,30]],"color":"#22d3ee","rot":"x"}]})");
    const PlanLayer layer = parsePlanLayer(stored);
    EXPECT_TRUE(layer.ghost); // absent: on
    EXPECT_EQ(layer.planMediaId, 42);
    // Stops here on a wrong count, because the lines below index into the list.
    ASSERT_EQ(layer.objects.size(), 3);
    // Comparing the whole object catches a lost or altered field, including the nested array in
    // extra.
    EXPECT_EQ(layer.objects[0], stored["objects"].toArray()[0].toObject());
    EXPECT_EQ(layer.objects[1], stored["objects"].toArray()[1].toObject());
    // The fragment was repaired: missing dx/dy, non-numeric rot → 0, pivot → centroid.
    EXPECT_EQ(layer.objects[2]["dx"].toDouble(), 0);
    EXPECT_EQ(layer.objects[2]["rot"].toDouble(), 0);
    // The square runs from 0 to 30 on both axes, so its middle is 15, 15.
    EXPECT_EQ(layer.objects[2]["pivot"].toArray(), (QJsonArray{15.0, 15.0}));

    const QJsonObject saved = planLayerJson(layer);
    EXPECT_EQ(saved["version"].toInt(), 2);
    EXPECT_EQ(saved["calib"].toObject()["mmPerPx"].toDouble(), 0.2);
    EXPECT_EQ(saved["objects"].toArray()[1].toObject()["depth"].toInt(), 3);
    EXPECT_TRUE(saved["ghost"].toBool());
    // A layer without a picture size stores nulls.
    EXPECT_TRUE(planLayerJson(PlanLayer{}).value("w").isNull());
    // A fragment with too few points gets the pivot [0, 0].
    const PlanLayer thin = parsePlanLayer(json(R"({"objects":[{"type":"fragment","pts":[[1,1]]}]})"));
    EXPECT_EQ(thin.objects[0]["pivot"].toArray(), (QJsonArray{0.0, 0.0}));
}

TEST(PlanLayer, FragmentNamesAndColours)
{
    PlanObjects objects{makeFragment({{0, 0}, {10, 0}, {10, 10}}, 1, "a"), makeFragment({{0, 0}, {10, 0}, {10, 10}}, 4, "b")};
    objects[0]["name"] = "Fragment 1";
    objects.push_back(json(R"({"type":"fragment","name":"Tibia piece"})"));
    // The next number follows the highest one found in a name, not the count: three objects named
    // 1, 4 and "Tibia piece" give 5, not 4. A name without a number is passed over.
    EXPECT_EQ(nextFragmentNumber(objects), 5);
    EXPECT_EQ(fragmentColor(5), QStringLiteral("#f97316"));
    EXPECT_EQ(fragmentColor(7), QStringLiteral("#22d3ee"));
    EXPECT_EQ(nextFragmentNumber({}), 1);
    const QJsonObject f = makeFragment({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 5, "c");
    EXPECT_EQ(f["name"].toString(), QStringLiteral("Fragment 5"));
    EXPECT_EQ(f["color"].toString(), QStringLiteral("#f97316"));
    EXPECT_EQ(f["pivot"].toArray(), (QJsonArray{5.0, 5.0}));
    EXPECT_TRUE(f["cut"].isNull());
    const QString id = newPlanObjectId(1700000000000);
    EXPECT_TRUE(id.startsWith(QStringLiteral("o") + QString::number(1700000000000LL, 36)));
    // The letter o, the time in base 36 (8 digits for this value) and 5 more characters make 14.
    EXPECT_EQ(id.size(), 1 + QString::number(1700000000000LL, 36).size() + 5);
}

TEST(PlanLayer, HitTestingAndMoving)
{
    const QJsonObject line = json(R"({"type":"line","x1":0,"y1":0,"x2":100,"y2":0,"w":2})");
    const QJsonObject text = json(R"({"type":"text","x":200,"y":200,"text":"abcdef","size":20,"rot":90})");
    const QJsonObject implant = json(R"({"type":"implant","kind":"nail","x":400,"y":400,"len":100,"w":3,"rot":0})");
    const QJsonObject broken = json(R"({"type":"line","x1":"a","y1":0,"x2":100,"y2":0,"w":2})");
    QJsonObject frag = makeFragment({{0, 0}, {50, 0}, {50, 50}, {0, 50}}, 1, "f");
    // Shifts the fragment 500 to the right without touching its points, which still describe the
    // injury position.
    frag["dx"] = 500;

    // With w = 2 the grab width is max(14, 14) = 14, so a point hits up to 7 units from the line.
    EXPECT_TRUE(planHit(line, {50, 6.9}));   // within max(14, w + 12) / 2
    EXPECT_FALSE(planHit(line, {50, 7.1}));
    // At 90 degrees the long side of the text runs along y, so 35 units down still hits while 15
    // units sideways misses.
    EXPECT_TRUE(planHit(text, {200, 235}));  // rotated: the 74.4 wide box lies along y
    EXPECT_FALSE(planHit(text, {215, 200}));
    EXPECT_TRUE(planHit(implant, {441, 457}));
    EXPECT_FALSE(planHit(implant, {443, 400}));
    // The point 525, 25 minus dx = 500 is 25, 25, inside the square. Passing true tests the
    // unshifted outline instead.
    EXPECT_TRUE(planHit(frag, {525, 25}));
    EXPECT_FALSE(planHit(frag, {25, 25}));
    EXPECT_TRUE(planHit(frag, {25, 25}, true));
    // A coordinate that is not a number makes the object impossible to hit, rather than being read
    // as 0.
    EXPECT_FALSE(planHit(broken, {50, 0}));
    // Fragments lie under other objects.
    const PlanObjects objects{line, frag, json(R"({"type":"pen","pts":[[500,25],[550,25]],"w":2})")};
    EXPECT_EQ(planHitIndex(objects, {525, 25}), 2);
    // The pen stroke lies at y = 25, 20 units away and out of reach, so the fragment below it is
    // found.
    EXPECT_EQ(planHitIndex(objects, {520, 45}), 1);
    EXPECT_EQ(planHitIndex(objects, {900, 900}), -1);

    EXPECT_EQ(planMoved(line, 5, 6)["y2"].toDouble(), 6);
    EXPECT_EQ(planMoved(frag, 5, 6)["dx"].toDouble(), 505);
    // An object with unusable coordinates comes back as it was, not half moved.
    EXPECT_EQ(planMoved(broken, 5, 6), broken);
    // The rotate handle of an unrotated implant: 28 units above the top middle of its box.
    const auto handle = planRotateHandle(implant, 2);
    ASSERT_TRUE(handle);
    EXPECT_NEAR(handle->x(), 400, 1e-9);
    // The box top is 58 above the centre, and 28 units at scale 2 add 56, so the handle sits at y
    // = 286.
    EXPECT_NEAR(handle->y(), 400 - 58 - 56, 1e-9);
}

TEST(PlanLayer, HistoryKeepsSixtySteps)
{
    PlanHistory h;
    PlanObjects current;
    for (int i = 1; i <= 61; ++i) {
        // The state is recorded before it changes. The 61 records hold lists of 0 to 60 entries,
        // and the oldest, the empty list, is dropped.
        h.record(current);
        current.push_back(QJsonObject{{"n", i}});
    }
    int undone = 0;
    while (h.undo(current))
        ++undone;
    EXPECT_EQ(undone, 60);
    // Sixty undos from 61 entries therefore end at one entry, not at an empty list.
    EXPECT_EQ(current.size(), 1);
    EXPECT_TRUE(h.redo(current));
    EXPECT_EQ(current.size(), 2);
    // A new record after an undo discards the steps that could still be redone.
    h.record(current);
    EXPECT_FALSE(h.canRedo());
}

TEST(PlanLayer, FlattenedPictureMovesFragmentsAndShowsTheGhost)
{
    QImage picture(100, 100, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 40; ++x)
            picture.setPixel(x, y, qRgb(255, 255, 255));
    PlanScene scene{picture, QSizeF(100, 100), {makeFragment({{5, 5}, {35, 5}, {35, 35}, {5, 35}}, 1, "f")}, true, false, 0.5};
    // The square from 5 to 35 now covers x 60 to 90 and y 55 to 85, wholly on the blue part.
    scene.objects[0]["dx"] = 55;
    scene.objects[0]["dy"] = 50;
    scene.objects.push_back(json(R"({"type":"unknownThing","x":1})"));

    QImage ghost = QImage::fromData(flattenPlan(scene), "PNG");
    ASSERT_EQ(ghost.size(), QSize(100, 100));
    EXPECT_EQ(ghost.pixelColor(75, 70), QColor(Qt::white));  // the fragment, moved onto the blue part
    // White under 0.7 black leaves 255 × 0.3 = 76.5; the tolerance of 3 absorbs rounding.
    EXPECT_NEAR(ghost.pixelColor(20, 20).red(), 77, 3);     // the injury shows through at 0.7 black
    EXPECT_EQ(ghost.pixelColor(90, 10), QColor(Qt::blue));   // the picture elsewhere
    scene.ghost = false;
    QImage solid = QImage::fromData(flattenPlan(scene), "PNG");
    EXPECT_EQ(solid.pixelColor(20, 20), QColor(Qt::black));
    // Held on screen: every fragment at its injury position; the flattened copy ignores the hold.
    scene.holdInjury = true;
    // A new QImage has undefined pixels, so the two checks also need renderPlan to paint the
    // picture itself.
    QImage held(100, 100, QImage::Format_RGB32);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&held);
        renderPlan(painter, scene);
    }
    EXPECT_EQ(held.pixelColor(20, 20), QColor(Qt::white));
    EXPECT_EQ(held.pixelColor(75, 70), QColor(Qt::blue));
    EXPECT_EQ(QImage::fromData(flattenPlan(scene), "PNG").pixelColor(20, 20), QColor(Qt::black));

    scene.picture = QImage();
    try {
        // Reaching the next line means nothing was thrown, which must count as a failure too.
        flattenPlan(scene);
        ADD_FAILURE() << "flattened without a picture";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("image not ready"));
    }
}
