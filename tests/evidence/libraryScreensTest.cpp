// The evidence and video libraries on a real vault: the index's counters, search and collapsed
// groups, custom sections made, renamed in place and deleted after the question, a procedure page
// whose add keeps what the card's tab added meanwhile, a paper opened from its cloud copy, a section's
// video links, and grabs in both themes at two window sizes.
#include "store/cardFixture.h"
#include "store/scriptedDialogs.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "core/theme.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/sectionRepo.h"
#include "card/ui/documentPreview.h"
#include "evidence/libraryActions.h"
#include "evidence/ui/evidenceLibraryPage.h"
#include "evidence/ui/libraryHome.h"
#include "evidence/ui/libraryScreens.h"
#include "evidence/ui/librarySidebarPanel.h"
#include "evidence/ui/videoLibraryPage.h"
#include "media/documentFixtures.h"
#include "media/mediaStorage.h"
#include "media/mediaUrl.h"
#include "media/settingsMediaActions.h"
#include "media/ui/docxViewer.h"
#include "shell/ui/contextMenu.h"
#include "store/saveActions.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabBar>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::evidence;

namespace {

// Gives the store fixture an empty TestBody, so it can be created as a plain object here. SetUp
// and TearDown then have no runner to call them; init() and cleanup() do it by hand.
struct Fixture : bc::test::CardStoreTest {
    void TestBody() override {}
};

// Turns each single quote into a double one before parsing, so "[{'title':'A'}]" reads as ordinary
// JSON. A text passed here can therefore hold no apostrophe, and malformed JSON gives an empty
// array rather than an error.
QJsonArray arr(const char *json) { return QJsonDocument::fromJson(QByteArray(json).replace('\'', '"')).array(); }

// Lets queued work finish without waiting for time to pass. One event can post another, hence
// twelve rounds. Deferred deletions are sent explicitly, because processEvents() alone does not
// deliver those posted outside a running event loop. Work that may take longer is awaited with
// QTRY_ macros instead.
void settle()
{
    for (int i = 0; i < 12; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

// Drives real library screens over a fresh vault for each test slot. Tests change state through
// the widgets, the navigation service or the database, then check the widgets, the store state and
// the stored rows. QtTest runs init() before each slot and cleanup() after it, so nothing built
// here carries over.
class LibraryScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Fixture> fixture;
    // Stands in for the dialogs: it replies from `answers` and records each question in `calls` as
    // "confirm|title|text".
    std::unique_ptr<bc::test::ScriptedDialogs> dialogs;
    // Built from the fixture's services, as `library` is, so both have to be gone before the
    // fixture is torn down.
    std::unique_ptr<media::SettingsMediaActions> media;
    std::unique_ptr<LibraryActions> library;
    std::unique_ptr<QWidget> window;
    // Owned by `window` through Qt parenting. It is set by show() and stays null in the sidebar
    // test, which builds its own window.
    LibraryScreen *screen = nullptr;

    store::StoreServices &services() { return *fixture->services; }
    // Builds a library screen of the given kind in a new window and returns once its index has
    // loaded. Rows the index should show from the start are best written before this call. It can
    // be called again within one test.
    void show(LibraryKind kind)
    {
        // The assignment destroys a window left from an earlier call together with its screen,
        // which is how one test can show both kinds in turn.
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        LibraryHooks hooks;
        // Only the procedure named "TKA" gets reference counts; all others get zeros. This lets
        // the index test check both a shown count and a hidden one.
        hooks.referenceCounts = [](const QString &name) { return name == "TKA" ? ReferenceCounts{2, 1, 3} : ReferenceCounts{}; };
        // Answers auto-cite with a fixed reference and no network, echoing the typed text as the
        // URL. The text is taken by value so the coroutine frame owns its copy.
        hooks.citation = [](QString text) -> QCoro::Task<CitationResult> {
            EvidenceReference r;
            r.title = QStringLiteral("Cemented versus uncemented fixation");
            r.authors = QStringLiteral("Heron A");
            r.year = QStringLiteral("2021");
            r.url = text;
            co_return CitationResult{r, false};
        };
        screen = new LibraryScreen(kind, LibraryGroups{services().store, services().nav, services().structure, *media, *library, {}, hooks},
                                   window.get());
        layout->addWidget(screen);
        window->resize(1200, 900);
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The index loads asynchronously, so wait for its flag first; settle() then runs whatever
        // the end of loading has queued.
        QTRY_VERIFY(!screen->home()->loading());
        settle();
    }
    LibraryHome *home() const { return screen->home(); }
    // Null while the index is showing, and also when the screen holds the other kind of page, so
    // tests check the result before using it.
    EvidenceLibraryPage *evidencePage() const { return qobject_cast<EvidenceLibraryPage *>(screen->page()); }
    VideoLibraryPage *videoPage() const { return qobject_cast<VideoLibraryPage *>(screen->page()); }
    // Searches the window's descendants, so the menu must be parented somewhere below the window.
    // Null when there is none.
    shell::ContextMenu *menu() const { return window->findChild<shell::ContextMenu *>(); }
    // Clicks the first menu row whose text contains the label, and fails the test if no row does.
    // A partial match is enough, so the label need not repeat an icon or other text in the row.
    void chooseInMenu(const QString &label)
    {
        QVERIFY(menu());
        for (QPushButton *b : menu()->actionButtons())
            if (b->text().contains(label)) {
                // Return straight after settling: the click may close the menu, and settle()
                // delivers deferred deletions, so the remaining button pointers must not be
                // touched.
                b->click();
                settle();
                return;
            }
        QFAIL(qPrintable("no menu row " + label));
    }
    // An empty string means that no notice is set.
    QString notice() const { return fixture->state().uploadNotice ? fixture->state().uploadNotice->message : QString(); }

private slots:
    // Sets up the vault first, then the helpers that use its services. The knee specialty with TKA
    // and UKA comes from the base fixture; a hip specialty with one procedure is added here so the
    // index has two groups.
    void init()
    {
        fixture = std::make_unique<Fixture>();
        fixture->SetUp();
        db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
        db::createProcedure({QStringLiteral("tha"), QStringLiteral("hip"), QStringLiteral("Total Hip"), {}});
        // The rows above were written straight to the database, so the lists in the store are read
        // again by hand; the screens take their groups from the store.
        services().store.set([](store::StoreState &s) {
            s.subspecialties = bc::test::CardStoreTest::listOf(db::getSubspecialties());
            s.procedures = bc::test::CardStoreTest::listOf(db::getProcedures());
        });
        dialogs = std::make_unique<bc::test::ScriptedDialogs>();
        media = std::make_unique<media::SettingsMediaActions>(services());
        library = std::make_unique<LibraryActions>(services());
    }
    void cleanup()
    {
        // Teardown runs opposite to init(). The window goes first, and settling then runs pending
        // deletions while the services they may use still exist. The fixture goes last because
        // everything else was built on it.
        window.reset();
        settle();
        library.reset();
        media.reset();
        dialogs.reset();
        fixture->TearDown();
        fixture.reset();
    }

    // A specialty name with "&" shows as written, not as a keyboard mnemonic.
    void ampersandInASpecialtyNameIsShownLiterally()
    {
        // Added after init() filled the store, so both lists have to be read again below before a
        // screen can show the new group.
        db::createSubspecialty({QStringLiteral("foot"), QStringLiteral("Foot & Ankle"), 2});
        db::createProcedure({QStringLiteral("bunion"), QStringLiteral("foot"), QStringLiteral("Bunionectomy"), {}});
        services().store.set([](store::StoreState &s) {
            s.subspecialties = bc::test::CardStoreTest::listOf(db::getSubspecialties());
            s.procedures = bc::test::CardStoreTest::listOf(db::getProcedures());
        });
        // Both kinds of library are checked, each in its own window.
        for (const LibraryKind kind : {LibraryKind::Evidence, LibraryKind::Video}) {
            show(kind);
            QPushButton *header = home()->groupToggle(QStringLiteral("Foot & Ankle"));
            QVERIFY(header);
            // Qt buttons read a single "&" as the mark of a shortcut letter and draw "&&" as one
            // "&". The button text must therefore be doubled, while the accessible name, compared
            // next, keeps the plain spelling.
            QVERIFY2(header->text().contains(QStringLiteral("Foot && Ankle")), qPrintable(header->text()));
            QCOMPARE(header->accessibleName(), QStringLiteral("Foot & Ankle"));
        }
    }

    void indexCountsSearchesAndOpensCollapsedGroups()
    {
        db::SharedContent tka;
        // Three entries, of which B has no level. They give the "3" in the first counter, the "3
        // refs" on the card and the "References (3)" tab title.
        tka.evidence = arr("[{'title':'A','level':'Level I'},{'title':'B'},{'title':'C','level':'RCT'}]");
        db::upsertSharedContent(QStringLiteral("tka"), tka);
        show(LibraryKind::Evidence);
        QCOMPARE(home()->counter(0)->text(), QStringLiteral("3"));
        QCOMPARE(home()->counter(1)->text(), QStringLiteral("0"));
        QCOMPARE(home()->counter(2)->text(), QStringLiteral("1"));
        QCOMPARE(home()->counter(0)->accessibleName(), QStringLiteral("References: 3"));
        QCOMPARE(home()->groupNames(), (QStringList{"Knee", "Hip"}));
        // procedureNames() covers only the rows of open groups, so an empty list here means that
        // nothing is expanded yet.
        QVERIFY2(home()->procedureNames().isEmpty(), "groups start collapsed");
        QVERIFY(home()->groupToggle("Knee")->text().contains("2 procedures"));

        home()->groupToggle("Knee")->click();
        settle();
        // A procedure without content is listed too.
        QCOMPARE(home()->procedureNames(), (QStringList{"TKA", "UKA"}));
        QString texts;
        // Only visible labels are collected, so a text that exists but is hidden cannot satisfy
        // the checks below.
        for (QLabel *l : home()->findChildren<QLabel *>())
            if (l->isVisible())
                texts += l->text() + u'\n';
        // "2 key papers" and "1 textbook reading" come from the {2, 1, 3} returned by the hook in
        // show(), while "Level I" and "RCT" come from entries A and C. "0 files" shows that the
        // file count, unlike the reference counts, is displayed at zero.
        for (const char *shown : {"3 refs", "0 files", "2 key papers", "1 textbook reading", "Level I", "RCT"})
            QVERIFY2(texts.contains(QLatin1String(shown)), shown);
        QVERIFY2(!texts.contains("0 recommended"), "reference counts show only when above 0");

        // The search ignores case: "uk" finds UKA but not TKA. The hip group has no match and
        // disappears, while the knee group stays with its one matching row.
        QTest::keyClicks(home()->searchBox(), "uk");
        settle();
        QCOMPARE(home()->groupNames(), QStringList{"Knee"});
        QCOMPARE(home()->procedureNames(), QStringList{"UKA"});
        // The counters never follow the search.
        QCOMPARE(home()->counter(0)->text(), QStringLiteral("3"));
        home()->searchBox()->setText("zzz");
        settle();
        QVERIFY(home()->emptyTitle());
        QCOMPARE(home()->emptyTitle()->text(), QStringLiteral("No matching procedures"));

        // A card opens its page; "← All Library" comes back to the index.
        home()->searchBox()->clear();
        settle();
        // The page is opened through the navigation service instead of a click on a card. The
        // screen follows the selected id, so going back must both remove the page and clear that
        // id.
        services().nav.setSelectedEvidenceProc(QStringLiteral("tka"));
        settle();
        QVERIFY(evidencePage());
        QCOMPARE(evidencePage()->breadcrumb()->text(), QStringLiteral("Knee › TKA"));
        QCOMPARE(evidencePage()->tabs()->tabText(2), QStringLiteral("References (3)"));
        evidencePage()->backButton()->click();
        settle();
        QVERIFY(!screen->page());
        QVERIFY(!fixture->state().selectedEvidenceProcId);
    }

    void sectionsAreMadeRenamedInPlaceAndDeletedAfterTheQuestion()
    {
        show(LibraryKind::Evidence);
        home()->newSectionButton()->click();
        QVERIFY(home()->newSectionBox());
        // The spaces at both ends are deliberate: the section must be saved under the trimmed
        // name.
        QTest::keyClicks(home()->newSectionBox(), "  Trauma reading ");
        QTest::keyClick(home()->newSectionBox(), Qt::Key_Return);
        // The section list is refreshed asynchronously after Enter, so the check retries. The
        // input box must be gone by then.
        QTRY_COMPARE(home()->sectionNames(), QStringList{"Trauma reading"});
        QVERIFY(!home()->newSectionBox());
        // The section was made through the screen, so its id is read from the database.
        const QString id = db::getCustomSections().first().id;

        // Escape leaves the name; Enter saves the trimmed text.
        home()->startRename(id);
        QVERIFY(home()->renameBox());
        home()->renameBox()->setText("Other");
        QTest::keyClick(home()->renameBox(), Qt::Key_Escape);
        settle();
        QVERIFY(!home()->renameBox());
        // Checked in the database rather than on the screen, so a rename that was stored but not
        // yet drawn would be caught.
        QCOMPARE(db::getCustomSections().first().name, QStringLiteral("Trauma reading"));
        home()->startRename(id);
        home()->renameBox()->setText("  Fracture papers ");
        QTest::keyClick(home()->renameBox(), Qt::Key_Return);
        settle();
        QCOMPARE(db::getCustomSections().first().name, QStringLiteral("Fracture papers"));
        QTRY_COMPARE(home()->sectionNames(), QStringList{"Fracture papers"});

        // Delete asks first: "no" keeps it, "yes" deletes it.
        home()->openSectionMenu(id, window->mapToGlobal(QPoint(100, 100)));
        chooseInMenu("Delete Section");
        // No answer has been scripted yet, which counts as "no", so the question is recorded and
        // the section stays.
        QCOMPARE(dialogs->calls.last(), QStringLiteral("confirm|Confirm|Delete section \"Fracture papers\" and all its evidence?"));
        QCOMPARE(db::getCustomSections().size(), 1);
        // One "yes" for the next question. The menu has to be opened again, as the earlier choice
        // used it up.
        dialogs->answers = {true};
        home()->openSectionMenu(id, window->mapToGlobal(QPoint(100, 100)));
        chooseInMenu("Delete Section");
        QVERIFY(db::getCustomSections().isEmpty());
        QTRY_VERIFY(home()->sectionNames().isEmpty());
    }

    // Two editors work on the same evidence list: the open card and the library page. An add must
    // extend what is stored at that moment, and a delete must not remove an entry that has changed
    // since the page read it.
    void aProcedurePageAddKeepsWhatTheCardAddedMeanwhile()
    {
        fixture->open(); // the card of TKA is open too
        show(LibraryKind::Evidence);
        services().nav.setSelectedEvidenceProc(QStringLiteral("tka"));
        settle();
        EvidenceLibraryPage *page = evidencePage();
        QVERIFY(page);
        QCOMPARE(page->emptyText(), QStringLiteral("No key papers or textbook chapters are listed for this procedure"));

        // Auto-cite fills the form on the References tab.
        QTest::keyClicks(page->citeInput(), "https://pubmed.ncbi.nlm.nih.gov/123/");
        // The fetch ends in the citation hook from show(), whose title is expected in the form.
        // The hook is a coroutine, so the form's appearance is awaited.
        page->fetchButton()->click();
        QTRY_VERIFY(page->form()->isVisible());
        QCOMPARE(page->tabs()->currentIndex(), 2);
        QCOMPARE(page->formHeading()->text(), QStringLiteral("New Reference"));
        QCOMPARE(page->titleField()->text(), QStringLiteral("Cemented versus uncemented fixation"));
        QVERIFY(!page->citeNotice()->isVisible());

        // The card's tab adds a reference while the form is open: both are kept.
        QVERIFY(services().save.saveSharedField(QStringLiteral("evidence"), arr("[{'id':5,'title':'From the card'}]")));
        page->formSubmit()->click();
        settle();
        QCOMPARE(page->referenceTitles(), (QStringList{"From the card", "Cemented versus uncemented fixation"}));
        QCOMPARE(page->tabs()->tabText(2), QStringLiteral("References (2)"));

        // Delete asks with the title; an entry changed elsewhere meanwhile is left alone with the notice.
        dialogs->answers = {true};
        // There is deliberately no settle() after this save, so the page still holds the old first
        // entry. The question therefore names "From the card", and after the "yes" the stored
        // entry no longer matches: both entries stay and the notice is set.
        QVERIFY(services().save.saveSharedField(QStringLiteral("evidence"),
                                                arr("[{'id':5,'title':'From the card (edited)'},{'title':'Cemented versus uncemented fixation'}]")));
        page->deleteReference(0);
        QCOMPARE(dialogs->calls.last(), QStringLiteral("confirm|Confirm|Delete reference \"From the card\"?"));
        QCOMPARE(notice(), EvidenceLibraryPage::kChangedNotDeleted);
        QCOMPARE(page->referenceTitles().size(), 2);
    }

    // A paper whose upload finished keeps only its cloud copy: on the Papers tab its name still opens
    // the full-window Word reader and "▼ Preview" the inline one, both from the cloud copy.
    void anUploadedPaperOpensFromItsCloudCopy()
    {
        const QByteArray docx = bc::test::makeDocx(bc::test::para(QStringLiteral("Femoral rotation landmarks")));
        // Replaces storage access with local functions. The signed URL is only a made-up text, as
        // fetch ignores it and returns the document bytes from memory.
        media::StoragePorts ports;
        ports.signedUrl = [](QString key) -> QCoro::Task<QString> {
            co_return QStringLiteral("http://127.0.0.1:9/storage/v1/object/sign/%1?token=t").arg(key);
        };
        // Captures the bytes by reference, so `docx` must outlive the ports. It does, because the
        // guard below is declared later and so resets the ports before `docx` is destroyed.
        ports.fetch = [&docx](QString) -> QCoro::Task<std::optional<QByteArray>> { co_return docx; };
        // Start with empty caches, so that a URL or file kept by another test cannot stand in for
        // this download.
        media::clearSignedUrlCache();
        media::clearMediaBytesCache();
        media::setStoragePorts(ports);
        // Runs on every way out, including the early return of a failed check, so the replaced
        // ports and cached bytes do not reach later tests.
        const auto restore = qScopeGuard([] {
            media::setStoragePorts({});
            media::clearSignedUrlCache();
            media::clearMediaBytesCache();
        });
        // The local path is empty and the last value is the storage key, so the cloud copy is the
        // only source. The page drops the leading digits and underscore of the file name, which is
        // why the buttons below say "Rotation.docx".
        db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), QString(), "1700000000000_Rotation.docx",
                      QStringLiteral("evidence"), QStringLiteral("u1/tka/evidence/rotation.docx")});
        show(LibraryKind::Evidence);
        services().nav.setSelectedEvidenceProc(QStringLiteral("tka"));
        settle();
        EvidenceLibraryPage *page = evidencePage();
        QVERIFY(page);
        page->tabs()->setCurrentIndex(1);
        settle();
        // Finds a visible button by its exact accessible name, so "Rotation.docx" does not also
        // match "Preview Rotation.docx". It searches afresh on each call and returns null when
        // there is none.
        const auto button = [&](const QString &name) -> QPushButton * {
            for (QPushButton *b : page->findChildren<QPushButton *>())
                if (b->accessibleName() == name && b->isVisible())
                    return b;
            return nullptr;
        };
        QTRY_VERIFY(button(QStringLiteral("Preview Rotation.docx")));
        button(QStringLiteral("Preview Rotation.docx"))->click();
        auto *inlineReader = page->findChild<media::DocxViewer *>();
        QVERIFY(inlineReader);
        // The reader exists as soon as the button is clicked, but its pages arrive later; wait for
        // one before reading the text.
        QTRY_VERIFY(inlineReader->pageCount() > 0);
        QVERIFY(inlineReader->documentText().contains(QStringLiteral("Femoral rotation")));

        QVERIFY(button(QStringLiteral("Rotation.docx")));
        button(QStringLiteral("Rotation.docx"))->click();
        // Searched from the window, not from the page, because this reader covers the full window.
        auto *preview = window->findChild<card::DocumentPreview *>();
        QVERIFY(preview);
        QVERIFY(preview->docxViewer());
        QTRY_VERIFY(preview->docxViewer()->pageCount() > 0);
        preview->close();
        settle();
    }

    void aVideoSectionKeepsItsLinks()
    {
        // The second argument makes this a video section; the evidence tests leave it out.
        const QString id = services().structure.addCustomSection("Clips", "video");
        show(LibraryKind::Video);
        QCOMPARE(home()->sectionNames(), QStringList{"Clips"});
        services().nav.setSelectedVideoCustomSection(id);
        settle();
        VideoLibraryPage *page = videoPage();
        QVERIFY(page);
        QCOMPARE(page->heading()->text(), QStringLiteral("Clips"));
        QCOMPARE(page->uploadsEmptyText(), QStringLiteral("No video files uploaded yet."));
        // Both boxes are still empty, so this call must only show the problem text. The single
        // stored link checked at the end proves that it saved nothing.
        page->addLink();
        QCOMPARE(page->linkProblem()->text(), QStringLiteral("Please enter a URL."));
        QTest::keyClicks(page->linkUrlBox(), "https://www.youtube.com/watch?v=abc");
        QTest::keyClicks(page->linkTitleBox(), "Approach");
        page->addLink();
        QCOMPARE(page->linkNames(), QStringList{"Approach"});
        QCOMPARE(db::getVideoCustomSectionContent(id).videoLinks.size(), 1);

        // The section goes while its page shows: the index returns.
        services().structure.deleteCustomSection(id);
        settle();
        QVERIFY(!screen->page());
    }

    // Tests the sidebar panel alone, without a LibraryScreen, so selections are checked in the
    // store state rather than by a page opening.
    void sidebarPanelListsSpecialtiesAndSectionsAndSelects()
    {
        // The file count in the tree comes from this database row; no file is created at the path.
        db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), "/nowhere/a.pdf", "a.pdf", QStringLiteral("evidence"),
                      std::nullopt});
        const QString id = services().structure.addCustomSection("Trauma reading");
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        auto *panel = new LibrarySidebarPanel(
            LibraryKind::Evidence, LibraryGroups{services().store, services().nav, services().structure, *media, *library, {}, {}},
            window.get());
        layout->addWidget(panel);
        window->resize(280, 600);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        settle();
        QTreeWidget *tree = panel->tree();
        // The three top rows are Knee, Hip and the custom section, in that order.
        QCOMPARE(tree->topLevelItemCount(), 3);
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("▶ Knee"));
        // Its files, then its procedures.
        QTRY_COMPARE(tree->topLevelItem(0)->text(1), QStringLiteral("1 · 2"));
        QVERIFY(!tree->topLevelItem(0)->isExpanded());
        QCOMPARE(tree->topLevelItem(2)->text(0), QStringLiteral("▶ Trauma reading"));

        // A procedure row selects the procedure's page; a section opens to "View section →".
        tree->topLevelItem(0)->setExpanded(true);
        // Emitting the tree's signal replaces a mouse click, so the test does not depend on where
        // a row is drawn.
        emit tree->itemClicked(tree->topLevelItem(0)->child(0), 0);
        QCOMPARE(fixture->state().selectedEvidenceProcId, QStringLiteral("tka"));
        emit tree->itemClicked(tree->topLevelItem(2), 0);
        settle();
        // Fetched again after settling, since the tree may have rebuilt its items and an older
        // pointer could be dangling.
        QTreeWidgetItem *section = tree->topLevelItem(2);
        QVERIFY(section->isExpanded());
        QCOMPARE(section->child(0)->text(0), QStringLiteral("View section →"));
        emit tree->itemClicked(section->child(0), 0);
        QCOMPARE(fixture->state().selectedEvidenceCustomSectionId, id);
        // Choosing a section clears the procedure chosen before, so only one of the two is
        // selected at a time.
        QVERIFY(!fixture->state().selectedEvidenceProcId);

        // The search covers sections as well as specialties: "trauma" matches neither specialty,
        // so only the section row is left.
        QTest::keyClicks(panel->searchBox(), "trauma");
        settle();
        QCOMPARE(tree->topLevelItemCount(), 1);
        QVERIFY(!bc::test::grabToPng(window.get(), "evidence-sidebar-panel").isEmpty());
    }

    // Renders the index and a procedure page in each theme and size, eight pictures in all. Only
    // an empty grab fails; the pictures are not compared with stored ones.
    void grabsInBothThemes()
    {
        db::SharedContent tka;
        tka.evidence = arr("[{'title':'Long-term survivorship of cemented knees','authors':'Heron A, Finch B','journal':'Example J',"
                           "'year':'2019','level':'Level II','notes':'<p>Ten-year <b>follow-up</b>.</p>'}]");
        db::upsertSharedContent(QStringLiteral("tka"), tka);
        services().structure.addCustomSection("Trauma reading");
        show(LibraryKind::Evidence);
        home()->groupToggle("Knee")->click();
        settle();
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // The screen is built once and changes theme while open. The mode, palette and style
            // sheet are application-wide and are set first, so that restyleThemed() works from the
            // new theme.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            widgets::restyleThemed(window.get());
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window->resize(size);
                // The previous round ended on the procedure page, so the selection is cleared to
                // bring the index back before its grab.
                services().nav.setSelectedEvidenceProc(std::nullopt);
                settle();
                // For example, "light-1024x700", which keeps each round's pictures from
                // overwriting another's.
                const QString suffix = QStringLiteral("%1-%2x%3").arg(m).arg(size.width()).arg(size.height());
                QVERIFY(!bc::test::grabToPng(window.get(), "evidence-library-" + suffix).isEmpty());
                services().nav.setSelectedEvidenceProc(QStringLiteral("tka"));
                settle();
                evidencePage()->tabs()->setCurrentIndex(2);
                settle();
                QVERIFY(!bc::test::grabToPng(window.get(), "evidence-library-page-" + suffix).isEmpty());
            }
        }
        // The theme belongs to the whole application and the loop ends in dark mode, so light is
        // put back for the tests that follow.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }

    void videoGrabsInBothThemes()
    {
        db::SharedContent tka;
        // The second link has an empty title, so the grabs also show a link that has no name of
        // its own.
        tka.video_links = arr("[{'id':1,'url':'https://www.youtube.com/watch?v=abc123','title':'Subvastus approach'},"
                              "{'id':2,'url':'https://vimeo.com/123456','title':''}]");
        db::upsertSharedContent(QStringLiteral("tka"), tka);
        db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_b"), "/nowhere/knee_case.mp4", "knee_case.mp4",
                      QStringLiteral("video"), std::nullopt});
        services().structure.addCustomSection("Approaches", "video");
        show(LibraryKind::Video);
        home()->groupToggle("Knee")->click();
        settle();
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            widgets::restyleThemed(window.get());
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window->resize(size);
                services().nav.setSelectedVideoProc(std::nullopt);
                settle();
                const QString suffix = QStringLiteral("%1-%2x%3").arg(m).arg(size.width()).arg(size.height());
                QVERIFY(!bc::test::grabToPng(window.get(), "video-library-" + suffix).isEmpty());
                services().nav.setSelectedVideoProc(QStringLiteral("tka"));
                settle();
                // The uploader id "dr_b" is shown as "B". The expected date is built from the
                // stored row's creation time, so the check holds on whatever day the test runs.
                QCOMPARE(videoPage()->uploadMeta(), QStringList{"Uploaded by B · " + usShortDate(db::getMediaForProcedure("tka").first().created_at)});
                QVERIFY(!bc::test::grabToPng(window.get(), "video-library-page-" + suffix).isEmpty());
            }
        }
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }
};

// Supplies the program's main function. The moc file included after it is needed because a class
// with Q_OBJECT is defined in this source file and not in a header.
BC_QTEST_MAIN(LibraryScreensTest)
#include "libraryScreensTest.moc"
