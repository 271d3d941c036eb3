// Search Everywhere in a window on an in-memory vault, on the fake clock: the debounce of a burst of
// keys, the quick actions under the box, the filter chips with their counts, every way of closing,
// and what choosing a row opens.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "support/qtestRegistry.h"

#include "catalogue/searchActions.h"
#include "core/clock.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "shell/ui/app.h"
#include "shell/ui/quickAddBar.h"
#include "shell/ui/screenRegistry.h"
#include "shell/ui/sidebar.h"
#include "shell/ui/searchEverywherePalette.h"
#include "store/services.h"
#include "store/slice.h"
#include "store/startup.h"
#include "support/grab.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>

using namespace bc;
using namespace bc::shell;

namespace {

// Makes a hit whose id is simply its title, so ids stay unique as long as the titles do. The
// fields that say where a hit leads, such as procId or pageId, start out unset, and paletteAnswer
// fills in those that the kind needs.
GlobalSearchHit paletteHit(const QString &type, const QString &title, const QString &subtitle = {})
{
    GlobalSearchHit h;
    h.type = type;
    h.id = title;
    h.title = title;
    h.subtitle = subtitle;
    return h;
}

// The search answers "knee" with a procedure on the steps tab, a surgeon, a note and a video; any
// other query with nothing.
GlobalSearchResults paletteAnswer(const QString &query)
{
    GlobalSearchResults r;
    // A case-sensitive prefix test on the trimmed text: "knee" and "knee tka" both get hits, while
    // "set", "open" and " zzz " get the empty result.
    if (!query.trimmed().startsWith(QLatin1String("knee")))
        return r;
    GlobalSearchHit proc = paletteHit("procedure", "Total Knee Arthroplasty", "Dr. Ada Alder · Procedure Steps");
    // These three values come back in the choosing test, as the selected procedure, the active
    // surgeon and the active tab.
    proc.procId = "tka";
    proc.surgeonId = "dr_a";
    proc.tab = "Procedure Steps";
    r.procedures.push_back(proc);
    GlobalSearchHit surgeon = paletteHit("surgeon", "Dr. Ada Alder");
    surgeon.surgeonId = "dr_a";
    r.surgeons.push_back(surgeon);
    GlobalSearchHit note = paletteHit("note", "Knee rounds", "Ward notes");
    // A note is addressed by section and page together, and the choosing test expects both in the
    // store.
    note.sectionId = "sec1";
    note.pageId = "page1";
    r.notes.push_back(note);
    GlobalSearchHit video = paletteHit("video", "Knee approach", "Total Knee Arthroplasty");
    // A video leads to its procedure, so choosing this row must set selectedVideoProcId to "tka".
    // Evidence gets no hit at all, which gives the chip test a zero count beside the ones.
    video.procId = "tka";
    r.videos.push_back(video);
    return r;
}

// The palette alone in a plain widget, without the root around it. Tests drive it through open(),
// type() and click(), move time with clock.advance(), and read the outcome from rows(), state()
// and queries.
struct PaletteRig {
    PaletteRig()
    {
        // Installed before anything else is built, so the debounce and the focus delay run on time
        // that moves only when a test advances it.
        setClock(&clock);
        db::initMemoryVault();
        db::createSubspecialty({"knee", "Knee", 10});
        db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
        db::createSurgeon({"dr_a", "Dr. Ada Alder"});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        // The store is filled by hand from the rows just written to the vault, so the lists are
        // there without running a start-up or a load.
        services->store.set([](store::StoreState &s) {
            s.subspecialties = store::makeList(std::vector{store::makeRec(db::getSubspecialties().first())});
            s.procedures = store::makeList(std::vector{store::makeRec(db::getProcedures().first())});
            s.surgeons = store::makeList(std::vector{store::makeRec(db::getSurgeons().first())});
        });
        search = std::make_unique<catalogue::SearchActions>(*services);
        // Stands in for the real search and logs the query before answering, so a test can tell
        // how many searches ran and with what exact text. The lambda holds this, so the rig has to
        // stay where it was built.
        search->search = [this](const QString &query, const GlobalSearchCorpus &) {
            queries << query;
            return paletteAnswer(query);
        };
        store::LifecyclePorts ports = bc::test::testLifecyclePorts();
        // Local settings read as absent, and writes and removals are dropped, so nothing passes
        // from one test to the next through these ports.
        ports.readLocal = [](const QString &) { return store::OptText(); };
        ports.writeLocal = [](const QString &, const QString &) {};
        ports.removeLocal = [](const QString &) {};
        life = std::make_unique<store::AppLifecycle>(*services, ports);
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        ScreenContext context{*services, life.get(), window.get(), nullptr};
        // The window is the parent and deletes the palette; the rig keeps a plain pointer that is
        // good until window.reset().
        palette = new SearchEverywherePalette(searchEverywhereGroups(context, *search), window.get());
        // There is no layout here, so the size is set by hand. Covering the whole window leaves a
        // strip beside the panel for the backdrop click.
        palette->setGeometry(window->rect());
        window->show();
        window->activateWindow();
        (void)QTest::qWaitForWindowActive(window.get());
    }
    ~PaletteRig()
    {
        // Taken down in the reverse of the build order: the window goes first because the palette
        // inside it works on the search and the services, and the services go after everything
        // that was built on them.
        window.reset();
        life.reset();
        search.reset();
        services.reset();
        db::closeAllVaults();
        // The clock member is destroyed right after this body, so the global pointer to it has to
        // be cleared here or it would dangle.
        setClock(nullptr);
    }

    // Reads the slice from the store afresh on each call, so a check made after an action sees the
    // new values. The slice must already exist, since the result is dereferenced directly.
    const catalogue::SearchState &state() const { return *store::sliceOf<catalogue::SearchState>(services->state()); }
    void open()
    {
        // Opening shows the panel at once, but the box takes the focus only after the delay, so
        // the clock is moved past it before a test goes on.
        search->setGlobalSearchOpen(true);
        clock.advance(SearchEverywherePalette::kFocusDelayMs);
    }
    // Keys go straight to the box and take no fake time. The quick actions react at once, but a
    // search needs the clock to be advanced by the debounce as well.
    void type(const QString &text) { QTest::keyClicks(palette->searchBox(), text); }
    QAbstractItemView *list() const { return palette->resultList(); }
    // The list as read aloud: one accessible text per row.
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < list()->model()->rowCount(); ++i)
            out << list()->model()->index(i, 0).data(Qt::AccessibleTextRole).toString();
        return out;
    }
    // Matches the whole accessible text and gives -1 when no row has it. Headers carry their
    // count, as in "Surgeons, 1", so they are not mistaken for a hit.
    int rowOf(const QString &text) const { return int(rows().indexOf(text)); }
    void click(int row)
    {
        // visualRect is in viewport coordinates, so the click has to go to the viewport and not to
        // the list itself. The row must exist and be scrolled into view.
        const QRect r = list()->visualRect(list()->model()->index(row, 0));
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, r.center());
    }

    // Declared first and therefore destroyed last, after the members that may still use it.
    FakeClock clock;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<catalogue::SearchActions> search;
    std::unique_ptr<store::AppLifecycle> life;
    std::unique_ptr<QWidget> window;
    SearchEverywherePalette *palette = nullptr;
    // Queries that reached the stub, in order. A search dropped before its debounce ends leaves no
    // entry.
    QStringList queries;
};

// The root with the panel registered, signed in, on the fake clock.
struct PaletteRootRig {
    PaletteRootRig()
    {
        setClock(&clock);
        db::initMemoryVault();
        db::createSubspecialty({"knee", "Knee", 10});
        db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
        db::createSurgeon({"dr_a", "Dr. Ada Alder"});
        store::StoreState initial;
        // The root gets no lifecycle object here, so the signed-in state is put in by hand before
        // it starts; the test then expects the gate to be Shell.
        initial.isAuthenticated = true;
        // Cleared outright so the root begins with no card open. The quick add test relies on this
        // and later chooses a procedure itself.
        initial.selectedProcId = std::nullopt;
        initial.authUser = store::makeRec(store::AuthUser{"acc", "ada@example.org", "Ada Alder", "Attending surgeon"});
        initial.subspecialties = store::makeList(std::vector{store::makeRec(db::getSubspecialties().first())});
        initial.procedures = store::makeList(std::vector{store::makeRec(db::getProcedures().first())});
        initial.surgeons = store::makeList(std::vector{store::makeRec(db::getSurgeons().first())});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        search = std::make_unique<catalogue::SearchActions>(*services);
        search->search = [](const QString &query, const GlobalSearchCorpus &) { return paletteAnswer(query); };
        ScreenRegistry screens;
        // The panel has to be registered before the root is built, because the root is handed the
        // registry in its constructor.
        registerSearchEverywhere(screens, *search);
        window = std::make_unique<QWidget>();
        auto *l = new QVBoxLayout(window.get());
        l->setContentsMargins(0, 0, 0, 0);
        root = new App(*services, *search, nullptr, bc::test::testAppHooks(*services), screens);
        // The layout makes the window the parent of the root, so window.reset() deletes the root
        // and the palette under it; the plain root pointer is not to be used after that.
        l->addWidget(root);
        root->start();
        window->resize(1024, 700);
        window->show();
        (void)QTest::qWaitForWindowExposed(window.get());
    }
    ~PaletteRootRig()
    {
        window.reset();
        search.reset();
        services.reset();
        db::closeAllVaults();
        setClock(nullptr);
    }
    // Looked up by type under the root on each call, and null if the root holds no such panel, so
    // the root test checks it before use.
    SearchEverywherePalette *palette() const { return root->findChild<SearchEverywherePalette *>(); }

    FakeClock clock;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<catalogue::SearchActions> search;
    std::unique_ptr<QWidget> window;
    App *root = nullptr;
};

} // namespace

// Every test builds its own rig on the stack, so vault, store, clock and window start fresh and
// are gone when the test returns, for each data row too.
class SearchEverywhereTest : public QObject {
    Q_OBJECT
private slots:
    void aBurstOfKeysRunsOneSearchAndQuickActionsFilterAtOnce()
    {
        PaletteRig rig;
        QVERIFY(!rig.palette->isVisible());
        // Opened without rig.open(), which would also skip the focus delay: the panel must be seen
        // visible and still unfocused first.
        rig.search->setGlobalSearchOpen(true);
        QVERIFY(rig.palette->isVisible());
        QVERIFY(!rig.palette->searchBox()->hasFocus());
        rig.clock.advance(SearchEverywherePalette::kFocusDelayMs);
        // The fake clock fires the delay, but real focus can need a turn of the event loop, hence
        // the retry.
        QTRY_VERIFY(rig.palette->searchBox()->hasFocus());
        QCOMPARE(rig.rows(), QStringList({"Quick Actions", "New Procedure", "Export Word Document", "Print OR Checklist",
                                          "Open Settings", kPaletteStartText}));

        // Counted from the first key, the keys fall at 0, 0, 120 and 240 ms, and each restarts the
        // 300 ms wait. At 539 ms nothing has run; one more millisecond starts a single search for
        // "knee".
        rig.type("kn");
        rig.clock.advance(120);
        rig.type("e");
        rig.clock.advance(120);
        rig.type("e");
        rig.clock.advance(299);
        QCOMPARE(rig.queries, QStringList());
        rig.clock.advance(1);
        QCOMPARE(rig.queries, QStringList({"knee"}));
        // Headers read as name and count. Evidence has no hits and so no header, and the quick
        // actions are gone because none of them matches "knee".
        QCOMPARE(rig.rows(), QStringList({"Procedures, 1", "Total Knee Arthroplasty", "Surgeons, 1", "Dr. Ada Alder",
                                          "Videos, 1", "Knee approach", "Notes, 1", "Knee rounds"}));

        // "set": the quick actions follow the box at once; the search runs 300 ms after the last key.
        rig.palette->searchBox()->clear();
        rig.type("set");
        // Only the first two rows are compared, as what follows them is left open until the new
        // search has run.
        QCOMPARE(rig.rows().mid(0, 2), QStringList({"Quick Actions", "Open Settings"}));
        QVERIFY(!rig.rows().contains("New Procedure"));
        rig.clock.advance(300);
        QCOMPARE(rig.queries.last(), QStringLiteral("set"));
        // Nothing found, but an action matched: no "No results" line.
        QCOMPARE(rig.rows(), QStringList({"Quick Actions", "Open Settings"}));

        rig.palette->searchBox()->setText(" zzz ");
        rig.clock.advance(300);
        QCOMPARE(rig.queries.last(), QStringLiteral(" zzz ")); // passed as typed
        // Neither a hit nor an action matches, so the message is the one row left, and it quotes
        // the query with its spaces.
        QCOMPARE(rig.rows(), QStringList({"No results for \" zzz \"."}));
    }

    // Turning chips off changes which groups are listed but not the results behind them, so the
    // counts stay and a group returns without another search.
    void everyFilterOffShowsNoGroupButTheChipsStillCount()
    {
        PaletteRig rig;
        rig.open();
        rig.type("knee");
        rig.clock.advance(300);
        for (const SearchCategoryInfo &info : searchCategories()) {
            QPushButton *chip = rig.palette->chip(info.category);
            QVERIFY(chip->isChecked());
            QTest::mouseClick(chip, Qt::LeftButton);
        }
        const catalogue::GlobalSearchFilters off{false, false, false, false, false};
        QCOMPARE(rig.state().globalSearchFilters, off);
        // With results present but every group filtered out, the list is empty; not even the "No
        // results" line appears.
        QCOMPARE(rig.rows(), QStringList());
        QVERIFY(!rig.palette->chip(SearchCategory::Procedures)->isChecked());
        QVERIFY(rig.palette->chip(SearchCategory::Procedures)->text().endsWith(" 1"));
        QVERIFY(rig.palette->chip(SearchCategory::Evidence)->text().endsWith(" 0"));
        // toggle() emits toggled but not clicked, so the filter has to follow the chip's checked
        // state and not the mouse.
        rig.palette->chip(SearchCategory::Notes)->toggle(); // as a screen reader does
        QCOMPARE(rig.rows(), QStringList({"Notes, 1", "Knee rounds"}));
        QVERIFY(rig.palette->chip(SearchCategory::Notes)->isChecked());
        // A blank box shows no counts.
        rig.palette->searchBox()->clear();
        QCOMPARE(rig.palette->chip(SearchCategory::Procedures)->text(), QStringLiteral("☰ Procedures"));
    }

    void closingAnyWayDropsThePendingSearchAndReopensEmpty_data()
    {
        QTest::addColumn<QString>("way");
        for (const char *way : {"escape", "close button", "backdrop", "store"})
            QTest::newRow(way) << QString::fromLatin1(way);
    }
    // One search finishes and a second is left waiting, so closing has both results to clear and a
    // timer to stop. Every way of closing must end in the same state.
    void closingAnyWayDropsThePendingSearchAndReopensEmpty()
    {
        QFETCH(QString, way);
        PaletteRig rig;
        rig.open();
        rig.type("knee");
        rig.clock.advance(300);
        QVERIFY(rig.state().globalSearchResults);
        rig.type(" tka"); // pending when the panel closes
        // The names match the data rows, and "store" falls to the last branch. The backdrop click
        // lands at x = 1004 in a window 1024 wide, to the right of the panel.
        if (way == "escape")
            QTest::keyClick(rig.palette->searchBox(), Qt::Key_Escape);
        else if (way == "close button")
            QTest::mouseClick(rig.palette->closeButton(), Qt::LeftButton);
        else if (way == "backdrop")
            QTest::mouseClick(rig.palette, Qt::LeftButton, {}, QPoint(rig.window->width() - 20, 300));
        else
            rig.search->toggleGlobalSearchOpen(); // Ctrl+K and the sidebar's button
        QVERIFY(!rig.state().globalSearchOpen);
        QVERIFY(!rig.palette->isVisible());
        QCOMPARE(rig.state().globalSearchQuery, QString());
        QVERIFY(!rig.state().globalSearchResults);
        // Well past the 300 ms debounce: a timer still alive would have added "knee tka" to the
        // log by now.
        rig.clock.advance(1000);
        QCOMPARE(rig.queries, QStringList({"knee"}));

        rig.open();
        QCOMPARE(rig.palette->searchBox()->text(), QString());
        QVERIFY(rig.rows().contains(kPaletteStartText));
    }

    void aClickInsideThePanelKeepsItOpen()
    {
        PaletteRig rig;
        rig.open();
        // The click is sent to the palette and not to its panel, so the palette must tell inside
        // from outside by position: (200, 690) keeps it open.
        QTest::mouseClick(rig.palette, Qt::LeftButton, {}, QPoint(200, rig.window->height() - 10));
        QVERIFY(rig.state().globalSearchOpen);
        QCOMPARE(rig.palette->panel()->width(), SearchEverywherePalette::kPanelWidth);
    }

    // The first column is the row's accessible text, the second the screen that must be active
    // afterwards.
    void choosingARowOpensWhatItNames_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("nav");
        QTest::newRow("procedure") << "Total Knee Arthroplasty" << "procedures";
        QTest::newRow("surgeon") << "Dr. Ada Alder" << "surgeons";
        QTest::newRow("video") << "Knee approach" << "videos";
        QTest::newRow("note") << "Knee rounds" << "notes";
        QTest::newRow("quick action") << "Open Settings" << "settings";
    }
    void choosingARowOpensWhatItNames()
    {
        QFETCH(QString, row);
        QFETCH(QString, nav);
        PaletteRig rig;
        // No data row expects "favorites", so a click that changes nothing cannot pass by luck.
        rig.services->nav.setActiveNav("favorites");
        rig.open();
        // "knee" would filter the quick action away, while "open" keeps it and brings no hits.
        rig.type(row == "Open Settings" ? "open" : "knee");
        rig.clock.advance(300);
        const int at = rig.rowOf(row);
        QVERIFY2(at >= 0, qPrintable(rig.rows().join(" | ")));
        rig.click(at);
        const store::StoreState &s = rig.services->state();
        QCOMPARE(s.activeNav, nav);
        QVERIFY(!rig.state().globalSearchOpen);
        QVERIFY(!rig.palette->isVisible());
        // Beyond the screen, the ids that paletteAnswer put on the hit must have reached the
        // store. The settings row has none, so it has no branch.
        if (nav == "procedures") {
            QCOMPARE(s.selectedProcId, QStringLiteral("tka"));
            QCOMPARE(s.activeSurgeonId, QStringLiteral("dr_a"));
            QCOMPARE(s.activeTab, QStringLiteral("Procedure Steps"));
        } else if (nav == "surgeons") {
            QCOMPARE(s.viewedSurgeonId, QStringLiteral("dr_a"));
        } else if (nav == "videos") {
            QCOMPARE(s.selectedVideoProcId, QStringLiteral("tka"));
        } else if (nav == "notes") {
            QCOMPARE(s.selectedNoteSectionId, QStringLiteral("sec1"));
            QCOMPARE(s.selectedNotePageId, QStringLiteral("page1"));
        }
    }

    void theKeyboardAndAnAssistiveSelectionChooseRowsButHeadersDoNothing()
    {
        PaletteRig rig;
        rig.open();
        rig.type("knee");
        rig.clock.advance(300);
        rig.click(0); // a header
        QVERIFY(rig.state().globalSearchOpen);
        // Down from the box lands on the first row that can be chosen; moving does not choose, Enter does.
        QTest::keyClick(rig.palette->searchBox(), Qt::Key_Down);
        QVERIFY(rig.list()->hasFocus());
        QCOMPARE(rig.list()->currentIndex().data(Qt::AccessibleTextRole).toString(), QStringLiteral("Total Knee Arthroplasty"));
        // Down and then Up comes back to the first hit, so the Enter below still chooses "tka".
        QTest::keyClick(rig.list(), Qt::Key_Down);
        QTest::keyClick(rig.list(), Qt::Key_Up);
        QVERIFY(rig.state().globalSearchOpen);
        QTest::keyClick(rig.list(), Qt::Key_Return);
        QCOMPARE(rig.services->state().selectedProcId, QStringLiteral("tka"));
        QVERIFY(!rig.state().globalSearchOpen);

        // A screen reader selects a row to choose it.
        rig.open();
        rig.type("knee");
        rig.clock.advance(300);
        // The index is looked up after the new search, since the rows were built again when the
        // panel reopened.
        const QModelIndex surgeon = rig.list()->model()->index(rig.rowOf("Dr. Ada Alder"), 0);
        // select() changes the selection but leaves the current row alone, so this checks that
        // selection by itself is enough to choose.
        rig.list()->selectionModel()->select(surgeon, QItemSelectionModel::ClearAndSelect);
        QTRY_COMPARE(rig.services->state().activeNav, QStringLiteral("surgeons"));
        QVERIFY(!rig.state().globalSearchOpen);
    }

    void theRootOffersThePanelAndPlacesTheQuickAddBar()
    {
        PaletteRootRig rig;
        QCOMPARE(rig.root->gate(), Gate::Shell);
        auto *open = rig.root->findChild<QPushButton *>("searchEverywhere");
        QVERIFY(open && open->isVisible());
        QVERIFY(rig.palette() && !rig.palette()->isVisible());
        QTest::mouseClick(open, Qt::LeftButton);
        QVERIFY(rig.palette()->isVisible());
        QCOMPARE(rig.palette()->geometry(), rig.root->rect());
        // Templates and Settings are not in this program: their quick actions are left out.
        rig.clock.advance(SearchEverywherePalette::kFocusDelayMs);
        QAbstractItemView *list = rig.palette()->resultList();
        QStringList rows;
        for (int i = 0; i < list->model()->rowCount(); ++i)
            rows << list->model()->index(i, 0).data().toString();
        QCOMPARE(rows, QStringList({"Quick Actions", "New Procedure", kPaletteStartText}));
        // Sent to the box, as that is where the focus is while the panel is open; the shortcut
        // must still close it from there.
        QTest::keyClick(rig.palette()->searchBox(), Qt::Key_K, Qt::ControlModifier);
        QVERIFY(!rig.palette()->isVisible());

        QuickAddBar *bar = rig.root->quickAddBar();
        QVERIFY(bar);
        // Where the bar belongs when no procedure is chosen. "favorites" is false for that reason
        // and is tried again below with one chosen.
        const struct {
            const char *nav;
            bool shown;
        } screens[] = {{"procedures", true}, {"surgeons", true}, {"favorites", false}, {"notes", false}, {"evidence", false}};
        for (const auto &c : screens) {
            rig.services->nav.setActiveNav(c.nav);
            QVERIFY2(bar->isVisible() == c.shown, c.nav);
        }
        // "favorites" with a procedure chosen is the card.
        rig.services->nav.setActiveNav("favorites");
        rig.services->store.set([](store::StoreState &st) { st.selectedProcId = QStringLiteral("tka"); });
        QVERIFY(bar->isVisible());
        // While the card loads, only the skeleton shows.
        rig.services->store.set([](store::StoreState &st) { st.procLoading = true; });
        QVERIFY(!bar->isVisible());
        // Both fields go back in one change, which leaves "favorites" without a procedure and the
        // bar hidden, as the next check needs.
        rig.services->store.set([](store::StoreState &st) {
            st.procLoading = false;
            st.selectedProcId.reset();
        });
        // openQuickAdd reaches the bar only while it is shown.
        openQuickAdd("surgeon");
        // The hidden bar ignores the call and no form opens; the same call works once "procedures"
        // is active.
        QCOMPARE(bar->openForm(), QuickAddForm::None);
        rig.services->nav.setActiveNav("procedures");
        openQuickAdd("surgeon");
        QCOMPARE(bar->openForm(), QuickAddForm::Surgeon);
        rig.services->nav.setActiveNav("notes"); // leaving the screen closes the form
        QCOMPARE(bar->openForm(), QuickAddForm::None);
    }

    // Writes three pictures for each pair of theme and size, twelve in all, and compares none of
    // them. One rig serves every pass, so each view is closed again before the next: the form by
    // cancel(), the panel through the store.
    void grabs()
    {
        PaletteRootRig rig;
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            switchTheme(mode);
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                rig.window->resize(size);
                // Gives a name ending such as "1024x700-light", which keeps the passes from
                // overwriting one another.
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(m);
                rig.services->nav.setActiveNav("procedures");
                openQuickAdd("procedure");
                QTest::keyClicks(rig.root->quickAddBar()->nameBox(QuickAddForm::Procedure), "Total Knee Arthroplasty");
                // Lets the pending layout and paint work of the new size and theme finish before
                // the picture is taken.
                QApplication::processEvents();
                test::grabToPng(rig.window.get(), "quick-add-procedure-" + tag);
                rig.root->quickAddBar()->cancel();

                rig.search->setGlobalSearchOpen(true);
                rig.clock.advance(SearchEverywherePalette::kFocusDelayMs);
                QApplication::processEvents();
                test::grabToPng(rig.window.get(), "search-everywhere-start-" + tag);
                QTest::keyClicks(rig.palette()->searchBox(), "knee");
                rig.clock.advance(SearchEverywherePalette::kDebounceMs);
                QApplication::processEvents();
                test::grabToPng(rig.window.get(), "search-everywhere-results-" + tag);
                rig.search->setGlobalSearchOpen(false);
            }
        }
    }
};

BC_QTEST_MAIN(SearchEverywhereTest)
#include "searchEverywhereTest.moc"
