// The Positioning tab on a real vault: the tourniquet and sterility marks, drop-downs that write at
// once and rebuild without writing, a stored value outside its pick list, the pick-list dialog,
// uploading and removing the surgeon's own position pictures, and the full-screen viewer.
#include "cardScreenHarness.h"
#include "media/folderHost.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "card/positioning.h"
#include "card/ui/pickListDialog.h"
#include "card/ui/positioningTab.h"
#include "card/ui/richTextArea.h"
#include "core/config.h"
#include "core/localStorage.h"
#include "core/theme.h"
#include "db/mediaRepo.h"
#include "import/ui/leaveGuardOverlay.h"
#include "media/mediaUpload.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QPointer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QToolButton>

using namespace bc;
using bc::test::CardScreenHarness;

// QTest calls init() and cleanup() around each test slot, so a test starts with a new harness,
// host and tab. The helpers stand above "private slots" so that QTest does not run them as tests.
// A test acts on the widgets, calls settle(), and then compares what the tab shows with what
// stored() reads back.
class PositioningTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;
    // Host::setInstance() is given the bare pointer while ownership stays here, so cleanup() must
    // clear the instance before this is reset.
    std::unique_ptr<test::FolderHost> host;
    // Lives as long as the test object, so files written by one slot are still there in the next.
    QTemporaryDir outside; // the user's own files, outside the program's data folder

    // Asks the screen again on each call, because setTab() can replace the body. Gives null when
    // the body is not a positioning tab.
    card::PositioningTab *tab() const { return qobject_cast<card::PositioningTab *>(h->screen->body()); }
    db::ProcedureOverride stored() const { return test::CardStoreTest::stored(); }
    QString selected() const { return h->state().override ? h->state().override->selected_position : QString(); }
    // Compared before and after an action to show that it queued nothing for sync.
    int outboxRows() const { return int(db::dbSelect(QStringLiteral("SELECT id FROM sync_outbox")).size()); }
    // Lists the entries in index order, with the placeholder and the group headings included.
    static QStringList items(QComboBox *box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }
    // Chooses an entry of a drop-down as the user does (only a user's choice writes).
    static void pick(QComboBox *box, const QString &text)
    {
        // findText() gives -1 for a missing entry. The check then leaves only this helper: the
        // test is marked as failed, but the calling slot runs on.
        const int at = box->findText(text);
        QVERIFY2(at >= 0, qPrintable(text));
        // setCurrentIndex() by itself does not emit activated(), the signal Qt keeps for a user's
        // choice, so it is emitted by hand below.
        box->setCurrentIndex(at);
        emit box->activated(at);
    }
    // Inserts a media row without creating the picture file it points to, which is enough for
    // listing and removing. An empty surgeon is stored as no surgeon, which makes the picture a
    // shared one. The returned id is what customPositionValue() turns into a position value.
    qint64 addCustom(const QString &name, const QString &surgeon = QStringLiteral("dr_a"))
    {
        db::NewMedia row;
        row.procedureId = QStringLiteral("tka");
        row.surgeonId = surgeon.isEmpty() ? store::OptText() : store::OptText(surgeon);
        row.filePath = QDir(outside.path()).filePath(name + QStringLiteral(".png"));
        row.fileName = name;
        row.context = QStringLiteral("position");
        const qint64 id = db::addMedia(row);
        // The row was added straight to the database, so the card's data is loaded again before
        // the tab is asked about it.
        h->services().card.loadProcedureData(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
        return id;
    }
    // Writes a real 40 × 30 picture for the upload to copy. QImage takes the format from the file
    // name, so the name needs an extension.
    QString writePicture(const QString &name)
    {
        // A new QImage has undefined pixels until it is filled.
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = QDir(outside.path()).filePath(name);
        image.save(path);
        return path;
    }

private slots:
    // The stored pick lists are removed before their source is reset, and both happen before the
    // tab is opened, so the drop-downs begin with the default entries whatever an earlier slot
    // saved. If the last check fails, QTest skips the test slot, so the tests can use tab()
    // without a null check.
    void init()
    {
        h = std::make_unique<CardScreenHarness>();
        host = std::make_unique<test::FolderHost>();
        host->root = bc::appDataDir();
        Host::setInstance(host.get());
        localStorage().removeItem(card::POSITIONING_OPTIONS_KEY);
        card::PositioningOptionsSource::instance().resetForTests();
        h->setTab(QStringLiteral("Setup"));
        QVERIFY(tab());
    }
    // The screen goes first, while the host is still installed. The global pointer is cleared
    // next, and only then is the host freed, so it never points to a dead object.
    void cleanup()
    {
        h.reset();
        Host::setInstance(nullptr);
        host.reset();
    }

    // "Tourniquet" with no sterility stored marks "Non-sterile" though nothing is stored; the marks
    // follow what is written.
    void tourniquetOnWithNothingStoredMarksNonSterile()
    {
        // A new card counts as "no tourniquet": that button is marked and the sterility row is
        // hidden.
        QVERIFY(!tab()->sterilityRow()->isVisible());
        QVERIFY(tab()->tourniquetButton(false)->isChecked());
        tab()->tourniquetButton(true)->click();
        h->settle();
        QCOMPARE(stored().tourniquet, 1);
        // The mark on "Non-sterile" is only how an empty value is shown. Storing it here would
        // record a choice the user did not make.
        QCOMPARE(stored().tourniquet_sterile, QString());
        QVERIFY(tab()->sterilityRow()->isVisible());
        QVERIFY(tab()->sterilityButton(false)->isChecked());
        QVERIFY(!tab()->sterilityButton(true)->isChecked());

        tab()->sterilityButton(true)->click();
        h->settle();
        QCOMPARE(stored().tourniquet_sterile, QStringLiteral("sterile"));
        QVERIFY(tab()->sterilityButton(true)->isChecked());
        QVERIFY(!tab()->sterilityButton(false)->isChecked());

        // A click on the marked choice keeps it marked and writes nothing.
        const int undoBefore = int(h->services().history().undoStack().size());
        tab()->sterilityButton(true)->click();
        tab()->tourniquetButton(true)->click();
        h->settle();
        QVERIFY(tab()->sterilityButton(true)->isChecked());
        QVERIFY(tab()->tourniquetButton(true)->isChecked());
        // A write would have added an undo step, so an unchanged stack shows that both clicks were
        // ignored.
        QCOMPARE(int(h->services().history().undoStack().size()), undoBefore);

        tab()->tourniquetButton(false)->click();
        h->settle();
        QCOMPARE(stored().tourniquet, 0);
        QVERIFY(!tab()->sterilityRow()->isVisible());
    }

    // Each drop-down writes its own column at once; the position list has its groups.
    void dropDownsWriteTheirColumns()
    {
        // This pointer is used until the end of the test, so the tab has to refill the box in
        // place when it rebuilds, not replace it.
        QComboBox *position = tab()->positionBox();
        QCOMPARE(position->itemText(0), QStringLiteral("— Select position —"));
        QCOMPARE(position->itemText(1), QStringLiteral("Standard Positions"));
        // Index 0 is the placeholder and index 1 the heading, so the names start at 2. Comparing
        // the whole remainder also fails on an extra entry, such as a custom group with no
        // pictures in it.
        QCOMPARE(items(position).mid(2), card::positionNames());
        pick(position, QStringLiteral("Beach Chair"));
        pick(tab()->pickBox(QStringLiteral("table_type")), QStringLiteral("Flat Top"));
        // The key of a pick list is not always its column: "bumps" is stored in bump_type and
        // "extras" in positioning_extras.
        pick(tab()->pickBox(QStringLiteral("bumps")), QStringLiteral("Bone Foam"));
        pick(tab()->pickBox(QStringLiteral("extras")), QStringLiteral("Leg Holder"));
        pick(tab()->pickBox(QStringLiteral("fluoroscopy")), QStringLiteral("Big C-Arm"));
        // The five picks share one settle, so the row read below also shows that a later pick does
        // not undo an earlier one.
        h->settle();
        const db::ProcedureOverride o = stored();
        QCOMPARE(o.selected_position, QStringLiteral("Beach Chair"));
        QCOMPARE(o.table_type, QStringLiteral("Flat Top"));
        QCOMPARE(o.bump_type, QStringLiteral("Bone Foam"));
        QCOMPARE(o.positioning_extras, QStringLiteral("Leg Holder"));
        QCOMPARE(o.fluoroscopy, QStringLiteral("Big C-Arm"));
        // The built-in preview.
        QVERIFY(tab()->preview()->isVisible());
        QCOMPARE(tab()->previewTitle()->text(), QStringLiteral("Beach Chair"));
        // A built-in picture cannot be removed, so the button is hidden for it.
        QVERIFY(!tab()->removeButton()->isVisible());
        // Back to none.
        pick(tab()->pickBox(QStringLiteral("bumps")), QStringLiteral("— No bump —"));
        h->settle();
        // The "no" entry is stored as an empty string, not as its label.
        QCOMPARE(stored().bump_type, QString());

        // Two columns, stacked on a narrow window.
        const auto at = [this](QWidget *w) { return w->mapTo(tab(), QPoint(0, 0)); };
        QComboBox *table = tab()->pickBox(QStringLiteral("table_type"));
        // Positions are compared in the tab's coordinates, since a widget's own x and y are
        // relative to its parent. Side by side means tops within 4 pixels of each other and the
        // table box starting beyond the right edge of the position box.
        QVERIFY(qAbs(at(table).y() - at(position).y()) <= 4);
        QVERIFY(at(table).x() > at(position).x() + position->width());
        h->window->resize(700, 800);
        h->settle();
        // Stacked means the same left edge, with the table box starting below the bottom of the
        // position box.
        QCOMPARE(at(table).x(), at(position).x());
        QVERIFY(at(table).y() > at(position).y() + position->height());
    }

    // A stored value that the pick list no longer holds stays the shown choice through edits of the
    // list, and neither the edits nor the rebuilds write the card.
    void valueOutsideItsPickListSurvivesAnEditOfTheList()
    {
        // Written through the save service, because the drop-down does not offer this value.
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("table_type"), QStringLiteral("Old Jackson Table")));
        // Sends on what this preparing write left pending before the counts are taken, so that it
        // cannot be mistaken for a write caused by the list edits.
        h->services().save.flushPendingPushes();
        h->settle();
        QComboBox *box = tab()->pickBox(QStringLiteral("table_type"));
        QCOMPARE(box->currentText(), QStringLiteral("Old Jackson Table"));
        const int undoBefore = int(h->services().history().undoStack().size());
        const int outboxBefore = outboxRows();

        auto *dialog = tab()->openPickList(QStringLiteral("table_type"));
        QCOMPARE(dialog->titleLabel()->text(), QStringLiteral("Edit Table Type Options"));
        // Entry 0 is "Flat Top", which the check below expects to be gone from the drop-down.
        dialog->remove(QStringLiteral("table_type"), 0);
        // The spaces on both sides must be trimmed, as the check below looks for exactly "Jackson
        // Table". Return adds the text just as the button does.
        QTest::keyClicks(dialog->input(QStringLiteral("table_type")), QStringLiteral("  Jackson Table "));
        QTest::keyClick(dialog->input(QStringLiteral("table_type")), Qt::Key_Return);
        h->settle();
        QVERIFY(!items(box).contains(QStringLiteral("Flat Top")));
        QVERIFY(items(box).contains(QStringLiteral("Jackson Table")));
        // The list now holds the similar "Jackson Table", so the shown choice must be matched by
        // its whole text.
        QCOMPARE(box->currentText(), QStringLiteral("Old Jackson Table"));
        QCOMPARE(stored().table_type, QStringLiteral("Old Jackson Table"));
        QCOMPARE(int(h->services().history().undoStack().size()), undoBefore);
        QCOMPARE(outboxRows(), outboxBefore);
        dialog->doneButton()->click();
        h->settle();
    }

    // The dialog: exact duplicates refused after trimming, "+ Add" only with text, a reset touches
    // its own list, every change stored at once; closing with typed text asks first.
    void pickListDialogEditsAndGuardsTypedText()
    {
        // An empty key opens the dialog with all the lists together, where a key such as
        // "table_type" opens it for one.
        auto *dialog = tab()->openPickList(QString());
        // Turns null when the dialog is deleted, so the test can ask whether it is still there
        // without touching a dead pointer.
        QPointer<card::PickListDialog> alive(dialog);
        QCOMPARE(dialog->titleLabel()->text(), QStringLiteral("Positioning Details"));
        QLineEdit *bumps = dialog->input(QStringLiteral("bumps"));
        QCOMPARE(bumps->placeholderText(), QStringLiteral("Add bumps option…"));
        QVERIFY(!dialog->addButton(QStringLiteral("bumps"))->isEnabled());
        QTest::keyClicks(bumps, QStringLiteral(" Hip Bump  "));
        QVERIFY(dialog->addButton(QStringLiteral("bumps"))->isEnabled());
        dialog->addButton(QStringLiteral("bumps"))->click();
        // Trimmed, the text equals the default entry "Hip Bump", so the list stays as it was. The
        // field is emptied even though nothing was added.
        QCOMPARE(dialog->entries(QStringLiteral("bumps")), card::defaultPositioningOptions().bumps);
        QCOMPARE(bumps->text(), QString());

        // The size is read once, and then entry 0 is removed that many times, since the rest move
        // up after each removal.
        for (int i = int(dialog->entries(QStringLiteral("fluoroscopy")).size()); i > 0; --i)
            dialog->remove(QStringLiteral("fluoroscopy"), 0);
        dialog->remove(QStringLiteral("extras"), 0);
        h->settle();
        bool emptyShown = false;
        // The text must also be visible: a hidden label with the same words would not count.
        for (QLabel *l : dialog->findChildren<QLabel *>())
            emptyShown = emptyShown || (l->text() == QStringLiteral("No items. Add one below.") && l->isVisible());
        QVERIFY(emptyShown);
        // Reads the storage, not the dialog, to show that the edits were saved without "Done".
        // init() removed the key, so a value here comes from these edits.
        const card::PositioningOptions kept = card::parsePositioningOptions(*localStorage().getItem(card::POSITIONING_OPTIONS_KEY));
        // A list the user emptied must be read back as empty and not be filled with the defaults.
        QVERIFY(kept.fluoroscopy.isEmpty());
        dialog->resetButton(QStringLiteral("fluoroscopy"))->click();
        QCOMPARE(dialog->entries(QStringLiteral("fluoroscopy")), card::defaultPositioningOptions().fluoroscopy);
        // The first extra stays removed, so the reset of fluoroscopy did not reach this list.
        QCOMPARE(dialog->entries(QStringLiteral("extras")), card::defaultPositioningOptions().extras.mid(1));

        // Text that is typed but not added is what makes closing ask.
        QTest::keyClicks(dialog->input(QStringLiteral("extras")), QStringLiteral("Arm sled"));
        dialog->closeButton()->click();
        QVERIFY(alive);
        QVERIFY(dialog->leaveGuard()->isVisible());
        // Escape keeps editing, wherever the keyboard was before the question.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dialog->leaveGuard()->stayButton()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!dialog->leaveGuard()->isVisible());
        QVERIFY(alive);
        dialog->closeButton()->click();
        QVERIFY(dialog->leaveGuard()->isVisible());
        dialog->leaveGuard()->stayButton()->click();
        QVERIFY(!dialog->leaveGuard()->isVisible());
        // A click outside the card asks too; "Leave anyway" closes without adding the text.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        QVERIFY(dialog->leaveGuard()->isVisible());
        dialog->leaveGuard()->leaveButton()->click();
        // Lets the deletion of the dialog take place before the pointer is checked.
        h->settle();
        QVERIFY(!alive);
        QVERIFY(!card::PositioningOptionsSource::instance().current().extras.contains(QStringLiteral("Arm sled")));
    }

    // "+ Upload": the picture is copied into the program's media folder, listed by its label and chosen.
    void uploadNamedWithUnderscoresAndDashes()
    {
        // The host answers the open dialog with this path, so no real dialog appears.
        host->toOpen = {writePicture(QStringLiteral("beach_chair-left.png"))};
        // Made before the click, so that a signal sent during the click is counted as well.
        QSignalSpy finished(tab(), &card::PositioningTab::uploadFinished);
        tab()->uploadButton()->click();
        // wait() looks only for a further signal and fails if the upload was already done, so the
        // count is the second way to pass.
        QVERIFY(finished.wait(10000) || finished.count() == 1);
        h->settle();
        QVERIFY(host->openFilters.last().first().extensions.contains(QStringLiteral("svg")));
        QCOMPARE(tab()->customPictures().size(), 1);
        const db::MediaItem row = tab()->customPictures().first();
        // The label drops the extension and turns "_" and "-" into spaces, while the copied file
        // keeps its original name behind a prefix: "beach_chair-left.png" is listed as "beach
        // chair left" and its path ends in "_beach_chair-left.png".
        QCOMPARE(row.file_name, QStringLiteral("beach chair left"));
        QCOMPARE(row.context, QStringLiteral("position"));
        QCOMPARE(row.surgeon_id.value_or(QString()), QStringLiteral("dr_a"));
        QVERIFY(row.file_path.startsWith(QDir(bc::appDataDir()).filePath(QStringLiteral("bramblecrest_media/"))));
        QVERIFY(row.file_path.endsWith(QStringLiteral("_beach_chair-left.png")));
        QVERIFY(QFile::exists(row.file_path));
        // The card stores a value made from the row's id, not the label, so two pictures with the
        // same label stay distinct.
        QCOMPARE(stored().selected_position, card::customPositionValue(row.id));
        QVERIFY(items(tab()->positionBox()).contains(QStringLiteral("Custom Uploads")));
        QCOMPARE(tab()->positionBox()->currentText(), QStringLiteral("beach chair left"));
        QCOMPARE(tab()->previewTitle()->text(), QStringLiteral("beach chair left"));
        QVERIFY(tab()->removeButton()->isVisible());
        // The upload can still be running after the signal, so it is waited for before cleanup()
        // takes the host away.
        QTRY_VERIFY_WITH_TIMEOUT(!media::isUploading(row.id), 10000);
        h->settle();
    }

    // Removing asks `Delete "<name>"?`; the selected picture's removal clears the position, another's
    // leaves it. Pictures of another surgeon are not listed; a chosen picture whose row is gone shows
    // no preview.
    void removingTheSelectedAndAnotherCustomPicture()
    {
        // The number and underscore in front are left out of the label, so this one is listed as
        // "hip.png".
        const qint64 mine = addCustom(QStringLiteral("1700000000000_hip.png"));
        const qint64 shared = addCustom(QStringLiteral("table"), QString());
        addCustom(QStringLiteral("theirs"), QStringLiteral("dr_b"));
        // Three rows were added, but only the surgeon's own and the shared one count; the row of
        // dr_b is left out.
        QCOMPARE(tab()->customPictures().size(), 2);
        QVERIFY(items(tab()->positionBox()).contains(QStringLiteral("hip.png")));
        tab()->choosePosition(card::customPositionValue(mine));
        h->settle();

        // Answers are used in order: the first removal is refused and must keep both pictures, the
        // second goes through.
        h->dialogs.answers = {false, true};
        tab()->removeCustom(shared);
        h->settle();
        QCOMPARE(h->dialogs.calls.last(), QStringLiteral("confirm|Confirm|Delete \"table\"?"));
        QCOMPARE(tab()->customPictures().size(), 2);
        tab()->removeCustom(shared);
        h->settle();
        QCOMPARE(tab()->customPictures().size(), 1);
        QCOMPARE(stored().selected_position, card::customPositionValue(mine));

        h->dialogs.answers = {true};
        tab()->removeButton()->click();
        h->settle();
        QCOMPARE(h->dialogs.calls.last(), QStringLiteral("confirm|Confirm|Delete \"hip.png\"?"));
        QVERIFY(tab()->customPictures().isEmpty());
        QCOMPARE(stored().selected_position, QString());
        // The row of dr_b still exists, but with nothing to list for this surgeon the heading goes
        // too.
        QVERIFY(!items(tab()->positionBox()).contains(QStringLiteral("Custom Uploads")));

        // Puts back the id of the picture just deleted, to get a card that refers to a missing
        // row.
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("selected_position"), card::customPositionValue(mine)));
        h->settle();
        QVERIFY(!tab()->preview()->isVisible());
        // The box keeps the missing picture's value as its current data, so the stored choice is
        // not silently replaced by another entry.
        QCOMPARE(tab()->positionBox()->currentData().toString(), card::customPositionValue(mine));
    }

    // The viewer pages through the built-in pictures, then the custom ones with an address; zoomed,
    // the picture is 240 % of the frame's width; Escape closes it.
    void viewerPagesZoomsAndCloses()
    {
        addCustom(QStringLiteral("own"));
        const QList<card::PositionSlide> sequence = tab()->viewerSequence();
        // With the nine built-in positions and this one picture the sequence has ten slides, the
        // custom one last.
        QCOMPARE(sequence.size(), card::positionNames().size() + 1);
        QCOMPARE(sequence.last().title, QStringLiteral("own"));

        QToolButton *full = h->find<QToolButton>(QStringLiteral("View Supine With Bump full screen"));
        QVERIFY(full);
        full->click();
        auto *viewer = h->window->findChild<card::PositionViewer *>();
        QVERIFY(viewer);
        QPointer<card::PositionViewer> alive(viewer);
        // This is the last built-in, slide 9 of 10. One step on is "own", slide 10, and the next
        // step wraps round to "Supine", slide 1.
        QCOMPARE(viewer->title(), QStringLiteral("Supine With Bump"));
        QVERIFY(viewer->nextButton()->isVisible());
        viewer->nextButton()->click();
        QCOMPARE(viewer->title(), QStringLiteral("own"));
        viewer->nextButton()->click();
        QCOMPARE(viewer->title(), QStringLiteral("Supine"));
        // Checked on a built-in picture, because "own" has no file behind it.
        QVERIFY(viewer->picture()->ready());

        viewer->zoomButton()->click();
        h->settle();
        // Measured after the zoom has settled, since scroll bars that appear with it take room
        // from the viewport.
        const int frameWidth = viewer->findChild<QScrollArea *>()->viewport()->width();
        QCOMPARE(viewer->zoomButton()->text(), QStringLiteral("Fit"));
        QCOMPARE(viewer->zoomButton()->toolTip(), QStringLiteral("Fit to screen"));
        // The 2 pixels allow for rounding: a viewport 1000 wide gives 2400, and 2398 to 2402 pass.
        QVERIFY(qAbs(viewer->picture()->width() - int(frameWidth * card::PositionViewer::kZoom)) <= 2);
        // A click on the zoomed picture fits it to the frame again.
        QTest::mouseClick(viewer->picture(), Qt::LeftButton);
        QVERIFY(!viewer->zoomed());
        QCOMPARE(viewer->closeButton()->toolTip(), QStringLiteral("Close (Esc)"));
        QTest::keyClick(viewer, Qt::Key_Escape);
        h->settle();
        QVERIFY(!alive);

        // A picture outside the sequence opens without arrows.
        auto *lone = tab()->openViewer({QStringLiteral("Elsewhere"), {}, QStringLiteral("/nowhere.png"), {}});
        // With no place in the sequence there is no next slide to go to.
        QVERIFY(!lone->nextButton()->isVisible());
        lone->close();
        h->settle();
    }

    // The tab light and dark, wide and at 1024 × 700, with a position, the tourniquet and pictures.
    void grabs()
    {
        // Makes eight pictures: for each of the two themes, the tab at two sizes, the pick-list
        // dialog and the viewer. Their looks are not compared, only the tab's files are checked to
        // exist.
        addCustom(QStringLiteral("lateral_left"));
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("selected_position"), QStringLiteral("Lateral Decubitus")));
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("tourniquet"), true));
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("table_type"), QStringLiteral("Flat Top")));
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("setup"), QStringLiteral("<p>Arms tucked, <b>axillary roll</b>.</p>")));
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // Mode, palette and style sheet are set together, before the tab is built again, so
            // that the widgets do not mix two themes.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                // A fresh body per theme: colours are taken when widgets are built.
                h->setTab(QStringLiteral("Overview"));
                h->setTab(QStringLiteral("Setup"));
                // The new body may list its pictures a little later, so the grab waits until the
                // custom one is there.
                QTRY_VERIFY_WITH_TIMEOUT(tab()->customPictures().size() == 1, 5000);
                h->settle();
                // The name carries size and theme, for example "positioning-1024x700-light", so no
                // grab overwrites another.
                QVERIFY(QFile::exists(bc::test::grabToPng(
                    h->window.get(), QStringLiteral("positioning-%1x%2-%3").arg(size.width()).arg(size.height()).arg(suffix))));
            }
            // Runs after the size loop, so the dialog and the viewer are taken in the 1920 × 1080
            // window.
            auto *dialog = tab()->openPickList(QStringLiteral("bumps"));
            h->settle();
            bc::test::grabToPng(h->window.get(), QStringLiteral("positioning-picklist-") + suffix);
            // Closed before the viewer opens, so that it does not show up in the next grab.
            dialog->doneButton()->click();
            auto *viewer = tab()->openViewer(tab()->viewerSequence().first());
            h->settle();
            bc::test::grabToPng(h->window.get(), QStringLiteral("positioning-viewer-") + suffix);
            viewer->close();
            h->settle();
        }
        // These settings belong to the whole application and would outlast this slot, so the light
        // theme and an empty style sheet are put back.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

// The .moc include below is needed because a Q_OBJECT class is defined in this .cpp and not in a
// header.
BC_QTEST_MAIN(PositioningTabTest)
#include "positioningTabTest.moc"
