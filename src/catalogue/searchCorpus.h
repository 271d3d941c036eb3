// The in-memory search corpus of the open vault. The whole-vault sweeps take a second or more on a
// large vault, far too long for a keystroke, so they are read once, on a worker thread through its
// own read-only connection, when a vault opens, and prepared into a SearchIndex held only in memory
// (the decrypted text never reaches the disk).
//
// The index is kept as immutable snapshots. Each query runs on a worker against the snapshot current
// when it started, and a newer query cancels it; the GUI thread only starts queries and stores the
// answers. Edits never touch a snapshot a worker may read: the open card's edits, the media rows and
// the store's lists are applied to a copy (which shares every unchanged card) that becomes the next
// snapshot. Cards written away from the open card (another surgeon's card, undo on a card that is
// not open, a shared-content write of another procedure) are noticed at the store's card and list
// writes and re-read on a worker, card by card; a pull or an import re-reads the whole vault, and
// queries go on against the old snapshot meanwhile.
#pragma once

#include "catalogue/globalSearch.h"
#include "catalogue/searchActions.h"
#include "store/services.h"

#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>

namespace bc::catalogue {

class SearchCorpus : public QObject {
public:
    // Attaches to the services' store, the search runs, the services' notice of a pull and their card
    // and list writes, and starts the first fill when a vault is open.
    SearchCorpus(store::StoreServices &services, SearchActions &search, QObject *parent = nullptr);
    ~SearchCorpus() override;
    SearchCorpus(const SearchCorpus &) = delete;
    SearchCorpus &operator=(const SearchCorpus &) = delete;

    enum class Status { Empty, Filling, Ready, Failed };
    Status status() const { return status_; }

    // Re-reads the sweeps of the open vault (a vault opened, a pull landed). Until the new sweeps land,
    // queries are answered from the snapshot there is (kept: the same vault re-read) or wait (dropped:
    // another vault). A reload overtaken by another one is dropped.
    void reload(bool keepSnapshot = true);
    // Starts the query on the worker against the current snapshot; the answer reaches the store's
    // search actions through the event loop, unless a newer query has started meanwhile. Does nothing
    // while the corpus fills (the run is answered when it lands). Throws bc::Error when the last fill
    // failed or no vault is open.
    void start(const QString &query);
    // The current snapshot (none while the first fill runs).
    std::shared_ptr<const SearchIndex> snapshot() const { return index_; }
    // Uses a prepared index as the corpus of the open vault (benchmarks).
    void adopt(std::shared_ptr<SearchIndex> index);
    // Waits for the workers and lets what they finished land (tests, benchmarks and shutdown).
    void waitForWorker();

    // Reads the sweeps of the calling thread's vault and prepares them (the worker's job).
    static std::shared_ptr<SearchIndex> readIndex(const std::function<bool()> &cancelled = {});

private:
    void onStoreChange(const store::StoreState &next, const store::StoreState &previous);
    void applyOpenCard(const store::StoreState &st, const store::StoreState *previous);
    void refreshMedia();
    void land(int generation, std::shared_ptr<SearchIndex> index, const QString &error);
    QString vaultIdentity() const;
    // The snapshot being made by the change in progress (a copy of the current one).
    SearchIndex &edit();
    // Makes the change in progress the current snapshot.
    void publish();
    void watchCardWrites();
    void cardWritten(const QString &procId, const QString &surgeonId);
    void rereadCards();

    store::StoreServices &s_;
    SearchActions &search_;
    std::function<void()> unsubscribe_;
    QThreadPool pool_;      // fills, media and card re-reads, in order
    QThreadPool queryPool_; // queries
    std::shared_ptr<const SearchIndex> index_;
    std::shared_ptr<SearchIndex> editing_;
    std::shared_ptr<SearchListCache> listCache_ = std::make_shared<SearchListCache>();
    Status status_ = Status::Empty;
    QString error_;
    QString vault_;
    int generation_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<std::atomic<bool>> query_; // the cancel flag of the newest query
    bool mediaStale_ = false;
    QSet<QString> writtenCards_; // "<procId>\n<surgeonId>" (no surgeon: the shared content)
    bool rereadPosted_ = false;
    store::CardIo cardIo_; // the ports as they were before the corpus watched them
    store::ListIo listIo_;
    store::List<db::CustomSection> sections_;
    store::List<db::Procedure> procedures_;
    store::List<db::Surgeon> surgeons_;
};

} // namespace bc::catalogue
