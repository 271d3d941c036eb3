// The "Surgeon Profiles" and "Procedure Templates" dialogs over scripted file work: every screen,
// the selection texts and disabled buttons, a cancelled save dialog that leaves the dialog where it
// was, refusals kept in the error box, the review of a file with a hostile name, the choice of card
// limited by the surgeon's specialties, the registration by dialog id, and grabs in both themes.
#include "support/storePorts.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/error.h"
#include "core/theme.h"
#include "formats/ui/formatsScreens.h"
#include "formats/ui/procedureTemplateModal.h"
#include "formats/ui/surgeonProfilesModal.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::formats;

namespace {

// Sets the mode first, then the palette and style sheet for the same mode, so code that reads the
// current mode agrees with what is painted. The three settings belong to the whole application and
// outlive the test that made them, which is why grabs() finishes by going back to Light.
void setTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

// Finds a control by its accessible name rather than its text, because a button's text carries
// doubled ampersands: "Bob && Brown" as text is "Bob & Brown" here. isVisible() is false under a
// hidden parent too, so the window has to be shown before anything can be found. With several
// matches the first in findChildren() order wins; with none the result is null.
template <class T> T *named(QWidget *root, const QString &name)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == name && w->isVisible())
            return w;
    return nullptr;
}

// Clicks the visible control of that name once it shows (a new screen's controls show on the next turn).
template <class T> void press(QWidget *root, const QString &name)
{
    // The wait also guards the next line, since named() may give null. On a timeout the macro
    // records the failure and returns from press() alone; the calling test goes on to its own next
    // check.
    QTRY_VERIFY(named<T>(root, name));
    named<T>(root, name)->click();
}

// -1: no such button shown; 0: disabled; 1: enabled.
int buttonState(QWidget *root, const QString &name)
{
    QPushButton *b = named<QPushButton>(root, name);
    // Three states keep a missing button apart from a disabled one: a check for 0 fails when the
    // button is not there, where a plain bool could not tell the two cases apart.
    return b ? int(b->isEnabled()) : -1;
}

// Looks for a fragment, not a whole text, in the raw strings of visible labels, so markup in a
// label counts as the characters it is written with. Texts on buttons and check boxes are not
// searched; those go through named().
bool shows(QWidget *root, const QString &fragment)
{
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->isVisible() && (l->text().contains(fragment) || l->accessibleName().contains(fragment)))
            return true;
    return false;
}

template <class T> store::List<T> listOf(std::vector<T> rows)
{
    std::vector<store::Rec<T>> recs;
    for (auto &r : rows)
        recs.push_back(store::makeRec(std::move(r)));
    return store::makeList(std::move(recs));
}

db::Surgeon surgeon(const char *id, const char *name, QStringList specialties = {})
{
    db::Surgeon s;
    s.id = QString::fromLatin1(id);
    s.name = QString::fromUtf8(name);
    s.subspecialty_ids = specialties;
    return s;
}

db::Procedure procedure(const char *id, const char *name, const char *specialty)
{
    db::Procedure p;
    p.id = QString::fromLatin1(id);
    p.name = QString::fromUtf8(name);
    p.subspecialty_id = QString::fromLatin1(specialty);
    return p;
}

// The practice behind the tests in this class. Expected texts follow from it: three surgeons give
// "3 of 3", and one Hand procedure gives "1 in surgeon's specialty", so changing a row means
// changing those texts. The names with an ampersand and with tags check that names are shown as
// written.
store::StoreState practice()
{
    store::StoreState s;
    s.subspecialties = listOf<db::Subspecialty>({{QStringLiteral("knee"), QStringLiteral("Knee"), 1, {}},
                                                 {QStringLiteral("hand"), QStringLiteral("Hand"), 2, {}}});
    s.procedures = listOf<db::Procedure>({procedure("tka", "Total Knee", "knee"), procedure("acl", "ACL Reconstruction", "knee"),
                                          procedure("ctr", "Carpal Tunnel Release", "hand")});
    s.surgeons = listOf<db::Surgeon>({surgeon("dr_alice", "Alice Adams", {QStringLiteral("hand")}), surgeon("dr_bob", "Bob & Brown"),
                                      surgeon("dr_cy", "Cy <i>Chen</i>")});
    // These two ids are what the template dialog preselects when it is opened without ids of its
    // own. Bob has no specialties, so Total Knee stays a valid choice for him.
    s.selectedProcId = QStringLiteral("tka");
    s.activeSurgeonId = QStringLiteral("dr_bob");
    return s;
}

// What the scripted file work was asked, and how it answers.
struct ProfileScript {
    // One entry per call, holding the ids in the order the dialog passed them. An empty
    // exportAnswer or importAnswer plays the user cancelling the file dialog; a non-empty
    // importFailure makes the import throw.
    QList<QStringList> exported;
    std::optional<ProfileExportOutcome> exportAnswer;
    QString importFailure;
    std::optional<ProfileImportResult> importAnswer;
    int imports = 0;

    // The lambdas keep a pointer to this script and read its fields when they run, not when the
    // ports are made. A test can therefore change the answer between two presses, and the script
    // has to outlive any call still running.
    SurgeonProfilesPorts ports()
    {
        SurgeonProfilesPorts p;
        p.exportProfiles = [this](QStringList ids) -> QCoro::Task<std::optional<ProfileExportOutcome>> {
            exported << ids;
            // Without this pause the task would finish within the click and the "Exporting…" state
            // could not be observed. The answer is read after the pause, so it is the value the
            // field holds then.
            QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(20));
            co_await pause;
            co_return exportAnswer;
        };
        p.importProfiles = [this]() -> QCoro::Task<std::optional<ProfileImportResult>> {
            // Counted before the failure check, so a refused import counts as well. A cancelled
            // import leaves no trace on screen, and this number is how the test knows the press
            // got through.
            ++imports;
            // The failure outranks importAnswer, so a test has to clear it before an answer can
            // get out. Thrown inside a coroutine, the error reaches the dialog when it awaits the
            // task.
            if (!importFailure.isEmpty())
                throw bc::Error(importFailure);
            co_return importAnswer;
        };
        return p;
    }
};

struct TemplateScript {
    QList<QPair<QString, OptText>> exported;
    std::optional<TemplateExportOutcome> exportAnswer;
    QString openFailure;
    std::optional<ProcedureTemplateFile> file;
    QList<QPair<QString, QString>> imported;
    bool holdImport = false;
    bool released = false;
    TemplateImportOutcome importAnswer;

    ProcedureTemplatePorts ports()
    {
        ProcedureTemplatePorts p;
        p.exportTemplate = [this](QString proc, OptText surgeon) -> QCoro::Task<std::optional<TemplateExportOutcome>> {
            exported.append({proc, surgeon});
            co_return exportAnswer;
        };
        p.openTemplate = [this]() -> QCoro::Task<std::optional<ProcedureTemplateFile>> {
            if (!openFailure.isEmpty())
                throw bc::Error(openFailure);
            co_return file;
        };
        // The file is left unnamed and unread, so its steps can be empty objects; what gets
        // recorded is the card the dialog chose to import into.
        p.importTemplate = [this](ProcedureTemplateFile, QString proc, QString surgeon) -> QCoro::Task<TemplateImportOutcome> {
            imported.append({proc, surgeon});
            // Polls every 10 ms and gives control back to the event loop in between, which lets
            // the test go on clicking while the import is held. The call is recorded before the
            // loop, so a held import already shows in imported.
            while (holdImport && !released) {
                QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(10));
                co_await pause;
            }
            co_return importAnswer;
        };
        return p;
    }
};

// A file whose names contain tags and whose lists are just long enough to count: three steps, no
// instruments, one implant and two media entries, which the review screen must turn into "3 steps
// · 0 instruments · 1 implants · 2 images and documents". The entries themselves stay empty
// because the scripted import does not read them.
ProcedureTemplateFile hostileFile()
{
    ProcedureTemplateFile f;
    f.procedure_id = QStringLiteral("tka");
    f.procedure_name = QStringLiteral("Knee <script>x</script>");
    f.surgeon_name = QStringLiteral("Dr <b>Bold</b>");
    for (int i = 0; i < 3; ++i)
        f.steps.append(Json::object());
    f.implants.append(Json::object());
    f.media.resize(2);
    return f;
}

// Picks the option of that label as a user does: open the list and choose its row.
void pick(widgets::SearchableSelect *select, const QString &label)
{
    // The list is read only after it has been opened. Labels are compared in full, so a part of a
    // label does not match; QFAIL then ends pick() but not the test that called it.
    select->open();
    for (int i = 0; i < select->list()->count(); ++i)
        if (select->list()->item(i)->text() == label) {
            select->list()->setCurrentRow(i);
            return;
        }
    QFAIL("no such option");
}

// Several turns of the event loop let work queued by earlier work run as well, and the wait leaves
// time for short timers. Used before a grab so that the picture shows the screen after it has come
// to rest.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    QTest::qWait(30);
}

} // namespace

// Each test builds its own services and window, so the tests do not depend on their order. The
// application's theme is what they share.
class CardFilesUiTest : public QObject {
    Q_OBJECT
private slots:
    void profileExportSelectionAndResult()
    {
        store::StoreServices services(bc::test::testStorePorts(), practice());
        QWidget window;
        window.resize(1024, 700);
        window.show();
        ProfileScript s;
        // The dialog is destroyed when it closes, and QPointer turns null with it; "!modal" is how
        // these tests see that it has gone. A plain pointer would dangle at that check.
        QPointer<SurgeonProfilesModal> modal =
            new SurgeonProfilesModal(&window, services.store, s.ports(), SurgeonProfilesModal::Mode::ExportConfirm);
        QCOMPARE(modal->frame()->titleLabel()->text(), QStringLiteral("Surgeon Profiles"));
        QVERIFY(shows(&window, QStringLiteral("Select surgeons to export (3 of 3)")));
        QVERIFY(shows(&window, QStringLiteral("Procedure-specific data (steps, instruments) is not included.")));

        press<QPushButton>(&window, QStringLiteral("Deselect All"));
        QTRY_VERIFY(shows(&window, QStringLiteral("Select surgeons to export (0 of 3)")));
        // Names and labels show as written ("&" marks no shortcut letter).
        QCOMPARE(named<QCheckBox>(&window, QStringLiteral("Bob & Brown"))->text(), QStringLiteral("Bob && Brown"));
        press<QPushButton>(&window, QStringLiteral("⬆ Export JSON"));
        // The refusal must come before the file work: the message is awaited first, and then the
        // next line finds that the port was not asked.
        QTRY_VERIFY(shows(&window, QStringLiteral("Select at least one surgeon to export.")));
        QVERIFY(s.exported.isEmpty());
        // Ticking Cy before Alice gives the later check on the exported ids its force: dr_alice
        // has to come first there, which shows that the ids follow the list and not the order of
        // the clicks.
        press<QCheckBox>(&window, QStringLiteral("Cy <i>Chen</i>"));
        press<QCheckBox>(&window, QStringLiteral("Alice Adams"));
        QTRY_VERIFY(shows(&window, QStringLiteral("Select surgeons to export (2 of 3)")));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Select All")));

        // A cancelled save dialog leaves the dialog at the selection, error-free.
        press<QPushButton>(&window, QStringLiteral("⬆ Export JSON"));
        // exportAnswer is still empty, so this run ends as a cancelled save when the port's 20 ms
        // pause is over; until then the button carries the busy label and cannot start a second
        // export.
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Exporting…")));
        QTRY_VERIFY(buttonState(&window, QStringLiteral("Exporting…")) == 0);
        modal->close(); // refused while the file is written
        QVERIFY(modal);
        // The resting label can return only if the dialog outlived close(). The pointer check
        // above is not enough by itself, because a deletion deferred to the event loop would leave
        // the pointer set at that moment.
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("⬆ Export JSON")));
        QCOMPARE(s.exported.last(), (QStringList{QStringLiteral("dr_alice"), QStringLiteral("dr_cy")})); // the list's order
        QCOMPARE(modal->mode(), SurgeonProfilesModal::Mode::ExportConfirm);
        QVERIFY(modal->errorText().isEmpty());

        s.exportAnswer = ProfileExportOutcome{2, 1};
        press<QPushButton>(&window, QStringLiteral("⬆ Export JSON"));
        QTRY_COMPARE(modal->mode(), SurgeonProfilesModal::Mode::ExportDone);
        QVERIFY(shows(&window, QStringLiteral("Export complete")));
        QVERIFY(shows(&window, QStringLiteral("2 surgeon profiles saved · 1 with photo.")));
        press<QPushButton>(&window, QStringLiteral("Done"));
        QTRY_VERIFY(!modal);
    }

    void profileImportFromTheChoice()
    {
        store::StoreServices services(bc::test::testStorePorts(), practice());
        QWidget window;
        window.resize(1024, 700);
        window.show();
        ProfileScript s;
        QPointer<SurgeonProfilesModal> modal = new SurgeonProfilesModal(&window, services.store, s.ports());
        QCOMPARE(modal->mode(), SurgeonProfilesModal::Mode::Choose);
        QVERIFY(named<QPushButton>(&window, QStringLiteral("Export")));
        press<QPushButton>(&window, QStringLiteral("Import"));
        QTRY_COMPARE(modal->mode(), SurgeonProfilesModal::Mode::ImportConfirm);
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("⬇ Select File & Import")));
        // In a button text a single "&" marks a shortcut letter and is not drawn, so the text
        // doubles it while the accessible name keeps one.
        QCOMPARE(named<QPushButton>(&window, QStringLiteral("⬇ Select File & Import"))->text(), QStringLiteral("⬇ Select File && Import"));
        QVERIFY(shows(&window, QStringLiteral("Surgeons with matching names will be skipped; new names will be added.")));

        // No file: nothing happens. A file of another kind: its refusal in the red box.
        press<QPushButton>(&window, QStringLiteral("⬇ Select File & Import"));
        // The counter is awaited first, since the label looked for next is already there before
        // the press and would prove nothing by itself.
        QTRY_COMPARE(s.imports, 1);
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("⬇ Select File & Import")));
        QCOMPARE(modal->mode(), SurgeonProfilesModal::Mode::ImportConfirm);
        s.importFailure = kNotSurgeonProfiles;
        press<QPushButton>(&window, QStringLiteral("⬇ Select File & Import"));
        QTRY_VERIFY(shows(&window, kNotSurgeonProfiles));

        s.importFailure.clear();
        // The numbers 2, 1, 1 and 3 come back in the same order in the text below: 2 added, 1
        // skipped, 1 photo restored and 3 invalid entries.
        s.importAnswer = ProfileImportResult{2, 1, 1, 3, {}};
        press<QPushButton>(&window, QStringLiteral("⬇ Select File & Import"));
        QTRY_COMPARE(modal->mode(), SurgeonProfilesModal::Mode::ImportDone);
        QVERIFY(shows(&window, QStringLiteral("2 added · 1 skipped (already exist) · 1 photo restored · 3 skipped (not a valid surgeon entry)")));
        QVERIFY(!shows(&window, kNotSurgeonProfiles));
        press<QToolButton>(&window, QStringLiteral("Close"));
        QTRY_VERIFY(!modal);

        // A press on the backdrop closes it too; Back returns to the choice.
        modal = new SurgeonProfilesModal(&window, services.store, s.ports(), SurgeonProfilesModal::Mode::ImportConfirm);
        press<QPushButton>(&window, QStringLiteral("Back"));
        QTRY_COMPARE(modal->mode(), SurgeonProfilesModal::Mode::Choose);
        // The frame covers more than the card, and a point 3 pixels from its corner falls on the
        // backdrop outside the card.
        QTest::mouseClick(modal->frame(), Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(!modal);
    }

    void templateExportSetupLimitsProceduresBySpecialty()
    {
        store::StoreServices services(bc::test::testStorePorts(), practice());
        QWidget window;
        window.resize(1024, 700);
        window.show();
        TemplateScript s;
        QPointer<ProcedureTemplateModal> modal = new ProcedureTemplateModal(&window, services.store, s.ports(),
                                                                            ProcedureTemplateModal::Mode::ExportSetup);
        QCOMPARE(modal->frame()->titleLabel()->text(), QStringLiteral("Procedure Templates"));
        QCOMPARE(modal->frame()->card()->width(), 614); // 60 % of the window
        QCOMPARE(modal->surgeonSelect()->value(), QStringLiteral("dr_bob")); // the active surgeon
        QCOMPARE(modal->procedureSelect()->value(), QStringLiteral("tka"));  // the selected procedure
        QTRY_VERIFY(buttonState(&window, QStringLiteral("⬆ Export JSON")) == 1);

        // Alice works in Hand only: Total Knee is cleared, and the list holds her specialty's.
        pick(modal->surgeonSelect(), QStringLiteral("Alice Adams"));
        QTRY_COMPARE(modal->surgeonSelect()->value(), QStringLiteral("dr_alice"));
        // Checked without a wait: once the new surgeon is in place the unsuitable procedure must
        // already be gone, so that no mismatched pair can be exported. With no procedure chosen
        // the export button goes to state 0.
        QCOMPARE(modal->procedureSelect()->value(), QString());
        QVERIFY(shows(&window, QStringLiteral("Procedure (1 in surgeon's specialty)")));
        QTRY_VERIFY(buttonState(&window, QStringLiteral("⬆ Export JSON")) == 0);
        pick(modal->procedureSelect(), QStringLiteral("Carpal Tunnel Release"));
        QTRY_COMPARE(modal->procedureSelect()->value(), QStringLiteral("ctr"));
        QTRY_VERIFY(buttonState(&window, QStringLiteral("⬆ Export JSON")) == 1);

        // A cancelled save stays; a written file shows what it carried.
        press<QPushButton>(&window, QStringLiteral("⬆ Export JSON"));
        QTRY_COMPARE(s.exported.size(), 1);
        QCOMPARE(s.exported[0], (QPair<QString, OptText>{QStringLiteral("ctr"), QStringLiteral("dr_alice")}));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("⬆ Export JSON")));
        QCOMPARE(modal->mode(), ProcedureTemplateModal::Mode::ExportSetup);
        s.exportAnswer = TemplateExportOutcome{1, 2};
        press<QPushButton>(&window, QStringLiteral("⬆ Export JSON"));
        QTRY_COMPARE(modal->mode(), ProcedureTemplateModal::Mode::ExportDone);
        QVERIFY(shows(&window, QStringLiteral("Template saved as JSON, with 1 image and document included.")));
        QVERIFY(shows(&window, QStringLiteral("2 videos not included — too large to travel in a template file.")));
        press<QPushButton>(&window, QStringLiteral("Done"));
        QTRY_VERIFY(!modal);
    }

    void templateImportReviewAndResult()
    {
        store::StoreServices services(bc::test::testStorePorts(), practice());
        QWidget window;
        window.resize(1024, 700);
        window.show();
        TemplateScript s;
        QPointer<ProcedureTemplateModal> modal = new ProcedureTemplateModal(&window, services.store, s.ports());
        QVERIFY(named<QPushButton>(&window, QStringLiteral("Export Template")));
        press<QPushButton>(&window, QStringLiteral("Import Template"));
        QTRY_COMPARE(modal->mode(), ProcedureTemplateModal::Mode::ImportConfirm);
        QVERIFY(shows(&window, QStringLiteral("Select a procedure template JSON file to review before importing.")));

        s.openFailure = kNotProcedureTemplate;
        press<QPushButton>(&window, QStringLiteral("⬇ Select File"));
        QTRY_VERIFY(shows(&window, kNotProcedureTemplate));
        QCOMPARE(modal->mode(), ProcedureTemplateModal::Mode::ImportConfirm);

        s.openFailure.clear();
        s.file = hostileFile();
        press<QPushButton>(&window, QStringLiteral("⬇ Select File"));
        QTRY_COMPARE(modal->mode(), ProcedureTemplateModal::Mode::ImportReview);
        QVERIFY(!shows(&window, kNotProcedureTemplate));
        QVERIFY(shows(&window, QStringLiteral("File contents")));
        QVERIFY(shows(&window, QStringLiteral("Procedure: Knee <script>x</script> · Surgeon: Dr <b>Bold</b>")));
        QVERIFY(shows(&window, QStringLiteral("3 steps · 0 instruments · 1 implants · 2 images and documents")));
        QVERIFY(shows(&window, QStringLiteral("Warning: existing steps and preferences for the selected surgeon will be replaced; "
                                              "instruments and implants are added to the case cart.")));
        QCOMPARE(modal->surgeonSelect()->value(), QStringLiteral("dr_bob"));
        QTRY_VERIFY(buttonState(&window, QStringLiteral("⬇ Import")) == 1);

        s.holdImport = true;
        s.importAnswer.steps = 3;
        s.importAnswer.implants = 1;
        s.importAnswer.restored = 1;
        s.importAnswer.skipped = 1;
        s.importAnswer.uploadsFailed = 1;
        s.importAnswer.preferencesApplied = true;
        press<QPushButton>(&window, QStringLiteral("⬇ Import"));
        QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Importing…")));
        modal->close(); // refused while the import runs
        QVERIFY(modal);
        s.released = true;
        QTRY_COMPARE(modal->mode(), ProcedureTemplateModal::Mode::ImportDone);
        QCOMPARE(s.imported, (QList<QPair<QString, QString>>{{QStringLiteral("tka"), QStringLiteral("dr_bob")}}));
        // restored = 1 becomes "1 file", and instruments, which the test leaves unset, shows as 0.
        // Skipped files and failed uploads are not in this line but get sentences of their own.
        QVERIFY(shows(&window, QStringLiteral("3 steps · 0 instruments · 1 implants · 1 file · preferences applied")));
        QVERIFY(shows(&window, QStringLiteral("1 file skipped — already attached to this procedure.")));
        QVERIFY(shows(&window, QStringLiteral("1 file saved here but not yet uploaded — they will retry on the next sync.")));
        modal->close();
        QTRY_VERIFY(!modal);
    }

    // Every screen in both themes at both sizes, built after the theme is set as the program does.
    void grabs()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            setTheme(mode);
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                const QString tag = QStringLiteral("%1_%2x%3").arg(m).arg(size.width()).arg(size.height());
                store::StoreServices services(bc::test::testStorePorts(), practice());
                QWidget window;
                window.resize(size);
                window.show();
                ProfileScript ps;
                ps.importFailure = kNotSurgeonProfiles;
                QPointer<SurgeonProfilesModal> profiles =
                    new SurgeonProfilesModal(&window, services.store, ps.ports(), SurgeonProfilesModal::Mode::ExportConfirm);
                QTRY_VERIFY(buttonState(&window, QStringLiteral("⬆ Export JSON")) == 1);
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "profiles_export_" + tag)));
                press<QPushButton>(&window, QStringLiteral("Back"));
                press<QPushButton>(&window, QStringLiteral("Import"));
                press<QPushButton>(&window, QStringLiteral("⬇ Select File & Import"));
                QTRY_VERIFY(shows(&window, kNotSurgeonProfiles));
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "profiles_import_error_" + tag)));
                // The profile dialog must be gone before the next one opens on the same window,
                // because both have buttons of the same name, such as "Back", and named() searches
                // the whole window.
                profiles->close();
                QTRY_VERIFY(!profiles);

                TemplateScript ts;
                ts.file = hostileFile();
                ts.importAnswer.steps = 3;
                ts.importAnswer.restored = 2;
                ts.importAnswer.skipped = 1;
                ts.importAnswer.uploadsFailed = 1;
                ts.importAnswer.preferencesApplied = true;
                QPointer<ProcedureTemplateModal> templates = new ProcedureTemplateModal(&window, services.store, ts.ports());
                QTRY_VERIFY(named<QPushButton>(&window, QStringLiteral("Import Template")));
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "templates_choose_" + tag)));
                press<QPushButton>(&window, QStringLiteral("Export Template"));
                QTRY_VERIFY(buttonState(&window, QStringLiteral("⬆ Export JSON")) == 1);
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "templates_export_" + tag)));
                press<QPushButton>(&window, QStringLiteral("Back"));
                press<QPushButton>(&window, QStringLiteral("Import Template"));
                press<QPushButton>(&window, QStringLiteral("⬇ Select File"));
                QTRY_COMPARE(templates->mode(), ProcedureTemplateModal::Mode::ImportReview);
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "templates_review_" + tag)));
                press<QPushButton>(&window, QStringLiteral("⬇ Import"));
                QTRY_COMPARE(templates->mode(), ProcedureTemplateModal::Mode::ImportDone);
                settle();
                QVERIFY(QFile::exists(test::grabToPng(&window, "templates_done_" + tag)));
                templates->close();
                QTRY_VERIFY(!templates);
            }
        }
        setTheme(theme::Mode::Light);
    }

    void dialogsAreRegisteredByTheirIds()
    {
        store::StoreServices services(bc::test::testStorePorts(), practice());
        shell::ScreenRegistry screens;
        registerScreens(screens, {});
        QWidget window;
        window.resize(1024, 700);
        window.show();
        const shell::ScreenContext context{services, nullptr, &window, &screens};
        for (const char *id : {shell::dialogIds::surgeonProfilesExport, shell::dialogIds::surgeonProfilesImport,
                               shell::dialogIds::procedureTemplateExport, shell::dialogIds::procedureTemplateImport})
            QVERIFY(screens.hasDialog(QString::fromLatin1(id)));
        // The ids passed are procedure first, then surgeon. They differ from the store's tka and
        // dr_bob, so the checks below show that the passed card wins over the current selection.
        QVERIFY(screens.openDialog(QString::fromLatin1(shell::dialogIds::procedureTemplateExport), context,
                                   {QStringLiteral("acl"), QStringLiteral("dr_cy")}));
        auto *modal = window.findChild<ProcedureTemplateModal *>();
        QVERIFY(modal);
        QCOMPARE(modal->mode(), ProcedureTemplateModal::Mode::ExportSetup);
        QCOMPARE(modal->procedureSelect()->value(), QStringLiteral("acl"));
        QCOMPARE(modal->surgeonSelect()->value(), QStringLiteral("dr_cy"));
        modal->close();
        // findChild() gives one match, so the old dialog has to be gone before the next one is
        // opened and looked up.
        QTRY_VERIFY(!window.findChild<ProcedureTemplateModal *>());
        // A card outside the surgeon's specialties: the surgeon stays, the procedure is left to choose.
        QVERIFY(screens.openDialog(QString::fromLatin1(shell::dialogIds::procedureTemplateImport), context,
                                   {QStringLiteral("tka"), QStringLiteral("dr_alice")}));
        modal = window.findChild<ProcedureTemplateModal *>();
        QTRY_VERIFY(modal && modal->mode() == ProcedureTemplateModal::Mode::ImportConfirm);
        QCOMPARE(modal->frame()->titleLabel()->text(), QStringLiteral("Procedure Templates"));
        modal->close();
        QTRY_VERIFY(!window.findChild<ProcedureTemplateModal *>());
        {
            // Built directly at the export setup, where the two choices can be read at once: Total
            // Knee is a knee procedure and Alice works in Hand, so the surgeon is kept and the
            // procedure comes up empty. The ports are empty because no file work is started here.
            QPointer<ProcedureTemplateModal> limited = new ProcedureTemplateModal(
                &window, services.store, {}, ProcedureTemplateModal::Mode::ExportSetup, QStringLiteral("tka"), QStringLiteral("dr_alice"));
            QCOMPARE(limited->surgeonSelect()->value(), QStringLiteral("dr_alice"));
            QCOMPARE(limited->procedureSelect()->value(), QString());
            QTRY_VERIFY(buttonState(&window, QStringLiteral("⬆ Export JSON")) == 0);
            limited->close();
            QTRY_VERIFY(!limited);
        }
        QVERIFY(screens.openDialog(QString::fromLatin1(shell::dialogIds::surgeonProfilesImport), context));
        auto *profiles = window.findChild<SurgeonProfilesModal *>();
        QVERIFY(profiles);
        QCOMPARE(profiles->mode(), SurgeonProfilesModal::Mode::ImportConfirm);
        profiles->close();
        QTRY_VERIFY(!window.findChild<SurgeonProfilesModal *>());
    }
};

// The moc include has to follow the class: with Q_OBJECT in a .cpp file the generated code needs
// the class definition in this same translation unit.
BC_QTEST_MAIN(CardFilesUiTest)
#include "cardFilesUiTest.moc"
