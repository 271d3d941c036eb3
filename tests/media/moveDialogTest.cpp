// The move dialog and the preview on a real vault: the card fixture's procedures tka and uka (knee),
// surgeons dr_a and dr_b, with dr_a's tka card open.
#include "store/cardFixture.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "db/cardRepo.h"
#include "db/mediaRepo.h"
#include "db/query.h"
#include "media/mediaPlaces.h"
#include "media/moveActions.h"
#include "media/ui/mediaPreviewModal.h"
#include "media/ui/moveItemDialog.h"
#include "shell/ui/galleryArrows.h"
#include "widgets/dialogShell.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>

using namespace bc;

namespace {

// GoogleTest leaves TestBody() pure virtual. The empty body allows the card fixture to be created
// by hand inside a Qt test, which then calls SetUp() and TearDown() itself.
struct Fixture : test::CardStoreTest {
    void TestBody() override {}
};

// A step's pictures are filed under a context derived from the step's text, so the key is asked of
// the same function the program uses.
QString stepKey(const QString &text) { return media::stepPictureContexts(QStringList{text}).front(); }

} // namespace

// Drives the dialog as a user would, by clicks and keys on a visible window, then checks the text
// it shows, the row in the vault and the store's notice. init() and cleanup() give each test its
// own vault, window and move actions.
class MoveDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<media::SettingsMediaActions> mediaActions;
    std::unique_ptr<media::MoveActions> move;
    // Turns null when the dialog is destroyed, which is how the tests see that it has closed.
    QPointer<media::MoveItemDialog> dialog;
    // While closed, a steps read waits on its worker: the dialog is seen while the steps load.
    std::shared_ptr<std::atomic<bool>> stepsGate = std::make_shared<std::atomic<bool>>(true);

    store::StoreServices &services() { return *f->services; }

    static void settle()
    {
        // processEvents() alone can leave deleteLater() requests waiting, so they are sent
        // explicitly. Several rounds are made because handling one event may post another.
        for (int i = 0; i < 8; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    static void setSteps(const QString &proc, const QString &surgeon, const QStringList &texts)
    {
        QList<db::ProcedureStep> steps;
        for (const QString &t : texts) {
            db::ProcedureStep s;
            s.step_text = t;
            // The size is read before the step is appended, so numbering starts at 1: "Incise"
            // gets 0 + 1, "Close" gets 1 + 1.
            s.step_number = steps.size() + 1;
            steps << s;
        }
        QVERIFY(db::upsertSteps(proc, surgeon, steps));
    }

    static db::MediaItem addPicture(const QString &context, const store::OptText &surgeon = QStringLiteral("dr_a"),
                                    const QString &proc = QStringLiteral("tka"))
    {
        // No file exists at this path and none is needed, as these tests look only at the row and
        // what the dialog says about it.
        const qint64 id = db::addMedia({proc, {}, surgeon, QStringLiteral("/nowhere/1_knee.png"), QStringLiteral("1_knee.png"), context, {}});
        return *db::getMediaById(id);
    }

    media::MoveItemDialog *open(const db::MediaItem &item, const QList<db::MediaItem> &box = {})
    {
        // Without a box the picture counts as alone in it. A box with more pictures makes the
        // dialog offer to move them all.
        dialog = media::showMoveItemDialog(window.get(), {services().store, *move}, item, box.isEmpty() ? QList{item} : box);
        settle();
        return dialog;
    }

    // Finds push buttons by accessible name, and only visible ones, so null can mean hidden,
    // missing or another kind of control. Pointers should not be kept over a click, because the
    // choices are rebuilt.
    QPushButton *button(const QString &name) const
    {
        for (QPushButton *b : window->findChildren<QPushButton *>())
            if (b->accessibleName() == name && b->isVisible())
                return b;
        return nullptr;
    }

    // Clicks a visible button by name; the dialog redraws its choices after each click.
    bool click(const QString &name)
    {
        QPushButton *b = button(name);
        if (!b)
            return false;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
        return true;
    }

    void chooseProcedure(const QString &id)
    {
        QListView *list = dialog->procedureList();
        // Finds the row by the procedure id stored in its data and not by its label or position,
        // so sorting and grouping do not matter. Setting the current index is what selects the
        // procedure.
        for (int i = 0; i < list->model()->rowCount(); ++i)
            if (list->model()->index(i, 0).data(Qt::UserRole + 2).toString() == id) {
                list->setCurrentIndex(list->model()->index(i, 0));
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no row for %1").arg(id)));
    }

    // Keeps the event loop turning while a worker reads the steps, since the result can only reach
    // the dialog through it. False after five seconds.
    bool waitForSteps()
    {
        return QTest::qWaitFor([&] {
            settle();
            return !dialog->stepsLoading();
        }, 5000);
    }

private slots:
    void init()
    {
        f = std::make_unique<Fixture>();
        f->SetUp();
        // Both cards get their steps before the card opens. They differ on purpose: tka has
        // "Incise" and "Close", uka only "Expose", so a picture of "Close" has no matching step on
        // uka.
        setSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {QStringLiteral("Incise"), QStringLiteral("Close")});
        setSteps(QStringLiteral("uka"), QStringLiteral("dr_a"), {QStringLiteral("Expose")});
        f->open();
        mediaActions = std::make_unique<media::SettingsMediaActions>(services());
        move = std::make_unique<media::MoveActions>(services(), *mediaActions);
        stepsGate->store(true);
        // The read waits in short sleeps on its worker, leaving the window responsive. The gate is
        // captured as a shared pointer, so the function holds it for as long as it exists itself.
        move->readSteps = [gate = stepsGate](const QString &proc, const QString &surgeon) {
            while (!gate->load())
                QThread::msleep(5);
            return db::getSteps(proc, surgeon);
        };
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        window->show();
        // The tests depend on keyboard focus, so the window is made active and must be on screen
        // before they start.
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup()
    {
        // The gate opens first: a test that failed with it closed would leave a worker asleep, and
        // the wait on the next line would never end.
        stepsGate->store(true);
        QThreadPool::globalInstance()->waitForDone();
        // The dialog goes before its window, and deleting null is harmless when it has already
        // closed. After that the move actions are released before the media actions they use, and
        // the fixture that owns the services comes last.
        delete dialog.data();
        window.reset();
        settle();
        move.reset();
        mediaActions.reset();
        f->TearDown();
        f.reset();
    }

    void aStepPictureGoesToStepReferenceImagesOnACardWithoutItsStep()
    {
        const db::MediaItem item = addPicture(stepKey(QStringLiteral("Close")));
        open(item);
        QVERIFY(dialog->destinationText().endsWith(QStringLiteral("Step 2: Close")));
        // The destination equals the picture's present place, so there is nothing to move.
        QVERIFY(!dialog->moveButton()->isEnabled()); // nothing changes yet

        // Closed before the choice is made, so the read cannot finish before the loading state has
        // been checked.
        stepsGate->store(false);
        chooseProcedure(QStringLiteral("uka"));
        settle();
        // uka's steps are read from the vault: until they land the place stays as chosen.
        QVERIFY(dialog->stepsLoading());
        QVERIFY(dialog->destinationText().endsWith(QStringLiteral("…")));
        QVERIFY(!dialog->moveButton()->isEnabled());
        // The places are locked as well, since the right one cannot be told until the steps of uka
        // are known.
        QVERIFY(!button(QStringLiteral("Case Cart Photos"))->isEnabled());
        stepsGate->store(true);
        QVERIFY(waitForSteps());
        // The picture belongs to "Close" and uka has only "Expose", so the place falls back to the
        // card's general step pictures. The step that does exist is still offered as a choice.
        QCOMPARE(dialog->effectivePlace(), QStringLiteral("steps_reference"));
        QCOMPARE(dialog->destinationText(), QStringLiteral("Going to: A → UKA → Step Reference Images"));
        QVERIFY(button(QStringLiteral("Step 1: Expose")));
        QVERIFY(dialog->moveButton()->isEnabled());

        QTest::mouseClick(dialog->moveButton(), Qt::LeftButton);
        // The move runs on after the click, and the dialog closes only when it succeeds, so its
        // disappearance is the sign to look at the vault.
        QVERIFY(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
        const auto moved = db::getMediaById(item.id);
        // The move changes both halves of the address: the procedure, and the context that places
        // the picture within the card.
        QCOMPARE(moved->procedure_id, store::OptText(QStringLiteral("uka")));
        QCOMPARE(moved->context, QStringLiteral("steps_reference"));
        QCOMPARE(f->notice(), QStringLiteral("Moved 1 picture to UKA · A · Step Reference Images"));
    }

    void anOverviewPictureGoesToAdditionalPositioningDiagrams()
    {
        const db::MediaItem item = addPicture(QStringLiteral("procedure"));
        open(item);
        // "procedure" is not kept as a destination: the dialog shows positioning from the start,
        // before any other card is chosen, and the move then writes that.
        QCOMPARE(dialog->effectivePlace(), QStringLiteral("positioning"));
        chooseProcedure(QStringLiteral("uka"));
        QVERIFY(waitForSteps());
        QCOMPARE(dialog->destinationText(), QStringLiteral("Going to: A → UKA → Additional Positioning Diagrams"));
        QTest::mouseClick(dialog->moveButton(), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
        QCOMPARE(db::getMediaById(item.id)->context, QStringLiteral("positioning"));
    }

    void aMoveThatChangesNothingStaysDisabled()
    {
        const db::MediaItem item = addPicture(QStringLiteral("draping"));
        const db::MediaItem other = addPicture(QStringLiteral("draping"));
        // Two pictures share the box, so the dialog has the choice between one and all.
        open(item, {item, other});
        QVERIFY(!dialog->moveButton()->isEnabled());
        QVERIFY(button(QStringLiteral("All 2 pictures in this box")) == nullptr); // a radio, not a push button
        // Choosing the current place again is still no change. Going to another place enables the
        // button and coming back disables it, so it follows the difference from the start and not
        // the fact that something was clicked.
        QVERIFY(click(QStringLiteral("Draping Diagrams")));
        QVERIFY(!dialog->moveButton()->isEnabled());
        QVERIFY(click(QStringLiteral("Case Cart Photos")));
        QVERIFY(dialog->moveButton()->isEnabled());
        QVERIFY(click(QStringLiteral("Draping Diagrams")));
        QVERIFY(!dialog->moveButton()->isEnabled());
        // Escape in the search field clears it, then leaves it; only then does it close the dialog.
        dialog->searchField()->setFocus();
        // The first Escape empties "uka" and the second gives up the focus, with the dialog still
        // open after both.
        QTest::keyClicks(dialog->searchField(), QStringLiteral("uka"));
        QTest::keyClick(dialog->searchField(), Qt::Key_Escape);
        QCOMPARE(dialog->searchField()->text(), QString());
        QTest::keyClick(dialog->searchField(), Qt::Key_Escape);
        QVERIFY(dialog);
        QVERIFY(!dialog->searchField()->hasFocus());
        // The field no longer has the focus, so the key goes to whichever widget does; this third
        // Escape closes the dialog.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        settle();
        QVERIFY(dialog.isNull());
    }

    void aSharedPictureOffersAndPreselectsAllSurgeons()
    {
        // A picture without a surgeon is shared, and the destination then says "Shared" where a
        // surgeon's name would stand.
        const db::MediaItem shared = addPicture(QStringLiteral("positioning"), std::nullopt);
        open(shared);
        QPushButton *all = button(QStringLiteral("All surgeons"));
        QVERIFY(all);
        QVERIFY(all->isChecked());
        QVERIFY(!button(QStringLiteral("A"))->isChecked());
        QVERIFY(dialog->destinationText().startsWith(QStringLiteral("Going to: Shared → TKA → ")));
        // Giving the shared picture to one surgeon is a change in itself, even with the same
        // procedure and place.
        QVERIFY(click(QStringLiteral("B")));
        QVERIFY(waitForSteps());
        QVERIFY(dialog->moveButton()->isEnabled());
        dialog->close();
        // Lets the closed dialog be destroyed before the next one opens, so that button() cannot
        // find a control of the old one.
        settle();

        open(addPicture(QStringLiteral("positioning")));
        // A picture that belongs to a surgeon is not offered to everyone; its own surgeon is
        // preselected instead.
        QVERIFY(button(QStringLiteral("All surgeons")) == nullptr);
        QVERIFY(button(QStringLiteral("A"))->isChecked());
    }

    void aFailedMoveShowsItsReasonAndTakesTheSpecialtyBack()
    {
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
        db::createProcedure({QStringLiteral("tha"), QStringLiteral("hip"), QStringLiteral("THA"), {}});
        // With only knee, moving dr_a's picture to the hip procedure must first add hip to the
        // surgeon.
        services().structure.setSurgeonSubspecialties(QStringLiteral("dr_a"), {QStringLiteral("knee")});
        // The rows above were written straight to the vault, so the store's lists are refreshed by
        // hand for the dialog to show them.
        services().store.set([](store::StoreState &s) {
            s.procedures = test::CardStoreTest::listOf(db::getProcedures());
            s.subspecialties = test::CardStoreTest::listOf(db::getSubspecialties());
        });
        // SQLite runs this before an update that sets procedure_id and aborts it with the given
        // text. Changes to the surgeon still pass, so the move fails only after the specialty has
        // been added.
        db::dbExecute(QStringLiteral("CREATE TRIGGER refuse_moves BEFORE UPDATE OF procedure_id ON media "
                                     "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));

        const db::MediaItem item = addPicture(QStringLiteral("positioning"));
        open(item);
        chooseProcedure(QStringLiteral("tha"));
        QVERIFY(waitForSteps());
        auto *notice = window->findChild<QLabel *>(QStringLiteral("move-specialty-notice"));
        QVERIFY(notice && notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("+ Adds Hip to A"));

        QList<QStringList> seen;
        // Records dr_a's specialties each time the surgeon list is replaced. The end state alone
        // would look the same if hip had never been added, so the steps in between are kept.
        const auto unsubscribe = services().store.subscribe([&](const store::StoreState &now, const store::StoreState &before) {
            if (now.surgeons == before.surgeons)
                return;
            for (const auto &s : *now.surgeons)
                if (s->id == QStringLiteral("dr_a"))
                    seen << s->subspecialty_ids;
        });
        QTest::mouseClick(dialog->moveButton(), Qt::LeftButton);
        // A failed move leaves the dialog open, so the wait is for its error text and not for its
        // disappearance.
        QVERIFY(QTest::qWaitFor([&] { settle(); return !dialog->errorText().isEmpty(); }, 5000));
        // The callback writes to the local list, so it is detached as soon as the move is over.
        unsubscribe();
        QVERIFY(dialog);
        QVERIFY2(dialog->errorText().startsWith(QStringLiteral("That picture could not be moved: ")), qPrintable(dialog->errorText()));
        QVERIFY(dialog->errorText().contains(QStringLiteral("the disk is full")));
        // The button has its plain label back and can be pressed again, so the user may retry from
        // the same choices.
        QCOMPARE(dialog->moveButton()->text(), QStringLiteral("Move"));
        QVERIFY(dialog->moveButton()->isEnabled());
        for (const db::Surgeon &s : db::getSurgeons())
            if (s.id == QStringLiteral("dr_a"))
                QCOMPARE(s.subspecialty_ids, QStringList{QStringLiteral("knee")});
        // Hip was added before the move and taken back after it failed.
        QCOMPARE(seen, (QList<QStringList>{{"knee", "hip"}, {"knee"}}));
        // The aborted update left the picture on its old card.
        QCOMPARE(db::getMediaById(item.id)->procedure_id, store::OptText(QStringLiteral("tka")));
    }

    void grabsInBothThemesAndSizes()
    {
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
        db::createProcedure({QStringLiteral("tha"), QStringLiteral("hip"), QStringLiteral("Total Hip Arthroplasty"), {}});
        // The new specialty and procedure bypassed the store, so its lists are reloaded for the
        // dialog to list them.
        services().store.set([](store::StoreState &s) {
            s.procedures = test::CardStoreTest::listOf(db::getProcedures());
            s.subspecialties = test::CardStoreTest::listOf(db::getSubspecialties());
        });
        // A long step text makes a long place choice: it is cut, and nothing reaches past the dialog.
        setSteps(QStringLiteral("tka"), QStringLiteral("dr_a"),
                 {QStringLiteral("Close"), QStringLiteral("Release the posteromedial capsule & semimembranosus off the tibia in "
                                                          "sleeves while protecting the MCL, then recheck the extension gap")});
        const db::MediaItem item = addPicture(stepKey(QStringLiteral("Close")));
        const db::MediaItem other = addPicture(stepKey(QStringLiteral("Close")));
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // The current mode, the palette and the style sheet are set together, so that painted
            // parts and styled widgets agree on the theme.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // The window takes its size before the dialog opens, so the dialog is laid out for
                // that size from the start.
                window->resize(size);
                open(item, {item, other});
                // Searching for "arthroplasty" puts a filtered list in the picture, with Total Hip
                // Arthroplasty among the names that match.
                QTest::keyClicks(dialog->searchField(), QStringLiteral("arthroplasty"));
                settle();
                QWidget *frame = dialog->frame();
                // Maps the right edge of each visible button into the frame. A button 200 wide
                // starting at x = 100 ends at 300, and the frame must be at least that wide.
                for (QPushButton *b : frame->findChildren<QPushButton *>())
                    if (b->isVisible())
                        QVERIFY2(b->mapTo(frame, QPoint(b->width(), 0)).x() <= frame->width(), qPrintable(b->accessibleName()));
                // Gives each combination its own file, for example "media-move-light-1024x700",
                // four in all.
                const QString name = QStringLiteral("media-move-%1-%2x%3")
                                         .arg(mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"))
                                         .arg(size.width())
                                         .arg(size.height());
                QVERIFY(!test::grabToPng(window.get(), name).isEmpty());
                dialog->close();
                settle();
            }
        }
        // Theme, palette and style sheet belong to the whole application, so they are put back for
        // whatever runs after this test.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

// The Q_OBJECT class is defined in this source file and not in a header, so its moc output has to
// be included at the end.
BC_QTEST_MAIN(MoveDialogTest)
#include "moveDialogTest.moc"
