/*
 * Carries out edits to procedures, specialties, surgeons, custom sections and the notebook. The
 * usual path is to note the vault epoch, write to the database, refresh or patch the store's list,
 * and then queue the row or deletion for the cloud under that epoch. Renames, moves, reorders and
 * surgeon edits also record an undo pair that calls the same method with record set to false.
 * Deleting a procedure, specialty or surgeon marks its cards as removed before the write and lifts
 * the marks if the write throws. Errors pass to the caller unless the action runs through attempt,
 * which turns them into a notice.
 */
#include "store/structureActions.h"

#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "core/names.h"
#include "core/requiredHooks.h"
#include "db/catalogueRepo.h"
#include "db/notesRepo.h"
#include "db/query.h"
#include "db/sectionRepo.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>

namespace bc::store {

namespace {

// Coalesce key handed to the undo history by moveProcedure, reorderProcedures and
// reorderSubspecialties, so their records share one key; renames and field edits pass none.
const QString kSidebarDrag = QStringLiteral("sidebar-drag");

// The columns of the record's own table, as the vault holds them.
template <class T> QJsonObject tableRow(const T &row)
{
    QJsonObject o;
    // Columns not flagged as table columns are skipped, so values a record merely carries along
    // stay out of the pushed row.
    for (const auto &c : db::columnsOf<T>())
        if (c.tableColumn)
            o.insert(QLatin1String(c.name), c.get(row));
    return o;
}

// Narrows a row to the named keys, for the first push of a new record. A key the row lacks is left
// out rather than sent as null, because inserting an undefined value into a QJsonObject removes
// the key.
QJsonObject pick(const QJsonObject &row, std::initializer_list<const char *> keys)
{
    QJsonObject o;
    for (const char *k : keys)
        o.insert(QLatin1String(k), row.value(QLatin1String(k)));
    return o;
}

// Searches by id and returns the shared pointer, or null. The caller then owns a share of the
// record, so an old name or sort order read from it stays valid after a reload has replaced the
// store's list.
template <class T> Rec<T> findIn(const List<T> &list, const QString &id)
{
    for (const auto &e : *list)
        if (e->id == id)
            return e;
    return nullptr;
}

// Searches rows just read from the database and returns a copy. None means the vault does not hold
// the id, and callers then push nothing.
template <class T> std::optional<T> findRow(const QList<T> &rows, const QString &id)
{
    for (const T &r : rows)
        if (r.id == id)
            return r;
    return std::nullopt;
}

template <class T> List<T> listOf(const QList<T> &rows)
{
    std::vector<Rec<T>> out;
    out.reserve(rows.size());
    for (const T &r : rows)
        out.push_back(makeRec(r));
    return makeList(std::move(out));
}

template <class T> List<T> without(const List<T> &list, const std::function<bool(const T &)> &drop)
{
    std::vector<Rec<T>> out;
    for (const auto &e : *list)
        if (!drop(*e))
            out.push_back(e);
    // Handing back the same pointer when nothing was dropped keeps the store's comparison equal,
    // so listeners are not called for a removal that removed nothing.
    return out.size() == list->size() ? list : makeList(std::move(out));
}

// Copies the pointers and makes one new record, so the existing elements keep their identity and
// views that compare by pointer leave them alone.
template <class T> List<T> appended(const List<T> &list, T row)
{
    std::vector<Rec<T>> out(list->begin(), list->end());
    out.push_back(makeRec(std::move(row)));
    return makeList(std::move(out));
}

// Builds a new list even when no id matches, which the store would count as a change. Callers
// therefore check first that the row is held.
template <class T> List<T> replaced(const List<T> &list, const T &row)
{
    std::vector<Rec<T>> out(list->begin(), list->end());
    for (auto &e : out)
        if (e->id == row.id)
            e = makeRec(row);
    return makeList(std::move(out));
}

// UTC text with milliseconds, taken from the store's own clock: 1500 ms after the epoch gives
// 1970-01-01T00:00:01.500Z.
QString isoNow()
{
    return QDateTime::fromMSecsSinceEpoch(StoreServices::now(), Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// A new id "<prefix><ms>" for a row of table: unique on this device even for two made within one
// millisecond, and never one the vault already holds (a row another device made).
QString newRowId(const QString &table, const QString &prefix)
{
    return stampedId(prefix, [&](const QString &id) { return db::hasRowWithId(table, id); });
}

// bounded(36) yields 0 to 35, one index per character. The five characters addSubspecialty asks
// for allow 36^5 = 60,466,176 different endings.
QString randomBase36(int n)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    for (int i = 0; i < n; ++i)
        out += QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]);
    return out;
}

// The error for an add whose name or id is taken. The code lets a caller tell this case from other
// failures, and the existing id lets it find the record already there.
bc::Error duplicate(const QString &existingName, const QString &existingId)
{
    return bc::Error(QStringLiteral("\"%1\" is already in this vault.").arg(existingName), QString::fromLatin1(kDuplicateCode), 0,
                     existingId);
}

QList<db::SortOrderEntry> toEntries(const std::vector<SortOrderChange> &orders)
{
    QList<db::SortOrderEntry> out;
    for (const auto &o : orders)
        out.append({o.id, o.sortOrder});
    return out;
}

} // namespace

// ---- Ids from names ------------------------------------------------------------------------------

QString reduceNameForId(const QString &name) { return names::slug(name); }

QString procedureIdFromName(const QString &name) { return names::procedureIdFromName(name); }

QString surgeonIdFromName(const QString &name) { return names::surgeonIdFromName(name); }

// ---- Shared machinery ----------------------------------------------------------------------------

void StructureActions::queue(int epoch, const QString &entity, const QString &op, const QJsonObject &payload)
{
    // Without a user id nothing is queued, and the change stays in the local database only.
    const OptText uid = s_.userId();
    if (!uid)
        return;
    // The caller read its epoch before writing. A different one now means the payload belongs to a
    // vault that is no longer the current one, so it is dropped with a warning instead of being
    // queued for the wrong vault.
    if (s_.epoch() != epoch) {
        log::warn("Bramblecrest", QStringLiteral("%1 %2 not queued: the vault changed while it was being saved.").arg(entity, op));
        return;
    }
    // The user id is added here for every entity, so callers leave it out; a userId already in the
    // payload would be overwritten.
    QJsonObject p = payload;
    p.insert(QStringLiteral("userId"), *uid);
    s_.ports.outbox->enqueue(entity, op, p);
}

// Wraps the row under a "row" key. Pushes of another shape, such as a surgeon's specialty list,
// call queue directly.
void StructureActions::pushRow(int epoch, const QString &entity, const QJsonObject &row)
{
    queue(epoch, entity, QStringLiteral("push"), QJsonObject{{QStringLiteral("row"), row}});
}

void StructureActions::queueDelete(int epoch, const QString &entity, const QString &id)
{
    queue(epoch, entity, QStringLiteral("delete"), QJsonObject{{QStringLiteral("id"), id}});
}

// Matching by id keeps the record objects of untouched rows. After renaming one of three
// procedures, two pointers survive and one is new; if the read finds no difference at all, the old
// list is kept and no listener runs.
void StructureActions::reloadProcedures()
{
    auto fresh = db::getProcedures();
    s_.store.set([&](StoreState &st) {
        st.procedures = reuseUnchanged(st.procedures, std::vector<db::Procedure>(fresh.begin(), fresh.end()),
                                       [](const db::Procedure &p) { return p.id; });
    });
}

void StructureActions::reloadSubspecialties()
{
    auto fresh = db::getSubspecialties();
    s_.store.set([&](StoreState &st) {
        st.subspecialties = reuseUnchanged(st.subspecialties, std::vector<db::Subspecialty>(fresh.begin(), fresh.end()),
                                           [](const db::Subspecialty &p) { return p.id; });
    });
}

// Also needed after a change of specialty links, since the surgeon record carries its primary
// specialty.
void StructureActions::reloadSurgeons()
{
    auto fresh = db::getSurgeons();
    s_.store.set([&](StoreState &st) {
        st.surgeons = reuseUnchanged(st.surgeons, std::vector<db::Surgeon>(fresh.begin(), fresh.end()),
                                     [](const db::Surgeon &p) { return p.id; });
    });
}

void StructureActions::reloadCustomSections()
{
    auto fresh = db::getCustomSections();
    s_.store.set([&](StoreState &st) {
        st.customSections = reuseUnchanged(st.customSections, std::vector<db::CustomSection>(fresh.begin(), fresh.end()),
                                           [](const db::CustomSection &p) { return p.id; });
    });
}

// The closures capture this object, so it must live as long as the history may run them. They must
// call their method with record set to false, or undoing a step would record another step.
void StructureActions::recordUndo(const QString &label, std::function<void()> undo, std::function<void()> redo,
                                  const OptText &coalesceKey)
{
    UndoRecord r;
    r.label = label;
    r.undo = std::move(undo);
    r.redo = std::move(redo);
    r.coalesceKey = coalesceKey;
    s_.history().record(std::move(r));
}

// Sends only whether the name came from the library or is the user's own, not the name itself.
// Does nothing when no tracking port is set.
void StructureActions::track(const QString &event, bool library)
{
    if (ports.trackEvent)
        ports.trackEvent(event, QJsonObject{{QStringLiteral("source"), library ? QStringLiteral("library") : QStringLiteral("own")}});
}

void StructureActions::logActivity(const QString &entity, const QString &id, const QString &detail)
{
    if (!ports.logActivity)
        return;
    // The deletion has already been written when this runs. An exception escaping here would skip
    // the store update and the queued delete that follow, so it ends as a warning.
    try {
        ports.logActivity(entity, id, QStringLiteral("deleted"), detail);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not log the activity: ") + errorText(std::current_exception()));
    }
}

// Answers with a known empty list, not with none. peekSpecialtyProcedures takes an empty list as
// "the cloud has nothing more" but none as "the cloud could not be read".
SpecialtyCloudPeek noCloudSpecialtyPeek()
{
    return [](QString) -> QCoro::Task<std::optional<QStringList>> { co_return QStringList(); };
}

// Only the cloud peek is required. The tracking, activity and library-name ports are tested before
// each use here and may be left unset.
QStringList StructurePorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, cloudPeekSpecialtyProcedures, "cloudPeekSpecialtyProcedures");
    return missing;
}

void StructureActions::setPorts(StructurePorts p)
{
    // Checked before the assignment, so the current ports stay in place should the check throw.
    requireHooks("StructurePorts", p.missingRequired());
    ports = std::move(p);
}

// Runs an action and turns whatever it throws into a failed result and an error notice with the
// same text. The notice names no action, so it offers no undo or redo button. Each failure makes a
// new record, so the same error twice running still counts as a state change.
ActionResult StructureActions::attempt(const std::function<void()> &action)
{
    try {
        action();
        return ActionResult{true, std::nullopt};
    } catch (...) {
        const QString text = errorText(std::current_exception());
        s_.store.set([&](StoreState &st) { st.undoNotice = makeRec(UndoNotice{text, std::nullopt, true, StoreServices::now()}); });
        return ActionResult{false, text};
    }
}

// Takes deleted procedures out of the store and settles what the open card becomes. With A, B and
// C held and B selected, dropping A and B opens C; dropping all three empties the card; dropping
// only A leaves the open card as it is.
void StructureActions::dropProcedures(const QStringList &ids)
{
    if (ids.isEmpty())
        return;
    const QSet<QString> gone(ids.begin(), ids.end());
    // The snapshot keeps the list from before the change alive, so the selection and the first
    // remaining procedure are worked out from one consistent state.
    const auto held = s_.snapshot();
    const List<db::Procedure> rest = without<db::Procedure>(held->procedures, [&](const db::Procedure &p) { return gone.contains(p.id); });
    const bool wasSelected = held->selectedProcId && gone.contains(*held->selectedProcId);
    const OptText first = rest->empty() ? OptText() : OptText(rest->front()->id);
    s_.store.set([&](StoreState &n) {
        n.procedures = rest;
        if (!wasSelected)
            return;
        // Ticks are step indices of the card that is going, so they must not carry over to the
        // next one. A set that is already empty is left alone, since another pointer would count
        // as a change.
        if (!n.checkedSteps->isEmpty())
            n.checkedSteps = emptyRec<QSet<int>>();
        // Done inside the same set(), so no listener sees an empty procedure list with a card
        // still open.
        if (!first)
            clearOpenCard(n);
    });
    // The next procedure is opened as a user's choice would open it.
    if (wasSelected && first)
        s_.card.selectAfterGone(first, std::nullopt);
}

// ---- Procedures ----------------------------------------------------------------------------------

QString StructureActions::addProcedure(const QString &name, const QString &subspecialtyId, const QJsonArray &cptCodes)
{
    const int epoch = s_.epoch();
    // The id is derived from the name, so two names that reduce to the same id are the same
    // procedure and the second is refused. A name that leaves nothing to build an id from gives an
    // empty id.
    const QString id = procedureIdFromName(name);
    if (id.isEmpty())
        throw bc::Error(QStringLiteral("Use at least one letter or number in the procedure name."));
    if (const auto existing = findIn(s_.state().procedures, id))
        throw duplicate(existing->name, existing->id);
    QStringList codes;
    // Accepts objects with a code field and plain strings, mixed: an object with code "A1", then
    // "B2", then "" gives A1 and B2. A bare number reads as an empty string and is dropped as
    // well.
    for (const QJsonValue &v : cptCodes) {
        const QString code = v.isObject() ? v.toObject().value(QStringLiteral("code")).toString() : v.toString();
        if (!code.isEmpty())
            codes << code;
    }
    db::createProcedure({id, subspecialtyId, name, codes});
    reloadProcedures();
    // Comes after the reload, so the new procedure is already in the store's list when it is
    // opened.
    s_.card.selectAfterGone(id, std::nullopt);
    // The row is read back from the database rather than built from the arguments, and if it is
    // not found nothing is pushed. This first push carries only the id, specialty and name.
    if (const auto row = db::getProcedureById(id))
        pushRow(epoch, QStringLiteral("procedures"), pick(tableRow(*row), {"id", "subspecialty_id", "name"}));
    // Without the library-name port the procedure counts as the user's own.
    track(QStringLiteral("card_created"), ports.isLibraryProcedureName && ports.isLibraryProcedureName(name));
    return id;
}

void StructureActions::renameProcedure(const QString &id, const QString &name, bool record)
{
    const int epoch = s_.epoch();
    // Fetched before the reload, which puts the new name in the store; the shared pointer still
    // shows the old one for the undo step below. The id does not follow the name, so whatever
    // refers to the procedure by id still finds it.
    const auto old = findIn(s_.state().procedures, id);
    db::renameProcedure(id, name);
    reloadProcedures();
    if (const auto row = db::getProcedureById(id))
        pushRow(epoch, QStringLiteral("procedures"), tableRow(*row));
    // A rename to the same name is still written and pushed, but leaves no undo step. Nor does one
    // whose procedure the store did not hold, because there is no earlier name to return to.
    if (record && old && old->name != name) {
        const QString oldName = old->name;
        recordUndo(QStringLiteral("Rename ") + oldName, [this, id, oldName] { renameProcedure(id, oldName, false); },
                   [this, id, name] { renameProcedure(id, name, false); });
    }
}

// The group is kept in the body_part column. Undo and redo each set a fixed value, so running one
// does not depend on what the group is at that moment.
void StructureActions::setProcedureGroup(const QString &id, const QString &group, bool record)
{
    const int epoch = s_.epoch();
    const auto old = findIn(s_.state().procedures, id);
    db::updateProcedureBodyPart(id, group);
    reloadProcedures();
    if (const auto row = db::getProcedureById(id))
        pushRow(epoch, QStringLiteral("procedures"), tableRow(*row));
    if (record && old && old->body_part != group) {
        const QString oldGroup = old->body_part;
        recordUndo(QStringLiteral("Move %1 to a different group").arg(old->name),
                   [this, id, oldGroup] { setProcedureGroup(id, oldGroup, false); },
                   [this, id, group] { setProcedureGroup(id, group, false); });
    }
}

// Puts a procedure under another specialty. The old specialty and sort order are taken from the
// record held before the write, because the reload replaces both in the store.
void StructureActions::moveProcedure(const QString &id, const QString &subspecialtyId, bool record)
{
    const int epoch = s_.epoch();
    const auto old = findIn(s_.state().procedures, id);
    db::moveProcedureToSubspecialty(id, subspecialtyId);
    reloadProcedures();
    if (const auto row = db::getProcedureById(id))
        pushRow(epoch, QStringLiteral("procedures"), tableRow(*row));
    if (record && old && old->subspecialty_id != subspecialtyId) {
        const QString from = old->subspecialty_id;
        const qint64 fromOrder = old->sort_order;
        // Back where it was, at its earlier place.
        recordUndo(
            QStringLiteral("Move ") + old->name,
            [this, id, from, fromOrder] {
                // The specialty goes back first and the position second, so the earlier sort order
                // has the last word over anything the move did to it. A procedure that stood at 3
                // ends at 3 again.
                moveProcedure(id, from, false);
                reorderProcedures({{id, fromOrder}}, false);
            },
            [this, id, subspecialtyId] { moveProcedure(id, subspecialtyId, false); }, kSidebarDrag);
    }
}

void StructureActions::reorderProcedures(const std::vector<SortOrderChange> &orders, bool record)
{
    const int epoch = s_.epoch();
    const auto held = s_.snapshot();
    // The orders to go back to, read from the state before the write. With A at 1 and B at 2, a
    // request for A at 2 and B at 1 stores A at 1 and B at 2. An id the store does not hold gets
    // no entry, so undo leaves it alone.
    std::vector<SortOrderChange> before;
    bool changed = false;
    for (const auto &o : orders)
        if (const auto p = findIn(held->procedures, o.id)) {
            before.push_back({o.id, p->sort_order});
            changed = changed || p->sort_order != o.sortOrder;
        }
    db::batchUpdateProcedureSortOrder(toEntries(orders));
    reloadProcedures();
    // One read serves all the pushes. Every row named in the request is pushed, including one
    // whose order stayed the same.
    const auto rows = db::getProcedures();
    for (const auto &o : orders)
        if (const auto row = findRow(rows, o.id))
            pushRow(epoch, QStringLiteral("procedures"), tableRow(*row));
    // Dropping items back where they were changes no order and so adds nothing to the undo
    // history.
    if (record && changed)
        recordUndo(QStringLiteral("Reorder procedures"), [this, before] { reorderProcedures(before, false); },
                   [this, orders] { reorderProcedures(orders, false); }, kSidebarDrag);
}

void StructureActions::deleteProcedure(const QString &id)
{
    const int epoch = s_.epoch();
    const auto old = findIn(s_.state().procedures, id);
    // Read before the delete, for the activity entry; the id serves as the name when the store
    // does not hold the procedure.
    const QString name = old ? old->name : id;
    // The card being deleted refuses edits from now on.
    s_.card.markRemoved(id);
    try {
        db::deleteProcedure(id);
    } catch (...) {
        // The procedure still exists after a failed delete, so its mark must go or its card would
        // keep refusing edits. The error then continues to the caller, and nothing is logged,
        // dropped or queued.
        s_.card.clearRemovedMarks(id, std::nullopt);
        throw;
    }
    logActivity(QStringLiteral("procedure"), id, name);
    dropProcedures({id});
    queueDelete(epoch, QStringLiteral("procedures"), id);
}

// ---- Specialties ---------------------------------------------------------------------------------

QString StructureActions::addSubspecialty(const QString &name)
{
    const int epoch = s_.epoch();
    // One specialty per name (compared trimmed, ignoring case and runs of white space), whoever asks.
    const auto nameKey = [](const QString &n) { return n.simplified().toCaseFolded(); };
    // Compared with the rows in the database, not the store's list. "Hand" and "  hand " count as
    // one name, and the error gives the specialty already there.
    for (const auto &existing : db::getSubspecialties())
        if (nameKey(existing.name) == nameKey(name))
            throw duplicate(existing.name, existing.id);
    // Unlike a procedure's id, this one does not come from the name, so a specialty deleted and
    // added again under the same name is a new one. The random ending keeps ids apart when two
    // devices produce the same stamp.
    const QString id = QStringLiteral("sub_%1_%2").arg(nextIdStamp()).arg(randomBase36(5));
    // Counted before the row is created: with four specialties in the store the new one gets 5.
    const qint64 sortOrder = qint64(s_.state().subspecialties->size()) + 1;
    db::createSubspecialty({id, name, sortOrder});
    reloadSubspecialties();
    if (const auto row = findRow(db::getSubspecialties(), id))
        pushRow(epoch, QStringLiteral("subspecialties"), pick(tableRow(*row), {"id", "name", "sort_order"}));
    return id;
}

void StructureActions::renameSubspecialty(const QString &id, const QString &name, bool record)
{
    const int epoch = s_.epoch();
    // Held from before the reload, so its name is still the earlier one when the undo step is
    // made.
    const auto old = findIn(s_.state().subspecialties, id);
    db::renameSubspecialty(id, name);
    reloadSubspecialties();
    // The procedures carry the specialty's name.
    reloadProcedures();
    if (const auto row = findRow(db::getSubspecialties(), id))
        pushRow(epoch, QStringLiteral("subspecialties"), tableRow(*row));
    if (record && old && old->name != name) {
        const QString oldName = old->name;
        recordUndo(QStringLiteral("Rename ") + oldName, [this, id, oldName] { renameSubspecialty(id, oldName, false); },
                   [this, id, name] { renameSubspecialty(id, name, false); });
    }
}

// Works as reorderProcedures does: the earlier orders come from a snapshot taken before the write,
// ids the store does not hold are left out of the undo list, and a step is recorded only when some
// order differs.
void StructureActions::reorderSubspecialties(const std::vector<SortOrderChange> &orders, bool record)
{
    const int epoch = s_.epoch();
    const auto held = s_.snapshot();
    std::vector<SortOrderChange> before;
    bool changed = false;
    for (const auto &o : orders)
        if (const auto sp = findIn(held->subspecialties, o.id)) {
            before.push_back({o.id, sp->sort_order});
            changed = changed || sp->sort_order != o.sortOrder;
        }
    db::batchUpdateSubspecialtySortOrder(toEntries(orders));
    reloadSubspecialties();
    reloadProcedures();
    const auto rows = db::getSubspecialties();
    for (const auto &o : orders)
        if (const auto row = findRow(rows, o.id))
            pushRow(epoch, QStringLiteral("subspecialties"), tableRow(*row));
    if (record && changed)
        recordUndo(QStringLiteral("Reorder specialties"), [this, before] { reorderSubspecialties(before, false); },
                   [this, orders] { reorderSubspecialties(orders, false); }, kSidebarDrag);
}

// Asks the cloud which procedures it has under a specialty that this device does not hold, and
// changes nothing itself. The answer carries the specialty id and the epoch from the start of the
// request, so deleteSubspecialty can refuse one that no longer fits. None means the cloud could
// not be read, which is not the same as an empty list.
QCoro::Task<std::optional<SpecialtyCloudProcedures>> StructureActions::peekSpecialtyProcedures(QString id)
{
    const int epoch = s_.epoch();
    // Held here: the port may be replaced while the cloud answers.
    const SpecialtyCloudPeek peek = ports.cloudPeekSpecialtyProcedures;
    if (!peek)
        co_return SpecialtyCloudProcedures{id, epoch, {}};
    std::optional<QStringList> ids;
    try {
        // Both the call and the wait are inside the try, so a peek that throws at either point
        // ends as an unknown answer instead of an exception in the caller.
        QCoro::Task<std::optional<QStringList>> asking = peek(id);
        ids = co_await asking;
    } catch (...) {
        logCaught(QStringLiteral("Could not ask the cloud for the procedures under a specialty"));
        co_return std::nullopt;
    }
    if (!ids) {
        log::warn("Bramblecrest", QStringLiteral("the cloud's procedures under %1 are not known: it could not be read.").arg(id));
        co_return std::nullopt;
    }
    // This device's rows are newer than the cloud's: one it holds under another specialty was moved
    // away, and is not the specialty's to take.
    const auto held = s_.snapshot();
    // Built after the wait, so a procedure that arrived meanwhile counts as held. If the cloud
    // names p1, p2, p2 and p3 and the device holds p1, the result is p2 and p3.
    QSet<QString> here;
    for (const auto &p : *held->procedures)
        here.insert(p->id);
    QStringList cloudOnly;
    for (const QString &p : *ids)
        if (!here.contains(p) && !cloudOnly.contains(p))
            cloudOnly << p;
    co_return SpecialtyCloudProcedures{id, epoch, cloudOnly};
}

// Removes a specialty with the procedures under it: those the store holds, plus those a fitting
// cloud answer names that only the cloud has. The latter have no local row, so without the answer
// no delete would be queued for them.
void StructureActions::deleteSubspecialty(const QString &id, const std::optional<SpecialtyCloudProcedures> &cloudAnswer)
{
    const int epoch = s_.epoch();
    const auto held = s_.snapshot();
    const auto specialty = findIn(held->subspecialties, id);
    const QString name = specialty ? specialty->name : id;
    QStringList local;
    for (const auto &p : *held->procedures)
        if (p->subspecialty_id == id)
            local << p->id;
    QStringList cloud;
    // The answer may be older than this call. It counts only if it was asked for this specialty
    // and the epoch is still the same; otherwise its ids are ignored and the delete goes on with
    // the local ones.
    if (cloudAnswer && cloudAnswer->specialtyId == id && cloudAnswer->epoch == epoch)
        cloud = cloudAnswer->ids;
    else if (cloudAnswer)
        log::warn("Bramblecrest", QStringLiteral("specialty delete: the cloud's answer was for another specialty or vault; "
                                                 "only this device's procedures are removed."));
    // Only the ones this device still does not hold: one pulled since is deleted as its own row says.
    QSet<QString> here;
    for (const auto &p : *held->procedures)
        here.insert(p->id);
    // With p1 held under the specialty and p2 and p3 in the answer, p2 having since been pulled in
    // under another specialty, the result is p1 and p3.
    QStringList all = local;
    bool cloudOnly = false;
    for (const QString &p : cloud)
        if (!here.contains(p) && !all.contains(p)) {
            all << p;
            cloudOnly = true;
        }
    if (cloudOnly)
        log::warn("Bramblecrest", QStringLiteral("specialty delete: cloud has procedure(s) under it that this device "
                                                 "does not — tombstoning those too."));
    // Marked before the database write, so no card of these procedures takes an edit while they
    // are being deleted. The cloud-only ids are marked as well.
    for (const QString &p : all)
        s_.card.markRemoved(p);
    try {
        db::deleteSubspecialty(id);
    } catch (...) {
        // A failed delete leaves the procedures in place, so each mark set above is lifted before
        // the error goes on.
        for (const QString &p : all)
            s_.card.clearRemovedMarks(p, std::nullopt);
        throw;
    }
    // Counts the cloud-only procedures too: one local and two from the cloud are logged as 3
    // procedures.
    const qsizetype n = all.size();
    logActivity(QStringLiteral("specialty"), id,
                QStringLiteral("%1 (%2 %3)").arg(name).arg(n).arg(n == 1 ? QStringLiteral("procedure") : QStringLiteral("procedures")));
    s_.store.set([&](StoreState &st) {
        st.subspecialties = without<db::Subspecialty>(st.subspecialties, [&](const db::Subspecialty &sp) { return sp.id == id; });
    });
    // Only the local ids matter here, since the store holds no row for the cloud-only ones. If the
    // open procedure is among them, this also chooses the next card.
    dropProcedures(local);
    // Each procedure gets a delete of its own, cloud-only ones included, and the specialty's
    // delete is queued after them.
    for (const QString &p : all)
        queueDelete(epoch, QStringLiteral("procedures"), p);
    queueDelete(epoch, QStringLiteral("subspecialties"), id);
}

// ---- Surgeons ------------------------------------------------------------------------------------

QString StructureActions::addSurgeon(const QString &name, const OptText &subspecialtyId)
{
    const int epoch = s_.epoch();
    // Derived from the name as for procedures, so a second surgeon whose name reduces to the same
    // id is refused as a duplicate.
    const QString id = surgeonIdFromName(name);
    if (id.isEmpty())
        throw bc::Error(QStringLiteral("Use at least one letter or number in the surgeon name."));
    if (const auto existing = findIn(s_.state().surgeons, id))
        throw duplicate(existing->name, existing->id);
    // An empty specialty id is treated as none, so no link to an empty id is written or pushed.
    const OptText specialty = subspecialtyId && !subspecialtyId->isEmpty() ? subspecialtyId : std::nullopt;
    // The surgeon and the primary specialty link are written together: if the second write throws,
    // the surgeon must not remain without the link.
    db::withTransaction(db::getActiveDb(), [&] {
        db::createSurgeon({id, name, QStringLiteral("surgeon"), specialty});
        if (specialty)
            db::setPrimarySurgeonSpecialty(id, *specialty);
    });
    reloadSurgeons();
    // Because the id comes from the name, adding a surgeon who was deleted earlier can bring the
    // same id back. The mark from that deletion has to go, or the new surgeon's cards would refuse
    // edits.
    s_.card.clearRemovedMarks(std::nullopt, id);
    // The new surgeon becomes the active one, and ticks made on the previous surgeon's card are
    // cleared in the same change.
    s_.store.set([&](StoreState &st) {
        st.activeSurgeonId = id;
        if (!st.checkedSteps->isEmpty())
            st.checkedSteps = emptyRec<QSet<int>>();
    });
    {
        // Taken after the set() above, so it already names the new surgeon; the selected procedure
        // is unchanged. The snapshot keeps both ids valid while the load may itself change the
        // store.
        const auto held = s_.snapshot();
        s_.card.loadProcedureData(held->selectedProcId, held->activeSurgeonId);
    }
    if (const auto row = findRow(db::getSurgeons(), id)) {
        pushRow(epoch, QStringLiteral("surgeons"),
                QJsonObject{{QStringLiteral("id"), row->id},
                            {QStringLiteral("name"), row->name},
                            {QStringLiteral("role"), QStringLiteral("surgeon")},
                            {QStringLiteral("primary_specialty_id"), db::json::from(row->primary_specialty_id)}});
    }
    // The link is an entity of its own in the outbox and is queued after the surgeon it refers to.
    // The payload is a list, here with one entry, in the same shape setSurgeonSubspecialties
    // sends.
    if (specialty)
        queue(epoch, QStringLiteral("surgeon_subspecialties"), QStringLiteral("push"),
              QJsonObject{{QStringLiteral("surgeonId"), id}, {QStringLiteral("subspecialtyIds"), QJsonArray{*specialty}}});
    track(QStringLiteral("surgeon_added"), ports.isLibrarySurgeonName && ports.isLibrarySurgeonName(name));
    return id;
}

// Writes the given fields, then builds the undo step by comparing them with the record held from
// before the write.
void StructureActions::updateSurgeon(const QString &id, const QJsonObject &fields, bool record)
{
    const int epoch = s_.epoch();
    const auto old = findIn(s_.state().surgeons, id);
    db::updateSurgeon(id, fields);
    reloadSurgeons();
    if (const auto row = findRow(db::getSurgeons(), id))
        pushRow(epoch, QStringLiteral("surgeons"), tableRow(*row));
    if (!record || !old)
        return;
    QJsonObject earlier;
    QJsonObject later;
    // Only fields whose value differs go into the undo step. If the surgeon is named A with role R
    // and the edit sends name B and role R, undo restores only the name and leaves the role alone.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QJsonValue was = db::fieldValue(*old, it.key());
        if (was != it.value()) {
            earlier.insert(it.key(), was);
            later.insert(it.key(), it.value());
        }
    }
    if (!earlier.isEmpty())
        recordUndo(QStringLiteral("Edit ") + old->name, [this, id, earlier] { updateSurgeon(id, earlier, false); },
                   [this, id, later] { updateSurgeon(id, later, false); });
}

void StructureActions::setSurgeonSubspecialties(const QString &id, const QStringList &specialtyIds)
{
    const int epoch = s_.epoch();
    db::setSurgeonSubspecialties(id, specialtyIds);
    reloadSurgeons();
    // Sends the surgeon's whole specialty list rather than the difference, so an empty list goes
    // out as an empty array.
    queue(epoch, QStringLiteral("surgeon_subspecialties"), QStringLiteral("push"),
          QJsonObject{{QStringLiteral("surgeonId"), id}, {QStringLiteral("subspecialtyIds"), QJsonArray::fromStringList(specialtyIds)}});
}

void StructureActions::setPrimarySurgeonSpecialty(const QString &id, const QString &specialtyId)
{
    const int epoch = s_.epoch();
    db::setPrimarySurgeonSpecialty(id, specialtyId);
    reloadSurgeons();
    // The primary specialty travels as part of the surgeon's own row, so that row is read back and
    // pushed.
    if (const auto row = findRow(db::getSurgeons(), id))
        pushRow(epoch, QStringLiteral("surgeons"), tableRow(*row));
}

void StructureActions::deleteSurgeon(const QString &id)
{
    const int epoch = s_.epoch();
    const auto held = s_.snapshot();
    const auto old = findIn(held->surgeons, id);
    const QString name = old ? old->name : id;
    s_.card.markRemoved(QString(), id);
    // As with procedures, a failed delete lifts the mark again and the error goes on, before the
    // store or the outbox has been touched.
    try {
        db::deleteSurgeon(id);
    } catch (...) {
        s_.card.clearRemovedMarks(std::nullopt, id);
        throw;
    }
    logActivity(QStringLiteral("surgeon"), id, name);
    // Worked out before the change, only to choose who becomes active; the mutator below filters
    // the store's current list itself.
    const List<db::Surgeon> rest = without<db::Surgeon>(held->surgeons, [&](const db::Surgeon &sg) { return sg.id == id; });
    const bool wasActive = held->activeSurgeonId == id;
    const OptText first = rest->empty() ? OptText() : OptText(rest->front()->id);
    s_.store.set([&](StoreState &n) {
        n.surgeons = without<db::Surgeon>(n.surgeons, [&](const db::Surgeon &sg) { return sg.id == id; });
        // Deleting a surgeon who is not active leaves the card and its ticks alone. Deleting the
        // active one passes the place to the first remaining surgeon, or to none, and then a noted
        // card read failure is cleared too.
        if (wasActive) {
            n.activeSurgeonId = first;
            if (!n.checkedSteps->isEmpty())
                n.checkedSteps = emptyRec<QSet<int>>();
            if (!first)
                n._cardReadFailed = nullptr;
        }
    });
    if (wasActive && first) {
        // A new snapshot, because the one held above still names the deleted surgeon as active.
        const auto now = s_.snapshot();
        s_.card.loadProcedureData(now->selectedProcId, now->activeSurgeonId);
    }
    queueDelete(epoch, QStringLiteral("surgeons"), id);
}

// ---- Custom sections -----------------------------------------------------------------------------

void StructureActions::refreshCustomSections() { reloadCustomSections(); }

QString StructureActions::addCustomSection(const QString &name, const QString &type)
{
    const int epoch = s_.epoch();
    const QString id = newRowId(QStringLiteral("custom_sections"), QStringLiteral("cs_"));
    const auto held = s_.snapshot();
    // The optional tells an empty list from a highest order of 0, and starting from the first
    // section's own order makes negative values work. Orders 0, 10 and 40 give 50 for the new
    // section; no sections give 0.
    std::optional<qint64> highest;
    for (const auto &c : *held->customSections)
        highest = std::max(highest.value_or(c->sort_order), c->sort_order);
    const qint64 sortOrder = highest ? *highest + 10 : 0;
    db::createCustomSection({id, name, sortOrder, type});
    reloadCustomSections();
    if (const auto row = findRow(db::getCustomSections(), id))
        pushRow(epoch, QStringLiteral("custom_sections"), pick(tableRow(*row), {"id", "name", "sort_order", "section_type"}));
    return id;
}

void StructureActions::deleteCustomSection(const QString &id)
{
    const int epoch = s_.epoch();
    db::deleteCustomSection(id);
    s_.store.set([&](StoreState &st) {
        st.customSections = without<db::CustomSection>(st.customSections, [&](const db::CustomSection &c) { return c.id == id; });
        // The evidence and video selections are separate and either may point at this section, so
        // each is checked.
        if (st.selectedEvidenceCustomSectionId == id)
            st.selectedEvidenceCustomSectionId.reset();
        if (st.selectedVideoCustomSectionId == id)
            st.selectedVideoCustomSectionId.reset();
    });
    // Uses the key pushCustomSectionContent schedules under. Cancelling before the delete is
    // queued keeps a waiting push from sending the section again after its deletion.
    s_.pushes().cancel(QStringLiteral("custom_section_") + id);
    queueDelete(epoch, QStringLiteral("custom_sections"), id);
}

void StructureActions::renameCustomSection(const QString &id, const QString &name, bool record)
{
    const auto old = findIn(s_.state().customSections, id);
    db::renameCustomSection(id, name);
    reloadCustomSections();
    // The push is scheduled under the section's key rather than queued at once, so
    // deleteCustomSection can still cancel it.
    pushCustomSectionContent(id);
    if (record && old && old->name != name) {
        const QString oldName = old->name;
        recordUndo(QStringLiteral("Rename ") + oldName, [this, id, oldName] { renameCustomSection(id, oldName, false); },
                   [this, id, name] { renameCustomSection(id, name, false); });
    }
}

void StructureActions::pushCustomSectionContent(const QString &id)
{
    const int epoch = s_.epoch();
    // The row is read when the scheduled work runs, not now, so the push carries the content of
    // that moment, and a section deleted by then pushes nothing. The closure captures this object,
    // which must still exist when it runs.
    s_.ports.schedulePush(QStringLiteral("custom_section_") + id, [this, id, epoch] {
        // Checked before the reload as well as in queue, so work scheduled for an earlier vault
        // neither refreshes the store nor reads a row from the current one.
        if (s_.epoch() != epoch)
            return;
        reloadCustomSections();
        if (const auto row = findRow(db::getCustomSections(), id))
            pushRow(epoch, QStringLiteral("custom_sections"), tableRow(*row));
    });
}

// Writes evidence and notes in one call and queues the full row straight away, without the
// scheduling that pushCustomSectionContent uses.
void StructureActions::saveLibrarySectionContent(const QString &id, const QJsonArray &evidence, const QString &notes)
{
    const int epoch = s_.epoch();
    db::saveCustomSectionContent(id, {evidence, notes});
    reloadCustomSections();
    if (const auto row = findRow(db::getCustomSections(), id))
        pushRow(epoch, QStringLiteral("custom_sections"), tableRow(*row));
}

// Follows the same path through a separate write that is given only the links, so evidence and
// notes need not be supplied.
void StructureActions::saveLibraryVideoLinks(const QString &id, const QJsonArray &links)
{
    const int epoch = s_.epoch();
    db::saveVideoCustomSectionContent(id, {links});
    reloadCustomSections();
    if (const auto row = findRow(db::getCustomSections(), id))
        pushRow(epoch, QStringLiteral("custom_sections"), tableRow(*row));
}

// ---- Notebook ------------------------------------------------------------------------------------

void StructureActions::selectNoteSection(const OptText &id)
{
    s_.store.set([&](StoreState &st) { st.selectedNoteSectionId = id; });
}

void StructureActions::selectNotePage(const OptText &id)
{
    s_.store.set([&](StoreState &st) {
        // Choosing a page also closes the mobile navigation; one set() for both means listeners
        // are told once.
        st.selectedNotePageId = id;
        st.mobileNavOpen = false;
    });
}

QString StructureActions::addNoteSection(const QString &name)
{
    const int epoch = s_.epoch();
    const QString id = newRowId(QStringLiteral("note_sections"), QStringLiteral("ns_"));
    // Orders go up in tens: with three sections held the new one gets 40.
    const qint64 sortOrder = (qint64(s_.state().noteSections->size()) + 1) * 10;
    db::createNoteSection({id, name, sortOrder});
    // The store's row is built from the values just written instead of being read back. Its time
    // is not among the keys pushed below.
    db::NoteSection row{id, name, sortOrder, isoNow()};
    s_.store.set([&](StoreState &st) {
        st.noteSections = appended(st.noteSections, row);
        st.selectedNoteSectionId = id;
    });
    pushRow(epoch, QStringLiteral("note_sections"), pick(tableRow(row), {"id", "name", "sort_order"}));
    return id;
}

void StructureActions::renameNoteSection(const QString &id, const QString &name, bool record)
{
    const int epoch = s_.epoch();
    const auto old = findIn(s_.state().noteSections, id);
    db::renameNoteSection(id, name);
    const auto row = findRow(db::getNoteSections(), id);
    if (row) {
        s_.store.set([&](StoreState &st) {
            // The section may be in the database but not in the store's list. Without this check
            // the list would be rebuilt with the same contents and listeners called for nothing.
            if (findIn(st.noteSections, id))
                st.noteSections = replaced(st.noteSections, *row);
        });
        pushRow(epoch, QStringLiteral("note_sections"), tableRow(*row));
    }
    if (record && old && old->name != name) {
        const QString oldName = old->name;
        recordUndo(QStringLiteral("Rename ") + oldName, [this, id, oldName] { renameNoteSection(id, oldName, false); },
                   [this, id, name] { renameNoteSection(id, name, false); });
    }
}

void StructureActions::deleteNoteSection(const QString &id)
{
    const int epoch = s_.epoch();
    const auto held = s_.snapshot();
    // Collected before the pages leave the store, because their ids are needed afterwards for the
    // page selection and for the queued deletes.
    QStringList pages;
    for (const auto &p : *held->notePages)
        if (p->section_id == id)
            pages << p->id;
    db::deleteNoteSection(id);
    // Sections, pages and both selections change in one step, so no listener sees a page whose
    // section is gone or a selection that points at nothing.
    s_.store.set([&](StoreState &st) {
        st.noteSections = without<db::NoteSection>(st.noteSections, [&](const db::NoteSection &n) { return n.id == id; });
        st.notePages = without<db::NotePage>(st.notePages, [&](const db::NotePage &p) { return p.section_id == id; });
        // The list has already lost the section at this point, so its front is the first one
        // remaining. The page selection is cleared rather than moved to another page.
        if (st.selectedNoteSectionId == id)
            st.selectedNoteSectionId = st.noteSections->empty() ? OptText() : OptText(st.noteSections->front()->id);
        if (st.selectedNotePageId && pages.contains(*st.selectedNotePageId))
            st.selectedNotePageId.reset();
    });
    queueDelete(epoch, QStringLiteral("note_sections"), id);
    // The pages are separate entities in the outbox, so each needs its own delete besides the
    // section's.
    for (const QString &p : pages)
        queueDelete(epoch, QStringLiteral("note_pages"), p);
}

QString StructureActions::addNotePage(const QString &sectionId, const QString &title)
{
    const int epoch = s_.epoch();
    const QString id = newRowId(QStringLiteral("note_pages"), QStringLiteral("np_"));
    // Counts the pages of this section only: with two there, the new page gets 30, however many
    // pages other sections have.
    qint64 inSection = 0;
    for (const auto &p : *s_.state().notePages)
        if (p->section_id == sectionId)
            ++inSection;
    const qint64 sortOrder = (inSection + 1) * 10;
    db::createNotePage({id, sectionId, title, sortOrder});
    const QString now = isoNow();
    db::NotePage row;
    row.id = id;
    row.section_id = sectionId;
    row.title = title;
    // A new page starts as an empty JSON object in text form, the same form updateNotePage gives
    // to object content.
    row.content = QStringLiteral("{}");
    row.sort_order = sortOrder;
    row.created_at = now;
    row.updated_at = now;
    s_.store.set([&](StoreState &st) {
        st.notePages = appended(st.notePages, row);
        st.selectedNotePageId = id;
    });
    pushRow(epoch, QStringLiteral("note_pages"), pick(tableRow(row), {"id", "section_id", "title", "content", "sort_order"}));
    return id;
}

void StructureActions::updateNotePage(const QString &id, const QJsonObject &fields)
{
    const int epoch = s_.epoch();
    // A field that is absent stays unset and is left as it was, while one that is present but
    // empty is written, so clearing a title differs from not mentioning it.
    db::NotePageChanges changes;
    if (fields.contains(QStringLiteral("title")))
        changes.title = fields.value(QStringLiteral("title")).toString();
    if (fields.contains(QStringLiteral("content")))
        changes.content = fields.value(QStringLiteral("content"));
    if (fields.contains(QStringLiteral("attachments")))
        changes.attachments = fields.value(QStringLiteral("attachments")).toArray();
    // Runs before the database write, so a single unknown key rejects the whole edit and its valid
    // fields are not saved either.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it.key() != QLatin1String("title") && it.key() != QLatin1String("content") && it.key() != QLatin1String("attachments"))
            throw bc::Error(QStringLiteral("%1 is not a field of a note page.").arg(it.key()));
    db::updateNotePage(id, changes);
    const QString now = isoNow();
    // Patches the held page with the same changes the database received. A page the store does not
    // hold is skipped here, but its row is still looked up and pushed below.
    s_.store.set([&](StoreState &st) {
        const auto page = findIn(st.notePages, id);
        if (!page)
            return;
        db::NotePage next = *page;
        if (changes.title)
            next.title = *changes.title;
        // A string is stored as it stands; an array or object becomes compact JSON text, so an
        // object with a set to 1 reads {"a":1}. A value of another kind, such as a number,
        // converts to an empty object and gives {}.
        if (changes.content)
            next.content = changes.content->isString()
                               ? changes.content->toString()
                               : QString::fromUtf8((changes.content->isArray() ? QJsonDocument(changes.content->toArray())
                                                                               : QJsonDocument(changes.content->toObject()))
                                                      .toJson(QJsonDocument::Compact));
        if (changes.attachments)
            next.attachments = QString::fromUtf8(QJsonDocument(*changes.attachments).toJson(QJsonDocument::Compact));
        next.updated_at = now;
        st.notePages = replaced(st.notePages, next);
    });
    // The store's copy tells which section to read, so only that section's pages are fetched. When
    // the page is not held, all pages are read to find it.
    const auto page = findIn(s_.state().notePages, id);
    const QString section = page ? page->section_id : QString();
    const auto rows = section.isEmpty() ? db::getAllNotePages() : db::getNotePages(section);
    if (const auto row = findRow(rows, id))
        pushRow(epoch, QStringLiteral("note_pages"), tableRow(*row));
}

void StructureActions::deleteNotePage(const QString &id)
{
    const int epoch = s_.epoch();
    db::deleteNotePage(id);
    s_.store.set([&](StoreState &st) {
        st.notePages = without<db::NotePage>(st.notePages, [&](const db::NotePage &p) { return p.id == id; });
        // Deleting a page that is not open leaves the selection untouched.
        if (st.selectedNotePageId != id)
            return;
        st.selectedNotePageId.reset();
        // Opens the first page left in the selected section. The deleted page is already out of
        // the list and cannot be chosen again; with no section selected or no page left in it, the
        // selection stays empty.
        for (const auto &p : *st.notePages)
            if (p->section_id == st.selectedNoteSectionId) {
                st.selectedNotePageId = p->id;
                break;
            }
    });
    queueDelete(epoch, QStringLiteral("note_pages"), id);
}

} // namespace bc::store
