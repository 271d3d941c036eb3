/*
 * Runs the global search and keeps its progress in the store, from typed query to result list. A
 * query goes to the startLoaded hook if one is set; otherwise it is searched at once for an
 * in-memory vault, or on a single worker thread for a vault file. Answers enter the store through
 * finish, which drops those whose query is no longer the current one, and each worker run has a
 * shared flag that tells it to stop. The hit list defined here makes its rows into hits when they
 * are read.
 */
#include "catalogue/searchActions.h"

#include "core/log.h"
#include "db/libraryRepo.h"
#include "db/searchRepo.h"
#include "db/vault.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/slice.h"


namespace bc {

// The flag is polled between reads, so a read under way is completed first. Without a cancelled
// function the result always holds a corpus, which the in-memory search relies on when it
// dereferences it unchecked.
std::optional<GlobalSearchCorpus> readSearchCorpus(const std::function<bool()> &cancelled)
{
    GlobalSearchCorpus c;
    auto stop = [&] { return cancelled && cancelled(); };
    c.shared = db::getAllProcedureShared();
    if (stop())
        return std::nullopt;
    c.steps = db::getAllSteps();
    if (stop())
        return std::nullopt;
    c.evidenceLibrary = db::getAllEvidenceLibrary();
    c.videoLibrary = db::getAllVideoLibrary();
    c.media = db::getAllMediaForSearch();
    c.sectionEvidence = db::getAllCustomSectionEvidence();
    c.sectionVideoLinks = db::getAllCustomSectionVideoLinks();
    if (stop())
        return std::nullopt;
    c.overrides = db::getAllOverridesForSearch();
    if (stop())
        return std::nullopt;
    c.implants = db::getAllImplantsForSearch();
    c.instruments = db::getAllInstrumentsForSearch();
    if (stop())
        return std::nullopt;
    return c;
}

GlobalSearchHit GlobalSearchHits::operator[](size_t i) const
{
    // A kWhole row indexes a hit stored in full; other rows are turned into a hit by the source on
    // each access, so a caller reading several fields should keep the returned hit. The index is
    // not checked.
    const Row &row = rows_[i];
    if (row.kind == kWhole)
        return whole_[row.index];
    return source_->make(row);
}

std::vector<GlobalSearchHit> GlobalSearchHits::toVector() const
{
    std::vector<GlobalSearchHit> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.push_back((*this)[i]);
    return out;
}

void GlobalSearchHits::push_back(GlobalSearchHit hit)
{
    // The row is written first because whole_.size() is the new hit's index only until that hit is
    // appended.
    rows_.push_back({nullptr, quint32(whole_.size()), kWhole});
    whole_.push_back(std::move(hit));
}

bool GlobalSearchHits::operator==(const GlobalSearchHits &other) const
{
    if (size() != other.size())
        return false;
    // Compares the hits and not the rows, so a stored hit equals one made by a source when their
    // contents agree.
    for (size_t i = 0; i < size(); ++i)
        if ((*this)[i] != other[i])
            return false;
    return true;
}

} // namespace bc

namespace bc::catalogue {

using namespace store;

namespace {


// Adds the store's lists, which readSearchCorpus leaves empty, to complete a corpus.
void fillLists(GlobalSearchCorpus &c, const StoreState &st)
{
    c.procedures = st.procedures;
    c.subspecialties = st.subspecialties;
    c.surgeons = st.surgeons;
    c.customSections = st.customSections;
    c.noteSections = st.noteSections;
    c.notePages = st.notePages;
}

} // namespace

// With one thread, searches and the freeing of old results run one after another.
SearchActions::SearchActions(StoreServices &s) : s_(s) { pool_.setMaxThreadCount(1); }

SearchActions::~SearchActions()
{
    // The flag also covers an answer already queued on the store: it tests its own copy of the
    // flag before using this object.
    if (running_)
        *running_ = true;
    pool_.waitForDone();
}

// Returns when the worker is idle; an answer it has queued still needs the event loop to reach the
// store.
void SearchActions::waitForWorker() { pool_.waitForDone(); }

void SearchActions::setGlobalSearchOpen(bool open)
{
    s_.store.set([&](StoreState &n) {
        updateSlice<SearchState>(n, [&](SearchState &g) { g.globalSearchOpen = open; });
        if (open)
            n.mobileNavOpen = false;
    });
}

void SearchActions::toggleGlobalSearchOpen() { setGlobalSearchOpen(!sliceOf<SearchState>(s_.state())->globalSearchOpen); }

void SearchActions::toggleGlobalSearchFilter(const QString &bucket)
{
    s_.store.set([&](StoreState &n) {
        updateSlice<SearchState>(n, [&](SearchState &g) {
            GlobalSearchFilters &f = g.globalSearchFilters;
            bool *flag = bucket == QLatin1String("procedures") ? &f.procedures
                         : bucket == QLatin1String("surgeons") ? &f.surgeons
                         : bucket == QLatin1String("videos")   ? &f.videos
                         : bucket == QLatin1String("notes")    ? &f.notes
                         : bucket == QLatin1String("evidence") ? &f.evidence
                                                               : nullptr;
            // An unknown bucket name leaves the filters as they are.
            if (flag)
                *flag = !*flag;
        });
    });
}

void SearchActions::retireResults(std::shared_ptr<const GlobalSearchResults> results)
{
    // A large result list takes a while to free; it is let go on the worker, not in the window's turn.
    if (results)
        pool_.start([results = std::move(results)]() mutable { results.reset(); });
}

void SearchActions::clearGlobalSearch()
{
    if (running_)
        *running_ = true;
    // This extra reference keeps the results alive while the store lets go of them, so that the
    // worker can drop them afterwards.
    auto old = sliceOf<SearchState>(s_.state())->globalSearchResults;
    s_.store.set([](StoreState &n) {
        updateSlice<SearchState>(n, [](SearchState &g) {
            g.globalSearchQuery.clear();
            g.globalSearchResults.reset();
            g.globalSearchLoading = false;
        });
    });
    retireResults(std::move(old));
}

void SearchActions::finish(const QString &query, std::shared_ptr<const GlobalSearchResults> results, const QString &error)
{
    // The query text identifies the run: an answer for "kne" arriving when the store already holds
    // "knee" is dropped, as is one arriving after a clear.
    if (sliceOf<SearchState>(s_.state())->globalSearchQuery != query)
        return; // overtaken: the newer run stores its own
    if (!error.isEmpty())
        log::warn("Bramblecrest", QStringLiteral("search failed: ") + error);
    auto old = results ? sliceOf<SearchState>(s_.state())->globalSearchResults : nullptr;
    s_.store.set([&](StoreState &n) {
        updateSlice<SearchState>(n, [&](SearchState &g) {
            // A failed run brings no results, so the previous list stays while the loading mark is
            // removed.
            if (results)
                g.globalSearchResults = results;
            g.globalSearchLoading = false;
        });
    });
    retireResults(std::move(old));
}

// A run handed to startLoaded leaves the loading mark set; its answer, or its error text, comes in
// here to end it.
void SearchActions::answerLoaded(const QString &query, std::shared_ptr<const GlobalSearchResults> results,
                                 const QString &error)
{
    finish(query, std::move(results), error);
}

// Repeats the query held in the store, so one typed before the corpus was ready gets an answer
// from it.
void SearchActions::corpusReady()
{
    const auto search = sliceOf<SearchState>(s_.state());
    if (!search->globalSearchQuery.trimmed().isEmpty())
        runGlobalSearch(search->globalSearchQuery);
}

void SearchActions::runGlobalSearch(const QString &query)
{
    if (running_)
        *running_ = true; // the run this one overtakes stops at its next sweep
    running_.reset();
    const bool blank = query.trimmed().isEmpty();
    // Just a blank query drops the old list at once; otherwise it stays in the store until the new
    // answer replaces it.
    auto old = blank ? sliceOf<SearchState>(s_.state())->globalSearchResults : nullptr;
    s_.store.set([&](StoreState &n) {
        updateSlice<SearchState>(n, [&](SearchState &g) {
            g.globalSearchQuery = query;
            if (blank) {
                g.globalSearchResults.reset();
                g.globalSearchLoading = false;
            } else {
                g.globalSearchLoading = true;
            }
        });
    });
    retireResults(std::move(old));
    if (blank)
        return;
    if (startLoaded) {
        try {
            startLoaded(query);
        } catch (...) {
            finish(query, nullptr, errorText(std::current_exception()));
        }
        return;
    }
    if (!search) {
        finish(query, nullptr, QStringLiteral("no search is available"));
        return;
    }

    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        finish(query, nullptr, errorText(std::current_exception()));
        return;
    }
    // Fixes the store's lists as they are now, so the worker does not read the live state while
    // the window changes it.
    const auto held = s_.snapshot();

    // An in-memory vault has no file for the worker to open, so it is read and searched here, and
    // the call returns with the answer stored.
    if (db::isInMemory(path)) {
        try {
            std::optional<GlobalSearchCorpus> corpus = readSearchCorpus();
            fillLists(*corpus, *held);
            finish(query, std::make_shared<const GlobalSearchResults>(search(query, *corpus)), {});
        } catch (...) {
            finish(query, nullptr, errorText(std::current_exception()));
        }
        return;
    }

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    running_ = cancelled;
    // The worker gets its own copy of the function, so a later change of the member does not
    // affect a run under way.
    const GlobalSearchFn fn = search;
    // The store outlives the worker: this object cancels and waits for it before the store goes.
    Store *target = &s_.store;
    pool_.start([this, target, cancelled, fn, path, query, held]() {
        std::shared_ptr<const GlobalSearchResults> results;
        QString error;
        try {
            // The worker's own read-only connection to the same file; the GUI thread's stays free.
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            std::optional<GlobalSearchCorpus> corpus = readSearchCorpus([&] { return bool(*cancelled); });
            if (!corpus || *cancelled)
                return;
            fillLists(*corpus, *held);
            results = std::make_shared<const GlobalSearchResults>(fn(query, *corpus));
        } catch (...) {
            error = errorText(std::current_exception());
        }
        // A cancelled run posts nothing, not even an error; the run or clear that stopped it has
        // already set the store's state.
        if (*cancelled)
            return;
        QMetaObject::invokeMethod(
            target,
            [this, cancelled, query, results, error]() {
                // Tested again on the store's thread, because a newer run may have started while
                // this answer waited in the queue. It also catches the same query run twice, which
                // the text comparison in finish cannot tell apart.
                if (!*cancelled)
                    finish(query, results, error);
            },
            Qt::QueuedConnection);
    });
}

} // namespace bc::catalogue
