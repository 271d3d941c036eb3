/*
 * Brings one card, a procedure with an optional surgeon, from the vault into the store, and
 * decides whether edits of it may be written. A load saves the card being left, reads each slice
 * on its own, reconciles the rows with unsaved edits and writes in progress, and commits
 * everything in one store update. Slices that can't be shown reliably are paused: cardWritable
 * refuses edits of them and a timer reads the card again. The card book ties this together, since
 * the removed marks, dirty records, last rows read, write counters and retry kept there are
 * consulted at each load.
 */
#include "store/cardActions.h"

#include "core/error.h"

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
    // Walking the fixed order instead of sorting also drops duplicates, so two failures with the
    // same slices compare equal however their lists were built.
    std::vector<CardSlice> out;
    for (CardSlice s : kCardSlices)
        if (contains(list, s))
            out.push_back(s);
    return out;
}

// One slice read: whether it ran (a refresh may skip it), whether it succeeded, and the value.
template <class T> struct Read {
    // With ran false the slice was not asked for; ran without ok is a failed read, whose value is
    // just the default. Check ok before using value, or a failure looks like an empty slice.
    bool ran = false;
    bool ok = false;
    T value{};
};

// Catches everything, so that one failing slice doesn't keep the others from being read. The error
// ends in the log and the caller learns of it through ok.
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
    // Reported as run and successful, so a card without a surgeon counts as fully read and its
    // surgeon slices are not paused.
    if (!hasSurgeon)
        return Read<T>{true, true, T{}};
    return readSlice<T>(repositoryFunction, std::forward<Fn>(fn));
}

template <class T> std::vector<T> toVector(const QList<T> &list) { return std::vector<T>(list.begin(), list.end()); }

template <class T> List<T> freshList(const List<T> &old, const QList<T> &rows)
{
    return reuseUnchanged<T>(old, toVector(rows), [](const T &row) { return QString::number(row.id); });
}

// Hands back the old record itself when the content is equal, so the pointer in the store stays
// the same and an unchanged row doesn't look like a change. A missing row gives null.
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
    // With row {a:1, b:2}, shown {a:9, b:0} and the name a, the result is {a:9, b:2}. When no row
    // was read the copy starts from the shown one, so the shown row comes back whole.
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

// The timer's callback captures this, so it must not fire after the object is gone.
CardActions::~CardActions() { cancelCardRetry(); }

int CardActions::vaultEpoch() const { return s_.book().epoch; }

CardRef CardActions::openCard() const
{
    // st refers into the object that held owns, so held has to stay in scope for as long as st is
    // used. The other methods here follow the same pattern.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    return CardRef{keys::vaultTag(st), s_.userId(), st.selectedProcId.value_or(QString()), st.activeSurgeonId};
}

// Asks about the content in the store, not the selection: the selection can already name another
// card while the old content is still shown. The vault is part of the test because ids alone don't
// tell two vaults apart.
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
    // A procedure mark covers that procedure for every surgeon; a surgeon mark carries no
    // procedure and so covers that surgeon's cards throughout the vault.
    if (s_.book().removedMarks.contains(keys::removedProcMark(vault, procId)))
        return true;
    return surgeonId && s_.book().removedMarks.contains(keys::removedSurgeonMark(vault, *surgeonId));
}

// Sets one mark per call. With a surgeon given, the surgeon is what was removed and procId plays
// no part; marking the procedure as well would block its other surgeons' cards.
void CardActions::markRemoved(const QString &procId, const OptText &surgeonId)
{
    const QString vault = keys::vaultTag(s_.state());
    s_.book().removedMarks.insert(surgeonId ? keys::removedSurgeonMark(vault, *surgeonId) : keys::removedProcMark(vault, procId));
}

// Each id given is cleared on its own, unlike markRemoved, where a surgeon takes the place of the
// procedure.
void CardActions::clearRemovedMarks(const OptText &procId, const OptText &surgeonId)
{
    const QString vault = keys::vaultTag(s_.state());
    if (procId)
        s_.book().removedMarks.remove(keys::removedProcMark(vault, *procId));
    if (surgeonId)
        s_.book().removedMarks.remove(keys::removedSurgeonMark(vault, *surgeonId));
}

// A write passes when the content in the store belongs to this card and vault, nothing marks it as
// removed, and none of the slices is paused. Otherwise the edit would be based on values that are
// not this card's, or on placeholders for values never read.
bool CardActions::cardWritable(const OptText &procId, const OptText &surgeonId, const std::vector<CardSlice> &slices) const
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (st.scopeSwitching || st.scopeTransient)
        return false;
    if (!procId || !st.contentKey || st.contentKey->procId != *procId)
        return false;
    // Shared content belongs to the procedure, so a write of Shared alone passes whichever surgeon
    // is shown. {Shared, Steps} does need the surgeon to match, and a surgeon's removal mark
    // counts then too.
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
    // Removal is tested first because trying again won't help there, while the other two texts ask
    // the user to do just that.
    if (procId && isRemovedElsewhere(keys::vaultTag(st), *procId, surgeonId))
        return kRemovedText;
    if (st.scopeSwitching || st.scopeTransient)
        return kSwitchingText;
    return kLoadingText;
}

// Returns false in every case, so a caller can log, show the notice and give up in one return
// statement.
bool CardActions::refuseCardWrite(const OptText &procId, const OptText &surgeonId)
{
    const QString text = refusalText(procId, surgeonId);
    log::warn("Bramblecrest", text);
    s_.store.set([&](StoreState &n) {
        n.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()});
    });
    return false;
}

void CardActions::trackOpenCardWrite(
    const std::vector<CardSlice> &slices,
    const std::function<void(const std::function<bool()> &isStillOpen, const OpenCardWrite &card)> &fn,
    const QStringList &fields)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const OpenCardWrite card{keys::vaultTag(st), st.selectedProcId.value_or(QString()), st.activeSurgeonId};
    const int epoch = s_.book().epoch;
    // Holds the card and epoch by value, so it compares against what was open at the start however
    // late it is called. The epoch catches a vault that was left and opened again on the same
    // card. If no procedure was selected, card.procId is an empty string, which an unset selection
    // doesn't equal, so the answer is false.
    auto isStillOpen = [this, card, epoch]() {
        const auto now = s_.snapshot();
        return s_.book().epoch == epoch && keys::vaultTag(*now) == card.vault && now->selectedProcId == card.procId &&
               now->activeSurgeonId == card.surgeonId;
    };
    // Registered before fn runs, so a read that a listener starts while the new value is being shown
    // keeps that value instead of the one still stored.
    QStringList sliceKeys;
    // sliceKeyOf builds the key by the same rule, with no surgeon for Shared. The two must stay in
    // step, or a load would not notice the write and would replace the value being saved.
    for (CardSlice s : slices)
        sliceKeys << keys::sliceKey(card.vault, card.procId, s == CardSlice::Shared ? OptText() : card.surgeonId, s);
    // Counts up in the constructor and down in the destructor, so the marks also go when fn
    // throws. They are counts and not flags because writes can nest: when two writes hold "setup",
    // the end of the inner one takes it from 2 to 1 and it stays protected.
    struct Writing {
        CardBook &book;
        QStringList sliceKeys;
        QStringList fields;
        Writing(CardBook &b, QStringList k, QStringList f) : book(b), sliceKeys(std::move(k)), fields(std::move(f))
        {
            ++book.writesInFlight;
            for (const QString &key : sliceKeys) {
                // No field names means the whole slice is being written, and a load then keeps the
                // slice as shown. With names, a load takes the row read and keeps just those
                // fields.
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
                    // operator[] creates a missing count as 0, which drops to -1, so testing for
                    // <= 0 removes that entry as well.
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

// Takes the exception pointer, so a catch-all handler can report whatever it caught. It puts up a
// notice but writes no log line of its own.
void CardActions::reportSaveError(std::exception_ptr error)
{
    const QString text = QStringLiteral("Couldn't save: ") + errorText(error);
    s_.store.set([&](StoreState &n) { n.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()}); });
}

void CardActions::reportSaveError(const std::exception &error)
{
    const QString text = QStringLiteral("Couldn't save: ") + errorText(error);
    s_.store.set([&](StoreState &n) { n.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()}); });
}

// Logs as well as shows, since the edit concerned may have no other trace left. A later notice
// replaces the one in the store, while the log keeps each of them.
void CardActions::reportUnsavedElsewhere(const OptText &message)
{
    log::warn("Bramblecrest",
              message.value_or(QStringLiteral("an unsaved edit on a card that is no longer open could not be saved.")));
    const QString shown = message.value_or(QStringLiteral("An unsaved edit on another card could not be saved."));
    s_.store.set([&](StoreState &n) { n.undoNotice = makeRec(UndoNotice{shown, std::nullopt, true, StoreServices::now()}); });
}

// ---- Vault epoch ----------------------------------------------------------------------------------

void CardActions::bumpVaultEpoch()
{
    // The order matters. What is about to be lost is worked out while the book still has its
    // records, the timer is cancelled while its id is still known, and the notice comes after the
    // new session has begun.
    CardBook &b = s_.book();
    // Unsaved edits that reach this point were not written by a leave: say so rather than drop them quietly.
    const bool lostEdits = (b.dirty && !b.dirty->fields.isEmpty()) || (b.unsent && !b.unsent->fields.isEmpty());
    cancelCardRetry();
    // Pending pushes and columns written but never queued go with a log line each.
    const bool lostColumns = s_.pushes().dropForEpochRise();
    // Card bookkeeping, push queue and undo history of the vault left go as one.
    s_.beginNextSession();
    s_.store.set([](StoreState &n) { n.isDirty = false; });
    // One notice at most: columns that never reached the cloud take precedence over edits that
    // were not saved on this device.
    if (lostColumns)
        reportUnsavedElsewhere(QStringLiteral("Some edits were saved on this device but could not be sent to the cloud."));
    else if (lostEdits)
        reportUnsavedElsewhere();
}

// ---- Card read retry ------------------------------------------------------------------------------

void CardActions::cancelCardRetry()
{
    auto &r = s_.book().retry;
    // Stops the timer through the clock that set it but keeps the key and the attempt number, so a
    // later retry of the same card goes on with the schedule instead of starting again at the
    // first delay.
    if (r && r->timer && r->clock)
        r->clock->cancel(r->timer);
    if (r)
        r->timer = 0;
}

void CardActions::scheduleCardRetry(const QString &cardReadKey)
{
    auto &r = s_.book().retry;
    if (r && r->key == cardReadKey && r->timer)
        return; // a retry of this card is already waiting
    // Counts up for the same card and starts at 1 for another, whose waiting timer is then
    // cancelled. It has to be worked out before r is overwritten below.
    const int attempt = r && r->key == cardReadKey ? r->attempt + 1 : 1;
    cancelCardRetry();
    // Attempts 1 to 3 use entries 0 to 2 of the delay table; from attempt 4 on the wait stays at
    // kRetryLaterMs.
    const qint64 delay = attempt <= 3 ? kRetryDelaysMs[attempt - 1] : kRetryLaterMs;
    CardRetry next;
    next.key = cardReadKey;
    next.attempt = attempt;
    next.clock = &bc::clock();
    // The timer id is cleared before the read. scheduleCardRetry returns early while it is set, so
    // otherwise a retry that fails again would never arrange the next one.
    next.timer = next.clock->after(delay, [this]() {
        if (s_.book().retry)
            s_.book().retry->timer = 0;
        retryCardRead();
    });
    r = next;
}

void CardActions::retryCardRead()
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!s_.book().retry || !st.selectedProcId)
        return;
    const QString procId = *st.selectedProcId;
    const OptText surgeonId = st.activeSurgeonId;
    const QString vault = keys::vaultTag(st);
    // The user may have moved to another card since the timer was set, or another load may have
    // cleared the pauses. In both cases there is nothing left to retry.
    if (s_.book().retry->key != keys::cardReadKey(vault, procId, surgeonId) || cardPausedSlices(st).empty())
        return;
    const std::vector<CardSlice> vanished =
        st._cardReadFailed && st._cardReadFailed->vanished ? *st._cardReadFailed->vanished : std::vector<CardSlice>{};
    // An empty read is accepted only after checking why the row is gone. If the procedure still
    // exists, and so does the surgeon when the surgeon's row vanished, the row alone was removed
    // and the card may be shown empty.
    bool acceptEmpty = false;
    if (!vanished.empty()) {
        try {
            if (!s_.ports.cardIo.getProcedureById(procId)) {
                cardGoneElsewhere(procId);
                return;
            }
            if (contains(vanished, CardSlice::Override) && surgeonId) {
                const QList<db::Surgeon> surgeons = s_.ports.cardIo.getSurgeons();
                const bool listed = std::any_of(surgeons.begin(), surgeons.end(),
                                                [&](const db::Surgeon &s) { return s.id == *surgeonId; });
                if (!listed) {
                    cardGoneElsewhere(procId, surgeonId);
                    return;
                }
            }
            acceptEmpty = true;
        } catch (...) {
            // When the check itself fails, acceptEmpty stays false, so the load below pauses a row
            // that is still missing and schedules another try.
            log::warn("Bramblecrest", QStringLiteral("card retry failed: ") + errorText(std::current_exception()));
        }
    }
    LoadOptions o;
    o.silent = true;
    o.acceptEmpty = acceptEmpty;
    loadProcedureData(procId, surgeonId, o);
}

// ---- Removed on another device ---------------------------------------------------------------------

void CardActions::cardGoneElsewhere(const QString &procId, const OptText &surgeonId)
{
    // Marked first, so cardWritable refuses edits of the card before the selection has moved on.
    markRemoved(procId, surgeonId);
    cancelCardRetry();
    // Dropped altogether, not just cancelled: the card won't come back, so its attempt count has
    // no further use.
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
        // The list is replaced only when something was taken out, which keeps its pointer
        // otherwise. With no procedure left the open card is cleared here; with one left,
        // selectAfterGone moves on after this update, when the list no longer has the removed one.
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
        // Without another surgeon the procedure stays selected, and just the choice of surgeon and
        // the read failure are cleared.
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
    // Used when no selectCard port is set. An unset argument leaves that half of the selection as
    // it is: after a removed surgeon the procedure stays, and the reverse.
    s_.store.set([&](StoreState &n) {
        if (procId)
            n.selectedProcId = procId;
        if (surgeonId)
            n.activeSurgeonId = surgeonId;
        // Ticks are positions in the step list of the card being left, so they would land on
        // unrelated steps of the next one.
        if (!n.checkedSteps->isEmpty())
            n.checkedSteps = emptyRec<QSet<int>>();
    });
    // Taken after the update, so it has the new selection including the half that was not passed
    // in.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    loadProcedureData(st.selectedProcId, st.activeSurgeonId);
}

void CardActions::chooseSurgeon(const QString &surgeonId)
{
    if (s_.ports.selectCard) {
        s_.ports.selectCard(std::nullopt, surgeonId);
        return;
    }
    // Another surgeon's card: the OR checklist starts over, as it does through the lifecycle.
    s_.store.set([&](StoreState &n) {
        n.activeSurgeonId = surgeonId;
        if (!n.checkedSteps->isEmpty())
            n.checkedSteps = emptyRec<QSet<int>>();
    });
    const auto held = s_.snapshot();
    loadProcedureData(held->selectedProcId, held->activeSurgeonId);
}

void CardActions::rearmOpenCard()
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    LoadOptions o;
    o.silent = true;
    // A failure is logged and goes no further, so the caller can carry on with its own work. With
    // no procedure selected the load returns at once.
    try {
        loadProcedureData(st.selectedProcId, st.activeSurgeonId, o);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not reload the open card"));
    }
}

// ---- Loading --------------------------------------------------------------------------------------

RefreshResult CardActions::refreshOpenCard(const QString &procId, const OptText &surgeonId, LoadOptions options)
{
    // Both flags are forced on, whatever the caller passed: a refresh keeps the checklist and does
    // not touch the loading indicators.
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
    // A refresh has three outcomes. A card whose content is in the store is read again in place;
    // one that is selected but not shown yet falls through to an ordinary load; one that is
    // neither is not read at all, and the result says so with its first field true.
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
    // Nothing to save when the store has no card, has this same card, or has content of another
    // vault, which must not be written into the vault open now.
    if (!st.contentKey || st._contentVault != vault || *st.contentKey == card)
        return;
    s_.save.saveCardBeingLeft();
}

namespace {

using OptShared = std::optional<db::SharedContent>;
using OptOverride = std::optional<db::ProcedureOverride>;

// The reads of one card load, each on its own.
struct CardReads {
    Read<OptShared> shared;
    Read<OptOverride> ovr;
    Read<QList<db::ProcedureStep>> steps;
    Read<QList<db::CardInstrument>> instruments;
    Read<QList<db::Implant>> implants;
    Read<QList<db::MediaItem>> media;
    Read<QList<qint64>> annotated;
    Read<QList<qint64>> plans;

    bool ran(CardSlice s) const
    {
        // Indexed by the enum's number, so the entries have to follow the order of CardSlice, and
        // a new slice needs a place here and in ok(). The two picture id reads are not slices and
        // are handled with the media.
        const bool r[] = {shared.ran, ovr.ran, steps.ran, instruments.ran, implants.ran, media.ran};
        return r[int(s)];
    }
    bool ok(CardSlice s) const
    {
        const bool r[] = {shared.ok, ovr.ok, steps.ok, instruments.ok, implants.ok, media.ok};
        return r[int(s)];
    }
};

// Reads the wanted slices of the card; a card without a surgeon has no surgeon slices.
CardReads readCard(const CardIo &io, const CardKey &card, const LoadOptions &o)
{
    const QString &p = card.procId;
    const bool hasSurgeon = card.surgeonId && !card.surgeonId->isEmpty();
    const QString sg = card.surgeonId.value_or(QString());
    // Without a list of wanted slices everything is read. A slice left out is returned as skipped,
    // which later means that the store's value stays.
    auto wanted = [&](CardSlice s) { return !o.only || contains(*o.only, s); };

    CardReads r;
    r.shared = wanted(CardSlice::Shared)
                   ? readSlice<OptShared>("getSharedContent", [&] { return io.getSharedContent(p); })
                   : skipped<OptShared>();
    r.ovr = wanted(CardSlice::Override)
                ? surgeonSlice<OptOverride>(hasSurgeon, "getOverride", [&] { return io.getOverride(p, sg); })
                : skipped<OptOverride>();
    r.steps = wanted(CardSlice::Steps)
                  ? surgeonSlice<QList<db::ProcedureStep>>(hasSurgeon, "getSteps", [&] { return io.getSteps(p, sg); })
                  : skipped<QList<db::ProcedureStep>>();
    r.instruments = wanted(CardSlice::Instruments)
                        ? surgeonSlice<QList<db::CardInstrument>>(hasSurgeon, "getInstrumentsForProcedure",
                                                                  [&] { return io.getInstrumentsForProcedure(p, sg); })
                        : skipped<QList<db::CardInstrument>>();
    r.implants = wanted(CardSlice::Implants)
                     ? surgeonSlice<QList<db::Implant>>(hasSurgeon, "getImplants", [&] { return io.getImplants(p, sg); })
                     : skipped<QList<db::Implant>>();
    // Read without a surgeon too, with an empty id, because a procedure can have media that belong
    // to no surgeon.
    r.media = wanted(CardSlice::Media)
                  ? readSlice<QList<db::MediaItem>>("getMediaForProcedure", [&] { return io.getMediaForProcedure(p, sg); })
                  : skipped<QList<db::MediaItem>>();
    r.annotated = wanted(CardSlice::Media)
                      ? readSlice<QList<qint64>>("getAnnotatedImageIds", [&] { return io.getAnnotatedImageIds(p); })
                      : skipped<QList<qint64>>();
    r.plans = wanted(CardSlice::Media)
                  ? readSlice<QList<qint64>>("getPlanImageIds", [&] { return io.getPlanImageIds(p); })
                  : skipped<QList<qint64>>();
    return r;
}

// One load of a card: what it read, the store as it was, and the values it will put in the store.
struct CardLoad {
    // Keeps references to the key, the options and the state shown, so it must not outlive them;
    // loadCard has the snapshot in a local variable for that reason. The steps below fill the
    // object in turn, each relying on what the earlier ones set.
    CardLoad(StoreServices &services, CardActions &cardActions, const CardKey &key, const LoadOptions &options,
             bool isRefresh, QString vaultTag, bool isCurrent, const StoreState &shown)
        : s(services), actions(cardActions), card(key), o(options), refresh(isRefresh), vault(std::move(vaultTag)),
          current(isCurrent), st(shown)
    {
    }

    StoreServices &s;
    CardActions &actions;
    const CardKey &card;
    const LoadOptions &o;
    const bool refresh;
    const QString vault;
    const bool current; // the card's content is what the store holds
    const StoreState &st;
    bool hasSurgeon = false;
    QString readKey;
    CardReads reads;

    // Carried forward when a slice isn't settled by this load, so a partial refresh doesn't lift a
    // pause it never looked into.
    std::vector<CardSlice> prevPaused; // paused before, for the card already in the store
    std::vector<CardSlice> paused;
    // Slices whose read failed although the card already shows an earlier value. They keep it,
    // stay writable, and are named in the refresh result.
    std::vector<CardSlice> failedNotPaused;
    QList<QString> reports; // unsaved edits a read overruled

    // True when the row read counts. The final value comes later, in takeOverrideRead and
    // takeSharedRead, because unsaved edits have to be worked in first.
    bool takeShared = false;
    bool takeOverride = false;
    Rec<db::SharedContent> newShared;
    Rec<db::ProcedureOverride> newOverride;
    List<db::ProcedureStep> newSteps;
    List<db::CardInstrument> newInstruments;
    List<db::Implant> newImplants;
    List<db::MediaItem> newMedia;
    Rec<std::vector<qint64>> newAnnotated;
    Rec<std::vector<qint64>> newPlans;
};

// Vanished rows: the read found nothing where the store holds a stored row of this procedure; a row
// that vanished before stays vanished until it is read again.
std::vector<CardSlice> vanishedSlices(const CardLoad &l)
{
    const StoreState &st = l.st;
    const QString &p = l.card.procId;
    std::vector<CardSlice> prevVanished;
    // The earlier failure counts only when it was recorded for this same card.
    if (l.current && st._cardReadFailed && st._cardReadFailed->key == l.readKey && st._cardReadFailed->vanished)
        prevVanished = *st._cardReadFailed->vanished;

    std::vector<CardSlice> vanished;
    // Just the two single rows are checked, since an empty list is an ordinary result for the
    // other slices. A newly opened card has nothing shown to compare with, and acceptEmpty means
    // the retry has already found the card to exist.
    if (l.current && !l.o.acceptEmpty) {
        const auto &shared = l.reads.shared;
        const auto &ovr = l.reads.ovr;
        if (shared.ran && shared.ok && !shared.value && st.sharedContent && st.sharedContent->procedure_id == p)
            vanished.push_back(CardSlice::Shared);
        if (l.hasSurgeon && ovr.ran && ovr.ok && !ovr.value && st.override && st.override->procedure_id == p)
            vanished.push_back(CardSlice::Override);
    }
    // If Shared vanished earlier and this load reads just Media, Shared stays in the list. The
    // load then ends in another pause instead of committing and clearing the failure.
    for (CardSlice s : prevVanished)
        if (!l.reads.ran(s))
            addOnce(vanished, s);
    return vanished;
}

// A vanished row pauses the card (all of it when the shared row vanished) and keeps what it shows.
void pauseVanished(const CardLoad &l, const std::vector<CardSlice> &vanished)
{
    std::vector<CardSlice> paused;
    // A missing shared row casts doubt on the procedure itself, so all slices are paused. A
    // missing surgeon row leaves Shared writable, as it doesn't depend on the surgeon.
    if (contains(vanished, CardSlice::Shared))
        paused.assign(std::begin(kCardSlices), std::end(kCardSlices));
    else
        paused = {CardSlice::Override, CardSlice::Steps, CardSlice::Instruments, CardSlice::Implants, CardSlice::Media};
    const auto failure = makeRec(CardReadFailure{l.readKey, paused, ordered(vanished)});
    l.s.store.set([&](StoreState &n) {
        // Replaced only when different, so repeated retries with the same outcome keep the same
        // record in the store.
        if (!n._cardReadFailed || !(*n._cardReadFailed == *failure))
            n._cardReadFailed = failure;
        n.loadedProcKey.reset();
        // The load ends here without commitLoad, so the loading indicators have to be taken down
        // in this place as well.
        if (!l.o.silent) {
            n.loading = false;
            n.procLoading = false;
        }
    });
}

QString sliceKeyOf(const CardLoad &l, CardSlice s)
{
    return keys::sliceKey(l.vault, l.card.procId, s == CardSlice::Shared ? OptText() : l.card.surgeonId, s);
}

// Slices and fields of this card being written right now keep what the store shows.
bool wholeBeingWritten(const CardLoad &l, CardSlice s)
{
    // Matters only for a card already shown, because a newly opened one has no value to keep.
    // value() is used so that looking doesn't add an entry to the book.
    return l.current && l.s.book().writingSlices.value(sliceKeyOf(l, s)) > 0;
}

QStringList fieldsBeingWritten(const CardLoad &l, CardSlice s)
{
    return l.current ? l.s.book().writingFields.value(sliceKeyOf(l, s)).keys() : QStringList{};
}

// Per slice: skipped keeps the store's value (and its pause); a failed read keeps the value of the
// card already shown, or shows an empty slice of a newly opened card, and pauses it. True: take the
// value read.
bool settleSlice(CardLoad &l, CardSlice s)
{
    if (!l.reads.ran(s) || wholeBeingWritten(l, s)) {
        if (contains(l.prevPaused, s))
            l.paused.push_back(s);
        return false;
    }
    if (l.reads.ok(s))
        return true;
    // A failed read of a card already shown doesn't pause the slice, because the value from the
    // earlier read is still there to edit. If the slice was paused before, that value was doubtful
    // already and the pause stays.
    if (l.current) {
        if (contains(l.prevPaused, s))
            l.paused.push_back(s);
        else
            l.failedNotPaused.push_back(s);
    } else {
        // A newly opened card has just an empty placeholder here. Without the pause an edit could
        // save that emptiness over the rows in the vault.
        l.paused.push_back(s);
    }
    return false;
}

// Starts from what the store shows (nothing for a newly opened card) and takes the list slices read.
void takeListReads(CardLoad &l)
{
    const StoreState &st = l.st;
    const bool current = l.current;
    l.newShared = current ? st.sharedContent : nullptr;
    l.newOverride = current ? st.override : nullptr;
    l.newSteps = current ? st.steps : emptyList<db::ProcedureStep>();
    l.newInstruments = current ? st.instruments : emptyList<db::CardInstrument>();
    l.newImplants = current ? st.implants : emptyList<db::Implant>();
    l.newMedia = current ? st.media : emptyList<db::MediaItem>();
    l.newAnnotated = current ? st.annotatedImageIds : emptyRec<std::vector<qint64>>();
    l.newPlans = current ? st.planImageIds : emptyRec<std::vector<qint64>>();

    const CardReads &r = l.reads;
    l.takeShared = settleSlice(l, CardSlice::Shared);
    l.takeOverride = settleSlice(l, CardSlice::Override);
    OptText stepsReport;
    // keepUnsavedStepsOverRead is asked only when the read counts. When it returns true the steps
    // in newSteps stay and the ones read are not used; it may also fill in a report for the user.
    if (settleSlice(l, CardSlice::Steps) && !l.s.list.keepUnsavedStepsOverRead(l.readKey, st.steps, r.steps.value, stepsReport))
        l.newSteps = freshList(l.newSteps, r.steps.value);
    if (settleSlice(l, CardSlice::Instruments))
        l.newInstruments = freshList(l.newInstruments, r.instruments.value);
    if (settleSlice(l, CardSlice::Implants))
        l.newImplants = freshList(l.newImplants, r.implants.value);
    if (settleSlice(l, CardSlice::Media))
        l.newMedia = freshList(l.newMedia, r.media.value);
    // The picture badges go with the media slice and are never paused.
    if (r.annotated.ran && r.annotated.ok)
        l.newAnnotated = freshIds(l.newAnnotated, r.annotated.value);
    if (r.plans.ran && r.plans.ok)
        l.newPlans = freshIds(l.newPlans, r.plans.value);
    // A failed badge read is reported as a media failure but never pauses the slice. addOnce
    // avoids a second entry when the media read failed too.
    if ((r.annotated.ran && !r.annotated.ok) || (r.plans.ran && !r.plans.ok))
        if (!contains(l.paused, CardSlice::Media))
            addOnce(l.failedNotPaused, CardSlice::Media);
    if (stepsReport)
        l.reports << *stepsReport;
}

// A failed field whose stored value moved away from both what this device last wrote and what it
// shows was changed on another device: the other device's value stands, and the record lets it go.
// True when one did.
bool dropFieldsChangedElsewhere(DirtyCardRecord &rec, const db::ProcedureOverride &row,
                                const db::ProcedureOverride &storeRow, const QJsonObject &last, bool lastMatches)
{
    bool changedElsewhere = false;
    const QJsonObject readPostop = row.postop;
    const QJsonObject lastPostop = postopObject(last.value(QStringLiteral("postop")));
    // keys() returns a copy, which the loop needs because it removes entries from the hash it goes
    // through.
    for (const QString &f : rec.fields.keys()) {
        // Typed but not yet saved fields are left alone, as their write has not been tried. The
        // post-op value is judged box by box in the second loop.
        if (f == QLatin1String("postop") || !rec.failed.contains(QStringLiteral("f:") + f))
            continue;
        // Without a row this device read or wrote, any stored value is another device's.
        const QJsonValue readV = db::fieldValue(row, f);
        const QJsonValue lastV = lastMatches ? last.value(f) : QJsonValue(QJsonValue::Undefined);
        // With "6.5" last written and "7" shown, reading "8" means another device wrote, so the
        // edit goes. Reading "6.5" means the write is still outstanding, and "7" is already what
        // the user sees; both keep the entry.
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
        // A box stored nowhere reads as undefined, which equals the undefined lastV of an unknown
        // row, so an edit of a box the vault doesn't have is kept.
        if (readV != lastV && readV != storeRow.postop.value(b)) {
            rec.boxes.remove(b);
            rec.failed.remove(QStringLiteral("b:") + b);
            changedElsewhere = true;
        }
    }
    if (rec.boxes.isEmpty() && rec.fields.contains(QStringLiteral("postop")) &&
        rec.failed.contains(QStringLiteral("f:postop")) && changedElsewhere)
        rec.fields.remove(QStringLiteral("postop"));
    return changedElsewhere;
}

// The row read with the remaining unsaved fields as the user sees them. A card row the vault does
// not hold (never written, or written by no one yet) keeps only the unsaved fields.
db::ProcedureOverride withUnsavedFields(const DirtyCardRecord &rec, const std::optional<db::ProcedureOverride> &row,
                                        const db::ProcedureOverride &storeRow)
{
    db::ProcedureOverride applied = row ? *row : db::ProcedureOverride{};
    if (!row) {
        // A default row has no ids, so they are taken from the row shown; otherwise the unsaved
        // fields would sit in a row that belongs to no card.
        applied.procedure_id = storeRow.procedure_id;
        applied.surgeon_id = storeRow.surgeon_id;
    }
    for (const QString &f : rec.fields.keys()) {
        if (f == QLatin1String("postop"))
            continue;
        db::setField(applied, f, db::fieldValue(storeRow, f));
    }
    if (rec.fields.contains(QStringLiteral("postop"))) {
        // Without box names the whole post-op value is unsaved and is taken as shown. With them
        // just those boxes go over the row read: read {"a":1,"b":2}, shown {"a":9,"b":0} and box a
        // give {"a":9,"b":2}.
        if (rec.boxes.isEmpty())
            applied.postop = storeRow.postop;
        else
            applied.postop = applyPostopBoxPatch(applied.postop, postopBoxPatchFor(storeRow.postop, rec.boxes.keys()));
    }
    return applied;
}

// The unsaved fields of the card in the store kept over the surgeon card read.
void keepUnsavedOverride(CardLoad &l, std::optional<db::ProcedureOverride> &row)
{
    CardBook &book = l.s.book();
    DirtyCardRecord &rec = *book.dirty;
    const db::ProcedureOverride storeRow = l.st.override ? *l.st.override : db::ProcedureOverride{};
    // The book remembers a single surgeon row. If it belongs to another card it says nothing about
    // this one, and the comparison runs without it.
    const bool lastMatches = book.lastOverride
        && book.lastOverride->key == keys::sliceKey(l.vault, l.card.procId, l.card.surgeonId, CardSlice::Override);
    const QJsonObject last = lastMatches ? book.lastOverride->row : QJsonObject{};
    if (row && dropFieldsChangedElsewhere(rec, *row, storeRow, last, lastMatches))
        l.reports << QStringLiteral("An unsaved Post-Op edit was not saved: it was changed on another device.");
    // Built before the record can be reset, because rec refers into book.dirty and must not be
    // used after that.
    const db::ProcedureOverride applied = withUnsavedFields(rec, row, storeRow);
    if (rec.fields.isEmpty())
        book.dirty.reset();
    if (!l.st.override) {
        // Nothing is shown any more that the record could keep.
        book.dirty.reset();
        l.reports << QStringLiteral(
            "An unsaved Post-Op edit was not saved: this surgeon's preferences were removed on another device.");
    } else {
        row = applied;
    }
}

// The surgeon card read, with the unsaved fields of the card in the store kept over it.
void takeOverrideRead(CardLoad &l)
{
    if (!l.takeOverride)
        return;
    CardBook &book = l.s.book();
    const QString dirtyKey = keys::dirtyKey(l.vault, l.s.userId(), l.card.procId, l.card.surgeonId);
    const bool unsaved = book.dirty && book.dirty->key == dirtyKey && !book.dirty->fields.isEmpty();
    std::optional<db::ProcedureOverride> row = l.reads.ovr.value;
    // A card opened again while its record still holds edits whose write failed when it was left: the
    // record stays, and its values are shown over the row read until a save writes them.
    if (!l.current && unsaved)
        row = applyOverrideFields(row ? *row : db::ProcedureOverride{}, book.dirty->values);
    if (l.current && unsaved)
        keepUnsavedOverride(l, row);
    // Comparing with the row shown makes sense only for the same card; a newly opened one starts
    // from null.
    l.newOverride = freshRow(l.current ? l.st.override : Rec<db::ProcedureOverride>(), row);
}

// The unsent shared fields still shown as typed, except those stored already or changed on another
// device since this device last read them.
QJsonObject unsentStillShown(CardLoad &l, const UnsentShared &u)
{
    const CardBook &book = l.s.book();
    const auto &shared = l.reads.shared;
    const bool lastMatches = book.lastShared
        && book.lastShared->key == keys::sliceKey(l.vault, l.card.procId, std::nullopt, CardSlice::Shared);
    const db::SharedContent storeRow = l.st.sharedContent ? *l.st.sharedContent : db::SharedContent{};
    QJsonObject keep;
    bool changedElsewhere = false;
    for (auto it = u.fields.begin(); it != u.fields.end(); ++it) {
        // Without a row that counts, because the read failed, found nothing or a write is running,
        // the vault can't settle the matter and the shown value alone decides.
        if (l.takeShared && shared.value) {
            const QJsonValue readV = db::fieldValue(*shared.value, it.key());
            if (readV == it.value())
                continue; // already stored as typed
            const QJsonValue lastV = lastMatches ? book.lastShared->row.value(it.key()) : QJsonValue(QJsonValue::Undefined);
            // With "A" unsent and "B" last read, reading "B" again keeps the edit, while reading
            // "C" means another device changed the text, so that text stands and the user is told.
            if (readV != lastV) {
                changedElsewhere = true;
                continue;
            }
        }
        // If the text shown is no longer the one whose write failed, the stored copy is out of
        // date and is left out.
        if (db::fieldValue(storeRow, it.key()) == it.value())
            keep.insert(it.key(), it.value());
    }
    if (changedElsewhere)
        l.reports << QStringLiteral("An unsaved text edit was not saved: it was changed on another device.");
    return keep;
}

// The unsent shared fields of this procedure kept over the shared content read. True when the new
// shared row carries them.
bool keepUnsentShared(CardLoad &l, UnsentShared &u)
{
    CardBook &book = l.s.book();
    const auto &shared = l.reads.shared;
    const QJsonObject keep = unsentStillShown(l, u);
    bool procedureGone = false;
    // A missing shared row can mean that none was ever written or that the procedure is gone. Only
    // the procedure lookup tells the two apart, and it matters only while there are edits to lose.
    if (l.takeShared && !shared.value && !keep.isEmpty()) {
        try {
            procedureGone = !l.s.ports.cardIo.getProcedureById(l.card.procId);
        } catch (...) {
            // A failed lookup counts as still there, so the unsaved text isn't thrown away on a
            // doubt.
            procedureGone = false;
        }
    }
    if (procedureGone) {
        book.unsent.reset();
        l.reports << QStringLiteral("An unsaved text edit was not saved: this procedure was removed on another device.");
        return false;
    }
    // u refers into book.unsent, so it is narrowed before the reset below and not used after it.
    u.fields = keep;
    if (keep.isEmpty()) {
        book.unsent.reset();
        return false;
    }
    // The record has been narrowed, but with no row taken the store's own shared content stays,
    // and that already shows the edits.
    if (!l.takeShared)
        return false;
    const db::SharedContent storeRow = l.st.sharedContent ? *l.st.sharedContent : db::SharedContent{};
    db::SharedContent applied = shared.value ? *shared.value : db::SharedContent{};
    // The blank row needs the procedure id that a row read from the vault would have brought
    // along.
    if (!shared.value)
        applied.procedure_id = storeRow.procedure_id;
    l.newShared = freshRow(l.current ? l.st.sharedContent : Rec<db::SharedContent>(),
                           std::optional<db::SharedContent>(applySharedFields(applied, keep)));
    return true;
}

// The shared content read, with the unsent shared fields of this procedure kept over it; unsent
// fields of another procedure are let go.
void takeSharedRead(CardLoad &l)
{
    CardBook &book = l.s.book();
    bool sharedApplied = false;
    if (book.unsent && l.reads.shared.ran) {
        UnsentShared &u = *book.unsent;
        // Dropped only once a shared row is really taken; while that read fails, the edits of the
        // other procedure stay in the book.
        if (u.key != l.vault + u'|' + l.card.procId) {
            if (l.takeShared) {
                // Worked out before the reset, which destroys what u refers to.
                const bool held = !u.fields.isEmpty();
                book.unsent.reset();
                if (held)
                    l.actions.reportUnsavedElsewhere();
            }
        } else {
            sharedApplied = keepUnsentShared(l, u);
        }
    }
    if (l.takeShared && !sharedApplied)
        l.newShared = freshRow(l.current ? l.st.sharedContent : Rec<db::SharedContent>(), l.reads.shared.value);
}

// Fields being written keep the store's values; the rows read are remembered as this device last
// read them.
void keepWrittenAndRememberRead(CardLoad &l)
{
    // Comes after unsaved edits are worked in, so a field being written at this moment ends with
    // the value shown whatever the earlier steps chose.
    if (l.takeShared)
        l.newShared = keepFields(l.newShared, l.st.sharedContent, fieldsBeingWritten(l, CardSlice::Shared));
    if (l.takeOverride)
        l.newOverride = keepFields(l.newOverride, l.st.override, fieldsBeingWritten(l, CardSlice::Override));

    CardBook &book = l.s.book();
    // Remembers the row as the vault returned it, not the merged one going to the store. The next
    // load compares against it to tell another device's change from this device's unsaved edits,
    // and a merged row would hide the difference.
    if (l.takeShared) {
        const QString key = keys::sliceKey(l.vault, l.card.procId, std::nullopt, CardSlice::Shared);
        if (l.reads.shared.value)
            book.lastShared = LastWrittenRow{key, db::toJson(*l.reads.shared.value)};
        else if (book.lastShared && book.lastShared->key == key)
            book.lastShared.reset();
    }
    // Without a surgeon the override counts as read although no query ran, so there is no row to
    // remember.
    if (l.takeOverride && l.hasSurgeon) {
        const QString key = keys::sliceKey(l.vault, l.card.procId, l.card.surgeonId, CardSlice::Override);
        if (l.reads.ovr.value)
            book.lastOverride = LastWrittenRow{key, db::toJson(*l.reads.ovr.value)};
        else if (book.lastOverride && book.lastOverride->key == key)
            book.lastOverride.reset();
    }
}

// Puts the card's new values in the store; true when every slice was read and none is paused.
bool commitLoad(CardLoad &l)
{
    const StoreState &st = l.st;
    // OR checklist ticks follow their steps through a refresh.
    std::optional<QSet<int>> carried;
    // Needed only when a refresh replaced the list: freshList is meant to keep what didn't change,
    // and with the same list the positions still fit.
    if (l.refresh && !st.checkedSteps->isEmpty() && l.newSteps != st.steps)
        carried = carryCheckedSteps(*st.steps, *l.newSteps, *st.checkedSteps);

    // Not the same as nothing being paused: a card already shown can have a failed read without a
    // pause, and it must not count as fully loaded either.
    bool allRead = true;
    for (CardSlice s : kCardSlices)
        if (l.reads.ran(s) && !l.reads.ok(s))
            allRead = false;
    l.paused = ordered(l.paused);
    const bool fullyLoaded = l.paused.empty() && allRead;
    const Rec<CardReadFailure> failure =
        l.paused.empty() ? nullptr : makeRec(CardReadFailure{l.readKey, l.paused, std::nullopt});
    const CardBook &book = l.s.book();
    // Looked at after the merge steps, since they may have dropped the record.
    const bool dirty = book.dirty && !book.dirty->fields.isEmpty();

    // Everything goes in through one update, so a listener doesn't see the new steps beside the
    // old card key.
    l.s.store.set([&](StoreState &n) {
        n.sharedContent = l.newShared;
        n.override = l.newOverride;
        n.steps = l.newSteps;
        n.instruments = l.newInstruments;
        n.implants = l.newImplants;
        n.media = l.newMedia;
        n.annotatedImageIds = l.newAnnotated;
        n.planImageIds = l.newPlans;
        // contentKey names the card shown, even with failures; loadedProcKey is set only when each
        // slice asked for was read and none is paused.
        n.loadedProcKey = fullyLoaded ? std::optional<CardKey>(l.card) : std::nullopt;
        n.contentKey = l.card;
        n._contentVault = l.vault;
        if (!failure)
            n._cardReadFailed = nullptr;
        else if (!n._cardReadFailed || !(*n._cardReadFailed == *failure))
            n._cardReadFailed = failure;
        if (!l.o.silent) {
            n.loading = false;
            n.procLoading = false;
        }
        // A refresh in OR mode leaves the TXA values alone, so a background read doesn't change
        // them during a case. Otherwise they follow the surgeon row when it was taken, and start
        // from the new row, or from defaults without one, when another card is opened.
        if (!(l.refresh && n.mode == QLatin1String("or")) && (l.takeOverride || !l.current))
            n.txaData = txaFrom(l.newOverride);
        if (carried && *carried != *n.checkedSteps)
            n.checkedSteps = makeRec(*carried);
        n.isDirty = dirty;
    });
    return fullyLoaded;
}

} // namespace

RefreshResult CardActions::loadCard(const CardKey &card, const LoadOptions &o, bool refresh)
{
    const QString vault = keys::vaultTag(s_.state());
    const bool current = isContent(vault, card.procId, card.surgeonId);
    // Runs while the store still has the card being left, which the commit will replace.
    if (!current)
        saveBeforeOpening(card, vault);
    if (!refresh)
        s_.fill.foldOpenCard(card);

    // Taken after saving and folding, so the load works from the state those two left behind.
    const auto snapshot = s_.store.snapshot();
    CardLoad l(s_, *this, card, o, refresh, vault, current, *snapshot);
    l.hasSurgeon = card.surgeonId && !card.surgeonId->isEmpty();
    l.readKey = keys::cardReadKey(vault, card.procId, card.surgeonId);
    l.reads = readCard(s_.ports.cardIo, card, o);
    if (current)
        l.prevPaused = cardPausedSlices(*snapshot);

    const std::vector<CardSlice> vanished = vanishedSlices(l);
    // Nothing that was read is committed in this case, including slices that succeeded; the store
    // keeps the card as shown until the retry finds out what happened.
    if (!vanished.empty()) {
        pauseVanished(l, vanished);
        scheduleCardRetry(l.readKey);
        return RefreshResult{};
    }

    // The order is fixed. The first step fills the starting values and the take flags the next two
    // need, and the last one puts fields being written back over their result.
    takeListReads(l);
    takeOverrideRead(l);
    takeSharedRead(l);
    keepWrittenAndRememberRead(l);
    const bool fullyLoaded = commitLoad(l);

    // Shown after the commit, when the store already has the values the notices speak of.
    for (const QString &r : l.reports)
        reportUnsavedElsewhere(r);

    CardBook &book = s_.book();
    // Pauses arrange a retry. A failure that didn't pause anything is only returned to whoever
    // asked for the refresh.
    if (!l.paused.empty()) {
        scheduleCardRetry(l.readKey);
    } else if (fullyLoaded && book.retry && book.retry->key == l.readKey && !book.retry->timer) {
        book.retry.reset(); // read in full again: the next failure starts the schedule afresh
    }
    if (!refresh)
        return {};
    return RefreshResult{false, ordered(l.failedNotPaused), {}};
}

// Changes the state it is given and sets nothing itself, so it can run inside a larger store
// update, as cardGoneElsewhere does. The active surgeon stays chosen for the next procedure.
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
