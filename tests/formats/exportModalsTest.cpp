// The "Export Preferences" and "OR-Ready Print Checklist" dialogs on a vault: choices preselected and
// limited by the surgeon's specialties, the section boxes, an export saved to a file and its button
// states, a failed export, the checklist saved as a page or (when saving fails) printed; the checklist
// printed to PDF and read back; both dialogs opened through their registered ids; grabs of both in
// light and dark at two window sizes.
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "formats/ui/cardExportModal.h"
#include "formats/ui/formatsScreens.h"
#include "formats/ui/printChecklistModal.h"
#include "media/folderHost.h"
#include "shell/ui/screenRegistry.h"
#include "store/fillIndex.h"
#include "store/scriptedDialogs.h"
#include "store/services.h"
#include "support/grab.h"
#include "support/testUtil.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::formats;

namespace {

template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// A host whose save dialog answers a path in the test's folder (or nothing: cancelled).
class SaveHost : public test::FolderHost {
public:
    // A folder, not a file: saveFile() puts the suggested name into it. Left empty it plays a
    // cancelled save dialog, and the suggestion is recorded in that case too, as "name|first
    // filter name".
    QString answer;
    QStringList suggested;
    QString saveFile(const QString &, const QString &name, const QList<FileFilter> &filters) override
    {
        suggested << name + QLatin1Char('|') + filters.value(0).name;
        return answer.isEmpty() ? QString() : QDir(answer).filePath(name);
    }
};

// Knee and Hip; Dr Knee works in knee only, Dr Any has no specialty; tka / dr_knee has a card.
struct Rig {
    // The vault is filled first and the store then loads its lists from it, so rows that a test
    // adds to the vault later would not be in the store by themselves.
    Rig()
    {
        host.root = appData.path();
        Host::setInstance(&host);
        db::initMemoryVault();
        db::createSubspecialty({"knee", "Knee", 10});
        db::createSubspecialty({"hip", "Hip", 20});
        db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
        db::createProcedure({"acl", "knee", "ACL Reconstruction", {}});
        db::createProcedure({"tha", "hip", "Total Hip Arthroplasty", {}});
        db::createSurgeon({"dr_knee", "Avery Stone"});
        db::createSurgeon({"dr_any", "Blake Moreno"});
        db::setSurgeonSubspecialties("dr_knee", {"knee"});
        db::ProcedureOverride o;
        // No position with this id is created here, and the exported document, the saved page and
        // the printed sheet are all expected to say "Custom Position" for it.
        o.selected_position = "custom_77";
        o.table_type = "Flat top";
        o.tourniquet = 1;
        o.draping = "<p>Impervious U-drape</p>";
        db::upsertOverride("tka", "dr_knee", o);
        QList<db::ProcedureStep> steps;
        // Twenty-five steps are enough to show whether the last one survives in the document and
        // whether the printed checklist still fits one page; step 7 alone is critical, so the mark
        // can be checked on a known line.
        for (int i = 1; i <= 25; ++i) {
            db::ProcedureStep s;
            s.step_text = QStringLiteral("Step number %1 of the knee replacement").arg(i);
            s.is_critical = i == 7;
            steps << s;
        }
        db::upsertSteps("tka", "dr_knee", steps);
        db::Implant implant;
        implant.implant_name = "Femoral component";
        implant.size = "5";
        db::addImplant("tka", "dr_knee", implant);
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        services->store.set([](store::StoreState &s) {
            s.subspecialties = listOf(db::getSubspecialties());
            s.procedures = listOf(db::getProcedures());
            s.surgeons = listOf(db::getSurgeons());
            // Read after the card above has been written, so that the index counts tka / dr_knee
            // as filled.
            s.filledTemplates = store::makeRec(store::readFillIndex());
        });
        window.resize(1024, 700);
        window.show();
    }
    // The services go before the vaults are closed, and the host is unset while it still exists.
    // This body runs before the members are destroyed; those then go in reverse order of
    // declaration, so the window goes first and the temporary folder last.
    ~Rig()
    {
        services.reset();
        db::closeAllVaults();
        Host::setInstance(nullptr);
    }

    test::TempAppData appData;
    SaveHost host;
    std::unique_ptr<store::StoreServices> services;
    QWidget window;
};

QStringList labels(widgets::SearchableSelect *select)
{
    select->open();
    QStringList out;
    for (int i = 0; i < select->list()->count(); ++i)
        out << select->list()->item(i)->text();
    select->close();
    return out;
}

// Types into the open list, moves the highlight down to the first row showing the text, picks it.
void pick(widgets::SearchableSelect *select, const QString &typed)
{
    select->open();
    QTest::keyClicks(select->searchField(), typed);
    // Typing may leave the highlight on another row, so it is moved down until the text fits;
    // "avery" fits "Avery Stone" because case is ignored. The count bounds the loop and the check
    // for a current item covers an empty list, so a text that fits no row cannot loop for ever.
    for (int i = 0; i < select->list()->count() && select->list()->currentItem() &&
                    !select->list()->currentItem()->text().contains(typed, Qt::CaseInsensitive);
         ++i)
        QTest::keyClick(select->searchField(), Qt::Key_Down);
    QTest::keyClick(select->searchField(), Qt::Key_Return);
}

void useTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

} // namespace

class ExportModalsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after each test function, also one that stopped at a failed check, so
    // grabs() ending in Dark does not colour later tests.
    void cleanup() { useTheme(theme::Mode::Light); }

    void exportChoicesFollowTheSurgeon()
    {
        Rig rig;
        // One known and one unknown id: "tha" is in the vault and is taken, "nobody" is not and
        // must leave the surgeon empty instead of showing a stray id.
        QPointer<CardExportModal> modal = new CardExportModal(&rig.window, rig.services->store, programCardExportDeps(),
                                                              QStringLiteral("tha"), QStringLiteral("nobody"));
        // Only choices that exist are taken.
        QCOMPARE(modal->surgeonSelect()->value(), QString());
        QCOMPARE(modal->procedureSelect()->value(), QStringLiteral("tha"));
        QCOMPARE(labels(modal->surgeonSelect()),
                 (QStringList{"— No surgeon (shared content only) —", "Avery Stone", "Blake Moreno"}));
        // Without a surgeon: every procedure, starred when any card has content.
        QCOMPARE(labels(modal->procedureSelect()),
                 (QStringList{"Total Knee Arthroplasty *", "ACL Reconstruction", "Total Hip Arthroplasty"}));
        QCOMPARE(modal->procedureLabel(), QStringLiteral("Procedure Template"));
        // A surgeon with specialties limits the list and clears a procedure outside them.
        pick(modal->surgeonSelect(), QStringLiteral("avery"));
        // Avery works in knee and Total Hip Arthroplasty is a hip procedure, so the choice is
        // cleared and the button is disabled with it. Two of the three procedures are knee ones,
        // which gives the 2 in the label.
        QCOMPARE(modal->surgeonSelect()->value(), QStringLiteral("dr_knee"));
        QCOMPARE(modal->procedureSelect()->value(), QString());
        QVERIFY(!modal->exportButton()->isEnabled());
        QCOMPARE(modal->procedureLabel(), QStringLiteral("Procedure Template (2 in surgeon's specialty)"));
        QCOMPARE(labels(modal->procedureSelect()), (QStringList{"Total Knee Arthroplasty *", "ACL Reconstruction"}));
        // A surgeon without any: all procedures, none of them filled for that surgeon.
        pick(modal->surgeonSelect(), QStringLiteral("blake"));
        // The star goes because the card was written for dr_knee: with a surgeon chosen, that
        // surgeon's own cards decide.
        QCOMPARE(labels(modal->procedureSelect()),
                 (QStringList{"Total Knee Arthroplasty", "ACL Reconstruction", "Total Hip Arthroplasty"}));
        pick(modal->procedureSelect(), QStringLiteral("ACL"));
        QVERIFY(modal->exportButton()->isEnabled());

        // The section boxes: all ticked, cleared and ticked again.
        QCOMPARE(modal->sections().size(), 8);
        for (auto *b : modal->frame()->findChildren<QPushButton *>())
            if (b->text() == QLatin1String("Clear All"))
                b->click();
        QVERIFY(modal->sections().isEmpty());
        modal->sectionBox(QStringLiteral("steps"))->click();
        QCOMPARE(modal->sections(), QSet<QString>{QStringLiteral("steps")});
        for (auto *b : modal->frame()->findChildren<QPushButton *>())
            if (b->text() == QLatin1String("Select All"))
                b->click();
        QCOMPARE(modal->sections().size(), 8);

        // Escape with the list open closes only the list; a press on the backdrop closes the dialog.
        modal->surgeonSelect()->open();
        QTest::keyClick(modal->surgeonSelect()->searchField(), Qt::Key_Escape);
        QVERIFY(!modal->surgeonSelect()->isOpen());
        QVERIFY(modal);
        QTest::mouseClick(modal->frame(), Qt::LeftButton, {}, QPoint(4, 4));
        QTRY_VERIFY(!modal);
    }

    void exportSavesTheDocument()
    {
        Rig rig;
        QTemporaryDir out;
        rig.host.answer = out.path();
        QPointer<CardExportModal> modal = new CardExportModal(&rig.window, rig.services->store, programCardExportDeps(),
                                                              QStringLiteral("tka"), QStringLiteral("dr_knee"));
        // Created before the click so that no signal is missed. The argument tells a saved export
        // (true) from a cancelled one (false), and the count tells the runs below apart.
        QSignalSpy finished(modal.data(), &CardExportModal::finished);
        modal->exportButton()->click();
        // Checked right after the click without a wait: the button must change within the click
        // itself, or a second click could start another export.
        QCOMPARE(modal->exportButton()->text(), QStringLiteral("Exporting…"));
        QVERIFY(!modal->exportButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(modal->exportButton()->text(), QStringLiteral("✓ Exported!"));
        // The name is made of procedure and surgeon with spaces turned into underscores. The host
        // saves under the name suggested to it, so a change to the naming shows both here and in
        // the next check.
        const QString path = QDir(out.path()).filePath(QStringLiteral("Bramblecrest_Total_Knee_Arthroplasty_Avery_Stone.doc"));
        QCOMPARE(rig.host.suggested, QStringList{QStringLiteral("Bramblecrest_Total_Knee_Arthroplasty_Avery_Stone.doc|Word Document")});
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray doc = f.readAll();
        QVERIFY(doc.contains("Step number 25 of the knee replacement"));
        QVERIFY(doc.contains("Custom Position"));
        QCOMPARE(rig.host.opened, QStringList{path});
        // Three seconds later the button reads as before.
        QTRY_COMPARE_WITH_TIMEOUT(modal->exportButton()->text(), QStringLiteral("↓ Export Word Document"), 10000);

        // A document that cannot be opened afterwards is still saved.
        rig.host.refuseOpen = true;
        modal->exportButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
        // A result of true here shows that it follows the saving, not the opening.
        QCOMPARE(finished.at(1).at(0).toBool(), true);
        rig.host.refuseOpen = false;

        // A cancelled save dialog writes nothing and says nothing.
        rig.host.answer.clear();
        modal->exportButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 30000);
        QCOMPARE(finished.at(2).at(0).toBool(), false);
        QCOMPARE(modal->exportButton()->text(), QStringLiteral("↓ Export Word Document"));
        modal->close();
    }

    void failedExportIsToldAndTheButtonComesBack()
    {
        Rig rig;
        // Collects the message boxes as "message|title|text", which the last check compares; it
        // has to exist before the export fails.
        test::ScriptedDialogs dialogs;
        CardExportDeps deps = programCardExportDeps();
        // The co_return after the throw is not reached, but it makes the lambda a coroutine.
        // Without it the throw would happen in the call itself and not when the task is awaited.
        deps.save = [](QByteArray, QString) -> QCoro::Task<bool> {
            throw bc::Error(QStringLiteral("disk full"));
            co_return false;
        };
        QPointer<CardExportModal> modal =
            new CardExportModal(&rig.window, rig.services->store, deps, QStringLiteral("tka"), QStringLiteral("dr_knee"));
        QSignalSpy finished(modal.data(), &CardExportModal::finished);
        modal->exportButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QCOMPARE(modal->exportButton()->text(), QStringLiteral("↓ Export Word Document"));
        QVERIFY(modal->exportButton()->isEnabled());
        QCOMPARE(dialogs.calls, QStringList{QStringLiteral("message|Export failed|The Word document could not be exported: disk full")});
        modal->close();
    }

    void closingWhileExportingSavesNothing()
    {
        Rig rig;
        auto release = std::make_shared<bool>(false);
        auto built = std::make_shared<bool>(false);
        auto saved = std::make_shared<int>(0);
        CardExportDeps deps;
        // Stays suspended until the test sets *release, polling every 5 ms, so that the dialog can
        // be closed while the build is still under way.
        deps.build = [release, built](db::Procedure, std::optional<db::Surgeon>, QSet<QString>) -> QCoro::Task<QByteArray> {
            while (!*release)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            *built = true;
            co_return QByteArray("<html></html>");
        };
        deps.save = [saved](QByteArray, QString) -> QCoro::Task<bool> {
            ++*saved;
            co_return true;
        };
        QPointer<CardExportModal> modal =
            new CardExportModal(&rig.window, rig.services->store, deps, QStringLiteral("tka"), QStringLiteral("dr_knee"));
        modal->exportButton()->click();
        // Closing is allowed in mid-export here; the build goes on by itself, and its result must
        // be dropped rather than saved.
        modal->close();
        QTRY_VERIFY(!modal);
        *release = true;
        QTRY_VERIFY(*built);
        // This zero has a meaning because *built was awaited first: before the end of the build
        // there would be nothing to save anyway.
        QCOMPARE(*saved, 0);
    }

    void checklistSavedOrPrinted()
    {
        Rig rig;
        QTemporaryDir out;
        rig.host.answer = out.path();
        int printed = 0;
        ChecklistDeps deps = programChecklistDeps(&rig.window);
        // Replaces the printing and keeps the program's other parts, so the page is really built
        // and saved. Returning true for 25 steps alone ties success to all the card's steps having
        // been read.
        deps.print = [&printed](const ChecklistInput &in) {
            ++printed;
            return in.steps.size() == 25;
        };
        QPointer<PrintChecklistModal> modal =
            new PrintChecklistModal(&rig.window, rig.services->store, deps, QStringLiteral("tka"), QStringLiteral("ghost"));
        QCOMPARE(modal->surgeonSelect()->value(), QString());
        QCOMPARE(modal->procedureSelect()->value(), QStringLiteral("tka"));
        // Not limited by specialty.
        pick(modal->surgeonSelect(), QStringLiteral("Avery"));
        QCOMPARE(labels(modal->procedureSelect()),
                 (QStringList{"Total Knee Arthroplasty *", "ACL Reconstruction", "Total Hip Arthroplasty"}));
        modal->printButton()->click();
        // The dialog closes itself once the page is saved and opened; QPointer turning null is the
        // signal that the work is done, so the file can be read after this line.
        QTRY_VERIFY_WITH_TIMEOUT(!modal, 30000);
        QFile page(QDir(out.path()).filePath(QStringLiteral("OR_Checklist_Total_Knee_Arthroplasty.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QByteArray html = page.readAll();
        QVERIFY(html.contains("Custom Position"));
        QVERIFY(html.contains("Step number 7 of the knee replacement <span class=\"critical\">(CRITICAL)</span>"));
        QCOMPARE(rig.host.opened.size(), 1);
        // Printing is the fallback, so a page that was saved and opened must leave the counter at
        // 0.
        QCOMPARE(printed, 0);

        // The page cannot be opened: the checklist is printed instead.
        rig.host.refuseOpen = true;
        modal = new PrintChecklistModal(&rig.window, rig.services->store, deps, QStringLiteral("tka"), QStringLiteral("dr_knee"));
        modal->printButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!modal, 30000);
        QCOMPARE(printed, 1);

        // Nothing chosen (the Templates page's way in): nothing to print yet.
        modal = new PrintChecklistModal(&rig.window, rig.services->store, deps);
        QCOMPARE(modal->procedureSelect()->value(), QString());
        QVERIFY(!modal->printButton()->isEnabled());
        modal->close();
    }

    void checklistPrintsOnOnePage()
    {
        Rig rig;
        const auto tka = db::getProcedureById(QStringLiteral("tka"));
        db::Surgeon surgeon;
        // The id is that of the surgeon with the card, but the name is made up here: the card is
        // looked up by id, while the name with its angle brackets is carried to the sheet and must
        // be printed as written.
        surgeon.id = QStringLiteral("dr_knee");
        surgeon.name = QStringLiteral("Avery <Stone>");
        ChecklistInput input = readChecklistInput(*tka, surgeon);
        QCOMPARE(input.steps.size(), 25);
        QTemporaryDir out;
        const QString pdf = QDir(out.path()).filePath(QStringLiteral("checklist.pdf"));
        {
            // Leaving the inner block destroys the printer, so it is done with the file before the
            // PDF is loaded.
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf);
            setUpChecklistPrinter(printer);
            printChecklistTo(input, printer);
        }
        QPdfDocument doc;
        QCOMPARE(doc.load(pdf), QPdfDocument::Error::None);
        for (int page = 0; page < doc.pageCount(); ++page) {
            // 816 × 1056 pixels is the 612 × 792 point page at 96 dots per inch: 612 × 96 / 72 =
            // 816 and 792 × 96 / 72 = 1056. The pictures are written before the page count is
            // checked, so a run that fails there still leaves them to look at.
            QImage shown(QSize(816, 1056), QImage::Format_ARGB32);
            shown.fill(Qt::white);
            QPainter(&shown).drawImage(0, 0, doc.render(page, QSize(816, 1056)));
            shown.save(QDir(test::testOutDir()).filePath(QStringLiteral("or-checklist-printed-%1.png").arg(page + 1)));
        }
        QCOMPARE(doc.pageCount(), 1);
        // 612 × 792 points are 8.5 × 11 inches at 72 points per inch, the US Letter size.
        QCOMPARE(doc.pagePointSize(0).toSize(), QSize(612, 792));
        // simplified() turns line breaks and runs of spaces into single spaces, so a heading and
        // its value match as one string, as in "TOURNIQUET Tourniquet".
        const QString text = doc.getAllText(0).text().simplified();
        // "BUMPS —" is a field the card leaves unset, which must print as a dash and not vanish;
        // "25." and step 25 show that the list reaches its end.
        for (const QString &t : {QStringLiteral("Total Knee Arthroplasty"), QStringLiteral("Surgeon: Avery <Stone>"),
                                 QStringLiteral("POSITION"), QStringLiteral("Custom Position"), QStringLiteral("Flat top"),
                                 QStringLiteral("BUMPS —"), QStringLiteral("TOURNIQUET Tourniquet"), QStringLiteral("Impervious U-drape"),
                                 QStringLiteral("Step number 1 of the knee replacement"), QStringLiteral("(CRITICAL)"),
                                 QStringLiteral("25."), QStringLiteral("Step number 25 of the knee replacement"),
                                 QStringLiteral("Femoral component"), QStringLiteral("for OR reference only")})
            QVERIFY2(text.contains(t), qPrintable(t + QStringLiteral(" in: ") + text));
    }

    void registeredDialogsOpenWithTheCard()
    {
        Rig rig;
        shell::ScreenRegistry screens;
        registerScreens(screens);
        QVERIFY(screens.hasDialog(QString::fromLatin1(shell::dialogIds::cardExport)));
        QVERIFY(screens.hasDialog(QString::fromLatin1(shell::dialogIds::print)));
        const shell::ScreenContext context{*rig.services, nullptr, &rig.window, &screens};
        // The card's ids are procedure first, then surgeon, and both must arrive preselected,
        // which also enables the print button.
        QVERIFY(screens.openDialog(QString::fromLatin1(shell::dialogIds::print), context,
                                   {QStringLiteral("tka"), QStringLiteral("dr_knee")}));
        auto *checklist = rig.window.findChild<PrintChecklistModal *>();
        QVERIFY(checklist);
        QCOMPARE(checklist->surgeonSelect()->value(), QStringLiteral("dr_knee"));
        QCOMPARE(checklist->procedureSelect()->value(), QStringLiteral("tka"));
        QVERIFY(checklist->printButton()->isEnabled());
        checklist->close();
        // A missing surgeon is passed as nullopt: the dialog opens with the procedure alone.
        QVERIFY(screens.openDialog(QString::fromLatin1(shell::dialogIds::cardExport), context, {QStringLiteral("acl"), std::nullopt}));
        auto *modal = rig.window.findChild<CardExportModal *>();
        QVERIFY(modal);
        QCOMPARE(modal->procedureSelect()->value(), QStringLiteral("acl"));
        modal->close();
    }

    void grabs()
    {
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            useTheme(mode);
            const QString m = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // Made anew for each size, after the theme is set, so that the widgets are built
                // under the theme they are shown in.
                Rig rig;
                rig.window.resize(size);
                QVERIFY(QTest::qWaitForWindowExposed(&rig.window));
                const QString s = QStringLiteral("%1x%2-").arg(size.width()).arg(size.height());
                auto *modal = new CardExportModal(&rig.window, rig.services->store, programCardExportDeps(),
                                                  QStringLiteral("tka"), QStringLiteral("dr_knee"));
                QTest::qWait(50);
                test::grabToPng(&rig.window, QStringLiteral("card-export-") + s + m);
                modal->procedureSelect()->open();
                QTest::qWait(20);
                // window() of the search field is the top-level window the open list lives in, so
                // the grab follows the list wherever it is shown.
                test::grabToPng(modal->procedureSelect()->searchField()->window(), QStringLiteral("card-export-list-") + s + m);
                modal->close();
                auto *checklist = new PrintChecklistModal(&rig.window, rig.services->store, programChecklistDeps(&rig.window),
                                                          QStringLiteral("tka"), QStringLiteral("dr_knee"));
                QTest::qWait(50);
                test::grabToPng(&rig.window, QStringLiteral("or-checklist-") + s + m);
                checklist->close();
            }
        }
    }
};

BC_QTEST_MAIN(ExportModalsTest)
#include "exportModalsTest.moc"
