/*
 * Saves the edits of a card's per-surgeon override row and per-procedure shared row, first into
 * the vault and then as column pushes into an outbox. An edit is either written at once or noted
 * in a dirty record under a rising edit number, from which a later save takes it, writes it and
 * marks it saved. The vault epoch read when a save begins is compared again around the write, so
 * that data of one vault does not land in the next. Failed writes leave their fields in the dirty
 * or unsent record for a retry, and undo, autosave and leaving the vault go through the same write
 * functions.
 */
#include "store/saveActions.h"

#include "core/error.h"
#include "core/log.h"
#include "db/query.h"
#include "db/vaultCrypto.h"
#include "store/cardFields.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/services.h"

#include <QJsonArray>

namespace bc::store {

namespace {

// saveOverrideForSurgeon recognises this error by its text and turns it into a reported false
// return, so the throwing and the comparing code must share this constant.
const QString kVaultSwitched = QStringLiteral("vault switched, not written");
// Matched against an error's code, not its text. A write that fails with it drops the unsaved
// record instead of keeping it for a retry.
const QString kRemovedElsewhere = QStringLiteral("removed_elsewhere");


// The account goes into the key along with the card, so lookups of the dirty record and of the
// saved marks must use the CardRef the edit was made with, not one rebuilt after a sign-in.
QString dirtyKeyOf(const CardRef &c) { return keys::dirtyKey(c.vault, c.userId, c.procId, c.surgeonId); }

} // namespace

// ---- Bookkeeping ----------------------------------------------------------------------------------

void SaveActions::syncDirtyFlag()
{
    // Derived from the record, never set by hand here. Boxes without fields read as not dirty,
    // which is why a box edit also enters the field postop.
    const bool dirty = s_.book().dirty && !s_.book().dirty->fields.isEmpty();
    s_.store.set([&](StoreState &n) { n.isDirty = dirty; });
}

void SaveActions::dropDirty(const QString &dirtyKey)
{
    // The key test leaves a record alone that by now belongs to another card.
    if (s_.book().dirty && s_.book().dirty->key == dirtyKey)
        s_.book().dirty.reset();
    syncDirtyFlag();
}

// Stores the edit numbers a finished write carried, then removes from the dirty record what they
// cover. An edit made while the write ran has a higher number and stays: if notes was carried as 5
// and the record now says 7, the mark becomes 5, the test 7 <= 5 fails, and notes is still
// unsaved. isDirty is not refreshed here, so callers run syncDirtyFlag afterwards.
void SaveActions::markSaved(const QString &dirtyKey, const Carried &carried)
{
    auto &saved = s_.book().saved;
    // Marks are held for one card at a time; saving another card starts them afresh.
    if (!saved || saved->key != dirtyKey)
        saved = SavedMarks{dirtyKey, {}, {}};
    // The maximum keeps an older write that finishes late from lowering the mark of a newer one. A
    // field with no mark counts as -1.
    for (auto it = carried.fields.begin(); it != carried.fields.end(); ++it)
        saved->fields[it.key()] = std::max(saved->fields.value(it.key(), -1), it.value());
    for (auto it = carried.boxes.begin(); it != carried.boxes.end(); ++it)
        saved->boxes[it.key()] = std::max(saved->boxes.value(it.key(), -1), it.value());
    auto &dirty = s_.book().dirty;
    if (!dirty || dirty->key != dirtyKey)
        return;
    // keys() returns a separate list, so entries can leave the hash while the loop runs.
    for (const QString &f : dirty->fields.keys())
        if (dirty->fields.value(f) <= saved->fields.value(f, -1)) {
            dirty->fields.remove(f);
            // Fields and boxes share one failed set; the prefixes f: and b: keep a field and a box
            // of the same name apart.
            dirty->failed.remove(QStringLiteral("f:") + f);
        }
    for (const QString &b : dirty->boxes.keys())
        if (dirty->boxes.value(b) <= saved->boxes.value(b, -1)) {
            dirty->boxes.remove(b);
            dirty->failed.remove(QStringLiteral("b:") + b);
        }
    // The fields decide whether a record lives on. Boxes still listed do not keep it.
    if (dirty->fields.isEmpty())
        dirty.reset();
}

bool SaveActions::hasPendingLocalChange(const QString &outboxKey) const { return s_.pushes().hasPendingChange(outboxKey); }

// ---- Vault writes of one card ---------------------------------------------------------------------

db::ProcedureOverride SaveActions::writeOverride(const CardRef &card, const QJsonObject &fields, int epoch)
{
    // Merges the given fields into the stored row, stores the result, and records which columns a
    // later push has to send. It neither pushes nor touches the dirty record; callers do that.
    // Apart from filling in the ids of a shown row that has none, it leaves the screen alone too.
    CardBook &book = s_.book();
    // Tested before the read and again after it, so a row read from one vault is not merged and
    // stored once another has taken its place.
    if (book.epoch != epoch)
        throw bc::Error(kVaultSwitched);
    const QString p = card.procId;
    const QString sg = card.surgeonId.value_or(QString());
    const QString outboxKey = keys::overrideOutboxKey(p, sg);
    // Lives until the function returns, so it spans the read, the upsert and the recording of the
    // columns.
    const auto writing = s_.pushes().localWrite(outboxKey);
    const std::optional<db::ProcedureOverride> stored = s_.ports.cardIo.getOverride(p, sg);
    if (book.epoch != epoch)
        throw bc::Error(kVaultSwitched);
    // With no stored row the merge starts from a default one. The ids are set in both cases, as a
    // default row has none.
    db::ProcedureOverride merged = stored ? *stored : db::ProcedureOverride{};
    merged.procedure_id = p;
    merged.surgeon_id = sg;
    merged = applyOverrideFields(merged, fields);
    s_.ports.cardIo.upsertOverride(p, sg, merged);

    QStringList columns, boxes;
    bool wholePostop = false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        columns << it.key();
        if (it.key() != QLatin1String("postop"))
            continue;
        // A box patch names the boxes it touches: one with a value for box a under set and box b
        // under unset adds both a and b to the list. A plain postop value names none and is
        // recorded as whole instead.
        if (isPostopBoxPatch(it.value())) {
            const QJsonObject patch = it.value().toObject();
            boxes << patch.value(QStringLiteral("set")).toObject().keys();
            for (const QJsonValue &u : patch.value(QStringLiteral("unset")).toArray())
                boxes << u.toString();
        } else {
            wholePostop = true;
        }
    }
    // Comes after the upsert, so a write that throws leaves no column recorded for a value the
    // vault does not hold.
    s_.pushes().recordColumns(keys::overridePushKey(p, sg), outboxKey, columns, boxes, wholePostop, p, sg, card.userId);

    if (s_.card.isContent(card.vault, p, card.surgeonId)) {
        const Rec<db::ProcedureOverride> shown = s_.state().override;
        // A shown row without a procedure id has not been stored before. It receives its ids now
        // that a stored row exists, and its other values stay as shown.
        if (shown && shown->procedure_id.isEmpty())
            s_.store.set([&](StoreState &n) {
                auto row = *n.override;
                row.procedure_id = p;
                row.surgeon_id = sg;
                n.override = makeRec(std::move(row));
            });
        // Holds the complete merged row, not just the fields of this write, and is replaced only
        // while this card is the one on screen.
        book.lastOverride = LastWrittenRow{keys::sliceKey(card.vault, p, card.surgeonId, CardSlice::Override), db::toJson(merged)};
    }
    return merged;
}

db::SharedContent SaveActions::writeShared(const QString &vault, const QString &procId, const QJsonObject &fields, int epoch)
{
    // Works like writeOverride for the row all surgeons of a procedure share: epoch test, read,
    // epoch test, merge, store, record. There is no surgeon and no box list, and the columns are
    // recorded under the account signed in now, as no CardRef is passed in.
    CardBook &book = s_.book();
    if (book.epoch != epoch)
        throw bc::Error(kVaultSwitched);
    const QString outboxKey = keys::sharedOutboxKey(procId);
    const auto writing = s_.pushes().localWrite(outboxKey);
    const std::optional<db::SharedContent> stored = s_.ports.cardIo.getSharedContent(procId);
    if (book.epoch != epoch)
        throw bc::Error(kVaultSwitched);
    db::SharedContent merged = stored ? *stored : db::SharedContent{};
    merged.procedure_id = procId;
    merged = applySharedFields(merged, fields);
    s_.ports.cardIo.upsertSharedContent(procId, merged);
    s_.pushes().recordColumns(keys::sharedPushKey(procId), outboxKey, fields.keys(), {}, false, procId, std::nullopt, s_.userId());

    // st refers into held, so held has to outlive each use of st.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    // Compares the content that is loaded, not the procedure that is selected, since the two can
    // differ while a card is changing.
    if (st.contentKey && st.contentKey->procId == procId && st._contentVault == vault) {
        if (st.sharedContent && st.sharedContent->procedure_id.isEmpty())
            s_.store.set([&](StoreState &n) {
                auto row = *n.sharedContent;
                row.procedure_id = procId;
                n.sharedContent = makeRec(std::move(row));
            });
        book.lastShared = LastWrittenRow{keys::sliceKey(vault, procId, std::nullopt, CardSlice::Shared), db::toJson(merged)};
    }
    return merged;
}

// ---- Column pushes --------------------------------------------------------------------------------

void SaveActions::pushOverrideColumns(const QString &procId, const QString &surgeonId, const OptText &userId, int epoch)
{
    // Takes the columns recorded for the card, reads the row back from the vault and queues the
    // row together with the column names. Because the row is read now, several edits since the
    // last push go out as one payload with their latest values.
    const QString pushKey = keys::overridePushKey(procId, surgeonId);
    const auto columns = s_.pushes().takeColumns(pushKey);
    // With nothing recorded, or with no account to push as, nothing is queued.
    if (!columns || columns->columns.isEmpty() || !userId)
        return;
    std::optional<db::ProcedureOverride> row;
    try {
        row = s_.ports.cardIo.getOverride(procId, surgeonId);
    } catch (...) {
        // takeColumns has already removed the record, so a failed read must put it back or the
        // next push would not know of these columns.
        s_.pushes().restoreColumns(pushKey, *columns);
        throw;
    }
    if (!row)
        return;
    // Tested after the read, because the row may then come from a different vault than the
    // columns. They are not restored, as they belong to the vault that was left.
    if (epoch != s_.book().epoch) {
        log::warn("Bramblecrest", QStringLiteral("procedure_overrides push dropped: the vault changed while it was saving."));
        return;
    }
    // fields holds the complete row, while columns names the ones that changed.
    QJsonObject payload{{QStringLiteral("userId"), *userId},
                        {QStringLiteral("procedureId"), procId},
                        {QStringLiteral("surgeonId"), surgeonId},
                        {QStringLiteral("fields"), db::toJson(*row)},
                        {QStringLiteral("columns"), QJsonArray::fromStringList(columns->columns)}};
    // postopBoxes has three forms: left out when postop is not among the columns, null when postop
    // was written whole, and otherwise the list of boxes. Boxes a and b recorded by patches give a
    // list of those two, but one whole write among them makes it null.
    if (columns->columns.contains(QStringLiteral("postop")))
        payload.insert(QStringLiteral("postopBoxes"), columns->wholePostop
                                                          ? QJsonValue(QJsonValue::Null)
                                                          : QJsonValue(QJsonArray::fromStringList(columns->boxes)));
    // Kept in scope across the enqueue and its error path.
    const auto queueing = s_.pushes().enqueueing(keys::overrideOutboxKey(procId, surgeonId));
    try {
        s_.ports.outbox->enqueue(QStringLiteral("procedure_overrides"), QStringLiteral("push"), payload);
    } catch (...) {
        s_.pushes().restoreColumns(pushKey, *columns); // sent with the card's next push
        throw;
    }
}

void SaveActions::pushSharedColumns(const QString &procId, const OptText &userId, int epoch)
{
    // The same steps as in pushOverrideColumns, for the shared row: take, read back, test the
    // epoch, queue. There is no postopBoxes entry, since that column belongs to the surgeon's row.
    const QString pushKey = keys::sharedPushKey(procId);
    const auto columns = s_.pushes().takeColumns(pushKey);
    if (!columns || columns->columns.isEmpty() || !userId)
        return;
    std::optional<db::SharedContent> row;
    try {
        row = s_.ports.cardIo.getSharedContent(procId);
    } catch (...) {
        // Put back for the same reason as in the override push: the columns were removed when they
        // were taken.
        s_.pushes().restoreColumns(pushKey, *columns);
        throw;
    }
    if (!row)
        return;
    // The epoch passed in is the one the caller saw before this read, so a switch during the read
    // ends the push here.
    if (epoch != s_.book().epoch) {
        log::warn("Bramblecrest", QStringLiteral("procedure_shared push dropped: the vault changed while it was saving."));
        return;
    }
    const QJsonObject payload{{QStringLiteral("userId"), *userId},
                              {QStringLiteral("procedureId"), procId},
                              {QStringLiteral("fields"), db::toJson(*row)},
                              {QStringLiteral("columns"), QJsonArray::fromStringList(columns->columns)}};
    const auto queueing = s_.pushes().enqueueing(keys::sharedOutboxKey(procId));
    try {
        s_.ports.outbox->enqueue(QStringLiteral("procedure_shared"), QStringLiteral("push"), payload);
    } catch (...) {
        s_.pushes().restoreColumns(pushKey, *columns); // sent with the procedure's next push
        throw;
    }
}

void SaveActions::scheduleOverridePush(const CardRef &card)
{
    // The parts of the card are copied because the callbacks below run after this function has
    // returned and card may be gone.
    const QString p = card.procId;
    const QString sg = card.surgeonId.value_or(QString());
    const QString vault = card.vault;
    const OptText userId = card.userId;
    s_.pushes().schedule(
        keys::overridePushKey(p, sg),
        [this, p, sg, userId]() {
            // The epoch is fetched when the push runs, not when it was scheduled, so the
            // comparison inside covers the time of the push itself.
            pushOverrideColumns(p, sg, userId, s_.book().epoch);
            // Columns that earlier pushes put back after a failure get another try with each
            // scheduled push.
            pushStrandedColumns();
        },
        keys::overrideOutboxKey(p, sg), [this, vault, p, sg]() -> OptText {
            // A text from this callback is the reason to hold the push back; nullopt means there
            // is none.
            if (s_.card.isRemovedElsewhere(vault, p, sg))
                return QStringLiteral("the card was deleted on another device.");
            return std::nullopt;
        });
}

void SaveActions::scheduleSharedPush(const QString &vault, const QString &procId)
{
    // Fixed at scheduling time, so an edit is still pushed as the account that made it when
    // another has signed in before the push runs.
    const OptText userId = s_.userId();
    s_.pushes().schedule(
        keys::sharedPushKey(procId),
        [this, procId, userId]() {
            pushSharedColumns(procId, userId, s_.book().epoch);
            pushStrandedColumns();
        },
        keys::sharedOutboxKey(procId), [this, vault, procId]() -> OptText {
            if (s_.card.isRemovedElsewhere(vault, procId, std::nullopt))
                return QStringLiteral("the card was deleted on another device.");
            return std::nullopt;
        });
}

void SaveActions::flushPendingPushes() { s_.pushes().flush(); }

void SaveActions::pushStrandedColumns()
{
    // Goes through column records left without a scheduled push and sends each by the matching
    // method. One epoch serves the whole round, so a vault switch midway is noticed by the pushes
    // that follow.
    const int epoch = s_.book().epoch;
    for (const QString &key : s_.pushes().strandedColumnKeys()) {
        // Looked up again for each key, as the list of keys was made before the first push of this
        // loop. Entries without a procedure or an account cannot be addressed and are passed over.
        const auto pending = s_.pushes().pendingColumns(key);
        if (!pending || pending->procId.isEmpty() || !pending->userId)
            continue;
        const OptText userId = pending->userId;
        try {
            // A present surgeon id marks an override record, even if it is an empty string;
            // writeShared records nullopt instead.
            if (pending->surgeonId)
                pushOverrideColumns(pending->procId, *pending->surgeonId, userId, epoch);
            else
                pushSharedColumns(pending->procId, userId, epoch);
        } catch (...) {
            // Caught inside the loop, so one failing card does not keep the others from being
            // pushed.
            log::warn("Bramblecrest", QStringLiteral("push %1 failed: %2").arg(key, errorText(std::current_exception())));
        }
    }
}

// ---- Surgeon-card fields --------------------------------------------------------------------------

bool SaveActions::saveOverrideField(const QString &field, const QJsonValue &value, bool record)
{
    // A refusal by the vault is reported and returned as false, while other errors still reach the
    // caller. trySaveOverrideField goes to writeOverrideField directly, so that it can hand on the
    // refusal's text.
    return answerVaultRefusal(s_, [&] { return writeOverrideField(field, value, record); });
}

bool SaveActions::writeOverrideField(const QString &field, const QJsonValue &value, bool record)
{
    // Checked first, so a field name that does not belong to the override row stops the call
    // before anything is shown or written.
    requireOverrideFields({field});
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Override}))
        return s_.card.refuseCardWrite(st.selectedProcId, st.activeSurgeonId);
    // Passing true for claimDirty lets the card's waiting edits go out with this one.
    return writeOpenOverrideFields(QJsonObject{{field, value}}, record, true);
}

// The card's unsaved entries of the fields written are claimed by the write: a field whose value
// changes gets a new edit number, and the record's entries travel with the write.
SaveActions::Carried SaveActions::claimDirtyEntries(DirtyCardRecord &dirty, qint64 &editSeq, const QJsonObject &fields,
                                                    const db::ProcedureOverride &before)
{
    Carried carried;
    // Starts with the whole record, so unsaved fields and boxes this write does not name travel
    // with it as well.
    carried.fields = dirty.fields;
    carried.boxes = dirty.boxes;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // A field that was not recorded as unsaved gets no number; a successful write then has
        // nothing to clear for it.
        if (!dirty.fields.contains(it.key()))
            continue;
        // A different value is a new edit. If notes waits as number 4 and the write brings another
        // text, it becomes number 5 and loses its failed mark; with the same text it stays 4.
        if (db::fieldValue(before, it.key()) != it.value()) {
            dirty.fields[it.key()] = ++editSeq;
            dirty.failed.remove(QStringLiteral("f:") + it.key());
        }
        // The carried number must follow the new one. Were 4 still carried while the record says
        // 5, markSaved would find 5 <= 4 false and leave a saved field dirty.
        carried.fields[it.key()] = dirty.fields.value(it.key());
    }
    return carried;
}

namespace {

// The post-op boxes a write carries: those carried from the unsaved record and those it changes.
QStringList writtenBoxes(const QStringList &carriedBoxes, const QJsonObject &fields, const db::ProcedureOverride &before,
                         const db::ProcedureOverride &after)
{
    QStringList boxes = carriedBoxes;
    if (fields.contains(QStringLiteral("postop")))
        for (const QString &b : changedPostopBoxes(before.postop, after.postop))
            if (!boxes.contains(b))
                boxes << b;
    // The carried names come from a hash, whose order is not fixed; sorting gives the same list
    // for the same boxes.
    boxes.sort();
    return boxes;
}

// The columns written: each field's new value, post-op as a patch of its boxes.
QJsonObject writtenColumns(const QStringList &names, const QStringList &boxes, const db::ProcedureOverride &after)
{
    QJsonObject columns;
    for (const QString &n : names) {
        if (n == QLatin1String("postop")) {
            // Without a changed box there is nothing to patch, so postop is left out altogether.
            // If it was the one name given, the result is empty and the caller writes nothing.
            if (!boxes.isEmpty())
                columns.insert(n, postopBoxPatchFor(after.postop, boxes));
        } else if (db::findColumn<db::ProcedureOverride>(n)) {
            columns.insert(n, db::fieldValue(after, n));
        }
    }
    return columns;
}

} // namespace

void SaveActions::recordOverrideUndo(const QString &p, const QString &sg, const QString &field, const QJsonValue &oldValue,
                                     const QJsonValue &newValue)
{
    // The closures take ids and values by copy and look up the open card only when they run, so
    // they work after the user has moved to another card. They also hold this, which therefore has
    // to outlive the history.
    UndoRecord r;
    r.label = QStringLiteral("Edit ") + cardFieldLabel(field);
    r.scope = cardScope(p, sg);
    // Built from procedure, surgeon and field, so edits of one field on one card share a key and
    // edits of different fields do not.
    r.coalesceKey = QStringLiteral("override:%1:%2:%3").arg(p, sg, field);
    r.collapse = true;
    r.undo = [this, p, sg, field, oldValue]() { restoreOverrideField(p, sg, field, oldValue); };
    r.redo = [this, p, sg, field, newValue]() { restoreOverrideField(p, sg, field, newValue); };
    s_.history().record(std::move(r));
}

bool SaveActions::writeOpenOverrideFields(const QJsonObject &fields, bool record, bool claimDirty)
{
    // Shows the new row, writes it together with the unsaved entries it claims, then schedules the
    // push and records the undo step. It returns false when no surgeon's card is open and throws
    // when the write fails. Callers have to check that the card can be written.
    const CardRef card = s_.card.openCard();
    if (card.procId.isEmpty() || !card.surgeonId)
        return false;
    CardBook &book = s_.book();
    const QString p = card.procId;
    const QString sg = *card.surgeonId;
    const QString dkey = dirtyKeyOf(card);
    const int epoch = book.epoch;
    const bool shown = s_.card.isContent(card.vault, p, card.surgeonId);
    // Taken from the screen, not the vault. When this card's content is not shown, a default row
    // stands in, and the store is left alone further down.
    const db::ProcedureOverride before = shown && s_.state().override ? *s_.state().override : db::ProcedureOverride{};
    const db::ProcedureOverride after = applyOverrideFields(before, fields);

    // Unsaved entries of this card travel with the write.
    auto &dirty = book.dirty;
    // False for writeOpenOverride and for a record of another card: nothing is then carried and
    // the record stays as it is.
    const bool ownRecord = claimDirty && dirty && dirty->key == dkey;
    const Carried carried = ownRecord ? claimDirtyEntries(*dirty, book.editSeq, fields, before) : Carried{};
    const QStringList boxes = writtenBoxes(carried.boxes.keys(), fields, before, after);
    // Refreshes the values kept in the record, so that they match the new row if the card is left
    // before the write has succeeded.
    if (ownRecord && shown)
        captureDirtyValues(*dirty, after);

    // The fields given plus the carried ones. With notes being written while title and box a wait
    // unsaved, the names are notes, title and postop.
    QStringList names = fields.keys();
    for (const QString &f : carried.fields.keys())
        if (!names.contains(f))
            names << f;
    const QJsonObject columns = writtenColumns(names, boxes, after);

    try {
        // Shown at once, inside the write, so that no read can land between showing and writing.
        s_.card.trackOpenCardWrite(
            {CardSlice::Override},
            [&](const std::function<bool()> &, const OpenCardWrite &) {
                if (shown)
                    s_.store.set([&](StoreState &n) { n.override = makeRec(after); });
                // Can be empty, for instance when a postop value changes no box. The vault is then
                // not touched, yet the bookkeeping below still runs.
                if (!columns.isEmpty())
                    writeOverride(card, columns, epoch);
            },
            names);
        // After a vault switch the marks and the flag belong to the new vault and must not be
        // changed from here.
        if (book.epoch == epoch) {
            markSaved(dkey, carried);
            // The time of saving is shown for the open card, so it is not set when the user has
            // moved on meanwhile.
            if (s_.card.isContent(card.vault, p, card.surgeonId))
                s_.store.set([](StoreState &n) { n.lastSaved = StoreServices::now(); });
            syncDirtyFlag();
        }
    } catch (...) {
        // Captured first, because the handling below may run code with its own exceptions; this
        // one is rethrown at the end.
        const std::exception_ptr error = std::current_exception();
        QJsonObject failed = fields;
        // The failure handler compares boxes with the screen one by one and needs the resulting
        // postop object, not the patch or value that was passed in.
        if (failed.contains(QStringLiteral("postop")))
            failed.insert(QStringLiteral("postop"), after.postop);
        overrideSaveFailed(card, epoch, failed, error, boxes, carried);
        std::rethrow_exception(error);
    }

    // Without an account the edit stays in the vault and no push is scheduled.
    if (!columns.isEmpty() && card.userId)
        scheduleOverridePush(card);

    // A step holds one field, so a write of several fields gives none. The values are compared
    // after they were applied, which means an edit that leaves the field as it was adds no step
    // either.
    if (record && fields.size() == 1 && book.epoch == epoch) {
        const QString field = fields.begin().key();
        const QJsonValue oldValue = db::fieldValue(before, field);
        const QJsonValue newValue = db::fieldValue(after, field);
        if (oldValue != newValue)
            recordOverrideUndo(p, sg, field, oldValue, newValue);
    }
    return true;
}

// The entries a failed write carried stay failed in the record while no newer edit replaced them.
static void markCarriedFailed(DirtyCardRecord &dirty, const QHash<QString, qint64> &fields,
                              const QHash<QString, qint64> &boxes)
{
    // With notes carried as 5, a record still at 5 is marked f:notes. A record at 6 holds a later
    // edit that has not failed, so it is left alone.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (dirty.fields.value(it.key(), -1) == it.value())
            dirty.failed.insert(QStringLiteral("f:") + it.key());
    for (auto it = boxes.begin(); it != boxes.end(); ++it)
        if (dirty.boxes.value(it.key(), -1) == it.value())
            dirty.failed.insert(QStringLiteral("b:") + it.key());
}

void SaveActions::overrideSaveFailed(const CardRef &card, int epoch, const QJsonObject &values,
                                     std::exception_ptr error, const QStringList &boxes, const Carried &carried)
{
    // Decides what becomes of the edits of a failed write. They are dropped if the card was
    // deleted elsewhere, stay in the record if the card was merely left, are dropped and reported
    // if the vault or account changed, and are recorded again as unsaved if the card is still on
    // screen.
    CardBook &book = s_.book();
    const QString dkey = dirtyKeyOf(card);
    auto &dirty = book.dirty;
    if (errorCode(error) == kRemovedElsewhere) {
        dropDirty(dkey);
        s_.card.reportUnsavedElsewhere(errorText(error));
        return;
    }
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    // Three things must still hold: no switch has been counted, the state names the same vault,
    // and the same account is signed in.
    const bool sameVault = epoch == book.epoch && keys::vaultTag(st) == card.vault && s_.userId() == card.userId;
    const bool sameCard = sameVault && s_.card.isContent(card.vault, card.procId, card.surgeonId);
    if (sameVault && !sameCard && dirty && dirty->key == dkey) {
        // The card was left while its write failed: the record keeps its edits (and their values) for
        // the next save or autosave.
        markCarriedFailed(*dirty, carried.fields, carried.boxes);
        syncDirtyFlag();
        return;
    }
    // Also reached for a card left in the same vault that has no record of its own: there is
    // nothing to keep the edit in, so the error is reported.
    if (!sameCard) {
        dropDirty(dkey);
        s_.card.reportSaveError(error);
        return;
    }
    bool replaced = false;
    // The book has room for one record. That of another card gives way to this one, and the loss
    // is reported at the end if it held any fields.
    if (dirty && dirty->key != dkey) {
        replaced = !dirty->fields.isEmpty();
        dirty.reset();
    }
    if (!dirty)
        dirty = DirtyCardRecord{dkey, card, {}, {}, {}, {}};
    const db::ProcedureOverride shown = st.override ? *st.override : db::ProcedureOverride{};
    // Marks of another card say nothing about this one and are replaced by empty ones.
    const SavedMarks saved = book.saved && book.saved->key == dkey ? *book.saved : SavedMarks{};
    // An entry is covered when a newer edit of it is already recorded or a newer write stored it.
    auto covered = [](const QHash<QString, qint64> &recorded, const QHash<QString, qint64> &savedSeq,
                      const QHash<QString, qint64> &mine, const QString &name) {
        // With 5 as the failed number, a record at 7 or a saved mark of 6 covers the entry, while
        // a record still at 5 with no mark does not. An entry the write did not carry has no
        // number (-1); if the record lists it now, that edit was made later and covers it.
        const qint64 seq = mine.value(name, -1);
        if (recorded.contains(name) && (seq < 0 || recorded.value(name) > seq))
            return true;
        return seq >= 0 && savedSeq.value(name, -1) >= seq;
    };
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString &f = it.key();
        // postop is judged box by box below, so that one newer box does not hide the failure of
        // the others.
        if (f == QLatin1String("postop"))
            continue;
        // Recorded only while the screen still shows the value that failed. If something else has
        // replaced it there, the old value must not come back with the next save.
        if (!covered(dirty->fields, saved.fields, carried.fields, f) && db::fieldValue(shown, f) == it.value()) {
            dirty->fields[f] = ++book.editSeq;
            dirty->failed.insert(QStringLiteral("f:") + f);
        }
    }
    const QJsonObject failedPostop = postopObject(values.value(QStringLiteral("postop")));
    bool boxAdded = false;
    for (const QString &b : boxes) {
        if (covered(dirty->boxes, saved.boxes, carried.boxes, b))
            continue;
        // The comparison with the screen needs a postop object. When the write had boxes merely
        // carried along, values has none and the boxes are recorded without it.
        if (values.contains(QStringLiteral("postop")) && shown.postop.value(b) != failedPostop.value(b))
            continue;
        dirty->boxes[b] = ++book.editSeq;
        dirty->failed.insert(QStringLiteral("b:") + b);
        boxAdded = true;
    }
    if (boxAdded) {
        // The boxes need the field postop beside them; without it the record could count as empty
        // just below and be dropped.
        dirty->fields[QStringLiteral("postop")] = ++book.editSeq;
        dirty->failed.insert(QStringLiteral("f:postop"));
    }
    // Covers the entries that were carried but are not in values. Those renumbered above no longer
    // match their carried number and were marked there.
    markCarriedFailed(*dirty, carried.fields, carried.boxes);
    if (dirty->fields.isEmpty())
        dirty.reset();
    else
        captureDirtyValues(*dirty, shown);
    syncDirtyFlag();
    if (replaced)
        s_.card.reportUnsavedElsewhere();
}

void SaveActions::captureDirtyValues(DirtyCardRecord &record, const db::ProcedureOverride &row)
{
    // Builds the object anew, so values of fields that have left the record disappear with it.
    QJsonObject values;
    for (const QString &f : record.fields.keys())
        values.insert(f, db::fieldValue(row, f));
    record.values = values;
}

void SaveActions::patchOverride(const QJsonObject &fields)
{
    // Shows an edit and notes it as unsaved without writing to the vault; a later save or autosave
    // picks it up through takeDirty.
    requireOverrideFields(fields.keys());
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    // Unlike the save methods, this one ignores an edit it cannot take: it returns without a
    // report in mode "or", without a full selection, and for a card that cannot be written.
    if (st.mode == QLatin1String("or") || !st.selectedProcId || !st.activeSurgeonId)
        return;
    if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Override}))
        return;
    CardBook &book = s_.book();
    const CardRef card = s_.card.openCard();
    const QString dkey = dirtyKeyOf(card);
    const db::ProcedureOverride before = st.override ? *st.override : db::ProcedureOverride{};
    // The boxes that differ from the row on screen, worked out before the new row replaces it.
    const QStringList boxes = fields.contains(QStringLiteral("postop"))
                                  ? changedPostopBoxes(before.postop, fields.value(QStringLiteral("postop")))
                                  : QStringList{};
    auto &dirty = book.dirty;
    bool replaced = false;
    // An unsaved record of another card cannot be kept beside this one; the user is told once the
    // new state is in place.
    if (dirty && dirty->key != dkey) {
        replaced = !dirty->fields.isEmpty();
        dirty.reset();
    }
    if (!dirty)
        dirty = DirtyCardRecord{dkey, card, {}, {}, {}, {}};
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.key() == QLatin1String("postop")) {
            // A postop value that changes no box is not an edit and gets no number.
            if (boxes.isEmpty())
                continue;
            for (const QString &b : boxes)
                dirty->boxes[b] = ++book.editSeq;
        }
        // For postop this comes after its boxes: if boxes a and b get 11 and 12, postop gets 13. A
        // repeated edit replaces the older number, so a write already under way cannot mark it as
        // saved.
        dirty->fields[it.key()] = ++book.editSeq;
    }
    // Happens when the patch held just an unchanged postop and nothing was waiting before.
    if (dirty->fields.isEmpty())
        dirty.reset();
    const bool isDirty = dirty.has_value();
    const db::ProcedureOverride after = applyOverrideFields(before, fields);
    if (dirty)
        captureDirtyValues(*dirty, after);
    // Row and flag change in one step, so a reader of the store does not meet the new row with the
    // old flag.
    s_.store.set([&](StoreState &n) {
        // An unchanged row is not replaced by an equal copy, except where the store had none at
        // all.
        if (!(after == before) || !n.override)
            n.override = makeRec(after);
        n.isDirty = isDirty;
    });
    if (replaced)
        s_.card.reportUnsavedElsewhere();
}

// ---- Saving what is unsaved -----------------------------------------------------------------------

std::optional<SaveActions::TakenDirty> SaveActions::takeDirty(const CardRef &target, bool *notWritable)
{
    // Turns the dirty record into a ready write for target. The record itself stays: its entries
    // go when markSaved confirms them, so a failing write does not lose them. An empty result
    // means there is nothing to write, and some of the cases below have by then dropped or
    // reported the record.
    CardBook &book = s_.book();
    auto &dirty = book.dirty;
    if (!dirty || dirty->fields.isEmpty())
        return std::nullopt;
    // Held: the reports below set the store.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const bool shown = s_.card.isContent(target.vault, target.procId, target.surgeonId);
    // A record of another card, a vault that is no longer the current one, or a card deleted
    // elsewhere: the edits have no place to go, so they are dropped and reported.
    if (dirty->key != dirtyKeyOf(target) || keys::vaultTag(st) != target.vault ||
        s_.card.isRemovedElsewhere(target.vault, target.procId, target.surgeonId)) {
        dirty.reset();
        syncDirtyFlag();
        s_.card.reportUnsavedElsewhere();
        return std::nullopt;
    }
    // The record is kept for a later try. The caller can learn of this case through notWritable,
    // as the empty result alone looks like having nothing to save.
    if (shown && !s_.card.cardWritable(target.procId, target.surgeonId, {CardSlice::Override})) {
        if (notWritable)
            *notWritable = true;
        return std::nullopt;
    }
    // The card on screen gives the values; a card left since gives those its record kept.
    std::optional<db::ProcedureOverride> row;
    // A card on screen without a row leaves row empty, and the loop below then removes each field
    // as missing.
    if (shown && st.override)
        row = *st.override;
    else if (!shown)
        row = applyOverrideFields(db::ProcedureOverride{}, dirty->values);
    // Post-op is written as a patch of boxes, so without any box there is nothing to write for it.
    if (dirty->fields.contains(QStringLiteral("postop")) && dirty->boxes.isEmpty())
        dirty->fields.remove(QStringLiteral("postop"));
    bool missing = false;
    // Fields go when there is no row to read from, or when a card no longer shown kept no value
    // for them. Writing them anyway would store a default in place of the edit.
    for (const QString &f : dirty->fields.keys())
        if (!row || (!shown && !dirty->values.contains(f))) {
            dirty->fields.remove(f);
            dirty->failed.remove(QStringLiteral("f:") + f);
            missing = true;
        }
    if (missing)
        s_.card.reportUnsavedElsewhere(
            QStringLiteral("An unsaved Post-Op edit could not be saved: the card changed on another device."));
    if (dirty->fields.isEmpty()) {
        dirty.reset();
        syncDirtyFlag();
        return std::nullopt;
    }
    // row is set at this point: without one the loop above would have emptied the record and the
    // function would have returned.
    if (shown)
        captureDirtyValues(*dirty, *row);
    TakenDirty taken;
    taken.card = dirty->card;
    taken.shown = shown;
    // Copies of the numbers, not references. An edit made during the write raises the number in
    // the record, and markSaved can tell the two apart.
    taken.carried.fields = dirty->fields;
    taken.carried.boxes = dirty->boxes;
    taken.boxes = dirty->boxes.keys();
    taken.boxes.sort();
    for (const QString &f : dirty->fields.keys()) {
        // Only the changed boxes go into the patch, so the stored values of other boxes are
        // merged, not overwritten.
        if (f == QLatin1String("postop"))
            taken.columns.insert(f, postopBoxPatchFor(row->postop, taken.boxes));
        else
            taken.columns.insert(f, db::fieldValue(*row, f));
    }
    // Includes the complete postop object, which the failure path needs in place of the patch.
    taken.values = dirty->values;
    return taken;
}

void SaveActions::writeDirtyCols(const TakenDirty &taken)
{
    // Writes what takeDirty returned, pushes it at once and then clears the saved entries. A
    // failed vault write is recorded, reported and rethrown; a failed push is just logged.
    CardBook &book = s_.book();
    const int epoch = book.epoch;
    const CardRef &card = taken.card;
    const QString p = card.procId;
    const QString sg = card.surgeonId.value_or(QString());
    auto write = [&]() {
        // Tested ahead of the cancel, so that after a switch no waiting push of the new vault is
        // called off.
        if (book.epoch != epoch)
            throw bc::Error(kVaultSwitched);
        // The waiting push is not needed any more: the one further down takes the columns recorded
        // so far together with those of this write.
        s_.pushes().cancel(keys::overridePushKey(p, sg));
        writeOverride(card, taken.columns, epoch);
    };
    try {
        if (taken.shown)
            s_.card.trackOpenCardWrite(
                {CardSlice::Override}, [&](const std::function<bool()> &, const OpenCardWrite &) { write(); },
                taken.columns.keys());
        else
            write(); // a card left since: not on screen, nothing to track
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        QJsonObject values = taken.columns;
        // As in writeOpenOverrideFields, the complete object replaces the patch for the comparison
        // with the screen.
        if (values.contains(QStringLiteral("postop")))
            values.insert(QStringLiteral("postop"), taken.values.value(QStringLiteral("postop")));
        overrideSaveFailed(card, epoch, values, error, taken.boxes, taken.carried);
        s_.card.reportSaveError(error);
        std::rethrow_exception(error);
    }
    // An explicit save sends at once.
    if (card.userId) {
        // By now the row is in the vault, so an error here must not make the save look failed.
        // pushOverrideColumns puts the columns back when its read or its enqueue throws.
        try {
            pushOverrideColumns(p, sg, card.userId, epoch);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("push %1 failed: %2")
                                          .arg(keys::overridePushKey(p, sg), errorText(std::current_exception())));
        }
    }
    // Uses the numbers taken before the write, so later edits stay unsaved.
    markSaved(dirtyKeyOf(card), taken.carried);
    if (s_.card.isContent(card.vault, p, card.surgeonId))
        s_.store.set([](StoreState &n) { n.lastSaved = StoreServices::now(); });
    syncDirtyFlag();
}

void SaveActions::saveOverrideOnly()
{
    // Writes the complete row from the screen, for the case where the store says dirty but no
    // field is recorded. There is no list of changes to go by, so the row is neither merged with
    // the stored one nor pushed by columns.
    const CardRef card = s_.card.openCard();
    const Rec<db::ProcedureOverride> row = s_.state().override;
    s_.book().dirty.reset();
    if (!row || !card.surgeonId || card.procId.isEmpty()) {
        syncDirtyFlag();
        return;
    }
    const QString p = card.procId;
    const QString sg = *card.surgeonId;
    db::ProcedureOverride whole = *row;
    // A row that was never stored may lack its ids, so they are set from the open card.
    whole.procedure_id = p;
    whole.surgeon_id = sg;
    try {
        s_.card.trackOpenCardWrite({CardSlice::Override}, [&](const std::function<bool()> &, const OpenCardWrite &) {
            // writeOverride is bypassed here, so its guard for local writes has to be taken
            // separately.
            const auto writing = s_.pushes().localWrite(keys::overrideOutboxKey(p, sg));
            s_.ports.cardIo.upsertOverride(p, sg, whole);
        });
    } catch (...) {
        s_.card.reportSaveError(std::current_exception());
        throw;
    }
    s_.book().lastOverride = LastWrittenRow{keys::sliceKey(card.vault, p, card.surgeonId, CardSlice::Override), db::toJson(whole)};
    s_.store.set([&](StoreState &n) {
        n.isDirty = false;
        n.lastSaved = StoreServices::now();
        if (n.override && n.override->procedure_id.isEmpty())
            n.override = makeRec(whole);
    });
    if (card.userId) {
        // The complete row sent below already contains the columns recorded so far, so their push
        // is called off and their record removed.
        s_.pushes().cancel(keys::overridePushKey(p, sg));
        s_.pushes().takeColumns(keys::overridePushKey(p, sg));
        const auto queueing = s_.pushes().enqueueing(keys::overrideOutboxKey(p, sg));
        // This payload has no columns entry, in contrast to the one from pushOverrideColumns.
        s_.ports.outbox->enqueue(QStringLiteral("procedure_overrides"), QStringLiteral("push"),
                                 QJsonObject{{QStringLiteral("userId"), *card.userId},
                                             {QStringLiteral("procedureId"), p},
                                             {QStringLiteral("surgeonId"), sg},
                                             {QStringLiteral("fields"), db::toJson(whole)}});
    }
}

bool SaveActions::saveIfChanged(bool settle)
{
    return answerVaultRefusal(s_, [&] { return saveUnlessBusy(settle); });
}

bool SaveActions::saveUnlessBusy(bool settle)
{
    const auto held = s_.snapshot();
    // Returns false without saving in mode "or" and while the scope is being switched; the unsaved
    // records stay untouched.
    if (held->mode == QLatin1String("or") || held->scopeSwitching)
        return false;
    return saveChanges(settle);
}

CardRef SaveActions::unsavedCard() const
{
    const auto &dirty = s_.book().dirty;
    const CardRef open = s_.card.openCard();
    // A record of a card left in this vault, by this account, is still that card's to write.
    if (dirty && dirty->card.vault == open.vault && dirty->card.userId == open.userId)
        return dirty->card;
    // For a record of another vault or account the open card is returned. Its key then differs
    // from the record's, and takeDirty drops and reports the record.
    return open;
}

bool SaveActions::saveChanges(bool settle)
{
    // Saves in a fixed order: waiting pushes, leftover columns, the dirty record, unsaved steps,
    // unsent shared fields. The result is true when at least one of the last three had something
    // to save; pushes do not count.
    if (s_.state().scopeSwitching)
        return false;
    flushPendingPushes();
    pushStrandedColumns();
    bool saved = false;
    const auto &dirty = s_.book().dirty;
    // The flag and the record disagree here, so there are no field names to write by. The row on
    // screen is then the one source left.
    if (s_.state().isDirty && (!dirty || dirty->fields.isEmpty())) {
        log::error("Bramblecrest",
                   QStringLiteral("isDirty was set with no unsaved fields recorded; saving the surgeon card only."));
        saveOverrideOnly();
        saved = true;
    } else if (auto taken = takeDirty(unsavedCard())) {
        writeDirtyCols(*taken);
        saved = true;
    }
    if (s_.list.retryUnsavedSteps())
        saved = true;
    if (retryUnsentShared())
        saved = true;
    // The retries above may have scheduled new pushes; with settle they go out now and do not wait
    // for their time.
    if (settle)
        flushPendingPushes();
    return saved;
}

bool SaveActions::hasUnsavedWork() const
{
    // The record is compared by vault and not by card, so edits of a card left earlier count as
    // well and autosave goes on trying to write them.
    const auto &d = s_.book().dirty;
    return (d && !d->fields.isEmpty() && d->card.vault == s_.card.openCard().vault) || sharedUnsentOnOpenCard() ||
           s_.list.stepsUnsavedOnOpenCard();
}

// The result tells whether there was work to do, not whether it was saved: a failure is logged and
// still gives true.
bool SaveActions::autosaveTick()
{
    if (!hasUnsavedWork())
        return false;
    try {
        saveIfChanged();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("autosave failed: ") + errorText(std::current_exception()));
    }
    return true;
}

// Also true while a write is under way, when the records may already look empty.
bool SaveActions::hasUnsavedOrWriting() const { return hasUnsavedWork() || s_.book().writesInFlight > 0; }

void SaveActions::saveCardBeingLeft()
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    // Without loaded content there is no card to leave.
    if (!st.contentKey || !st._contentVault)
        return;
    // Built from the loaded content, not the selection, so it names the card whose edits are on
    // screen even if the selection has moved on.
    const CardRef target{*st._contentVault, s_.userId(), st.contentKey->procId, st.contentKey->surgeonId};
    if (s_.book().dirty && s_.book().dirty->key == dirtyKeyOf(target)) {
        if (auto taken = takeDirty(target)) {
            try {
                writeDirtyCols(*taken); // a failure is reported there and the record keeps the edit
            } catch (...) {
                // The error stops here so that the shared fields and the steps below still get
                // their turn.
                bc::logCaught(QStringLiteral("Could not save the left card's edits"));
            }
        }
    }
    writeUnsentShared(target.vault, target.procId);
    s_.list.saveUnsavedStepsOfLeftCard(target.vault, target.procId, target.surgeonId);
}

void SaveActions::writeUnsentShared(const QString &vault, const QString &procId)
{
    CardBook &book = s_.book();
    // The record has to be that of this vault and procedure, in the key form vault|procedure;
    // edits of another procedure are not written here.
    if (!book.unsent || book.unsent->key != vault + u'|' + procId || book.unsent->fields.isEmpty())
        return;
    if (s_.card.isRemovedElsewhere(vault, procId, std::nullopt))
        return;
    // A copy, since the record may change while the write runs.
    const QJsonObject fields = book.unsent->fields;
    const int epoch = book.epoch;
    try {
        s_.card.trackOpenCardWrite(
            {CardSlice::Shared},
            [&](const std::function<bool()> &, const OpenCardWrite &) { writeShared(vault, procId, fields, epoch); },
            fields.keys());
    } catch (...) {
        // Still unsent: the record stays with its procedure and the next save tries again.
        s_.card.reportSaveError(std::current_exception());
        return;
    }
    // Looked up again, because the write may have let the record be replaced. Shared fields have
    // no edit numbers, so the value decides: a field typed anew during the write differs from what
    // was sent and stays.
    if (book.unsent && book.unsent->key == vault + u'|' + procId) {
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (book.unsent->fields.value(it.key()) == it.value())
                book.unsent->fields.remove(it.key());
        if (book.unsent->fields.isEmpty())
            book.unsent.reset();
    }
    if (s_.userId())
        scheduleSharedPush(vault, procId);
}

// ---- Shared content -------------------------------------------------------------------------------

namespace {

// Unsent fields of the procedure that still show what was typed travel with the write of field;
// those that no longer show it are dropped from the record.
QJsonObject carryUnsentShared(std::optional<UnsentShared> &unsent, const QString &unsentKey, const db::SharedContent &before,
                              const QString &field, const QJsonValue &value)
{
    QJsonObject columns{{field, value}};
    if (!unsent || unsent->key != unsentKey)
        return columns;
    QJsonObject still;
    // If a = 1 and b = 2 are unsent while the card shows a = 1 and b = 9, a stays and b is
    // dropped. A write of c = 3 then carries c and a.
    for (auto it = unsent->fields.begin(); it != unsent->fields.end(); ++it)
        if (db::fieldValue(before, it.key()) == it.value())
            still.insert(it.key(), it.value());
    unsent->fields = still;
    for (auto it = still.begin(); it != still.end(); ++it)
        if (it.key() != field)
            columns.insert(it.key(), it.value());
    return columns;
}

// The written columns leave the record of unsent fields.
void dropSentShared(std::optional<UnsentShared> &unsent, const QString &unsentKey, const QJsonObject &columns)
{
    if (!unsent || unsent->key != unsentKey)
        return;
    // Compared by value, so an entry that differs from what was written is not taken for sent.
    for (auto it = columns.begin(); it != columns.end(); ++it)
        if (unsent->fields.value(it.key()) == it.value())
            unsent->fields.remove(it.key());
    if (unsent->fields.isEmpty())
        unsent.reset();
}

} // namespace

// A failed shared-content write: the columns still shown are kept as unsent (a record of another
// procedure gives way, and is reported when it held fields); the error is reported.
void SaveActions::sharedSaveFailed(const std::exception_ptr &error, const QString &vault, const QString &procId,
                                   const QString &unsentKey, int epoch, const QJsonObject &columns)
{
    CardBook &book = s_.book();
    // The procedure's card is gone, so its unsent fields are dropped and the error is just
    // reported.
    if (errorCode(error) == kRemovedElsewhere) {
        if (book.unsent && book.unsent->key == unsentKey)
            book.unsent.reset();
    } else if (book.epoch == epoch && s_.state().selectedProcId == procId && keys::vaultTag(s_.state()) == vault) {
        if (book.unsent && book.unsent->key != unsentKey) {
            const bool held = !book.unsent->fields.isEmpty();
            book.unsent.reset();
            if (held)
                s_.card.reportUnsavedElsewhere();
        }
        // Begins empty; the loop below decides which columns are worth keeping.
        if (!book.unsent)
            book.unsent = UnsentShared{unsentKey, procId, {}};
        const db::SharedContent shown = s_.state().sharedContent ? *s_.state().sharedContent : db::SharedContent{};
        // A field that showSharedAgain has put back no longer shows the typed value, so it fails
        // this test and is not tried again.
        for (auto it = columns.begin(); it != columns.end(); ++it)
            if (db::fieldValue(shown, it.key()) == it.value())
                book.unsent->fields.insert(it.key(), it.value());
        if (book.unsent->fields.isEmpty())
            book.unsent.reset();
    }
    s_.card.reportSaveError(error);
}

// The value typed could not replace the encrypted one the vault keeps (no key): the open card shows
// the stored value again, so the edit is neither kept as unsent nor tried again.
void SaveActions::showSharedAgain(const QString &vault, const QString &procId, int epoch, const QString &field,
                                  const QJsonValue &stored)
{
    const auto held = s_.snapshot();
    // Once the vault or the procedure has changed, the card on screen is a different one and must
    // not receive this value.
    if (s_.book().epoch != epoch || held->selectedProcId != procId || keys::vaultTag(*held) != vault)
        return;
    const db::SharedContent shown = held->sharedContent ? *held->sharedContent : db::SharedContent{};
    // Puts back the one field and leaves the other shown fields as they are.
    s_.store.set([&](StoreState &n) { n.sharedContent = makeRec(applySharedFields(shown, QJsonObject{{field, stored}})); });
}

void SaveActions::recordSharedUndo(const QString &procId, const QString &field, const QJsonValue &oldValue,
                                   const QJsonValue &newValue)
{
    UndoRecord r;
    r.label = QStringLiteral("Edit ") + cardFieldLabel(field);
    // Scoped to the procedure and not to a surgeon, in keeping with the shared row it belongs to.
    r.scope = procScope(procId);
    r.coalesceKey = QStringLiteral("shared:%1:%2").arg(procId, field);
    r.collapse = true;
    r.undo = [this, procId, field, oldValue]() { restoreSharedField(procId, field, oldValue); };
    r.redo = [this, procId, field, newValue]() { restoreSharedField(procId, field, newValue); };
    s_.history().record(std::move(r));
}

bool SaveActions::saveSharedField(const QString &field, const QJsonValue &value, bool record)
{
    return answerVaultRefusal(s_, [&] { return writeSharedField(field, value, record); });
}

bool SaveActions::writeSharedField(const QString &field, const QJsonValue &value, bool record)
{
    // Checks the name and that the card can be written, shows the new value, stores it together
    // with the procedure's unsent fields, and schedules a push. On failure the columns go to
    // sharedSaveFailed and the error is thrown on.
    requireSharedFields({field});
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Shared}))
        return s_.card.refuseCardWrite(st.selectedProcId, std::nullopt);
    CardBook &book = s_.book();
    const QString procId = *st.selectedProcId;
    const QString vault = keys::vaultTag(st);
    const QString unsentKey = vault + u'|' + procId;
    const int epoch = book.epoch;
    const db::SharedContent before = st.sharedContent ? *st.sharedContent : db::SharedContent{};
    // Kept for the undo step and for putting the field back if the vault refuses it.
    const QJsonValue oldValue = db::fieldValue(before, field);
    const QJsonObject columns = carryUnsentShared(book.unsent, unsentKey, before, field, value);
    // Holds the change of this one field. Carried fields need none, since they were chosen because
    // the screen already shows them.
    const db::SharedContent after = applySharedFields(before, QJsonObject{{field, value}});

    try {
        // Shown at once, inside the write, so that no read can land between showing and writing.
        s_.card.trackOpenCardWrite(
            {CardSlice::Shared},
            [&](const std::function<bool()> &, const OpenCardWrite &) {
                s_.store.set([&](StoreState &n) { n.sharedContent = makeRec(after); });
                writeShared(vault, procId, columns, epoch);
            },
            columns.keys());
        // The key contains vault and procedure, so this is harmless to a record that has since
        // been started for another card.
        dropSentShared(book.unsent, unsentKey, columns);
        if (book.epoch == epoch && s_.state().selectedProcId == procId)
            s_.store.set([](StoreState &n) { n.lastSaved = StoreServices::now(); });
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Has to run before sharedSaveFailed, which keeps what the screen still shows: the refused
        // text would otherwise be noted as unsent and fail again with each save.
        if (errorText(error) == db::SEALED_WRITE_REFUSAL)
            showSharedAgain(vault, procId, epoch, field, oldValue);
        sharedSaveFailed(error, vault, procId, unsentKey, epoch, columns);
        std::rethrow_exception(error);
    }

    if (s_.userId())
        scheduleSharedPush(vault, procId);
    const QJsonValue newValue = db::fieldValue(after, field);
    // Covers the edited field alone. Carried fields come from earlier edits and add no step.
    if (record && book.epoch == epoch && oldValue != newValue)
        recordSharedUndo(procId, field, oldValue, newValue);
    return true;
}

bool SaveActions::sharedUnsentOnOpenCard() const
{
    // An unsent field counts only while the open card still shows its value; one that was replaced
    // on screen is not worth a retry.
    const auto &u = s_.book().unsent;
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!u || !st.selectedProcId || u->key != keys::vaultTag(st) + u'|' + *st.selectedProcId)
        return false;
    const db::SharedContent shown = st.sharedContent ? *st.sharedContent : db::SharedContent{};
    for (auto it = u->fields.begin(); it != u->fields.end(); ++it)
        if (db::fieldValue(shown, it.key()) == it.value())
            return true;
    return false;
}

bool SaveActions::retryUnsentShared()
{
    if (!sharedUnsentOnOpenCard())
        return false;
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Shared}))
        return false;
    const db::SharedContent shown = st.sharedContent ? *st.sharedContent : db::SharedContent{};
    const QJsonObject fields = s_.book().unsent->fields;
    // Writing the first field that still shows is enough, as writeSharedField carries the others
    // along. The false keeps a retry out of the undo history.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (db::fieldValue(shown, it.key()) == it.value())
            return writeSharedField(it.key(), it.value(), false);
    return false;
}

bool SaveActions::upsertSharedContentFor(const QString &procId, const QJsonObject &fields)
{
    // Nothing to write counts as success.
    if (fields.isEmpty())
        return true;
    requireSharedFields(fields.keys());
    // Writes shared fields for a given procedure, whether it is open or not. It does not ask
    // cardWritable, records no undo step, and lets a failed write throw without keeping the fields
    // as unsent.
    const QString vault = keys::vaultTag(s_.state());
    const int epoch = s_.book().epoch;
    db::SharedContent merged;
    s_.card.trackOpenCardWrite({CardSlice::Shared}, [&](const std::function<bool()> &, const OpenCardWrite &) {
        merged = writeShared(vault, procId, fields, epoch);
    });
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (st.selectedProcId == procId && st.contentKey && st.contentKey->procId == procId && st._contentVault == vault) {
        // Applied to the row on screen, so other values shown there stay; the stored row serves
        // when the screen has none.
        const db::SharedContent base = st.sharedContent ? *st.sharedContent : merged;
        s_.store.set([&](StoreState &n) { n.sharedContent = makeRec(applySharedFields(base, fields)); });
    } else if (sharedRowHasContent(fields)) {
        s_.fill.starOffCard(vault, procId, std::nullopt);
    }
    if (const OptText userId = s_.userId())
        pushSharedColumns(procId, userId, epoch);
    return true;
}

void SaveActions::pushSharedFieldFor(const QString &procId) { scheduleSharedPush(keys::vaultTag(s_.state()), procId); }

// ---- Other writes of card fields ------------------------------------------------------------------

bool SaveActions::saveOverrideForSurgeon(const QString &surgeonId, const QJsonObject &fields)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (!st.selectedProcId)
        return false;
    requireOverrideFields(fields.keys());
    const QString procId = *st.selectedProcId;
    // The open card has to go through the path that also updates the screen and claims unsaved
    // edits. Another surgeon's row is written straight to the vault.
    if (st.activeSurgeonId == surgeonId) {
        if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Override}))
            return s_.card.refuseCardWrite(st.selectedProcId, st.activeSurgeonId);
        return writeOpenOverrideFields(fields, false, true);
    }
    const QString vault = keys::vaultTag(st);
    if (s_.card.isRemovedElsewhere(vault, procId, surgeonId))
        return s_.card.refuseCardWrite(procId, surgeonId);
    const CardRef card{vault, s_.userId(), procId, surgeonId};
    try {
        // Judged by the merged row, so content stored earlier counts as well as the fields just
        // given.
        if (overrideRowHasContent(db::toJson(writeOverride(card, fields, s_.book().epoch))))
            s_.fill.starOffCard(vault, procId, surgeonId);
    } catch (const bc::Error &e) {
        // A vault switch is reported and returned as false; other errors are left to the caller.
        if (e.message() != kVaultSwitched)
            throw;
        s_.card.reportSaveError(e);
        return false;
    }
    if (card.userId)
        scheduleOverridePush(card);
    return true;
}

void SaveActions::writeOpenOverride(const QJsonObject &fields)
{
    requireOverrideFields(fields.keys());
    // Records no undo step and leaves the dirty record alone, so edits waiting there are not
    // carried along.
    writeOpenOverrideFields(fields, false, false);
}

void SaveActions::restoreOverrideField(const QString &procId, const QString &surgeonId, const QString &field,
                                        const QJsonValue &value)
{
    // The body of undo and redo for an override field. It acts on the card the step was made on:
    // through the normal edit path if that card is open, otherwise directly on the vault.
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    if (st.selectedProcId == procId && st.activeSurgeonId == surgeonId) {
        // A refusal fails the undo, so its entry stays where it was and the toast says why.
        if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Override}))
            throw bc::Error(s_.card.refusalText(procId, surgeonId));
        // Passing false keeps the undo from adding a step of its own.
        writeOverrideField(field, value, false);
        return;
    }
    const QString vault = keys::vaultTag(st);
    if (s_.card.isRemovedElsewhere(vault, procId, surgeonId))
        throw bc::Error(s_.card.refusalText(procId, surgeonId));
    // Needed on this path alone, as writeOverrideField makes the same check itself.
    requireOverrideFields({field});
    const int epoch = s_.book().epoch;
    const CardRef card{vault, s_.userId(), procId, surgeonId};
    if (overrideRowHasContent(db::toJson(writeOverride(card, QJsonObject{{field, value}}, epoch))))
        s_.fill.starOffCard(vault, procId, surgeonId);
    if (card.userId)
        pushOverrideColumns(procId, surgeonId, card.userId, epoch);
}

void SaveActions::restoreSharedField(const QString &procId, const QString &field, const QJsonValue &value)
{
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    // Shared content has no surgeon, so the procedure alone decides whether the open card is
    // meant.
    if (st.selectedProcId == procId) {
        if (!s_.card.cardWritable(st.selectedProcId, st.activeSurgeonId, {CardSlice::Shared}))
            throw bc::Error(s_.card.refusalText(procId, std::nullopt));
        writeSharedField(field, value, false);
        return;
    }
    if (s_.card.isRemovedElsewhere(keys::vaultTag(st), procId, std::nullopt))
        throw bc::Error(s_.card.refusalText(procId, std::nullopt));
    // Brings its own check of the field name and its own push.
    upsertSharedContentFor(procId, QJsonObject{{field, value}});
}

// ---- Forms that never throw ------------------------------------------------------------------------

namespace {

// Shown once: the actions that report their own failures have changed the notice already.
void reportUnlessShown(StoreServices &s, const Rec<UndoNotice> &before, const std::exception_ptr &error)
{
    if (s.state().undoNotice == before)
        s.card.reportSaveError(error);
}

} // namespace

ActionResult attemptSave(StoreServices &s, const std::function<bool()> &action)
{
    // Taken before the action, so that a notice the action sets itself can be told from an older
    // one.
    const Rec<UndoNotice> before = s.state().undoNotice;
    try {
        // The action's own result passes through: false without an error text means it declined,
        // while false with a text means it threw.
        return ActionResult{action(), std::nullopt};
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        reportUnlessShown(s, before, error);
        return ActionResult{false, errorText(error)};
    }
}

bool isVaultRefusal(const std::exception_ptr &error)
{
    // Refusals are recognised by their complete text, so the messages thrown by the vault and
    // these constants must agree exactly.
    const QString text = errorText(error);
    return text == db::READ_ONLY_MESSAGE || text == db::SEALED_WRITE_REFUSAL;
}

bool answerVaultRefusal(StoreServices &s, const std::function<bool()> &write)
{
    const Rec<UndoNotice> before = s.state().undoNotice;
    try {
        return write();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Other errors go on to the caller unchanged, without a report from here.
        if (!isVaultRefusal(error))
            throw;
        log::warn("Bramblecrest", QStringLiteral("edit not saved: ") + errorText(error));
        reportUnlessShown(s, before, error);
        return false;
    }
}

ActionResult SaveActions::trySaveOverrideField(const QString &field, const QJsonValue &value, bool record)
{
    // Bypasses saveOverrideField on purpose of the result: answerVaultRefusal there would swallow
    // a refusal, and its text would be missing from the ActionResult.
    return attemptSave(s_, [&] { return writeOverrideField(field, value, record); });
}

ActionResult SaveActions::tryPatchOverride(const QJsonObject &fields)
{
    return attemptSave(s_, [&] {
        patchOverride(fields);
        // patchOverride returns nothing, so true means that it did not throw; an edit it ignored
        // gives true as well.
        return true;
    });
}

ActionResult SaveActions::trySaveIfChanged(bool settle)
{
    return attemptSave(s_, [&] { return saveUnlessBusy(settle); });
}

ActionResult SaveActions::trySaveSharedField(const QString &field, const QJsonValue &value, bool record)
{
    return attemptSave(s_, [&] { return writeSharedField(field, value, record); });
}

ActionResult SaveActions::tryUpsertSharedContentFor(const QString &procId, const QJsonObject &fields)
{
    return attemptSave(s_, [&] { return upsertSharedContentFor(procId, fields); });
}

ActionResult SaveActions::trySaveOverrideForSurgeon(const QString &surgeonId, const QJsonObject &fields)
{
    return attemptSave(s_, [&] { return saveOverrideForSurgeon(surgeonId, fields); });
}

// ---- Leaving the vault ----------------------------------------------------------------------------

void SaveActions::leaveVault(LeaveOptions)
{
    // The order matters: take the unsaved edits, retry shared fields and steps, clear the card,
    // then write and push what was taken. Each part catches its own errors, so leaving goes on
    // when one of them fails.
    CardBook &book = s_.book();
    const auto held = s_.snapshot();
    const StoreState &st = *held;
    const QString vault = keys::vaultTag(st);
    // Unsaved edits are taken before the card is cleared (and written below), for the card and the
    // account they were made on: a sign-in that has already replaced the account still writes them
    // to the card they belong to, and pushes them as the account that made them.
    std::optional<TakenDirty> taken;
    if (book.dirty && !book.dirty->fields.isEmpty()) {
        bool notWritable = false;
        // The record's own card, not the open one, is the target, so an edit of a card left
        // earlier is still taken.
        const CardRef own = book.dirty->card;
        taken = takeDirty(own, &notWritable);
        // Tells a card that could not be written from one with nothing to save; the former loses
        // its edit when the record is cleared below.
        if (!taken && notWritable)
            s_.card.reportUnsavedElsewhere(
                QStringLiteral("An unsaved Post-Op edit could not be saved: this card had not finished loading."));
    }
    // Collected rather than thrown, so that the remaining steps still run; they are logged near
    // the end.
    QStringList retryErrors;
    try {
        // Only for content of the vault being left; otherwise the unsent record is dealt with at
        // the end.
        if (st.contentKey && st._contentVault == vault)
            writeUnsentShared(vault, st.contentKey->procId);
    } catch (...) {
        retryErrors << errorText(std::current_exception());
    }
    try {
        s_.list.retryUnsavedSteps();
    } catch (...) {
        retryErrors << errorText(std::current_exception());
    }

    s_.card.cancelCardRetry();
    book.retry.reset();
    // taken holds copies by now, so clearing the record does not affect the write below.
    book.dirty.reset();
    s_.store.set([](StoreState &n) {
        n.contentKey.reset();
        n._contentVault.reset();
        n._cardReadFailed = nullptr;
        n.isDirty = false;
    });

    bool lost = false;
    flushPendingPushes();
    if (taken) {
        const int epoch = book.epoch;
        const QString p = taken->card.procId;
        const QString sg = taken->card.surgeonId.value_or(QString());
        try {
            // writeOverride is called directly, not through writeDirtyCols, whose failure path
            // would set up a new dirty record in a book that was just cleared.
            s_.pushes().cancel(keys::overridePushKey(p, sg));
            writeOverride(taken->card, taken->columns, epoch);
            if (taken->card.userId)
                pushOverrideColumns(p, sg, taken->card.userId, epoch);
        } catch (...) {
            log::warn("Bramblecrest",
                      QStringLiteral("unsaved edit not saved before leaving: ") + errorText(std::current_exception()));
            lost = true;
        }
    }
    // A second round for what was scheduled or put back since the first.
    flushPendingPushes();
    pushStrandedColumns();
    // Whatever is still unsent has had its last try. It is cleared so that it does not follow into
    // the next vault, and counts as lost if it held any fields.
    if (book.unsent) {
        lost = lost || !book.unsent->fields.isEmpty();
        book.unsent.reset();
    }
    if (s_.lists().unsavedSteps) {
        lost = true;
        s_.lists().unsavedSteps.reset();
    }
    for (const QString &e : retryErrors)
        log::warn("Bramblecrest", QStringLiteral("unsaved edit not saved before leaving: ") + e);
    // One report stands for the edit, the shared fields and the steps together.
    if (lost)
        s_.card.reportUnsavedElsewhere();
}

} // namespace bc::store
