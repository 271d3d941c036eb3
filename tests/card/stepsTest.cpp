// The Procedure Steps tab on a real vault: editing and switching card mid-edit, delete with undo,
// reordering by drop and by the position box, the conflict notice, highlight, adding, and the
// operative note's save rules.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "card/stepPictures.h"
#include "card/ui/liveRow.h"
#include "card/ui/stepsTab.h"

#include <QImage>
#include <QTemporaryDir>

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>

using namespace bc;
using bc::test::CardScreenHarness;

class StepsTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    card::StepsTab *tab() const { return qobject_cast<card::StepsTab *>(h->screen->body()); }
    void seed(const QStringList &texts)
    {
        for (const QString &t : texts)
            QVERIFY(h->services().list.addStep(t));
        h->setTab(QStringLiteral("Steps"));
        QVERIFY(tab());
    }
    void retype(QLineEdit *box, const QString &text)
    {
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }

private slots:
    void init() { h = std::make_unique<CardScreenHarness>(); }
    void cleanup() { h.reset(); }

    // The editor's text lands in the card it was opened on; switching card mid-edit saves nothing anywhere.
    void typingThenSwitchingCardSavesOnlyIntoItsOwnCard()
    {
        seed({QStringLiteral("Incise"), QStringLiteral("Close")});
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
        h->fixture.open(QStringLiteral("uka"));
        h->settle();

        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"Incise the skin", "Close"}));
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
        QVERIFY(!h->find(QStringLiteral("Delete step 2")));

        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        for (const char *name : {"Drag step 2", "Highlight step", "Add comment", "Add a step above or below",
                                 "Add a picture to step 2", "Edit step 2", "Delete step 2"})
            QVERIFY2(h->find<QWidget>(QString::fromUtf8(name)), name);
        QTest::keyClick(row, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("Step 2 position"));
        QVERIFY(row->controlsShown()); // focus inside the row keeps them

        tab()->addBox()->setFocus();
        h->settle();
        QVERIFY(!row->controlsShown());
        QVERIFY(!h->find(QStringLiteral("Delete step 2")));

        // The pointer shows them as well.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(row, &enter);
        QVERIFY(h->find(QStringLiteral("Delete step 2")));
        h->find(QStringLiteral("Delete step 2"))->click();
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"Incise"}));
    }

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

        h->window->setFocus();
        QTest::keyClick(h->window.get(), Qt::Key_Z, Qt::ControlModifier);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "B", "C"}));
        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"A", "B", "C"}));
    }

    void syntheticDropReordersAndReFindsByContent()
    {
        seed({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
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
        drop(0, 2);
        QCOMPARE(h->stepTexts(), (QStringList{"B", "C", "A"}));
        QCOMPARE(CardScreenHarness::storedSteps("tka"), (QStringList{"B", "C", "A"}));

        // The dragged step is gone (removed elsewhere) by the time it is dropped: nothing moves.
        tab()->beginStepDrag(0);
        QVERIFY(h->services().list.deleteStep(0));
        h->settle();
        QWidget *target = tab()->stepRow(1);
        QMimeData mime;
        mime.setData(QStringLiteral("application/x-bramblecrest-step"), "0");
        QDropEvent dropEvent(QPointF(target->rect().center()), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QDragEnterEvent enter(target->rect().center(), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QCoreApplication::sendEvent(target, &dropEvent);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"C", "A"}));
        QCOMPARE(h->state().uploadNotice ? h->state().uploadNotice->message : QString(), card::StepsTab::kDragConflict);
    }

    void positionBoxMovesOrRestores()
    {
        seed({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        auto *pos = h->find<QLineEdit>(QStringLiteral("Step 1 position"));
        QVERIFY(pos);
        retype(pos, QStringLiteral("abc"));
        QTest::keyClick(pos, Qt::Key_Return);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "B", "C"}));
        pos = h->find<QLineEdit>(QStringLiteral("Step 1 position"));
        QCOMPARE(pos->text(), QStringLiteral("1"));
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

        QList<db::ProcedureStep> remote = db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a"));
        remote[0].step_text = QStringLiteral("Incise the fascia");
        QVERIFY(db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), remote));
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"Incise the fascia"}));

        box = tab()->stepEditor();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Incise the skin"));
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
        retype(tab()->stepEditor(), QStringLiteral("   "));
        QTest::keyClick(tab()->stepEditor(), Qt::Key_Return);
        h->settle();
        QVERIFY(!tab()->stepEditor());
        QCOMPARE(h->stepTexts(), (QStringList{"A"}));

        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        h->find(QStringLiteral("Highlight step"))->click();
        h->settle();
        QVERIFY(h->state().steps->at(0)->is_highlighted && h->state().steps->at(0)->is_critical);
        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        h->find(QStringLiteral("Remove highlight"))->click();
        h->settle();
        QVERIFY(!h->state().steps->at(0)->is_highlighted && !h->state().steps->at(0)->is_critical);
    }

    void addBoxAndInsertRow()
    {
        seed({QStringLiteral("A")});
        QTest::keyClicks(tab()->addBox(), QStringLiteral("  C  "));
        QTest::keyClick(tab()->addBox(), Qt::Key_Return);
        h->settle();
        QCOMPARE(h->stepTexts(), (QStringList{"A", "C"}));
        QVERIFY(tab()->addBox()->text().isEmpty());

        QVERIFY(h->focusRow(QStringLiteral("Step 1")));
        h->find(QStringLiteral("Add a step above or below"))->click();
        h->settle();
        QAbstractButton *below = nullptr;
        for (QPushButton *b : h->window->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("↓ Below step 1"))
                below = b;
        QVERIFY(below);
        below->click();
        h->settle();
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
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("shot.png"));
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(png));
        tab()->pickPicture = [png] { return png; };
        tab()->stagePicture = [](const QString &path) { return path; };
        QVERIFY(h->focusRow(QStringLiteral("Step 2")));
        h->find(QStringLiteral("Add a picture to step 2"))->click();
        h->settle();
        QCOMPARE(int(h->state().media->size()), 1);
        QCOMPARE(h->state().media->at(0)->context, card::stepPictureContexts(*h->state().steps).at(1));
        QVERIFY(h->find<QLabel>(QStringLiteral("shot.png")));

        h->dialogs.answers = {true};
        h->find(QStringLiteral("Remove picture"))->click();
        h->settle();
        QCOMPARE(h->dialogs.calls, (QStringList{"confirm|Confirm|Remove this picture from the step?"}));
        QVERIFY(h->state().media->empty());
    }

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
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("operative_note"), QStringLiteral("Theirs")));
        QPushButton *save = nullptr;
        for (QPushButton *b : h->window->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("Save Note"))
                save = b;
        // Leaving the area after the notice never overwrites.
        box->clearFocus();
        h->settle();
        QCOMPARE(h->state().override->operative_note, QStringLiteral("Theirs"));
        save->click();
        QCOMPARE(h->state().override->operative_note, QStringLiteral("Theirs"));
        QVERIFY(box->isVisible());
        QCOMPARE(box->toPlainText(), QStringLiteral("Mine"));
        save->click();
        h->settle();
        QCOMPARE(h->state().override->operative_note, QStringLiteral("Mine"));
        QCOMPARE(h->fixture.stored().operative_note, QStringLiteral("Mine"));
        QVERIFY(!box->isVisible());
    }
};

BC_QTEST_MAIN(StepsTabTest)
#include "stepsTest.moc"
