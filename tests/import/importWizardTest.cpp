// The import wizard as a person walks it: a made-up report into an empty card and into one with
// content, two procedures saved separately or combined, undo of the whole import, PDF and Word
// files, a save failing at a middle stage and then succeeding without duplicates, the refusal when a
// field reads as a decrypt placeholder, the leave guard, a file that would hang its reader, and the
// step buttons in view at the smallest window; each step grabbed in light and dark.
#include "import/importFixture.h"
#include "support/qtestRegistry.h"
#include "import/reportFileFixtures.h"
#include "support/grab.h"

#include "core/theme.h"
#include "import/reportFiles.h"
#include "import/ui/importWizard.h"
#include "import/ui/leaveGuardOverlay.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace bc;
using namespace bc::test;
using namespace bc::opreport;

namespace {

// Lets the store fixture be used outside the GoogleTest runner. The empty TestBody makes the class
// one that can be created, and init and cleanup below call SetUp and TearDown by hand.
struct Fixture : ImportStoreTest {
    void TestBody() override {}
};

// Names two procedures and a surgeon that the import fixture puts on file. Both diagnosis lines
// name the first procedure, so matching from the diagnosis instead of the numbered lines would
// give the wrong result for the second.
const QString kTwoProcedures = QStringLiteral(
    "OPERATIVE REPORT\n"
    "Patient Name: Lindqvist, Ebba\n"
    "MRN: 55120934\n"
    "PREOPERATIVE DIAGNOSIS: Unstable total knee arthroplasty\n"
    "POSTOPERATIVE DIAGNOSIS: Unstable total knee arthroplasty\n"
    "PROCEDURES PERFORMED:\n"
    "1. Total knee arthroplasty, left\n"
    "2. ACL reconstruction with hamstring autograft\n"
    "SURGEON: Dr. Miriam Okonkwo\n"
    "\n"
    "DESCRIPTION OF PROCEDURE:\n"
    "The patient was placed supine on the operating table. A thigh tourniquet was applied. The leg was prepped "
    "and draped in the usual sterile fashion.\n"
    "A midline incision was made and a medial parapatellar arthrotomy was performed. The components were "
    "cemented into place. The hamstring tendons were harvested and the graft was passed through the tunnels.\n"
    "\n"
    "IMPLANTS:\n"
    "Femoral component size 5\n"
    "\n"
    "POSTOPERATIVE PLAN:\n"
    "Weight bearing as tolerated. Follow up in 2 weeks.\n");

// The part has to lie within a single text: a phrase spread over two labels is not found. An empty
// list gives false.
bool hasText(const QStringList &texts, const QString &part)
{
    for (const QString &t : texts)
        if (t.contains(part))
            return true;
    return false;
}

// A PDF whose page tree lists itself among its pages.
QString loopingPdf()
{
    // The path is built from BC_SOURCE_DIR, which the test run has to set.
    return qEnvironmentVariable("BC_SOURCE_DIR") + QStringLiteral("/tests/fixtures/import/files/pages_loop.pdf");
}

// Looks a button up by its accessible name, because the shown text can change, as it does to
// "Extracting…" during a read. Hidden buttons are passed over, so one on another step gives null.
QPushButton *buttonNamed(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->accessibleName() == text && b->isVisible())
            return b;
    return nullptr;
}

// Drives the wizard with Qt Test. init and cleanup run around each test slot and each data row, so
// a case starts with its own store, window and wizard, while the theme belongs to the application
// and has to be put back.
class ImportWizardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Fixture> fx;
    // Parent of the wizard and the area it has to fit into. It must outlive the wizard, since
    // deleting it deletes its children.
    std::unique_ptr<QWidget> window;
    // Turns null when the wizard is destroyed by whatever route, so deleting it again later does
    // nothing.
    QPointer<ImportWizard> wizard;
    QTemporaryDir dir;

    store::StoreServices &services() { return *fx->services; }
    // Handling one event may post another, hence several rounds. Deferred deletions are sent
    // explicitly because processEvents leaves them pending.
    void settle()
    {
        for (int i = 0; i < 6; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Replaces a wizard that is still there, so a test can start again from the input step while
    // keeping the store and what was saved in it.
    void openWizard()
    {
        delete wizard;
        wizard = new ImportWizard(services().store, services().structure, std::make_unique<ReportSaver>(services()),
                                  window.get());
        // Names the separate program that reads the files and leaves the rest of the budget at its
        // defaults.
        wizard->setReadBudget({QStringLiteral(BC_EXTRACTOR_BIN)});
        wizard->show();
        settle();
    }
    // Reads a file as "Upload file" does and waits for its text or notice.
    bool load(const QString &path)
    {
        // The spy is connected before the load starts, so it is listening when the result comes.
        // The wait runs the event loop and gives false after 60 seconds.
        QSignalSpy read(wizard.data(), &ImportWizard::fileRead);
        wizard->loadFile(path);
        return read.wait(60'000);
    }
    // Mode, palette and style sheet are set together, since they would otherwise disagree. They
    // apply to the whole application, so a caller that picks dark has to go back to light.
    void setTheme(theme::Mode mode)
    {
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
    }
    // Replaces the whole text, then runs the extraction. The step reached is left for the caller
    // to check, as unusable text keeps the wizard on "input".
    void extract(const QString &text)
    {
        wizard->textBox()->setPlainText(text);
        wizard->extractNow();
        settle();
    }
    QStringList texts() const { return wizard->visibleTexts(); }

private slots:
    void init()
    {
        theme::setCurrentMode(theme::Mode::Light);
        fx = std::make_unique<Fixture>();
        fx->SetUp();
        window = std::make_unique<QWidget>();
        window->resize(1000, 800);
        window->show();
        openWizard();
    }
    void cleanup()
    {
        // Teardown runs from the inside out: the wizard refers to the store's services and is a
        // child of the window, so it goes first. The store is closed after pending deletions have
        // run.
        delete wizard;
        window.reset();
        settle();
        fx->TearDown();
        fx.reset();
    }

    void importIntoEmptyCardInLightAndDark()
    {
        // Both passes share one store. The dark pass therefore imports into the card that the
        // light pass has just filled.
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            openWizard();
            wizard->resize(760, 900);
            QCOMPARE(wizard->step(), QStringLiteral("input"));
            QVERIFY(hasText(texts(), QStringLiteral("Paste or upload a report")));
            const QString report = Fixture::fixture(QStringLiteral("tka_narrative.txt"));
            QVERIFY(!report.isEmpty());
            wizard->textBox()->setPlainText(report);
            grabToPng(wizard, QStringLiteral("import_input_") + suffix);
            wizard->extractNow();
            settle();
            QCOMPARE(wizard->step(), QStringLiteral("confirm"));
            // The patient's name is gone from the text box itself by now, before anything is
            // saved.
            QVERIFY(!wizard->textBox()->toPlainText().contains(QStringLiteral("Whitcombe")));
            QCOMPARE(wizard->surgeonId(), QStringLiteral("dr_okonkwo"));
            QCOMPARE(wizard->procedureId(), QStringLiteral("tka"));
            QVERIFY(hasText(texts(), QStringLiteral("Patient: 73 y/o · Female · Hx: ")));
            QVERIFY(hasText(texts(), QStringLiteral("✓ Matched to: TKA")));
            QVERIFY(hasText(texts(), QStringLiteral("✓ Matched to: Miriam Okonkwo")));
            grabToPng(wizard, QStringLiteral("import_confirm_") + suffix);
            QVERIFY(wizard->review());
            settle();
            QCOMPARE(wizard->step(), QStringLiteral("review"));
            QVERIFY(hasText(texts(), QStringLiteral("Editing data for Miriam Okonkwo — TKA.")));
            QVERIFY(hasText(texts(), QStringLiteral("Procedure Steps (")));
            QVERIFY(hasText(texts(), QStringLiteral("please review the report before saving")));
            // The wording has to ask the user to check the text and must not promise that nothing
            // identifying is left.
            QVERIFY(!hasText(texts(), QStringLiteral("all identifying information have been automatically removed")));
            // The count is formatted the English way, 1234 as 1,234, so the check does not depend
            // on the machine's locale.
            const QString chars = QLocale(QLocale::English).toString(qlonglong(wizard->textBox()->toPlainText().size()));
            QVERIFY(hasText(texts(), QStringLiteral("(") + chars + QStringLiteral(" chars)")));
            grabToPng(wizard, QStringLiteral("import_review_") + suffix);
            // Asking to close with an import under way brings up the guard. Choosing to stay must
            // keep the review as it was, which the save below then relies on.
            if (mode == theme::Mode::Dark) {
                wizard->requestClose();
                settle();
                QVERIFY(wizard->leaveGuardShown());
                grabToPng(wizard, QStringLiteral("import_leave_guard_dark"));
                wizard->leaveGuard()->stayButton()->click();
                settle();
            }
            // Counted before the save because the second pass finds steps already there; the check
            // further down asks for growth, not for a fixed number.
            const int stepsBefore = int(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_okonkwo")).size());
            QVERIFY(wizard->saveNow());
            settle();
            QCOMPARE(wizard->step(), QStringLiteral("done"));
            QVERIFY(hasText(texts(), QStringLiteral("Saved for Miriam Okonkwo — TKA.")));
            grabToPng(wizard, QStringLiteral("import_done_") + suffix);
            const auto card = db::getOverride(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"));
            QVERIFY(card);
            QVERIFY(card->operative_note.contains(QStringLiteral("[REDACTED]")));
            QVERIFY(!card->operative_note.contains(QStringLiteral("Whitcombe")));
            QCOMPARE(card->selected_position, QStringLiteral("Supine With Bump"));
            QVERIFY(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_okonkwo")).size() > stepsBefore);
            QVERIFY(!db::getImplants(QStringLiteral("tka"), QStringLiteral("dr_okonkwo")).isEmpty());
        }
        // init resets the mode but not the palette or the style sheet, so they are restored here.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }

    void importIntoCardWithContent()
    {
        // Puts content on the card first, so that the import has to add to it and not replace it.
        db::ProcedureOverride card;
        card.setup = QStringLiteral("<p>Beanbag positioner</p>");
        card.operative_note = QStringLiteral("Earlier note");
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"), card);
        db::ProcedureStep step;
        step.step_text = QStringLiteral("Existing step");
        db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"), {step});
        extract(Fixture::fixture(QStringLiteral("tka_narrative.txt")));
        QVERIFY(wizard->review());
        QVERIFY(wizard->saveNow());
        QCOMPARE(wizard->step(), QStringLiteral("done"));
        const auto after = db::getOverride(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"));
        // The setup field is rich text, so the import follows the old paragraph in a div of its
        // own. The note is plain text and is joined by a blank line.
        QVERIFY(after->setup.startsWith(QStringLiteral("<p>Beanbag positioner</p><div>")));
        QVERIFY(after->operative_note.startsWith(QStringLiteral("Earlier note\n\n")));
        const auto steps = db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"));
        QCOMPARE(steps.front().step_text, QStringLiteral("Existing step"));
        // The last number equals the count, so imported steps go on from the existing one instead
        // of starting again at 1.
        QCOMPARE(steps.back().step_number, qint64(steps.size()));
    }

    void twoProceduresSeparate()
    {
        extract(kTwoProcedures);
        QCOMPARE(wizard->step(), QStringLiteral("confirm"));
        // Ends the test on another count, since the lines below index both entries.
        QCOMPARE(wizard->detected().size(), 2);
        // Each procedure is matched by its own name, not by the diagnosis that names the first one.
        QCOMPARE(wizard->detected()[0].matchedId, QStringLiteral("total_knee"));
        QCOMPARE(wizard->detected()[1].matchedId, QStringLiteral("acl_recon"));
        // With several procedures found, no mode is chosen for the user, and review refuses until
        // one is.
        QCOMPARE(wizard->mode(), QString());
        QVERIFY(hasText(texts(), QStringLiteral("Multiple procedures detected in this report:")));
        QVERIFY(hasText(texts(), QStringLiteral("Select how to import above first.")));
        QVERIFY(!wizard->review()); // no mode yet
        grabToPng(wizard, QStringLiteral("import_confirm_multiple_light"));
        wizard->chooseMode(QStringLiteral("separate"));
        settle();
        QVERIFY(hasText(texts(), QStringLiteral("Procedure 1 of 2")));
        QCOMPARE(wizard->subtitle(), QStringLiteral("Procedure 1 of 2: confirm surgeon & procedure"));
        QCOMPARE(wizard->procedureId(), QStringLiteral("total_knee"));
        QVERIFY(wizard->review());
        settle();
        // The button text tells that another round follows. Saving leads back to the confirm step
        // for the second procedure, and "done" comes after the last one.
        QVERIFY(buttonNamed(wizard, QStringLiteral("Save & Continue to Next Procedure (1/2)")));
        QVERIFY(wizard->saveNow());
        settle();
        QCOMPARE(wizard->step(), QStringLiteral("confirm"));
        QVERIFY(hasText(texts(), QStringLiteral("Procedure 2 of 2 · 1 saved ✓")));
        QCOMPARE(wizard->procedureId(), QStringLiteral("acl_recon"));
        QCOMPARE(wizard->surgeonId(), QStringLiteral("dr_okonkwo"));
        QVERIFY(wizard->review());
        settle();
        QVERIFY(buttonNamed(wizard, QStringLiteral("Confirm & Save to Procedure")));
        QVERIFY(wizard->saveNow());
        settle();
        QCOMPARE(wizard->step(), QStringLiteral("done"));
        QVERIFY(hasText(texts(), QStringLiteral("2 procedures imported successfully.")));
        QVERIFY(hasText(texts(), QStringLiteral("Navigate to each to review the data.")));
        for (const char *proc : {"total_knee", "acl_recon"})
            QVERIFY(!db::getSteps(QString::fromLatin1(proc), QStringLiteral("dr_okonkwo")).isEmpty());

        // Undo takes back the whole import: both cards.
        QCOMPARE(services().history().undoStack().size(), size_t(1));
        // Both saves form a single entry on the undo stack, so one undo has to empty both cards.
        services().undo.undo();
        for (const char *proc : {"total_knee", "acl_recon"}) {
            QVERIFY(db::getSteps(QString::fromLatin1(proc), QStringLiteral("dr_okonkwo")).isEmpty());
            QVERIFY(db::getImplants(QString::fromLatin1(proc), QStringLiteral("dr_okonkwo")).isEmpty());
            // After the undo the card may be missing or may be there with an empty note; value_or
            // lets both pass.
            QVERIFY(db::getOverride(QString::fromLatin1(proc), QStringLiteral("dr_okonkwo")).value_or(db::ProcedureOverride{}).operative_note.isEmpty());
        }
    }

    void twoProceduresCombined()
    {
        extract(kTwoProcedures);
        wizard->chooseMode(QStringLiteral("combined"));
        settle();
        QVERIFY(!hasText(texts(), QStringLiteral("Procedure 1 of 2")));
        // In combined mode the whole report goes to the first procedure found. The second gets no
        // steps, as the last check shows.
        QCOMPARE(wizard->procedureId(), QStringLiteral("total_knee"));
        QVERIFY(wizard->review());
        QVERIFY(wizard->saveNow());
        QCOMPARE(wizard->step(), QStringLiteral("done"));
        QVERIFY(hasText(texts(), QStringLiteral("Saved for Miriam Okonkwo — Total Knee Arthroplasty.")));
        QVERIFY(!db::getSteps(QStringLiteral("total_knee"), QStringLiteral("dr_okonkwo")).isEmpty());
        QVERIFY(db::getSteps(QStringLiteral("acl_recon"), QStringLiteral("dr_okonkwo")).isEmpty());
    }

    void pdfAndDocxReports()
    {
        const QStringList lines = {QStringLiteral("Patient Name: Lindqvist, Ebba"),
                                   QStringLiteral("PROCEDURE: Total knee arthroplasty"),
                                   QStringLiteral("The patient was placed supine on the operating table."),
                                   QStringLiteral("A midline incision was made over the knee."),
                                   QStringLiteral("The components were cemented into place.")};
        const QString pdf = dir.filePath(QStringLiteral("report.pdf"));
        writePdf(pdf, lines);
        // Stands in for the file dialog, so the click below goes straight on with this path.
        wizard->setFilePicker([pdf] { return pdf; });
        // Set up by hand because the button, not load(), starts this read.
        QSignalSpy read(wizard.data(), &ImportWizard::fileRead);
        buttonNamed(wizard, QStringLiteral("Upload file (.txt, .pdf, .doc)"))->click();
        QVERIFY(read.wait(60'000));
        // A PDF leaves a notice even though its text was read, while the Word file further down
        // leaves none. In both, the patient's name is removed before the text is shown.
        QCOMPARE(wizard->fileNotice(), kReportPdfNotice);
        QVERIFY(wizard->textBox()->toPlainText().contains(QStringLiteral("midline incision")));
        QVERIFY(!wizard->textBox()->toPlainText().contains(QStringLiteral("Lindqvist")));
        wizard->extractNow();
        QCOMPARE(wizard->step(), QStringLiteral("confirm"));

        openWizard();
        const QString docx = dir.filePath(QStringLiteral("report.docx"));
        QVERIFY(writeFile(docx, docxOf(lines)));
        QVERIFY(load(docx));
        QCOMPARE(wizard->fileNotice(), QString());
        QVERIFY(wizard->textBox()->toPlainText().contains(QStringLiteral("components were cemented")));
        QVERIFY(!wizard->textBox()->toPlainText().contains(QStringLiteral("Lindqvist")));
        wizard->extractNow();
        QCOMPARE(wizard->step(), QStringLiteral("confirm"));

        openWizard();
        const QString doc = dir.filePath(QStringLiteral("old.doc"));
        // Eight header bytes and 256 zeros hold no report text. The read still ends with its
        // signal, and the user gets a notice over an empty text box.
        QVERIFY(writeFile(doc, QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(256, '\0')));
        QVERIFY(load(doc));
        QCOMPARE(wizard->fileNotice(), kReportFileUnreadable);
        QVERIFY(wizard->textBox()->toPlainText().isEmpty());
    }

    void saveFailingMidwayThenSucceedingWithoutDuplicates()
    {
        extract(Fixture::fixture(QStringLiteral("tka_narrative.txt")));
        QVERIFY(wizard->review());
        // The key is the name that restartImport gives to guard for this write, so the save breaks
        // at the steps.
        fx->failing.insert(QStringLiteral("upsertSteps"), QStringLiteral("disk I/O error"));
        // True does not mean that the data was stored: the save was taken up, and its outcome
        // shows in the step and the message. The wizard stays on "review" so the user can try
        // again.
        QVERIFY(wizard->saveNow());
        settle();
        QCOMPARE(wizard->step(), QStringLiteral("review"));
        QCOMPARE(wizard->message(), QStringLiteral("Save failed while saving surgical steps: disk I/O error"));
        QVERIFY(hasText(texts(), QStringLiteral("Save failed while saving surgical steps: disk I/O error")));
        grabToPng(wizard, QStringLiteral("import_review_failed_light"));
        fx->failing.clear();
        QVERIFY(wizard->saveNow());
        settle();
        QCOMPARE(wizard->step(), QStringLiteral("done"));
        const auto card = db::getOverride(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"));
        QVERIFY(card);
        // The retry runs the same import again. Whatever the first try had already written must
        // not be added twice, so the phrase appears once, and the steps and implants match the
        // edited lists exactly.
        QCOMPARE(int(card->operative_note.count(QStringLiteral("medial parapatellar arthrotomy"))), 1);
        const int expected = int(wizard->edits().steps.size());
        QCOMPARE(int(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_okonkwo")).size()), expected);
        QCOMPARE(int(db::getImplants(QStringLiteral("tka"), QStringLiteral("dr_okonkwo")).size()),
                 int(wizard->edits().implants.size()));
    }

    void placeholderFieldRefusesTheSave()
    {
        db::ProcedureOverride card;
        card.setup = QStringLiteral("Beanbag");
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"), card);
        // Written straight to the table, past upsertOverride, so that the setup field reads back
        // as a placeholder and not as the user's text.
        db::dbExecute(QStringLiteral("UPDATE procedure_overrides SET setup = 'bcenc1:AAAAAAAAAAAAAAAA:BBBBBBBBBBBBBBBBBBBBBBBB'"));
        extract(Fixture::fixture(QStringLiteral("tka_narrative.txt")));
        QVERIFY(wizard->review());
        // Gives the import something to add to the setup field, the one whose stored content
        // cannot be read.
        wizard->edits().setup = QStringLiteral("General anaesthesia");
        QVERIFY(wizard->saveNow());
        QCOMPARE(wizard->step(), QStringLiteral("review"));
        QVERIFY(wizard->message().startsWith(QStringLiteral("Nothing was saved.")));
        QVERIFY(wizard->message().contains(QStringLiteral("Setup / Anesthesia")));
        // The refusal covers the whole import: fields that could have been written, such as the
        // steps and the note, stay empty too.
        QVERIFY(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_okonkwo")).isEmpty());
        QVERIFY(db::getOverride(QStringLiteral("tka"), QStringLiteral("dr_okonkwo"))->operative_note.isEmpty());
    }

    void extractMessagesAndNewSurgeon()
    {
        // Run on an empty text box, this asks for a report; text made of punctuation gets a
        // different message. Neither leaves the input step.
        wizard->extractNow();
        QCOMPARE(wizard->message(), QStringLiteral("Please paste or upload an operative report first."));
        extract(QStringLiteral("....\n---"));
        QCOMPARE(wizard->step(), QStringLiteral("input"));
        QVERIFY(wizard->message().startsWith(QStringLiteral("Could not extract structured data from this text.")));
        QString report = Fixture::fixture(QStringLiteral("tka_narrative.txt"));
        // Changes the surgeon to one who is not on file while the rest of the report stays the
        // same, so extraction succeeds with no surgeon chosen.
        report.replace(QStringLiteral("Miriam Okonkwo"), QStringLiteral("Tobias Reinholt"));
        extract(report);
        QCOMPARE(wizard->surgeonId(), QString());
        QVERIFY(hasText(texts(), QStringLiteral("⚠ This surgeon isn't on file yet")));
        QVERIFY(buttonNamed(wizard, QStringLiteral("+ Add Dr. Tobias Reinholt as a new surgeon")));
        wizard->addDetectedSurgeon();
        settle();
        // Adding the surgeon also selects the new entry, so the user does not have to pick it from
        // the list.
        QVERIFY(!wizard->surgeonId().isEmpty());
        QVERIFY(hasText(texts(), QStringLiteral("✓ Matched to: Dr. Tobias Reinholt")));
    }

    void leaveGuard()
    {
        wizard->requestClose();
        settle();
        // The pointer is tested first because closing may already have destroyed the wizard.
        QVERIFY(!wizard || !wizard->isVisible()); // nothing typed: closes at once
        openWizard();
        wizard->textBox()->setPlainText(QStringLiteral("Some report"));
        wizard->requestClose();
        settle();
        QVERIFY(wizard->leaveGuardShown());
        wizard->leaveGuard()->stayButton()->click();
        settle();
        QVERIFY(!wizard->leaveGuardShown());
        QVERIFY(wizard->isVisible());
        // Escape has to take the same route as a request to close, guard included, and not shut
        // the wizard directly.
        QTest::keyClick(wizard, Qt::Key_Escape);
        settle();
        QVERIFY(wizard->leaveGuardShown());
        wizard->leaveGuard()->leaveButton()->click();
        settle();
        QVERIFY(!wizard->isVisible());
    }

    // A PDF whose page tree lists itself hangs its reader for good: the wizard goes on answering
    // while it is read, shows "Extracting…", and keeps what the user had typed.
    void hangingFileLeavesTheWizardResponsive()
    {
        // Sets the second value of the budget, which openWizard leaves at its default, so that
        // this read is given up well within the 60-second wait below.
        wizard->setReadBudget({QStringLiteral(BC_EXTRACTOR_BIN), 1500});
        wizard->textBox()->setPlainText(QStringLiteral("My own notes"));
        QSignalSpy read(wizard.data(), &ImportWizard::fileRead);
        wizard->loadFile(loopingPdf());
        QVERIFY(wizard->readingFile());
        // Typing is locked during the read, and a second upload is blocked, so neither can collide
        // with the result that is still to come.
        QVERIFY(wizard->textBox()->isReadOnly());
        QVERIFY(buttonNamed(wizard, QStringLiteral("Extract Data")));
        QCOMPARE(buttonNamed(wizard, QStringLiteral("Extract Data"))->text(), QStringLiteral("Extracting…"));
        QVERIFY(!buttonNamed(wizard, QStringLiteral("Upload file (.txt, .pdf, .doc)"))->isEnabled());
        bool answered = false;
        // The timer can fire only while the event loop runs. It records whether the read was still
        // going on at that moment, which a blocking read would make impossible.
        QTimer::singleShot(10, wizard, [&] { answered = read.isEmpty(); });
        QVERIFY(read.wait(60'000));
        QVERIFY(answered); // the event loop ran while the file was read
        QVERIFY(!wizard->readingFile());
        QCOMPARE(wizard->fileNotice(), kReportFileUnreadable);
        // A failed read must not clear the box: the typed notes stay, and the controls are
        // released again.
        QCOMPARE(wizard->textBox()->toPlainText(), QStringLiteral("My own notes"));
        QVERIFY(!wizard->textBox()->isReadOnly());
        QCOMPARE(buttonNamed(wizard, QStringLiteral("Extract Data"))->text(), QStringLiteral("Extract Data"));
        QVERIFY(buttonNamed(wizard, QStringLiteral("Upload file (.txt, .pdf, .doc)"))->isEnabled());

        // Closing while a file is read does not wait for it.
        wizard->loadFile(loopingPdf());
        QVERIFY(wizard->readingFile());
        // Destroys the wizard with the read still going. The settle after it lets leftover events
        // arrive with the wizard already gone.
        delete wizard;
        settle();
    }

    // The wizard fits the window it opens over, and each step's buttons stay in view below the page
    // that scrolls, down to the smallest window.
    void stepButtonsInViewAtEveryWindowSize_data()
    {
        // Two sizes and two modes give four rows, named like "1024x700 light". The mode travels as
        // an int and is cast back in the test.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("mode");
        for (const QSize size : {QSize(1024, 700), QSize(1400, 900)})
            for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark})
                QTest::addRow("%dx%d %s", size.width(), size.height(), mode == theme::Mode::Light ? "light" : "dark")
                    << size << int(mode);
    }
    void stepButtonsInViewAtEveryWindowSize()
    {
        QFETCH(QSize, size);
        QFETCH(int, mode);
        setTheme(theme::Mode(mode));
        // The window gets its size before the wizard is opened, because the wizard is fitted to
        // the window it opens over.
        window->resize(size);
        openWizard();
        // Size and mode go into the picture names, as in import_1024x700_light_, so the rows do
        // not overwrite one another.
        const QString name = QStringLiteral("import_%1x%2_%3_")
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(theme::Mode(mode) == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"));
        // Screen coordinates are used throughout, so that the window, the wizard and buttons
        // nested inside it can be compared directly.
        const QRect view(window->mapToGlobal(QPoint()), window->size());
        QVERIFY2(view.contains(wizard->frameGeometry()), "the wizard is larger than the window");
        // Gives the first problem as text, or an empty string when the buttons are in place.
        // Comparing that with an empty string makes a failure name the button concerned.
        const auto buttonsInView = [&](const QStringList &names) {
            for (const QString &n : names) {
                QPushButton *b = buttonNamed(wizard, n);
                if (!b)
                    return QStringLiteral("no visible ") + n;
                const QRect at(b->mapToGlobal(QPoint()), b->size());
                // A button must lie wholly inside the wizard and the window; isVisible alone would
                // also hold for one that is cut off.
                if (!QRect(wizard->mapToGlobal(QPoint()), wizard->size()).contains(at) || !view.contains(at))
                    return n + QStringLiteral(" is out of view");
            }
            return QString();
        };
        QCOMPARE(buttonsInView({QStringLiteral("Cancel"), QStringLiteral("Extract Data")}), QString());
        grabToPng(wizard, name + QStringLiteral("input_empty"));
        wizard->textBox()->setPlainText(Fixture::fixture(QStringLiteral("tka_narrative.txt")));
        wizard->extractNow();
        settle();
        QCOMPARE(buttonsInView({QStringLiteral("← Back"), QStringLiteral("Cancel"), QStringLiteral("Edit & Review Extracted Data →")}),
                 QString());
        grabToPng(wizard, name + QStringLiteral("confirm"));
        QVERIFY(wizard->review());
        settle();
        // The review page runs far below the window; its buttons do not.
        QCOMPARE(buttonsInView({QStringLiteral("← Back"), QStringLiteral("Cancel"), QStringLiteral("Confirm & Save to Procedure")}),
                 QString());
        grabToPng(wizard, name + QStringLiteral("review"));
        // Puts back the palette and style sheet as well, which init does not do for the next row.
        setTheme(theme::Mode::Light);
    }
};

} // namespace

// The class carries Q_OBJECT inside a .cpp file, so the moc include has to come after its
// definition for its signals and slots to be linked in.
BC_QTEST_MAIN(ImportWizardTest)
#include "importWizardTest.moc"
