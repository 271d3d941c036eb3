// The in-memory search corpus of the open vault. The whole-vault sweeps take a second or more on a
// large vault, far too long for a keystroke, so they are read once, on a worker thread through its
// own read-only connection, when a vault opens, and prepared into a SearchIndex held only in memory
// (the decrypted text never reaches the disk). From then on the open card's edits, the media rows and
// the store's lists keep it current, a pull reloads it, and each query is answered on the GUI thread
// from memory. Runs that arrive while it fills wait for it; the latest query is answered when it lands.
#pragma once

#include "catalogue/globalSearch.h"
#include "store/services.h"

#include <QObject>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>

namespace bc::catalogue {

class SearchCorpus : public QObject {
public:
    // Attaches to the services' store and their search runs (and their notice of a pull), and starts
    // the first fill when a vault is open.
    explicit SearchCorpus(store::StoreServices &services, QObject *parent = nullptr);
    ~SearchCorpus() override;
    SearchCorpus(const SearchCorpus &) = delete;
    SearchCorpus &operator=(const SearchCorpus &) = delete;

    enum class Status { Empty, Filling, Ready, Failed };
    Status status() const { return status_; }

    // Re-reads the sweeps of the open vault (a vault opened, a pull landed). Queries wait meanwhile;
    // a reload overtaken by another one is dropped.
    void reload();
    // The five lists for the query now, or null while the corpus fills. Throws bc::Error when the last
    // fill failed.
    std::shared_ptr<const GlobalSearchResults> searchNow(const QString &query);
    // Waits for the worker and lets what it finished land (tests and shutdown).
    void waitForWorker();

    // Reads the sweeps of the calling thread's vault and prepares them (the worker's job).
    static std::shared_ptr<SearchIndex> readIndex(const std::function<bool()> &cancelled = {});

private:
    void onStoreChange(const store::StoreState &next, const store::StoreState &previous);
    void applyOpenCard(const store::StoreState &st, const store::StoreState *previous);
    void refreshMedia();
    void land(int generation, std::shared_ptr<SearchIndex> index, const QString &error);
    QString vaultIdentity() const;

    store::StoreServices &s_;
    std::function<void()> unsubscribe_;
    QThreadPool pool_;
    std::shared_ptr<SearchIndex> index_;
    Status status_ = Status::Empty;
    QString error_;
    QString vault_;
    int generation_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_;
    bool mediaStale_ = false;
    store::List<db::CustomSection> sections_;
    store::List<db::Procedure> procedures_;
    store::List<db::Surgeon> surgeons_;
};

} // namespace bc::catalogue
