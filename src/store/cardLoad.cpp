#include "store/cardActions.h"

#include "core/log.h"
#include "store/cardFields.h"
#include "store/derived.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/services.h"

#include <algorithm>

namespace bc::store {

namespace {

const QString kLoadingText =
    QStringLiteral("This card hasn't finished loading, so this edit was not saved. Try again in a moment.");
const QString kSwitchingText = QStringLiteral("Switching vaults, so this edit was not saved. Try again in a moment.");
const QString kRemovedText = QStringLiteral("This card was removed on another device, so this edit was not saved.");

bool contains(const std::vector<CardSlice> &list, CardSlice s) { return std::find(list.begin(), list.end(), s) != list.end(); }

void addOnce(std::vector<CardSlice> &list, CardSlice s)
{
    if (!contains(list, s))
        list.push_back(s);
}

// Slices in their listed order.
std::vector<CardSlice> ordered(const std::vector<CardSlice> &list)
{
    std::vector<CardSlice> out;
    for (CardSlice s : kCardSlices)
        if (contains(list, s))
            out.push_back(s);
    return out;
}

// One slice read: whether it ran (a refresh may skip it), whether it succeeded, and the value.
template <class T> struct Read {
    bool ran = false;
    bool ok = false;
    T value{};
};

template <class T, class Fn> Read<T> readSlice(const char *repositoryFunction, Fn &&fn)
{
    Read<T> r;
    r.ran = true;
    try {
        r.value = fn();
        r.ok = true;
    } catch (...) {
        log::warn("Bramblecrest",
                  QStringLiteral("%1 failed: %2").arg(QLatin1String(repositoryFunction), errorText(std::current_exception())));
    }
    return r;
}

template <class T> Read<T> skipped() { return Read<T>{}; }

// A slice of the surgeon's card: empty without a surgeon.
template <class T, class Fn> Read<T> surgeonSlice(bool hasSurgeon, const char *repositoryFunction, Fn &&fn)
{
    if (!hasSurgeon)
        return Read<T>{true, true, T{}};
    return readSlice<T>(repositoryFunction, std::forward<Fn>(fn));
}

template <class T> std::vector<T> toVector(const QList<T> &list) { return std::vector<T>(list.begin(), list.end()); }

template <class T> List<T> freshList(const List<T> &old, const QList<T> &rows)
{
    return reuseUnchanged<T>(old, toVector(rows), [](const T &row) { return QString::number(row.id); });
}

template <class T> Rec<T> freshRow(const Rec<T> &old, const std::optional<T> &row)
{
    if (!row)
        return nullptr;
    if (old && *old == *row)
        return old;
    return makeRec(*row);
}

Rec<std::vector<qint64>> freshIds(const Rec<std::vector<qint64>> &old, const QList<qint64> &ids)
{
    std::vector<qint64> v(ids.begin(), ids.end());
    if (old && *old == v)
        return old;
    return makeRec(std::move(v));
}

// The row with the named fields as the store shows them (the store's own row when that is all it differs by).
template <class T> Rec<T> keepFields(const Rec<T> &row, const Rec<T> &shown, const QStringList &names)
{
    if (names.isEmpty() || !shown)
        return row;
    T kept = row ? *row : *shown;
    for (const QString &n : names)
        db::setField(kept, n, db::fieldValue(*shown, n));
    if (kept == *shown)
        return shown;
    if (row && kept == *row)
        return row;
    return makeRec(std::move(kept));
}

TxaData txaFrom(const Rec<db::ProcedureOverride> &row)
{
    if (!row)
        return {};
    return TxaData{row->txa_used, row->txa_predose, row->txa_enddose};
}

} // namespace

CardActions::~CardActions() { _cancelCardRetry(); }

int CardActions::vaultEpoch() const { return s_.book().epoch; }

CardRef CardActions::openCard() const
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    return CardRef{keys::vaultTag(st), s_.userId(), st.selectedProcId.value_or(QString()), st.activeSurgeonId};
}

bool CardActions::isContent(const QString &vault, const QString &procId, const OptText &surgeonId) const
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    return st.contentKey && st._contentVault == vault && st.contentKey->procId == procId &&
           st.contentKey->surgeonId == surgeonId;
}

// ---- Write guard ----------------------------------------------------------------------------------

bool CardActions::isRemovedElsewhere(const QString &vault, const QString &procId, const OptText &surgeonId) const
{
    if (s_.book().removedMarks.contains(keys::removedProcMark(vault, procId)))
        return true;
    return surgeonId && s_.book().removedMarks.contains(keys::removedSurgeonMark(vault, *surgeonId));
}

void CardActions::markRemoved(const QString &procId, const OptText &surgeonId)
{
    const QString vault = keys::vaultTag(s_.state());
    s_.book().removedMarks.insert(surgeonId ? keys::removedSurgeonMark(vault, *surgeonId) : keys::removedProcMark(vault, procId));
}

void CardActions::clearRemovedMarks(const OptText &procId, const OptText &surgeonId)
{
    const QString vault = keys::vaultTag(s_.state());
    if (procId)
        s_.book().removedMarks.remove(keys::removedProcMark(vault, *procId));
    if (surgeonId)
        s_.book().removedMarks.remove(keys::removedSurgeonMark(vault, *surgeonId));
}

bool CardActions::_cardWritable(const OptText &procId, const OptText &surgeonId, const std::vector<CardSlice> &slices) const
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (st.scopeSwitching || st.scopeTransient)
        return false;
    if (!procId || !st.contentKey || st.contentKey->procId != *procId)
        return false;
    const bool surgeonSlices = std::any_of(slices.begin(), slices.end(), [](CardSlice s) { return s != CardSlice::Shared; });
    if (surgeonSlices && st.contentKey->surgeonId != surgeonId)
        return false;
    const QString vault = keys::vaultTag(st);
    if (st._contentVault != vault)
        return false;
    if (isRemovedElsewhere(vault, *procId, surgeonSlices ? surgeonId : std::nullopt))
        return false;
    const auto paused = cardPausedSlices(st);
    return std::none_of(slices.begin(), slices.end(), [&](CardSlice s) { return contains(paused, s); });
}

QString CardActions::refusalText(const OptText &procId, const OptText &surgeonId) const
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (procId && isRemovedElsewhere(keys::vaultTag(st), *procId, surgeonId))
        return kRemovedText;
    if (st.scopeSwitching || st.scopeTransient)
        return kSwitchingText;
    return kLoadingText;
}

bool CardActions::_refuseCardWrite(const OptText &procId, const OptText &surgeonId)
{
    const QString text = refusalText(procId, surgeonId);
    log::warn("Bramblecrest", text);
    s_.store.set([&](StoreState &n) {
        n.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()});
    });
    return false;
}

void CardActions::_trackOpenCardWrite(
    const std::vector<CardSlice> &slices,
    const std::function<void(const std::function<bool()> &isStillOpen, const OpenCardWrite &card)> &fn,
    const QStringList &fields)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const OpenCardWrite card{keys::vaultTag(st), st.selectedProcId.value_or(QString()), st.activeSurgeonId};
    const int epoch = s_.book().epoch;
    auto isStillOpen = [this, card, epoch]() {
        const auto now = s_.snapshot();
        return s_.book().epoch == epoch && keys::vaultTag(*now) == card.vault && now->selectedProcId == card.procId &&
               now->activeSurgeonId == card.surgeonId;
    };
    // Registered before fn runs, so a read that a listener starts while the new value is being shown
    // keeps that value instead of the one still stored.
    QStringList sliceKeys;
    for (CardSlice s : slices)
        sliceKeys << keys::sliceKey(card.vault, card.procId, s == CardSlice::Shared ? OptText() : card.surgeonId, s);
    struct Writing {
        CardBook &book;
        QStringList sliceKeys;
        QStringList fields;
        Writing(CardBook &b, QStringList k, QStringList f) : book(b), sliceKeys(std::move(k)), fields(std::move(f))
        {
            ++book.writesInFlight;
            for (const QString &key : sliceKeys) {
                if (fields.isEmpty())
                    ++book.writingSlices[key];
                else
                    for (const QString &f : fields)
                        ++book.writingFields[key][f];
            }
        }
        ~Writing()
        {
            --book.writesInFlight;
            for (const QString &key : sliceKeys) {
                if (fields.isEmpty()) {
                    if (--book.writingSlices[key] <= 0)
                        book.writingSlices.remove(key);
                    continue;
                }
                auto &names = book.writingFields[key];
                for (const QString &f : fields)
                    if (--names[f] <= 0)
                        names.remove(f);
                if (names.isEmpty())
                    book.writingFields.remove(key);
            }
        }
    } writing(s_.book(), sliceKeys, fields);
    fn(isStillOpen, card);
}

void CardActions::_reportSaveError(std::exception_ptr error)
{
    const QString text = QStringLiteral("Couldn't save: ") + errorText(error);
    s_.store.set([&](StoreState &n) { n.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()}); });
}

void CardActions::_reportSaveError(const std::exception &error)
{
    const QString text = QStringLiteral("Couldn't save: ") + errorText(error);
    s_.store.set([&](StoreState &n) { n.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()}); });
}

void CardActions::_reportUnsavedElsewhere(const OptText &message)
{
    log::warn("Bramblecrest",
              message.value_or(QStringLiteral("an unsaved edit on a card that is no longer open could not be saved.")));
    const QString shown = message.value_or(QStringLiteral("An unsaved edit on another card could not be saved."));
    s_.store.set([&](StoreState &n) { n.undoNotice = makeRec(UndoNotice{shown, std::nullopt, true, StoreServices::now()}); });
}

// ---- Vault epoch ----------------------------------------------------------------------------------

void CardActions::bumpVaultEpoch()
{
    CardBook &b = s_.book();
    // Unsaved edits that reach this point were not written by a leave: say so rather than drop them quietly.
    const bool lostEdits = (b.dirty && !b.dirty->fields.isEmpty()) || (b.unsent && !b.unsent->fields.isEmpty());
    _cancelCardRetry();
    // Pending pushes and columns written but never queued go with a log line each.
    const bool lostColumns = s_.pushes().dropForEpochRise();
    // Card bookkeeping, push queue and undo history of the vault left go as one.
    s_.beginNextSession();
    s_.store.set([](StoreState &n) { n.isDirty = false; });
    if (lostColumns)
        _reportUnsavedElsewhere(QStringLiteral("Some edits were saved on this device but could not be sent to the cloud."));
    else if (lostEdits)
        _reportUnsavedElsewhere();
}

// ---- Card read retry ------------------------------------------------------------------------------

void CardActions::_cancelCardRetry()
{
    auto &r = s_.book().retry;
    if (r && r->timer && r->clock)
        r->clock->cancel(r->timer);
    if (r)
        r->timer = 0;
}

void CardActions::_scheduleCardRetry(const QString &cardReadKey)
{
    auto &r = s_.book().retry;
    if (r && r->key == cardReadKey && r->timer)
        return; // a retry of this card is already waiting
    const int attempt = r && r->key == cardReadKey ? r->attempt + 1 : 1;
    _cancelCardRetry();
    const qint64 delay = attempt <= 3 ? kRetryDelaysMs[attempt - 1] : kRetryLaterMs;
    CardRetry next;
    next.key = cardReadKey;
    next.attempt = attempt;
    next.clock = &bc::clock();
    next.timer = next.clock->after(delay, [this]() {
        if (s_.book().retry)
            s_.book().retry->timer = 0;
        _retryCardRead();
    });
    r = next;
}

void CardActions::_retryCardRead()
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!s_.book().retry || !st.selectedProcId)
        return;
    const QString procId = *st.selectedProcId;
    const OptText surgeonId = st.activeSurgeonId;
    const QString vault = keys::vaultTag(st);
    if (s_.book().retry->key != keys::cardReadKey(vault, procId, surgeonId) || cardPausedSlices(st).empty())
        return;
    const std::vector<CardSlice> vanished =
        st._cardReadFailed && st._cardReadFailed->vanished ? *st._cardReadFailed->vanished : std::vector<CardSlice>{};
    bool acceptEmpty = false;
    if (!vanished.empty()) {
        try {
            if (!s_.ports.cardIo.getProcedureById(procId)) {
                _cardGoneElsewhere(procId);
                return;
            }
            if (contains(vanished, CardSlice::Override) && surgeonId) {
                const QList<db::Surgeon> surgeons = s_.ports.cardIo.getSurgeons();
                const bool listed = std::any_of(surgeons.begin(), surgeons.end(),
                                                [&](const db::Surgeon &s) { return s.id == *surgeonId; });
                if (!listed) {
                    _cardGoneElsewhere(procId, surgeonId);
                    return;
                }
            }
            acceptEmpty = true;
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("card retry failed: ") + errorText(std::current_exception()));
        }
    }
    LoadOptions o;
    o.silent = true;
    o.acceptEmpty = acceptEmpty;
    loadProcedureData(procId, surgeonId, o);
}

// ---- Removed on another device ---------------------------------------------------------------------

void CardActions::_cardGoneElsewhere(const QString &procId, const OptText &surgeonId)
{
    markRemoved(procId, surgeonId);
    _cancelCardRetry();
    s_.book().retry.reset();
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!surgeonId) {
        log::warn("Bramblecrest", QStringLiteral("procedure %1 was deleted on another device; leaving it.").arg(procId));
        std::vector<Rec<db::Procedure>> rest;
        for (const auto &p : *st.procedures)
            if (p->id != procId)
                rest.push_back(p);
        const bool wasSelected = st.selectedProcId == procId;
        const OptText first = rest.empty() ? OptText() : OptText(rest.front()->id);
        s_.store.set([&](StoreState &n) {
            if (rest.size() != n.procedures->size())
                n.procedures = makeList(rest);
            if (wasSelected && !first) {
                clearOpenCard(n);
            }
        });
        if (wasSelected && first)
            selectAfterGone(first, std::nullopt);
        return;
    }
    log::warn("Bramblecrest",
              QStringLiteral("surgeon %1 was deleted on another device; leaving their card.").arg(*surgeonId));
    std::vector<Rec<db::Surgeon>> rest;
    for (const auto &sg : *st.surgeons)
        if (sg->id != *surgeonId)
            rest.push_back(sg);
    const bool wasActive = st.activeSurgeonId == surgeonId;
    const OptText first = rest.empty() ? OptText() : OptText(rest.front()->id);
    s_.store.set([&](StoreState &n) {
        if (rest.size() != n.surgeons->size())
            n.surgeons = makeList(rest);
        if (wasActive && !first) {
            n.activeSurgeonId.reset();
            n._cardReadFailed = nullptr;
        }
    });
    if (wasActive && first)
        selectAfterGone(std::nullopt, first);
}

void CardActions::selectAfterGone(const OptText &procId, const OptText &surgeonId)
{
    // The selection moves on as a user's choice would (procedure, or surgeon with the checklist reset).
    if (s_.ports.selectCard) {
        s_.ports.selectCard(procId, surgeonId);
        return;
    }
    s_.store.set([&](StoreState &n) {
        if (procId)
            n.selectedProcId = procId;
        if (surgeonId)
            n.activeSurgeonId = surgeonId;
        if (!n.checkedSteps->isEmpty())
            n.checkedSteps = emptyRec<QSet<int>>();
    });
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    loadProcedureData(st.selectedProcId, st.activeSurgeonId);
}

void CardActions::_rearmOpenCard()
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    LoadOptions o;
    o.silent = true;
    try {
        loadProcedureData(st.selectedProcId, st.activeSurgeonId, o);
    } catch (...) {
    }
}

// ---- Loading --------------------------------------------------------------------------------------

RefreshResult CardActions::_refreshOpenCard(const QString &procId, const OptText &surgeonId, LoadOptions options)
{
    options.refresh = true;
    options.silent = true;
    return loadProcedureData(procId, surgeonId, options);
}

RefreshResult CardActions::loadProcedureData(const OptText &procId, const OptText &surgeonId, LoadOptions options)
{
    if (!procId || procId->isEmpty())
        return {};
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const QString vault = keys::vaultTag(st);
    const CardKey card{*procId, surgeonId};
    if (options.refresh) {
        if (isContent(vault, card.procId, card.surgeonId)) {
            options.silent = true;
            return loadCard(card, options, true);
        }
        if (st.selectedProcId != procId || st.activeSurgeonId != surgeonId)
            return RefreshResult{true, {}, {}};
    }
    return loadCard(card, options, false);
}

void CardActions::saveBeforeOpening(const CardKey &card, const QString &vault)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!st.contentKey || st._contentVault != vault || *st.contentKey == card)
        return;
    s_.save.saveCardBeingLeft();
}

RefreshResult CardActions::loadCard(const CardKey &card, const LoadOptions &o, bool refresh)
{
    const QString vault = keys::vaultTag(s_.state());
    const bool current = isContent(vault, card.procId, card.surgeonId);
    if (!current)
        saveBeforeOpening(card, vault);
    if (!refresh)
        s_.fill.foldOpenCard(card);

    const auto snapshot = s_.store.snapshot();
    const StoreState &st = *snapshot;
    const CardIo &io = s_.ports.cardIo;
    const QString &p = card.procId;
    const bool hasSurgeon = card.surgeonId && !card.surgeonId->isEmpty();
    const QString sg = card.surgeonId.value_or(QString());
    const QString readKey = keys::cardReadKey(vault, p, card.surgeonId);
    auto wanted = [&](CardSlice s) { return !o.only || contains(*o.only, s); };

    // The reads, each on its own; a card without a surgeon has no surgeon slices.
    using OptShared = std::optional<db::SharedContent>;
    using OptOverride = std::optional<db::ProcedureOverride>;
    Read<OptShared> shared = wanted(CardSlice::Shared)
                                 ? readSlice<OptShared>("getSharedContent", [&] { return io.getSharedContent(p); })
                                 : skipped<OptShared>();
    Read<OptOverride> ovr = wanted(CardSlice::Override)
                                ? surgeonSlice<OptOverride>(hasSurgeon, "getOverride", [&] { return io.getOverride(p, sg); })
                                : skipped<OptOverride>();
    Read<QList<db::ProcedureStep>> steps =
        wanted(CardSlice::Steps)
            ? surgeonSlice<QList<db::ProcedureStep>>(hasSurgeon, "getSteps", [&] { return io.getSteps(p, sg); })
            : skipped<QList<db::ProcedureStep>>();
    Read<QList<db::CardInstrument>> instruments =
        wanted(CardSlice::Instruments)
            ? surgeonSlice<QList<db::CardInstrument>>(hasSurgeon, "getInstrumentsForProcedure",
                                                      [&] { return io.getInstrumentsForProcedure(p, sg); })
            : skipped<QList<db::CardInstrument>>();
    Read<QList<db::Implant>> implants =
        wanted(CardSlice::Implants)
            ? surgeonSlice<QList<db::Implant>>(hasSurgeon, "getImplants", [&] { return io.getImplants(p, sg); })
            : skipped<QList<db::Implant>>();
    Read<QList<db::MediaItem>> media =
        wanted(CardSlice::Media)
            ? readSlice<QList<db::MediaItem>>("getMediaForProcedure", [&] { return io.getMediaForProcedure(p, sg); })
            : skipped<QList<db::MediaItem>>();
    Read<QList<qint64>> annotated = wanted(CardSlice::Media)
                                        ? readSlice<QList<qint64>>("getAnnotatedImageIds", [&] { return io.getAnnotatedImageIds(p); })
                                        : skipped<QList<qint64>>();
    Read<QList<qint64>> plans = wanted(CardSlice::Media)
                                    ? readSlice<QList<qint64>>("getPlanImageIds", [&] { return io.getPlanImageIds(p); })
                                    : skipped<QList<qint64>>();

    const bool ran[] = {shared.ran, ovr.ran, steps.ran, instruments.ran, implants.ran, media.ran};
    const bool ok[] = {shared.ok, ovr.ok, steps.ok, instruments.ok, implants.ok, media.ok};
    auto idx = [](CardSlice s) { return int(s); };

    // What was paused or vanished before, for the card already in the store.
    const std::vector<CardSlice> prevPaused = current ? cardPausedSlices(st) : std::vector<CardSlice>{};
    std::vector<CardSlice> prevVanished;
    if (current && st._cardReadFailed && st._cardReadFailed->key == readKey && st._cardReadFailed->vanished)
        prevVanished = *st._cardReadFailed->vanished;

    std::vector<CardSlice> paused, vanished, failedNotPaused;

    // Vanished rows: the read found nothing where the store holds a stored row of this procedure.
    if (current && !o.acceptEmpty) {
        if (shared.ran && shared.ok && !shared.value && st.sharedContent && st.sharedContent->procedure_id == p)
            vanished.push_back(CardSlice::Shared);
        if (hasSurgeon && ovr.ran && ovr.ok && !ovr.value && st.override && st.override->procedure_id == p)
            vanished.push_back(CardSlice::Override);
    }
    for (CardSlice s : prevVanished)
        if (!ran[idx(s)])
            addOnce(vanished, s);

    if (!vanished.empty()) {
        if (contains(vanished, CardSlice::Shared))
            paused.assign(std::begin(kCardSlices), std::end(kCardSlices));
        else
            paused = {CardSlice::Override, CardSlice::Steps, CardSlice::Instruments, CardSlice::Implants, CardSlice::Media};
        const auto failure = makeRec(CardReadFailure{readKey, paused, ordered(vanished)});
        s_.store.set([&](StoreState &n) {
            if (!n._cardReadFailed || !(*n._cardReadFailed == *failure))
                n._cardReadFailed = failure;
            n.loadedProcKey.reset();
            if (!o.silent) {
                n.loading = false;
                n.procLoading = false;
            }
        });
        _scheduleCardRetry(readKey);
        return RefreshResult{};
    }

    // Slices and fields of this card being written right now keep what the store shows.
    const CardBook &writes = s_.book();
    auto sliceKeyOf = [&](CardSlice s) {
        return keys::sliceKey(vault, p, s == CardSlice::Shared ? OptText() : card.surgeonId, s);
    };
    auto wholeBeingWritten = [&](CardSlice s) { return current && writes.writingSlices.value(sliceKeyOf(s)) > 0; };
    auto fieldsBeingWritten = [&](CardSlice s) {
        return current ? writes.writingFields.value(sliceKeyOf(s)).keys() : QStringList{};
    };

    // Per slice: skipped keeps the store's value (and its pause); a failed read keeps the value of the
    // card already shown, or shows an empty slice of a newly opened card, and pauses it.
    auto settle = [&](CardSlice s) -> bool { // true: take the value read
        const int i = idx(s);
        if (!ran[i] || wholeBeingWritten(s)) {
            if (contains(prevPaused, s))
                paused.push_back(s);
            return false;
        }
        if (ok[i])
            return true;
        if (current) {
            if (contains(prevPaused, s))
                paused.push_back(s);
            else
                failedNotPaused.push_back(s);
        } else {
            paused.push_back(s);
        }
        return false;
    };

    Rec<db::SharedContent> newShared = current ? st.sharedContent : nullptr;
    Rec<db::ProcedureOverride> newOverride = current ? st.override : nullptr;
    List<db::ProcedureStep> newSteps = current ? st.steps : emptyList<db::ProcedureStep>();
    List<db::CardInstrument> newInstruments = current ? st.instruments : emptyList<db::CardInstrument>();
    List<db::Implant> newImplants = current ? st.implants : emptyList<db::Implant>();
    List<db::MediaItem> newMedia = current ? st.media : emptyList<db::MediaItem>();
    Rec<std::vector<qint64>> newAnnotated = current ? st.annotatedImageIds : emptyRec<std::vector<qint64>>();
    Rec<std::vector<qint64>> newPlans = current ? st.planImageIds : emptyRec<std::vector<qint64>>();

    const bool takeShared = settle(CardSlice::Shared);
    const bool takeOverride = settle(CardSlice::Override);
    OptText stepsReport;
    if (settle(CardSlice::Steps) && !s_.list._keepUnsavedStepsOverRead(readKey, st.steps, steps.value, stepsReport))
        newSteps = freshList(newSteps, steps.value);
    if (settle(CardSlice::Instruments))
        newInstruments = freshList(newInstruments, instruments.value);
    if (settle(CardSlice::Implants))
        newImplants = freshList(newImplants, implants.value);
    if (settle(CardSlice::Media))
        newMedia = freshList(newMedia, media.value);
    // The picture badges go with the media slice and are never paused.
    if (annotated.ran && annotated.ok)
        newAnnotated = freshIds(newAnnotated, annotated.value);
    if (plans.ran && plans.ok)
        newPlans = freshIds(newPlans, plans.value);
    if ((annotated.ran && !annotated.ok) || (plans.ran && !plans.ok))
        if (!contains(paused, CardSlice::Media))
            addOnce(failedNotPaused, CardSlice::Media);

    CardBook &book = s_.book();
    const OptText userId = s_.userId();
    const QString dirtyKey = keys::dirtyKey(vault, userId, p, card.surgeonId);
    QList<QString> reports;
    if (stepsReport)
        reports << *stepsReport;

    // A card opened again while its record still holds edits whose write failed when it was left: the
    // record stays, and its values are shown over the row read until a save writes them.
    const bool reopened = !current && book.dirty && book.dirty->key == dirtyKey && !book.dirty->fields.isEmpty();

    // The surgeon card read, with the unsaved fields of the card in the store kept over it.
    if (takeOverride) {
        std::optional<db::ProcedureOverride> row = ovr.value;
        if (reopened)
            row = applyOverrideFields(row ? *row : db::ProcedureOverride{}, book.dirty->values);
        if (current && book.dirty && book.dirty->key == dirtyKey && !book.dirty->fields.isEmpty()) {
            DirtyCardRecord &rec = *book.dirty;
            const db::ProcedureOverride storeRow = st.override ? *st.override : db::ProcedureOverride{};
            const bool lastMatches = book.lastOverride && book.lastOverride->key == keys::sliceKey(vault, p, card.surgeonId, CardSlice::Override);
            const QJsonObject last = lastMatches ? book.lastOverride->row : QJsonObject{};
            if (row) {
                // A failed field whose stored value moved away from both what this device last wrote and
                // what it shows was changed on another device: the other device's value stands.
                bool changedElsewhere = false;
                const QJsonObject readPostop = row->postop;
                const QJsonObject lastPostop = postopObject(last.value(QStringLiteral("postop")));
                for (const QString &f : rec.fields.keys()) {
                    if (f == QLatin1String("postop") || !rec.failed.contains(QStringLiteral("f:") + f))
                        continue;
                    // Without a row this device read or wrote, any stored value is another device's.
                    const QJsonValue readV = db::fieldValue(*row, f);
                    const QJsonValue lastV = lastMatches ? last.value(f) : QJsonValue(QJsonValue::Undefined);
                    if (readV != lastV && readV != db::fieldValue(storeRow, f)) {
                        rec.fields.remove(f);
                        rec.failed.remove(QStringLiteral("f:") + f);
                        changedElsewhere = true;
                    }
                }
                for (const QString &b : rec.boxes.keys()) {
                    if (!rec.failed.contains(QStringLiteral("b:") + b))
                        continue;
                    const QJsonValue readV = readPostop.value(b);
                    const QJsonValue lastV = lastMatches ? lastPostop.value(b) : QJsonValue(QJsonValue::Undefined);
                    if (readV != lastV && readV != storeRow.postop.value(b)) {
                        rec.boxes.remove(b);
                        rec.failed.remove(QStringLiteral("b:") + b);
                        changedElsewhere = true;
                    }
                }
                if (rec.boxes.isEmpty() && rec.fields.contains(QStringLiteral("postop")) &&
                    rec.failed.contains(QStringLiteral("f:postop")) && changedElsewhere)
                    rec.fields.remove(QStringLiteral("postop"));
                if (changedElsewhere)
                    reports << QStringLiteral("An unsaved Post-Op edit was not saved: it was changed on another device.");
            }
            // The remaining unsaved fields keep what the user sees. A card row the vault does not
            // hold (never written, or written by no one yet) keeps only the unsaved fields.
            db::ProcedureOverride applied = row ? *row : db::ProcedureOverride{};
            if (!row) {
                applied.procedure_id = storeRow.procedure_id;
                applied.surgeon_id = storeRow.surgeon_id;
            }
            for (const QString &f : rec.fields.keys()) {
                if (f == QLatin1String("postop"))
                    continue;
                db::setField(applied, f, db::fieldValue(storeRow, f));
            }
            if (rec.fields.contains(QStringLiteral("postop"))) {
                if (rec.boxes.isEmpty())
                    applied.postop = storeRow.postop;
                else
                    applied.postop = applyPostopBoxPatch(applied.postop, postopBoxPatchFor(storeRow.postop, rec.boxes.keys()));
            }
            if (rec.fields.isEmpty())
                book.dirty.reset();
            if (!st.override) {
                // Nothing is shown any more that the record could keep.
                book.dirty.reset();
                reports << QStringLiteral(
                    "An unsaved Post-Op edit was not saved: this surgeon's preferences were removed on another device.");
            } else {
                row = applied;
            }
        }
        newOverride = freshRow(current ? st.override : Rec<db::ProcedureOverride>(), row);
    }

    // The shared content read, with the unsent shared fields of this procedure kept over it.
    bool sharedApplied = false;
    if (book.unsent && shared.ran) {
        UnsentShared &u = *book.unsent;
        if (u.key != vault + u'|' + p) {
            if (takeShared) {
                const bool held = !u.fields.isEmpty();
                book.unsent.reset();
                if (held)
                    _reportUnsavedElsewhere();
            }
        } else {
            const bool lastMatches = book.lastShared && book.lastShared->key == keys::sliceKey(vault, p, std::nullopt, CardSlice::Shared);
            const db::SharedContent storeRow = st.sharedContent ? *st.sharedContent : db::SharedContent{};
            QJsonObject keep;
            bool changedElsewhere = false;
            for (auto it = u.fields.begin(); it != u.fields.end(); ++it) {
                if (takeShared && shared.value) {
                    const QJsonValue readV = db::fieldValue(*shared.value, it.key());
                    if (readV == it.value())
                        continue; // already stored as typed
                    const QJsonValue lastV = lastMatches ? book.lastShared->row.value(it.key()) : QJsonValue(QJsonValue::Undefined);
                    if (readV != lastV) {
                        changedElsewhere = true;
                        continue;
                    }
                }
                if (db::fieldValue(storeRow, it.key()) == it.value())
                    keep.insert(it.key(), it.value());
            }
            if (changedElsewhere)
                reports << QStringLiteral("An unsaved text edit was not saved: it was changed on another device.");
            bool procedureGone = false;
            if (takeShared && !shared.value && !keep.isEmpty()) {
                try {
                    procedureGone = !io.getProcedureById(p);
                } catch (...) {
                    procedureGone = false;
                }
            }
            if (procedureGone) {
                book.unsent.reset();
                reports << QStringLiteral("An unsaved text edit was not saved: this procedure was removed on another device.");
            } else {
                u.fields = keep;
                if (keep.isEmpty()) {
                    book.unsent.reset();
                } else if (takeShared) {
                    db::SharedContent applied = shared.value ? *shared.value : db::SharedContent{};
                    if (!shared.value)
                        applied.procedure_id = storeRow.procedure_id;
                    newShared = freshRow(current ? st.sharedContent : Rec<db::SharedContent>(),
                                         std::optional<db::SharedContent>(applySharedFields(applied, keep)));
                    sharedApplied = true;
                }
            }
        }
    }
    if (takeShared && !sharedApplied)
        newShared = freshRow(current ? st.sharedContent : Rec<db::SharedContent>(), shared.value);
    if (takeShared)
        newShared = keepFields(newShared, st.sharedContent, fieldsBeingWritten(CardSlice::Shared));
    if (takeOverride)
        newOverride = keepFields(newOverride, st.override, fieldsBeingWritten(CardSlice::Override));

    // The rows as this device last read them.
    if (takeShared) {
        const QString key = keys::sliceKey(vault, p, std::nullopt, CardSlice::Shared);
        if (shared.value)
            book.lastShared = LastWrittenRow{key, db::toJson(*shared.value)};
        else if (book.lastShared && book.lastShared->key == key)
            book.lastShared.reset();
    }
    if (takeOverride && hasSurgeon) {
        const QString key = keys::sliceKey(vault, p, card.surgeonId, CardSlice::Override);
        if (ovr.value)
            book.lastOverride = LastWrittenRow{key, db::toJson(*ovr.value)};
        else if (book.lastOverride && book.lastOverride->key == key)
            book.lastOverride.reset();
    }

    // OR checklist ticks follow their steps through a refresh.
    std::optional<QSet<int>> carried;
    if (refresh && !st.checkedSteps->isEmpty() && newSteps != st.steps)
        carried = carryCheckedSteps(*st.steps, *newSteps, *st.checkedSteps);

    bool allRead = true;
    for (CardSlice s : kCardSlices)
        if (ran[idx(s)] && !ok[idx(s)])
            allRead = false;
    paused = ordered(paused);
    const bool fullyLoaded = paused.empty() && allRead;
    const Rec<CardReadFailure> failure =
        paused.empty() ? nullptr : makeRec(CardReadFailure{readKey, paused, std::nullopt});
    const bool dirty = book.dirty && !book.dirty->fields.isEmpty();

    s_.store.set([&](StoreState &n) {
        n.sharedContent = newShared;
        n.override = newOverride;
        n.steps = newSteps;
        n.instruments = newInstruments;
        n.implants = newImplants;
        n.media = newMedia;
        n.annotatedImageIds = newAnnotated;
        n.planImageIds = newPlans;
        n.loadedProcKey = fullyLoaded ? std::optional<CardKey>(card) : std::nullopt;
        n.contentKey = card;
        n._contentVault = vault;
        if (!failure)
            n._cardReadFailed = nullptr;
        else if (!n._cardReadFailed || !(*n._cardReadFailed == *failure))
            n._cardReadFailed = failure;
        if (!o.silent) {
            n.loading = false;
            n.procLoading = false;
        }
        if (!(refresh && n.mode == QLatin1String("or")) && (takeOverride || !current))
            n.txaData = txaFrom(newOverride);
        if (carried && *carried != *n.checkedSteps)
            n.checkedSteps = makeRec(*carried);
        n.isDirty = dirty;
    });

    for (const QString &r : reports)
        _reportUnsavedElsewhere(r);

    if (!paused.empty()) {
        _scheduleCardRetry(readKey);
    } else if (fullyLoaded && book.retry && book.retry->key == readKey && !book.retry->timer) {
        book.retry.reset(); // read in full again: the next failure starts the schedule afresh
    }
    if (!refresh)
        return {};
    return RefreshResult{false, ordered(failedNotPaused), {}};
}

void clearOpenCard(StoreState &st)
{
    st.selectedProcId.reset();
    st.contentKey.reset();
    st._contentVault.reset();
    st._cardReadFailed = nullptr;
    st.loadedProcKey.reset();
    st.sharedContent = nullptr;
    st.override = nullptr;
    st.steps = emptyList<db::ProcedureStep>();
    st.instruments = emptyList<db::CardInstrument>();
    st.implants = emptyList<db::Implant>();
    st.media = emptyList<db::MediaItem>();
}

} // namespace bc::store
