// The Procedure Steps tab on a real vault: editing and switching card mid-edit, delete with undo,
// reordering by drop and by the position box, the conflict notice, highlight, adding, and the
// operative note's save rules.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "media/mediaPlaces.h"
#include "card/ui/liveRow.h"
#include "card/ui/richTextArea.h"
#include "card/ui/stepsTab.h"
#include "db/catalogueRepo.h"

#include <QImage>
#include <QTemporaryDir>

#include <QDropEvent>
#include <QGraphicsOpacityEffect>
#include <QTabBar>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>

using namespace bc;
using bc::test::CardScreenHarness;

// QtTest runs each private slot as a test, and the helpers above the slots are shared by them.
// They reach the application through the harness, so nothing here works outside a running test.
class StepsTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    // The body is looked up on each call and not kept, so a test gets what the screen shows after
    // a change of card or tab. The cast gives null while another kind of tab is showing.
    card::StepsTab *tab() const { return qobject_cast<card::StepsTab *>(h->screen->body()); }
    // The steps go in through the list service before the tab is opened, so the tab is first shown
    // with them already there.
    void seed(const QStringList &texts)
    {
        for (const QString &t : texts)
            QVERIFY(h->services().list.addStep(t));
        h->setTab(QStringLiteral("Steps"));
        QVERIFY(tab());
    }
    // The old text is removed and the new text typed with key events. QLineEdit's setText() would
    // not emit textEdited, so code that listens for typing would miss the change.
    void retype(QLineEdit *box, const QString &text)
    {
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }
    // Hidden buttons with the same label are skipped, and the answer is null when no visible one
    // matches.
    QPushButton *buttonByText(const QString &text) const
    {
        for (QPushButton *b : h->window->findChildren<QPushButton *>())
            if (b->text() == text && b->isVisible())
                return b;
        return nullptr;
    }
    // Opens one of the tab's editors on the first step (or field) and types text into it; answers the box.
    QWidget *openAndType(const QString &editor, const QString &text)
    {
        // Stays null for an unknown editor name, and the last line then answers null.
        QWidget *box = nullptr;
        if (editor == QStringLiteral("comment")) {
            // The row's buttons exist only while the row has focus or the pointer, so it must be
            // focused before its comment button can be found.
            if (!h->focusRow(QStringLiteral("Step 1")))
                return nullptr;
            h->find(QStringLiteral("Add comment to step 1"))->click();
            h->settle();
            box = h->find<QPlainTextEdit>(QStringLiteral("Comment on step 1"));
        } else if (editor == QStringLiteral("step")) {
            tab()->openStepEditor(0);
            box = tab()->stepEditor();
            // The step editor opens with the step's present text, so it is emptied for the typed
            // text to stand alone.
            if (box)
                static_cast<QLineEdit *>(box)->clear();
        } else if (editor == QStringLiteral("indications")) {
            auto *field = tab()->findChildren<card::RichTextField *>().value(0);
            // Editing must start before the field is asked for its editor.
            field->startEditing();
            box = field->editor();
        } else if (editor == QStringLiteral("note")) {
            buttonByText(QStringLiteral("Edit Note"))->click();
            box = h->find<QPlainTextEdit>(QStringLiteral("Operative note"));
        }
        // Keys are sent only to a box that took the focus by itself. An editor that opens without
        // focus therefore answers null, and the caller fails at the opening and not later at the
        // saved value.
        if (box && box->hasFocus())
            QTest::keyClicks(box, text);
        return box && box->hasFocus() ? box : nullptr;
    }
    // Reads what was written to the database and not what the screen holds, so a change that only
    // reached the display doesn't count as saved. A card without steps answers an empty string.
    static QString storedValue(const QString &editor, const QString &proc)
    {
        const QList<db::ProcedureStep> steps = db::getSteps(proc, QStringLiteral("dr_a"));
        if (editor == QStringLiteral("comment"))
            return steps.isEmpty() ? QString() : steps[0].comment;
        if (editor == QStringLiteral("step"))
            return steps.isEmpty() ? QString() : steps[0].step_text;
        if (editor == QStringLiteral("indications")) {
            const auto shared = db::getSharedContent(proc);
            return shared ? shared->indications : QString();
        }
        // Whatever is not one of the three names above is read as the operative note.
        return bc::test::CardHarnessFixture::stored(proc).operative_note;
    }

private slots:
    // QtTest calls init() before and cleanup() after every test and every data row, so each starts
    // with its own harness and no steps.
    void init() { h = std::make_unique<CardScreenHarness>(); }
    void cleanup() { h.reset(); }

    // The editor's text lands in the card it was opened on; switching card mid-edit saves nothing anywhere.
    void typingThenSwitchingCardSavesOnlyIntoItsOwnCard()
    {
        seed({QStringLiteral("Incise"), QStringLiteral("Close")});
        // openStepEditor() counts from 0, while the names on the screen count from 1.
        tab()->openStepEditor(0);
        QLineEdit *box = tab()->stepEditor();
        QVERIFY(box && box->hasFocus());
        retype(box, QStringLiteral("Incise the skin"));
        QTest::keyClick(box, Qt::Key_Return);
        h->settle();
        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"Incise the skin", "Close"}));

        tab()->openStepEditor(1);
        box = tab()->stepEditor();
        QVERIFY(box && box->hasFocus());
        retype(box, QStringLiteral("Half-typed"));
        // The card changes while the focus is still in the box, so no focus change comes first to
        // commit the text. In editorsCommitWhenLeft the click moves the focus first, and there the
        // text is saved.
        h->fixture.open(QStringLiteral("uka"));
        h->settle();

        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"Incise the skin", "Close"}));
        // The half-typed text had index 1 on the first card. The second card must not have
        // received it, either in the database or in the rows on screen.
        QVERIFY(CardScreenHarness::storedSteps("uka").isEmpty());
        QVERIFY(h->stepTexts().isEmpty());
        QVERIFY(tab() && !tab()->stepEditor());
        // Back on the first card: its text as saved, no editor left open.
        h->fixture.open(QStringLiteral("tka"));
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"Incise the skin", "Close"}));
        QVERIFY(!tab()->stepEditor());
    }

    // A step row is one drawn widget until the keyboard or the pointer reaches it: then its buttons are
    // real and named, come next in the Tab order, and go again once focus and pointer have left.
    void drawnRowGetsNamedButtonsOnFocusAndLosesThemAfter()
    {
        seed({QStringLiteral("Incise"), QStringLiteral("Close the fascia")});
        auto *row = qobject_cast<card::LiveRow *>(tab()->stepRow(1));
        QVERIFY(row);
        QCOMPARE(row->accessibleName(), QStringLiteral("Step 2"));
        QVERIFY(row->accessibleDescription().contains(QStringLiteral("Close the fascia")));
        // Before focus arrives the button can't be found by name at all, so it is absent and not
        // just hidden from view.
        QVERIFY(!h->find(QStringLiteral("Delete step 2")));

        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        for (const char *name : {"Drag step 2", "Highlight step 2", "Add comment to step 2",
                                 "Add a step above or below step 2", "Add a picture to step 2", "Edit step 2", "Delete step 2"})
            QVERIFY2(h->find<QWidget>(QString::fromUtf8(name)), name);
        QTest::keyClick(row, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("Step 2 position"));
        QVERIFY(row->controlsShown()); // focus inside the row keeps them

        // The focus goes to a widget outside the rows, which leaves the row with neither focus nor
        // pointer.
        tab()->addBox()->setFocus();
        h->settle();
        QVERIFY(!row->controlsShown());
        QVERIFY(!h->find(QStringLiteral("Delete step 2")));

        // The pointer shows them as well.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // The enter event is sent straight to the row, so the test doesn't depend on where the
        // real pointer is.
        QCoreApplication::sendEvent(row, &enter);
        QVERIFY(h->find(QStringLiteral("Delete step 2")));
        // The row has no focus here, so this also shows that buttons brought up by the pointer
        // alone do work.
        h->find(QStringLiteral("Delete step 2"))->click();
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"Incise"}));
    }

    // Deleting asks nothing, so the way back is the undo entry. The test follows it from the label
    // on the history to the restored order on screen and in the database.
    void deleteIsImmediateAndCtrlZBringsItBack()
    {
        seed({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
        // The root's undo key, as the shell wires it.
        auto *undo = new QShortcut(QKeySequence::Undo, h->window.get());
        QObject::connect(undo, &QShortcut::activated, [this] { h->services().undo.undo(); });

        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        QAbstractButton *del = h->find(QStringLiteral("Delete step 2"));
        QVERIFY(del);
        del->click();
        h->settle();
        QVERIFY(h->dialogs.calls.isEmpty()); // no confirmation
        QCOMPARE(h->stepTexts(), (QStringList{"A", "C"}));
        QCOMPARE(h->fixture.notice(), QStringLiteral("Step 2 deleted"));
        QCOMPARE(h->services().history().undoStack().back().label, QStringLiteral("Delete step 2"));

        // The focus goes to the window itself, so that Ctrl+Z reaches the shortcut and isn't taken
        // by a text box, which has its own undo.
        h->window->setFocus();
        QTest::keyClick(h->window.get(), Qt::Key_Z, Qt::ControlModifier);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "B", "C"}));
        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"A", "B", "C"}));
    }

    // The drag and drop events are built by hand, so Qt's own drag loop, which would block the
    // test, never starts.
    void syntheticDropReordersAndReFindsByContent()
    {
        seed({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
        // Follows the order of a real drag: the tab is told which step is held, the row gets the
        // enter event, then the drop. The mime data carries the index the step had when the drag
        // began.
        const auto drop = [this](int from, int onto) {
            tab()->beginStepDrag(from);
            QWidget *target = tab()->stepRow(onto);
            QVERIFY(target);
            QMimeData mime;
            mime.setData(QStringLiteral("application/x-bramblecrest-step"), QByteArray::number(from));
            const QPoint at = target->rect().center();
            QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &enter);
            QDropEvent dropEvent(QPointF(at), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &dropEvent);
            h->settle();
        };
        // A is dropped on the row at index 2 and takes that place, so A, B, C becomes B, C, A.
        drop(0, 2);
        QCOMPARE(h->stepTexts(), (QStringList{"B", "C", "A"}));
        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"B", "C", "A"}));

        // The dragged step is gone (removed elsewhere) by the time it is dropped: nothing moves.
        tab()->beginStepDrag(0);
        // The held step is B, at index 0 of B, C, A. After the deletion index 0 is C, so a move
        // that trusted the index would carry C to the end and give A, C. Looking for the step by
        // its content finds nothing, and C, A stays.
        QVERIFY(h->services().list.deleteStep(0));
        h->settle();
        // The row is fetched after the deletion, when only two rows are left and index 1 is A.
        QWidget *target = tab()->stepRow(1);
        QMimeData mime;
        mime.setData(QStringLiteral("application/x-bramblecrest-step"), "0");
        QDropEvent dropEvent(QPointF(target->rect().center()), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QDragEnterEvent enter(target->rect().center(), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QCoreApplication::sendEvent(target, &dropEvent);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"C", "A"}));
        // A missing notice is compared as an empty string, so the test fails with a readable
        // difference and doesn't read through an empty value.
        QCOMPARE(h->state().uploadNotice ? h->state().uploadNotice->message : QString(), card::StepsTab::kDragConflict);
    }

    void positionBoxMovesOrRestores()
    {
        seed({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        auto *pos = h->find<QLineEdit>(QStringLiteral("Step 1 position"));
        QVERIFY(pos);
        // Text that isn't a number moves nothing, and the box goes back to the step's real
        // position.
        retype(pos, QStringLiteral("abc"));
        QTest::keyClick(pos, Qt::Key_Return);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "B", "C"}));
        // The box is looked up again by name, as the row may have been redrawn since Return was
        // pressed.
        pos = h->find<QLineEdit>(QStringLiteral("Step 1 position"));
        QCOMPARE(pos->text(), QStringLiteral("1"));
        // A number past the end means the last place, so with three steps 99 acts as 3 and A ends
        // up after C.
        retype(pos, QStringLiteral("99"));
        QTest::keyClick(pos, Qt::Key_Return);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"B", "C", "A"}));
    }

    // Another device changes the step while it is being typed: the store's notice, the text stays.
    void remoteChangeWhileTypingKeepsTheText()
    {
        seed({QStringLiteral("Incise")});
        tab()->openStepEditor(0);
        QLineEdit *box = tab()->stepEditor();
        retype(box, QStringLiteral("Incise the skin"));

        // The other device is played by writing to the database directly and then refreshing the
        // open card. The list service isn't used, so the tab learns of the change only through the
        // refresh.
        QList<db::ProcedureStep> remote = db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a"));
        remote[0].step_text = QStringLiteral("Incise the fascia");
        QVERIFY(db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), remote));
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
        // The refreshed text is already in the list while the editor is open, and the box below
        // must still hold the user's own words.
        QCOMPARE(h->stepTexts(), (QStringList{"Incise the fascia"}));

        box = tab()->stepEditor();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Incise the skin"));
        // Only this attempt to save brings up the conflict. It must leave the other device's text
        // in the database and the editor open with the draft, so nothing typed is lost.
        QTest::keyClick(box, Qt::Key_Return);
        h->settle();
        QCOMPARE(h->state().uploadNotice ? h->state().uploadNotice->message : QString(), store::kStepChangedWhileTyping);
        QVERIFY(tab()->stepEditor());
        QCOMPARE(tab()->stepEditor()->text(), QStringLiteral("Incise the skin"));
        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"Incise the fascia"}));
    }

    void emptyDraftChangesNothingAndHighlightSetsBothFlags()
    {
        seed({QStringLiteral("A")});
        tab()->openStepEditor(0);
        // A draft of spaces alone counts as empty. Return closes the editor, and the step keeps
        // its old text instead of becoming blank.
        retype(tab()->stepEditor(), QStringLiteral("   "));
        QTest::keyClick(tab()->stepEditor(), Qt::Key_Return);
        h->settle();
        QVERIFY(!tab()->stepEditor());
        QCOMPARE(h->stepTexts(), (QStringList{"A"}));

        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        h->find(QStringLiteral("Highlight step 1"))->click();
        h->settle();
        // One button sets both flags, and the same button clears both, so the two must not drift
        // apart.
        QVERIFY(h->state().steps->at(0)->is_highlighted && h->state().steps->at(0)->is_critical);
        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        // The button's name follows the state of the step, so after highlighting it has to be
        // found under its other name.
        h->find(QStringLiteral("Remove highlight from step 1"))->click();
        h->settle();
        QVERIFY(!h->state().steps->at(0)->is_highlighted && !h->state().steps->at(0)->is_critical);
    }

    void addBoxAndInsertRow()
    {
        seed({QStringLiteral("A")});
        // The spaces around the text are trimmed before the step is added, and the box is emptied
        // for the next one.
        QTest::keyClicks(tab()->addBox(), QStringLiteral("  C  "));
        QTest::keyClick(tab()->addBox(), Qt::Key_Return);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "C"}));
        QVERIFY(tab()->addBox()->text().isEmpty());

        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        h->find(QStringLiteral("Add a step above or below step 1"))->click();
        h->settle();
        QAbstractButton *below = nullptr;
        // The button is matched by its full label, which contains the step number, so it can only
        // belong to the first row.
        for (QPushButton *b : h->window->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("↓ Below step 1"))
                below = b;
        QVERIFY(below);
        below->click();
        h->settle();
        // The new box is named after the position its step will take. Below step 1 that is 2, so B
        // lands between A and C.
        auto *box = h->find<QLineEdit>(QStringLiteral("New step 2"));
        QVERIFY(box);
        QTest::keyClicks(box, QStringLiteral("B"));
        QTest::keyClick(box, Qt::Key_Return);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "B", "C"}));
    }

    void pictureGoesToItsStepContextAndIsRemovedAfterAsking()
    {
        seed({QStringLiteral("Incise"), QStringLiteral("Close")});
        // A real image file is written, so the picture that is added exists on disk under a known
        // name.
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("shot.png"));
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(png));
        // Both hooks are replaced before the click. The first stands in for the file dialog, and
        // the second answers the path unchanged instead of making a copy.
        tab()->pickPicture = [png] { return png; };
        tab()->stagePicture = [](const QString &path) { return path; };
        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        h->find(QStringLiteral("Add a picture to step 2"))->click();
        h->settle();
        QCOMPARE(int(h->state().media->size()), 1);
        // The context is looked up from the present steps and not written out here. Entry 1
        // belongs to step 2, the row whose button was pressed.
        QCOMPARE(h->state().media->at(0)->context, media::stepPictureContexts(*h->state().steps).at(1));
        QVERIFY(h->find<QLabel>(QStringLiteral("shot.png")));

        // The answer has to be queued before the click, because the question is asked while the
        // click is handled.
        h->dialogs.answers = {true};
        h->find(QStringLiteral("Remove picture"))->click();
        h->settle();
        QCOMPARE(h->dialogs.calls, (QStringList{"confirm|Confirm|Remove this picture from the step?"}));
        QVERIFY(h->state().media->empty());
    }

    // A picker or copy that fails is told as a notice, and the step can take a picture again.
    void pictureThatCannotBeAddedBecomesANotice()
    {
        seed({QStringLiteral("Incise")});
        // The picker fails in the first round and the copy in the second. The flag is captured by
        // reference, so changing it at the end of a round changes what the picker does next.
        bool pickerFails = true;
        tab()->pickPicture = [&]() -> QString {
            if (pickerFails)
                throw bc::Error(QStringLiteral("no file dialog"));
            return QStringLiteral("/picked/shot.png");
        };
        tab()->stagePicture = [](const QString &) -> QString { throw bc::Error(QStringLiteral("disk full")); };
        // The second round also shows that the first failure left the step able to take a picture
        // again, since its button must be found and pressed once more.
        for (const QString &reason : {QStringLiteral("no file dialog"), QStringLiteral("disk full")}) {
            QVERIFY(h->focusRow(QStringLiteral("Step 1")));
            auto *add = h->find(QStringLiteral("Add a picture to step 1"));
            QVERIFY(add);
            add->click();
            h->settle();
            QVERIFY(h->state().uploadNotice);
            QCOMPARE(h->state().uploadNotice->message, QStringLiteral("That picture could not be added: ") + reason);
            QVERIFY(h->state().media->empty());
            // From here the picker answers a path, so the next round gets as far as the copy,
            // which then throws.
            pickerFails = false;
        }
    }

    // The note changes elsewhere while the box is open. The first Save must not replace the other
    // text, and only a second one, pressed after the conflict was shown, does.
    void operativeNoteConflictThenSecondSaveReplaces()
    {
        h->setTab(QStringLiteral("Steps"));
        QPushButton *editNote = nullptr;
        for (QPushButton *b : h->window->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("Edit Note"))
                editNote = b;
        QVERIFY(editNote);
        editNote->click();
        auto *box = h->find<QPlainTextEdit>(QStringLiteral("Operative note"));
        QVERIFY(box);
        // The placeholder asks for the operation, not for who the patient is.
        QVERIFY(box->placeholderText().contains(QStringLiteral("technique")));
        QVERIFY(box->placeholderText().contains(QStringLiteral("closure")));
        QVERIFY(!box->placeholderText().contains(QStringLiteral("patient details")));

        QTest::keyClicks(box, QStringLiteral("Mine"));
        // The other text is saved through the service after typing has begun, so the draft is now
        // based on a note that is out of date.
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("operative_note"), QStringLiteral("Theirs")));
        QPushButton *save = nullptr;
        for (QPushButton *b : h->window->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("Save Note"))
                save = b;
        // Leaving the area after the notice never overwrites.
        box->clearFocus();
        h->settle();
        QCOMPARE(h->state().override->operative_note, QStringLiteral("Theirs"));
        // The first press on Save keeps the stored note and leaves the box open with the draft, so
        // the user can still decide.
        save->click();
        QCOMPARE(h->state().override->operative_note, QStringLiteral("Theirs"));
        QVERIFY(box->isVisible());
        QCOMPARE(box->toPlainText(), QStringLiteral("Mine"));
        // The second press counts as the decision to replace. The note is written to the open card
        // and the database, and the box closes.
        save->click();
        h->settle();
        QCOMPARE(h->state().override->operative_note, QStringLiteral("Mine"));
        QCOMPARE(h->fixture.stored().operative_note, QStringLiteral("Mine"));
        QVERIFY(!box->isVisible());
    }
    // Every editor of the tab commits when it is left, into the card it was opened on: for a control
    // outside the card (the top bar's Save), for another tab, and for another card chosen in the list
    // (the click takes the focus before the card changes). Escape leaves a comment unsaved.
    void editorsCommitWhenLeft_data()
    {
        // Four editors and three ways of leaving give 12 rows, with names such as "step for tab".
        // Escape adds one more row, for the comment alone.
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("leave");
        for (const char *editor : {"comment", "step", "indications", "note"})
            for (const char *leave : {"outside", "tab", "card"})
                QTest::newRow(QByteArray(editor) + " for " + leave) << QString::fromLatin1(editor) << QString::fromLatin1(leave);
        QTest::newRow("comment by Escape") << QStringLiteral("comment") << QStringLiteral("escape");
    }
    void editorsCommitWhenLeft()
    {
        QFETCH(QString, editor);
        QFETCH(QString, leave);
        seed({QStringLiteral("Incise"), QStringLiteral("Close")});
        // The top bar's Save, or a row of the procedure list that opens another card.
        auto *outside = new QPushButton(QStringLiteral("Outside"), h->window.get());
        h->window->layout()->addWidget(outside);
        outside->show();
        // The press of the mouse takes the focus and clicked() follows on release, so the editor
        // is left while its own card is still open.
        if (leave == QStringLiteral("card"))
            QObject::connect(outside, &QPushButton::clicked, [this] { h->fixture.open(QStringLiteral("uka")); });
        h->settle();

        // Null here means that the editor never opened or never took the focus, so a failure to
        // open isn't mistaken for a failure to save.
        QWidget *box = openAndType(editor, QStringLiteral("Mind the patella"));
        QVERIFY(box);
        if (leave == QStringLiteral("escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else if (leave == QStringLiteral("tab")) {
            QTabBar *bar = h->screen->tabBar();
            // Index 4 is the Instruments tab, as the check of the active tab further down
            // confirms.
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(4).center());
        } else {
            QTest::mouseClick(outside, Qt::LeftButton);
        }
        h->settle();

        const QString saved = storedValue(editor, QStringLiteral("tka"));
        // The text must be stored in every case but Escape. It is searched for and not compared
        // whole, because the indications are rich text and may carry markup.
        QCOMPARE(saved.contains(QStringLiteral("Mind the patella")), leave != QStringLiteral("escape"));
        // The text must not turn up on the second card, even when that card was opened by the very
        // click that ended the editing.
        QVERIFY(!storedValue(editor, QStringLiteral("uka")).contains(QStringLiteral("Mind the patella")));
        if (leave == QStringLiteral("tab"))
            QCOMPARE(h->state().activeTab, QStringLiteral("Instruments"));
        if (leave == QStringLiteral("card"))
            QCOMPARE(h->state().selectedProcId.value_or(QString()), QStringLiteral("uka"));
    }

    // A drag that ends without a drop on a row (Escape or a release outside the rows, or a press that
    // never moved) leaves no row faded and no step held for a later drop.
    void endedDragLeavesNoRowFaded_data()
    {
        // The two rows take different paths. In one a drag loop starts and is cancelled, and in
        // the other the button is pressed and released without a drag.
        QTest::addColumn<bool>("moved");
        QTest::newRow("drag cancelled by Escape") << true;
        QTest::newRow("press without moving") << false;
    }
    void endedDragLeavesNoRowFaded()
    {
        QFETCH(bool, moved);
        seed({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        // The handle is one of the controls that exist only while the row is in use, so the row is
        // focused first.
        QWidget *handle = h->find<QWidget>(QStringLiteral("Drag step 2"));
        QVERIFY(handle);
        QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
        if (moved) {
            // The drag loop runs inside the move; Escape ends it, as a release outside the rows would.
            QTimer::singleShot(20, h->window.get(), [this] { QTest::keyClick(h->window.get(), Qt::Key_Escape); });
            // A move of 30 pixels is well past the distance Qt normally asks for before a press
            // becomes a drag, which is 10.
            const QPointF at = handle->rect().center() + QPointF(0, 30);
            // As in a real move, no button is named as the cause, while the left one is reported
            // as held down.
            QMouseEvent move(QEvent::MouseMove, at, handle->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(handle, &move);
        } else {
            QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->rect().center());
        }
        // The wait of 50 ms is longer than the 20 ms timer, so the Escape key has been sent before
        // anything is checked.
        QTest::qWait(50);
        h->settle();
        // A faded row would carry an opacity effect, so the search covers the whole tab and not
        // just the row that was dragged.
        QVERIFY(tab()->findChildren<QGraphicsOpacityEffect *>().isEmpty());
        // Nothing is held: a drop now moves nothing.
        tab()->dropStepOn(0);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "B", "C"}));
    }

    // Tab runs down the page: through the rows in order, then the add box and its button, then the
    // operative note; never from the add box back up to the rows.
    void tabOrderRunsDownThePage()
    {
        seed({QStringLiteral("A"), QStringLiteral("B")});
        // Gives a widget's accessible name, or the label of a button that has none. No focus at
        // all gives an empty string, so a failed comparison can still be printed.
        const auto name = [](QWidget *w) {
            if (!w)
                return QString();
            auto *b = qobject_cast<QAbstractButton *>(w);
            return w->accessibleName().isEmpty() && b ? b->text() : w->accessibleName();
        };
        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        QWidget *row = tab()->stepRow(1);
        // Tab is pressed until the focus leaves the last row, however many controls the row has.
        // The row itself is tested separately because isAncestorOf() doesn't count a widget as its
        // own ancestor. The limit of 20 ends the loop if the focus never gets out.
        for (int i = 0; i < 20 && (row->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == row); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(name(QApplication::focusWidget()), QStringLiteral("Add a step"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(name(QApplication::focusWidget()), QStringLiteral("+ Add"));
        QStringList next;
        // Other stops may come between the add button and the note, so three are collected and
        // "Edit Note" has to be among them.
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            next << name(QApplication::focusWidget());
        }
        QVERIFY2(next.contains(QStringLiteral("Edit Note")), qPrintable(next.join(u'|')));
        // Rows and their position boxes have names that begin with "Step ", so such a name here
        // would mean that the focus had gone back up.
        for (const QString &n : next)
            QVERIFY2(!n.startsWith(QStringLiteral("Step ")), qPrintable(n));
        // And back: Shift+Tab from the add box reaches the last row first.
        tab()->addBox()->setFocus();
        // Going backwards may land on the row or on a control inside it, and either one counts as
        // the last row.
        QTest::keyClick(tab()->addBox(), Qt::Key_Backtab);
        QVERIFY2(row->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == row,
                 qPrintable(name(QApplication::focusWidget())));
    }
};

// The class is declared in a .cpp file, so the moc output has to be included after it for the
// Q_OBJECT code to be built.
BC_QTEST_MAIN(StepsTabTest)
#include "stepsTest.moc"
