// Search Everywhere's runs: a vault file is read on a worker thread through its own connection, a
// newer query wins over the one it overtakes, and an in-memory vault is searched in place.
#include "store/cardFixture.h"

#include "catalogue/searchActions.h"
#include "db/cardRepo.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <mutex>

using namespace bc;
using namespace bc::store;
using bc::catalogue::SearchActions;

namespace bc::test {

namespace {

// Fills in just the type and the id. The fake search below passes the query text as the id, so the
// stored result names the run that produced it.
GlobalSearchHit procedureHit(const QString &id)
{
    GlobalSearchHit h;
    h.type = QStringLiteral("procedure");
    h.id = id;
    return h;
}

} // namespace

class SearchActionsTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        search = std::make_unique<SearchActions>(*services);
        // Stands in for the real matching: it notes the thread and how many steps the corpus held,
        // then answers with one hit named after the query. It may run on the worker, hence the
        // lock; the tests read these fields after settle() has waited for that thread.
        search->search = [this](const QString &query, const GlobalSearchCorpus &corpus) {
            std::lock_guard lock(mutex);
            onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            stepsSeen = corpus.steps.size();
            ++runs;
            GlobalSearchResults r;
            r.procedures.push_back(procedureHit(query));
            return r;
        };
    }
    void TearDown() override
    {
        // Built on the fixture's services, so it has to go before the base class tears them down.
        search.reset();
        CardStoreTest::TearDown();
    }
    const catalogue::SearchState &searchState() const { return *sliceOf<catalogue::SearchState>(state()); }
    // Lets the worker finish and its result arrive.
    void settle()
    {
        // The order matters: the finished worker leaves its result for the GUI thread's event
        // loop, so processing events first could find nothing to deliver.
        search->waitForWorker();
        QCoreApplication::processEvents();
    }
    // Missing results and an empty procedure list both read as an empty string.
    QString resultId() const
    {
        const auto &r = searchState().globalSearchResults;
        return r && !r->procedures.empty() ? r->procedures.front().id : QString();
    }

    std::unique_ptr<SearchActions> search;
    std::mutex mutex;
    // Starts as the opposite of what the vault file test expects, as does the -1 below, so a fake
    // that never ran cannot pass there.
    bool onGuiThread = true;
    qsizetype stepsSeen = -1;
    std::atomic<int> runs = 0;
};

TEST_F(SearchActionsTest, AVaultFileIsSearchedOffTheGuiThreadFromAFreshRead)
{
    // Written straight to the database after SearchActions was built, so a count of 1 shows that
    // the corpus is read at the run.
    db::ProcedureStep step;
    step.step_text = QStringLiteral("Incise");
    db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {step});

    search->runGlobalSearch(QStringLiteral("inc"));
    EXPECT_EQ(searchState().globalSearchQuery, QStringLiteral("inc"));
    EXPECT_TRUE(searchState().globalSearchLoading);
    settle();
    EXPECT_FALSE(searchState().globalSearchLoading);
    EXPECT_EQ(resultId(), QStringLiteral("inc"));
    EXPECT_FALSE(onGuiThread);
    EXPECT_EQ(stepsSeen, 1) << "a step written just before the run is found";
}

TEST_F(SearchActionsTest, AnOvertakenQueryNeverReplacesTheCurrentOne)
{
    search->runGlobalSearch(QStringLiteral("a"));
    // No events are processed between the two calls, so the answer for "a" cannot have been stored
    // before "ab" overtakes it.
    search->runGlobalSearch(QStringLiteral("ab"));
    settle();
    EXPECT_EQ(resultId(), QStringLiteral("ab"));
    EXPECT_FALSE(searchState().globalSearchLoading);

    // A run whose query was cleared meanwhile stores nothing.
    search->runGlobalSearch(QStringLiteral("abc"));
    search->clearGlobalSearch();
    settle();
    EXPECT_EQ(searchState().globalSearchResults, nullptr);
    EXPECT_EQ(searchState().globalSearchQuery, QString());
}

TEST_F(SearchActionsTest, BlankQueryAndFailures)
{
    search->runGlobalSearch(QStringLiteral("x"));
    settle();
    // There is no settle() here: a blank query drops the results of "x" within the call itself.
    search->runGlobalSearch(QStringLiteral("   "));
    EXPECT_EQ(searchState().globalSearchResults, nullptr);
    EXPECT_FALSE(searchState().globalSearchLoading);

    // A failed sweep stores no results for the run and ends its loading state, with a log line.
    db::upsertSharedContent(QStringLiteral("tka"), db::SharedContent{});
    // The upsert before this gives the UPDATE a row to spoil; the invalid JSON then makes reading
    // the corpus fail.
    db::dbExecute(QStringLiteral("UPDATE procedure_shared SET video_links = 'not json'"));
    LogCapture logs;
    search->runGlobalSearch(QStringLiteral("y"));
    settle();
    EXPECT_EQ(searchState().globalSearchResults, nullptr);
    EXPECT_FALSE(searchState().globalSearchLoading);
    EXPECT_TRUE(logs.contains(QStringLiteral("search failed: ")));
}

TEST_F(SearchActionsTest, AnInMemoryVaultIsSearchedInPlace)
{
    db::closeAllVaults();
    db::initMemoryVault();
    search->runGlobalSearch(QStringLiteral("tka"));
    EXPECT_EQ(resultId(), QStringLiteral("tka")) << "stored before the call returns";
    EXPECT_TRUE(onGuiThread);
}

TEST_F(SearchActionsTest, OpenAndFilters)
{
    services->nav.setMobileNavOpen(true);
    search->toggleGlobalSearchOpen();
    EXPECT_TRUE(searchState().globalSearchOpen);
    EXPECT_FALSE(state().mobileNavOpen);
    search->toggleGlobalSearchFilter(QStringLiteral("videos"));
    // An unknown filter name changes nothing, so the expected value differs from the defaults in
    // videos alone.
    search->toggleGlobalSearchFilter(QStringLiteral("nonsense"));
    GlobalSearchFilters expected;
    expected.videos = false;
    EXPECT_EQ(searchState().globalSearchFilters, expected);
}

} // namespace bc::test
