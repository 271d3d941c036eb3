// The content-fill index: which procedures have shared content and which surgeons have a card with
// content, for the stars and dots of the procedure and surgeon lists. Read from the vault in one
// sweep, then kept current from the open card, the store's own writes to cards that are not open,
// and change batches from sync. Sequence numbers keep an older read from undoing a newer fact.
#pragma once

#include "db/cardRepo.h"
#include "store/state.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>

namespace bc::store {

class StoreServices;

// ---- Pure rules -----------------------------------------------------------------------------------

// Null or missing, an empty list or object, or a text that trimmed is empty, "[]" or "{}".
bool isEmptyFillValue(const QJsonValue &v);
// A shared-content row (by column) with any of its content columns not empty.
bool sharedRowHasContent(const QJsonObject &row);
// A card row (by column) with any content column not empty, or a tourniquet other than 0.
bool overrideRowHasContent(const QJsonObject &row);

FillIndex buildFillIndex(const db::TemplateFillRows &rows);
// The same index read from the open vault in one snapshot, the shared-content and card rows a page
// at a time, so that no more than a page of them is held at once.
FillIndex readFillIndex(int pageRows = 500);

// What the open card contributes: present only when a card is fully loaded.
struct FillInput {
    QString procId;
    OptText surgeonId;
    Rec<db::SharedContent> shared;
    Rec<db::ProcedureOverride> override;
    bool hasSteps = false;
    bool hasInstruments = false;
    bool hasImplants = false;
    List<db::MediaItem> media;
};
std::optional<FillInput> openCardFillInput(const StoreState &s);
// The index with the open card's procedure and surgeon set exactly as the card says; other
// procedures untouched. Returns the same pointer when nothing changes.
Rec<FillIndex> patchFillIndex(const Rec<FillIndex> &index, const std::optional<FillInput> &input);

bool hasCardContent(const FillIndex &index, const QString &procId, const OptText &surgeonId = std::nullopt);
bool surgeonHasCard(const FillIndex &index, const OptText &procId, const OptText &surgeonId);

// The selectors' index: filledTemplates merged with the open card, recomputed only when the index,
// loadedProcKey or the open card's content changes.
std::function<Rec<FillIndex>(const StoreState &)> mergedFillIndexSelector();

// ---- Change batches from sync --------------------------------------------------------------------

struct FillChange {
    QString table;          // with or without the "sync_" / "ws_" prefix
    QString op;             // "insert", "update" or "delete"
    QJsonObject record;     // the row as received (may be incomplete)
    bool hasErrors = false; // the record carried errors
};

struct FillChangeBatch {
    std::vector<FillChange> changes;
    bool overflowed = false;
    // Stamped by stampChanges.
    OptText vault;
    int generation = -1;
    int epoch = -1;
};

// ---- Sequencing of local marks against full reads ------------------------------------------------

struct FillMark {
    qint64 seq = 0;
    QString procId;
    OptText surgeonId; // none: the shared part
    bool on = false;
};

class FillSequencer {
public:
    qint64 next() { return ++seq_; }
    qint64 current() const { return seq_; }
    void reset();
    // Records the pair as on or off at a new sequence.
    void markLocal(const QString &procId, const OptText &surgeonId, bool on);
    // A full read taken at seq: none when it must be discarded, else the index with the newer local
    // marks laid over it (older marks are forgotten).
    std::optional<FillIndex> land(qint64 seq, FillIndex built);

private:
    qint64 seq_ = 0;
    qint64 resetMark_ = 0;
    qint64 lastFull_ = 0;
    QHash<QString, FillMark> marks_;
};

// ---- Actions -------------------------------------------------------------------------------------

class FillActions {
public:
    static constexpr int kMaxRereads = 50;
    static constexpr int kMaxMediaPlaces = 20000;
    static constexpr qint64 kFollowUpWindowMs = 15000;
    static constexpr qint64 kFailedReadHoldMs = 30000;

    explicit FillActions(StoreServices &s);
    ~FillActions();
    FillActions(const FillActions &) = delete;
    FillActions &operator=(const FillActions &) = delete;

    // Starts a full read of the vault's fill rows. On a worker (setReadOnWorker) it returns at once
    // and the index lands on a later turn of the event loop; otherwise it has landed when this
    // returns. A read of the open vault younger than 15 s that still runs gets one follow-up instead.
    // Returns the index now in the store.
    Rec<FillIndex> refreshFilledTemplates();
    Rec<FillIndex> refreshStarsFor(const QStringList &procIds);
    // Reads now, on this thread: the index when a full read of the same vault and generation landed
    // during the call, else null.
    Rec<FillIndex> freshStars();
    // A full refresh, then the lists re-read through the reloadLists hook when one is set.
    void refreshCatalog();
    void resetStars();
    // The open vault's next refresh reads everything (a scoped pull could not run).
    void markWideRefresh();
    FillChangeBatch stampChanges(FillChangeBatch batch) const;
    void starsAfterChanges(const FillChangeBatch &batch);
    // A card that is not open now has content: marked in the index of that vault.
    void starOffCard(const QString &vault, const QString &procId, const OptText &surgeonId);

    // Card loading: the open card is folded into the index before a normal load; opening another
    // card records its state as local marks so that an older full read cannot undo it.
    void foldOpenCard(const CardKey &opening);

    // Full reads run on a worker with their own read-only connection to the vault file (an
    // in-memory vault is still read here). Off by default: the program turns it on.
    void setReadOnWorker(bool on) { onWorker_ = on; }
    bool readsOnWorker() const { return onWorker_; }
    // Calls done once: at once when the store holds the open vault's full read or a read of it
    // failed within the last 30 s; else when a running (or newly started) read lands or fails, or
    // after maxMs on the clock, whichever comes first.
    void whenLanded(qint64 maxMs, std::function<void()> done);
    // A full read runs on the worker.
    bool reading() const { return bool(inFlight_); }
    // Blocks until the worker is idle (tests and benchmarks; the landing still needs the event loop).
    void waitForWorker() { pool_.waitForDone(); }

    // The vault read (tests replace it); empty: readFillIndex of the open vault. On a worker it runs
    // with the worker's own connection as the active vault.
    std::function<db::TemplateFillRows()> readRows;
    // Re-reads the specialties, procedures and surgeons (set by start-up).
    std::function<void()> reloadLists;

    int generation() const { return generation_; }
    bool needsFull(const QString &vault) const { return needFull_.contains(vault); }

private:
    struct InFlight {
        qint64 seq = 0;
        QString vault;
        int generation = 0;
        qint64 startedAt = 0;
    };
    struct Waiter {
        std::shared_ptr<std::function<void()>> done;
        quint64 timer = 0;
    };
    bool holdsFullReadOf(const QString &vault) const;
    void applyMark(const QString &procId, const OptText &surgeonId, bool on);
    void noteMediaPlace(const FillChange &c, const QString &proc, QSet<QString> &reread);
    void startFull();
    void startOnWorker(const QString &path);
    // Lands a finished read (built index, or the failure's text) taken at seq for vault/generation.
    void finish(qint64 seq, const QString &vault, int generation, std::optional<FillIndex> built, const QString &error);
    void releaseWaiters();
    StoreServices &s_;
    FillSequencer seq_;
    int generation_ = 0;
    bool reading_ = false;
    bool followUp_ = false;
    bool onWorker_ = false;
    std::optional<InFlight> inFlight_;
    QSet<QString> needFull_;
    QHash<QString, qint64> failedAt_;
    QHash<qint64, QString> mediaPlaces_;
    std::vector<Waiter> waiters_;
    // Landed full reads: (vault, generation, count) so freshStars can tell one landed during its call.
    int landedCount_ = 0;
    // Receives the worker's answers on the GUI thread; posted answers die with it.
    std::unique_ptr<QObject> inbox_;
    QThreadPool pool_;
};

} // namespace bc::store
