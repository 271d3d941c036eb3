// The "Borrow from Template" dialog on a real vault: the source choice and its filled marks, the
// section cards read off the GUI thread, the review with "Keep both on all", the copy into the open
// card and the report; grabs of every step in both themes and two window sizes.
#include "store/cardFixture.h"

#include "catalogue/ui/borrowPorts.h"
#include "catalogue/ui/borrowTemplate.h"
#include "core/theme.h"
#include "db/cardRepo.h"
#include "media/settingsMediaActions.h"
#include "support/grab.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::catalogue;

namespace bc::test {

namespace {

// Matches the exact text and skips hidden buttons, and gives null when nothing fits, so a test
// asserts on it where the button may be missing. Since a call also runs pending deletions, a
// button pointer kept from an earlier step may be dead afterwards; look it up again after each
// change of step.
QPushButton *buttonNamed(QWidget *root, const QString &text)
{
    QApplication::processEvents(); // controls added to a shown dialog show on the next turn
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // and those of the step left go
    for (auto *b : root->findChildren<QPushButton *>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

// The whole label text must match, not a part of it. A miss records a test failure by itself, so
// this helper suits only text that must be there: it can't be polled in a QTRY macro or used to
// show that a text is absent.
bool showsText(QWidget *root, const QString &text)
{
    QApplication::processEvents();
    QStringList seen;
    for (auto *l : root->findChildren<QLabel *>()) {
        if (l->text() == text && l->isVisible())
            return true;
        // Hidden labels are collected too, so when the wanted text appears in the failure message,
        // the label exists but isn't visible.
        seen << l->text();
    }
    ADD_FAILURE() << "shown: " << seen.join(QStringLiteral(" | ")).toStdString();
    return false;
}

// The labels come in list order, which the callers compare as well. The list is closed again so
// that the next open() or click starts from a closed popup.
QStringList optionLabels(widgets::SearchableSelect *select)
{
    select->open();
    QStringList out;
    for (int i = 0; i < select->list()->count(); ++i)
        out << select->list()->item(i)->text();
    select->close();
    return out;
}

// The label is typed as search text, so a part of an option is enough: "this surgeon" finds "A
// (this surgeon)" and "UKA" finds "UKA *". Return then takes the match, so the text has to lead to
// the option meant.
void pick(widgets::SearchableSelect *select, const QString &label)
{
    select->open();
    QTest::keyClicks(select->searchField(), label);
    QTest::keyClick(select->searchField(), Qt::Key_Return);
}

} // namespace

// Seeds two cards that overlap on purpose: B's UKA as the source and A's TKA as the open card.
// Between them they give conflicts, blank fields to fill and one duplicate step, and the expected
// texts and counts in the tests follow from these rows.
class BorrowTemplateTest : public CardStoreTest {
public:
    // The rows are written first, then restart() and open() bring up the card, so the open card
    // already holds the seeded values. The media actions come last because they are built from the
    // services in use after the restart.
    void SetUp() override
    {
        CardStoreTest::SetUp();
        // The source: B's UKA card.
        db::ProcedureOverride src;
        src.procedure_id = QStringLiteral("uka");
        src.surgeon_id = QStringLiteral("dr_b");
        // Draping and table are also set on the open card with other values and so become the two
        // conflicts. Setup and operative note are blank there and can be copied without a
        // question.
        src.draping = QStringLiteral("Impervious U-drape");
        src.table_type = QStringLiteral("Jackson");
        src.setup = QStringLiteral("Supine with a <b>bump</b> under the hip");
        src.operative_note = QStringLiteral("Standard medial parapatellar approach.");
        db::upsertOverride(QStringLiteral("uka"), QStringLiteral("dr_b"), src);
        QList<db::ProcedureStep> steps;
        for (const QString &t : {QStringLiteral("Expose the joint"), QStringLiteral("Cut the tibia"), QStringLiteral("Trial")}) {
            db::ProcedureStep s;
            s.step_text = t;
            steps << s;
        }
        db::upsertSteps(QStringLiteral("uka"), QStringLiteral("dr_b"), steps);
        db::addInstrumentToProcedure(QStringLiteral("uka"), QStringLiteral("dr_b"), QStringLiteral("Hohmann"));
        // The open card: A's TKA, with its own draping and table.
        db::ProcedureOverride mine;
        mine.procedure_id = QStringLiteral("tka");
        mine.surgeon_id = QStringLiteral("dr_a");
        mine.draping = QStringLiteral("Stockinette");
        mine.table_type = QStringLiteral("Flat top");
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), mine);
        db::ProcedureStep own;
        // The same words as the source's first step in another letter case, so the import must see
        // it as a duplicate: of three source steps, two are added and one is skipped.
        own.step_text = QStringLiteral("expose the JOINT");
        db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {own});
        restart();
        open(QStringLiteral("tka"), QStringLiteral("dr_a"));
        // Run after the seeding, since the walk expects B's UKA to carry the filled mark, "UKA *".
        services->fill.refreshFilledTemplates();
        media = std::make_unique<media::SettingsMediaActions>(*services);
    }
    // The media actions go before the base fixture is torn down because they were built on its
    // services. The theme mode is shared by the whole program and the tests end in dark, so it is
    // put back for whichever test runs next.
    void TearDown() override
    {
        media.reset();
        CardStoreTest::TearDown();
        theme::setCurrentMode(theme::Mode::Light);
    }

    // Wires the dialog to the real ports and the real reader, so the source arrives later and
    // callers have to wait for it. The dialog deletes itself when closed, which is why the tests
    // hold the result in a QPointer and not in a plain pointer.
    BorrowTemplate *openDialog(QWidget *window)
    {
        return new BorrowTemplate(window, BorrowDeps{services->store,
                                                     programBorrowPorts(services->store, services->save, services->list, *media),
                                                     [](QObject *receiver, QString procId, QString surgeonId,
                                                        std::function<void(BorrowSourceRead)> done) {
                                                         readBorrowSource(receiver, procId, surgeonId, std::move(done));
                                                     }});
    }

    // Writes one picture per size, named like "borrow-select-1024x700-light". The window goes back
    // to 1024x700 at the end so that the next step is laid out and clicked at the starting size.
    static void grabBoth(QWidget &window, const QString &name, const QString &mode)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the step left behind
        for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
            window.resize(size);
            QApplication::processEvents();
            grabToPng(&window, QStringLiteral("borrow-%1-%2x%3-%4").arg(name).arg(size.width()).arg(size.height()).arg(mode));
        }
        window.resize(1024, 700);
        QApplication::processEvents();
    }

    // Tied to the services it was made from, so each restart() has to be followed by a new one
    // before a dialog is opened.
    std::unique_ptr<media::SettingsMediaActions> media;
};

// Walks the dialog from start to report, once per theme on the same vault. The order of the themes
// matters: the dark walk starts with what the light one left behind, and the expected report
// differs for that reason.
TEST_F(BorrowTemplateTest, BorrowsIntoTheOpenCard)
{
    for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
        const QString m = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
        const bool first = mode == theme::Mode::Light;
        if (!first) {
            // Back to the card as it was, for the same walk in the other theme.
            restart();
            // Edits the stored row in place of a fresh one, so fields not named here keep their
            // values. Draping and table return to the seeded texts and the two borrowed notes are
            // cleared. The instrument is left on the card, which the dark report counts as a
            // duplicate.
            db::ProcedureOverride mine = *db::getOverride(QStringLiteral("tka"), QStringLiteral("dr_a"));
            mine.draping = QStringLiteral("Stockinette");
            mine.table_type = QStringLiteral("Flat top");
            mine.setup.clear();
            mine.operative_note.clear();
            db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), mine);
            db::ProcedureStep own;
            own.step_text = QStringLiteral("expose the JOINT");
            // The light walk left three steps. The counts below rely on this call replacing the
            // list with the single own step.
            db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {own});
            open(QStringLiteral("tka"), QStringLiteral("dr_a"));
            services->fill.refreshFilledTemplates();
            media = std::make_unique<media::SettingsMediaActions>(*services);
        }

        QWidget window;
        window.resize(1024, 700);
        window.show();
        QPointer<BorrowTemplate> dialog = openDialog(&window);
        QApplication::processEvents();
        ASSERT_EQ(dialog->step(), QStringLiteral("select"));
        EXPECT_EQ(dialog->frame()->titleLabel()->text(), QStringLiteral("Borrow from Template"));
        EXPECT_TRUE(showsText(&window, QStringLiteral("Into: A · TKA")));

        auto *surgeon = dialog->surgeonSelect();
        auto *proc = dialog->procedureSelect();
        EXPECT_EQ(optionLabels(surgeon), (QStringList{QStringLiteral("A (this surgeon)"), QStringLiteral("B")}));
        // Procedures depend on the surgeon, so the second list stays disabled with a hint until
        // one is picked, and Continue waits for both.
        EXPECT_FALSE(proc->isEnabled());
        EXPECT_EQ(proc->shownText(), QStringLiteral("— Select a surgeon first —"));
        auto *cont = buttonNamed(&window, QStringLiteral("Continue →"));
        ASSERT_TRUE(cont);
        EXPECT_FALSE(cont->isEnabled());
        if (first) {
            // The open surgeon: the open procedure is not offered.
            pick(surgeon, QStringLiteral("this surgeon"));
            // UKA has no star here because A has no preferences for it; the mark belongs to the
            // pair of surgeon and procedure.
            EXPECT_EQ(optionLabels(proc), QStringList{QStringLiteral("UKA")});
        }
        pick(surgeon, QStringLiteral("B"));
        EXPECT_EQ(proc->shownText(), QStringLiteral("— Select a procedure —"));
        // TKA is offered for B although the open card is a TKA, since B's TKA is a different card.
        // It has no star because only B's UKA was filled.
        EXPECT_EQ(optionLabels(proc), (QStringList{QStringLiteral("UKA *"), QStringLiteral("TKA")}));
        EXPECT_TRUE(showsText(&window, QStringLiteral("Procedure (* = has B's preferences)")));
        pick(proc, QStringLiteral("UKA"));
        EXPECT_TRUE(cont->isEnabled());
        grabBoth(window, QStringLiteral("select"), m);
        // Last use of cont: the click leaves the step, and the next buttonNamed() call may delete
        // its widgets.
        cont->click();

        // The sections, read on a worker: those with data are preselected, the others faded.
        const auto importEnabled = [&window] {
            // Looked up on every poll because the step may be rebuilt when the read arrives. A
            // missing button counts as not ready yet.
            QPushButton *b = buttonNamed(&window, QStringLiteral("Import Selected →"));
            return b && b->isEnabled();
        };
        QTRY_VERIFY_WITH_TIMEOUT(importEnabled(), 10000);
        QStringList checked;
        QStringList faded;
        for (auto *c : window.findChildren<QCheckBox *>()) {
            if (c->isChecked())
                checked << c->accessibleName();
            if (!c->isEnabled())
                faded << c->accessibleName();
        }
        // Table and setup text share one section, so the six kinds of seeded data fill five boxes.
        // The names are compared in the order the boxes are found.
        EXPECT_EQ(checked, (QStringList{QStringLiteral("Patient Setup / Positioning (position, table, bump, extras, "
                                                       "fluoroscopy, tourniquet)"),
                                        QStringLiteral("Draping"), QStringLiteral("Surgical Steps"), QStringLiteral("Instruments"),
                                        QStringLiteral("Notes / Operative Note")}));
        EXPECT_EQ(faded.size(), 7);
        EXPECT_TRUE(faded.contains(QStringLiteral("X-ray & Imaging Notes")));
        EXPECT_TRUE(showsText(&window, QStringLiteral("1. Expose the joint\n2. Cut the tibia\n3. Trial")));
        grabBoth(window, QStringLiteral("sections"), m);
        buttonNamed(&window, QStringLiteral("Import Selected →"))->click();

        // Two conflicts: table and draping.
        ASSERT_EQ(dialog->step(), QStringLiteral("review"));
        EXPECT_TRUE(showsText(&window, QStringLiteral("This card already has some of this")));
        ASSERT_TRUE(buttonNamed(&window, QStringLiteral("Replace all")));
        ASSERT_TRUE(buttonNamed(&window, QStringLiteral("Keep both on all")));
        // Answers both conflicts at once; the joined values are checked on the card after the
        // import.
        buttonNamed(&window, QStringLiteral("Keep both on all"))->click();
        grabBoth(window, QStringLiteral("review"), m);
        // Escape does nothing harmful while reviewing; Import copies.
        buttonNamed(&window, QStringLiteral("Import →"))->click();
        // The copy runs on through the event loop, so the report has to be waited for.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->step(), QStringLiteral("done"), 10000);
        EXPECT_TRUE(showsText(&window, QStringLiteral("Preferences Copied!")));
        EXPECT_TRUE(showsText(&window, QStringLiteral("From B · UKA")));
        // The second walk finds the instrument the first one copied.
        EXPECT_TRUE(showsText(&window, first ? QStringLiteral("Imported: Setup · Draping · Notes · 2 steps · 1 instrument")
                                             : QStringLiteral("Imported: Setup · Draping · Notes · 2 steps")));
        // Builds the singular and plural forms from one text. Light walk: one duplicate step, so
        // "1 items were" turns into "1 item was" and "skipped them" into "skipped it". Dark walk:
        // the step and the instrument make 2, the first replacement finds nothing and the plural
        // stays.
        EXPECT_TRUE(showsText(&window, QStringLiteral("Not everything was copied. %1 items were already on this card, so we "
                                                      "skipped them instead of adding a duplicate.")
                                           .arg(first ? 1 : 2)
                                           .replace(QStringLiteral("1 items were"), QStringLiteral("1 item was"))
                                           .replace(QStringLiteral("skipped them"), first ? QStringLiteral("skipped it")
                                                                                          : QStringLiteral("skipped them"))));
        grabBoth(window, QStringLiteral("done"), m);

        const auto &st = state();
        // Keeping both puts the card's own value first. Long text is joined with a blank line and
        // the short table field with " / ", while the operative note had nothing to join and
        // arrives unchanged.
        EXPECT_EQ(st.override->draping, QStringLiteral("Stockinette\n\nImpervious U-drape"));
        EXPECT_EQ(st.override->table_type, QStringLiteral("Flat top / Jackson"));
        EXPECT_EQ(st.override->operative_note, QStringLiteral("Standard medial parapatellar approach."));
        // One own step plus two new ones, added behind it in source order, so "Trial" is last. The
        // size is asserted because the next line reads index 2.
        ASSERT_EQ(st.steps->size(), 3u);
        EXPECT_EQ(st.steps->at(2)->step_text, QStringLiteral("Trial"));
        // Asks the database as well as the open card's state, so a copy that reached only one of
        // them fails.
        EXPECT_EQ(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a")).size(), 3);
        buttonNamed(&window, QStringLiteral("Done"))->click();
        // The dialog goes away on a later turn of the event loop; the QPointer turns null once it
        // is deleted.
        QTRY_VERIFY(!dialog);
    }
}

// A reader that fails stands in for the real one. It answers inside the Continue click, so the
// error can be checked at once without polling.
TEST_F(BorrowTemplateTest, UnreadableSourceAndClosing)
{
    // The palette and style sheet sit on the application and TearDown() resets only the mode, so
    // the test sets its own look and doesn't depend on what ran before.
    qApp->setPalette(theme::palette(theme::Mode::Light));
    qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    QWidget window;
    window.resize(1024, 700);
    window.show();
    LogCapture log;
    QPointer<BorrowTemplate> dialog =
        new BorrowTemplate(&window, BorrowDeps{services->store, programBorrowPorts(services->store, services->save, services->list, *media),
                                               [](QObject *, QString, QString, std::function<void(BorrowSourceRead)> done) {
                                                   // No source plus an error text is how a reader
                                                   // reports failure. The user sees a general sentence
                                                   // with the card's name, and the log gets a warning.
                                                   done(BorrowSourceRead{std::nullopt, QStringLiteral("disk I/O error")});
                                               }});
    pick(dialog->surgeonSelect(), QStringLiteral("B"));
    pick(dialog->procedureSelect(), QStringLiteral("UKA"));
    buttonNamed(&window, QStringLiteral("Continue →"))->click();
    EXPECT_TRUE(showsText(&window, QStringLiteral("B · UKA could not be loaded. Check your connection and try again.")));
    EXPECT_TRUE(log.contains(QStringLiteral("[BorrowTemplate] could not read the source")));
    ASSERT_TRUE(buttonNamed(&window, QStringLiteral("Import Selected →")));
    // Import stays visible but disabled, since there is nothing to choose from; Back is the way
    // on.
    EXPECT_FALSE(buttonNamed(&window, QStringLiteral("Import Selected →"))->isEnabled());
    QApplication::processEvents();
    grabToPng(&window, QStringLiteral("borrow-failed-1024x700-light"));
    buttonNamed(&window, QStringLiteral("← Back"))->click();
    EXPECT_EQ(dialog->step(), QStringLiteral("select"));
    // Going back keeps the choice. value() is the surgeon's id, not the label "B" that the list
    // shows.
    EXPECT_EQ(dialog->surgeonSelect()->value(), QStringLiteral("dr_b"));

    // Escape with a list open closes only the list; a press beside the dialog closes it.
    dialog->surgeonSelect()->open();
    QTest::keyClick(dialog->surgeonSelect()->searchField(), Qt::Key_Escape);
    EXPECT_EQ(dialog->step(), QStringLiteral("select"));
    // The point is in the frame's own coordinates, near its top left corner, where the frame
    // reaches beyond the visible card.
    QTest::mouseClick(dialog->frame(), Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(!dialog);
}

// Holds the dialog in its copying step for as long as the test needs, by way of a media copy that
// finishes only when a flag is set.
TEST_F(BorrowTemplateTest, CannotBeClosedWhileCopying)
{
    // Both passes use the same card with no reset between them, because the only item to copy
    // fails and the card stays as it was.
    for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
        const QString m = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
        QWidget window;
        window.resize(1024, 700);
        window.show();
        auto release = std::make_shared<bool>(false);
        BorrowPorts ports = programBorrowPorts(services->store, services->save, services->list, *media);
        // The media copy waits until the test lets it finish.
        ports.copyMedia = [release](QList<db::MediaItem> rows, std::function<void()>) -> QCoro::Task<MediaCopyResult> {
            // Sleeping with co_await hands control back to the event loop, so the test can click
            // and grab during the copy; a blocking wait would freeze both. The flag is read
            // through the lambda object, which must outlive the coroutine.
            while (!*release)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            MediaCopyResult r;
            // Reports each row as failed: one row in, so "1 photo could not be copied."
            r.failed = int(rows.size());
            co_return r;
        };
        // Replaced by an empty step so that the real follow-up doesn't run for a copy that never
        // took place.
        ports.afterMedia = [](MediaCopyResult) {};
        QPointer<BorrowTemplate> dialog =
            new BorrowTemplate(&window, BorrowDeps{services->store, ports,
                                                   [](QObject *, QString, QString, std::function<void(BorrowSourceRead)> done) {
                                                       // Only one media row and no other section, so
                                                       // nothing can clash with the open card and the
                                                       // dialog goes from the sections straight to copying,
                                                       // without a review.
                                                       BorrowSource s;
                                                       db::MediaItem row;
                                                       row.id = 7;
                                                       row.file_name = QStringLiteral("knee.png");
                                                       s.media << row;
                                                       done(BorrowSourceRead{s, {}});
                                                   }});
        dialog->surgeonSelect()->open();
        // window() is the top-level widget that holds the search field, so the open list is
        // grabbed through it and not through the test window.
        grabToPng(dialog->surgeonSelect()->searchField()->window(), QStringLiteral("borrow-select-list-") + m);
        dialog->surgeonSelect()->close();
        pick(dialog->surgeonSelect(), QStringLiteral("B"));
        pick(dialog->procedureSelect(), QStringLiteral("UKA"));
        buttonNamed(&window, QStringLiteral("Continue →"))->click();
        ASSERT_TRUE(buttonNamed(&window, QStringLiteral("Import Selected →")));
        buttonNamed(&window, QStringLiteral("Import Selected →"))->click();
        ASSERT_EQ(dialog->step(), QStringLiteral("copying"));
        EXPECT_TRUE(showsText(&window, QStringLiteral("Applying preferences…")));
        grabBoth(window, QStringLiteral("copying"), m);
        // Neither Escape nor a press beside the dialog closes it now.
        QTest::keyClick(&window, Qt::Key_Escape);
        QTest::mouseClick(dialog->frame(), Qt::LeftButton, {}, QPoint(5, 5));
        QApplication::processEvents();
        // Asserted, not just expected, because the next line uses the pointer.
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->step(), QStringLiteral("copying"));
        *release = true;
        // The waiting macro also runs the event loop, which the sleeping copy needs to wake up and
        // see the flag.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->step(), QStringLiteral("done"), 10000);
        EXPECT_TRUE(showsText(&window, QStringLiteral("1 photo could not be copied.")));
        // With the single item failed, the report must not claim success. Once the copy is over,
        // Escape closes the dialog again.
        EXPECT_TRUE(showsText(&window, QStringLiteral("Nothing was copied")));
        grabBoth(window, QStringLiteral("done-warning"), m);
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog);
    }
}

} // namespace bc::test
