// The procedures landing page, the surgeon chooser, the favourites page and the first-case screen in
// a window on an in-memory vault.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "db/vault.h"
#include "shell/landingRules.h"
#include "shell/ui/favoritesPage.h"
#include "catalogue/searchActions.h"
#include "core/theme.h"
#include "shell/ui/app.h"
#include "shell/ui/firstCase.h"
#include "shell/ui/landingScreens.h"
#include "shell/ui/procedureLanding.h"
#include "shell/ui/surgeonCombobox.h"
#include "store/services.h"
#include "support/grab.h"
#include "support/logCapture.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::shell;

namespace {

// The store keeps lists of records, not bare rows, so each row is wrapped before the list is made.
// Callers that pass a braced list must name T, since it cannot be deduced from braces.
template <class T> store::List<T> landingList(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// Fills only the fields these tests need. The specialty id is not checked, which lets the rig
// create a procedure whose specialty does not exist.
db::Procedure proc(const QString &id, const QString &specialty, const QString &name)
{
    db::Procedure p;
    p.id = id;
    p.subspecialty_id = specialty;
    p.name = name;
    return p;
}

// The links are specialties besides the primary one. A surgeon is offered for both kinds: Dr Jones
// has hip as primary and knee as a link, and so turns up in Knee rows too.
db::Surgeon surgeon(const QString &id, const QString &name, const QString &primary, const QStringList &links = {})
{
    db::Surgeon s;
    s.id = id;
    s.name = name;
    s.primary_specialty_id = primary;
    s.subspecialty_ids = links;
    return s;
}

// Knee and Hip specialties, one procedure whose specialty is gone, three surgeons.
struct LandingRig {
    // The order matters: the remembered page state is cleared first, the vault is open before the
    // services are built, and the store is filled before the page is created from it.
    LandingRig()
    {
        // This state outlives any single page, so sections left open by an earlier test would
        // otherwise show up in this one.
        landingMemory() = {};
        db::initMemoryVault();
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        services->store.set([](store::StoreState &s) {
            s.subspecialties = landingList<db::Subspecialty>({{"knee", "Knee", 10, {}}, {"hip", "Hip", 20, {}}});
            s.procedures = landingList<db::Procedure>({proc("tka", "knee", "Total Knee Arthroplasty"),
                                                       proc("acl", "knee", "ACL Reconstruction"),
                                                       proc("tha", "hip", "Total Hip Arthroplasty"),
                                                       proc("lost", "gone", "Ankle Fusion")});
            // Gives Knee two surgeons, Smith by primary specialty and Jones by link, while Brown
            // belongs to Hip alone.
            s.surgeons = landingList<db::Surgeon>({surgeon("smith", "Dr Smith", "knee"), surgeon("jones", "Dr Jones", "hip", {"knee"}),
                                                   surgeon("brown", "Dr Brown", "hip")});
            store::FillIndex fill;
            // Only Smith has a filled template for this procedure, and the row marks are checked
            // against that.
            fill.bySurgeon.insert("tka", {"smith"});
            s.filledTemplates = store::makeRec(fill);
        });
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        auto *col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        LandingHooks hooks;
        // Records the request instead of opening anything. The hooks capture the rig's address, so
        // the rig must stay in place and outlive the page.
        hooks.open = [this](const QString &procId, const store::OptText &surgeonId) { opened.emplace_back(procId, surgeonId); };
        hooks.addFirstProcedure = [this] { ++addRequests; };
        // The layout hands the page to the window, which deletes it; the raw pointer is therefore
        // valid only as long as the window exists.
        landing = new ProcedureLanding(services->store, services->nav, hooks);
        col->addWidget(landing);
        window->show();
        // The focus tests need an active window. The result of the wait is dropped, so a platform
        // that never activates it causes a delay here, not a failure.
        window->activateWindow();
        (void)QTest::qWaitForWindowActive(window.get());
    }
    // Tears down in reverse order of dependence: the page uses the store and navigation of the
    // services, so the window goes first, then the services, then the vault. The remembered state
    // is cleared for the next test.
    ~LandingRig()
    {
        window.reset();
        services.reset();
        db::closeAllVaults();
        landingMemory() = {};
    }
    // Sets the search through the sidebar's navigation state, not the page's own box, so the page
    // has to pick it up from there.
    void search(const QString &text) { services->nav.setSidebarSearch(text); }
    void click(const QString &section) { QTest::mouseClick(landing->sectionHeader(section), Qt::LeftButton); }
    // Lists the open sections in page order, and only those shown: a section that is open but
    // filtered out by a search does not appear.
    QStringList open() const
    {
        QStringList out;
        for (const QString &id : landing->shownSections())
            if (landing->sectionOpen(id))
                out << id;
        return out;
    }

    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<QWidget> window;
    ProcedureLanding *landing = nullptr;
    std::vector<std::pair<QString, store::OptText>> opened;
    int addRequests = 0;
};

// Returns no rows while the box has no list. The "any surgeon" entry and the "not found" line are
// ordinary items, so they count as rows too.
QStringList listRows(const SurgeonCombobox *box)
{
    QStringList out;
    for (int i = 0; box->list() && i < box->list()->count(); ++i)
        out << box->list()->item(i)->text();
    return out;
}

} // namespace

// Each private slot runs as a test, and a slot with a matching _data slot runs once per data row.
// Slots that need the landing page build their own rig, so no choices or searches carry over.
class LandingTest : public QObject {
    Q_OBJECT
private slots:
    // Each row replays its steps on a new rig and gives the sections then shown, in order, and
    // those open among them.
    void collapseRule_data()
    {
        QTest::addColumn<QStringList>("steps"); // "search:<text>" or "click:<section>"
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("open");
        // Nothing is open at first. The procedure with the missing specialty brings up the extra
        // section, which comes last.
        QTest::newRow("untouched") << QStringList{} << QStringList{"knee", "hip", "__orphans__"} << QStringList{};
        // "total" matches a knee and a hip procedure but not "Ankle Fusion", so the extra section
        // goes away, and the search opens the two that remain.
        QTest::newRow("untouched during a search") << QStringList{"search:total"} << QStringList{"knee", "hip"}
                                                   << QStringList{"knee", "hip"};
        // The click closes a section that only the search had opened. That choice outlasts the
        // clearing of the search and also beats the next one, which shows Hip but leaves it
        // closed.
        QTest::newRow("closed during a search stays closed") << QStringList{"search:total", "click:hip", "search:", "search:hip"}
                                                             << QStringList{"hip"} << QStringList{};
        // Two clicks close and reopen Hip, which makes it the user's own choice, so it stays open
        // once the search is cleared. Knee was opened by the search alone and closes again.
        QTest::newRow("reopened during a search stays open after it")
            << QStringList{"search:total", "click:hip", "click:hip", "search:"} << QStringList{"knee", "hip", "__orphans__"}
            << QStringList{"hip"};
        QTest::newRow("opened without a search") << QStringList{"click:__orphans__", "search:fusion"}
                                                 << QStringList{"__orphans__"} << QStringList{"__orphans__"};
    }
    void collapseRule()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, open);
        LandingRig rig;
        for (const QString &step : steps) {
            // Takes everything after the first colon, so "search:" yields an empty text and clears
            // the search.
            const QString arg = step.section(':', 1);
            if (step.startsWith("search:"))
                rig.search(arg);
            else
                rig.click(arg);
        }
        QCOMPARE(rig.landing->shownSections(), shown);
        QCOMPARE(rig.open(), open);
    }

    // No surgeon belongs to the missing specialty, so the chooser holds only the "any surgeon"
    // entry and the line saying none was found.
    void otherSectionOffersNoSurgeon()
    {
        LandingRig rig;
        QVERIFY(!rig.landing->row("lost")); // rows are built when the section opens
        rig.click("__orphans__");
        QVERIFY(rig.landing->row("lost"));
        const QString header = rig.landing->sectionHeader("__orphans__")->accessibleName();
        QCOMPARE(header, QString("OTHER, 1 procedure"));
        SurgeonCombobox *box = rig.landing->surgeonChooser("lost");
        // Focus alone opens the list, without a click. The check retries because the list may open
        // only once events are processed.
        box->setFocus();
        QTRY_VERIFY(box->listOpen());
        QCOMPARE(listRows(box), (QStringList{"— Any surgeon —", "No surgeons found"}));
        QTest::keyClick(box, Qt::Key_Escape);
        QVERIFY(!box->listOpen());
    }

    void rowsOfferTheirSpecialtysSurgeonsAndOpenWithTheChoice()
    {
        LandingRig rig;
        rig.click("knee");
        QCOMPARE(rig.landing->sectionHeader("knee")->accessibleName(), QString("KNEE, 2 procedures"));
        // Marked for any surgeon while none is chosen, then for the chosen one only.
        QVERIFY(rig.landing->rowMarked("tka"));
        SurgeonCombobox *box = rig.landing->surgeonChooser("tka");
        QTest::mouseClick(box, Qt::LeftButton);
        QTRY_VERIFY(box->listOpen());
        // Brown is missing because neither his primary specialty nor a link is knee.
        QCOMPARE(listRows(box), (QStringList{"— Any surgeon —", "Dr Smith", "Dr Jones"}));
        // The filter ignores case, and the "any surgeon" entry stays whatever is typed. A further
        // x makes "JONx", which matches nobody and brings up the "not found" line.
        QTest::keyClicks(box, "JON");
        QCOMPARE(listRows(box), (QStringList{"— Any surgeon —", "Dr Jones"}));
        QTest::keyClicks(box, "x");
        QCOMPARE(listRows(box), (QStringList{"— Any surgeon —", "No surgeons found"}));
        // Back to "JON", so that item 1 below is Dr Jones again.
        QTest::keyClick(box, Qt::Key_Backspace);
        QListWidget *list = box->list();
        // Only a press is sent, without a release: the choice must be made and the list closed on
        // the press itself.
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        QVERIFY(!box->listOpen());
        QCOMPARE(box->text(), QString("Dr Jones"));
        // The template on record is Smith's, so with Jones chosen the row loses the mark it had
        // for any surgeon.
        QVERIFY(!rig.landing->rowMarked("tka"));
        for (QPushButton *b : rig.landing->row("tka")->findChildren<QPushButton *>())
            if (b->text() == "Open →")
                QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(rig.opened.size(), size_t(1));
        QCOMPARE(rig.opened[0].first, QString("tka"));
        // The hook gets the surgeon's id, not the name shown in the box.
        QCOMPARE(rig.opened[0].second, store::OptText("jones"));
        // A press outside closes the list and keeps the choice.
        QTest::mouseClick(box, Qt::LeftButton);
        QTRY_VERIFY(box->listOpen());
        QTest::mouseClick(rig.landing->searchBox(), Qt::LeftButton);
        QVERIFY(!box->listOpen());
        QCOMPARE(box->text(), QString("Dr Jones"));
        // Leaving the page forgets the row choices.
        rig.landing->hide();
        rig.landing->show();
        QCOMPARE(rig.landing->surgeonChooser("tka")->chosen(), store::OptText());
    }

    // The link works both ways: typing in the page's box changes the sidebar's search, and a
    // search set from the sidebar appears in the box.
    void searchIsTheSidebarsSearch()
    {
        LandingRig rig;
        QTest::keyClicks(rig.landing->searchBox(), "hip");
        QCOMPARE(rig.services->state().sidebarSearch, QString("hip"));
        rig.search("knee");
        QCOMPARE(rig.landing->searchBox()->text(), QString("knee"));
        QCOMPARE(rig.landing->shownSections(), QStringList{"knee"});
    }

    // Goes through three kinds of emptiness in turn: a search without a match, specialties without
    // procedures, and no specialties at all. Each has its own wording, and only the last is tested
    // for the button that adds a procedure.
    void emptyStates()
    {
        LandingRig rig;
        rig.search("zzz");
        // Reads the labels anew at each call, which the retrying checks rely on. Visibility is
        // taken relative to the page, so texts of hidden states are not counted.
        auto texts = [&] {
            QStringList out;
            for (QLabel *l : rig.landing->findChildren<QLabel *>())
                if (l->isVisibleTo(rig.landing))
                    out << l->text();
            return out;
        };
        QTRY_VERIFY(texts().contains("No matching procedures"));
        QVERIFY(texts().contains("Try a different search term."));
        rig.search("");
        rig.services->store.set([](store::StoreState &s) { s.procedures = store::emptyList<db::Procedure>(); });
        QTRY_VERIFY(texts().contains("0 procedures")); // a specialty without procedures is still a section
        rig.services->store.set([](store::StoreState &s) { s.subspecialties = store::emptyList<db::Subspecialty>(); });
        QTRY_VERIFY(texts().contains("No procedures yet"));
        QPushButton *add = nullptr;
        for (QPushButton *b : rig.landing->findChildren<QPushButton *>())
            if (b->text() == "Add your first procedure" && b->isVisibleTo(rig.landing))
                add = b;
        // Stops here if no visible button was found; the click below would otherwise get a null
        // pointer.
        QVERIFY(add);
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(rig.addRequests, 1);
        // No import wizard registered: no button for it.
        for (QPushButton *b : rig.landing->findChildren<QPushButton *>())
            QVERIFY(!(b->text() == "Import an op report" && b->isVisibleTo(rig.landing)));
    }

    void scrollPositionOutlivesThePage()
    {
        LandingRig rig;
        // Sixty procedures in one section make the page much taller than its 700 pixel window, so
        // there is something to scroll.
        rig.services->store.set([](store::StoreState &s) {
            QList<db::Procedure> many;
            for (int i = 0; i < 60; ++i)
                many << proc(QString("p%1").arg(i), "knee", QString("Procedure %1").arg(i));
            s.procedures = landingList(many);
        });
        rig.click("knee");
        rig.landing->finishRows();
        auto *bar = rig.landing->findChild<QScrollArea *>()->verticalScrollBar();
        // A scroll bar limits its value to its maximum, so the range has to exceed 200 before 200
        // can be set.
        QTRY_VERIFY(bar->maximum() > 200);
        bar->setValue(200);
        // Destroys the page but keeps the services. What the next page restores must come from
        // state kept outside the widget.
        rig.window.reset();
        // A new page (the shell built again) opens where the last one was left.
        QWidget window;
        window.resize(1024, 700);
        auto *col = new QVBoxLayout(&window);
        auto *again = new ProcedureLanding(rig.services->store, rig.services->nav, {});
        col->addWidget(again);
        window.show();
        // Nobody clicked on this page, so the open section is remembered from the last one. Its
        // rows are needed too, as without them the page would be too short to scroll to 200.
        QVERIFY(again->sectionOpen("knee"));
        again->finishRows();
        auto *bar2 = again->findChild<QScrollArea *>()->verticalScrollBar();
        QTRY_COMPARE(bar2->value(), 200);
    }

    // The list opens below when there are at least 140 pixels, or when above offers no more than
    // below. Its height is the room on the chosen side, at most 220 and at least 120. So 139 below
    // with 600 above opens above at 220, while 100 below with 80 above stays below at 120, more
    // than the room there.
    void listPlacement_data()
    {
        QTest::addColumn<int>("below");
        QTest::addColumn<int>("above");
        QTest::addColumn<bool>("opensAbove");
        QTest::addColumn<int>("height");
        QTest::newRow("room below") << 400 << 50 << false << 220;
        QTest::newRow("just enough below") << 140 << 600 << false << 140;
        QTest::newRow("little below, more above") << 139 << 600 << true << 220;
        QTest::newRow("little everywhere, more above") << 60 << 130 << true << 130;
        QTest::newRow("little below, less above") << 100 << 80 << false << 120;
        QTest::newRow("no room") << 0 << 0 << false << 120;
    }
    void listPlacement()
    {
        QFETCH(int, below);
        QFETCH(int, above);
        QFETCH(bool, opensAbove);
        QFETCH(int, height);
        QCOMPARE(surgeonListPlacement(below, above), (ListPlacement{opensAbove, height}));
    }

    void listFollowsTheBoxAndOpensAboveNearTheBottom()
    {
        LandingRig rig;
        // A low window is meant to leave little room under the row, so that the list may have to
        // open above.
        rig.window->resize(1024, 320);
        rig.click("knee");
        SurgeonCombobox *box = rig.landing->surgeonChooser("acl");
        QTest::mouseClick(box, Qt::LeftButton);
        QTRY_VERIFY(box->listOpen());
        const QPoint boxTop = box->mapTo(rig.window.get(), QPoint(0, 0));
        const QRect list = box->list()->geometry();
        // Where the row ends up depends on fonts and style, so the test works out the expected
        // side from the same 140 pixel limit. QRect's bottom is the last row of pixels inside it,
        // hence the + 1 when the list must end where the box begins.
        if (rig.window->height() - (boxTop.y() + box->height()) < 140)
            QCOMPARE(list.bottom() + 1, boxTop.y());
        else
            QCOMPARE(list.top(), boxTop.y() + box->height());
        // With the window taller there is room below again, so the open list has to move under the
        // box by itself.
        rig.window->resize(1024, 700);
        QTRY_COMPARE(box->list()->geometry().top(), box->mapTo(rig.window.get(), QPoint(0, 0)).y() + box->height());
    }

    void favouritesPage()
    {
        LandingRig rig;
        rig.services->store.set([](store::StoreState &s) {
            // Covers three cases: both ids valid, a procedure that does not exist, and a surgeon
            // that does not exist. The second is left out of the count and the names, so three
            // stored favourites give two rows; the third keeps its row without a surgeon name.
            s.favorites = landingList<store::FavoriteRef>(
                {{"tka", store::OptText("smith")}, {"gone", std::nullopt}, {"tha", store::OptText("deleted")}});
        });
        std::vector<std::pair<QString, store::OptText>> opened;
        FavoritesPage page(rig.services->store, rig.services->nav,
                           [&](const QString &p, const store::OptText &s) { opened.emplace_back(p, s); });
        page.resize(1024, 700);
        page.show();
        QCOMPARE(page.countLine(), QString("2 starred procedures — click one to open it with its surgeon already selected."));
        QCOMPARE(page.rowNames(), (QStringList{"Total Knee Arthroplasty, Dr Smith", "Total Hip Arthroplasty"}));
        // A favourite whose surgeon is gone opens with the store's choice.
        for (QPushButton *b : page.findChildren<QPushButton *>())
            if (b->text() == "Open →")
                b->click();
        QCOMPARE(opened.size(), size_t(2));
        QCOMPARE(opened[0].second, store::OptText("smith"));
        // The unknown id "deleted" is not passed on; the hook gets an empty surgeon instead.
        QCOMPARE(opened[1].second, store::OptText());
        QCOMPARE(favouritesCountLine(1), QString("1 starred procedure — click one to open it with its surgeon already selected."));
    }

    // Only long names are shortened, and only by a final "Arthroplasty": the 31 characters of
    // "Anterior Total Hip Arthroplasty" become 18, while 32 characters that end in "Repair" stay
    // whole. The last row shows that a single ending is removed, even when the same word comes
    // before it.
    void chipLabels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("23 characters") << "Total Knee Arthroplasty" << "Total Knee Arthroplasty";
        QTest::newRow("long") << "Anterior Total Hip Arthroplasty" << "Anterior Total Hip";
        QTest::newRow("long, other ending") << "Arthroscopic Rotator Cuff Repair" << "Arthroscopic Rotator Cuff Repair";
        QTest::newRow("25 characters") << "Reverse Arthroplasty Arthroplasty" << "Reverse Arthroplasty";
    }
    void chipLabels()
    {
        QFETCH(QString, name);
        QFETCH(QString, label);
        QCOMPARE(starterChipLabel(name), label);
    }

    void libraryNames()
    {
        // The researched cards' surgeon, however it is spaced or cased, and catalogue procedure names.
        for (const char *name : {"Generic", "  generic ", "GENERIC"})
            QVERIFY2(isLibrarySurgeonName(name), name);
        // The whole name has to match: a title or an extra word makes it an ordinary surgeon, and
        // an empty name is not the library's either.
        for (const char *name : {"Generic Surgeon", "Dr Generic", ""})
            QVERIFY2(!isLibrarySurgeonName(name), name);
        QVERIFY(isLibraryProcedureName("Total Knee Arthroplasty"));
        QVERIFY(!isLibraryProcedureName("My Own Procedure Name"));
        // Trims the ends, turns each run of spaces or tabs into one space and lowers the case.
        QCOMPARE(normalizeName("  Anterior   Total\tHip "), QString("anterior total hip"));
        // A name the catalogue does not know falls back to this specialty instead of an empty one.
        QCOMPARE(starterSpecialtyFor("Not A Catalogue Name"), QString("Arthroplasty"));
    }

    void firstCaseChipsSearchAndErrors()
    {
        const QStringList names{"ACL Reconstruction", "Anterior Total Hip Arthroplasty", "Hip Arthroscopy", "Hip Fracture Fixation",
                                "Hip Hemiarthroplasty", "Hip Resurfacing", "Posterior Total Hip Arthroplasty", "Revision Hip",
                                "Total Knee Arthroplasty"};
        int done = 0;
        bool fail = false;
        std::vector<std::pair<QString, QString>> installs;
        FirstCaseHooks hooks;
        hooks.starterCardNames = [&] { return names; };
        // Records the call before it may throw, so failed attempts are counted too. The flag is
        // captured by reference, which lets the test switch to failing later without building a
        // new screen.
        hooks.installStarterCard = [&](const QString &name, const QString &specialty) {
            installs.emplace_back(name, specialty);
            if (fail)
                throw Error("disk full");
            return false;
        };
        FirstCase screen(hooks, [&] { ++done; });
        screen.resize(1024, 700);
        screen.show();
        QStringList labels;
        for (QPushButton *chip : screen.chips())
            labels << chip->text();
        // Six chips out of nine names, in the order the hook gave them, with the long second name
        // shortened.
        QCOMPARE(labels, (QStringList{"ACL Reconstruction", "Anterior Total Hip", "Hip Arthroscopy", "Hip Fracture Fixation",
                                      "Hip Hemiarthroplasty", "Hip Resurfacing"}));
        // The search ignores outer spaces and case. Seven names contain "hip", but the results
        // stop at six, so "Revision Hip" is left out. They show full names, unlike the chips.
        QTest::keyClicks(screen.searchBox(), "  HIP ");
        QCOMPARE(screen.resultNames(), (QStringList{"Anterior Total Hip Arthroplasty", "Hip Arthroscopy", "Hip Fracture Fixation",
                                                    "Hip Hemiarthroplasty", "Hip Resurfacing", "Posterior Total Hip Arthroplasty"}));

        // Has to exist before the click, so that the messages logged by both attempts are
        // captured.
        test::LogCapture logs;
        screen.chips().at(0)->click();
        // The click only starts the work: the screen reports that it is opening, and the outcome
        // arrives once events are processed.
        QVERIFY(screen.opening());
        QTRY_VERIFY(!screen.opening());
        // A hook that returns false is no failure. It gets its own message, different from the one
        // shown when the hook throws.
        QCOMPARE(screen.errorText(),
                 QString("You already have cards in your vault — nothing to add here. Skip to open them."));
        QVERIFY(logs.contains("FirstCase: installStarterCard returned null for \"ACL Reconstruction\""));
        fail = true;
        // Chooses by name, past the chips and the search, so a name that is in neither can be
        // tried. The exception must end as a message on the screen and a line in the log.
        screen.choose("Made Up Procedure");
        QTRY_VERIFY(!screen.opening());
        QCOMPARE(screen.errorText(), QString("That didn't save. Check your connection and try again, or skip for now."));
        QVERIFY(logs.contains("FirstCase: installStarterCard failed for \"Made Up Procedure\""));
        QCOMPARE(installs.back().second, QString("Arthroplasty")); // not in the catalogue
        // Neither unsuccessful attempt may leave the screen; here only the skip button calls the
        // finishing callback.
        QCOMPARE(done, 0);
        for (QPushButton *b : screen.findChildren<QPushButton *>())
            if (b->text() == "Skip for now")
                b->click();
        QCOMPARE(done, 1);
    }

    // The pages inside the shell, in both themes and two window sizes, for a person to look at.
    void grabs()
    {
        LandingRig rig;
        // Removes the rig's own page, so the one inside the app is the only landing page on this
        // store. The rig's landing pointer must not be used from here on.
        rig.window.reset();
        // Puts the store in the state that passes the gate and shows the landing page: signed in,
        // not loading, on procedures with none selected. A selected procedure would bring up its
        // card instead.
        rig.services->store.set([](store::StoreState &s) {
            s.isAuthenticated = true;
            s.authUser = store::makeRec(store::AuthUser{"acc", "ada@example.org", "Ada Alder", "Attending surgeon"});
            s.activeNav = "procedures";
            s.procLoading = false;
            s.selectedProcId.reset();
            s.favorites = landingList<store::FavoriteRef>({{"tka", store::OptText("smith")}, {"tha", std::nullopt}});
        });
        catalogue::SearchActions search(*rig.services);
        ScreenRegistry screens;
        // The registry is filled before the app is built with it, so the landing screens are there
        // when it starts.
        registerLandingScreens(screens);
        QWidget window;
        auto *l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        auto *root = new App(*rig.services, search, nullptr, bc::test::testAppHooks(*rig.services), screens);
        l->addWidget(root);
        root->start();
        window.resize(1024, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Without this check, a gate screen in front would be photographed instead of the pages.
        QCOMPARE(gateName(root->gate()), QString("shell"));
        auto *landing = root->findChild<ProcedureLanding *>();
        QVERIFY(landing);
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            switchTheme(mode);
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window.resize(size);
                // Gives each picture its own name, such as "landing-closed-1024x700-light", so the
                // four passes do not overwrite one another.
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(m);
                // The previous pass ended on the favourites with its own state, so each pass goes
                // back to procedures and an empty search.
                rig.services->nav.setActiveNav("procedures");
                rig.search("");
                QApplication::processEvents();
                test::grabToPng(&window, "landing-closed-" + tag);
                // The search opens the matching sections, and rows exist only once their section
                // has been opened. The chooser fetched below depends on that.
                rig.search("arthroplasty");
                QApplication::processEvents();
                SurgeonCombobox *box = landing->surgeonChooser("tka");
                QVERIFY(box);
                QTest::mouseClick(box, Qt::LeftButton);
                QApplication::processEvents();
                test::grabToPng(&window, "landing-search-" + tag);
                // Closes the list before the page changes, so it cannot hang over the next
                // picture.
                box->closeList();
                rig.search("");
                rig.services->nav.setActiveNav("favorites");
                QApplication::processEvents();
                test::grabToPng(&window, "favorites-" + tag);
            }
        }
        FirstCaseHooks hooks;
        hooks.starterCardNames = [] {
            return QStringList{"ACL Reconstruction", "Anterior Total Hip Arthroplasty", "Carpal Tunnel Release",
                               "Hip Fracture Fixation", "Reverse Total Shoulder Arthroplasty", "Total Knee Arthroplasty",
                               "Trigger Finger Release"};
        };
        // Returning false leads to the "already have cards" message, so the pictures show the
        // screen with an error as well as search results.
        hooks.installStarterCard = [](const QString &, const QString &) { return false; };
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            switchTheme(mode);
            // Built anew after each theme switch, so typed text and the error do not carry over
            // from the light picture to the dark one.
            FirstCase first(hooks, [] {});
            first.resize(1024, 700);
            first.show();
            QTest::keyClicks(first.searchBox(), "release");
            first.chips().at(1)->click();
            QTRY_VERIFY(!first.opening());
            test::grabToPng(&first, mode == theme::Mode::Light ? "first-case-light" : "first-case-dark");
        }
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// below, after the class.
BC_QTEST_MAIN(LandingTest)
#include "landingTest.moc"
