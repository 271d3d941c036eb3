// Loading the procedure catalogue into a vault, and the library prompt around it.
#include "store/cardFixture.h"

#include "catalogue/cpt.h"
#include "catalogue/libraryLoad.h"
#include "catalogue/ui/libraryOffer.h"
#include "catalogue/ui/libraryPrompt.h"
#include "db/cardRepo.h"
#include "widgets/dialogShell.h"
#include "support/grab.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace bc;
using namespace bc::catalogue;

namespace {

// Fixture for loading the catalogue into a database that the test has first emptied. A test calls
// empty(), adds rows of its own if it needs them, calls load(), and then reads the outcome back
// from the tables, the store state and the queued changes, because the load has to keep all three
// in step.
class CatalogLoadTest : public test::CardStoreTest {
public:
    // An empty vault: no specialty, no procedure.
    void empty()
    {
        // Procedures are deleted before groups because they carry subspecialty_id: in this order
        // no procedure row is ever left pointing at a group that is gone.
        db::dbExecute(QStringLiteral("DELETE FROM procedures"));
        db::dbExecute(QStringLiteral("DELETE FROM subspecialties"));
        restart();
        // The SQL above goes straight to the database and bypasses the store, so the store's group
        // list is emptied by its own call, after restart().
        services->store.set([](store::StoreState &s) { s.subspecialties = store::emptyList<db::Subspecialty>(); });
    }

    static int count(const QString &table)
    {
        // A table name cannot be bound as an SQL parameter, so it is joined into the text; the
        // callers pass fixed literals. The alias n gives the count column a key to read it by.
        return db::dbSelect(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table).value(0).value(QStringLiteral("n")).toInt();
    }

    // Compares names exactly, case included, and returns the first match in the order of
    // getProcedures(), or nullopt. The test of kept names relies on this: "total knee
    // ARTHROPLASTY" in the vault does not answer to "Total Knee Arthroplasty".
    static std::optional<db::Procedure> byName(const QString &name)
    {
        for (const db::Procedure &p : db::getProcedures())
            if (p.name == name)
                return p;
        return std::nullopt;
    }

    LibraryLoadResult load() { return loadCatalogIntoVault(*services, procedureNameCatalog()); }
};

} // namespace

// Loads twice into the same vault. The first run must create the whole catalogue, and the second
// must recognise all of it and create nothing.
TEST_F(CatalogLoadTest, AnEmptyVaultGetsEveryNameOnceUnderItsGroupAndNothingElse)
{
    empty();
    // Taken after empty() and before the load, so the later checks compare against whatever rows
    // the fixture itself brings instead of assuming zero.
    const int overrides = count("procedure_overrides"), shared = count("procedure_shared"), surgeons = count("surgeons");

    const LibraryLoadResult result = load();
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join('\n').toStdString();
    // 239 is the number of names in the catalogue. The same number stands in the row count, the
    // queue and store checks below and in the prompt's own text, so a catalogue that grows or
    // shrinks changes them together.
    EXPECT_EQ(result.imported, 239);
    EXPECT_EQ(result.updated, 0) << "names added in this run are not names the vault already had";
    EXPECT_EQ(libraryLoadedMessage(result), "Added 239 procedures.");

    EXPECT_EQ(count("procedures"), 239);
    const QList<db::Subspecialty> groups = db::getSubspecialties();
    QStringList names;
    for (const auto &g : groups)
        names << g.name;
    // The comparison covers the order as well as the names, and the check on groups[2] further
    // down depends on that order.
    EXPECT_EQ(names, (QStringList{"Arthroplasty", "Spine", "Shoulder & Elbow", "Sports Medicine", "Trauma", "Foot & Ankle",
                                  "Hand & Wrist", "Pediatric", "Musculoskeletal Oncology / Tumor"}));

    const auto revision = byName("Revision TKA");
    ASSERT_TRUE(revision);
    // The stored order counts: 27487 comes first here, while suggestCptCodes("Revision TKA") lists
    // the same three codes from 27486 upwards.
    EXPECT_EQ(parseStoredCptCodes(revision->cpt_codes), (QStringList{"27487", "27486", "27488"}));
    const auto humerus = byName("Proximal Humerus ORIF");
    ASSERT_TRUE(humerus);
    // Index 2 is "Shoulder & Elbow" in the list checked above.
    EXPECT_EQ(humerus->subspecialty_id, groups[2].id) << "a name in two groups stays under the first";

    // Loading brings in names, groups and codes. Card overrides, shared content and surgeons must
    // have the same number of rows as before.
    EXPECT_EQ(count("procedure_overrides"), overrides);
    EXPECT_EQ(count("procedure_shared"), shared);
    EXPECT_EQ(count("surgeons"), surgeons);
    // One queued entry for each new row: 239 procedures and 9 groups.
    EXPECT_EQ(queued("procedures").size(), 239);
    EXPECT_EQ(queued("subspecialties").size(), 9);
    // The store already shows the new rows without another restart(). The u suffix keeps both
    // sides of the comparison unsigned.
    EXPECT_EQ(state().procedures->size(), 239u);
    EXPECT_EQ(state().selectedProcId, "tka") << "the selection is left where it was";

    // A second load creates nothing.
    const LibraryLoadResult again = load();
    EXPECT_EQ(again.imported, 0);
    // Despite its name, updated counts names that were found in the vault and left alone, so
    // imported and updated together still account for all 239.
    EXPECT_EQ(again.updated, 239);
    EXPECT_EQ(libraryLoadedMessage(again), "Added 0 procedures (239 you already had were left as they are).");
    EXPECT_EQ(count("procedures"), 239);
    EXPECT_EQ(count("subspecialties"), 9);
}

// Starts from a vault that already has one group and one procedure of the user's own, spelled
// differently from the catalogue, and checks that the load adds around them without renaming,
// duplicating or overwriting.
TEST_F(CatalogLoadTest, NamesAndGroupsTheVaultHasAreKept)
{
    empty();
    // The blanks and the lower case are deliberate: this matches the catalogue's "Arthroplasty"
    // only once it has been trimmed and compared without case.
    db::createSubspecialty({QStringLiteral("my_arthro"), QStringLiteral(" arthroplasty "), 1});
    db::createProcedure({QStringLiteral("my_tka"), QStringLiteral("my_arthro"), QStringLiteral("total knee ARTHROPLASTY"), {}});
    // Gives the user's procedure some content, so that a load which overwrote it would be noticed.
    db::SharedContent content;
    content.procedure_id = QStringLiteral("my_tka");
    content.overview = QStringLiteral("Mine");
    db::upsertSharedContent(QStringLiteral("my_tka"), content);
    restart();
    // As in empty(), rows written directly to the database have to be put into the store's group
    // list as well before the load.
    services->store.set([](store::StoreState &s) { s.subspecialties = CardStoreTest::listOf(db::getSubspecialties()); });

    const LibraryLoadResult result = load();
    // 239 names in the catalogue less the one already present gives 238 added and 1 left alone.
    EXPECT_EQ(result.imported, 238);
    EXPECT_EQ(result.updated, 1);
    EXPECT_EQ(libraryLoadedMessage(result), "Added 238 procedures (1 you already had were left as they are).");
    const auto mine = db::getProcedureById(QStringLiteral("my_tka"));
    ASSERT_TRUE(mine);
    // The user's spelling survives the match; the catalogue's capitals do not replace it.
    EXPECT_EQ(mine->name, "total knee ARTHROPLASTY");
    EXPECT_EQ(db::getSharedContent(QStringLiteral("my_tka"))->overview, "Mine");
    // With byName() being case-sensitive, a hit here would mean that a second row had been created
    // beside the user's.
    EXPECT_FALSE(byName("Total Knee Arthroplasty"));
    // One group of the user's and eight new ones make 9.
    EXPECT_EQ(count("subspecialties"), 9) << "the group matched by trimmed, lower-case name";
    // New procedures join the group that matched, under the user's id for it.
    EXPECT_EQ(byName("Total Hip Arthroplasty")->subspecialty_id, "my_arthro");
}

TEST(CatalogLoadMessage, OneProcedureIsSingular)
{
    // The braces hold imported, updated and errors. With updated at 0 the part in brackets is left
    // out altogether, as the second case shows by contrast.
    EXPECT_EQ(libraryLoadedMessage({1, 0, {}}), "Added 1 procedure.");
    EXPECT_EQ(libraryLoadedMessage({2, 1, {}}), "Added 2 procedures (1 you already had were left as they are).");
}

// ---- The prompt ------------------------------------------------------------------------------------

class LibraryPromptTest : public test::CardStoreTest {
public:
    // The base set-up runs first. The host window then gets a fixed size, so the grabs have the
    // same dimensions on each run, and is shown so that its contents can be painted and clicked.
    void SetUp() override
    {
        CardStoreTest::SetUp();
        window.resize(900, 640);
        window.show();
    }
    // Opens a prompt over the window with a loader chosen by the test. The close callback just
    // counts, which lets a test tell how many times the prompt asked to close. The pointer
    // returned is a plain one and dangles once the prompt has deleted itself.
    ProcedureLibraryPrompt *openPrompt(ProcedureLibraryPrompt::Loader loader)
    {
        return new ProcedureLibraryPrompt(&window, services->fill, [this] { ++closes; }, std::move(loader));
    }
    // The tests aim this at the message label inside the prompt, so Escape has to work from a
    // child widget and not just from the prompt itself.
    static void escape(QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); }

    QWidget window;
    // GoogleTest builds a new fixture object for each test, so the count starts from 0 every time.
    int closes = 0;
};

// Follows one prompt through its whole life: the question, the locked state while loading, the
// result, and its deletion after Done.
TEST_F(LibraryPromptTest, AskWorkingDone)
{
    int loads = 0;
    // A QPointer turns null when its object is destroyed, which is how the end of the test can
    // check that the prompt is really gone.
    QPointer<ProcedureLibraryPrompt> prompt = openPrompt([&] {
        ++loads;
        // A canned result that touches no vault. Its 2 shows up later in the message as the
        // procedures already present.
        return LibraryLoadResult{239, 2, {}};
    });
    auto *shell = prompt->shell();
    EXPECT_EQ(shell->titleLabel()->objectName(), "library-names-title");
    EXPECT_EQ(shell->titleLabel()->text(), "Also load the online procedure library (Only evidence and Videos)?");
    EXPECT_EQ(prompt->message()->text(), "Adds all 239 procedure names to your sidebar. Each one opens with its key papers and videos "
                                         "on the Evidence and Videos tabs; the steps are yours to fill in.");
    EXPECT_EQ(prompt->noButton()->text(), "No");
    // Lets pending layout and paint events run, so that the grab shows the finished prompt.
    QApplication::processEvents();
    test::grabToPng(&window, "catalogue_library_prompt_ask");

    QTest::mouseClick(prompt->yesButton(), Qt::LeftButton);
    // The click returns before the loader has run, since the load is started from the event loop.
    // That is why the Working state can be observed here and loads is still 0 a few lines below.
    EXPECT_EQ(prompt->state(), ProcedureLibraryPrompt::State::Working);
    EXPECT_FALSE(prompt->yesButton()->isEnabled());
    EXPECT_FALSE(prompt->noButton()->isEnabled());
    EXPECT_EQ(prompt->yesButton()->text(), "Loading…");
    escape(prompt->message());
    EXPECT_EQ(prompt->state(), ProcedureLibraryPrompt::State::Working) << "Escape does nothing while loading";
    EXPECT_EQ(loads, 0);

    // Turning the event loop once is enough to run the loader and carry the prompt from Working to
    // Done.
    QApplication::processEvents();
    EXPECT_EQ(loads, 1);
    ASSERT_EQ(prompt->state(), ProcedureLibraryPrompt::State::Done);
    EXPECT_EQ(prompt->shell()->titleLabel()->text(), "Procedure library loaded");
    EXPECT_EQ(prompt->shell()->titleLabel()->objectName(), "library-names-title");
    EXPECT_EQ(prompt->message()->text(), "Added 239 procedures (2 you already had were left as they are).");
    QApplication::processEvents();
    test::grabToPng(&window, "catalogue_library_prompt_done");
    QTest::mouseClick(prompt->doneButton(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    QApplication::processEvents();
    // processEvents() does not by itself carry out a deleteLater() posted at this loop level, so
    // the deferred deletions are sent explicitly before the pointer is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(prompt.isNull());
}

TEST_F(LibraryPromptTest, NoAndEscapeCloseWithoutLoading)
{
    int loads = 0;
    // The comma operator counts the call first and then yields an empty result, so a load that
    // should not happen would show in loads.
    auto loader = [&] { return ++loads, LibraryLoadResult{}; };
    auto *first = openPrompt(loader);
    QTest::mouseClick(first->noButton(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    auto *second = openPrompt(loader);
    escape(second->message());
    EXPECT_EQ(closes, 2);
    // A load would start from the event loop, so checking loads straight after the clicks would
    // pass even with one pending.
    QApplication::processEvents();
    EXPECT_EQ(loads, 0);
}

TEST_F(LibraryPromptTest, ErrorsAndFailuresEndInTheErrorState)
{
    // The two ways a load can go wrong: it returns a result with errors, or it throws. In the
    // first case 3 procedures were added, yet the error list decides the state, and its entries
    // are joined with a blank. In the second the exception's text is set into a fixed sentence.
    const std::vector<std::pair<ProcedureLibraryPrompt::Loader, QString>> cases{
        {[] { return LibraryLoadResult{3, 0, {"ACDF: disk full.", "Bankart Repair: disk full."}}; }, "ACDF: disk full. Bankart Repair: disk full."},
        {[]() -> LibraryLoadResult { throw bc::Error("The vault is closed"); },
         "Couldn't load the library: The vault is closed. You can import it later from Templates."},
    };
    for (const auto &[loader, text] : cases) {
        auto *prompt = openPrompt(loader);
        QTest::mouseClick(prompt->yesButton(), Qt::LeftButton);
        QApplication::processEvents();
        ASSERT_EQ(prompt->state(), ProcedureLibraryPrompt::State::Error);
        EXPECT_EQ(prompt->shell()->titleLabel()->text(), "Library not loaded");
        EXPECT_EQ(prompt->message()->text(), text);
        EXPECT_EQ(prompt->doneButton()->text(), "Done");
        // closes keeps growing from one case to the next, so the check is made against its value
        // just before Escape.
        const int before = closes;
        escape(prompt->message());
        EXPECT_EQ(closes, before + 1) << "Escape closes the error state";
    }
}

// Joins the two halves tested apart above: the prompt's states and the actual load into the
// database.
TEST_F(LibraryPromptTest, TheRealLoadFillsTheVault)
{
    db::dbExecute(QStringLiteral("DELETE FROM procedures"));
    db::dbExecute(QStringLiteral("DELETE FROM subspecialties"));
    restart();
    services->store.set([](store::StoreState &s) { s.subspecialties = store::emptyList<db::Subspecialty>(); });
    // libraryLoader() takes the place of the canned loaders here, and the close callback does
    // nothing because this test never closes the prompt.
    auto *prompt = new ProcedureLibraryPrompt(&window, services->fill, [] {}, libraryLoader(*services));
    QTest::mouseClick(prompt->yesButton(), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(prompt->state(), ProcedureLibraryPrompt::State::Done) << prompt->message()->text().toStdString();
    EXPECT_EQ(prompt->message()->text(), "Added 239 procedures.");
    EXPECT_EQ(db::getProcedures().size(), 239);
}

// ---- When the prompt offers itself ---------------------------------------------------------------

TEST(LibraryPromptDue, AnEmptyVaultOnceItsProceduresCanBeTrusted)
{
    // Two lists shared by the cases: an empty one, and one holding a single procedure, which is
    // enough to stop the offer.
    const auto none = store::emptyList<db::Procedure>();
    db::Procedure tka;
    tka.id = QStringLiteral("tka");
    tka.subspecialty_id = QStringLiteral("knee");
    tka.name = QStringLiteral("TKA");
    const auto one = store::makeList(std::vector<store::Rec<db::Procedure>>{store::makeRec(tka)});
    struct Case {
        const char *name;
        std::function<void(store::StoreState &)> set;
        bool due;
    };
    // Taken together, the cases say that the list must be empty, nothing may be loading and the
    // vault must not have failed. Someone signed in must also have finished a sync with none
    // running now, unless cloud sync is off.
    const std::vector<Case> cases{
        {"signed out, empty", [&](store::StoreState &s) { s.procedures = none; }, true},
        {"holds a procedure", [&](store::StoreState &s) { s.procedures = one; }, false},
        {"still loading", [&](store::StoreState &s) { s.procedures = none, s.loading = true; }, false},
        {"vault failed", [&](store::StoreState &s) { s.procedures = none, s.dbError = QStringLiteral("locked"); }, false},
        {"signed in, first sync not done", [&](store::StoreState &s) { s.procedures = none, s.isAuthenticated = true; }, false},
        {"signed in, syncing again",
         [&](store::StoreState &s) {
             // An earlier sync at 5 is not enough while another is running, because procedures may
             // still arrive.
             s.procedures = none, s.isAuthenticated = true, s.lastSyncedAt = 5, s.syncStatus = QStringLiteral("syncing");
         },
         false},
        {"signed in, synced", [&](store::StoreState &s) { s.procedures = none, s.isAuthenticated = true, s.lastSyncedAt = 5; }, true},
        {"signed in, cloud sync off",
         [&](store::StoreState &s) { s.procedures = none, s.isAuthenticated = true, s.cloudSyncEnabled = false; },
         true},
    };
    for (const Case &c : cases) {
        // A fresh state for each case, so the fields a case does not set keep their defaults and
        // nothing carries over.
        store::StoreState st;
        c.set(st);
        EXPECT_EQ(libraryPromptDue(st), c.due) << c.name;
    }
}

TEST_F(LibraryPromptTest, OffersItselfOncePerVaultWhenTheStartUpPromptsHaveSettled)
{
    // Signed out and with no procedures, the vault is due for the offer at once, so the settled
    // flag alone decides what happens below.
    services->store.set([](store::StoreState &s) {
        s.isAuthenticated = false;
        s.procedures = store::emptyList<db::Procedure>();
    });
    LibraryPromptOffer offer(&window, *services);
    QApplication::processEvents();
    EXPECT_EQ(offer.prompt(), nullptr) << "not while a start-up prompt may still open";

    // The prompt opens within this call, without a turn of the event loop.
    offer.setPromptsSettled(true);
    ASSERT_NE(offer.prompt(), nullptr);
    EXPECT_EQ(offer.prompt()->state(), ProcedureLibraryPrompt::State::Ask);
    QTest::mouseClick(offer.prompt()->noButton(), Qt::LeftButton);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(offer.prompt(), nullptr);

    // Declined: not again in this vault, whatever the store does.
    services->store.set([](store::StoreState &s) { s.sidebarSearch = QStringLiteral("x"); });
    // Going from settled to unsettled and back is what brings an unanswered offer back in the next
    // test. After a No it must bring back nothing.
    offer.setPromptsSettled(false);
    offer.setPromptsSettled(true);
    QApplication::processEvents();
    EXPECT_EQ(offer.prompt(), nullptr);
}

TEST_F(LibraryPromptTest, AnUnansweredOfferStepsAsideForAGateAndComesBack)
{
    services->store.set([](store::StoreState &s) {
        s.isAuthenticated = false;
        s.procedures = store::emptyList<db::Procedure>();
    });
    LibraryPromptOffer offer(&window, *services);
    offer.setPromptsSettled(true);
    ASSERT_NE(offer.prompt(), nullptr);
    // Withdrawing clears offer.prompt() immediately, while the widget itself goes with the
    // deferred deletions sent below.
    offer.setPromptsSettled(false);
    EXPECT_EQ(offer.prompt(), nullptr);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Looks for the shell among the window's children, so a prompt that was merely hidden would
    // fail here.
    EXPECT_TRUE(window.findChildren<widgets::DialogShell *>().isEmpty());
    offer.setPromptsSettled(true);
    ASSERT_NE(offer.prompt(), nullptr);
    EXPECT_EQ(offer.prompt()->state(), ProcedureLibraryPrompt::State::Ask);
}

TEST_F(LibraryPromptTest, AVaultThatHoldsProceduresIsNotOffered)
{
    LibraryPromptOffer offer(&window, *services);
    // The store keeps the fixture's procedures. Being signed out rules out the sync condition,
    // which leaves those procedures as the reason for no offer.
    services->store.set([](store::StoreState &s) { s.isAuthenticated = false; });
    offer.setPromptsSettled(true);
    QApplication::processEvents();
    EXPECT_EQ(offer.prompt(), nullptr);
}
