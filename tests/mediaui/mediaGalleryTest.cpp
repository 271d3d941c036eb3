// The media gallery: reordering by the drag handle and the narrow arrows, resizing by the corner
// handle, renaming and removing, the plan picture's placement, paste (and the text field that keeps
// its own paste), drops with their rejection, and grabs of the galleries in their card tabs.
#include "galleryHarness.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "card/ui/cardScreen.h"
#include "core/theme.h"
#include "media/ui/dropZone.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QToolButton>

using namespace bc;
using bc::test::GalleryHarness;

namespace {

// Presses a handle, moves the pointer to a global point (none: stays put) and releases there, as a
// mouse drag delivers to the handle that took the press.
void dragHandle(QWidget *handle, std::optional<QPoint> to, bool checkBetween = false,
                const std::function<void()> &between = {})
{
    // Positions go to the handle in its own coordinates together with the matching global point,
    // so a handler may use either. The events are sent synchronously, so each one has been handled
    // by the time the next line runs.
    const QPoint start = handle->rect().center();
    const QPoint startGlobal = handle->mapToGlobal(start);
    QMouseEvent press(QEvent::MouseButtonPress, start, startGlobal, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    const QPoint endGlobal = to.value_or(startGlobal);
    // Without a target no move event is sent at all: the press is followed directly by a release
    // at the same point. That differs from a move of zero length, which the handle would still
    // receive as a move.
    if (to) {
        const QPoint local = handle->mapFromGlobal(endGlobal);
        // A move names no button of its own, but carries the left one as held. The release below
        // is the reverse: it names the left button and reports none held any more.
        QMouseEvent move(QEvent::MouseMove, local, endGlobal, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
    }
    // Runs while the button is still down, so a caller can check the state that exists only during
    // a drag. A failed QCOMPARE or QVERIFY in the callback leaves just the callback; the release
    // is still delivered.
    if (checkBetween && between)
        between();
    // Mapped afresh, because the handle itself may have moved since the press: a resize grip
    // travels with the corner of its tile. A local point kept from before the move could then
    // disagree with the global one.
    const QPoint local = handle->mapFromGlobal(endGlobal);
    QMouseEvent release(QEvent::MouseButtonRelease, local, endGlobal, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
}

// The row must exist, as the result of the lookup is dereferenced without a check. The size comes
// back as the stored text, which may be a word such as "lg" or a number such as "180".
QString storedSize(qint64 id) { return db::getMediaById(id)->display_size; }

} // namespace

// Qt Test runs the private slots as separate tests. Those that need a gallery build their own
// GalleryHarness, so rows, files and scripted answers are set up within the test that uses them.
class MediaGalleryTest : public QObject {
    Q_OBJECT

private slots:
    void draggingTheThirdOntoTheFirstRewritesEveryOrder()
    {
        // Five pictures are added with orders 0 to 4. What the gallery shows and what the database
        // holds are then checked separately, because shownNames reads the gallery's items while
        // storedOrder queries the rows.
        GalleryHarness h;
        for (int i = 1; i <= 5; ++i)
            h.addPicture(QStringLiteral("%1.png").arg(i), i - 1);
        QCOMPARE(h.shownNames(), (QStringList{"1.png", "2.png", "3.png", "4.png", "5.png"}));
        // Give every row another order than the one it ends with, so each write shows.
        db::updateMediaMeta(h.gallery->items()[3].id, QJsonObject{{"sort_order", 3}});

        // The lookup searches the tile it is given, so that tile has to be found first: tile
        // answers null for a name that is not shown, and child calls straight into its argument.
        QWidget *grip = GalleryHarness::child(h.tile(QStringLiteral("3.png")), QStringLiteral("Drag to reorder"));
        QVERIFY(grip);
        QFrame *first = h.tile(QStringLiteral("1.png"));
        // While the button is held, the tile under the pointer must carry the dropTarget property
        // and the dragged one a graphics effect. Both are drag feedback, so they have to be read
        // before the release.
        dragHandle(grip, first->mapToGlobal(first->rect().center()), true, [&] {
            QVERIFY(first->property("dropTarget").toBool());
            QVERIFY(h.tile(QStringLiteral("3.png"))->graphicsEffect());
        });
        h.settle();
        // The third moves from index 2 to index 0, and the two it passes slide back by one: 1, 2,
        // 3, 4, 5 becomes 3, 1, 2, 4, 5. The stored orders then run from 0 to 4 without a gap.
        QCOMPARE(h.shownNames(), (QStringList{"3.png", "1.png", "2.png", "4.png", "5.png"}));
        QCOMPARE(GalleryHarness::storedOrder(), (QStringList{"3.png:0", "1.png:1", "2.png:2", "4.png:3", "5.png:4"}));
        // Reads the tile pointer taken before the drag, so this check relies on the gallery
        // keeping its tile widgets through a reorder.
        QVERIFY(!first->property("dropTarget").toBool());

        // Onto itself, or outside any tile: nothing changes.
        QWidget *again = GalleryHarness::child(h.tile(QStringLiteral("4.png")), QStringLiteral("Drag to reorder"));
        // Two drags that must write nothing: the first releases on the grip it started from, the
        // second near the bottom left corner of the window, below the tiles, where the harness
        // layout has its stretch.
        dragHandle(again, again->mapToGlobal(again->rect().center()));
        dragHandle(again, h.window->mapToGlobal(QPoint(5, h.window->height() - 5)));
        h.settle();
        QCOMPARE(GalleryHarness::storedOrder(), (QStringList{"3.png:0", "1.png:1", "2.png:2", "4.png:3", "5.png:4"}));
    }

    void narrowWindowsReorderWithArrowsAndHideThePasteHint()
    {
        // The harness window is 1200 wide by default, which counts as wide here. The same gallery
        // is narrowed later, so the test also covers the switch while pictures are already shown.
        GalleryHarness wide;
        QLabel *hint = nullptr;
        // The hint is found by its object name, since the child helper compares accessible names
        // and skips hidden widgets. The pointer is kept to check the same label again once the
        // window is narrow.
        for (QLabel *l : wide.gallery->findChildren<QLabel *>())
            if (l->objectName() == QLatin1String("galleryPasteHint"))
                hint = l;
        QVERIFY(hint);
        // Written through the shell's shortcut labels: Ctrl here, the command key on macOS.
        QCOMPARE(hint->text(), QStringLiteral("Ctrl+V to paste"));
        QVERIFY(hint->isVisible());
        wide.addPicture(QStringLiteral("a.png"), 0);
        QVERIFY(!GalleryHarness::child(wide.tile(QStringLiteral("a.png")), QStringLiteral("Move earlier")));

        // The resize takes effect through the event loop, so settle has to run before narrow() and
        // the visibility of the hint mean anything.
        wide.window->resize(700, 900);
        wide.settle();
        QVERIFY(wide.gallery->narrow());
        QVERIFY(!hint->isVisible());
        // One item: no arrows; with two, the ends are disabled.
        QVERIFY(!GalleryHarness::child(wide.tile(QStringLiteral("a.png")), QStringLiteral("Move earlier")));
        wide.addPicture(QStringLiteral("b.png"), 1);
        // Fetched once the second picture is in, because with a single item the lookup gives null.
        // The picture a.png has order 0, so it can move later but not earlier.
        auto *earlier = GalleryHarness::child<QToolButton>(wide.tile(QStringLiteral("a.png")), QStringLiteral("Move earlier"));
        auto *later = GalleryHarness::child<QToolButton>(wide.tile(QStringLiteral("a.png")), QStringLiteral("Move later"));
        QVERIFY(earlier && later);
        QVERIFY(!earlier->isEnabled());
        QVERIFY(later->isEnabled());
        // The arrows replace the drag grip in a narrow window. The child helper passes over hidden
        // widgets, so a grip that exists but is not visible satisfies this as well.
        QVERIFY(!GalleryHarness::child(wide.tile(QStringLiteral("a.png")), QStringLiteral("Drag to reorder")));
        // One step later swaps the two neighbours: a.png goes from 0 to 1 and b.png from 1 to 0,
        // and both rows are stored.
        later->click();
        wide.settle();
        QCOMPARE(GalleryHarness::storedOrder(), (QStringList{"b.png:0", "a.png:1"}));
    }

    void resizingClampsAtFiveHundredAndAStillReleaseKeepsTheStart()
    {
        GalleryHarness h;
        const qint64 a = h.addPicture(QStringLiteral("a.png"), 0);
        const qint64 b = h.addPicture(QStringLiteral("b.png"), 1);
        // Written straight to the database, so the gallery does not follow until loadMedia reads
        // the rows again. The word "lg" is then shown as a width of 180.
        db::updateMediaMeta(b, QJsonObject{{"display_size", "lg"}});
        h.actions->loadMedia(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h.settle();
        QCOMPARE(h.tile(QStringLiteral("b.png"))->width(), 180);

        QWidget *grip = GalleryHarness::child(h.tile(QStringLiteral("a.png")), QStringLiteral("Resize image"));
        QVERIFY(grip);
        // The pointer ends 2000 px to the right, far past the limit, so the width must stop at
        // 500. It is checked with the button still down and again after the release, which also
        // stores it as the text "500".
        dragHandle(grip, grip->mapToGlobal(grip->rect().center()) + QPoint(2000, 40), true,
                   [&] { QCOMPARE(h.tile(QStringLiteral("a.png"))->width(), 500); });
        h.settle();
        QCOMPARE(storedSize(a), QStringLiteral("500"));
        QCOMPARE(h.tile(QStringLiteral("a.png"))->width(), 500);

        QWidget *other = GalleryHarness::child(h.tile(QStringLiteral("b.png")), QStringLiteral("Resize image"));
        // A press and release without a move still stores a size: the width the tile had at the
        // press. The word "lg" therefore becomes the number it was shown as, 180.
        dragHandle(other, std::nullopt);
        h.settle();
        QCOMPARE(storedSize(b), QStringLiteral("180"));

        // Dragging left stops at the smallest width.
        other = GalleryHarness::child(h.tile(QStringLiteral("b.png")), QStringLiteral("Resize image"));
        // From 180 a pull of 1000 px to the left would give a negative width, and the result is
        // held at 80.
        dragHandle(other, other->mapToGlobal(other->rect().center()) - QPoint(1000, 0));
        h.settle();
        QCOMPARE(storedSize(b), QStringLiteral("80"));
    }

    void renameSavesTheTrimmedNameAndRemoveAsksFirst()
    {
        GalleryHarness h;
        // The stored name starts with digits and an underscore, which the tile leaves out. The
        // tile is therefore looked up as "knee.png", while the row keeps the full name.
        const qint64 id = h.addPicture(QStringLiteral("1700000000000_knee.png"), 0);
        QFrame *tile = h.tile(QStringLiteral("knee.png"));
        QVERIFY(tile);
        GalleryHarness::child<QToolButton>(tile, QStringLiteral("Rename"))->click();
        h.settle();
        // The box is searched for in a tile that is looked up again, and it opens with the shown
        // name, without the leading digits.
        auto *box = GalleryHarness::child<QLineEdit>(h.tile(QStringLiteral("knee.png")), QStringLiteral("File name"));
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("knee.png"));
        // Only spaces trims to nothing, and an empty name is not saved. The row keeps its full
        // stored name, digits included.
        box->setText(QStringLiteral("   "));
        QTest::keyClick(box, Qt::Key_Return);
        h.settle();
        QCOMPARE(db::getMediaById(id)->file_name, QStringLiteral("1700000000000_knee.png"));

        GalleryHarness::child<QToolButton>(h.tile(QStringLiteral("knee.png")), QStringLiteral("Rename"))->click();
        h.settle();
        box = GalleryHarness::child<QLineEdit>(h.tile(QStringLiteral("knee.png")), QStringLiteral("File name"));
        // Spaces at either end are cut off and those inside stay. The typed name replaces the
        // whole stored one, so the leading digits are gone afterwards.
        box->setText(QStringLiteral("  Left knee AP.png "));
        QTest::keyClick(box, Qt::Key_Return);
        h.settle();
        QCOMPARE(db::getMediaById(id)->file_name, QStringLiteral("Left knee AP.png"));

        // The scripted answer has to be in place before the click that asks. Answered with false,
        // the row stays, and the recorded call shows that the question names the picture as the
        // tile does.
        h.dialogs.answers = {false};
        GalleryHarness::child<QToolButton>(h.tile(QStringLiteral("Left knee AP.png")), QStringLiteral("Remove"))->click();
        h.settle();
        QVERIFY(db::getMediaById(id));
        QCOMPARE(h.dialogs.calls.last(), QStringLiteral("confirm|Confirm|Remove \"Left knee AP.png\"?"));
        h.dialogs.answers = {true};
        GalleryHarness::child<QToolButton>(h.tile(QStringLiteral("Left knee AP.png")), QStringLiteral("Remove"))->click();
        h.settle();
        QVERIFY(!db::getMediaById(id));
        QVERIFY(h.shownNames().isEmpty());
    }

    // The preview area opens from the keyboard and from assistive technology, not only by a click;
    // without a preview hook it is neither focusable nor pressable.
    void thePreviewOpensByEnterSpaceAndTheAccessiblePress()
    {
        // Declared outside the inner block because the hook writes to it by reference, so it has
        // to outlive the harness that holds the hook.
        QList<int> opened;
        media::GalleryHooks hooks;
        hooks.openPreview = [&opened](QWidget *, QList<db::MediaItem>, int index) { opened << index; };
        {
            GalleryHarness h({1200, 900}, hooks);
            h.addPicture(QStringLiteral("1700000000000_a.png"), 0);
            h.addPicture(QStringLiteral("1700000000001_b.png"), 1);
            auto *preview = GalleryHarness::child(h.tile(QStringLiteral("b.png")), QStringLiteral("Preview b.png"));
            QVERIFY(preview);
            QCOMPARE(preview->focusPolicy(), Qt::StrongFocus);
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(preview);
            QVERIFY(iface && iface->actionInterface());
            QCOMPARE(iface->role(), QAccessible::Button);
            QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Preview b.png"));

            // Pictures open once they are shown.
            const auto enterUntilOpened = [&] {
                // The condition is polled, so Return is pressed again while the picture is still
                // loading and has no effect yet. Once an entry exists no more keys are sent, which
                // keeps the count at exactly one.
                if (opened.isEmpty())
                    QTest::keyClick(preview, Qt::Key_Return);
                return !opened.isEmpty();
            };
            QTRY_VERIFY_WITH_TIMEOUT(enterUntilOpened(), 10000);
            // The index counts from zero in the gallery's order, so b.png, the second picture,
            // opens as 1.
            QCOMPARE(opened, QList<int>{1});
            h.settle();
            // Three keys add two entries, from one to three: Space and the keypad's Enter open the
            // preview, while Return with Ctrl held does not.
            QTest::keyClick(preview, Qt::Key_Space);
            QTest::keyClick(preview, Qt::Key_Enter, Qt::KeypadModifier);
            QTest::keyClick(preview, Qt::Key_Return, Qt::ControlModifier);
            QCOMPARE(opened, (QList<int>{1, 1, 1}));
            QVERIFY(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
            // The accessible press takes the same way to the hook as the keys and adds the fourth
            // entry before doAction returns, since nothing is awaited here.
            iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            QCOMPARE(opened, (QList<int>{1, 1, 1, 1}));
        }

        // The braces above have ended the first harness by now. Each harness sets the process-wide
        // Host instance and its destructor sets it back to null, so their lifetimes should not
        // overlap.
        GalleryHarness bare;
        bare.addPicture(QStringLiteral("1700000000002_c.png"), 0);
        auto *still = GalleryHarness::child(bare.tile(QStringLiteral("c.png")), QStringLiteral("Preview c.png"));
        QVERIFY(still);
        // The preview area is still there under its accessible name, but it leaves the tab order
        // and offers no press action, as there is nothing to open.
        QCOMPARE(still->focusPolicy(), Qt::NoFocus);
        QVERIFY(!QAccessible::queryAccessibleInterface(still)->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
    }

    void aNewPlanPictureGoesRightAfterItsSource()
    {
        GalleryHarness h;
        h.addPicture(QStringLiteral("a.png"), 0);
        const qint64 b = h.addPicture(QStringLiteral("1700000000000_b.png"), 1);
        h.addPicture(QStringLiteral("c.png"), 2);
        const db::MediaItem source = *db::getMediaById(b);

        // No id in the last argument means there is no plan row yet, so a new one is made and its
        // id returned. The name is the source's with "_plan" put before the extension.
        const std::optional<qint64> plan = h.gallery->savePlanPicture(source, test::pngBytes({8, 8}, Qt::red), std::nullopt);
        QVERIFY(plan);
        h.settle();
        const db::MediaItem planRow = *db::getMediaById(*plan);
        QCOMPARE(planRow.file_name, QStringLiteral("1700000000000_b_plan.png"));
        QVERIFY(planRow.file_path.startsWith(h.appData.path() + QStringLiteral("/procedure_media/tka/case_cart/")));
        QVERIFY(QFileInfo::exists(planRow.file_path));
        // The source has order 1, so the plan takes 2 and c.png moves from 2 to 3.
        QCOMPARE(GalleryHarness::storedOrder(),
                 (QStringList{"a.png:0", "1700000000000_b.png:1", "1700000000000_b_plan.png:2", "c.png:3"}));

        // Saved again: the same row takes the new copy; an empty plan removes it.
        h.fixture.clock.advance(5);
        // Passing the earlier id replaces the picture in that row, and the same id comes back.
        // planRow is a copy taken before this, which is why its path can be compared with the new
        // one.
        QCOMPARE(h.gallery->savePlanPicture(source, test::pngBytes({8, 8}, Qt::blue), plan), plan);
        QVERIFY(db::getMediaById(*plan)->file_path != planRow.file_path);
        QCOMPARE(h.gallery->savePlanPicture(source, std::nullopt, plan), std::nullopt);
        h.settle();
        QVERIFY(!db::getMediaById(*plan));
    }

    void pasteAddsThePictureUnlessATextFieldHasTheFocus()
    {
        GalleryHarness h;
        auto *field = new QLineEdit(h.window.get());
        h.window->layout()->addWidget(field);
        h.settle();
        QImage picture(20, 10, QImage::Format_RGB32);
        picture.fill(Qt::green);
        QGuiApplication::clipboard()->setImage(picture);

        // Hands the picture straight to the gallery. It is stored in the background, so the test
        // waits for the name to appear rather than reading it at once.
        h.gallery->pasteImage(picture);
        QTRY_COMPARE_WITH_TIMEOUT(h.shownNames().size(), 1, 5000);
        QVERIFY(h.shownNames().first().endsWith(QStringLiteral("_paste_1700000000000.png")));
        QLabel *pasted = nullptr;
        for (QLabel *l : h.gallery->findChildren<QLabel *>())
            if (l->text() == QStringLiteral("✓ Pasted"))
                pasted = l;
        QVERIFY(pasted && pasted->isVisible());

        // Ctrl+V with the pointer over the gallery but the focus in a text field pastes into the field.
        QGuiApplication::clipboard()->setText(QStringLiteral("typed"));
        QCursor::setPos(h.gallery->mapToGlobal(h.gallery->rect().center()));
        field->setFocus();
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        h.settle();
        QCOMPARE(field->text(), QStringLiteral("typed"));
        QCOMPARE(h.shownNames().size(), 1);
    }

    void aDropAddsTheReadableFilesAndRejectsTheRestOnce()
    {
        GalleryHarness h;
        // The host answers a dropped path from this map. The path /d/gone.png is left out on
        // purpose, which makes it the file that cannot be read.
        h.host.dropped.insert(QStringLiteral("/d/knee.png"), CommandResult::successBytes(test::pngBytes({4, 4}, Qt::red)));
        h.host.dropped.insert(QStringLiteral("/d/notes.txt"), CommandResult::successBytes("text"));
        h.host.dropped.insert(QStringLiteral("/d/scan.tiff"), CommandResult::successBytes("tiff"));
        QObject recorder;
        QStringList notices;
        // The store holds a single notice at a time, so a later one would hide the rejection.
        // Collecting each message as it changes keeps them all; an absent notice arrives as an
        // empty string and is skipped.
        store::bindSelector(
            &recorder, h.fixture.services->store,
            [](const store::StoreState &s) { return s.uploadNotice ? s.uploadNotice->message : QString(); },
            [&](const QString &message) {
                if (!message.isEmpty())
                    notices << message;
            },
            false);
        auto *zone = h.gallery->findChild<media::DropZone *>();
        QVERIFY(zone);
        // Four paths in one drop: one picture is added, one file is unreadable and two have an
        // extension that is not accepted. The single message joins both reasons and lists the two
        // extensions together.
        zone->dropPaths({QStringLiteral("/d/knee.png"), QStringLiteral("/d/notes.txt"), QStringLiteral("/d/gone.png"),
                         QStringLiteral("/d/scan.tiff")});
        QTRY_COMPARE_WITH_TIMEOUT(h.shownNames(), QStringList{"knee.png"}, 5000);
        // The rejection is told once for the whole drop; the failed upload of the added picture (no
        // cloud here) may tell its own notice after it.
        QTRY_VERIFY_WITH_TIMEOUT(notices.contains(QStringLiteral("That file could not be read. Can't add .txt, .tiff here. "
                                                                 "This area accepts .png, .jpg, .jpeg, .webp, .gif.")),
                                 5000);
        QCOMPARE(notices.filter(QStringLiteral("This area accepts")).size(), 1);
    }

    void theZonesEdgesCountAsOnItAndADisabledZoneTakesNothing()
    {
        // For a zone of 200 by 100 the far corner (200, 100) still counts, one step further does
        // not. QRect::contains would already refuse x = 200, as its last column is 199.
        const QList<QPair<QPoint, bool>> points = {{{0, 0}, true},    {{200, 100}, true}, {{200, 50}, true},
                                                   {{201, 50}, false}, {{-1, 10}, false}, {{10, 101}, false}};
        for (const auto &[point, on] : points)
            QCOMPARE(media::onZone(QSize(200, 100), point), on);

        QWidget zone;
        zone.resize(200, 100);
        QStringList changes;
        media::DropZone drop(&zone, {{}, true, {}, {}, [&](bool over) { changes << (over ? "over" : "out"); }});
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/d/knee.png"))});
        // The event goes to the plain widget, and the DropZone attached to it reacts. The mime
        // data is held by pointer, so it has to outlive both drag events.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&zone, &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(drop.isOver());

        // Disabling ends the hover; a disabled zone refuses the next drag.
        drop.setDisabled(true);
        // Disabling reports "out" by itself, although no leave event was sent, so whoever draws
        // the hover is not left with it on.
        QCOMPARE(changes, (QStringList{"over", "out"}));
        QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&zone, &refused);
        QVERIFY(!refused.isAccepted());
        QVERIFY(!drop.isOver());
    }

    void galleriesInTheirTabsLightAndDark()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // The look is set in three places, the theme mode, the palette and the style sheet,
            // before the harness builds its widgets. All three belong to the whole process.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                GalleryHarness h(size);
                h.addPicture(QStringLiteral("1700000000000_saw.png"), 0, QColor(90, 130, 170));
                const qint64 big = h.addPicture(QStringLiteral("1700000000001_tray.png"), 1, QColor(170, 120, 80));
                db::updateMediaMeta(big, QJsonObject{{"display_size", "lg"}});
                // A picture with no copy anywhere, and a document.
                db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), QString(), QStringLiteral("lost.png"),
                              media::contexts::caseCart, std::nullopt});
                db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), QStringLiteral("/nowhere/a.pdf"),
                              QStringLiteral("Technique guide.pdf"), media::contexts::caseCart, std::nullopt});
                // The rows above were written past the gallery, so they are loaded here. The
                // longer settle gives the worker threads time to load the pictures and lets the
                // one without a file reach its Retry state.
                h.actions->loadMedia(QStringLiteral("tka"), QStringLiteral("dr_a"));
                h.settle(300);
                QVERIFY(GalleryHarness::child(h.tile(QStringLiteral("lost.png")), QStringLiteral("Retry")));
                const QString name = QStringLiteral("media-gallery-%1x%2-%3")
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light"));
                // Only checks that the image file was written; the grab is not compared with a
                // reference.
                QVERIFY(QFile::exists(test::grabToPng(h.window.get(), name)));
            }
        }
        // Puts the light theme and an empty style sheet back, so that tests run later in the same
        // process do not inherit the dark look.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

// The moc file is included in this source because the Q_OBJECT class is defined here and not in a
// header.
BC_QTEST_MAIN(MediaGalleryTest)
#include "mediaGalleryTest.moc"
