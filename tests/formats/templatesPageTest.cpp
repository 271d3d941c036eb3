// The Templates page on an in-memory vault: exporting the library and one card to files through a
// scripted save dialog, the banner and its timing, the import of bundles, junk and contributions files
// with the result kept across the start-up reload, the notes chooser in its three ways, the file
// dialogs other parts register; grabs in both themes and two window sizes.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "support/qtestRegistry.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/theme.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/notesRepo.h"
#include "db/vault.h"
#include "demo/ui/researchedCatalogPanel.h"
#include "formats/json.h"
#include "formats/templateFiles.h"
#include "formats/ui/exportNotesModal.h"
#include "formats/ui/formatsScreens.h"
#include "widgets/themedStyle.h"
#include "store/fakeHost.h"
#include "store/services.h"
#include "store/startup.h"
#include "support/grab.h"
#include "support/testUtil.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::formats;

namespace {

// Wraps each row in its own record and keeps the order of the rows, which the combo boxes and the
// exported file are later checked against. No rows give an empty list.
template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// A fake clock installed for the life of the object, even when a check fails half-way.
struct InstalledClock {
    // The global clock points into this object. The member is built before the constructor body
    // and destroyed after the destructor body, so the pointer is never left on a dead clock. Tests
    // declare this object before their Rig, so the page is gone by the time the clock is taken
    // out.
    InstalledClock() { setClock(&clock); }
    ~InstalledClock() { setClock(nullptr); }
    FakeClock clock;
};

// Save and open dialogs answered from the test.
class FileHost : public test::FakeHost {
public:
    QString savePath;      // empty: cancelled
    QString saveFailure;   // set: the dialog fails
    QStringList openPaths; // the picked files
    // Gets one entry for each save dialog, also for those that fail or are cancelled, so its size
    // tells how often the page asked.
    QStringList suggested;
    // Runs inside the save call, while the export is still waiting for its path. It is the one
    // point where a test can look at the page half-way through.
    std::function<void()> onSave;
    QStringList openFiles(const QString &, const QList<FileFilter> &, bool) override { return openPaths; }
    // The order matters: the name is noted first, then the hook runs, then the failure is thrown,
    // and only then is the path returned. With saveFailure set, savePath plays no part.
    QString saveFile(const QString &, const QString &name, const QList<FileFilter> &) override
    {
        suggested << name;
        if (onSave)
            onSave();
        if (!saveFailure.isEmpty())
            throw Error(saveFailure);
        return savePath;
    }
};

// One page with all it leans on: a seeded memory vault, a store filled from it, and hooks that
// write down what the page asked for. The hooks capture this, so a Rig must stay where it was
// built and not be copied or moved.
struct Rig {
    Rig()
    {
        Host::setInstance(&host);
        db::initMemoryVault();
        // Parents come before the rows that name them: the subspecialty before its procedures, and
        // procedures and surgeons before the overrides and steps.
        db::createSubspecialty({"joints", "Joints", 1});
        db::createProcedure({"tka", "joints", "Total Knee", {}});
        db::createProcedure({"uka", "joints", "Partial Knee", {}});
        db::createSurgeon({"dr_alice", "Alice Adams"});
        db::createSurgeon({"dr_bob", "Bob Brown"});
        db::ProcedureOverride o;
        o.setup = QStringLiteral("Supine with a bump");
        // Total Knee gets content for both surgeons, Partial Knee for neither. The export test
        // relies on this when it expects two surgeon_data entries on the first procedure.
        db::upsertOverride("tka", "dr_alice", o);
        db::ProcedureStep s;
        s.step_text = QStringLiteral("Midline incision");
        db::upsertSteps("tka", "dr_alice", {s});
        db::upsertOverride("tka", "dr_bob", o);
        db::createNoteSection({"ns_1", "Hip Ideas", 10});
        db::createNoteSection({"ns_2", "Empty Section", 20});
        // Both pages sit in the first section, so the second stays empty, and np_2 has no title.
        // The chooser tests need these two edge cases.
        db::createNotePage({"np_1", "ns_1", "Implant choice", 10});
        db::createNotePage({"np_2", "ns_1", "", 20});
        // The services must exist before reload(), which writes into their store, and the vault
        // must be seeded before it, since reload() reads from there.
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        reload();
        hooks.templatePorts = [this] {
            TemplatePorts p;
            p.appDataDir = appData.path();
            return p;
        };
        // The arguments are kept before the failure is thrown, so a test can check what was to be
        // exported even when the export fails.
        hooks.exportNotes = [this](QList<db::NoteSection> sections, QList<db::NotePage> pages) -> QCoro::Task<bool> {
            exportedSections = sections;
            exportedPages = pages;
            if (!notesFailure.isEmpty())
                throw Error(notesFailure);
            co_return true;
        };
        // Notes the kind of each item and then refuses customSection. A refused item therefore
        // still shows up in copied, and the test can tell "tried and failed" from "not tried".
        hooks.importCopy = [this](Json bundle) -> QCoro::Task<void> {
            copied << bundle["kind"].toText();
            if (bundle["kind"].toText() == QLatin1String("customSection"))
                throw Error(QStringLiteral("That section is locked."));
            co_return;
        };
        // Counts the calls and reads the vault into the store again. A test that wants the real
        // start-up path puts its own function here before it calls open().
        hooks.reload = [this] {
            ++reloads;
            reload();
        };
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
    }
    // Tears down from the top: the window takes the page with it while the services the page
    // refers to are still alive, then the services go, then the vaults. The fake host is taken out
    // last, just before the member itself is destroyed.
    ~Rig()
    {
        page = nullptr;
        window.reset();
        services.reset();
        db::closeAllVaults();
        Host::setInstance(nullptr);
    }
    // Fills all five lists in a single store update. The fill index and the import result are left
    // as they were, so a value a test has set there survives.
    void reload()
    {
        services->store.set([](store::StoreState &st) {
            st.subspecialties = listOf(db::getSubspecialties());
            st.procedures = listOf(db::getProcedures());
            st.surgeons = listOf(db::getSurgeons());
            st.noteSections = listOf(db::getNoteSections());
            st.notePages = listOf(db::getAllNotePages());
        });
    }
    // The window owns the page through its layout, and page is only a borrowed pointer. Hooks and
    // dialogs are set up before this call. A second call needs a fresh window, because a QWidget
    // takes only one layout.
    TemplatesTransferModal *open()
    {
        auto *col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        page = new TemplatesTransferModal({*services, nullptr, window.get(), &screens}, hooks);
        col->addWidget(page);
        window->show();
        return page;
    }
    QString file(const QString &name) const { return QDir(appData.path()).filePath(name); }
    // Has to return void, because QVERIFY leaves the function with a plain return. That ends this
    // helper and not the test that called it. The file is flushed and closed when f goes out of
    // scope.
    void write(const QString &name, const QByteArray &text) const
    {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Parses what is really on disk, so the checks cover the written file and not the page's own
    // idea of it.
    static Json read(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return parseJson(f.readAll());
    }

    // Declared first and so destroyed last: the folder outlives the members that were given paths
    // inside it.
    test::TempAppData appData;
    FileHost host;
    std::unique_ptr<store::StoreServices> services;
    shell::ScreenRegistry screens;
    TemplatesPageHooks hooks;
    std::unique_ptr<QWidget> window;
    // Valid only as long as window is. Replacing the window deletes the page, and open() sets the
    // pointer anew.
    TemplatesTransferModal *page = nullptr;
    QList<db::NoteSection> exportedSections;
    QList<db::NotePage> exportedPages;
    QString notesFailure;
    QStringList copied;
    int reloads = 0;
};

// The program's theme applied to a window without the root (the root does this on a theme switch).
void applyTheme(QWidget *window, theme::Mode mode)
{
    // The mode is switched before anything is restyled, and the palette and style sheet are made
    // for the same mode. The last line works off pending events, so that a grab does not catch a
    // half-changed window.
    theme::setCurrentMode(mode);
    QApplication::setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
    widgets::restyleThemed(window);
    QApplication::processEvents();
}

QStringList names(const QList<db::NoteSection> &sections)
{
    QStringList out;
    for (const auto &s : sections)
        out << s.name;
    return out;
}

// Ids and not titles, because one of the seeded pages has an empty title.
QStringList ids(const QList<db::NotePage> &pages)
{
    QStringList out;
    for (const auto &p : pages)
        out << p.id;
    return out;
}

} // namespace

// Each slot builds its own Rig and with it a newly seeded vault, so the tests share no data and
// can run alone. Where a result arrives through the event loop the QTRY_ macros wait for it; plain
// checks right after a call also assert that the effect was immediate.
class TemplatesPageTest : public QObject {
    Q_OBJECT
private slots:
    // Export all: busy while it runs, the file holds every procedure in order, the success banner
    // leaves after 4500 ms; a cancelled dialog leaves no banner and writes nothing.
    void exportAllWritesEveryProcedureAndTheBannerClears()
    {
        InstalledClock installed;
        FakeClock &clock = installed.clock;
        Rig rig;
        auto *page = rig.open();
        rig.host.savePath = rig.file("all.brcr");
        // Both flags start at the value that fails the test, so a save hook that never runs is
        // noticed. The hook stores its findings instead of checking them, since a QVERIFY in the
        // lambda would only leave the lambda.
        bool busyWhileSaving = false;
        bool importEnabledWhileSaving = true;
        rig.host.onSave = [&] {
            busyWhileSaving = page->busy() && page->bannerText() == QStringLiteral("Building 2 template(s)…");
            importEnabledWhileSaving = page->button(QStringLiteral("↑ Import Templates or Catalog"))->isEnabled();
        };
        QTest::mouseClick(page->button(QStringLiteral("↓ Export All Templates")), Qt::LeftButton);
        QTRY_COMPARE(page->banner(), TemplatesTransferModal::Banner::Success);
        QVERIFY(busyWhileSaving);
        QVERIFY(!importEnabledWhileSaving);
        QCOMPARE(page->bannerText(), QStringLiteral("Exported 2 template(s) successfully."));
        QVERIFY(page->button(QStringLiteral("↑ Import Templates or Catalog"))->isEnabled());
        // The fake clock stands still unless it is advanced, so the name worked out here uses the
        // same time as the export did.
        QCOMPARE(rig.host.suggested, QStringList{allTemplatesFileName(clock.nowMs())});
        const Json doc = Rig::read(rig.host.savePath);
        QCOMPARE(doc["version"].toText(), QStringLiteral("1.0"));
        QCOMPARE(doc["app"].toText(), QStringLiteral("Bramblecrest"));
        QVERIFY(!doc["exported_at"].toText().isEmpty());
        QCOMPARE(int(doc["procedures"].size()), 2);
        QStringList shown;
        for (const Json &p : doc["procedures"].items())
            shown << p["name"].toText();
        // The order is that of the store's list, not the alphabet: sorted by name, Partial Knee
        // would come first.
        QCOMPARE(shown, (QStringList{"Total Knee", "Partial Knee"}));
        QCOMPARE(int(doc["procedures"].items()[0]["surgeon_data"].size()), 2);

        // Checks both sides of the limit: at 4499 ms the banner is still there, and one more
        // millisecond takes it away.
        clock.advance(TemplatesTransferModal::kSuccessMs - 1);
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::Success);
        clock.advance(1);
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::None);

        rig.host.savePath.clear();
        rig.host.onSave = {};
        QTest::mouseClick(page->button(QStringLiteral("↓ Export All Templates")), Qt::LeftButton);
        // The banner is already None from the timer, so checking it alone would pass before the
        // export had started. The second suggested name proves that the dialog was reached.
        QTRY_COMPARE(rig.host.suggested.size(), 2);
        QTRY_COMPARE(page->banner(), TemplatesTransferModal::Banner::None);
        QVERIFY(rig.host.calls.isEmpty());
    }

    // With no procedures nothing is built or written; the error leaves after 6000 ms. A failing save
    // dialog shows "Export failed: <reason>".
    void exportAllRefusesAnEmptyVaultAndReportsAFailure()
    {
        InstalledClock installed;
        FakeClock &clock = installed.clock;
        Rig rig;
        // Empties only the store's list; the vault keeps its two procedures. The refusal thus
        // rests on the store, and reload() further down is enough to bring the procedures back.
        rig.services->store.set([](store::StoreState &st) { st.procedures = store::emptyList<db::Procedure>(); });
        auto *page = rig.open();
        // The button stays enabled without procedures. The refusal comes from exportAll() itself,
        // which answers with a banner.
        QCOMPARE(page->button(QStringLiteral("↓ Export All Templates"))->isEnabled(), true);
        page->exportAll();
        // Checked without waiting: the refusal is decided before exportAll() returns.
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::Error);
        QCOMPARE(page->bannerText(), QStringLiteral("No procedures to export."));
        QVERIFY(rig.host.suggested.isEmpty());
        clock.advance(TemplatesTransferModal::kErrorMs - 1);
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::Error);
        clock.advance(1);
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::None);

        rig.reload();
        // savePath is still empty here, but the host looks at the failure first, so this is an
        // error and not a cancelled dialog.
        rig.host.saveFailure = QStringLiteral("disk full");
        page->exportAll();
        QTRY_COMPARE(page->banner(), TemplatesTransferModal::Banner::Error);
        // Two prefixes are put before the dialog's own text: one names the export, the other the
        // saving step.
        QCOMPARE(page->bannerText(), QStringLiteral("Export failed: Could not save file: disk full"));
        QVERIFY(page->button(QStringLiteral("↓ Export All Templates"))->isEnabled());
    }

    // One card: the star marks a card with content for the chosen surgeon; the file carries that
    // surgeon alone under the surgeon's name.
    void exportOneCardForOneSurgeon()
    {
        Rig rig;
        store::FillIndex fill;
        // The index names Alice alone, although the vault holds content for Bob too. The star
        // therefore has to come from this index and not from a fresh look into the vault.
        fill.bySurgeon.insert("tka", {"dr_alice"});
        rig.services->store.set([&](store::StoreState &st) { st.filledTemplates = store::makeRec(fill); });
        auto *page = rig.open();
        QPushButton *exportOne = page->button(QStringLiteral("↓ Export This Procedure"));
        QVERIFY(!exportOne->isEnabled());
        QCOMPARE(page->surgeonSelect()->itemText(0), QStringLiteral("— Select surgeon —"));
        QCOMPARE(page->procedureSelect()->itemText(0), QStringLiteral("— Select procedure —"));
        // Surgeons are picked by the id stored with the entry, so the test does not depend on
        // their position in the list.
        page->surgeonSelect()->setCurrentIndex(page->surgeonSelect()->findData("dr_alice"));
        QCOMPARE(page->procedureSelect()->itemText(1), QStringLiteral("Total Knee *"));
        QCOMPARE(page->procedureSelect()->itemText(2), QStringLiteral("Partial Knee"));
        // A surgeon alone is not enough; the button needs both choices.
        QVERIFY(!exportOne->isEnabled());
        // Entry 0 is the placeholder, so entry 1 is the first procedure, Total Knee.
        page->procedureSelect()->setCurrentIndex(1);
        QVERIFY(exportOne->isEnabled());
        page->surgeonSelect()->setCurrentIndex(page->surgeonSelect()->findData("dr_bob"));
        QCOMPARE(page->procedureSelect()->itemText(1), QStringLiteral("Total Knee"));
        page->surgeonSelect()->setCurrentIndex(page->surgeonSelect()->findData("dr_alice"));
        // Changing the surgeon rewrites the entry texts because of the star. The chosen procedure
        // has to survive that, here through two changes.
        QCOMPARE(page->procedureSelect()->currentData().toString(), QStringLiteral("tka"));

        rig.host.savePath = rig.file("one.brcr");
        QTest::mouseClick(exportOne, Qt::LeftButton);
        QTRY_COMPARE(page->banner(), TemplatesTransferModal::Banner::Success);
        QCOMPARE(page->bannerText(), QStringLiteral("\"Total Knee\" (Alice Adams) exported successfully."));
        QCOMPARE(rig.host.suggested, QStringList{"Bramblecrest_Total_Knee_Alice_Adams.brcr"});
        const Json doc = Rig::read(rig.host.savePath);
        QCOMPARE(doc["exported_surgeon"].toText(), QStringLiteral("Alice Adams"));
        QCOMPARE(int(doc["procedures"].size()), 1);
        const Json &cards = doc["procedures"].items()[0]["surgeon_data"];
        // The vault has two cards for this procedure, so a count of one shows that Bob's was left
        // out.
        QCOMPARE(int(cards.size()), 1);
        QCOMPARE(cards.items()[0]["surgeon_name"].toText(), QStringLiteral("Alice Adams"));
    }

    // The import: a bundle and a file of another kind give the counts and exactly one problem; the result
    // is kept in the store, survives the start-up reload (initApp) and the page built afresh, and goes
    // when dismissed.
    void importResultOutlivesTheReloadUntilDismissed()
    {
        Rig rig;
        rig.host.savePath = rig.file("all.brcr");
        {
            // This page only produces a real bundle for the import below. The block keeps its
            // pointer from being used after the window is replaced.
            auto *page = rig.open();
            page->exportAll();
            QTRY_COMPARE(page->banner(), TemplatesTransferModal::Banner::Success);
        }
        rig.write("junk.json", R"({"hello": "world"})");
        rig.host.openPaths = {rig.file("all.brcr"), rig.file("junk.json")};
        store::LifecyclePorts lp = bc::test::testLifecyclePorts();
        lp.initDB = [](const db::VaultRequest &) {}; // the memory vault stays open
        QHash<QString, QString> local;
        // A missing key gives no value at all, which is different from a key stored with an empty
        // text. The map is declared before the lifecycle object that reaches it through these
        // functions.
        lp.readLocal = [&](const QString &k) { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        lp.writeLocal = [&](const QString &k, const QString &v) { local.insert(k, v); };
        lp.removeLocal = [&](const QString &k) { local.remove(k); };
        store::AppLifecycle life(*rig.services, lp);
        // Has to be in place before the next open(), so that the page's reload runs the real
        // initApp() instead of the Rig's short one.
        rig.hooks.reload = [&] {
            ++rig.reloads;
            life.initApp();
        };
        // Deletes the first page together with its window and gives open() a window without a
        // layout.
        rig.window = std::make_unique<QWidget>();
        auto *page = rig.open();
        QVERIFY(!page->resultBox());
        page->importFiles();
        QTRY_COMPARE(rig.reloads, 1);
        QTRY_VERIFY(page->resultBox());
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::None);
        const auto result = rig.services->state().templateImportResult;
        QVERIFY(result);
        // Only the sum is checked: both procedures of the bundle must be accounted for, whether as
        // new or as updated. The junk file adds nothing to it.
        QCOMPARE(result->imported + result->updated, 2);
        QCOMPARE(result->errors, QStringList{"Skipped: not a template backup or procedure catalog file"});

        // The page as the root builds it again after the reload.
        rig.window = std::make_unique<QWidget>();
        // This page never ran an import, so a result box on it can only come from the store.
        page = rig.open();
        QVERIFY(page->resultBox());
        QVERIFY(page->texts().contains(QStringLiteral("Import finished with 1 problem")));
        QVERIFY(page->texts().contains(QStringLiteral("Skipped (1)")));
        QVERIFY(page->texts().contains(QStringLiteral("• Skipped: not a template backup or procedure catalog file")));
        QVERIFY(page->texts().contains(QStringLiteral("Existing procedures updated")));
        // The seeded vault has no annotations, and the page leaves that row out.
        QVERIFY(!page->texts().contains(QStringLiteral("Annotations restored")));
        auto *dismiss = page->button(QStringLiteral("Dismiss"));
        QVERIFY(dismiss);
        QCOMPARE(dismiss->toolTip(), QStringLiteral("Dismiss"));
        QTest::mouseClick(dismiss, Qt::LeftButton);
        // The store is cleared during the click itself, while the box goes a little later through
        // the event loop, hence the waiting check below it.
        QVERIFY(!rig.services->state().templateImportResult);
        QTRY_VERIFY(!page->resultBox());

        // No pick: the banner goes and nothing is cleared or reloaded.
        rig.host.openPaths.clear();
        page->importFiles();
        QCOMPARE(page->banner(), TemplatesTransferModal::Banner::None);
        QCOMPARE(rig.reloads, 1);
    }

    // A contributions file: its procedure through the template engine, its other items through the copy
    // importer, a failing item named in the problems.
    void contributionsFileIsUnpacked()
    {
        Rig rig;
        // One item for each path: a procedure with a full bundle inside, a surgeon the copy
        // importer accepts, and a customSection that the Rig's hook refuses.
        const QByteArray text = R"({
  "format": "bramblecrest.contributions", "version": 1, "exportedAt": "2026-01-01T00:00:00.000Z",
  "workspace": {"id": "ws-1", "name": "Ortho"},
  "items": [
    {"entity": "procedure", "label": "Hip Scope", "publishedAt": "x",
     "bundle": {"version": "1.0", "app": "Bramblecrest", "exported_at": "x",
                "procedures": [{"id": "hip_scope", "name": "Hip Scope", "subspecialty_name": "Joints", "surgeon_data": []}]}},
    {"entity": "surgeon", "label": "Carol", "publishedAt": "x", "bundle": {"kind": "surgeon"}},
    {"entity": "customSection", "label": "Reading list", "publishedAt": "x", "bundle": {"kind": "customSection"}}
  ]})";
        rig.write("mine.bcbundle", text);
        rig.host.openPaths = {rig.file("mine.bcbundle")};
        auto *page = rig.open();
        page->importFiles();
        // One reload for the whole file, not one for each item.
        QTRY_COMPARE(rig.reloads, 1);
        // The items come in the order of the file. The procedure is missing because it takes the
        // other path, and the refused section is there because the hook notes it before it throws.
        QCOMPARE(rig.copied, (QStringList{"surgeon", "customSection"}));
        bool found = false;
        // Looks in the vault and not in the store, so it proves that the procedure was really
        // saved.
        for (const auto &p : db::getProcedures())
            found = found || p.name == QLatin1String("Hip Scope");
        QVERIFY(found);
        const auto result = rig.services->state().templateImportResult;
        QVERIFY(result);
        QCOMPARE(result->imported, 1); // the procedure; the copy importer's items are not procedures
        QCOMPARE(result->errors, QStringList{"\"Reading list\": That section is locked."});
    }

    // The chooser: whole sections, hand-picked pages, everything; the backdrop and the close button;
    // a failed export closes the chooser and shows in the page's banner.
    void notesChooserModes()
    {
        Rig rig;
        auto *page = rig.open();
        QVERIFY(page->button(QStringLiteral("↓ Export Notes (.docx)"))->isEnabled());
        QVERIFY(!page->texts().contains(QStringLiteral("No note sections yet — create some in the Notes view first.")));

        // Sections: all chosen at first; one unticked.
        page->openNotesChooser();
        // The pointer holds for this opening only. After the chooser has closed it must be fetched
        // again.
        ExportNotesModal *notes = page->notesChooser();
        QVERIFY(notes);
        QCOMPARE(notes->subtitleText(), QStringLiteral("What would you like to export?"));
        QCOMPARE(notes->button(QStringLiteral("↓ Export everything"))->accessibleDescription(),
                 QStringLiteral("Export all 2 sections and 2 pages as a single Word document."));
        QTest::mouseClick(notes->button(QStringLiteral("Export entire sections")), Qt::LeftButton);
        QCOMPARE(notes->mode(), ExportNotesModal::Mode::Sections);
        QCOMPARE(notes->subtitleText(), QStringLiteral("Choose which sections to export"));
        QVERIFY(notes->labelTexts().contains(QStringLiteral("2 of 2 selected")));
        // This is the count beside the empty section, which is offered for export all the same.
        QVERIFY(notes->labelTexts().contains(QStringLiteral("0 pages")));
        QVERIFY(notes->button(QStringLiteral("Deselect All")));
        QVERIFY(notes->button(QStringLiteral("↓ Export 2 sections"))->isEnabled());
        notes->checkBox(QStringLiteral("Empty Section"))->click();
        QVERIFY(notes->labelTexts().contains(QStringLiteral("1 of 2 selected")));
        // The button offers Select All as soon as one section is unticked, and Deselect All only
        // when none is.
        QVERIFY(notes->button(QStringLiteral("Select All")));
        notes->button(QStringLiteral("Select All"))->click();
        notes->button(QStringLiteral("Deselect All"))->click();
        // Selecting all and then deselecting all leaves 0 of 2, and an export of nothing is not
        // allowed.
        QVERIFY(!notes->button(QStringLiteral("↓ Export 0 sections"))->isEnabled());
        notes->checkBox(QStringLiteral("Hip Ideas"))->click();
        notes->button(QStringLiteral("↓ Export 1 section"))->click();
        // Waits for the chooser to go before looking at what the hook received, since the export
        // runs through a coroutine.
        QTRY_VERIFY(!page->notesChooser());
        QCOMPARE(names(rig.exportedSections), QStringList{"Hip Ideas"});
        // A chosen section brings all its pages, the untitled one included.
        QCOMPARE(ids(rig.exportedPages), (QStringList{"np_1", "np_2"}));

        // Pages: nothing chosen at first; a section's toggle; an untitled page; a section without pages.
        page->openNotesChooser();
        notes = page->notesChooser();
        notes->button(QStringLiteral("Export specific pages"))->click();
        QCOMPARE(notes->subtitleText(), QStringLiteral("Choose individual pages to export"));
        // The empty title is shown as Untitled, and the empty section adds no box of its own.
        QCOMPARE(notes->checkBoxTexts(), (QStringList{"Implant choice", "Untitled"}));
        QVERIFY(notes->labelTexts().contains(QStringLiteral("HIP IDEAS")));
        QVERIFY(notes->labelTexts().contains(QStringLiteral("No pages")));
        QVERIFY(!notes->button(QStringLiteral("↓ Export 0 pages"))->isEnabled());
        notes->button(QStringLiteral("Select all"))->click();
        QVERIFY(notes->button(QStringLiteral("Deselect section")));
        QVERIFY(notes->button(QStringLiteral("↓ Export 2 pages")));
        notes->checkBox(QStringLiteral("Implant choice"))->click();
        // Unticking one of the two pages turns the section's button back from "Deselect section"
        // to "Select all".
        QVERIFY(notes->button(QStringLiteral("Select all")));
        notes->button(QStringLiteral("← Back"))->click();
        QCOMPARE(notes->mode(), ExportNotesModal::Mode::Choose);
        notes->button(QStringLiteral("Export specific pages"))->click();
        // Going back must have dropped the earlier choice. Untitled was still ticked at that
        // point, so if it had been kept, this click would untick it and the button would read 0
        // pages instead of 1.
        notes->checkBox(QStringLiteral("Untitled"))->click();
        notes->button(QStringLiteral("↓ Export 1 page"))->click();
        QTRY_VERIFY(!page->notesChooser());
        // The empty section is not passed along: only the section that holds the chosen page is.
        QCOMPARE(names(rig.exportedSections), QStringList{"Hip Ideas"});
        QCOMPARE(ids(rig.exportedPages), QStringList{"np_2"});

        // Everything, failing: the chooser closes and the page says why.
        rig.notesFailure = QStringLiteral("Could not write the file");
        page->openNotesChooser();
        page->notesChooser()->button(QStringLiteral("↓ Export everything"))->click();
        QTRY_VERIFY(!page->notesChooser());
        // The hook keeps its arguments before it throws, so the full list can be checked although
        // the export failed. Unlike the page export, this one includes the empty section.
        QCOMPARE(names(rig.exportedSections), (QStringList{"Hip Ideas", "Empty Section"}));
        QCOMPARE(page->bannerText(), QStringLiteral("Export failed: Could not write the file"));

        // The close button and a press on the backdrop close it without exporting.
        rig.exportedSections.clear();
        page->openNotesChooser();
        page->notesChooser()->button(QStringLiteral("Close"))->click();
        QTRY_VERIFY(!page->notesChooser());
        page->openNotesChooser();
        // The point lies near the corner of the frame, so the press lands on the backdrop and not
        // on the chooser in its middle.
        QTest::mouseClick(page->notesChooser()->frame(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!page->notesChooser());
        QVERIFY(rig.exportedSections.isEmpty());
    }

    // Only the store's lists are emptied. The button is disabled and the hint explains why, and
    // openNotesChooser() also refuses when it is called directly, past the button.
    void withoutNoteSectionsTheNotesButtonWaits()
    {
        Rig rig;
        rig.services->store.set([](store::StoreState &st) {
            st.noteSections = store::emptyList<db::NoteSection>();
            st.notePages = store::emptyList<db::NotePage>();
        });
        auto *page = rig.open();
        QVERIFY(!page->button(QStringLiteral("↓ Export Notes (.docx)"))->isEnabled());
        QVERIFY(page->texts().contains(QStringLiteral("No note sections yet — create some in the Notes view first.")));
        page->openNotesChooser();
        QVERIFY(!page->notesChooser());
    }

    // A file dialog's button shows only when its dialog is registered, and opens it with nothing chosen.
    void registeredDialogsOnly()
    {
        Rig rig;
        QStringList opened;
        // The handler turns a request without a procedure into the text "none", so the test can
        // see that the dialog was opened with nothing chosen.
        rig.screens.addDialog(QString::fromLatin1(shell::dialogIds::print), [&](const shell::ScreenContext &, const shell::DialogRequest &r) {
            opened << QStringLiteral("print:%1").arg(r.procId.value_or(QStringLiteral("none")));
        });
        auto *page = rig.open();
        QVERIFY(!page->button(QStringLiteral("↓ Export Word Document")));
        QVERIFY(!page->button(QStringLiteral("↓ Export Surgeon Profiles")));
        QVERIFY(!page->button(QStringLiteral("↓ Export Template JSON")));
        // With neither of its dialogs registered, the surgeon profiles heading is left out along
        // with the button.
        QVERIFY(!page->texts().contains(QStringLiteral("Surgeon Profiles")));
        QTest::mouseClick(page->button(QStringLiteral("Print OR Checklist")), Qt::LeftButton);
        QCOMPARE(opened, QStringList{"print:none"});
        QVERIFY(page->texts().contains(QStringLiteral("2 procedures")));
        QVERIFY(page->texts().contains(QStringLiteral("About the Template Format")));
    }

    // Fills the page as far as it goes and saves six pictures: the page in two themes at two sizes
    // each, and the notes chooser once in each theme.
    void grabs()
    {
        Rig rig;
        // The dialogs do nothing when opened; registering them is enough to make their buttons
        // appear.
        for (const char *id : {shell::dialogIds::cardExport, shell::dialogIds::print, shell::dialogIds::surgeonProfilesExport,
                               shell::dialogIds::surgeonProfilesImport, shell::dialogIds::procedureTemplateExport,
                               shell::dialogIds::procedureTemplateImport})
            rig.screens.addDialog(QString::fromLatin1(id), [](const shell::ScreenContext &, const shell::DialogRequest &) {});
        TemplateImportResult result;
        result.imported = 3;
        result.updated = 1;
        result.annotations = 2;
        result.errors = {"Skipped: not a template backup or procedure catalog file"};
        // Set before the page is built, so the result box is there from the first picture on.
        rig.services->nav.setTemplateImportResult(std::make_shared<const TemplateImportResult>(result));
        // The researched catalogue's panel in its slot, as the program places it.
        rig.hooks.catalogPanel = [&rig](const shell::ScreenContext &c) {
            demo::ResearchedPanelPorts ports;
            // The lambda captures nothing, so the coroutine has no captured state that could be
            // gone when it runs.
            ports.listCards = []() -> QCoro::Task<QList<demo::ResearchedCard>> {
                QList<demo::ResearchedCard> cards;
                for (int i = 0; i < 42; ++i)
                    cards << demo::ResearchedCard{QStringLiteral("rc-%1").arg(i), QStringLiteral("Card %1").arg(i), "Knee"};
                co_return cards;
            };
            // The slot's function keeps a plain pointer to the panel, so it may be called only
            // while the panel is alive.
            auto *panel = new demo::ResearchedCatalogPanel(rig.services->store, ports, c.window);
            return CatalogPanelSlot{panel, [panel](bool busy) { panel->setBusy(busy); }};
        };
        auto *page = rig.open();
        page->exportAll(); // cancelled: nothing shown
        // The cancelled export has to be over before exportOne() runs; otherwise its ending could
        // remove the error banner that the pictures are meant to show.
        QTRY_COMPARE(page->banner(), TemplatesTransferModal::Banner::None);
        page->exportOne(); // nothing chosen: the error banner
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            applyTheme(rig.window.get(), mode);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                rig.window->resize(size);
                // Gives the event loop time to lay out and paint the window at its new size before
                // it is grabbed.
                QTest::qWait(30);
                // The name holds theme and size, for example templates_page_dark_1920x1080, so no
                // picture overwrites another.
                test::grabToPng(rig.window.get(), QStringLiteral("templates_page_%1_%2x%3")
                                                      .arg(mode == theme::Mode::Dark ? "dark" : "light")
                                                      .arg(size.width())
                                                      .arg(size.height()));
            }
            // Back to the small size after the 1920 by 1080 round, so the chooser is grabbed at
            // the same size in both themes.
            rig.window->resize(1024, 700);
            page->openNotesChooser();
            page->notesChooser()->button(QStringLiteral("Export specific pages"))->click();
            QTest::qWait(30);
            test::grabToPng(rig.window.get(), QStringLiteral("templates_notes_%1").arg(mode == theme::Mode::Dark ? "dark" : "light"));
            page->notesChooser()->close();
            // Without this wait the chooser could still cover the page in the pictures of the next
            // theme.
            QTRY_VERIFY(!page->notesChooser());
        }
        // Mode, palette and style sheet belong to the whole program, so they are put back and do
        // not carry over to whatever runs next.
        applyTheme(rig.window.get(), theme::Mode::Light);
    }
};

// Supplies the program's entry point for this test class. The moc file is included below because a
// class with Q_OBJECT in a .cpp file needs its generated code in the same file.
BC_QTEST_MAIN(TemplatesPageTest)
#include "templatesPageTest.moc"
