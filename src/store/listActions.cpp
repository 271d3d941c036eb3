/*
 * Edits the steps, instruments and implants of a card, which is named by its procedure and
 * surgeon. An edit finds the open card, checks that it may be written, writes the vault through
 * ListIo, updates the store, queues a push in the outbox and records an undo entry. Steps are
 * committed as one list, shown before the write and taken back if it fails; instruments and
 * implants are written row by row and then read again. The epoch read before a write must still
 * hold afterwards, or the push and the undo entry are left out.
 */
#include "store/listActions.h"

#include "core/error.h"
#include "core/log.h"
#include "db/cardRepo.h"
#include "db/mediaRepo.h"
#include "store/keys.h"
#include "store/services.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

namespace bc::store {

namespace {

using db::CardInstrument;
using db::Implant;
using db::ProcedureStep;

// The entity names serve twice: as the entity of an outbox entry and as the first part of its key
// in outboxKeyOf.
const QString kStepsEntity = QStringLiteral("procedure_steps");
const QString kInstrumentsEntity = QStringLiteral("instruments");
const QString kImplantsEntity = QStringLiteral("implants");
// The kinds under which the undo history maps row ids. Instruments and implants need separate ones
// because the same number can be a row id in both.
const QString kInstrumentKind = QStringLiteral("instrument");
const QString kImplantKind = QStringLiteral("implant");

// The columns an item operation may carry.
const QStringList kItemColumns = {QStringLiteral("implant_name"), QStringLiteral("size"),  QStringLiteral("detail"),
                                  QStringLiteral("name"),         QStringLiteral("category"), QStringLiteral("vendor"),
                                  QStringLiteral("notes"),        QStringLiteral("sort_order")};

// Also the key of the pending implant changes, so updateImplant and runImplantPush must both build
// it here.
QString cardPart(const QString &procId, const QString &surgeonId) { return procId + QStringLiteral("__") + surgeonId; }

// The middle part stays "push" for item operations too, so both forms of a card's push share one
// key. Entity "implants" with "p1" and "s1" gives "implants:push:p1__s1", the same text as
// keys::implantsOutboxKey.
QString outboxKeyOf(const QString &entity, const QString &procId, const QString &surgeonId)
{
    return entity + QStringLiteral(":push:") + cardPart(procId, surgeonId);
}

// Copies the listed columns that the row has and adds no others. A patch built from edited fields
// therefore carries just those fields, and the local row id stays out.
QJsonObject itemColumns(const QJsonObject &row)
{
    QJsonObject out;
    for (const QString &c : kItemColumns)
        if (row.contains(c))
            out.insert(c, row.value(c));
    return out;
}

// The two flags are sent as 1 or 0, not as JSON booleans.
QJsonObject stepJson(const ProcedureStep &s)
{
    return {{QStringLiteral("step_number"), s.step_number}, {QStringLiteral("step_text"), s.step_text},
            {QStringLiteral("is_critical"), s.is_critical ? 1 : 0}, {QStringLiteral("comment"), s.comment},
            {QStringLiteral("is_highlighted"), s.is_highlighted ? 1 : 0}};
}

QJsonObject instrumentJson(const CardInstrument &i)
{
    QJsonObject o = itemColumns(db::toJson(i));
    // The id sent is the cloud id, as itemColumns has left the local one out. A row without a
    // cloud id goes out with no id.
    if (i.cloud_id)
        o.insert(QStringLiteral("id"), *i.cloud_id);
    return o;
}

QJsonObject implantJson(const Implant &i)
{
    QJsonObject o = itemColumns(db::toJson(i));
    if (i.cloud_id)
        o.insert(QStringLiteral("id"), *i.cloud_id);
    return o;
}

// An empty list counts as true, so deleting the last row of a list can still go out as a delete
// operation. A cloud id that is set but empty counts as missing.
template <class T> bool allHaveCloudIds(const QList<T> &rows)
{
    return std::all_of(rows.begin(), rows.end(), [](const T &r) { return r.cloud_id && !r.cloud_id->isEmpty(); });
}

// Returns a copy, so a caller still has the old values for its undo entry after the store's list
// has been replaced.
template <class T> std::optional<T> findInList(const List<T> &list, qint64 id)
{
    for (const auto &r : *list)
        if (r->id == id)
            return *r;
    return std::nullopt;
}

// The index of the first row that matches (-1: none).
template <class Rows, class Pred> qsizetype indexWhere(const Rows &rows, Pred matches)
{
    const auto it = std::find_if(rows.begin(), rows.end(), matches);
    return it == rows.end() ? -1 : qsizetype(it - rows.begin());
}

// A sort_order patch for each item that a write moved: those stored before found again by cloud id.
template <class T> void appendPlaceChanges(QJsonArray &ops, const QList<T> &stored, const QList<T> &fresh)
{
    for (const T &row : fresh) {
        // A row without a cloud id has nothing by which an operation could name it.
        if (!row.cloud_id)
            continue;
        const qsizetype was = indexWhere(stored, [&](const T &b) { return b.cloud_id == row.cloud_id; });
        // If an insert turns the orders 0, 1, 2 into 0, 2, 3, the last two rows get a patch each.
        // The inserted row is not in the stored list and is skipped, as its own add operation
        // carries its order. With nothing stored, as after an append, no patch is made.
        if (was >= 0 && stored[was].sort_order != row.sort_order)
            ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("patch")},
                                   {QStringLiteral("id"), *row.cloud_id},
                                   {QStringLiteral("fields"), QJsonObject{{QStringLiteral("sort_order"), row.sort_order}}}});
    }
}

// The fields that add an implant again.
QJsonObject implantFields(const Implant &implant)
{
    // An unset size or detail is left out, not written as empty text, so putImplant leaves it
    // unset again.
    QJsonObject fields{{QStringLiteral("implant_name"), implant.implant_name}};
    if (implant.size)
        fields.insert(QStringLiteral("size"), *implant.size);
    if (implant.detail)
        fields.insert(QStringLiteral("detail"), *implant.detail);
    return fields;
}

// Missing and "" count as null; booleans compare as they are.
bool sameStepValue(const QJsonValue &a, const QJsonValue &b)
{
    // Both sides are brought to one form before the comparison: a boolean becomes 1 or 0, so true
    // equals 1, while false still differs from null.
    auto norm = [](const QJsonValue &v) {
        if (v.isUndefined() || v.isNull() || (v.isString() && v.toString().isEmpty()))
            return QJsonValue(QJsonValue::Null);
        if (v.isBool())
            return QJsonValue(v.toBool() ? 1 : 0);
        return v;
    };
    return norm(a) == norm(b);
}

// Applies an edit to a copy of the step. A field that is absent keeps its old value, and a null
// text becomes an empty one.
ProcedureStep withStepFields(ProcedureStep s, const QJsonObject &fields)
{
    if (fields.contains(QStringLiteral("step_text")))
        s.step_text = fields.value(QStringLiteral("step_text")).toString();
    if (fields.contains(QStringLiteral("comment")))
        s.comment = fields.value(QStringLiteral("comment")).toString();
    // Going through QVariant accepts a flag given as true or as 1; the toBool of QJsonValue itself
    // would read the number 1 as false.
    if (fields.contains(QStringLiteral("is_highlighted")))
        s.is_highlighted = fields.value(QStringLiteral("is_highlighted")).toVariant().toBool();
    if (fields.contains(QStringLiteral("is_critical")))
        s.is_critical = fields.value(QStringLiteral("is_critical")).toVariant().toBool();
    return s;
}

// A source list has one entry per step of the new list: the index that the step had in the list
// before, or -1 for a new step. Here nothing moved, so n = 3 gives 0, 1, 2.
std::vector<int> identitySources(size_t n)
{
    std::vector<int> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int(i);
    return out;
}

// Turns the sources of an edit into those of its undo. Deleting the middle of three steps has the
// sources 0, 2; inverted for three steps this is 0, -1, 1, so the step that comes back counts as
// new. Entries outside the old list are ignored.
std::vector<int> invertSources(const std::vector<int> &sourceOf, size_t beforeSize)
{
    std::vector<int> out(beforeSize, -1);
    for (size_t i = 0; i < sourceOf.size(); ++i)
        if (sourceOf[i] >= 0 && size_t(sourceOf[i]) < beforeSize)
            out[size_t(sourceOf[i])] = int(i);
    return out;
}

UndoRecord undoEntry(QString label, UndoScope scope, UndoOp undo, UndoOp redo)
{
    UndoRecord r;
    r.label = std::move(label);
    r.scope = std::move(scope);
    r.undo = std::move(undo);
    r.redo = std::move(redo);
    return r;
}

// Gives undo labels a word to show when the implant has no name.
QString implantWord(const QString &name, const QString &word) { return name.isEmpty() ? word : name; }

} // namespace

ListIo vaultListIo()
{
    // Binds the list operations to the vault's database functions. The functions for step cloud
    // keys and for remapping step pictures are not set here; commitSteps and moveStepPictures test
    // for them before use.
    ListIo io;
    io.upsertSteps = db::upsertSteps;
    io.addInstrumentToProcedure = [](const QString &p, const QString &s, const QString &name) {
        return db::addInstrumentToProcedure(p, s, name);
    };
    io.updateInstrumentInProcedure = db::updateInstrumentInProcedure;
    io.deleteInstrumentFromProcedure = db::deleteInstrumentFromProcedure;
    io.addImplant = db::addImplant;
    io.updateImplant = db::updateImplant;
    io.deleteImplant = db::deleteImplant;
    io.insertInstrumentInProcedure = db::insertInstrumentInProcedure;
    io.insertImplant = db::insertImplant;
    io.updateMediaMeta = db::updateMediaMeta;
    return io;
}

// Identifies a step by its text and comment. A JSON array quotes both parts, so no text can run
// into the comment and make two different steps look alike. Flags and the step number are left
// out: highlighting or moving a step keeps its key.
QString stepContentKey(const ProcedureStep &step)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonArray{step.step_text, step.comment}).toJson(QJsonDocument::Compact));
}

QStringList stepContentKeys(const List<ProcedureStep> &list)
{
    QStringList out;
    for (const auto &s : *list)
        out << stepContentKey(*s);
    return out;
}

// Finds an item again by content, or returns -1 where a guess would be needed. A lone match is
// refused when the list has changed and the editor saw that content more than once, since the copy
// it held may be the one that went. With several matches the index counts only if the list is
// unchanged. Seen A, B and now B, A gives 1 for A; seen A, A and now a single A gives -1.
int locateItemByContent(const QStringList &keys, int index, const QString &key, const QStringList &seenKeys)
{
    const qsizetype count = keys.count(key);
    if (count == 1) {
        if (seenKeys != keys && seenKeys.count(key) > 1)
            return -1;
        return int(keys.indexOf(key));
    }
    if (count > 1 && index >= 0 && index < keys.size() && keys[index] == key && seenKeys == keys)
        return index;
    return -1;
}

int locateItem(const QStringList &ids, const QStringList &keys, const QString &id, int index, const QString &key,
               const QStringList &seenKeys)
{
    // An id settles the matter: the item must still be there and still have the content seen. If
    // it is gone or changed the answer is -1, with no second try by content.
    if (!id.isEmpty()) {
        const qsizetype at = ids.indexOf(id);
        return at >= 0 && at < keys.size() && keys[at] == key ? int(at) : -1;
    }
    return locateItemByContent(keys, index, key, seenKeys);
}

// ---- Common ---------------------------------------------------------------------------------------

std::optional<ListActions::Card> ListActions::openCard() const
{
    // Tells which card is selected, not whether it may be edited. Its content and write access are
    // checked separately, by refuseUnlessWritable or in commitSteps.
    const auto st = s_.snapshot();
    if (!st->selectedProcId || !st->activeSurgeonId)
        return std::nullopt;
    return Card{*st->selectedProcId, *st->activeSurgeonId};
}

// True means the edit may go on. Otherwise the refusal has already been passed to the card store,
// so the caller just returns.
bool ListActions::refuseUnlessWritable(const Card &card, const std::vector<CardSlice> &slices)
{
    if (s_.card.cardWritable(card.procId, card.surgeonId, slices))
        return true;
    s_.card.refuseCardWrite(card.procId, card.surgeonId);
    return false;
}

void ListActions::onCard(const QString &procId, const QString &surgeonId, const std::function<void()> &fn)
{
    // Guards undo and redo. The edit methods act on whichever card is open, so a step taken back
    // while another card is shown would change the wrong one. Selection alone is not enough: the
    // store must also hold this card's content.
    const auto st = s_.snapshot();
    if (st->selectedProcId != procId || st->activeSurgeonId != surgeonId ||
        !s_.card.isContent(keys::vaultTag(*st), procId, surgeonId))
        throw bc::Error(kNoLongerOpen);
    fn();
}

void ListActions::onWritableCard(const QString &procId, const QString &surgeonId, CardSlice slice,
                                 const std::function<void()> &fn)
{
    // The open card is checked first, so that a card no longer shown gets that message and not the
    // refusal text. A refusal is thrown because the undo closures ignore the result of the edit
    // they call.
    onCard(procId, surgeonId, [&] {
        if (!s_.card.cardWritable(procId, surgeonId, {slice}))
            throw bc::Error(s_.card.refusalText(procId, surgeonId));
        fn();
    });
}

// Runs a write to one slice of the open card under the card store's tracking. A failure is logged,
// reported and thrown on, so fn must not report it again. fn receives isStillOpen to learn, after
// its write, whether the card may still be updated in the store.
void ListActions::cardListWrite(CardSlice slice, const std::function<void(const std::function<bool()> &)> &fn)
{
    s_.card.trackOpenCardWrite({slice}, [&](const std::function<bool()> &isStillOpen, const OpenCardWrite &) {
        try {
            fn(isStillOpen);
        } catch (...) {
            const auto error = std::current_exception();
            log::warn("Bramblecrest", sliceName(slice) + QStringLiteral(" not saved: ") + errorText(error));
            // A card removed elsewhere is reported as an unsaved change, not as a failed save.
            if (errorCode(error) == QStringLiteral("removed_elsewhere"))
                s_.card.reportUnsavedElsewhere(errorText(error));
            else
                s_.card.reportSaveError(error);
            throw;
        }
    });
}

void ListActions::queue(int epoch, const QString &entity, const QString &op, const QJsonObject &payload,
                        const QString &outboxKey)
{
    // The epoch passed in was read before the write. If it differs now, the vault was changed in
    // between and the push is dropped with a log line.
    if (epoch != s_.epoch()) {
        log::warn("Bramblecrest", entity + QStringLiteral(" push dropped: the vault changed while it was saving."));
        return;
    }
    // Held until the function returns, so it covers the enqueue below.
    const auto queueing = s_.pushes().enqueueing(outboxKey);
    try {
        s_.ports.outbox->enqueue(entity, op, payload);
    } catch (...) {
        // Written to the vault but not queued: the card's next push carries the whole list.
        log::warn("Bramblecrest", entity + QStringLiteral(" not queued for the cloud: ") + errorText(std::current_exception()));
        // Reported but not thrown: the vault write already stands, and the caller must still go on
        // to record its undo entry.
        s_.card.reportSaveError(std::current_exception());
    }
}

void ListActions::queueItems(int epoch, const Card &card, const QString &entity, const QString &listName,
                             const QJsonArray &wholeList, bool itemsMode, QJsonArray ops)
{
    // Without a user there is nobody to push for, and the change stays in the vault.
    const OptText userId = s_.userId();
    if (!userId)
        return;
    QJsonObject payload{{QStringLiteral("userId"), *userId},
                        {QStringLiteral("procedureId"), card.procId},
                        {QStringLiteral("surgeonId"), card.surgeonId}};
    const QString outboxKey = outboxKeyOf(entity, card.procId, card.surgeonId);
    // Items mode needs a cloud id on the rows. Otherwise the whole list goes out as one push and
    // the operations are ignored.
    if (!itemsMode) {
        payload.insert(listName, wholeList);
        queue(epoch, entity, QStringLiteral("push"), payload, outboxKey);
        return;
    }
    QJsonArray kept;
    // A patch whose fields are empty changes nothing and is dropped. This happens when the edited
    // fields are not among kItemColumns. If no operation is left, nothing is queued.
    for (const QJsonValue &op : ops) {
        const QJsonObject o = op.toObject();
        if (o.value(QStringLiteral("op")).toString() == QStringLiteral("patch") &&
            o.value(QStringLiteral("fields")).toObject().isEmpty())
            continue;
        kept.append(o);
    }
    if (kept.isEmpty())
        return;
    payload.insert(QStringLiteral("ops"), kept);
    queue(epoch, entity, QStringLiteral("items"), payload, outboxKey);
}

// ---- Steps ----------------------------------------------------------------------------------------

qint64 ListActions::stepEditMark() const { return s_.lists().stepEditSeq; }

bool ListActions::stepsUnsavedOnOpenCard() const
{
    // Two things must hold: the unsaved record belongs to the open card of the open vault, and the
    // list shown is still the one that failed to save.
    const auto &rec = s_.lists().unsavedSteps;
    const auto st = s_.snapshot();
    if (!rec || !st->selectedProcId)
        return false;
    return rec->key == keys::cardReadKey(keys::vaultTag(*st), *st->selectedProcId, st->activeSurgeonId) &&
           st->steps == rec->list;
}

bool ListActions::retryUnsavedSteps()
{
    // Tries again to write steps whose save failed. Returns false without writing when there is no
    // such record for the open card, when a steps write is already under way, or when the card may
    // not be written. A failure of the new write is thrown.
    const auto card = openCard();
    if (!card || !s_.lists().unsavedSteps)
        return false;
    const auto st = s_.snapshot();
    const QString vault = keys::vaultTag(*st);
    // A copy, because commitSteps may reset or replace the record in the book while this list is
    // still needed.
    const UnsavedSteps rec = *s_.lists().unsavedSteps;
    if (rec.key != keys::cardReadKey(vault, card->procId, card->surgeonId))
        return false;
    // The write under way will settle the record itself when it ends, so the record is left as it
    // is.
    if (s_.book().writingSlices.contains(keys::sliceKey(vault, card->procId, card->surgeonId, CardSlice::Steps)))
        return false;
    // The card has moved on from the unsaved list, so writing it now would undo what is shown. The
    // record is dropped.
    if (st->steps != rec.list || !s_.card.isContent(vault, card->procId, card->surgeonId)) {
        s_.lists().unsavedSteps.reset();
        return false;
    }
    if (!s_.card.cardWritable(card->procId, card->surgeonId, {CardSlice::Steps, CardSlice::Media}))
        return false;
    CommitStepsOptions o;
    // The list is passed as its own predecessor. commitSteps recognises it as the unsaved list and
    // takes the differences against the record's base, which is what the vault holds. No undo
    // entry is made, as this is no new edit.
    o.before = rec.list;
    o.sourceOf = identitySources(rec.list->size());
    o.label = QStringLiteral("Save steps");
    o.record = false;
    commitSteps(card->procId, card->surgeonId, rec.list, std::move(o));
    return true;
}

void ListActions::saveUnsavedStepsOfLeftCard(const QString &vault, const QString &procId, const OptText &surgeonId)
{
    // Nothing is done without a surgeon, or when the record belongs to another card or vault.
    auto &rec = s_.lists().unsavedSteps;
    if (!rec || !surgeonId || rec->key != keys::cardReadKey(vault, procId, surgeonId))
        return;
    // rec refers to the book's own record, so the list must be taken out before the reset clears
    // it.
    const List<ProcedureStep> list = rec->list;
    rec.reset();
    CommitStepsOptions o;
    o.before = list;
    o.sourceOf = identitySources(list->size());
    o.label = QStringLiteral("Save steps");
    o.record = false;
    try {
        commitSteps(procId, *surgeonId, list, std::move(o));
    } catch (...) {
        // Reported by the write; the card left keeps what its vault holds.
    }
    // A failed write can leave a new record if the card still counted as open. None is kept for a
    // card that is being left.
    s_.lists().unsavedSteps.reset();
}

bool ListActions::keepUnsavedStepsOverRead(const QString &readKey, const List<ProcedureStep> &shown,
                                            const QList<ProcedureStep> &read, OptText &report)
{
    // Decides what happens to unsaved steps when the card is read again. True means the shown
    // steps may stay, because the vault still holds the base they were edited from. Otherwise the
    // record is dropped, and if the read was of the same card the report says that the change was
    // lost. If the shown list is not the unsaved one, the record is left alone.
    auto &rec = s_.lists().unsavedSteps;
    if (!rec || shown != rec->list)
        return false;
    // Step numbers and cloud columns are left out of the comparison, so a read that differs in
    // those alone does not count as a change from elsewhere.
    auto sameContent = [](const ProcedureStep &a, const ProcedureStep &b) {
        return a.step_text == b.step_text && a.comment == b.comment && a.is_critical == b.is_critical &&
               a.is_highlighted == b.is_highlighted;
    };
    const auto &base = *rec->base;
    // The sizes must be compared first: std::equal takes no end for the read list and would run
    // past it if it were shorter.
    const bool unchanged = rec->key == readKey && size_t(read.size()) == base.size() &&
                           std::equal(base.begin(), base.end(), read.begin(),
                                      [&](const auto &b, const ProcedureStep &r) { return sameContent(*b, r); });
    if (unchanged)
        return true;
    if (rec->key == readKey)
        report = QStringLiteral("An unsaved step change was not saved: the steps were changed on another device.");
    rec.reset();
    return false;
}

QList<db::MediaItem> ListActions::stepPicturesFor(const QString &procId, const QString &surgeonId) const
{
    // Takes the pictures from the store when it holds this card, and reads the vault otherwise. A
    // failed read is logged and gives an empty list, so the steps commit goes on without moving
    // pictures.
    QList<db::MediaItem> all;
    const auto st = s_.snapshot();
    if (st->selectedProcId == procId && st->activeSurgeonId == surgeonId &&
        s_.card.isContent(keys::vaultTag(*st), procId, surgeonId)) {
        for (const auto &m : *st->media)
            all << *m;
    } else {
        try {
            all = s_.ports.cardIo.getMediaForProcedure(procId, surgeonId);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("step pictures not read: ") + errorText(std::current_exception()));
        }
    }
    QList<db::MediaItem> out;
    // The list may hold other media, so the procedure, the surgeon and the "stepimg_" prefix are
    // checked on each item.
    for (const auto &m : all)
        if (m.procedure_id == procId && m.surgeon_id == surgeonId && m.context.startsWith(QStringLiteral("stepimg_")))
            out << m;
    return out;
}

namespace {

// Copies the records into plain rows, the form that the ListIo functions take.
QList<ProcedureStep> stepRows(const List<ProcedureStep> &list)
{
    QList<ProcedureStep> out;
    for (const auto &s : *list)
        out << *s;
    return out;
}

// Each step's source carried one base further back: earlier holds, per step of the base, its index
// in the earlier base (-1: new).
std::vector<int> throughSources(std::vector<int> sourceOf, const std::vector<int> &earlier)
{
    // With the sources 1, 0, -1 and the earlier sources 0, -1 the result is -1, 0, -1: the first
    // step came from one that was itself new in the earlier edit. An index beyond the earlier list
    // also gives -1.
    for (int &src : sourceOf)
        src = src >= 0 && size_t(src) < earlier.size() ? earlier[size_t(src)] : -1;
    return sourceOf;
}

// The list numbered from 1. With cloud keys the steps are given theirs; without, they lose the cloud
// columns. Steps that come out the same keep their records.
List<ProcedureStep> numberedSteps(const ListIo &io, const QString &part, const List<ProcedureStep> &list,
                                  const QList<ProcedureStep> &beforeRows, bool cloudKeys)
{
    QList<ProcedureStep> edited;
    for (size_t i = 0; i < list->size(); ++i) {
        ProcedureStep s = *(*list)[i];
        // The position in the list decides the number; a number that the step brought along is
        // overwritten.
        s.step_number = qint64(i) + 1;
        if (!cloudKeys) {
            s.cloud_id.reset();
            s.cloud_order.reset();
        }
        edited << s;
    }
    if (cloudKeys)
        edited = io.assignStepCloudKeys(beforeRows, edited, part);
    std::vector<Rec<ProcedureStep>> renumbered;
    renumbered.reserve(size_t(edited.size()));
    for (qsizetype i = 0; i < edited.size(); ++i) {
        // A step that comes out equal keeps its record, so reorderSteps can later match it by
        // identity. The size test guards the index in case the key assignment returns more rows
        // than it was given.
        const bool same = size_t(i) < list->size() && edited[i] == *(*list)[size_t(i)];
        renumbered.push_back(same ? (*list)[size_t(i)] : makeRec(edited[i]));
    }
    return makeList(std::move(renumbered));
}

} // namespace

// One steps commit: what it writes and how far its write got.
struct ListActions::StepsWrite {
    QString procId;
    QString surgeonId;
    // The steps the edit started from. They may themselves be unsaved, and then differ from what
    // the vault holds.
    QList<ProcedureStep> beforeRows;
    bool cloudKeys = false;
    List<ProcedureStep> next;
    QList<ProcedureStep> rows; // of next
    bool open = false;         // the card is the open one
    // The epoch at the start of the commit, compared again before the steps after the write that
    // touch the store or the cloud.
    int epoch = 0;
    QString key; // card read key
    // Orders the commits: one that succeeds clears an unsaved record only if that record has a
    // lower number.
    qint64 seq = 0;
    // These three flags tell stepsWriteFailed whether the store was given steps that the vault
    // lacks: shown, but neither written nor rolled back.
    bool shown = false;
    bool written = false;
    bool rolledBack = false;
    QJsonArray itemOps;
};

// Shows the steps on the open card and writes them to the vault; a failed write takes the shown
// steps back while they are still the ones shown.
void ListActions::writeSteps(StepsWrite &w, const CommitStepsOptions &o)
{
    const ListIo &io = s_.ports.listIo;
    // The list is shown before the write is tried, which is why the catch below has to take it
    // back.
    if (w.open) {
        s_.store.set([&](StoreState &n) { n.steps = w.next; });
        w.shown = true;
    }
    try {
        if (w.cloudKeys) {
            // Thrown into the catch below, where the changed epoch also stops the rollback, so the
            // store of the vault now open is left alone.
            if (s_.epoch() != w.epoch)
                throw bc::Error(QStringLiteral("vault switched, not written"));
            // Operations against what the vault holds: the base of unsaved steps still shown.
            const auto &rec = s_.lists().unsavedSteps;
            // Say step A was edited to B and that save failed, and B is now edited to C. The cloud
            // has not heard of B, so the operations must lead from A to C and not from B to C. The
            // base must have cloud keys for this, or the list before is used.
            const bool fromUnsaved =
                rec && rec->key == w.key && rec->list == o.before && io.stepsHaveCloudKeys(stepRows(rec->base));
            w.itemOps = io.diffStepItems(fromUnsaved ? stepRows(rec->base) : w.beforeRows, w.rows);
        }
        // The first option is true when the list had steps before this edit, the same value that
        // the push sends as allowEmpty.
        io.upsertSteps(w.procId, w.surgeonId, w.rows, db::UpsertStepsOptions{!o.before->empty(), w.cloudKeys});
        w.written = true;
    } catch (...) {
        // Rolls back only if the same vault, card and list are still in the store. Otherwise a
        // later edit or another card would be overwritten with the old steps.
        const auto now = s_.snapshot();
        if (w.shown && s_.epoch() == w.epoch && now->steps == w.next && now->selectedProcId == w.procId &&
            now->activeSurgeonId == w.surgeonId) {
            s_.store.set([&](StoreState &n) { n.steps = o.before; });
            w.rolledBack = true;
        }
        throw;
    }
}

// A failed steps write is reported; steps still shown but not written are kept as unsaved.
void ListActions::stepsWriteFailed(const std::exception_ptr &error, const StepsWrite &w, const CommitStepsOptions &o)
{
    // Called from the catch in commitSteps, which throws the error on afterwards. It reports the
    // failure and decides whether the steps are remembered for a retry.
    const QString code = errorCode(error);
    const QString text = errorText(error);
    log::warn("Bramblecrest", QStringLiteral("steps not saved: ") + text);
    auto &book = s_.lists();
    const bool sameEpoch = s_.epoch() == w.epoch;
    if (code == QStringLiteral("removed_elsewhere") || code == QStringLiteral("changed_elsewhere")) {
        // A removed card can no longer take a save, so its earlier unsaved steps are forgotten as
        // well.
        if (code == QStringLiteral("removed_elsewhere") && book.unsavedSteps && book.unsavedSteps->key == w.key)
            book.unsavedSteps.reset();
        s_.card.reportUnsavedElsewhere(text);
        const auto now = s_.snapshot();
        // The vault holds something else than the store shows, so steps and media are read again,
        // provided the card is still the open one.
        if (sameEpoch && now->selectedProcId == w.procId && now->activeSurgeonId == w.surgeonId)
            s_.card.refreshOpenCard(w.procId, w.surgeonId,
                                     LoadOptions{.only = std::vector<CardSlice>{CardSlice::Steps, CardSlice::Media}});
    } else {
        s_.card.reportSaveError(error);
    }
    // A record is kept when the list was shown, was neither written nor taken back, and the vault
    // is still the same one.
    if (code != QStringLiteral("removed_elsewhere") && w.shown && !w.written && !w.rolledBack && s_.epoch() == w.epoch) {
        UnsavedSteps rec{w.key, w.seq, w.next, o.before, o.sourceOf};
        const auto &prev = book.unsavedSteps;
        // This edit started from steps that were unsaved themselves. The vault still holds the
        // older base, so the new record keeps that base and carries its sources back to it. If A
        // became B and then C, both unsaved, the record says C from A.
        if (prev && prev->key == w.key && prev->list == o.before) {
            rec.base = prev->base;
            rec.sourceOf = throughSources(std::move(rec.sourceOf), prev->sourceOf);
        }
        book.unsavedSteps = std::move(rec);
    }
}

// Sends the written steps to the cloud: as item operations with cloud keys, else the list whole.
void ListActions::queueStepsPush(const StepsWrite &w, bool allowEmpty)
{
    const OptText userId = s_.userId();
    // With cloud keys an empty set of operations means the cloud has nothing to learn, and no
    // entry is queued. Without a user neither form is sent.
    if (userId && w.cloudKeys) {
        if (!w.itemOps.isEmpty())
            queue(w.epoch, kStepsEntity, QStringLiteral("items"),
                  {{QStringLiteral("userId"), *userId},
                   {QStringLiteral("procedureId"), w.procId},
                   {QStringLiteral("surgeonId"), w.surgeonId},
                   {QStringLiteral("ops"), w.itemOps}},
                  outboxKeyOf(kStepsEntity, w.procId, w.surgeonId));
    } else if (userId) {
        // allowEmpty is true when the list had steps before, so a list that was just emptied
        // arrives with it set. commitSteps has already returned if the list was empty both before
        // and after.
        QJsonArray steps;
        for (const auto &s : *w.next)
            steps.append(stepJson(*s));
        queue(w.epoch, kStepsEntity, QStringLiteral("push"),
              {{QStringLiteral("userId"), *userId},
               {QStringLiteral("procedureId"), w.procId},
               {QStringLiteral("surgeonId"), w.surgeonId},
               {QStringLiteral("steps"), steps},
               {QStringLiteral("allowEmpty"), allowEmpty}},
              outboxKeyOf(kStepsEntity, w.procId, w.surgeonId));
    }
}

// Undo and redo commit the other list, with the pictures moved back or again.
void ListActions::recordStepsUndo(const QString &procId, const QString &surgeonId, const CommitStepsOptions &o,
                                  const List<ProcedureStep> &next, const std::vector<PictureMove> &moved)
{
    // The moves are undone last first, with from and to exchanged: a picture moved from X to Y is
    // moved from Y to X.
    std::vector<PictureMove> reversed;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        reversed.push_back(PictureMove{it->id, it->to, it->from});
    // The closures run much later, so they keep their own copies of the lists, sources and label
    // and read none of them from the options.
    const List<ProcedureStep> before = o.before;
    const std::vector<int> inverse = invertSources(o.sourceOf, before->size());
    const std::vector<int> sources = o.sourceOf;
    const QString label = o.label;
    // Commits one list over the other, with recording off so that undoing adds no new entry. A
    // refusal comes back as false and is turned into an error here, so the history does not take
    // it for done.
    auto commitOrThrow = [this, procId, surgeonId](const List<ProcedureStep> &to, const List<ProcedureStep> &from,
                                                   const std::vector<int> &src, const QString &label,
                                                   const std::vector<PictureMove> &moves) {
        onCard(procId, surgeonId, [&] {
            CommitStepsOptions back;
            back.before = from;
            back.sourceOf = src;
            back.label = label;
            back.record = false;
            back.pictureMoves = moves;
            if (!commitSteps(procId, surgeonId, to, std::move(back)))
                throw bc::Error(s_.card.refusalText(procId, surgeonId));
        });
    };
    // Undo goes from next to before with the inverted sources and reversed moves; redo goes from
    // before to next with the original ones.
    s_.history().record(undoEntry(
        label, cardScope(procId, surgeonId),
        [commitOrThrow, before, next, inverse, label, reversed] { commitOrThrow(before, next, inverse, label, reversed); },
        [commitOrThrow, before, next, sources, label, moved] { commitOrThrow(next, before, sources, label, moved); }));
}

bool ListActions::commitSteps(const QString &procId, const QString &surgeonId, const List<ProcedureStep> &list,
                               CommitStepsOptions o)
{
    // A null list counts as empty, so the code below can read o.before without a test.
    if (!o.before)
        o.before = emptyList<ProcedureStep>();
    const ListIo &io = s_.ports.listIo;
    StepsWrite w;
    w.procId = procId;
    w.surgeonId = surgeonId;
    w.beforeRows = stepRows(o.before);
    // A list whose steps all carry cloud keys is sent as item operations; any other is pushed whole
    // and loses its cloud columns.
    w.cloudKeys = io.stepsHaveCloudKeys && io.assignStepCloudKeys && io.diffStepItems && !w.beforeRows.isEmpty() &&
                  io.stepsHaveCloudKeys(w.beforeRows);
    // From here on the numbered list is used, not the one passed in: its steps count from 1 and
    // have their cloud keys assigned or cleared.
    w.next = numberedSteps(io, cardPart(procId, surgeonId), list, w.beforeRows, w.cloudKeys);
    // Nothing before and nothing after counts as saved, with no write, push or undo entry.
    if (w.next->empty() && o.before->empty())
        return true;

    const auto st = s_.snapshot();
    const QString vault = keys::vaultTag(*st);
    // The card counts as open only when it is selected and the store holds its content. This
    // decides whether the steps are shown and which checks apply.
    w.open = st->selectedProcId == procId && st->activeSurgeonId == surgeonId && s_.card.isContent(vault, procId, surgeonId);
    // Three cases are refused: an edit to be recorded for undo whose card is not open, an open
    // card whose steps or media may not be written, and a card not open that was removed
    // elsewhere. Media is checked too because pictures move with their steps.
    if ((o.record && !w.open) ||
        (w.open && !s_.card.cardWritable(procId, surgeonId, {CardSlice::Steps, CardSlice::Media})) ||
        (!w.open && s_.card.isRemovedElsewhere(vault, procId, surgeonId)))
        return s_.card.refuseCardWrite(procId, surgeonId);

    // Read before the write, so that a change of vault during it can be noticed afterwards.
    w.epoch = s_.epoch();
    w.key = keys::cardReadKey(vault, procId, surgeonId);
    w.seq = ++s_.lists().writeSeq;
    w.rows = stepRows(w.next);
    // The pictures follow from what the vault held: the base of unsaved steps this edit started from.
    List<ProcedureStep> pictureBase = o.before;
    // The pictures in the vault still sit where the base had them, so both the base and the
    // sources go back to it when this edit started from unsaved steps.
    std::vector<int> pictureSources = o.sourceOf;
    if (const auto &rec = s_.lists().unsavedSteps; rec && rec->key == w.key && rec->list == o.before) {
        pictureBase = rec->base;
        pictureSources = throughSources(std::move(pictureSources), rec->sourceOf);
    }

    try {
        // For the open card the write is tracked for both slices, as the step pictures may change
        // with it. A card already left is written directly.
        if (w.open)
            s_.card.trackOpenCardWrite({CardSlice::Steps, CardSlice::Media},
                                        [&](const std::function<bool()> &, const OpenCardWrite &) { writeSteps(w, o); });
        else
            writeSteps(w, o);
    } catch (...) {
        stepsWriteFailed(std::current_exception(), w, o);
        throw;
    }

    auto &book = s_.lists();
    // This write replaces an older failed one of the same card. A record with a higher number
    // belongs to a later edit and stays.
    if (book.unsavedSteps && book.unsavedSteps->key == w.key && book.unsavedSteps->seq < w.seq)
        book.unsavedSteps.reset();
    // The steps are in the vault they were meant for, so this is a success, but the push, the
    // pictures and the undo entry would now meet another vault.
    if (s_.epoch() != w.epoch)
        return true;
    // The card was not open at the start but may have been opened during the write. The store then
    // gets the steps just written.
    if (!w.open) {
        const auto now = s_.snapshot();
        if (now->selectedProcId == procId && now->activeSurgeonId == surgeonId &&
            s_.card.isContent(keys::vaultTag(*now), procId, surgeonId))
            s_.store.set([&](StoreState &n) { n.steps = w.next; });
    }
    queueStepsPush(w, !o.before->empty());

    // Done after the steps are written, so a failed commit leaves the pictures where they were.
    // The moves that succeeded are returned, and the undo entry reverses just those.
    const std::vector<PictureMove> moved =
        moveStepPictures(procId, surgeonId, w.epoch, o.pictureMoves, pictureBase, w.next, pictureSources);
    if (o.record)
        recordStepsUndo(procId, surgeonId, o, w.next, moved);
    if (o.announce)
        s_.undo.announceUndoable(*o.announce);
    return true;
}

std::vector<PictureMove> ListActions::moveStepPictures(const QString &procId, const QString &surgeonId, int epoch,
                                                       const std::vector<PictureMove> &given,
                                                       const List<ProcedureStep> &before, const List<ProcedureStep> &after,
                                                       const std::vector<int> &sourceOf)
{
    // Without a way to write media, or with neither given moves nor a remapping function, there is
    // nothing to do.
    const ListIo &io = s_.ports.listIo;
    if (!io.updateMediaMeta || (given.empty() && !io.remapStepPictures))
        return {};
    const QList<db::MediaItem> pictures = stepPicturesFor(procId, surgeonId);
    std::vector<PictureMove> moves;
    QSet<qint64> taken;
    // Moves given by an undo or redo come first and are used as they stand, but only if the
    // picture still has the context it would leave. One that was deleted or moved since is passed
    // over.
    for (const PictureMove &m : given) {
        const bool stillThere = std::any_of(pictures.begin(), pictures.end(),
                                            [&](const db::MediaItem &p) { return p.id == m.id && p.context == m.from; });
        if (stillThere) {
            moves.push_back(m);
            // Keeps the picture out of the remapping below, so that it is not moved twice.
            taken.insert(m.id);
        }
    }
    if (io.remapStepPictures) {
        QList<db::MediaItem> others;
        for (const auto &p : pictures)
            if (!taken.contains(p.id))
                others << p;
        QList<ProcedureStep> b, a;
        for (const auto &st : *before)
            b << *st;
        for (const auto &st : *after)
            a << *st;
        // The pictures not covered by a given move follow their steps: the function gets both
        // lists and, for each new step, the index it came from.
        for (const PictureMove &m : io.remapStepPictures(others, b, a, sourceOf))
            moves.push_back(m);
    }
    std::vector<PictureMove> done;
    for (const PictureMove &m : moves) {
        // A change of vault stops the rest, since the media ids belong to the vault that was open
        // before.
        if (s_.epoch() != epoch)
            break;
        // Each picture is written by itself. A failure is logged and the others still move, as the
        // steps are already saved.
        try {
            io.updateMediaMeta(m.id, {{QStringLiteral("context"), m.to}});
            done.push_back(m);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("step picture not moved: ") + errorText(std::current_exception()));
        }
    }
    // Media alone is read again, and only if something moved and the card is still the one shown.
    if (!done.empty() && s_.epoch() == epoch) {
        const auto now = s_.snapshot();
        if (now->selectedProcId == procId && now->activeSurgeonId == surgeonId &&
            s_.card.isContent(keys::vaultTag(*now), procId, surgeonId))
            s_.card.refreshOpenCard(procId, surgeonId, LoadOptions{.only = std::vector<CardSlice>{CardSlice::Media}});
    }
    return done;
}

bool ListActions::addStep(const QString &text)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    // The list in the store is shared and not changed in place: the edit builds a new vector that
    // reuses the records, and cur serves as the list before.
    const List<ProcedureStep> cur = s_.state().steps;
    std::vector<Rec<ProcedureStep>> items(cur->begin(), cur->end());
    ProcedureStep step;
    step.step_text = text;
    items.push_back(makeRec(step));
    std::vector<int> src = identitySources(cur->size());
    // The added step has no source, so -1 stands at its place, in line with the list of items.
    src.push_back(-1);
    CommitStepsOptions o;
    o.before = cur;
    o.sourceOf = std::move(src);
    o.label = QStringLiteral("Add step %1").arg(items.size());
    return commitSteps(card->procId, card->surgeonId, makeList(std::move(items)), std::move(o));
}

bool ListActions::insertStep(int index, const QString &text)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    const List<ProcedureStep> cur = s_.state().steps;
    // An index out of range goes to the nearer end: 9 in a list of three becomes 3, which appends,
    // and -2 becomes 0.
    const int at = std::clamp(index, 0, int(cur->size()));
    std::vector<Rec<ProcedureStep>> items(cur->begin(), cur->end());
    ProcedureStep step;
    step.step_text = text;
    items.insert(items.begin() + at, makeRec(step));
    std::vector<int> src = identitySources(cur->size());
    // The sources must get their -1 at the same place as the items. Inserting at 1 in a list of
    // three gives 0, -1, 1, 2.
    src.insert(src.begin() + at, -1);
    CommitStepsOptions o;
    o.before = cur;
    o.sourceOf = std::move(src);
    o.label = QStringLiteral("Add step %1").arg(at + 1);
    return commitSteps(card->procId, card->surgeonId, makeList(std::move(items)), std::move(o));
}

bool ListActions::deleteStep(int index)
{
    const auto card = openCard();
    const List<ProcedureStep> cur = s_.state().steps;
    // An index outside the list returns false with no message, before the card is looked at.
    if (index < 0 || index >= int(cur->size()))
        return false;
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    std::vector<Rec<ProcedureStep>> items(cur->begin(), cur->end());
    items.erase(items.begin() + index);
    std::vector<int> src = identitySources(cur->size());
    // Erased at the same index as the step, so the steps behind it still point to their old
    // places. Deleting index 1 of three leaves 0, 2.
    src.erase(src.begin() + index);
    CommitStepsOptions o;
    o.before = cur;
    o.sourceOf = std::move(src);
    o.label = QStringLiteral("Delete step %1").arg(index + 1);
    o.announce = QStringLiteral("Step %1 deleted").arg(index + 1);
    return commitSteps(card->procId, card->surgeonId, makeList(std::move(items)), std::move(o));
}

namespace {

// The edits made after since.
std::vector<const StepEdit *> editsAfter(const StepEditHistory &history, qint64 since)
{
    // The pointers lead into the history's own entries, so they must not be used after the history
    // changes. updateStep finds its step before it notes the new edit.
    std::vector<const StepEdit *> newer;
    for (const StepEdit &e : history.entries)
        if (e.seq > since)
            newer.push_back(&e);
    return newer;
}

// Several steps held the text seen: only a history that turns the list seen into the current one
// edit by edit tells which one the editor held.
int replayedStepIndex(const std::vector<const StepEdit *> &newer, int index, const QString &key,
                      const QStringList &seenKeys, const QStringList &curKeys)
{
    // The index may be used as it is, because edits change a step without moving it. Seen A, A at
    // index 1, then the first became B: the one edit leads from A, A to B, A, which is the list
    // now, so index 1 still holds.
    bool replayed = index >= 0 && index < seenKeys.size() && seenKeys[index] == key;
    QStringList running = seenKeys;
    for (const StepEdit *e : newer) {
        // A gap in the chain, such as a reorder or an entry already dropped from the history,
        // means that the edits no longer explain the list.
        if (!replayed || e->before != running) {
            replayed = false;
            break;
        }
        running = e->after;
    }
    return replayed && running == curKeys ? index : -1;
}

// One step held the text seen: its later edits are followed to its text now, unless an edit of a
// text several steps held loses it.
int followedStepIndex(const std::vector<const StepEdit *> &newer, int index, const ProcedureStep &seen,
                      const QString &key, const QStringList &curKeys)
{
    // Replays the edits on a copy of the step seen. Text A edited to B and then to C ends with the
    // key of C, which is then looked up in the list.
    ProcedureStep followed = seen;
    QString running = key;
    for (const StepEdit *e : newer) {
        // The edit started from other content, so it belongs to another step.
        if (e->from != running)
            continue;
        // When this edit was made several steps held the content, so it cannot be told whether it
        // changed the step the editor held.
        if (!e->unique)
            return -1;
        followed = withStepFields(followed, e->fields);
        running = stepContentKey(followed);
    }
    // The current list is passed as the list seen as well, so if several steps now hold the
    // content, the index decides, provided it points to one of them.
    return locateItemByContent(curKeys, index, running, curKeys);
}

// The index now of the step the editor saw at index (-1: not found).
int locateExpectedStep(const ListBook &book, const QString &cardKey, int index, const StepExpectation &expect,
                       const QStringList &curKeys)
{
    const QString key = stepContentKey(expect.step);
    const QStringList seenKeys = stepContentKeys(expect.list ? expect.list : emptyList<ProcedureStep>());
    // Content is tried first. The history is asked only if that fails, and only if it belongs to
    // this card and the editor gave the mark from which its edits count.
    const int at = locateItemByContent(curKeys, index, key, seenKeys);
    const bool haveHistory = book.stepEdits && book.stepEdits->key == cardKey && expect.since;
    if (at >= 0 || !haveHistory)
        return at;
    const std::vector<const StepEdit *> newer = editsAfter(*book.stepEdits, *expect.since);
    if (seenKeys.count(key) > 1)
        return replayedStepIndex(newer, index, key, seenKeys, curKeys);
    return followedStepIndex(newer, index, expect.step, key, curKeys);
}

// Tells whether an edit alters the step at all. Clearing a comment that is already empty, or
// setting a flag to the value it has, does not count.
bool changesStep(const ProcedureStep &old, const QJsonObject &fields)
{
    const QJsonObject oldJson{{QStringLiteral("step_text"), old.step_text},
                              {QStringLiteral("comment"), old.comment},
                              {QStringLiteral("is_highlighted"), old.is_highlighted},
                              {QStringLiteral("is_critical"), old.is_critical}};
    bool changed = false;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        changed = changed || !sameStepValue(it.value(), oldJson.value(it.key()));
    return changed;
}

// Keeps the edit in the card's step edit history (the last kLimit of them).
void noteStepEdit(ListBook &book, const QString &cardKey, const ProcedureStep &old, const QJsonObject &fields, int at,
                  const QStringList &curKeys, const List<ProcedureStep> &next)
{
    // The book keeps the history of one card. The first edit of another card replaces it, while
    // stepEditSeq counts on, so a mark taken earlier is not reached a second time.
    if (!book.stepEdits || book.stepEdits->key != cardKey)
        book.stepEdits = StepEditHistory{cardKey, {}};
    const QString from = stepContentKey(old);
    // The entry says whether a single step held the old content, for followedStepIndex, and holds
    // the keys of the list before and after, for replayedStepIndex.
    book.stepEdits->entries.push_back(
        StepEdit{++book.stepEditSeq, from, fields, curKeys.count(from) == 1, at, curKeys, stepContentKeys(next)});
    // The oldest entry goes first. An editor whose mark lies further back may then not be followed
    // any more and gets -1.
    if (book.stepEdits->entries.size() > size_t(StepEditHistory::kLimit))
        book.stepEdits->entries.erase(book.stepEdits->entries.begin());
}

QString stepEditLabel(const QJsonObject &fields, int n)
{
    // When several fields change, the first match names the edit: text before comment before
    // highlight. A change of is_critical alone is labelled as a plain change.
    if (fields.contains(QStringLiteral("step_text")))
        return QStringLiteral("Edit step %1").arg(n);
    if (fields.contains(QStringLiteral("comment")))
        return fields.value(QStringLiteral("comment")).toString().isEmpty()
                   ? QStringLiteral("Remove comment from step %1").arg(n)
                   : QStringLiteral("Edit comment on step %1").arg(n);
    if (fields.contains(QStringLiteral("is_highlighted")))
        return fields.value(QStringLiteral("is_highlighted")).toVariant().toBool()
                   ? QStringLiteral("Highlight step %1").arg(n)
                   : QStringLiteral("Remove highlight from step %1").arg(n);
    return QStringLiteral("Change step %1").arg(n);
}

} // namespace

bool ListActions::updateStep(int index, const QJsonObject &fields, const std::optional<StepExpectation> &expect)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    // One snapshot serves the list, its keys and the card key, so that they belong together.
    const auto st = s_.snapshot();
    const List<ProcedureStep> cur = st->steps;
    const QStringList curKeys = stepContentKeys(cur);
    const QString cardKey = keys::cardReadKey(keys::vaultTag(*st), card->procId, card->surgeonId);
    auto &book = s_.lists();
    int at = index;
    // With an expectation the index is only a hint: the step is found again by the content the
    // editor saw. If it cannot be told apart, the edit is refused with a notice so that it does
    // not land on another step.
    if (expect) {
        at = locateExpectedStep(book, cardKey, index, *expect, curKeys);
        if (at < 0) {
            s_.nav.setUploadNotice(kStepChangedWhileTyping);
            return false;
        }
    }
    // Without an expectation the index was taken as given, so it is checked here.
    if (at < 0 || at >= int(cur->size())) {
        log::warn("Bramblecrest", QStringLiteral("step %1 not edited: the card has no such step.").arg(index + 1));
        return false;
    }
    const ProcedureStep old = *(*cur)[size_t(at)];
    // Nothing to write, but an earlier save of these steps may have failed, so entering the same
    // text again retries it.
    if (!changesStep(old, fields)) {
        retryUnsavedSteps();
        return true;
    }

    std::vector<Rec<ProcedureStep>> items(cur->begin(), cur->end());
    // Only the edited step gets a new record; the others are shared with the old list.
    items[size_t(at)] = makeRec(withStepFields(old, fields));
    const List<ProcedureStep> next = makeList(std::move(items));
    noteStepEdit(book, cardKey, old, fields, at, curKeys, next);

    CommitStepsOptions o;
    o.before = cur;
    // An edit moves nothing, so each step comes from its own place and the pictures stay.
    o.sourceOf = identitySources(cur->size());
    o.label = stepEditLabel(fields, at + 1);
    return commitSteps(card->procId, card->surgeonId, next, std::move(o));
}

bool ListActions::reorderSteps(const List<ProcedureStep> &list, bool record)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    const List<ProcedureStep> cur = s_.state().steps;
    // The same records or equal steps in the same order need no commit and leave no undo entry.
    const bool same = list->size() == cur->size() &&
                      std::equal(list->begin(), list->end(), cur->begin(),
                                 [](const auto &a, const auto &b) { return a == b || *a == *b; });
    if (same)
        return true;
    // Finds for each step of the new list the one it came from, in two passes. The first matches
    // the record itself, the second the text among those left over. taken lets an old step serve
    // once, so two steps with the same text get different sources.
    std::vector<bool> taken(cur->size(), false);
    std::vector<int> src(list->size(), -1);
    for (size_t i = 0; i < list->size(); ++i)
        for (size_t j = 0; j < cur->size(); ++j)
            if (!taken[j] && (*cur)[j] == (*list)[i]) {
                taken[j] = true;
                src[i] = int(j);
                break;
            }
    // If the old list is A, B and the new one is B, A with A as a new record, the first pass gives
    // B the source 1 and this one gives A the source 0. A step whose text is also new stays at -1.
    for (size_t i = 0; i < list->size(); ++i) {
        if (src[i] >= 0)
            continue;
        for (size_t j = 0; j < cur->size(); ++j)
            if (!taken[j] && (*cur)[j]->step_text == (*list)[i]->step_text) {
                taken[j] = true;
                src[i] = int(j);
                break;
            }
    }
    // With equal sizes and a source for each step the list was only rearranged; otherwise steps
    // were added, dropped or rewritten, and the label says so.
    const bool moved = list->size() == cur->size() && std::none_of(src.begin(), src.end(), [](int s) { return s < 0; });
    CommitStepsOptions o;
    o.before = cur;
    o.sourceOf = std::move(src);
    o.label = moved ? QStringLiteral("Move step") : QStringLiteral("Replace steps");
    o.record = record;
    return commitSteps(card->procId, card->surgeonId, list, std::move(o));
}

// The fields an edit really changes: their values before (for undo) and after (for redo).
static std::pair<QJsonObject, QJsonObject> changedFields(const QJsonObject &before, const QJsonObject &fields)
{
    // If size goes from "4" to "5" and detail is passed unchanged, earlier holds size "4" and
    // newer holds size "5". Undo thus leaves alone the fields that the edit did not alter.
    QJsonObject earlier, newer;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        if (before.value(it.key()) != it.value()) {
            earlier.insert(it.key(), before.value(it.key()));
            newer.insert(it.key(), it.value());
        }
    return {earlier, newer};
}

// ---- Instruments ----------------------------------------------------------------------------------

QList<CardInstrument> ListActions::reReadInstruments(const Card &card, const std::function<bool()> &isStillOpen)
{
    // Read after the write, so the rows have the ids, order and cloud ids the vault gave them.
    // They are returned even if the card has been left, because the push needs them, but then the
    // store is not touched.
    const QList<CardInstrument> fresh = s_.ports.cardIo.getInstrumentsForProcedure(card.procId, card.surgeonId);
    if (!isStillOpen())
        return fresh;
    std::vector<CardInstrument> rows(fresh.begin(), fresh.end());
    s_.store.set([&](StoreState &n) {
        // Rows are matched by id and those unchanged are reused.
        n.instruments = reuseUnchanged(n.instruments, std::move(rows), [](const CardInstrument &i) { return QString::number(i.id); });
    });
    return fresh;
}

bool ListActions::addInstrument(const QString &name, bool record) { return linkInstrument(name, std::nullopt, record); }

// Links an instrument to the open card: by name at the end of the list, or (an undo or a redo) the
// library instrument of place back at its index, the place's id then mapped to the one linked.
bool ListActions::linkInstrument(const QString &name, const std::optional<ItemPlace> &place, bool record)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    if (!refuseUnlessWritable(*card, {CardSlice::Instruments}))
        return false;
    // Epoch and list are taken before the write, to be compared with what holds after it.
    const int epoch = s_.epoch();
    const auto before = s_.state().instruments;
    // If the name was on the card already, no undo entry is made: undoing would delete an
    // instrument that this call did not add.
    const bool already = std::any_of(before->begin(), before->end(), [&](const auto &i) { return i->name == name; });
    const ListIo &io = s_.ports.listIo;
    // The instrument may have got another id through an earlier undo or redo, so the place's id is
    // looked up in the history first.
    const qint64 placedId = place ? s_.history().resolveId(kInstrumentKind, place->id) : 0;
    // Without the insert function even an undo appends by name, and the instrument loses its old
    // place.
    const bool inserting = place && io.insertInstrumentInProcedure;
    std::optional<QString> cloudId;
    QList<CardInstrument> stored, fresh;
    cardListWrite(CardSlice::Instruments, [&](const std::function<bool()> &isStillOpen) {
        if (inserting) {
            // The items after the place move down one: their new places go to the cloud.
            stored = s_.ports.cardIo.getInstrumentsForProcedure(card->procId, card->surgeonId);
            cloudId = io.insertInstrumentInProcedure(card->procId, card->surgeonId, placedId, name, place->at);
        } else {
            cloudId = io.addInstrumentToProcedure(card->procId, card->surgeonId, name);
        }
        fresh = reReadInstruments(*card, isStillOpen);
    });
    QJsonArray whole, ops;
    // Both forms of the push are prepared; queueItems sends the operations if the rows have cloud
    // ids, and the whole list otherwise.
    for (const auto &i : fresh) {
        whole.append(instrumentJson(i));
        if (cloudId && i.cloud_id == cloudId)
            ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("add")},
                                   {QStringLiteral("id"), *cloudId},
                                   {QStringLiteral("row"), itemColumns(db::toJson(i))}});
    }
    if (cloudId)
        appendPlaceChanges(ops, stored, fresh);
    queueItems(epoch, *card, kInstrumentsEntity, QStringLiteral("instruments"), whole, allHaveCloudIds(fresh), ops);
    const qsizetype at = indexWhere(fresh, [&](const CardInstrument &i) { return i.name == name; });
    // Entries that still hold the earlier id find the instrument linked now.
    if (place && at >= 0)
        s_.history().remapId(kInstrumentKind, placedId, fresh[at].id);
    // The undo entry needs the same vault as before the write and a row to point to. Its undo
    // finds the instrument by name, its redo puts it back at the index it got here.
    if (record && epoch == s_.epoch() && !already && at >= 0) {
        const QString p = card->procId, sg = card->surgeonId;
        const ItemPlace added{fresh[at].id, at};
        s_.history().record(undoEntry(
            QStringLiteral("Add ") + name, cardScope(p, sg),
            [this, p, sg, name] { onWritableCard(p, sg, CardSlice::Instruments, [&] { deleteInstrumentNamed(name); }); },
            [this, p, sg, name, added] {
                onWritableCard(p, sg, CardSlice::Instruments, [&] { linkInstrument(name, added, false); });
            }));
    }
    return true;
}

bool ListActions::deleteInstrumentNamed(const QString &name, bool record)
{
    // Takes the first instrument of that name on the open card, and returns false if there is
    // none.
    const auto items = s_.state().instruments;
    for (const auto &i : *items)
        if (i->name == name)
            return deleteInstrument(i->id, record);
    return false;
}

bool ListActions::deleteInstrument(qint64 id, bool record)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    if (!refuseUnlessWritable(*card, {CardSlice::Instruments}))
        return false;
    const int epoch = s_.epoch();
    // Keeps the list as it was, since the index for the undo entry is needed after the store has
    // been updated.
    const auto before = s_.state().instruments;
    const std::optional<CardInstrument> old = findInList(before, id);
    QList<CardInstrument> fresh;
    cardListWrite(CardSlice::Instruments, [&](const std::function<bool()> &isStillOpen) {
        s_.ports.listIo.deleteInstrumentFromProcedure(card->procId, card->surgeonId, id);
        fresh = reReadInstruments(*card, isStillOpen);
    });
    QJsonArray whole, ops;
    for (const auto &i : fresh)
        whole.append(instrumentJson(i));
    // A delete operation needs the cloud id of the row that is gone, so the old row must have been
    // in the shown list. Otherwise the remaining list is pushed whole.
    const bool itemsMode = old && old->cloud_id && !old->cloud_id->isEmpty() && allHaveCloudIds(fresh);
    if (itemsMode)
        ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("delete")}, {QStringLiteral("id"), *old->cloud_id}});
    queueItems(epoch, *card, kInstrumentsEntity, QStringLiteral("instruments"), whole, itemsMode, ops);
    // The row was not on the shown list, so neither its name nor its place is known and no undo
    // entry can be made.
    if (!old)
        return true;
    if (record && epoch == s_.epoch()) {
        const QString p = card->procId, sg = card->surgeonId, name = old->name;
        // The id and index before the deletion, which linkInstrument uses to put the instrument
        // back at its place.
        const ItemPlace was{id, indexWhere(*before, [&](const auto &i) { return i->id == id; })};
        s_.history().record(undoEntry(
            QStringLiteral("Delete ") + name, cardScope(p, sg),
            [this, p, sg, name, was] {
                onWritableCard(p, sg, CardSlice::Instruments, [&] { linkInstrument(name, was, false); });
            },
            [this, p, sg, name] { onWritableCard(p, sg, CardSlice::Instruments, [&] { deleteInstrumentNamed(name); }); }));
        s_.undo.announceUndoable(name + QStringLiteral(" deleted"));
    }
    return true;
}

bool ListActions::updateInstrument(qint64 id, const QJsonObject &fields, bool record)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    if (!refuseUnlessWritable(*card, {CardSlice::Instruments}))
        return false;
    const int epoch = s_.epoch();
    const std::optional<CardInstrument> old = findInList(s_.state().instruments, id);
    qint64 carrier = id;
    QList<CardInstrument> fresh;
    cardListWrite(CardSlice::Instruments, [&](const std::function<bool()> &isStillOpen) {
        // The update returns the id of the row that carries the change, which may differ from the
        // one passed in.
        carrier = s_.ports.listIo.updateInstrumentInProcedure(id, fields, db::CardRef{card->procId, card->surgeonId});
        fresh = reReadInstruments(*card, isStillOpen);
    });
    // Undo and redo keep the old id, so the history has to lead it to the new one.
    if (carrier != id)
        s_.history().remapId(kInstrumentKind, id, carrier);
    QJsonArray whole, ops;
    const CardInstrument *again = nullptr;
    for (const auto &i : fresh) {
        whole.append(instrumentJson(i));
        // The row is found by its cloud id, because its local id may just have changed. The
        // pointer leads into fresh, which must stay unchanged until the operation is built.
        if (old && old->cloud_id && i.cloud_id == old->cloud_id)
            again = &i;
    }
    const bool itemsMode = again && allHaveCloudIds(fresh);
    if (itemsMode)
        ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("patch")},
                               {QStringLiteral("id"), *again->cloud_id},
                               {QStringLiteral("fields"), itemColumns(fields)}});
    queueItems(epoch, *card, kInstrumentsEntity, QStringLiteral("instruments"), whole, itemsMode, ops);
    if (!old || !record || epoch != s_.epoch())
        return true;
    const auto [earlier, newer] = changedFields(db::toJson(*old), fields);
    if (newer.isEmpty())
        return true;
    const QString p = card->procId, sg = card->surgeonId;
    // The id is resolved when the undo or redo runs, not now, as later steps may map it to another
    // row.
    auto writeTo = [this, p, sg, id](const QJsonObject &values) {
        onWritableCard(p, sg, CardSlice::Instruments,
                       [&] { updateInstrument(s_.history().resolveId(kInstrumentKind, id), values, false); });
    };
    s_.history().record(undoEntry(QStringLiteral("Edit ") + old->name, cardScope(p, sg),
                                   [writeTo, earlier] { writeTo(earlier); }, [writeTo, newer] { writeTo(newer); }));
    return true;
}

// ---- Implants -------------------------------------------------------------------------------------

QList<Implant> ListActions::reReadImplants(const Card &card, const std::function<bool()> &isStillOpen)
{
    // Works as reReadInstruments does: the rows go back to the caller in either case, and into the
    // store only while the card is open.
    const QList<Implant> fresh = s_.ports.cardIo.getImplants(card.procId, card.surgeonId);
    if (!isStillOpen())
        return fresh;
    std::vector<Implant> rows(fresh.begin(), fresh.end());
    s_.store.set([&](StoreState &n) {
        n.implants = reuseUnchanged(n.implants, std::move(rows), [](const Implant &i) { return QString::number(i.id); });
    });
    return fresh;
}

std::optional<qint64> ListActions::addImplant(const QJsonObject &fields, bool record)
{
    return putImplant(fields, std::nullopt, record);
}

// Adds an implant to the open card: at the end of the list, or (an undo or a redo) back at the index
// of place, whose id is then mapped to the new row.
std::optional<qint64> ListActions::putImplant(const QJsonObject &fields, const std::optional<ItemPlace> &place, bool record)
{
    const auto card = openCard();
    if (!card) {
        s_.card.refuseCardWrite(std::nullopt, std::nullopt);
        return std::nullopt;
    }
    if (!refuseUnlessWritable(*card, {CardSlice::Implants}))
        return std::nullopt;
    const int epoch = s_.epoch();
    const ListIo &io = s_.ports.listIo;
    Implant implant;
    implant.implant_name = fields.value(QStringLiteral("implant_name")).toString();
    // An absent or null value leaves the field unset; an empty text is kept as an empty text.
    if (fields.contains(QStringLiteral("size")) && !fields.value(QStringLiteral("size")).isNull())
        implant.size = fields.value(QStringLiteral("size")).toString();
    if (fields.contains(QStringLiteral("detail")) && !fields.value(QStringLiteral("detail")).isNull())
        implant.detail = fields.value(QStringLiteral("detail")).toString();
    qint64 newId = 0;
    QList<Implant> stored, fresh;
    cardListWrite(CardSlice::Implants, [&](const std::function<bool()> &isStillOpen) {
        if (place && io.insertImplant) {
            // The implants after the place move down one: their new places go to the cloud.
            stored = s_.ports.cardIo.getImplants(card->procId, card->surgeonId);
            newId = io.insertImplant(card->procId, card->surgeonId, implant, place->at);
        } else {
            newId = io.addImplant(card->procId, card->surgeonId, implant);
        }
        fresh = reReadImplants(*card, isStillOpen);
    });
    // The closures in the history keep the id they were made with. If implant 5 was deleted and
    // comes back as row 9, a redo still asks for 5 and has to be led to 9.
    if (place)
        s_.history().remapId(kImplantKind, s_.history().resolveId(kImplantKind, place->id), newId);
    QJsonArray whole, ops;
    const qsizetype at = indexWhere(fresh, [&](const Implant &i) { return i.id == newId; });
    for (const auto &i : fresh)
        whole.append(implantJson(i));
    // Items mode also needs the new row itself to be found, as its cloud id names the add
    // operation.
    const bool itemsMode = at >= 0 && allHaveCloudIds(fresh);
    if (itemsMode) {
        ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("add")},
                               {QStringLiteral("id"), *fresh[at].cloud_id},
                               {QStringLiteral("row"), itemColumns(db::toJson(fresh[at]))}});
        // Adds nothing after an append, because stored was then left empty.
        appendPlaceChanges(ops, stored, fresh);
    }
    queueItems(epoch, *card, kImplantsEntity, QStringLiteral("implants"), whole, itemsMode, ops);
    if (record && epoch == s_.epoch() && at >= 0) {
        const QString p = card->procId, sg = card->surgeonId;
        // The place at which a redo puts the implant back, with the id that is then mapped to the
        // next row.
        const ItemPlace added{newId, at};
        const QJsonObject again = implantFields(implant);
        s_.history().record(undoEntry(
            QStringLiteral("Add ") + implantWord(implant.implant_name, QStringLiteral("implant")), cardScope(p, sg),
            [this, p, sg, newId] {
                onWritableCard(p, sg, CardSlice::Implants,
                               [&] { deleteImplant(s_.history().resolveId(kImplantKind, newId), false); });
            },
            [this, p, sg, added, again] {
                onWritableCard(p, sg, CardSlice::Implants, [&] { putImplant(again, added, false); });
            }));
    }
    // No id is returned if the new row is not among the rows read again, and tryAddImplant then
    // passes on false.
    return at >= 0 ? std::optional<qint64>(newId) : std::nullopt;
}

bool ListActions::deleteImplant(qint64 id, bool record)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    if (!refuseUnlessWritable(*card, {CardSlice::Implants}))
        return false;
    const int epoch = s_.epoch();
    // The list before the deletion gives the old row and its index; both are needed for the undo
    // entry and are gone from the store afterwards.
    const auto before = s_.state().implants;
    const std::optional<Implant> old = findInList(before, id);
    QList<Implant> fresh;
    cardListWrite(CardSlice::Implants, [&](const std::function<bool()> &isStillOpen) {
        s_.ports.listIo.deleteImplant(id);
        fresh = reReadImplants(*card, isStillOpen);
    });
    QJsonArray whole, ops;
    for (const auto &i : fresh)
        whole.append(implantJson(i));
    // As for instruments, the delete operation needs the old row's cloud id, and an emptied list
    // still qualifies.
    const bool itemsMode = old && old->cloud_id && !old->cloud_id->isEmpty() && allHaveCloudIds(fresh);
    if (itemsMode)
        ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("delete")}, {QStringLiteral("id"), *old->cloud_id}});
    queueItems(epoch, *card, kImplantsEntity, QStringLiteral("implants"), whole, itemsMode, ops);
    if (!old)
        return true;
    if (record && epoch == s_.epoch()) {
        const QString p = card->procId, sg = card->surgeonId;
        // The name, size and detail are what an undo writes back; the row it creates gets its own
        // id.
        const QJsonObject again = implantFields(*old);
        const ItemPlace was{id, indexWhere(*before, [&](const auto &i) { return i->id == id; })};
        s_.history().record(undoEntry(
            QStringLiteral("Delete ") + implantWord(old->implant_name, QStringLiteral("implant")), cardScope(p, sg),
            [this, p, sg, was, again] {
                onWritableCard(p, sg, CardSlice::Implants, [&] { putImplant(again, was, false); });
            },
            [this, p, sg, id] {
                onWritableCard(p, sg, CardSlice::Implants,
                               [&] { deleteImplant(s_.history().resolveId(kImplantKind, id), false); });
            }));
        s_.undo.announceUndoable(implantWord(old->implant_name, QStringLiteral("Implant")) + QStringLiteral(" deleted"));
    }
    return true;
}

bool ListActions::updateImplant(qint64 id, const QJsonObject &fields, bool record)
{
    const auto card = openCard();
    if (!card)
        return s_.card.refuseCardWrite(std::nullopt, std::nullopt);
    if (!refuseUnlessWritable(*card, {CardSlice::Implants}))
        return false;
    const int epoch = s_.epoch();
    const std::optional<Implant> old = findInList(s_.state().implants, id);
    // The result of the re-read is not used here: runImplantPush reads the rows itself when the
    // delayed push runs.
    cardListWrite(CardSlice::Implants, [&](const std::function<bool()> &isStillOpen) {
        s_.ports.listIo.updateImplant(id, fields);
        reReadImplants(*card, isStillOpen);
    });
    // Unlike the other edits this one is not queued at once. The names of the changed fields are
    // gathered per row, and a push scheduled under the card's key sends them together.
    if (s_.userId() && epoch == s_.epoch()) {
        const QString cardKey = cardPart(card->procId, card->surgeonId);
        ImplantChanges &changes = s_.lists().implantChanges[cardKey];
        // Changes gathered under another epoch belong to a vault that is no longer open, so a new
        // set is started.
        if (changes.epoch != epoch)
            changes = ImplantChanges{epoch, {}};
        // Only the names are kept. The values are read when the push runs, so of several quick
        // edits the last one is sent.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            changes.rows[id].insert(it.key());
        const Card c = *card;
        s_.pushes().schedule(keys::implantsPushKey(c.procId, c.surgeonId), [this, c, epoch] { runImplantPush(c, epoch); },
                             keys::implantsOutboxKey(c.procId, c.surgeonId));
    }
    if (!old || !record || epoch != s_.epoch())
        return true;
    const auto [earlier, newer] = changedFields(db::toJson(*old), fields);
    if (newer.isEmpty())
        return true;
    const QString p = card->procId, sg = card->surgeonId;
    auto writeTo = [this, p, sg, id](const QJsonObject &values) {
        onWritableCard(p, sg, CardSlice::Implants, [&] { updateImplant(s_.history().resolveId(kImplantKind, id), values, false); });
    };
    // Built from procedure, surgeon and row, so edits of different implants or cards do not merge.
    const QString coalesceKey = QStringLiteral("implant:%1:%2:%3").arg(p, sg).arg(id);
    // Quick edits of one implant collapse into the first edit's entry, whose undo must then also take
    // back the fields the later edits changed: they share the values it restores.
    const auto &stack = s_.history().undoStack();
    auto &bases = s_.lists().implantUndoBases;
    // Works out whether the history will collapse this edit into its top entry, so it has to agree
    // with the history's own rule: same key, not sealed and within the merge window.
    const bool merges = !stack.empty() && !stack.back().sealed && stack.back().coalesceKey == coalesceKey &&
                        StoreServices::now() - stack.back().at < UndoHistory::kMergeWindowMs && bases.contains(coalesceKey);
    if (merges) {
        // The first value of a field wins, as that is what it was before the run of edits. Size
        // "4" to "5", then size "5" to "6" with detail "a" to "b", leaves a base of size "4" and
        // detail "a". The object is shared with the first entry's undo, so that one restores both.
        const auto base = bases.value(coalesceKey);
        for (auto it = earlier.constBegin(); it != earlier.constEnd(); ++it)
            if (!base->contains(it.key()))
                base->insert(it.key(), it.value());
    } else {
        // A new object, not a cleared one: the entry of an earlier run still holds the old object
        // and needs its values.
        bases.insert(coalesceKey, std::make_shared<QJsonObject>(earlier));
    }
    const auto base = bases.value(coalesceKey);
    // base is read when the undo runs, so it includes the fields that later merged edits have
    // added.
    UndoRecord edit = undoEntry(QStringLiteral("Edit ") + implantWord(old->implant_name, QStringLiteral("implant")), cardScope(p, sg),
                    [writeTo, base] { writeTo(*base); }, [writeTo, newer] { writeTo(newer); });
    edit.coalesceKey = coalesceKey;
    edit.collapse = true;
    s_.history().record(std::move(edit));
    return true;
}

void ListActions::runImplantPush(const Card &card, int epoch)
{
    const QString cardKey = cardPart(card.procId, card.surgeonId);
    auto &all = s_.lists().implantChanges;
    // The set is copied and removed before anything else, so changes made from now on start a new
    // set and wait for the next push.
    const ImplantChanges changes = all.value(cardKey);
    all.remove(cardKey);
    // The gathered changes are dropped if they, or this run, belong to another epoch, or if there
    // is no user to push for.
    if (changes.epoch != epoch || epoch != s_.epoch() || !s_.userId())
        return;
    // Held until the function returns, so it spans both the read and the queueing.
    const auto writing = s_.pushes().localWrite(keys::implantsOutboxKey(card.procId, card.surgeonId));
    QList<Implant> rows;
    try {
        rows = s_.ports.cardIo.getImplants(card.procId, card.surgeonId);
    } catch (...) {
        // Kept for the card's next implant push.
        ImplantChanges &back = all[cardKey];
        if (back.epoch != epoch)
            back = ImplantChanges{epoch, {}};
        // Newer changes may already have been gathered for the card, so the field names are joined
        // to them and not written over them.
        for (auto it = changes.rows.constBegin(); it != changes.rows.constEnd(); ++it)
            back.rows[it.key()].unite(it.value());
        throw;
    }
    QJsonArray whole, ops;
    // An implant deleted since its edit is not among the rows and gets no patch.
    for (const auto &i : rows) {
        whole.append(implantJson(i));
        const auto it = changes.rows.constFind(i.id);
        if (it == changes.rows.constEnd() || !i.cloud_id)
            continue;
        const QJsonObject row = db::toJson(i);
        QJsonObject fields;
        // Values come from the row as it is now. Fields that the cloud does not take are skipped,
        // and if none is left queueItems drops the empty patch.
        for (const QString &f : *it)
            if (kItemColumns.contains(f))
                fields.insert(f, row.value(f));
        ops.append(QJsonObject{{QStringLiteral("op"), QStringLiteral("patch")},
                               {QStringLiteral("id"), *i.cloud_id},
                               {QStringLiteral("fields"), fields}});
    }
    // If a row lacks a cloud id the whole list goes out instead, and it already contains the
    // edits.
    queueItems(epoch, card, kImplantsEntity, QStringLiteral("implants"), whole, allHaveCloudIds(rows), ops);
}

// ---- Forms that never throw ----------------------------------------------------------------------

ActionResult ListActions::tryAddStep(const QString &text) { return attemptSave(s_, [&] { return addStep(text); }); }
// These forms hand the throwing method to attemptSave, which makes an ActionResult of its outcome.
// The lambdas capture by reference, so they must run before the call returns.
ActionResult ListActions::tryInsertStep(int index, const QString &text)
{
    return attemptSave(s_, [&] { return insertStep(index, text); });
}
ActionResult ListActions::tryDeleteStep(int index) { return attemptSave(s_, [&] { return deleteStep(index); }); }
ActionResult ListActions::tryUpdateStep(int index, const QJsonObject &fields, const std::optional<StepExpectation> &expect)
{
    return attemptSave(s_, [&] { return updateStep(index, fields, expect); });
}
ActionResult ListActions::tryReorderSteps(const List<ProcedureStep> &list) { return attemptSave(s_, [&] { return reorderSteps(list); }); }
ActionResult ListActions::tryAddInstrument(const QString &name) { return attemptSave(s_, [&] { return addInstrument(name); }); }
ActionResult ListActions::tryDeleteInstrument(qint64 id) { return attemptSave(s_, [&] { return deleteInstrument(id); }); }
ActionResult ListActions::tryUpdateInstrument(qint64 id, const QJsonObject &fields)
{
    return attemptSave(s_, [&] { return updateInstrument(id, fields); });
}
ActionResult ListActions::tryAddImplant(const QJsonObject &fields)
{
    // The new id is not passed on; having one is what counts as success.
    return attemptSave(s_, [&] { return addImplant(fields).has_value(); });
}
ActionResult ListActions::tryDeleteImplant(qint64 id) { return attemptSave(s_, [&] { return deleteImplant(id); }); }
ActionResult ListActions::tryUpdateImplant(qint64 id, const QJsonObject &fields)
{
    return attemptSave(s_, [&] { return updateImplant(id, fields); });
}

} // namespace bc::store
