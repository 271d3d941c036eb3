/*
 * Backs the Surgeons page: it filters surgeons, groups the procedures that fit one, and edits the
 * preference fields of a surgeon and procedure pair. The sheet follows a key derived from the
 * store's state. Typing only marks a field as edited; leaving the field saves it, through the
 * store when that card is the open one, otherwise by reading, merging and writing the row. Answers
 * come through callbacks that may arrive late, so a session number ties them to a card, and
 * counters tell old reads and edits from newer ones.
 */
#include "catalogue/surgeonSheet.h"

#include "core/error.h"
#include "core/log.h"
#include "store/cardFields.h"
#include "store/keys.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QJsonArray>
#include <QTimer>

namespace bc::catalogue {

using store::OptText;
using store::Rec;

// ---- The Surgeons page ------------------------------------------------------------------------------

std::vector<Rec<db::Surgeon>> filterSurgeonsByName(const std::vector<Rec<db::Surgeon>> &surgeons, const QString &text)
{
    // An empty filter returns the full list; otherwise the match is a case-insensitive substring
    // and the order is kept.
    if (text.isEmpty())
        return surgeons;
    const QString needle = text.toLower();
    std::vector<Rec<db::Surgeon>> out;
    for (const auto &s : surgeons)
        if (s->name.toLower().contains(needle))
            out.push_back(s);
    return out;
}

// An id that matches no loaded specialty reads as General, just as no primary does.
QString primarySpecialtyLabel(const db::Surgeon &surgeon, const std::vector<Rec<db::Subspecialty>> &specialties)
{
    if (surgeon.primary_specialty_id)
        for (const auto &sp : specialties)
            if (sp->id == *surgeon.primary_specialty_id)
                return sp->name;
    return QStringLiteral("General");
}

Rec<db::Surgeon> selectViewedSurgeon(const store::StoreState &s)
{
    if (!s.viewedSurgeonId || !s.surgeons)
        return nullptr;
    for (const auto &sg : *s.surgeons)
        if (sg->id == *s.viewedSurgeonId)
            return sg;
    return nullptr;
}

namespace {

// The primary comes first and each id appears once. An empty result means the surgeon is not
// restricted to any specialty.
QStringList specialtiesOf(const db::Surgeon &surgeon)
{
    QStringList ids;
    if (surgeon.primary_specialty_id && !surgeon.primary_specialty_id->isEmpty())
        ids << *surgeon.primary_specialty_id;
    for (const QString &id : surgeon.subspecialty_ids)
        if (!id.isEmpty() && !ids.contains(id))
            ids << id;
    return ids;
}

} // namespace

// Groups follow the store's order of specialties, and procedures keep their own order within a
// group. A surgeon without specialties gets every procedure.
std::vector<ProcedureGroup> surgeonProcedureGroups(const store::StoreState &s, const db::Surgeon &surgeon)
{
    const QStringList mine = specialtiesOf(surgeon);
    std::vector<ProcedureGroup> groups;
    QHash<QString, size_t> at;
    if (s.subspecialties)
        for (const auto &sp : *s.subspecialties) {
            if (!mine.isEmpty() && !mine.contains(sp->id))
                continue;
            at.insert(sp->id, groups.size());
            groups.push_back({sp->id, sp->name, {}});
        }
    // Procedures whose specialty row is not loaded (or gone) come last, under "Other".
    const size_t known = groups.size();
    if (s.procedures)
        for (const auto &p : *s.procedures) {
            auto it = at.constFind(p->subspecialty_id);
            if (it == at.constEnd()) {
                if (!mine.isEmpty() && !mine.contains(p->subspecialty_id))
                    continue;
                // With two known groups, the first unmatched procedure finds size 2 and adds Other
                // at index 2; the next finds size 3 and joins it through back(). This works
                // because nothing else is added after known is taken.
                if (groups.size() == known)
                    groups.push_back({QString(), QStringLiteral("Other"), {}});
                groups.back().procedures.push_back(p);
                continue;
            }
            groups[*it].procedures.push_back(p);
        }
    // Empty groups go only now, since removing one earlier would shift the indexes held in the
    // lookup.
    std::erase_if(groups, [](const ProcedureGroup &g) { return g.procedures.empty(); });
    return groups;
}

// Built from the groups, so the ids come in the order of the grouped list and under the same
// specialty filter.
QStringList surgeonProcedureIds(const store::StoreState &s, const db::Surgeon &surgeon)
{
    QStringList ids;
    for (const ProcedureGroup &g : surgeonProcedureGroups(s, surgeon))
        for (const auto &p : g.procedures)
            ids << p->id;
    return ids;
}

// ---- Fields -----------------------------------------------------------------------------------------

const std::vector<SheetField> &sheetFields()
{
    // The keys are card column names: they are used to read the row and, unchanged, as the field
    // names of a save.
    static const std::vector<SheetField> fields = {
        {QStringLiteral("setup"), QStringLiteral("Positioning Preference"), true},
        {QStringLiteral("draping"), QStringLiteral("Draping Preference"), true},
        {QStringLiteral("suture_preference"), QStringLiteral("Suture Preference"), true},
        {QStringLiteral("general_notes"), QStringLiteral("General Preferences / Notes"), true},
        {QStringLiteral("music"), QStringLiteral("Music Preference"), false},
        {QStringLiteral("glove_size"), QStringLiteral("Glove Size"), false},
        {QStringLiteral("gown_size"), QStringLiteral("Gown Size"), false},
    };
    return fields;
}

// The label Glove Size gives "Enter glove size...".
QString sheetPlaceholder(const SheetField &field)
{
    return QStringLiteral("Enter ") + field.label.toLower() + QStringLiteral("...");
}

// There is no key until both a listed surgeon and a procedure are chosen. keyChanged splits the
// text at the first bar, so a procedure id must not contain one.
OptText sheetKeyOf(const store::StoreState &s)
{
    const Rec<db::Surgeon> surgeon = selectViewedSurgeon(s);
    if (!surgeon || !s.surgeonViewProcId || s.surgeonViewProcId->isEmpty())
        return std::nullopt;
    return *s.surgeonViewProcId + u'|' + surgeon->id;
}

// ---- The store's repository -------------------------------------------------------------------------

namespace {

// Carries out the sheet's reads and writes on the store's services. Each callback runs before the
// method returns, so the sheet must be ready for an answer while it is still inside its own call.
class StoreSheetRepository final : public SurgeonSheetRepository {
public:
    explicit StoreSheetRepository(store::StoreServices &s) : s_(s) {}

    void getOverride(const QString &procId, const QString &surgeonId, ReadDone done) override
    {
        std::optional<db::ProcedureOverride> row;
        OptText error;
        try {
            row = s_.ports.cardIo.getOverride(procId, surgeonId);
        } catch (...) {
            error = errorText(std::current_exception());
        }
        // Called outside the try block, so an exception from the callback is not taken for a
        // failed read.
        done(row, error);
    }

    void upsertOverride(const QString &procId, const QString &surgeonId, const db::ProcedureOverride &row,
                        WriteDone done) override
    {
        OptText error;
        try {
            // A card deleted on another device is not brought back by a write of one of its fields.
            if (s_.card.isRemovedElsewhere(store::keys::vaultTag(s_.state()), procId, surgeonId))
                throw bc::Error(s_.card.refusalText(procId, surgeonId));
            // Held in a named local so that it lasts until the write below has finished; a
            // temporary would end at once.
            const auto writing = s_.pushes().localWrite(store::keys::overrideOutboxKey(procId, surgeonId));
            s_.ports.cardIo.upsertOverride(procId, surgeonId, row);
        } catch (...) {
            error = errorText(std::current_exception());
        }
        done(error);
    }

    void queueOverridePush(const QJsonObject &payload) override
    {
        // The ids are taken from the payload itself, so the outbox key matches the card that is
        // being sent.
        const QString p = payload.value(QStringLiteral("procedureId")).toString();
        const QString sg = payload.value(QStringLiteral("surgeonId")).toString();
        try {
            const auto queueing = s_.pushes().enqueueing(store::keys::overrideOutboxKey(p, sg));
            s_.ports.outbox->enqueue(QStringLiteral("procedure_overrides"), QStringLiteral("push"), payload);
        } catch (...) {
            // Kept as a column written locally and not sent: the next push of stranded columns sends it.
            QStringList columns;
            for (const QJsonValue &c : payload.value(QStringLiteral("columns")).toArray())
                columns << c.toString();
            s_.pushes().recordColumns(store::keys::overridePushKey(p, sg), store::keys::overrideOutboxKey(p, sg), columns,
                                      {}, false, p, sg, payload.value(QStringLiteral("userId")).toString());
            log::warn("Bramblecrest", QStringLiteral("procedure_overrides push not queued: ") +
                                          errorText(std::current_exception()));
        }
    }

    void saveOverrideForSurgeon(const QString &surgeonId, const QJsonObject &fields, SaveDone done) override
    {
        // Passes on three outcomes: an error text, a plain false when nothing was saved, or true.
        const store::ActionResult r = s_.save.trySaveOverrideForSurgeon(surgeonId, fields);
        done(r.value, r.error);
    }

    void refreshStarsFor(const QStringList &procIds) override
    {
        // The field has already been saved at this point, so a failing refresh is logged and not
        // reported as a failed save.
        try {
            s_.fill.refreshStarsFor(procIds);
        } catch (...) {
            logCaught(QStringLiteral("refreshing the filled marks after a sheet save"));
        }
    }

private:
    store::StoreServices &s_;
};

} // namespace

// The repository keeps a reference to the services, which must outlive it.
std::unique_ptr<SurgeonSheetRepository> storeSheetRepository(store::StoreServices &services)
{
    return std::make_unique<StoreSheetRepository>(services);
}

// ---- The sheet --------------------------------------------------------------------------------------

SurgeonSheet::SurgeonSheet(store::Store &store, SurgeonSheetRepository &repository) : store_(store), repo_(repository)
{
    store::bindSelector(&binder_, store_, sheetKeyOf, [this](const OptText &key) { keyChanged(key); });
    store::bindSelector(
        &binder_, store_, [](const store::StoreState &s) { return s.lastSyncedAt; }, [this](const auto &) { reload(); },
        false);
    // While the sheet shows the open card, the card's own edits and reads reach it too. The card is
    // shown before its write lands, so the read waits for the event loop's next turn.
    store::bindSelector(
        &binder_, store_, [](const store::StoreState &s) { return s.override; },
        [this](const auto &) {
            const store::StoreState &s = store_.get();
            if (!key_ || s.selectedProcId != procId_ || s.activeSurgeonId != surgeonId_ || overrideReadQueued_)
                return;
            // The flag folds several changes within one turn into a single read.
            overrideReadQueued_ = true;
            // The binder is the timer's context, so the read is dropped if the sheet is destroyed
            // first. The captured session skips it after a move to another card, which has started
            // its own read.
            QTimer::singleShot(0, &binder_, [this, session = session_] {
                overrideReadQueued_ = false;
                if (session == session_)
                    reload();
            });
        },
        false);
}

SurgeonSheet::~SurgeonSheet()
{
    *alive_ = false;
    if (savedTimer_)
        clock().cancel(savedTimer_);
}

QString SurgeonSheet::value(const QString &field) const
{
    if (!key_ || valuesKey_ != key_)
        return {};
    return values_.value(field);
}

void SurgeonSheet::keyChanged(const OptText &key)
{
    // What was typed into the sheet being left is saved to its own card, not dropped.
    leaveAll();
    // Raised only after leaveAll, which still works with the old ids, values and edits. From here
    // on, answers to requests of the former card carry an outdated session.
    ++session_;
    key_ = key;
    procId_.clear();
    surgeonId_.clear();
    if (key) {
        // With the key p1|s1 the bar is at index 2, giving p1 and s1.
        const qsizetype bar = key->indexOf(u'|');
        procId_ = key->left(bar);
        surgeonId_ = key->mid(bar + 1);
    }
    values_.clear();
    valuesKey_ = key;
    edits_.clear();
    baseline_.clear();
    savedAt_.clear();
    notSaved_.reset();
    savedShown_ = false;
    if (savedTimer_) {
        clock().cancel(savedTimer_);
        savedTimer_ = 0;
    }
    // Listeners are told while the fields are empty, before the read. The repository may answer at
    // once, and its value notices must come after this one.
    if (onKeyChanged)
        onKeyChanged();
    reload();
}

void SurgeonSheet::reload()
{
    if (!key_)
        return;
    // Each read gets a higher number, which readDone compares with the moment of a field's last
    // save.
    const qint64 generation = ++loadCounter_;
    const quint64 session = session_;
    // The callback holds its own reference to the flag, so it can test whether the sheet still
    // exists without touching it.
    const std::shared_ptr<bool> alive = alive_;
    repo_.getOverride(procId_, surgeonId_,
                      [this, alive, session, generation](const std::optional<db::ProcedureOverride> &row, const OptText &error) {
                          if (*alive)
                              readDone(session, generation, row, error);
                      });
}

void SurgeonSheet::readDone(quint64 session, qint64 generation, const std::optional<db::ProcedureOverride> &row,
                            const OptText &error)
{
    if (!current(session))
        return;
    // After a failed read the sheet keeps the values it shows.
    if (error) {
        log::warn("Bramblecrest", QStringLiteral("surgeon sheet read failed: ") + *error);
        return;
    }
    for (const SheetField &f : sheetFields()) {
        // An edited field keeps what was typed. A read that started before a save landed may carry
        // the old text: if read 4 is under way when the save lands, the field is marked 4, so
        // answer 4 is skipped and answer 5 is taken. A field never saved counts as -1.
        if (edits_.contains(f.key) || savedAt_.value(f.key, -1) >= generation)
            continue;
        const QString v = row ? db::fieldValue(*row, f.key).toString() : QString();
        baseline_.insert(f.key, v);
        // The first value of a field counts as a change even when it is empty, so listeners hear
        // of it once after a card change.
        const bool changed = !values_.contains(f.key) || values_.value(f.key) != v;
        values_.insert(f.key, v);
        if (changed && onValueChanged)
            onValueChanged(f.key);
    }
}

void SurgeonSheet::edit(const QString &field, const QString &value)
{
    if (!key_ || valuesKey_ != key_)
        return;
    // Every change gets a new number, which lets a finished save tell whether the field was edited
    // again in the meantime.
    edits_.insert(field, ++editCounter_);
    values_.insert(field, value);
}

void SurgeonSheet::leaveField(const QString &field)
{
    if (!key_ || procId_.isEmpty() || surgeonId_.isEmpty() || !edits_.contains(field))
        return;
    const QString value = values_.value(field);
    // A text typed and then put back to the last read or saved value needs no write, and dropping
    // the edit lets later reads update the field again.
    if (value == baseline_.value(field)) {
        edits_.remove(field);
        return;
    }
    // The edit number, session and procedure are copied now because the members may belong to
    // another card when the answer comes.
    const qint64 editGeneration = edits_.value(field);
    const quint64 session = session_;
    const QString procId = procId_;
    const std::shared_ptr<bool> alive = alive_;
    const store::StoreState &s = store_.get();
    // The open card is saved through the store's own save. Any other card takes the read, merge
    // and write path of saveOther.
    if (s.selectedProcId == procId_ && s.activeSurgeonId == surgeonId_) {
        repo_.saveOverrideForSurgeon(
            surgeonId_, QJsonObject{{field, value}},
            [this, alive, session, procId, field, value, editGeneration](bool ok, const OptText &error) {
                if (!*alive)
                    return;
                if (error)
                    failed(session, QStringLiteral("Not saved: ") + *error);
                else if (!ok)
                    failed(session, kSheetNotReady);
                else
                    saved(session, procId, field, value, editGeneration);
            });
        return;
    }
    saveOther(session, field, value, editGeneration);
}

void SurgeonSheet::leaveAll()
{
    // The keys are copied first, since leaveField can remove entries from the map during the loop.
    const QStringList edited = edits_.keys();
    for (const QString &field : edited)
        leaveField(field);
}

void SurgeonSheet::saveOther(quint64 session, const QString &field, const QString &value, qint64 editGeneration)
{
    const QString p = procId_;
    const QString sg = surgeonId_;
    const std::shared_ptr<bool> alive = alive_;
    // The row is read afresh and only this one field is laid over it, so that the write of a whole
    // row does not put back older values of the other columns.
    repo_.getOverride(p, sg, [this, alive, session, p, sg, field, value, editGeneration](
                                 const std::optional<db::ProcedureOverride> &row, const OptText &error) {
        if (!*alive)
            return;
        if (error) {
            failed(session, QStringLiteral("Not saved: ") + *error);
            return;
        }
        // A card without a row starts from an empty record, which is why both ids are set before
        // the merge.
        db::ProcedureOverride merged = row.value_or(db::ProcedureOverride{});
        merged.procedure_id = p;
        merged.surgeon_id = sg;
        merged = store::applyOverrideFields(merged, QJsonObject{{field, value}});
        repo_.upsertOverride(p, sg, merged, [this, alive, session, p, sg, field, value, editGeneration, merged](const OptText &error) {
            if (!*alive)
                return;
            if (error) {
                failed(session, QStringLiteral("Not saved: ") + *error);
                return;
            }
            // Without a signed-in user the write stays local. The push carries the whole merged
            // row but names only the edited column.
            const Rec<store::AuthUser> user = store_.get().authUser;
            if (user && !user->id.isEmpty())
                repo_.queueOverridePush(QJsonObject{{QStringLiteral("userId"), user->id},
                                                    {QStringLiteral("procedureId"), p},
                                                    {QStringLiteral("surgeonId"), sg},
                                                    {QStringLiteral("fields"), db::toJson(merged)},
                                                    {QStringLiteral("columns"), QJsonArray{field}}});
            saved(session, p, field, value, editGeneration);
        });
    });
}

void SurgeonSheet::saved(quint64 session, const QString &procId, const QString &field, const QString &value,
                         qint64 editGeneration)
{
    if (current(session)) {
        // If edit 7 was being saved and the user has typed edit 8, the numbers differ: the field
        // stays edited and is saved when it is next left. The baseline still moves to the text
        // that was written.
        if (edits_.value(field, -1) == editGeneration)
            edits_.remove(field);
        baseline_.insert(field, value);
        savedAt_.insert(field, loadCounter_);
    }
    // Done even when the sheet has moved on, because the save changed the card of the procedure
    // that was left.
    repo_.refreshStarsFor({procId});
    if (!*alive_)
        return;
    notSaved_.reset();
    showSaved();
}

// The edit is not removed, so leaving the field again repeats the save. A failure belonging to a
// card no longer shown is dropped.
void SurgeonSheet::failed(quint64 session, const QString &text)
{
    if (!current(session))
        return;
    notSaved_ = text;
    if (onIndicationsChanged)
        onIndicationsChanged();
}

void SurgeonSheet::showSaved()
{
    // A second save within the period restarts it, so the earlier timer cannot hide the new mark
    // too soon.
    if (savedTimer_)
        clock().cancel(savedTimer_);
    savedShown_ = true;
    const std::shared_ptr<bool> alive = alive_;
    savedTimer_ = clock().after(kSheetSavedMs, [this, alive] {
        if (!*alive)
            return;
        savedTimer_ = 0;
        savedShown_ = false;
        if (onIndicationsChanged)
            onIndicationsChanged();
    });
    if (onIndicationsChanged)
        onIndicationsChanged();
}

} // namespace bc::catalogue
