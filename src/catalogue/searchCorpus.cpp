/*
 * Holds the search index over one vault in memory, keeps it in step with the store, and answers
 * queries from it. A fill reads the vault on a worker, or in place when the vault has no file, and
 * lands on this object's thread, where the store's newer state is laid over it. Later store
 * changes and card writes go into a private copy that then replaces the published index, so a
 * query already running keeps the one it started with. Fills and queries have a worker thread
 * each; a generation number drops reads that a reload has overtaken, and a shared flag stops an
 * overtaken query.
 */
#include "catalogue/searchCorpus.h"

#include "catalogue/globalSearch.h"

#include "core/error.h"
#include "core/log.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/searchRepo.h"
#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "store/dialogs.h"

#include <QCoreApplication>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bc::catalogue {

using namespace bc::store;

namespace {

// Either form of path means there is no file that a second connection could open to see the same
// data, so callers read on their own thread instead of the worker.
bool isInMemory(const QString &path) { return path.isEmpty() || path == QLatin1String(":memory:"); }

// Copies the store's pointed-to elements into the plain vector the index setters take. The list
// handle is dereferenced without a check, so it must point to a list, though that list may be
// empty.
template <class T> std::vector<T> rowsOf(const List<T> &list)
{
    std::vector<T> out;
    out.reserve(list->size());
    for (const auto &e : *list)
        out.push_back(*e);
    return out;
}

template <class T> std::vector<T> rowsOf(const QList<T> &list) { return std::vector<T>(list.begin(), list.end()); }

// Used for set differences: the ids held before minus the ids held now are the deleted ones.
template <class T> QSet<QString> idsOf(const List<T> &list)
{
    QSet<QString> ids;
    for (const auto &e : *list)
        ids.insert(e->id);
    return ids;
}

// Fills only the six lists that come from the store. The ten sweep fields stay empty, because a
// query finds that content in the index.
GlobalSearchCorpus listsOf(const StoreState &held)
{
    GlobalSearchCorpus lists;
    lists.procedures = held.procedures;
    lists.subspecialties = held.subspecialties;
    lists.surgeons = held.surgeons;
    lists.customSections = held.customSections;
    lists.noteSections = held.noteSections;
    lists.notePages = held.notePages;
    return lists;
}


// A card as the vault holds it now (no surgeon: the procedure's shared content).
struct CardRead {
    QString procId;
    QString surgeonId;
    // Set only for a key without a surgeon; the members after it are set only for a key with one.
    std::optional<db::SharedContent> shared;
    std::optional<db::ProcedureOverride> fields;
    QList<db::ProcedureStep> steps;
    QList<db::Implant> implants;
    QList<db::CardInstrument> instruments;
};

// Splits the key at its first line break: "p1\ns2" gives procedure p1 and surgeon s2, while "p1\n"
// gives an empty surgeon and so the shared content. It reads the calling thread's vault, so a
// worker must have its ThreadVaultScope in place first.
CardRead readCard(const QString &key)
{
    CardRead r;
    r.procId = key.section(QLatin1Char('\n'), 0, 0);
    r.surgeonId = key.section(QLatin1Char('\n'), 1);
    if (r.surgeonId.isEmpty()) {
        r.shared = db::getSharedContent(r.procId);
        return r;
    }
    r.fields = db::getOverride(r.procId, r.surgeonId);
    r.steps = db::getSteps(r.procId, r.surgeonId);
    r.implants = db::getImplants(r.procId, r.surgeonId);
    r.instruments = db::getInstrumentsForProcedure(r.procId, r.surgeonId);
    return r;
}

// Puts a re-read card into the index being edited; the caller publishes. Shared content the vault
// no longer has is handed on as an empty record under its procedure id rather than skipped, so the
// index hears of the removal.
void applyCard(SearchIndex &index, const CardRead &r)
{
    if (r.surgeonId.isEmpty()) {
        db::SharedContent shared = r.shared.value_or(db::SharedContent{});
        shared.procedure_id = r.procId;
        index.setShared(shared);
        return;
    }
    index.setCard(r.procId, r.surgeonId, r.fields);
    index.setSteps(r.procId, r.surgeonId, rowsOf(r.steps));
    index.setImplants(r.procId, r.surgeonId, rowsOf(r.implants));
    index.setInstruments(r.procId, r.surgeonId, rowsOf(r.instruments));
}

} // namespace

SearchCorpus::SearchCorpus(StoreServices &services, SearchActions &search, QObject *parent)
    : QObject(parent), s_(services), search_(search)
{
    // With one thread, fills, media reads and card re-reads run in the order they were started, so
    // a later read also lands later.
    pool_.setMaxThreadCount(1);
    // Queries have their own thread, so they do not queue behind a fill. One at a time also means
    // that no two searches use the list cache at once.
    queryPool_.setMaxThreadCount(1);
    search_.startLoaded = [this](const QString &query) { start(query); };
    s_.vaultChanged = [this] { reload(); };
    unsubscribe_ = s_.store.subscribe([this](const StoreState &n, const StoreState &p) { onStoreChange(n, p); });
    watchCardWrites();
    // Noted before the first fill; otherwise the first store change would look like a change of
    // vault and throw that fill away.
    vault_ = vaultIdentity();
    if (db::isVaultOpen())
        reload(false);
}

// Takes back each hook that captures this object before anything else, then raises the cancel
// flags, and only then waits, so that the workers stop at their next check instead of running to
// the end.
SearchCorpus::~SearchCorpus()
{
    unsubscribe_();
    s_.ports.cardIo.upsertOverride = cardIo_.upsertOverride;
    s_.ports.cardIo.upsertSharedContent = cardIo_.upsertSharedContent;
    s_.ports.listIo.upsertSteps = listIo_.upsertSteps;
    s_.ports.listIo.addInstrumentToProcedure = listIo_.addInstrumentToProcedure;
    s_.ports.listIo.updateInstrumentInProcedure = listIo_.updateInstrumentInProcedure;
    s_.ports.listIo.deleteInstrumentFromProcedure = listIo_.deleteInstrumentFromProcedure;
    s_.ports.listIo.addImplant = listIo_.addImplant;
    search_.startLoaded = nullptr;
    s_.vaultChanged = nullptr;
    if (cancel_)
        *cancel_ = true;
    if (query_)
        *query_ = true;
    // Both pools' tasks post their results through this object, so it must outlive them.
    queryPool_.waitForDone();
    pool_.waitForDone();
}

// Joins the store's epoch and the path, as in "3:/data/a.db", so the same file under another epoch
// counts as another vault. With no vault open the result is empty, which cannot equal an open
// vault's value because that has at least a number and the colon.
QString SearchCorpus::vaultIdentity() const
{
    try {
        return QString::number(s_.epoch()) + QLatin1Char(':') + db::getActiveDb().path();
    } catch (...) {
        return {};
    }
}

namespace {

// Reads a large table a chunk of rows at a time, in the vault's order of its rows, and hands each
// chunk on; only one chunk of decrypted rows is in memory at a time. False: cancelled.
bool readInChunks(const QString &select, const std::function<void(const db::Rows &)> &take,
                  const std::function<bool()> &stop)
{
    // The select must name rowid as chunk_rowid and carry no WHERE of its own, since the paging
    // clause is appended to it. With 4500 rows the chunks are 2000, 2000 and 500, and the short
    // one ends the loop; with exactly 4000 a third, empty read ends it.
    constexpr int kChunk = 2000;
    // The lowest possible start, so that negative rowids are read too.
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        if (stop())
            return false;
        const db::Rows rows =
            db::dbSelect(select + QStringLiteral(" WHERE rowid > ? ORDER BY rowid LIMIT %1").arg(kChunk), {after});
        if (rows.isEmpty())
            return true;
        // The next chunk starts after the last rowid seen, so the database can seek to it instead
        // of stepping over all the rows already read, as an offset would.
        after = rows.last().value(QStringLiteral("chunk_rowid")).toLongLong();
        take(rows);
        if (rows.size() < kChunk)
            return true;
    }
}

// The read's chunks are freed by now, but the allocator keeps their pages; they go back to the
// system, so a fill does not leave the program that much larger.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    // The argument 0 asks for no spare room to be kept at the top of the heap. Without glibc this
    // function does nothing.
    malloc_trim(0);
#endif
}

} // namespace

// Builds a whole index from the calling thread's vault. Null means the read was cancelled; a
// failed read throws instead, and the callers turn that into an error text. Without a cancel
// function it runs to the end.
std::shared_ptr<SearchIndex> SearchCorpus::readIndex(const std::function<bool()> &cancelled)
{
    // The same sweeps as readSearchCorpus, but the two large ones (the cards' fields and their steps)
    // are read and prepared a chunk at a time.
    auto stop = [&] { return cancelled && cancelled(); };
    auto index = SearchIndex::startBuild();
    index->addLibrary(db::getAllProcedureShared(), db::getAllVideoLibrary(), db::getAllEvidenceLibrary());
    // The steps are read only if the cards were read to the end, as a cancelled first sweep ends
    // the expression.
    const bool read =
        readInChunks(QStringLiteral("SELECT rowid AS chunk_rowid, procedure_id, surgeon_id, setup, draping, operative_note, "
                                    "xray_preop_notes, xray_intraop_notes, xray_postop_notes, positioning_extras, "
                                    "fluoroscopy, table_type, bump_type, selected_position, postop, pearls, custom_cpt "
                                    "FROM procedure_overrides"),
                     [&](const db::Rows &rows) {
                         QList<db::ProcedureOverride> cards;
                         cards.reserve(rows.size());
                         for (const db::Row &r : rows)
                             cards.append(db::overrideFromRow(r));
                         index->addCards(cards);
                     },
                     stop) &&
        readInChunks(QStringLiteral("SELECT rowid AS chunk_rowid, procedure_id, surgeon_id, step_number, step_text, "
                                    "is_critical FROM procedure_steps"),
                     [&](const db::Rows &rows) {
                         // These rows come from a plain select, so their encrypted fields must be
                         // decrypted before records are made of them.
                         index->addSteps(db::recordsFromRows<db::ProcedureStep>(db::decryptRows(rows, db::STEP_ENC_FIELDS)));
                     },
                     stop);
    // Asked once more because a sweep that ends on a short chunk returns true without checking
    // again.
    if (!read || stop())
        return nullptr;
    index->addImplantsAndInstruments(db::getAllImplantsForSearch(), db::getAllInstrumentsForSearch());
    index->setMedia(db::getAllMediaForSearch());
    index->setSections(db::getAllCustomSectionEvidence(), db::getAllCustomSectionVideoLinks());
    if (stop())
        return nullptr;
    index->finishBuild();
    releaseFreedMemory();
    return index;
}

// Gives the index that may be changed. The first call after a publish copies the published index,
// since running queries may be reading it; further calls reuse that copy. One of the two pointers
// must be set, so callers check index_ first or have just landed an index.
SearchIndex &SearchCorpus::edit()
{
    if (!editing_)
        editing_ = std::make_shared<SearchIndex>(*index_);
    return *editing_;
}

// Makes the collected edits visible to the next query; until then they sit in the private copy.
// Without pending edits the published index stays as it is.
void SearchCorpus::publish()
{
    if (editing_)
        index_ = std::move(editing_);
    editing_.reset();
}

// Starts a fresh fill and makes whatever was under way obsolete. If the snapshot is kept and was
// ready, queries go on being answered from it until the new index lands; otherwise they wait for
// the landing.
void SearchCorpus::reload(bool keepSnapshot)
{
    // Results already posted by older reads carry the old number and are dropped when they arrive.
    const int generation = ++generation_;
    if (cancel_)
        *cancel_ = true;
    cancel_.reset();
    if (!keepSnapshot || status_ != Status::Ready)
        index_.reset();
    editing_.reset();
    mediaStale_ = false;
    writtenCards_.clear(); // the sweeps read them anew
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        // With no vault open there is nothing to search, so even a snapshot that was to be kept
        // goes.
        index_.reset();
        status_ = Status::Empty;
        return;
    }
    status_ = Status::Filling;
    if (isInMemory(path)) {
        // An in-memory vault has no file for a second connection; it is small (the demo) and read here.
        try {
            land(generation, readIndex(), {});
        } catch (...) {
            land(generation, nullptr, errorText(std::current_exception()));
        }
        return;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancelled;
    pool_.start([this, cancelled, path, generation] {
        std::shared_ptr<SearchIndex> index;
        QString error;
        try {
            // Makes a read-only connection of this thread's own the vault that the db calls below
            // use.
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            index = readIndex([&] { return bool(*cancelled); });
        } catch (...) {
            error = errorText(std::current_exception());
        }
        // A cancelled read yields a null index, which must not land as a failed fill.
        if (*cancelled)
            return;
        // Queued to this object: dropped if the corpus is gone by then.
        QMetaObject::invokeMethod(
            this, [this, generation, index, error] { land(generation, index, error); }, Qt::QueuedConnection);
    });
}

// Installs a ready-made index as if a fill had just landed. Raising the generation first shuts out
// any read still on its way.
void SearchCorpus::adopt(std::shared_ptr<SearchIndex> index)
{
    ++generation_;
    if (cancel_)
        *cancel_ = true;
    cancel_.reset();
    land(generation_, std::move(index), {});
}

// Ends a fill on this object's thread: either the index is brought up to the store's present state
// and published, or the failure is recorded. A failure also drops a kept snapshot, and start then
// throws the recorded text until another reload.
void SearchCorpus::land(int generation, std::shared_ptr<SearchIndex> index, const QString &error)
{
    if (generation != generation_)
        return; // a newer reload runs
    cancel_.reset();
    editing_.reset();
    if (!index) {
        index_.reset();
        status_ = Status::Failed;
        error_ = error.isEmpty() ? QStringLiteral("the search corpus could not be read") : error;
        log::warn("Bramblecrest", QStringLiteral("search corpus could not be read: ") + error_);
    } else {
        // The new index is this thread's alone until it is published.
        editing_ = std::move(index);
        // Must be set before the steps below, because rereadCards does nothing unless the status
        // is Ready.
        status_ = Status::Ready;
        error_.clear();
        // What changed in the store while the sweeps were read.
        const auto held = s_.snapshot();
        // The store may have moved on since the sweeps read the sections, so its own go in. The
        // three lists noted below are what onStoreChange compares later states with.
        editing_->setSections(sectionEvidenceOf(held->customSections), sectionVideoLinksOf(held->customSections));
        sections_ = held->customSections;
        procedures_ = held->procedures;
        surgeons_ = held->surgeons;
        // Without a previous state to compare with, every loaded part of the open card is put in.
        applyOpenCard(*held, nullptr);
        publish();
        if (mediaStale_)
            refreshMedia();
        if (!writtenCards_.isEmpty())
            rereadCards();
    }
    // The current query is answered (again) from the event loop, never from inside a store change.
    QMetaObject::invokeMethod(this, [this] { search_.corpusReady(); }, Qt::QueuedConnection);
}

void SearchCorpus::start(const QString &query)
{
    // A vault may have been opened since the last attempt. An in-memory one is filled within this
    // call, so the query can go on at once.
    if (status_ == Status::Empty)
        reload(false);
    if (status_ == Status::Empty)
        throw Error(QStringLiteral("DB not initialized"));
    if (status_ == Status::Failed)
        throw Error(error_);
    if (query_)
        *query_ = true; // the query this one overtakes stops at its next check
    query_.reset();
    if (!index_)
        return; // the first fill runs: answered when it lands
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    query_ = cancelled;
    // Holding its own reference keeps this index alive for the search even if an edit replaces it
    // meanwhile.
    std::shared_ptr<const SearchIndex> index = index_;
    std::shared_ptr<SearchListCache> cache = listCache_;
    GlobalSearchCorpus lists = listsOf(*s_.snapshot());
    // The worker reads the snapshot, the store's lists (immutable) and the cache only.
    queryPool_.start([this, index, cache, lists, cancelled, query] {
        // A query overtaken while it waited for the thread ends here without searching. After
        // typing "a" and then "ab", the flag of "a" is raised, and "ab" starts as soon as "a" has
        // stopped.
        if (*cancelled)
            return;
        std::shared_ptr<const GlobalSearchResults> results;
        QString error;
        try {
            results = std::make_shared<const GlobalSearchResults>(index->search(query, lists, cache.get(), cancelled.get()));
        } catch (...) {
            error = errorText(std::current_exception());
        }
        if (*cancelled)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, cancelled, query, results = std::move(results), error]() mutable {
                // Checked again on this thread, since a newer query may have started while this
                // answer was queued.
                if (!*cancelled) {
                    search_.answerLoaded(query, std::move(results), error);
                    return;
                }
                // Overtaken: a large list is freed on the worker, not in the window's turn.
                queryPool_.start([results = std::move(results)]() mutable { results.reset(); });
            },
            Qt::QueuedConnection);
    });
}

// Once the workers are idle, their queued results are delivered at once, so this must be called on
// the object's own thread. Pool work started by those deliveries is not waited for.
void SearchCorpus::waitForWorker()
{
    pool_.waitForDone();
    queryPool_.waitForDone();
    QCoreApplication::sendPostedEvents(this);
}

// Carries a store change into the index. The vault is checked first, because after a switch the
// lists belong to other data and comparing them with the old index would mean nothing.
void SearchCorpus::onStoreChange(const StoreState &next, const StoreState &previous)
{
    const QString vault = vaultIdentity();
    if (vault != vault_) {
        vault_ = vault;
        reload(false);
        return;
    }
    // Handled ahead of the index check, so that a change during the first fill is remembered and
    // read after it lands.
    if (next.media != previous.media) {
        if (status_ == Status::Ready)
            refreshMedia();
        else
            mediaStale_ = true;
    }
    if (!index_)
        return; // the first fill takes the store as it is when it lands
    // Compared with what the index was last given, not with the previous state, so that changes
    // are measured against its real contents.
    if (next.customSections != sections_) {
        sections_ = next.customSections;
        edit().setSections(sectionEvidenceOf(sections_), sectionVideoLinksOf(sections_));
    }
    if (next.procedures != procedures_) {
        // From p1, p2, p3 to p1, p3 the difference is p2, which is dropped. Added or renamed
        // procedures need no edit here, since each query is handed the store's current lists.
        const QSet<QString> gone = idsOf(procedures_) - idsOf(next.procedures);
        if (!gone.isEmpty())
            edit().dropProcedures(gone);
        procedures_ = next.procedures;
    }
    if (next.surgeons != surgeons_) {
        const QSet<QString> gone = idsOf(surgeons_) - idsOf(next.surgeons);
        if (!gone.isEmpty())
            edit().dropSurgeons(gone);
        surgeons_ = next.surgeons;
    }
    applyOpenCard(next, &previous);
    // The section, procedure, surgeon and card edits of one change share one copy and become
    // visible together.
    publish();
}

// Copies the open card from the store into the index being edited; the caller publishes. With a
// previous state for the same card only the parts that differ are written; a null previous writes
// them all.
void SearchCorpus::applyOpenCard(const StoreState &st, const StoreState *previous)
{
    // Only a card read in full: a slice whose read failed holds nothing to go by.
    if (!index_ && !editing_)
        return;
    // While cards are being switched the two keys differ, and the slices could belong to the card
    // just left; writing them now would file them under the wrong key.
    if (!st.contentKey || !st.loadedProcKey || !(*st.loadedProcKey == *st.contentKey))
        return;
    const bool same = previous && previous->contentKey == st.contentKey && previous->loadedProcKey == st.loadedProcKey;
    const QString &proc = st.contentKey->procId;
    if (st.sharedContent && (!same || st.sharedContent != previous->sharedContent)) {
        db::SharedContent shared = *st.sharedContent;
        shared.procedure_id = proc;
        edit().setShared(shared);
    }
    if (!st.contentKey->surgeonId)
        return;
    const QString &surgeon = *st.contentKey->surgeonId;
    // A card without an override is passed on as none, so fields the index held for it do not
    // linger unnoticed.
    if (!same || st.override != previous->override)
        edit().setCard(proc, surgeon, st.override ? std::optional(*st.override) : std::nullopt);
    if (!same || st.steps != previous->steps)
        edit().setSteps(proc, surgeon, rowsOf(st.steps));
    if (!same || st.implants != previous->implants)
        edit().setImplants(proc, surgeon, rowsOf(st.implants));
    if (!same || st.instruments != previous->instruments)
        edit().setInstruments(proc, surgeon, rowsOf(st.instruments));
}

// Reads all media again and replaces the index's set. The mark is cleared before the read, so a
// change that comes during it leads to a read of its own. On failure the index keeps the media it
// had.
void SearchCorpus::refreshMedia()
{
    mediaStale_ = false;
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        return;
    }
    const int generation = generation_;
    if (isInMemory(path)) {
        try {
            const QList<db::MediaItem> media = db::getAllMediaForSearch();
            edit().setMedia(media);
            publish();
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("search corpus media could not be read: ") +
                                          errorText(std::current_exception()));
        }
        return;
    }
    pool_.start([this, path, generation] {
        QList<db::MediaItem> media;
        QString error;
        try {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            media = db::getAllMediaForSearch();
        } catch (...) {
            error = errorText(std::current_exception());
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, media, error] {
                // A reload since then reads the media itself, and after a failed fill there is no
                // index to edit.
                if (generation != generation_ || !index_)
                    return;
                if (!error.isEmpty()) {
                    log::warn("Bramblecrest", QStringLiteral("search corpus media could not be read: ") + error);
                    return;
                }
                edit().setMedia(media);
                publish();
            },
            Qt::QueuedConnection);
    });
}

// ---- Cards written away from the open card --------------------------------------------------------

void SearchCorpus::watchCardWrites()
{
    // Each write the store's actions make to a card or a procedure's shared content passes through
    // these ports; the corpus notes the card once the write is done.
    cardIo_ = s_.ports.cardIo;
    // The saved copies are what the destructor puts back.
    listIo_ = s_.ports.listIo;
    CardIo &io = s_.ports.cardIo;
    // A port that is not set stays unset. In each wrapper the card is noted only after the write
    // returns, so a write that throws leaves no mark.
    if (auto write = io.upsertOverride)
        io.upsertOverride = [this, write](const QString &p, const QString &sg, const db::ProcedureOverride &row) {
            write(p, sg, row);
            cardWritten(p, sg);
        };
    if (auto write = io.upsertSharedContent)
        io.upsertSharedContent = [this, write](const QString &p, const db::SharedContent &row) {
            write(p, row);
            // An empty surgeon stands for the procedure's shared content.
            cardWritten(p, {});
        };
    ListIo &lists = s_.ports.listIo;
    if (auto write = lists.upsertSteps)
        lists.upsertSteps = [this, write](const QString &p, const QString &sg, const QList<db::ProcedureStep> &steps,
                                          const db::UpsertStepsOptions &options) {
            const bool done = write(p, sg, steps, options);
            cardWritten(p, sg);
            return done;
        };
    if (auto write = lists.addInstrumentToProcedure)
        lists.addInstrumentToProcedure = [this, write](const QString &p, const QString &sg, const QString &name) {
            auto id = write(p, sg, name);
            cardWritten(p, sg);
            return id;
        };
    if (auto write = lists.updateInstrumentInProcedure)
        lists.updateInstrumentInProcedure = [this, write](qint64 id, const QJsonObject &changes,
                                                          const std::optional<db::CardRef> &card) {
            const qint64 carrier = write(id, changes, card);
            // The instrument's id alone does not say whose card it is on, so only a call that
            // names the card can note it.
            if (card)
                cardWritten(card->procedureId, card->surgeonId);
            return carrier;
        };
    if (auto write = lists.deleteInstrumentFromProcedure)
        lists.deleteInstrumentFromProcedure = [this, write](const QString &p, const QString &sg, qint64 id) {
            write(p, sg, id);
            cardWritten(p, sg);
        };
    if (auto write = lists.addImplant)
        lists.addImplant = [this, write](const QString &p, const QString &sg, const db::Implant &implant) {
            const qint64 id = write(p, sg, implant);
            cardWritten(p, sg);
            return id;
        };
    // Implant edits by id are made on the open card only; the store's lists carry them.
}

// Notes a card for re-reading and posts one re-read for the turn.
void SearchCorpus::cardWritten(const QString &procId, const QString &surgeonId)
{
    // The open card reaches the corpus through the store; only other cards are re-read.
    const auto held = s_.snapshot();
    // An empty surgeon matches whichever card of the procedure is open. With p1 and s2 open,
    // writes to p1's shared content or to that card are skipped here, while a write to p1 and s3
    // is noted.
    if (held->contentKey && held->loadedProcKey && *held->loadedProcKey == *held->contentKey &&
        held->contentKey->procId == procId && (surgeonId.isEmpty() || held->contentKey->surgeonId == surgeonId))
        return;
    // Noted even during a fill, because the sweep may already have passed this card. Being a set,
    // it keeps repeated writes to one card as one entry.
    writtenCards_.insert(cardKey(procId, surgeonId));
    if (rereadPosted_ || status_ != Status::Ready)
        return; // a fill in progress reads them anyway; a landing fill re-reads what is left
    rereadPosted_ = true;
    // After the action that wrote: several writes of one action make one re-read.
    QMetaObject::invokeMethod(this, [this] { rereadCards(); }, Qt::QueuedConnection);
}

// Reads the noted cards again and publishes them together. Both the posted mark and the set are
// cleared before reading, so a write that arrives during the read is noted anew and gets its own
// re-read.
void SearchCorpus::rereadCards()
{
    rereadPosted_ = false;
    // Unless the corpus is ready the keys stay noted, and a landing fill picks them up.
    if (writtenCards_.isEmpty() || status_ != Status::Ready)
        return;
    const QStringList keys(writtenCards_.begin(), writtenCards_.end());
    writtenCards_.clear();
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        return;
    }
    const int generation = generation_;
    // Shared by the in-place and the worker path; it must run on this object's thread, as it edits
    // and publishes the index.
    auto apply = [this](const std::vector<CardRead> &cards) {
        for (const CardRead &r : cards)
            applyCard(edit(), r);
        publish();
        // A query shown now may miss what these cards hold.
        QMetaObject::invokeMethod(this, [this] { search_.corpusReady(); }, Qt::QueuedConnection);
    };
    if (isInMemory(path)) {
        try {
            std::vector<CardRead> cards;
            for (const QString &key : keys)
                cards.push_back(readCard(key));
            apply(cards);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("search corpus cards could not be read: ") +
                                          errorText(std::current_exception()));
        }
        return;
    }
    pool_.start([this, path, generation, keys, apply] {
        std::vector<CardRead> cards;
        QString error;
        try {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            // One card that cannot be read fails the batch, and none of its cards is applied.
            for (const QString &key : keys)
                cards.push_back(readCard(key));
        } catch (...) {
            error = errorText(std::current_exception());
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, cards = std::move(cards), error, apply] {
                if (generation != generation_ || !index_)
                    return;
                if (!error.isEmpty()) {
                    log::warn("Bramblecrest", QStringLiteral("search corpus cards could not be read: ") + error);
                    return;
                }
                apply(cards);
            },
            Qt::QueuedConnection);
    });
}

} // namespace bc::catalogue
