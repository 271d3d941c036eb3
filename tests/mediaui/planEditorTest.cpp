// The x-ray planning editor over a gallery picture: saving and reading back the plan, the empty save,
// cut-out fragments, the history, the close question and the screen in both themes.
#include "galleryHarness.h"
#include "planFixtures.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "db/annotationRepo.h"
#include "db/query.h"
#include "media/ui/xrayPlanEditor.h"
#include "store/services.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QJsonArray>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <QtMath>

using namespace bc;
using namespace bc::test;

namespace {

// A picture of size written as a gallery row of the open card; answers the row.
db::MediaItem addXray(GalleryHarness &h, const QString &name, QSize size)
{
    // The same folder that addPicture uses, but the size is chosen by the caller. The editor tests
    // depend on it, as lengths and positions in a plan are given in picture pixels.
    const QString path = QDir(h.appData.path()).filePath(QStringLiteral("procedure_media/tka/case_cart/") + name);
    QDir().mkpath(QFileInfo(path).path());
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(40, 40, 40));
    {
        // The inner block ends the painter before the image is saved. The light line, a twentieth
        // of the width thick, gives the otherwise flat grey picture something to see.
        QPainter p(&image);
        p.setPen(QPen(QColor(220, 220, 210), size.width() / 20.0));
        p.drawLine(QPointF(size.width() * 0.2, size.height() * 0.9), QPointF(size.width() * 0.55, size.height() * 0.1));
    }
    image.save(path, "PNG");
    const qint64 id = db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), path, name,
                                    media::contexts::caseCart, std::nullopt});
    // Loading makes the gallery aware of the row, which was written directly to the database. The
    // row is then read back, so the caller gets it as stored, including its id.
    h.actions->loadMedia(QStringLiteral("tka"), QStringLiteral("dr_a"));
    h.settle();
    return *db::getMediaById(id);
}

media::XrayPlanEditor *openEditor(GalleryHarness &h, const db::MediaItem &item)
{
    // Waits for two things that load separately, the stored plan and the picture. Any state other
    // than Loading ends the first wait, Failed included, so null means that the ten seconds ran
    // out and not that the plan failed to load.
    auto *editor = media::showPlanEditor(h.gallery, *h.actions, item, {});
    const bool ready = QTest::qWaitFor([&] { return editor->loadState() != media::XrayPlanEditor::LoadState::Loading && editor->pictureReady(); }, 10000);
    return ready ? editor : nullptr;
}

void saveAndWait(media::XrayPlanEditor *editor, bool thenClose = false)
{
    // The spy is attached before save is called, so a signal sent during the call counts too. The
    // signal tells that the attempt is over, not that it worked: it also comes when the picture is
    // not ready, so callers check the status or the row.
    QSignalSpy saved(editor, &media::XrayPlanEditor::saved);
    editor->save(thenClose);
    QTRY_VERIFY_WITH_TIMEOUT(saved.count() == 1, 10000);
}

// Finds only visible buttons and answers null otherwise, so it also serves to check that a button
// has gone.
QPushButton *button(QWidget *in, const QString &accessibleName) { return GalleryHarness::child<QPushButton>(in, accessibleName); }

} // namespace

// Most steps go through the editor's own calls or through key and mouse events sent to it or its
// canvas. The results are read from its objects and from the database, as the two differ until a
// save.
class PlanEditorTest : public QObject {
    Q_OBJECT
private slots:
    void savesTheLayerAndReadsItBack()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_wrist.png"), {800, 600});
        // A stored layer with a kind this program does not know and a fragment missing its pose.
        db::saveImageAnnotation(xray.id, QJsonDocument::fromJson(plans::kStoredLayer)
                                                .object());
        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        QCOMPARE(editor->pictureSize(), QSizeF(800, 600));
        QCOMPARE(editor->objects().size(), 2);
        // The fragment without a pose is given one on loading: a pivot at (60, 60) and no shift.
        // Later steps can then turn and move it like any other.
        QCOMPARE(editor->objects()[1]["pivot"].toArray(), (QJsonArray{60.0, 60.0}));
        QCOMPARE(editor->objects()[1]["dx"].toDouble(), 0.0);

        // A new implant is sized and placed from the picture: 800 × 0.4 = 320 long, at x = 800 / 2
        // = 400. It becomes the selection and the tool returns to select, so the next drag moves
        // it.
        editor->placeImplant(QStringLiteral("nail"));
        QCOMPARE(editor->tool(), QStringLiteral("select"));
        const QJsonObject nail = editor->objects().last();
        QCOMPARE(nail["len"].toDouble(), 800 * 0.4);
        QCOMPARE(nail["x"].toDouble(), 400.0);
        QCOMPARE(editor->selectedId(), nail["id"].toString());
        saveAndWait(editor);
        QCOMPARE(editor->status(), QStringLiteral("Saved"));

        const auto stored = db::getImageAnnotation(xray.id);
        QVERIFY(stored);
        // The save writes the whole layer again with version 2 and the picture's width. The
        // calibration and the vendorRef of the unknown object must come through unchanged, or
        // saving would lose data written elsewhere.
        QCOMPARE((*stored)["version"].toInt(), 2);
        QCOMPARE((*stored)["w"].toDouble(), 800.0);
        QCOMPARE((*stored)["calib"].toObject()["k"].toInt(), 1);
        const QJsonArray objects = (*stored)["objects"].toArray();
        QCOMPARE(objects.size(), 3);
        QCOMPARE(objects[0].toObject()["vendorRef"].toString(), QStringLiteral("x"));
        // JSON numbers are doubles, so the id is converted back. A missing member would read as 0,
        // which the check below refuses.
        const qint64 planId = qint64((*stored)["planMediaId"].toDouble());
        QVERIFY(planId > 0);
        const auto plan = db::getMediaById(planId);
        QVERIFY(plan);
        QCOMPARE(plan->file_name.endsWith(QStringLiteral("wrist_plan.png")), true);
        // The store's list of annotated pictures has to follow the save without a reload, as it is
        // read right after the signal.
        QVERIFY(std::find(h.fixture.services->state().annotatedImageIds->begin(), h.fixture.services->state().annotatedImageIds->end(),
                          xray.id) != h.fixture.services->state().annotatedImageIds->end());

        // Reopened, the plan is as saved; a second save keeps the same plan picture.
        QSignalSpy closed(editor, &media::XrayPlanEditor::closed);
        // Nothing has changed since the save, so the editor closes at once without a question. The
        // pointer is not used again until openEditor gives a new one.
        editor->requestClose();
        QCOMPARE(closed.count(), 1);
        h.settle();
        editor = openEditor(h, xray);
        QVERIFY(editor);
        QCOMPARE(editor->objects().size(), 3);
        QCOMPARE(editor->objects()[0]["kind"].toString(), QStringLiteral("spinalCage"));

        // Saving an empty plan removes the layer and the plan picture.
        while (!editor->objects().isEmpty()) {
            // Each round selects the first object and deletes it with the key, so the loop ends
            // only if Delete removes the selection. The object of unknown kind can be removed in
            // the same way.
            editor->selectObject(editor->objects().front()["id"].toString());
            QTest::keyClick(editor, Qt::Key_Delete);
        }
        saveAndWait(editor);
        // An empty plan is stored as no plan: the layer, the plan picture and both entries in the
        // store go together. The list is fetched after the save, so the reference is to the
        // current state.
        QVERIFY(!db::getImageAnnotation(xray.id));
        QVERIFY(!db::getMediaById(planId));
        const auto &annotated = *h.fixture.services->state().annotatedImageIds;
        QVERIFY(std::find(annotated.begin(), annotated.end(), xray.id) == annotated.end());
        QVERIFY(h.fixture.services->state().planImageIds->empty());
        editor->requestClose();
    }

    void cutsAreNamedAndColouredByNumber()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_femur.png"), {640, 480});
        db::saveImageAnnotation(xray.id, QJsonDocument::fromJson(plans::kTwoFragments)
                                                .object());
        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        editor->setTool(QStringLiteral("lasso"));
        // Stroke width max(2, round(640 / 320)) = 2: a cut must enclose (2 × 4)² = 64 px².
        editor->cutOut({{100, 100}, {105, 100}, {105, 105}, {100, 105}});
        QCOMPARE(editor->objects().size(), 2);
        QCOMPARE(editor->tool(), QStringLiteral("lasso"));
        // The square of 100 by 100 is large enough. Its fifth point lies half a pixel from the
        // first and is dropped as the closing point, which leaves four.
        editor->cutOut({{100, 100}, {200, 100}, {200, 200}, {100, 200}, {100.5, 100.5}});
        QCOMPARE(editor->objects().size(), 3);
        const QJsonObject cut = editor->objects().last();
        // Two fragments were there before, yet this one is number 5, so the number is not taken
        // from the count. The next cut gets 6.
        QCOMPARE(cut["name"].toString(), QStringLiteral("Fragment 5"));
        QCOMPARE(cut["color"].toString(), QStringLiteral("#f97316"));
        QCOMPARE(cut["pts"].toArray().size(), 4);
        QCOMPARE(editor->selectedId(), cut["id"].toString());
        QCOMPARE(editor->tool(), QStringLiteral("select"));
        // Cutting through the call works although the tool has gone back to select. The 40 by 40
        // square encloses 1600 px², well above the limit.
        editor->cutOut({{300, 300}, {340, 300}, {340, 340}, {300, 340}});
        QCOMPARE(editor->objects().last()["name"].toString(), QStringLiteral("Fragment 6"));

        // A drag on the cut moves it: one history step.
        QWidget *canvas = editor->canvas();
        // The selection is cleared first, so the press itself has to find the cut under the
        // pointer and select it.
        editor->selectObject(QString());
        const QPointF centre(150, 150);
        const QSizeF cs = canvas->size();
        // Repeats how the picture is fitted and centred in the canvas. On a canvas of 960 by 600,
        // s = min(1.5, 1.25) = 1.25 and the origin is ((960 − 800) / 2, 0) = (80, 0), so the
        // centre (150, 150) lands at (267.5, 187.5). This holds only while the view is not zoomed
        // or moved.
        const double s = std::min(cs.width() / 640, cs.height() / 480);
        const QPointF origin((cs.width() - 640 * s) / 2, (cs.height() - 480 * s) / 2);
        const QPoint at = (origin + centre * s).toPoint();
        QTest::mousePress(canvas, Qt::LeftButton, {}, at);
        // The drag covers 40 canvas pixels, which are 40 / s in the picture. The check allows a
        // difference of 2, as the start point was rounded to whole pixels.
        QTest::mouseMove(canvas, at + QPoint(40, 0));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, at + QPoint(40, 0));
        QCOMPARE(editor->selectedId(), cut["id"].toString());
        const QJsonObject moved = editor->objects()[2];
        QVERIFY(std::abs(moved["dx"].toDouble() - 40 / s) < 2);
        // One undo takes the whole drag back and leaves both cuts in place. The plan therefore
        // still differs from the stored one, and closing has to ask.
        editor->undo();
        QCOMPARE(editor->objects()[2]["dx"].toDouble(), 0.0);
        editor->requestClose(); // changed: asks
        QVERIFY(editor->closeQuestionShown());
        // "Keep editing" has the focus; Tab stays among the question's buttons.
        QWidget *keep = button(editor, QStringLiteral("Keep editing"));
        // Keyboard focus needs an active window, which not every platform gives to a test. The
        // wait accepts an inactive window, and the Tab check runs only if the button really has
        // the focus.
        QTRY_VERIFY(keep->hasFocus() || QApplication::focusWidget() == keep || !editor->isActiveWindow());
        if (keep->hasFocus()) {
            QTest::keyClick(keep, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), button(editor, QStringLiteral("Save & close")));
        }
        // While the question is open Escape answers only the question: it disappears and the
        // editor stays. It is then asked again in order to discard.
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(!editor->closeQuestionShown());
        editor->requestClose();
        QSignalSpy closed(editor, &media::XrayPlanEditor::closed);
        button(editor, QStringLiteral("Discard"))->click();
        QCOMPARE(closed.count(), 1);
        // The row still holds the two fragments it started with, so cuts, drag and undo lived in
        // the editor alone.
        QVERIFY(db::getImageAnnotation(xray.id)); // nothing written
        QCOMPARE(db::getImageAnnotation(xray.id)->value("objects").toArray().size(), 2);
    }

    void cutPointByPoint()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_pelvis.png"), {640, 480});
        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        QWidget *canvas = editor->canvas();
        h.settle();
        const QSizeF cs = canvas->size();
        // The same fit as on screen: the scale that shows the whole picture, with the spare room
        // split evenly on both sides. The layout has to be settled before the canvas size is read.
        const double s = std::min(cs.width() / 640, cs.height() / 480);
        const QPointF origin((cs.width() - 640 * s) / 2, (cs.height() - 480 * s) / 2);
        auto click = [&](QPointF picture) {
            QTest::mouseClick(canvas, Qt::LeftButton, {}, (origin + picture * s).toPoint());
            // The pause is longer than Qt's usual double click interval of 400 ms, so neighbouring
            // clicks stay single ones and each sets a point.
            QTest::qWait(450); // not a double click on the last point
        };
        editor->setTool(QStringLiteral("lasso"));
        click({100, 100});
        click({300, 100});
        click({300, 300});
        click({250, 320});
        // Backspace takes the last point back; Escape would drop them all.
        QTest::keyClick(editor, Qt::Key_Backspace);
        click({100, 300});
        QVERIFY(editor->objects().isEmpty());
        // Close enough to (100, 100) to count as that point, so the click closes the shape and is
        // not stored as a fifth corner. In a plan without fragments the numbering starts at 1.
        click({101, 101}); // on the first point: cut out
        QCOMPARE(editor->objects().size(), 1);
        const QJsonObject f = editor->objects()[0];
        QCOMPARE(f["name"].toString(), QStringLiteral("Fragment 1"));
        QCOMPARE(f["color"].toString(), QStringLiteral("#22d3ee"));
        QCOMPARE(f["pts"].toArray().size(), 4);
        QCOMPARE(editor->tool(), QStringLiteral("select"));
        // Enter cuts out a pending polygon too.
        editor->setTool(QStringLiteral("lasso"));
        // Three points are enough for a cut: Return closes the triangle without a click on its
        // first point.
        click({400, 100});
        click({600, 100});
        click({600, 300});
        QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(editor->objects().size(), 2);
        QCOMPARE(editor->objects()[1]["name"].toString(), QStringLiteral("Fragment 2"));
        editor->requestClose();
        button(editor, QStringLiteral("Discard"))->click();
    }

    void undoReachesBackSixtySteps()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_ankle.png"), {300, 200});
        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        // One step more than the history keeps. Each placement is a step of its own.
        for (int i = 0; i < 61; ++i)
            editor->placeImplant(QStringLiteral("screwCortical"));
        QCOMPARE(editor->objects().size(), 61);
        // Ten more undos than there are steps, to show that the surplus does nothing. Sixty of the
        // 61 placements are taken back and 61 − 60 = 1 object remains.
        for (int i = 0; i < 70; ++i)
            QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor->objects().size(), 1);
        // Ctrl+Shift+Z and Ctrl+Y both redo, one step each: from 1 object to 2 and then to 3.
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(editor->objects().size(), 2);
        QTest::keyClick(editor, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(editor->objects().size(), 3);
        // Escape: the selection first, then the close question (there are changes).
        editor->selectObject(editor->objects().front()["id"].toString());
        // The first Escape clears the selection and is used up by that; the second, with nothing
        // selected, counts as a request to close.
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(editor->selectedId().isEmpty());
        QVERIFY(!editor->closeQuestionShown());
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(editor->closeQuestionShown());
        // Save & close from the question writes and closes.
        QSignalSpy closed(editor, &media::XrayPlanEditor::closed);
        // The save runs in the background and the editor closes after it, so the closed signal is
        // waited for. The row is read only then and holds the three objects.
        button(editor, QStringLiteral("Save & close"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
        QCOMPARE(db::getImageAnnotation(xray.id)->value("objects").toArray().size(), 3);
    }

    void aPlanReplacedFromAnotherDeviceIsOfferedBackAsAStepTheHistoryCanUndo()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_hip.png"), {400, 300});
        const db::MediaItem other = addXray(h, QStringLiteral("1700000000000_knee.png"), {400, 300});
        // Builds a plan with n text objects. The two plans of a picture differ in their count, 1
        // for the stored one and 3 for the kept one, so the size alone tells which is shown.
        auto layer = [](int n) {
            QJsonArray objects;
            for (int i = 0; i < n; ++i)
                objects.append(QJsonObject{{"id", QStringLiteral("t%1").arg(i)}, {"type", "text"}, {"text", "Mine"}, {"x", 10 * i}, {"y", 10}});
            return QJsonObject{{"version", 2}, {"objects", objects}};
        };
        for (const db::MediaItem &m : {xray, other}) {
            db::saveImageAnnotation(m.id, layer(1)); // the other device's plan, now here
            // The kept plan is stored as JSON text beside the annotation and does not replace it.
            db::keepReplacedPlan(m.id, QString::fromUtf8(QJsonDocument(layer(3)).toJson(QJsonDocument::Compact)));
        }

        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        // The editor opens with the stored plan; the kept one is only offered.
        QCOMPARE(editor->objects().size(), 1);
        QPushButton *restore = button(editor, QStringLiteral("Restore my plan"));
        QVERIFY(restore);
        // Restoring swaps in the kept objects as one step of the history, so undo returns to the
        // single object and redo to the three. The offer goes as soon as it is taken.
        restore->click();
        QCOMPARE(editor->objects().size(), 3);
        QVERIFY(!button(editor, QStringLiteral("Restore my plan")));
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor->objects().size(), 1);
        QTest::keyClick(editor, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(editor->objects().size(), 3);
        // Saves and closes in one go, so the editor is not touched again before the next one is
        // opened. Until this save the restored plan existed only in the editor and in the kept
        // copy.
        saveAndWait(editor, true);
        QCOMPARE(db::getImageAnnotation(xray.id)->value("objects").toArray().size(), 3);
        QVERIFY2(!db::getReplacedPlan(xray.id), "saved again as this device's plan, the kept copy goes");

        // Discarded, the kept plan is gone and the plan shown stays.
        editor = openEditor(h, other);
        QVERIFY(editor);
        // The kept copy is dropped at once, without a save, and the plan in the editor is left as
        // it is.
        button(editor, QStringLiteral("Discard my plan"))->click();
        QVERIFY(!db::getReplacedPlan(other.id));
        QVERIFY(!button(editor, QStringLiteral("Restore my plan")));
        QCOMPARE(editor->objects().size(), 1);
    }

    void aPictureThatIsMissingStillDraws()
    {
        GalleryHarness h;
        const qint64 id = db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), QString(), QStringLiteral("lost.png"),
                                        media::contexts::caseCart, std::nullopt});
        auto *editor = media::showPlanEditor(h.gallery, *h.actions, *db::getMediaById(id), {});
        // Waits for the plan alone and not for the picture, which has no file to load. openEditor
        // would also want pictureReady.
        QTRY_VERIFY_WITH_TIMEOUT(editor->loadState() == media::XrayPlanEditor::LoadState::Loaded, 10000);
        QCOMPARE(editor->pictureSize(), QSizeF(1000, 700));
        editor->setTool(QStringLiteral("text"));
        // With the text tool a single click places a label with a default text and size, with no
        // dialog in between.
        QTest::mouseClick(editor->canvas(), Qt::LeftButton, {}, editor->canvas()->rect().center());
        QCOMPARE(editor->objects().size(), 1);
        QCOMPARE(editor->objects()[0]["text"].toString(), QStringLiteral("Label"));
        QCOMPARE(editor->objects()[0]["size"].toDouble(), 28.0);
        saveAndWait(editor);
        // The saved signal has arrived, but the status reports a failure and no row was written.
        // The label is still unsaved, so closing must ask.
        QCOMPARE(editor->status(), QStringLiteral("Save failed — image not ready"));
        QVERIFY(!db::getImageAnnotation(id));
        editor->requestClose();
        QVERIFY(editor->closeQuestionShown());
        button(editor, QStringLiteral("Discard"))->click();
    }

    void rotatingALabelByItsHandle()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_hip.png"), {800, 600});
        db::saveImageAnnotation(xray.id, QJsonDocument::fromJson(plans::kOneLabel).object());
        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        editor->selectObject(QStringLiteral("t"));
        QWidget *canvas = editor->canvas();
        h.settle();
        const QSizeF cs = canvas->size();
        const double s = std::min(cs.width() / 800, cs.height() / 600);
        const QPointF origin((cs.width() - 800 * s) / 2, (cs.height() - 600 * s) / 2);
        auto onCanvas = [&](QPointF picture) { return origin + picture * s; };
        const QJsonObject label = editor->objects()[0];
        // The handle's place depends on the scale: 1 / s is the size of one canvas pixel in the
        // picture. The result is optional and dereferenced here, so the object must be one that
        // has such a handle.
        const QPointF handle = *media::planRotateHandle(label, 1 / s);
        const QPointF centre(400, 300);
        const double r = 150;
        // The first pass turns freely, the second with Shift held. The second starts from where
        // the first ended, so the handle is computed again from the turned label.
        for (const bool shift : {false, true}) {
            const Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
            const QPointF from = shift ? *media::planRotateHandle(editor->objects()[0], 1 / s) : handle;
            // From straight up, a turn of 190° clockwise.
            const double startAngle = std::atan2(from.y() - centre.y(), from.x() - centre.x());
            const double to = startAngle + qDegreesToRadians(190.0);
            const QPointF target = onCanvas(centre + r * QPointF(std::cos(to), std::sin(to)));
            // Built by hand because QTest::mouseMove takes neither modifiers nor fractional
            // positions, and Shift has to be held throughout the drag.
            QMouseEvent press(QEvent::MouseButtonPress, onCanvas(from), canvas->mapToGlobal(onCanvas(from)), Qt::LeftButton, Qt::LeftButton, mods);
            QApplication::sendEvent(canvas, &press);
            QMouseEvent move(QEvent::MouseMove, target, canvas->mapToGlobal(target), Qt::NoButton, Qt::LeftButton, mods);
            QApplication::sendEvent(canvas, &move);
            QMouseEvent release(QEvent::MouseButtonRelease, target, canvas->mapToGlobal(target), Qt::LeftButton, Qt::NoButton, mods);
            QApplication::sendEvent(canvas, &release);
            const double rot = editor->objects()[0]["rot"].toDouble();
            if (shift) {
                // Shift snaps the angle to steps of 5°, which is why exact values can be compared
                // here.
                QCOMPARE(std::fmod(rot, 5.0), 0.0);
                QCOMPARE(rot, 20.0); // −170 + 190 = 20
            } else {
                // Angles are kept within half a turn either way: 0 + 190 is stored as 190 − 360 =
                // −170. Without Shift nothing is snapped, so one degree of difference is allowed.
                QVERIFY2(std::abs(rot + 170) < 1, qPrintable(QString::number(rot)));
            }
        }
        QCOMPARE(editor->objects()[0]["x"].toDouble(), 400.0); // turned, not moved
        // Each drag is one step, so a single undo takes back the turn with Shift and leaves the
        // −170 of the first.
        editor->undo();
        QVERIFY(std::abs(editor->objects()[0]["rot"].toDouble() + 170) < 1);
        editor->requestClose();
        button(editor, QStringLiteral("Discard"))->click();
    }

    void aLayerThatCannotBeReadBlocksSaving()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_knee.png"), {400, 300});
        db::saveImageAnnotation(xray.id, QJsonDocument::fromJson(plans::kOneLabel).object());
        // With the table renamed the query itself fails, which is not the same as a picture that
        // has no plan.
        db::dbExecute(QStringLiteral("ALTER TABLE image_annotations RENAME TO image_annotations_away"));
        auto *editor = media::showPlanEditor(h.gallery, *h.actions, xray, {});
        QTRY_VERIFY_WITH_TIMEOUT(editor->loadState() == media::XrayPlanEditor::LoadState::Failed, 10000);
        const QList<QLabel *> labels = editor->findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel *l) {
            return l->isVisible() && l->text() == QStringLiteral("Could not load the saved plan. Nothing can be drawn or saved until it loads.");
        }));
        // The button is disabled, and the calls below go past it, so the editor itself has to
        // refuse both drawing and saving. If it took the failed load for an empty plan, a save
        // could remove the stored one.
        QVERIFY(!button(editor, QStringLiteral("Save"))->isEnabled());
        editor->placeImplant(QStringLiteral("nail"));
        QVERIFY(editor->objects().isEmpty());
        editor->save(false);
        QCOMPARE(editor->status(), QStringLiteral("Not saved — the saved plan has not loaded"));
        // The table must be back before Retry, which reads the plan again in the same editor. The
        // stored label then appears and saving is possible.
        db::dbExecute(QStringLiteral("ALTER TABLE image_annotations_away RENAME TO image_annotations"));
        button(editor, QStringLiteral("Retry"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(editor->loadState() == media::XrayPlanEditor::LoadState::Loaded, 10000);
        QCOMPARE(editor->objects().size(), 1);
        QVERIFY(button(editor, QStringLiteral("Save"))->isEnabled());
        QSignalSpy closed(editor, &media::XrayPlanEditor::closed);
        // The refused nail left no change behind, so Escape closes without the question.
        QTest::keyClick(editor, Qt::Key_Escape); // unchanged: closes without asking
        QCOMPARE(closed.count(), 1);
    }

    void aLayerThatDoesNotParseIsNotTakenForAnEmptyPlan()
    {
        GalleryHarness h;
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_ankle.png"), {400, 300});
        // Inserted with SQL because saveImageAnnotation takes a finished JSON object and cannot
        // write text that breaks off in the middle.
        db::dbExecute(QStringLiteral("INSERT INTO image_annotations (media_id, layer_data, updated_at) VALUES (?, ?, datetime('now'))"),
                      {xray.id, QStringLiteral("{\"objects\": [")});
        auto *editor = media::showPlanEditor(h.gallery, *h.actions, xray, {});
        QTRY_VERIFY_WITH_TIMEOUT(editor->loadState() == media::XrayPlanEditor::LoadState::Failed, 10000);
        // Text that does not parse counts as a failed load, as a missing table does, and the save
        // is refused without touching the row.
        editor->save(false);
        QCOMPARE(editor->status(), QStringLiteral("Not saved — the saved plan has not loaded"));
        // The stored text is still there for whoever can mend it.
        QCOMPARE(db::dbSelect(QStringLiteral("SELECT layer_data FROM image_annotations WHERE media_id = ?"), {xray.id})
                     .value(0)
                     .text(QStringLiteral("layer_data")),
                 QStringLiteral("{\"objects\": ["));
        QSignalSpy closed(editor, &media::XrayPlanEditor::closed);
        QTest::keyClick(editor, Qt::Key_Escape);
        QCOMPARE(closed.count(), 1);
    }

    void aLargePlanShowsEachChangeAtOnce()
    {
        // A plan too big to draw within a frame is drawn on a worker; the canvas shows an added
        // object at once and loses a removed one once that drawing lands.
        GalleryHarness h;
        // The picture is large and carries 300 turned labels. The factors spread them over it: i =
        // 30 gives x = 100 + 4110 % 3800 = 410 and y = 100 + 6330 % 2800 = 830.
        const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_femur.png"), {4000, 3000});
        QJsonArray objects;
        for (int i = 0; i < 300; ++i)
            objects.append(QJsonObject{{"id", QString::number(i)}, {"type", "text"}, {"x", 100 + (i * 137) % 3800},
                                       {"y", 100 + (i * 211) % 2800}, {"text", "Reduce"}, {"size", 90}, {"rot", i % 40}, {"color", "#ffffff"}});
        db::saveImageAnnotation(xray.id, QJsonObject{{"version", 2}, {"objects", objects}});
        auto *editor = openEditor(h, xray);
        QVERIFY(editor);
        QWidget *canvas = editor->canvas();
        // A grab that painted the exact drawing: no drawing was pending after it.
        const auto exactGrab = [&] {
            QImage shown;
            [[maybe_unused]] const bool settled = QTest::qWaitFor([&] {
                // Grabs first and asks afterwards, because painting may itself start a drawing on
                // the worker. If none is pending after the grab, the grab shows the finished one.
                // On a timeout the last grab is returned.
                shown = canvas->grab().toImage();
                return !editor->drawingPending();
            }, 20000);
            return shown;
        };
        const auto differing = [](const QImage &a, const QImage &b) {
            // Counts samples rather than pixels: every second column of every second row is
            // compared, a quarter of the picture. The limits below are in these samples.
            int n = 0;
            for (int y = 0; y < std::min(a.height(), b.height()); y += 2)
                for (int x = 0; x < std::min(a.width(), b.width()); x += 2)
                    n += a.pixel(x, y) != b.pixel(x, y);
            return n;
        };
        const QImage before = exactGrab();
        editor->placeImplant(QStringLiteral("nail"));
        // (The picture may be drawn from its reduced copy in one drawing and in full in another,
        // which moves some edge pixels; the nail moves about a thousand samples.)
        QVERIFY(differing(before, canvas->grab().toImage()) > 700);
        QVERIFY(differing(before, exactGrab()) > 700);
        // The nail is still selected from being placed, so Delete removes it and not a label. The
        // finished drawing must then match the first one up to the edge pixels, hence a limit of
        // 350 instead of zero.
        QTest::keyClick(editor, Qt::Key_Delete);
        QCOMPARE(editor->objects().size(), 300);
        QVERIFY(differing(before, exactGrab()) < 350);
        editor->requestClose();
        // Adding and removing the nail may or may not count as a change, so the question is
        // answered only if it is shown.
        if (editor->closeQuestionShown())
            button(editor, QStringLiteral("Discard"))->click();
    }

    void editorLightAndDark()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            // Applied to the whole application before the harness is built, so the editor and its
            // canvas are created with the theme they are grabbed in.
            qApp->setStyleSheet(theme::styleSheet(mode));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                GalleryHarness h(size);
                const db::MediaItem xray = addXray(h, QStringLiteral("1700000000000_tibia.png"), {1200, 900});
                db::saveImageAnnotation(xray.id, QJsonDocument::fromJson(plans::kScreenLayer)
                                                        .object());
                auto *editor = openEditor(h, xray);
                QVERIFY(editor);
                // A selected object shows its handles, so the grabs include them.
                editor->selectObject(QStringLiteral("f"));
                h.settle(200);
                const QString name = QStringLiteral("plan-editor-%1x%2-%3")
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light"));
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), name)));
                // Zoomed in at the fragment: the view moves at once and is drawn exactly once it rests.
                QWidget *canvas = editor->canvas();
                const QPointF at = canvas->rect().center();
                // Six wheel steps of 120, one notch each, at the middle of the canvas. They are
                // sent without a pause, as when someone scrolls quickly.
                for (int i = 0; i < 6; ++i) {
                    QWheelEvent wheel(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(canvas, &wheel);
                }
                // The exact drawing starts once the view rests, so the grab has to wait for it.
                // The zoom label is compared only with its starting value, not with a certain
                // factor.
                h.settle(400);
                QVERIFY(GalleryHarness::child<QLabel>(editor, QStringLiteral("Zoom"))->text() != QStringLiteral("100%"));
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), name + QStringLiteral("-zoomed"))));
                editor->requestClose();
            }
        }
        // Theme, palette and style sheet outlive the test, so the light look is put back for
        // whatever runs next in this process.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

// As the Q_OBJECT class is defined in this source, its moc output has to be included here too.
BC_QTEST_MAIN(PlanEditorTest)
#include "planEditorTest.moc"
