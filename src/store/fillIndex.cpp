/*
 * Works out which procedure cards have content, shared or per surgeon, and keeps that index in the
 * store for the stars. A full read builds it from the vault's rows, on a worker thread or on the
 * calling one, and lands through finish. Single changes are applied as numbered marks, which the
 * sequencer plays again over a full read that started before them. The open card is laid over the
 * index by a selector and folded in when it is left. Vault tag and generation decide whether a
 * late result still counts.
 */
#include "store/fillIndex.h"

#include "core/error.h"

#include "core/clock.h"
#include "core/log.h"
#include "db/vault.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/selectors.h"
#include "store/services.h"

namespace bc::store {

namespace {

const QStringList kSharedContentColumns = {
    QStringLiteral("overview"),      QStringLiteral("indications"),    QStringLiteral("contraindications"),
    QStringLiteral("anatomy"),       QStringLiteral("general_notes"),  QStringLiteral("evidence_notes"),
    QStringLiteral("evidence"),      QStringLiteral("video_links"),
};

// tourniquet is not listed because isEmptyFillValue counts 0 as a value; overrideRowHasContent
// tests it by itself.
const QStringList kOverrideContentColumns = {
    QStringLiteral("setup"),              QStringLiteral("draping"),            QStringLiteral("general_notes"),
    QStringLiteral("operative_note"),     QStringLiteral("positioning_extras"), QStringLiteral("imaging_notes"),
    QStringLiteral("postop"),             QStringLiteral("xray_preop_notes"),   QStringLiteral("xray_intraop_notes"),
    QStringLiteral("xray_postop_notes"),  QStringLiteral("glove_size"),         QStringLiteral("gown_size"),
    QStringLiteral("music"),              QStringLiteral("suture_preference"),  QStringLiteral("selected_position"),
    QStringLiteral("fluoroscopy"),        QStringLiteral("bump_type"),          QStringLiteral("pearls"),
    QStringLiteral("custom_cpt"),
};

QString markKey(const QString &procId, const OptText &surgeonId) { return procId + u'|' + surgeonId.value_or(QString()); }

// No surgeon means the shared part of the procedure. Switching off the last surgeon also removes
// the procedure's entry, so two indexes with the same stars compare equal.
void setPair(FillIndex &index, const QString &procId, const OptText &surgeonId, bool on)
{
    if (!surgeonId) {
        if (on)
            index.shared.insert(procId);
        else
            index.shared.remove(procId);
        return;
    }
    if (on) {
        index.bySurgeon[procId].insert(*surgeonId);
        return;
    }
    auto it = index.bySurgeon.find(procId);
    if (it == index.bySurgeon.end())
        return;
    it->remove(*surgeonId);
    if (it->isEmpty())
        index.bySurgeon.erase(it);
}

// Returns the old record when nothing differs, so a comparison by pointer sees no change.
Rec<FillIndex> keepIfSame(const Rec<FillIndex> &old, FillIndex next)
{
    if (old && *old == next)
        return old;
    return makeRec(std::move(next));
}

QString text(const QJsonValue &v)
{
    // Ids may come as JSON numbers: 42 becomes "42", without fraction or exponent, to match ids
    // kept as text. Null gives an empty string.
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

// "sync_procedure_steps" and "ws_procedure_steps" are procedure_steps.
QString baseTable(const QString &table)
{
    for (const char *prefix : {"sync_", "ws_"})
        if (table.startsWith(QLatin1String(prefix)))
            return table.mid(int(qstrlen(prefix)));
    return table;
}

bool isTrue(const QJsonValue &v) { return v.isBool() ? v.toBool() : (v.isDouble() && v.toDouble() != 0); }

} // namespace

// ---- Pure rules -----------------------------------------------------------------------------------

bool isEmptyFillValue(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return true;
    case QJsonValue::Array:
        return v.toArray().isEmpty();
    case QJsonValue::Object:
        return v.toObject().isEmpty();
    case QJsonValue::String: {
        const QString t = v.toString().trimmed();
        // Columns may hold lists and objects as JSON text, so their empty forms count as empty
        // too.
        return t.isEmpty() || t == QLatin1String("[]") || t == QLatin1String("{}");
    }
    // Numbers and booleans are values, even 0 and false.
    default:
        return false;
    }
}

bool sharedRowHasContent(const QJsonObject &row)
{
    for (const QString &c : kSharedContentColumns)
        if (!isEmptyFillValue(row.value(c)))
            return true;
    return false;
}

bool overrideRowHasContent(const QJsonObject &row)
{
    for (const QString &c : kOverrideContentColumns)
        if (!isEmptyFillValue(row.value(c)))
            return true;
    const QJsonValue t = row.value(QStringLiteral("tourniquet"));
    return t.isDouble() && t.toDouble() != 0;
}

FillIndex buildFillIndex(const db::TemplateFillRows &rows)
{
    FillIndex index;
    for (const db::Row &r : rows.shared) {
        const QString p = r.text(QStringLiteral("procedure_id"));
        if (!p.isEmpty() && sharedRowHasContent(r.toJson()))
            index.shared.insert(p);
    }
    for (const db::Row &r : rows.overrides) {
        const QString p = r.text(QStringLiteral("procedure_id"));
        const QString s = r.text(QStringLiteral("surgeon_id"));
        if (!p.isEmpty() && !s.isEmpty() && overrideRowHasContent(r.toJson()))
            index.bySurgeon[p].insert(s);
    }
    // In these tables a row is enough, whatever it holds. A pair without a surgeon gives no star.
    for (const QList<db::CardPair> *list : {&rows.steps, &rows.implants, &rows.instruments})
        for (const db::CardPair &c : *list)
            if (!c.procedure_id.isEmpty() && !c.surgeon_id.isEmpty())
                index.bySurgeon[c.procedure_id].insert(c.surgeon_id);
    for (const db::CardPair &c : rows.media) {
        if (c.procedure_id.isEmpty())
            continue;
        if (c.surgeon_id.isEmpty())
            index.shared.insert(c.procedure_id);
        else
            index.bySurgeon[c.procedure_id].insert(c.surgeon_id);
    }
    return index;
}

namespace {

void unite(FillIndex &into, const FillIndex &part)
{
    into.shared.unite(part.shared);
    for (auto it = part.bySurgeon.constBegin(); it != part.bySurgeon.constEnd(); ++it)
        into.bySurgeon[it.key()].unite(it.value());
}

QList<db::CardPair> cardPairsOf(const db::Connection &conn, const QString &sql)
{
    QList<db::CardPair> pairs;
    for (const db::Row &r : conn.select(sql)) {
        const QVariant surgeon = r.value(QStringLiteral("surgeon_id"));
        pairs.append({r.text(QStringLiteral("procedure_id")), surgeon.isNull() ? QString() : surgeon.toString()});
    }
    return pairs;
}

} // namespace

FillIndex readFillIndex(int pageRows)
{
    const db::Connection conn = db::getActiveDb();
    // One transaction lets the pages and the pair queries see the same state of the vault; with
    // separate reads, a write in between could shift the offsets and lose a row.
    return db::withTransaction(conn, [&] {
        FillIndex index;
        for (const bool shared : {true, false}) {
            const QString sql = QStringLiteral("SELECT * FROM %1 ORDER BY rowid LIMIT ? OFFSET ?")
                                    .arg(shared ? QStringLiteral("procedure_shared") : QStringLiteral("procedure_overrides"));
            // Paging keeps the wide rows from being in memory all at once. With 500 rows and pages
            // of 250 the third read is empty and ends the loop. pageRows must be above 0, else the
            // loop would not end.
            for (int offset = 0;; offset += pageRows) {
                db::TemplateFillRows page;
                (shared ? page.shared : page.overrides) = conn.select(sql, {pageRows, offset});
                const qsizetype n = shared ? page.shared.size() : page.overrides.size();
                unite(index, buildFillIndex(page));
                if (n < pageRows)
                    break;
            }
        }
        db::TemplateFillRows pairs;
        pairs.steps = cardPairsOf(conn, QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM procedure_steps"));
        pairs.implants = cardPairsOf(conn, QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM implants"));
        pairs.instruments =
            cardPairsOf(conn, QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM procedure_instruments"));
        // IS NOT also keeps rows whose context is null, which a plain inequality would leave out.
        pairs.media = cardPairsOf(conn, QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM media "
                                                       "WHERE procedure_id IS NOT NULL AND context IS NOT 'notes'"));
        unite(index, buildFillIndex(pairs));
        return index;
    });
}

namespace {

std::optional<FillInput> fillInputOf(const std::optional<CardKey> &loaded, const Rec<db::SharedContent> &shared,
                                     const Rec<db::ProcedureOverride> &ovr, const List<db::ProcedureStep> &steps,
                                     const List<db::CardInstrument> &instruments, const List<db::Implant> &implants,
                                     const List<db::MediaItem> &media)
{
    if (!loaded || loaded->procId.isEmpty())
        return std::nullopt;
    return FillInput{loaded->procId, loaded->surgeonId, shared,        ovr,
                     !steps->empty(), !instruments->empty(), !implants->empty(), media};
}

} // namespace

std::optional<FillInput> openCardFillInput(const StoreState &s)
{
    return fillInputOf(s.loadedProcKey, s.sharedContent, s.override, s.steps, s.instruments, s.implants, s.media);
}

// Sets the open card's shared part and its surgeon's part to what the slices show, off as well as
// on. When the last step of p1 for s1 is removed and nothing else is filled, s1 leaves p1's set.
// Other cards stay as the index has them, and a missing index counts as empty.
Rec<FillIndex> patchFillIndex(const Rec<FillIndex> &index, const std::optional<FillInput> &input)
{
    if (!input)
        return index;
    const QString &p = input->procId;
    bool sharedMedia = false;
    bool surgeonMedia = false;
    for (const auto &m : *input->media) {
        const QString owner = m->surgeon_id.value_or(QString());
        if (m->context == QLatin1String("notes"))
            continue;
        if (owner.isEmpty())
            sharedMedia = true;
        else if (input->surgeonId && owner == *input->surgeonId)
            surgeonMedia = true;
    }
    FillIndex next = index ? *index : FillIndex{};
    setPair(next, p, std::nullopt,
            (input->shared && sharedRowHasContent(db::toJson(*input->shared))) || sharedMedia);
    if (input->surgeonId && !input->surgeonId->isEmpty()) {
        const bool on = (input->override && overrideRowHasContent(db::toJson(*input->override))) || input->hasSteps ||
                        input->hasInstruments || input->hasImplants || surgeonMedia;
        setPair(next, p, input->surgeonId, on);
    }
    return keepIfSame(index, std::move(next));
}

// A filled shared part counts for each surgeon. Without a surgeon, one filled surgeon card is
// enough.
bool hasCardContent(const FillIndex &index, const QString &procId, const OptText &surgeonId)
{
    if (index.shared.contains(procId))
        return true;
    const auto it = index.bySurgeon.constFind(procId);
    if (it == index.bySurgeon.constEnd())
        return false;
    return surgeonId ? it->contains(*surgeonId) : !it->isEmpty();
}

// Looks only at the surgeon's own part, so a procedure with nothing but shared content gives
// false.
bool surgeonHasCard(const FillIndex &index, const OptText &procId, const OptText &surgeonId)
{
    if (!procId || !surgeonId)
        return false;
    const auto it = index.bySurgeon.constFind(*procId);
    return it != index.bySurgeon.constEnd() && it->contains(*surgeonId);
}

std::function<Rec<FillIndex>(const StoreState &)> mergedFillIndexSelector()
{
    return memoSelector(
        [](const StoreState &s) {
            // Lists what the patch depends on, in the order of the parameters below; a field the
            // patch newly needs has to be added in both places.
            return std::tuple(s.filledTemplates, s.loadedProcKey, s.sharedContent, s.override, s.steps, s.instruments,
                              s.implants, s.media);
        },
        [](const Rec<FillIndex> &index, const std::optional<CardKey> &loaded, const Rec<db::SharedContent> &shared,
           const Rec<db::ProcedureOverride> &ovr, const List<db::ProcedureStep> &steps,
           const List<db::CardInstrument> &instruments, const List<db::Implant> &implants,
           const List<db::MediaItem> &media) {
            return patchFillIndex(index, fillInputOf(loaded, shared, ovr, steps, instruments, implants, media));
        });
}

// ---- Sequencer ------------------------------------------------------------------------------------

void FillSequencer::reset()
{
    // Reads with a number up to this one can no longer land, and the marks made before are gone.
    resetMark_ = seq_;
    lastFull_ = seq_;
    marks_.clear();
}

void FillSequencer::markLocal(const QString &procId, const OptText &surgeonId, bool on)
{
    // A pair has one mark, the latest; its new number places it after the reads already started.
    marks_.insert(markKey(procId, surgeonId), FillMark{next(), procId, surgeonId, on});
}

std::optional<FillIndex> FillSequencer::land(qint64 seq, FillIndex built)
{
    // Drops reads from before a reset and reads older than one that has landed: once read 5 is in,
    // read 3 comes too late.
    if (seq <= resetMark_ || seq < lastFull_)
        return std::nullopt;
    for (auto it = marks_.begin(); it != marks_.end();) {
        // The read began after this mark and has seen its change, so the mark has done its work.
        // With read 5, mark 4 is erased and mark 6 is played over the result.
        if (it->seq < seq) {
            it = marks_.erase(it);
            continue;
        }
        setPair(built, it->procId, it->surgeonId, it->on);
        ++it;
    }
    lastFull_ = seq;
    return built;
}

// ---- Actions --------------------------------------------------------------------------------------

FillActions::FillActions(StoreServices &s) : s_(s), inbox_(std::make_unique<QObject>())
{
    pool_.setMaxThreadCount(2);
}

FillActions::~FillActions()
{
    // The tasks hold raw pointers to this object and the inbox, so both must live until the last
    // task ends. The timers point here too and are cancelled, without calling the waiters.
    pool_.waitForDone();
    for (const Waiter &w : waiters_)
        bc::clock().cancel(w.timer);
}

bool FillActions::holdsFullReadOf(const QString &vault) const { return s_.state().filledTemplatesFor == vault; }

// Starts a full read, or asks for one more when a read is running. With a worker the returned
// index is the one held so far; a read on this thread has landed or failed by the time this
// returns.
Rec<FillIndex> FillActions::refreshFilledTemplates()
{
    if (reading_) {
        // A read is running (a listener asked while it lands): one follow-up read runs after it.
        followUp_ = true;
        return s_.state().filledTemplates;
    }
    // A read of the same vault that began moments ago serves this call, with a follow-up for
    // writes it may have missed. An older one is not waited for: a new read starts beside it, and
    // the sequencer keeps the later.
    if (inFlight_ && inFlight_->vault == keys::vaultTag(s_.state()) && inFlight_->generation == generation_ &&
        StoreServices::now() - inFlight_->startedAt < kFollowUpWindowMs) {
        followUp_ = true;
        return s_.state().filledTemplates;
    }
    reading_ = true;
    // A listener told of the new index may ask again, and the loop then reads once more. With a
    // worker read in flight the loop ends, and that read's result starts the follow-up.
    do {
        followUp_ = false;
        startFull();
    } while (followUp_ && !inFlight_);
    reading_ = false;
    return s_.state().filledTemplates;
}

namespace {


} // namespace

void FillActions::startFull()
{
    if (onWorker_) {
        QString path;
        try {
            path = db::getActiveDb().path();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not read the vault path"));
        }
        if (!db::isInMemory(path)) {
            startOnWorker(path);
            return;
        }
    }
    // Taken before the read, so finish can compare them with the state after it, and marks made
    // meanwhile get higher numbers.
    const QString vault = keys::vaultTag(s_.state());
    const int generation = generation_;
    const qint64 seq = seq_.next();
    try {
        finish(seq, vault, generation, readRows ? buildFillIndex(readRows()) : readFillIndex(), {});
    } catch (...) {
        finish(seq, vault, generation, std::nullopt, errorText(std::current_exception()));
    }
}

void FillActions::startOnWorker(const QString &path)
{
    const QString vault = keys::vaultTag(s_.state());
    const int generation = generation_;
    const qint64 seq = seq_.next();
    inFlight_ = InFlight{seq, vault, generation, StoreServices::now()};
    const auto read = readRows;
    QObject *inbox = inbox_.get();
    pool_.start([this, inbox, read, path, seq, vault, generation] {
        std::optional<FillIndex> built;
        QString error;
        try {
            // The worker has its own read-only connection, and the scope makes it the active
            // database of this thread, which readFillIndex asks for.
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            built = read ? buildFillIndex(read()) : readFillIndex();
        } catch (...) {
            error = errorText(std::current_exception());
            if (error.isEmpty())
                error = QStringLiteral("the fill rows could not be read");
        }
        // Queued to the inbox: dropped when the actions are gone by then.
        QMetaObject::invokeMethod(
            inbox,
            [this, seq, vault, generation, built = std::move(built), error]() mutable {
                if (inFlight_ && inFlight_->seq == seq)
                    inFlight_.reset();
                // A selection waiting joined this read, unless it belongs to a vault left since.
                const bool current = generation == generation_ && vault == keys::vaultTag(s_.state());
                // Lands before the waiters are released, so they find the new index in the store.
                finish(seq, vault, generation, std::move(built), error);
                if (current || !inFlight_)
                    releaseWaiters();
                if (followUp_ && !inFlight_) {
                    followUp_ = false;
                    refreshFilledTemplates();
                }
            },
            Qt::QueuedConnection);
    });
}

void FillActions::finish(qint64 seq, const QString &vault, int generation, std::optional<FillIndex> built,
                         const QString &error)
{
    if (!built) {
        log::warn("Bramblecrest", QStringLiteral("template fill refresh failed: ") + error);
        // The vault is noted as needing a full read, so the next change batch reads everything,
        // and the time of the failure keeps whenLanded from waiting for another try straight away.
        if (generation == generation_) {
            needFull_.insert(vault);
            failedAt_.insert(vault, StoreServices::now());
        }
        return;
    }
    // After a reset the generation differs even where the vault tag is the same, so a read from
    // before it is dropped.
    if (keys::vaultTag(s_.state()) != vault || generation != generation_)
        return;
    std::optional<FillIndex> landed = seq_.land(seq, std::move(*built));
    if (!landed)
        return;
    s_.store.set([&](StoreState &n) {
        n.filledTemplates = keepIfSame(n.filledTemplates, std::move(*landed));
        n.filledTemplatesFor = vault;
    });
    ++landedCount_;
    needFull_.remove(vault);
    failedAt_.remove(vault);
}

void FillActions::whenLanded(qint64 maxMs, std::function<void()> done)
{
    const auto held = s_.snapshot();
    const QString vault = keys::vaultTag(*held);
    const auto failed = failedAt_.constFind(vault);
    // Nothing to wait for: the index is held, or the read failed so recently that another try
    // would only delay the caller.
    if (held->filledTemplatesFor == vault ||
        (failed != failedAt_.constEnd() && StoreServices::now() - *failed < kFailedReadHoldMs)) {
        done();
        return;
    }
    // Joins the running read of this vault, or starts one.
    if (!inFlight_ || inFlight_->vault != vault || inFlight_->generation != generation_)
        refreshFilledTemplates();
    if (!inFlight_) {
        done(); // read here: it has landed or failed
        return;
    }
    // Shared by the timer and the release; whichever comes first empties it, so done runs once at
    // most.
    auto fn = std::make_shared<std::function<void()>>(std::move(done));
    const quint64 timer = bc::clock().after(maxMs, [this, fn] {
        std::erase_if(waiters_, [&](const Waiter &w) { return w.done == fn; });
        if (auto call = std::exchange(*fn, nullptr))
            call();
    });
    waiters_.push_back(Waiter{fn, timer});
}

void FillActions::releaseWaiters()
{
    // The list is emptied first, because a called waiter may add a new one while the loop runs.
    std::vector<Waiter> due = std::exchange(waiters_, {});
    for (const Waiter &w : due) {
        bc::clock().cancel(w.timer);
        if (auto call = std::exchange(*w.done, nullptr))
            call();
    }
}

Rec<FillIndex> FillActions::refreshStarsFor(const QStringList &) { return refreshFilledTemplates(); }

Rec<FillIndex> FillActions::freshStars()
{
    const QString vault = keys::vaultTag(s_.state());
    const int generation = generation_;
    const int before = landedCount_;
    // Forces a read on this thread: with the worker off and the running read set aside, the
    // refresh neither joins nor defers. The three are put back afterwards, so the worker's result
    // still finds its own entry; having a lower number, it is dropped once this read has landed.
    // Null tells the caller that no new index came in.
    const bool worker = std::exchange(onWorker_, false);
    const bool follow = std::exchange(followUp_, false);
    const std::optional<InFlight> running = std::exchange(inFlight_, std::nullopt);
    refreshFilledTemplates();
    onWorker_ = worker;
    followUp_ = follow;
    inFlight_ = running;
    if (landedCount_ == before || generation != generation_ || keys::vaultTag(s_.state()) != vault ||
        s_.state().filledTemplatesFor != vault)
        return nullptr;
    return s_.state().filledTemplates;
}

void FillActions::refreshCatalog()
{
    refreshFilledTemplates();
    if (reloadLists)
        reloadLists();
}

void FillActions::resetStars()
{
    // A running read is not stopped; its older generation makes finish drop it. The index in the
    // store stays until the next read lands.
    ++generation_;
    seq_.reset();
    followUp_ = false;
    needFull_.clear();
    failedAt_.clear();
    mediaPlaces_.clear();
}

// Makes the next change batch of this vault read everything; a landed read takes the mark away.
void FillActions::markWideRefresh() { needFull_.insert(keys::vaultTag(s_.state())); }

FillChangeBatch FillActions::stampChanges(FillChangeBatch batch) const
{
    batch.vault = keys::vaultTag(s_.state());
    batch.generation = generation_;
    batch.epoch = s_.epoch();
    return batch;
}

void FillActions::applyMark(const QString &procId, const OptText &surgeonId, bool on)
{
    // Numbered first, so a read already running cannot undo the star when it lands.
    seq_.markLocal(procId, surgeonId, on);
    s_.store.set([&](StoreState &n) {
        FillIndex next = *n.filledTemplates;
        setPair(next, procId, surgeonId, on);
        n.filledTemplates = keepIfSame(n.filledTemplates, std::move(next));
    });
}

void FillActions::starOffCard(const QString &vault, const QString &procId, const OptText &surgeonId)
{
    if (procId.isEmpty() || keys::vaultTag(s_.state()) != vault)
        return;
    if (!holdsFullReadOf(vault)) {
        // The first read of this vault is on its way and may have taken its rows before this write.
        if (inFlight_ && inFlight_->vault == vault && inFlight_->generation == generation_)
            seq_.markLocal(procId, surgeonId, true);
        return;
    }
    applyMark(procId, surgeonId, true);
}

// Has to run while the slices still belong to the card being left. It writes what they show into
// the index and then clears loadedProcKey, which stops the selector from taking the slices for
// that card's while the next one loads.
void FillActions::foldOpenCard(const CardKey &opening)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const std::optional<FillInput> input = openCardFillInput(st);
    if (!input) {
        if (st.loadedProcKey)
            s_.store.set([](StoreState &n) { n.loadedProcKey.reset(); });
        return;
    }
    const Rec<FillIndex> folded = patchFillIndex(st.filledTemplates, input);
    // Slices read from another vault must not change this vault's index; then only the key is
    // cleared.
    const bool foldable = st._contentVault == keys::vaultTag(st);
    if (foldable && !(*st.loadedProcKey == opening)) {
        // The card being left keeps what it showed against any full read that started before now.
        seq_.markLocal(input->procId, std::nullopt, folded->shared.contains(input->procId));
        if (input->surgeonId && !input->surgeonId->isEmpty())
            seq_.markLocal(input->procId, input->surgeonId, surgeonHasCard(*folded, input->procId, input->surgeonId));
    }
    s_.store.set([&](StoreState &n) {
        if (foldable)
            n.filledTemplates = folded;
        n.loadedProcKey.reset();
    });
}

namespace {

const QSet<QString> &starTables()
{
    static const QSet<QString> relevant = {QStringLiteral("procedure_shared"), QStringLiteral("procedure_overrides"),
                                           QStringLiteral("procedure_steps"),  QStringLiteral("implants"),
                                           QStringLiteral("instruments"),      QStringLiteral("media")};
    return relevant;
}

// What a batch of changes does to the stars: procedures to read again, and cards now filled.
struct StarChanges {
    QSet<QString> reread;
    std::vector<std::pair<QString, OptText>> additions;
};

// One change of a table that stars depend on. A change that tells all it does marks its card
// filled; any other has its procedure read again.
void addStarChange(const FillChange &c, const QString &table, const QString &proc, StarChanges &out)
{
    const QJsonObject &r = c.record;
    const bool isDelete = c.op == QLatin1String("delete");
    const QString keyColumn = table == QLatin1String("procedure_shared") ? QStringLiteral("id") : QStringLiteral("procedure_id");
    if (isDelete || !r.contains(keyColumn) || isEmptyFillValue(r.value(keyColumn)))
        return;
    // A row of the shared table may name its procedure only by its own id.
    const QString p = table == QLatin1String("procedure_shared") && proc.isEmpty() ? text(r.value(QStringLiteral("id"))) : proc;
    if (p.isEmpty())
        return;
    // A shared or override row lights a star only if its columns have content, and an updated
    // media row may have moved or changed, so the rows themselves are read again.
    if (c.hasErrors || table == QLatin1String("procedure_shared") || table == QLatin1String("procedure_overrides") ||
        (table == QLatin1String("media") && c.op != QLatin1String("insert"))) {
        out.reread.insert(p);
        return;
    }
    const bool complete = r.contains(QStringLiteral("deleted")) && r.contains(QStringLiteral("surgeon_id"));
    if (!complete) {
        out.reread.insert(p);
        return;
    }
    const QString surgeon = text(r.value(QStringLiteral("surgeon_id")));
    if (table == QLatin1String("media")) {
        if (isTrue(r.value(QStringLiteral("deleted"))) || r.value(QStringLiteral("context")).toString() == QLatin1String("notes"))
            return;
        out.additions.emplace_back(p, surgeon.isEmpty() ? OptText() : OptText(surgeon));
        return;
    }
    // It may have been the card's last row, which only a read can show.
    if (isTrue(r.value(QStringLiteral("deleted")))) {
        out.reread.insert(p);
        return;
    }
    if (surgeon.isEmpty())
        return;
    out.additions.emplace_back(p, surgeon);
}

} // namespace

// Keeps where a media row is; the procedure it was in before is read again.
void FillActions::noteMediaPlace(const FillChange &c, const QString &proc, QSet<QString> &reread)
{
    const QJsonObject &r = c.record;
    const qint64 id = qint64(r.value(QStringLiteral("id")).toDouble());
    if (!id)
        return;
    // The record names only the new place. If media 7 was noted in p1 and now comes with p2, p1 is
    // read again, since it may have lost its only picture, and p2 is noted.
    const QString before = mediaPlaces_.value(id);
    if (c.op == QLatin1String("delete") || c.hasErrors || isTrue(r.value(QStringLiteral("deleted"))) || proc.isEmpty()) {
        mediaPlaces_.remove(id);
    } else {
        if (mediaPlaces_.size() >= kMaxMediaPlaces)
            mediaPlaces_.clear();
        mediaPlaces_.insert(id, proc);
    }
    if (!before.isEmpty())
        reread.insert(before);
}

void FillActions::starsAfterChanges(const FillChangeBatch &batch)
{
    const QString vault = keys::vaultTag(s_.state());
    if (batch.vault != vault || batch.generation != generation_)
        return;
    // Single marks need a full index under them. Without one, or after a failed read or a wide
    // refresh, everything is read and this batch's changes come in with it.
    if (!holdsFullReadOf(vault) || needFull_.contains(vault)) {
        mediaPlaces_.clear();
        refreshFilledTemplates();
        return;
    }
    const QSet<QString> &relevant = starTables();
    try {
        bool any = false;
        for (const FillChange &c : batch.changes)
            any = any || relevant.contains(baseTable(c.table));
        if (!any || batch.overflowed)
            return;
        StarChanges changes;
        for (const FillChange &c : batch.changes) {
            const QString table = baseTable(c.table);
            if (!relevant.contains(table))
                continue;
            const QString proc = text(c.record.value(QStringLiteral("procedure_id")));
            if (table == QLatin1String("media"))
                noteMediaPlace(c, proc, changes.reread);
            addStarChange(c, table, proc, changes);
        }
        if (changes.reread.size() > kMaxRereads)
            return;
        // A procedure to be read again gets its stars from that read, so no mark is made for it.
        for (const auto &[p, sg] : changes.additions)
            if (!changes.reread.contains(p))
                applyMark(p, sg, true);
        if (!changes.reread.isEmpty())
            refreshFilledTemplates();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("star update from the change batch failed, reading them all: ") +
                                      errorText(std::current_exception()));
        mediaPlaces_.clear();
        refreshFilledTemplates();
    }
}

} // namespace bc::store
