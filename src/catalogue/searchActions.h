// Search Everywhere's state and its runs. With the in-memory corpus attached (the program's), a run is
// answered from memory on the corpus's worker, or, while the corpus is still being filled, when it
// lands; the window never waits for it. Without it a
// run reads its corpus from the vault afresh: ten whole-vault sweeps that take a second or more on a
// large vault, so a run on a vault file reads on a worker thread through its own read-only connection,
// and the window never waits for it. A newer query cancels the run it overtakes; only the run of the
// current query stores its results. An in-memory (demo) vault has no file to open a second connection
// to, and is searched in place.
#pragma once

#include "catalogue/searchState.h"
#include "db/libraryRepo.h"
#include "db/records.h"
#include "store/state.h"

#include <QThreadPool>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace bc {

struct GlobalSearchHit {
    QString type; // "procedure", "surgeon", "video", "note" or "evidence"
    QString id;
    QString title;
    QString subtitle;
    std::optional<QString> procId;
    std::optional<QString> surgeonId;
    std::optional<QString> tab;
    std::optional<QString> customSectionId;
    std::optional<QString> sectionId;
    std::optional<QString> pageId;
    bool operator==(const GlobalSearchHit &) const = default;
};

// One result list. A one-letter query hits hundreds of thousands of texts, so a search does not spell
// its rows out: each row points into the data it came from (kept alive by the list), and its texts
// are made when the row is read. Rows may also be given whole (push_back). Reading is safe from any
// thread; the list itself is not changed once handed on.
class GlobalSearchHits {
public:
    struct Row {
        const void *item = nullptr; // what the source makes the row from
        quint32 index = 0;          // an entry of item (or the place of a whole row)
        quint32 kind = 0;           // the source's kind of row; kWhole: a row given whole
    };
    static constexpr quint32 kWhole = 0xffffffffu;
    // Makes the rows of a search; shared by the lists of one result and kept alive by them.
    class Source {
    public:
        virtual ~Source() = default;
        virtual GlobalSearchHit make(const Row &row) const = 0;
    };

    GlobalSearchHits() = default;
    explicit GlobalSearchHits(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    GlobalSearchHit operator[](size_t i) const;
    GlobalSearchHit front() const { return (*this)[0]; }
    GlobalSearchHit back() const { return (*this)[size() - 1]; }
    // Every row made (tests, small lists).
    std::vector<GlobalSearchHit> toVector() const;

    void push_back(GlobalSearchHit hit);
    void pushRow(const void *item, quint32 kind, quint32 index = 0) { rows_.push_back({item, index, kind}); }
    void reserve(size_t n) { rows_.reserve(n); }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = GlobalSearchHit;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = GlobalSearchHit;
        const_iterator() = default;
        const_iterator(const GlobalSearchHits *list, size_t at) : list_(list), at_(at) {}
        GlobalSearchHit operator*() const { return (*list_)[at_]; }
        const_iterator &operator++()
        {
            ++at_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator was = *this;
            ++at_;
            return was;
        }
        bool operator==(const const_iterator &o) const { return at_ == o.at_; }

    private:
        const GlobalSearchHits *list_ = nullptr;
        size_t at_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // Equal when every row reads the same.
    bool operator==(const GlobalSearchHits &other) const;

private:
    std::shared_ptr<const Source> source_;
    std::vector<Row> rows_;
    std::vector<GlobalSearchHit> whole_;
};

struct GlobalSearchResults {
    GlobalSearchHits procedures;
    GlobalSearchHits surgeons;
    GlobalSearchHits videos;
    GlobalSearchHits notes;
    GlobalSearchHits evidence;
    bool operator==(const GlobalSearchResults &) const = default;
};

// What a search looks through: the ten vault sweeps and the store's lists at the time of the run.
struct GlobalSearchCorpus {
    QList<db::SharedContent> shared;
    QList<db::ProcedureStep> steps;
    QList<db::EvidenceLibraryEntry> evidenceLibrary;
    QList<db::VideoLibraryEntry> videoLibrary;
    QList<db::MediaItem> media;
    QList<db::CustomSectionEvidence> sectionEvidence;
    QList<db::CustomSectionVideoLinks> sectionVideoLinks;
    QList<db::ProcedureOverride> overrides;
    QList<db::Implant> implants;
    QList<db::CardInstrument> instruments;
    store::List<db::Procedure> procedures;
    store::List<db::Subspecialty> subspecialties;
    store::List<db::Surgeon> surgeons;
    store::List<db::CustomSection> customSections;
    store::List<db::NoteSection> noteSections;
    store::List<db::NotePage> notePages;
};

using GlobalSearchFn = std::function<GlobalSearchResults(const QString &query, const GlobalSearchCorpus &corpus)>;

// The ten sweeps on the calling thread's vault. cancelled (when given) is asked between sweeps; a
// cancelled read stops early and answers none.
std::optional<GlobalSearchCorpus> readSearchCorpus(const std::function<bool()> &cancelled = {});

} // namespace bc

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::catalogue {

class SearchActions {
public:
    explicit SearchActions(store::StoreServices &s);
    ~SearchActions();
    SearchActions(const SearchActions &) = delete;
    SearchActions &operator=(const SearchActions &) = delete;

    void setGlobalSearchOpen(bool open);
    void toggleGlobalSearchOpen();
    // "procedures", "surgeons", "videos", "notes" or "evidence".
    void toggleGlobalSearchFilter(const QString &bucket);
    void clearGlobalSearch();
    // Stores the query at once; the results arrive later (from the worker, through the event loop)
    // unless the vault is in memory, when they are stored before this returns.
    void runGlobalSearch(const QString &query);

    // The matcher over the corpus (the catalogue's global search in the program).
    GlobalSearchFn search;
    // The in-memory corpus, when one is attached: starts the query on its worker and answers through
    // answerLoaded later, on this thread (while the corpus is still being filled, the run stays loading
    // until corpusReady). Throws when it cannot answer at all. Runs use it in place of search and a
    // fresh read.
    std::function<void(const QString &query)> startLoaded;
    // The attached corpus's answer for a query: stored when that query is still the current one.
    void answerLoaded(const QString &query, std::shared_ptr<const GlobalSearchResults> results, const QString &error);
    // The corpus has landed (filled or re-read): the current query is run again on it.
    void corpusReady();
    // Waits until no run is in progress on the worker (tests and shutdown).
    void waitForWorker();

private:
    void finish(const QString &query, std::shared_ptr<const GlobalSearchResults> results, const QString &error);
    void retireResults(std::shared_ptr<const GlobalSearchResults> results);
    store::StoreServices &s_;
    QThreadPool pool_;
    std::shared_ptr<std::atomic<bool>> running_; // the cancel flag of the newest run
};

} // namespace bc::catalogue
