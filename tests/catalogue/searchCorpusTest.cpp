// The in-memory search corpus: filled on a worker when attached to an open vault, answering each query
// on a worker against an immutable snapshot (the latest query only), kept current by the open card's
// edits, the store's lists and the writes to other cards, re-read after a pull, and reporting a sweep
// that fails.
#include "store/cardFixture.h"

#include "catalogue/searchCorpus.h"
#include "db/cardRepo.h"
#include "db/vault.h"

#include <QCoreApplication>
#include <QJsonObject>

using namespace bc;
using namespace bc::catalogue;

namespace bc::test {

// Runs the real matching, with no fake in between. Tests write their rows first and call attach()
// when the corpus should start to fill, so each one decides what the first read sees.
class SearchCorpusTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        search = std::make_unique<SearchActions>(*services);
    }
    void TearDown() override
    {
        // The corpus was given references to both the search actions and the services, so it is
        // released first, then the actions, then the fixture.
        corpus.reset();
        search.reset();
        CardStoreTest::TearDown();
    }
    const SearchState &searchState() const { return *store::sliceOf<SearchState>(state()); }
    void attach() { corpus = std::make_unique<SearchCorpus>(*services, *search); }
    // Lets the worker finish, its result land and a waiting run be answered.
    void settle()
    {
        // One pass is not enough: the first lets the fill land, which can start the run that was
        // waiting for it, and that run needs the worker and the event loop again. Five passes
        // leave room to spare.
        for (int i = 0; i < 5; ++i) {
            corpus->waitForWorker();
            QCoreApplication::processEvents();
        }
    }
    // Writes to the database without telling the store. Before attach() this seeds the vault;
    // afterwards it acts as a change the corpus has not heard of.
    static void addStep(const QString &proc, const QString &text)
    {
        db::ProcedureStep step;
        step.step_text = text;
        db::upsertSteps(proc, QStringLiteral("dr_a"), {step});
    }
    // Runs a query to its end and returns the procedure hits in result order.
    QStringList found(const QString &query)
    {
        search->runGlobalSearch(query);
        settle();
        return resultIds();
    }
    static QStringList idsIn(const GlobalSearchResults &r)
    {
        QStringList ids;
        for (const auto &h : r.procedures)
            ids << h.id;
        return ids;
    }
    QStringList resultIds() const
    {
        QStringList ids;
        // No results and results without procedure hits both give an empty list, so tests that
        // must tell them apart look at globalSearchResults itself.
        if (const auto &r = searchState().globalSearchResults)
            for (const auto &h : r->procedures)
                ids << h.id;
        return ids;
    }

    std::unique_ptr<SearchActions> search;
    std::unique_ptr<SearchCorpus> corpus;
};

TEST_F(SearchCorpusTest, RunsWaitForTheFillAndTheLatestQueryIsAnswered)
{
    addStep(QStringLiteral("tka"), QStringLiteral("Incise the skin"));
    addStep(QStringLiteral("uka"), QStringLiteral("Open the capsule"));
    attach();
    // No events have been processed since attach(), so the fill cannot have landed yet, even if
    // the worker is already done.
    EXPECT_EQ(corpus->status(), SearchCorpus::Status::Filling) << "the sweeps are read on the worker";

    search->runGlobalSearch(QStringLiteral("inc"));
    // Both queries arrive during the fill. "inc" would match the tka step and "caps" the uka one,
    // so the ids found later show which query was answered.
    search->runGlobalSearch(QStringLiteral("caps"));
    EXPECT_TRUE(searchState().globalSearchLoading);
    EXPECT_EQ(searchState().globalSearchResults, nullptr);
    settle();
    EXPECT_EQ(corpus->status(), SearchCorpus::Status::Ready);
    EXPECT_FALSE(searchState().globalSearchLoading);
    EXPECT_EQ(resultIds(), QStringList{"uka"}) << "only the current query is answered";

    // From memory, on the worker: the call only starts it.
    search->runGlobalSearch(QStringLiteral("inc"));
    EXPECT_TRUE(searchState().globalSearchLoading);
    // The previous answer stays in the state while the next one is being worked out.
    EXPECT_EQ(resultIds(), QStringList{"uka"});
    settle();
    EXPECT_FALSE(searchState().globalSearchLoading);
    EXPECT_EQ(resultIds(), QStringList{"tka"});
    // A blank query needs no worker, so the results are gone when the call returns.
    search->runGlobalSearch(QStringLiteral(" "));
    EXPECT_EQ(searchState().globalSearchResults, nullptr);
}

TEST_F(SearchCorpusTest, TypingFastStoresOnlyTheLastQuerysAnswer)
{
    addStep(QStringLiteral("tka"), QStringLiteral("Incise the skin"));
    addStep(QStringLiteral("uka"), QStringLiteral("Open the capsule"));
    attach();
    settle();
    std::vector<QStringList> stored;
    // Records each new non-null result as it is stored. Looking at the final state alone would
    // miss an overtaken answer that was stored briefly and then replaced.
    const auto unsubscribe = services->store.subscribe([&](const store::StoreState &n, const store::StoreState &p) {
        const auto &next = store::sliceOf<SearchState>(n)->globalSearchResults;
        if (next != store::sliceOf<SearchState>(p)->globalSearchResults && next)
            stored.push_back(idsIn(*next));
    });
    // The first three are prefixes of "Incise", which is in tka's step, and "op" begins "Open" in
    // uka's. With no events processed between the calls, a single stored answer is expected.
    for (const QString &typed : {QStringLiteral("i"), QStringLiteral("in"), QStringLiteral("inc"), QStringLiteral("o"),
                                 QStringLiteral("op")})
        search->runGlobalSearch(typed);
    settle();
    unsubscribe();
    EXPECT_EQ(stored, std::vector<QStringList>{{"uka"}}) << "overtaken answers are dropped";
}

TEST_F(SearchCorpusTest, EditsMakeANewSnapshotAndLeaveTheOneAWorkerHolds)
{
    attach();
    settle();
    open();
    // Holding this pointer plays the part of a worker in the middle of a search: the edits below
    // must build another index and leave this one as it was.
    const std::shared_ptr<const SearchIndex> before = corpus->snapshot();
    ASSERT_TRUE(before);
    ASSERT_TRUE(services->save.saveOverrideField(QStringLiteral("setup"), QStringLiteral("<p>Beach chair</p>")));
    ASSERT_TRUE(services->list.addStep(QStringLiteral("Drill the tunnel")));
    const std::shared_ptr<const SearchIndex> after = corpus->snapshot();
    ASSERT_NE(before, after);

    // The lists are handed to search() beside the index. Both snapshots get the same ones, so a
    // difference in hits comes from the index alone.
    GlobalSearchCorpus lists;
    lists.procedures = state().procedures;
    lists.surgeons = state().surgeons;
    for (const QString &query : {QStringLiteral("beach"), QStringLiteral("drill")})
        EXPECT_EQ(idsIn(before->search(query, lists)), QStringList{}) << query.toStdString();
    // A hit in a surgeon's preference fields has an id made of "pos_", the procedure and the
    // surgeon, while a hit in a step carries the procedure's id.
    EXPECT_EQ(idsIn(after->search(QStringLiteral("beach"), lists)), QStringList{"pos_tka_dr_a"});
    EXPECT_EQ(idsIn(after->search(QStringLiteral("drill"), lists)), QStringList{"tka"});
}

TEST_F(SearchCorpusTest, TheOpenCardAndTheListsKeepItCurrent)
{
    attach();
    settle();
    open();
    ASSERT_TRUE(state().loadedProcKey);
    // A check before the edit, so that the hit found after it can only come from the edit.
    EXPECT_EQ(found(QStringLiteral("beach")), QStringList{});

    ASSERT_TRUE(services->save.saveOverrideField(QStringLiteral("setup"), QStringLiteral("<p>Beach chair</p>")));
    EXPECT_EQ(found(QStringLiteral("beach")), QStringList{"pos_tka_dr_a"});
    ASSERT_TRUE(services->list.addStep(QStringLiteral("Drill the tunnel")));
    EXPECT_EQ(found(QStringLiteral("drill")), QStringList{"tka"});

    // A procedure added a moment ago is found at once.
    const QString added = services->structure.addProcedure(QStringLiteral("Bankart Repair"), QStringLiteral("knee"));
    EXPECT_EQ(found(QStringLiteral("bankart")), QStringList{added});

    // A procedure gone from the store's list takes its cards with it.
    services->store.set([](store::StoreState &s) {
        // Only the store's list loses tka; its rows stay in the database. The hit must therefore
        // vanish because the corpus follows the list, not because the text was deleted.
        std::vector<store::Rec<db::Procedure>> rest;
        for (const auto &p : *s.procedures)
            if (p->id != QLatin1String("tka"))
                rest.push_back(p);
        s.procedures = store::makeList(std::move(rest));
    });
    EXPECT_EQ(found(QStringLiteral("beach")), QStringList{});
}

TEST_F(SearchCorpusTest, WritesToCardsThatAreNotOpenReachIt)
{
    attach();
    settle();
    open();
    // Another surgeon's card of the open procedure, and another procedure's shared content.
    ASSERT_TRUE(services->save.saveOverrideForSurgeon(QStringLiteral("dr_b"),
                                                      QJsonObject{{"setup", QStringLiteral("<p>Lateral decubitus</p>")}}));
    ASSERT_TRUE(services->save.upsertSharedContentFor(QStringLiteral("uka"),
                                                      QJsonObject{{"anatomy", QStringLiteral("Medial compartment")}}));
    // Neither write touches the card that is open, tka with dr_a, so the corpus has to learn of
    // them by another way than the open card's state.
    EXPECT_EQ(found(QStringLiteral("decub")), QStringList{"pos_tka_dr_b"});
    EXPECT_EQ(found(QStringLiteral("compartment")), QStringList{"uka"});

    // The open card itself comes through the store, with what it shows.
    ASSERT_TRUE(services->save.saveOverrideField(QStringLiteral("draping"), QStringLiteral("Split sheet")));
    EXPECT_EQ(found(QStringLiteral("split")), QStringList{"pos_tka_dr_a"});
}

TEST_F(SearchCorpusTest, APullReloadsIt)
{
    attach();
    settle();
    // The empty answer below also shows that queries are served from memory: a fresh read of the
    // vault would have found this step.
    addStep(QStringLiteral("uka"), QStringLiteral("Pulled from the cloud"));
    EXPECT_EQ(found(QStringLiteral("pulled")), QStringList{}) << "written behind the store's back";

    services->vaultChanged(); // as the reload after a pull does
    // Started without settling first, so the run has to be answered from the re-read index and not
    // from the old one.
    search->runGlobalSearch(QStringLiteral("pulled"));
    settle();
    EXPECT_EQ(resultIds(), QStringList{"uka"});
}

TEST_F(SearchCorpusTest, AFailedSweepEndsTheRunWithALogLine)
{
    db::upsertSharedContent(QStringLiteral("tka"), db::SharedContent{});
    db::dbExecute(QStringLiteral("UPDATE procedure_shared SET video_links = 'not json'"));
    LogCapture logs;
    attach();
    // Asked while the fill is still under way. When the fill fails, this waiting run must end as
    // well, or the loading state would stay on.
    search->runGlobalSearch(QStringLiteral("tka"));
    settle();
    EXPECT_EQ(corpus->status(), SearchCorpus::Status::Failed);
    EXPECT_FALSE(searchState().globalSearchLoading);
    EXPECT_EQ(searchState().globalSearchResults, nullptr);
    EXPECT_TRUE(logs.contains(QStringLiteral("search failed: ")));

    // With the column readable again, a reload brings the corpus back from Failed, so one bad read
    // is not final.
    db::dbExecute(QStringLiteral("UPDATE procedure_shared SET video_links = '[]'"));
    corpus->reload();
    settle();
    EXPECT_EQ(found(QStringLiteral("tka")).value(0), QStringLiteral("tka"));
}

TEST_F(SearchCorpusTest, AVaultReadInChunksIsTheVaultReadWhole)
{
    // Four cards of 550 steps each: the steps of the fourth card straddle the end of the first chunk.
    const QString cards[4][2] = {{"tka", "dr_a"}, {"uka", "dr_a"}, {"tka", "dr_b"}, {"uka", "dr_b"}};
    // Together the cards hold 4 × 550 = 2200 steps, each card's setup text on top.
    for (int c = 0; c < 4; ++c) {
        QList<db::ProcedureStep> steps(550);
        // The word number cycles from 0 to 6, so "word6" occurs 78 times in each card, at i = 6,
        // 13, and so on up to 545.
        for (int i = 0; i < 550; ++i)
            steps[i].step_text = QStringLiteral("Step %1 of card%2 word%3").arg(i).arg(c).arg(i % 7);
        if (c == 3)
            steps.back().step_text = QStringLiteral("Zebra retractor");
        db::upsertSteps(cards[c][0], cards[c][1], steps);
        db::ProcedureOverride fields;
        fields.setup = QStringLiteral("<p>Setup of card%1</p>").arg(c);
        db::upsertOverride(cards[c][0], cards[c][1], fields);
    }
    // The reference result: one read of everything, completed with the store's lists, then indexed
    // in one go.
    std::optional<GlobalSearchCorpus> whole = readSearchCorpus();
    ASSERT_TRUE(whole);
    whole->procedures = state().procedures;
    whole->surgeons = state().surgeons;
    whole->subspecialties = state().subspecialties;
    const auto expected = SearchIndex::build(*whole);
    // Called directly, with no corpus attached, so this compares the chunked reading alone,
    // without worker or events.
    const auto chunked = SearchCorpus::readIndex();
    ASSERT_TRUE(chunked);
    // The queries range from a word in nearly every step to one found in a single step, and
    // include the setup fields and a lone letter. Whole results are compared, not just ids.
    for (const char *query : {"step", "card3", "word6", "zebra", "setup", "s"}) {
        const GlobalSearchResults want = expected->search(QString::fromUtf8(query), *whole);
        EXPECT_EQ(chunked->search(QString::fromUtf8(query), *whole), want) << query;
    }
    // Exact counts, because two empty results would also be equal: one step has the zebra, and
    // each of the four cards has a setup text.
    EXPECT_EQ(chunked->search(QStringLiteral("zebra"), *whole).procedures.size(), 1u) << "the step after the first chunk";
    EXPECT_EQ(chunked->search(QStringLiteral("setup"), *whole).procedures.size(), 4u);
}

TEST_F(SearchCorpusTest, AnInMemoryVaultIsReadInPlace)
{
    db::closeAllVaults();
    db::initMemoryVault();
    // The fixture's rows went with the closed vault, so the test builds its own, starting with
    // what the later rows refer to.
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("A")});
    addStep(QStringLiteral("tka"), QStringLiteral("Demo step"));
    attach();
    // Ready without settle(): the read is complete when attach() returns.
    EXPECT_EQ(corpus->status(), SearchCorpus::Status::Ready);
    EXPECT_EQ(found(QStringLiteral("demo")), QStringList{"tka"});
}

} // namespace bc::test
