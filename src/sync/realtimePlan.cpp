/*
 * Turns change payloads into batches, and a batch into the decision of what to read again.
 * addChange trims a payload to an event, mergeChangeBatches and the store conversions carry
 * batches around, and planRemoteChanges reduces one to lists and card slices. Where an event
 * cannot be placed exactly, the plan falls back to a full reread with a reason, so doubt costs a
 * larger read and not a missed change. The open card functions then narrow a plan to one card.
 * Apart from constant lookup tables, nothing is kept between calls.
 */
#include "sync/realtimePlan.h"

#include "sync/cloudTables.h"

#include <QJsonArray>
#include <algorithm>
#include <limits>

namespace bc::sync {

namespace {

// Fields of a row that survive in an event. A key that a card table needs must also stand here, or
// addChange drops it and an insert or update of that table ends in a full reread.
const QStringList kRecKeys = {QStringLiteral("id"),      QStringLiteral("procedure_id"), QStringLiteral("surgeon_id"),
                              QStringLiteral("deleted"), QStringLiteral("context"),      QStringLiteral("media_id")};

QString bareTable(const QString &table)
{
    if (table.startsWith(QLatin1String("sync_")))
        return table.mid(5);
    if (table.startsWith(QLatin1String("ws_")))
        return table.mid(3);
    return table;
}

// Ids arrive as text or as numbers (local media ids); null is none.
QString idText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

bool isDeletedValue(const QJsonValue &v)
{
    return (v.isBool() && v.toBool()) || (v.isDouble() && v.toDouble() == 1) ||
           (v.isString() && v.toString() == QLatin1String("true"));
}

// Null, a missing key, an empty list and an empty text mean no errors. Other values count as
// errors, even false or an empty object, because the caller answers errors with a full reread.
bool hasErrors(const QJsonValue &errors)
{
    if (errors.isNull() || errors.isUndefined())
        return false;
    if (errors.isArray())
        return !errors.toArray().isEmpty();
    if (errors.isString())
        return !errors.toString().isEmpty();
    return true;
}

QJsonObject encodeEvent(const ChangeEvent &e)
{
    QJsonObject o{{QStringLiteral("table"), e.table}, {QStringLiteral("type"), e.type}, {QStringLiteral("errors"), e.errors}};
    o.insert(QStringLiteral("rec"), e.rec ? QJsonValue(*e.rec) : QJsonValue());
    return o;
}

ChangeEvent decodeEvent(const QJsonObject &o)
{
    ChangeEvent e;
    e.table = o.value(QLatin1String("table")).toString();
    e.type = o.value(QLatin1String("type")).toString(QStringLiteral("UPDATE"));
    if (o.value(QLatin1String("rec")).isObject())
        e.rec = o.value(QLatin1String("rec")).toObject();
    e.errors = o.value(QLatin1String("errors"));
    if (e.errors.isUndefined())
        e.errors = QJsonValue();
    return e;
}

void addList(RemoteChangePlan &plan, const QString &name)
{
    if (!plan.lists.contains(name))
        plan.lists.append(name);
}

void addSlice(QStringList &slices, const QString &slice)
{
    if (!slices.contains(slice))
        slices.append(slice);
}

// Slices in the store's order, badges after media.
QStringList ordered(const QStringList &slices)
{
    // A slice missing from this order is dropped. Annotation changes therefore have to be added as
    // badges before the slices come here.
    static const QStringList order = {QStringLiteral("shared"),   QStringLiteral("override"),    QStringLiteral("steps"),
                                      QStringLiteral("instruments"), QStringLiteral("implants"), QStringLiteral("media"),
                                      QStringLiteral("badges")};
    QStringList out;
    for (const QString &s : order)
        if (slices.contains(s))
            out.append(s);
    return out;
}

// Starts from an empty plan, so lists and cards gathered before the fallback are thrown away. The
// search index is marked too, since a change of unknown extent may have touched it.
RemoteChangePlan fullPlan(const QString &reason)
{
    RemoteChangePlan p;
    p.full = true;
    p.reason = reason;
    p.quiet = false;
    p.corpus = true;
    return p;
}

// Annotations are left out because their records are required to name a picture, not a procedure.
// A shared row concerns the procedure under any surgeon, and a picture without a surgeon likewise;
// the other slices need the same surgeon, so an empty id matches just a card without one.
bool concernsCard(const CardChange &c, const OpenCard &card)
{
    if (c.procId != card.procId || c.slice == QLatin1String("annotations"))
        return false;
    if (c.slice == QLatin1String("shared"))
        return true;
    if (c.slice == QLatin1String("media"))
        return c.surgeonId.isEmpty() || c.surgeonId == card.surgeonId;
    return c.surgeonId == card.surgeonId;
}

} // namespace

const QStringList &personalRealtimeTables() { return syncedTables(); }

const QStringList &workspaceRealtimeTables()
{
    // Built once. Cutting five characters removes the sync_ prefix, so sync_media becomes
    // ws_media; the synced tables must all carry a prefix of that length.
    static const QStringList t = [] {
        QStringList out;
        for (const QString &table : syncedTables())
            if (!isPersonalOnlyTable(table))
                out.append(QStringLiteral("ws_") + table.mid(5));
        return out;
    }();
    return t;
}

void addChange(ChangeBatch &batch, const QJsonValue &payload)
{
    const QJsonObject o = payload.toObject();
    const QString table = o.value(QLatin1String("table")).toString();
    if (!payload.isObject() || table.isEmpty()) {
        batch.wide = true;
        return;
    }
    ChangeEvent e;
    e.table = table;
    const QString type = o.value(QLatin1String("type")).toString();
    if (type == QLatin1String("INSERT") || type == QLatin1String("DELETE"))
        e.type = type;
    const QJsonObject row = o.value(e.type == QLatin1String("DELETE") ? QLatin1String("old_record") : QLatin1String("record")).toObject();
    if (!row.isEmpty()) {
        QJsonObject rec;
        // A key the row lacks is left out, not stored as null: addCardChange tests for the key
        // itself, and a null surgeon_id is a valid answer while a missing one is not.
        for (const QString &k : kRecKeys)
            if (row.contains(k))
                rec.insert(k, row.value(k));
        e.rec = rec;
    }
    e.errors = o.value(QLatin1String("errors"));
    if (e.errors.isUndefined())
        e.errors = QJsonValue();
    // The table is noted before the limit is tested, so the set names the tables of dropped events
    // too. With 500 events held, the next one sets the overflow mark.
    batch.tables.insert(table);
    if (batch.events.size() >= kMaxBatchEvents)
        batch.overflow = true;
    else
        batch.events.append(e);
}

ChangeBatch mergeChangeBatches(const ChangeBatch &a, const ChangeBatch &b)
{
    // Batches with different stamps are not mixed: b replaces a whole, and a's events and flags
    // are gone. The order of the arguments therefore matters, with the batch to prefer second.
    if (a.vault != b.vault || a.epoch != b.epoch)
        return b;
    ChangeBatch m = a;
    m.tables.unite(b.tables);
    m.wide = a.wide || b.wide;
    m.overflow = a.overflow || b.overflow;
    for (const ChangeEvent &e : b.events) {
        // The test comes before the append, so exactly 500 events do not overflow. With 400 in a
        // and 200 in b, the first 100 of b are kept and the mark is set.
        if (m.events.size() >= kMaxBatchEvents) {
            m.overflow = true;
            break;
        }
        m.events.append(e);
    }
    return m;
}

store::ChangeBatch toStoreBatch(const ChangeBatch &batch)
{
    QJsonArray events;
    for (const ChangeEvent &e : batch.events)
        events.append(encodeEvent(e));
    QJsonArray tables;
    QStringList names(batch.tables.cbegin(), batch.tables.cend());
    names.sort();
    for (const QString &t : names)
        tables.append(t);
    return store::ChangeBatch{QJsonObject{{QStringLiteral("events"), events},
                                          {QStringLiteral("tables"), tables},
                                          {QStringLiteral("overflow"), batch.overflow},
                                          {QStringLiteral("wide"), batch.wide},
                                          {QStringLiteral("vault"), batch.vault},
                                          {QStringLiteral("epoch"), batch.epoch}}};
}

ChangeBatch fromStoreBatch(const store::ChangeBatch &carried)
{
    const QJsonObject &o = carried.data;
    ChangeBatch b;
    if (!o.value(QLatin1String("events")).isArray()) {
        b.wide = true;
        return b;
    }
    for (const QJsonValue &v : o.value(QLatin1String("events")).toArray())
        b.events.append(decodeEvent(v.toObject()));
    for (const QJsonValue &v : o.value(QLatin1String("tables")).toArray())
        b.tables.insert(v.toString());
    b.overflow = o.value(QLatin1String("overflow")).toBool();
    b.wide = o.value(QLatin1String("wide")).toBool();
    b.vault = o.value(QLatin1String("vault")).toString();
    b.epoch = o.value(QLatin1String("epoch")).toInt(-1);
    return b;
}

namespace {

// Card tables: the slice and the record keys each needs.
struct CardTable {
    const char *slice;
    QStringList needs;
};

const QHash<QString, CardTable> &cardTables()
{
    static const QHash<QString, CardTable> tables = {
        {QStringLiteral("procedure_shared"), {"shared", {QStringLiteral("id")}}},
        {QStringLiteral("procedure_overrides"), {"override", {QStringLiteral("procedure_id"), QStringLiteral("surgeon_id")}}},
        {QStringLiteral("procedure_steps"), {"steps", {QStringLiteral("procedure_id"), QStringLiteral("surgeon_id")}}},
        {QStringLiteral("implants"), {"implants", {QStringLiteral("procedure_id"), QStringLiteral("surgeon_id")}}},
        {QStringLiteral("instruments"), {"instruments", {QStringLiteral("procedure_id"), QStringLiteral("surgeon_id")}}},
        {QStringLiteral("media"),
         {"media", {QStringLiteral("id"), QStringLiteral("procedure_id"), QStringLiteral("surgeon_id"), QStringLiteral("context")}}},
        {QStringLiteral("image_annotations"), {"annotations", {QStringLiteral("media_id")}}},
    };
    return tables;
}

// List tables: the store's lists each changes.
const QHash<QString, QStringList> &listTables()
{
    static const QHash<QString, QStringList> tables = {
        {QStringLiteral("subspecialties"), {QStringLiteral("subspecialties"), QStringLiteral("procedures")}},
        {QStringLiteral("procedures"), {QStringLiteral("procedures")}},
        {QStringLiteral("surgeons"), {QStringLiteral("surgeons")}},
        {QStringLiteral("surgeon_subspecialties"), {QStringLiteral("surgeons")}},
        {QStringLiteral("custom_sections"), {QStringLiteral("customSections")}},
        {QStringLiteral("note_sections"), {QStringLiteral("noteSections")}},
        {QStringLiteral("note_pages"), {QStringLiteral("notePages")}},
    };
    return tables;
}

const QSet<QString> &quietTables()
{
    static const QSet<QString> tables = {QStringLiteral("app_preferences"), QStringLiteral("or_sessions"),
                                         QStringLiteral("document_annotations")};
    return tables;
}

// Independent of the lists and cards: procedures is a list table and media a card table, and both
// mark the index. image_annotations is absent, so a changed annotation alone leaves the index as
// it is.
const QSet<QString> &corpusTables()
{
    static const QSet<QString> tables = {
        QStringLiteral("procedure_shared"), QStringLiteral("procedures"),  QStringLiteral("procedure_steps"),
        QStringLiteral("media"),            QStringLiteral("custom_sections"), QStringLiteral("procedure_overrides"),
        QStringLiteral("implants"),         QStringLiteral("instruments")};
    return tables;
}

// Why an event of the table name needs a full reread; none when it can be applied on its own.
std::optional<QString> fullReadReason(const ChangeEvent &e, const QString &name)
{
    const bool known = quietTables().contains(name) || listTables().contains(name) || cardTables().contains(name);
    if (!known)
        return QStringLiteral("unknown table ") + e.table;
    if (hasErrors(e.errors))
        return QStringLiteral("payload errors on ") + e.table;
    const bool isDelete = e.type == QLatin1String("DELETE");
    // A hard delete forces a full reread, even on a quiet table. surgeon_subspecialties is
    // excepted because its events reread the surgeons list without looking at the record.
    if (isDelete && name != QLatin1String("surgeon_subspecialties"))
        return QStringLiteral("delete on ") + e.table;
    if (!isDelete && !e.rec)
        return QStringLiteral("no record on ") + e.table;
    return std::nullopt;
}

// Adds a card table's event to the plan; the reason for a full reread when its record lacks a key.
std::optional<QString> addCardChange(RemoteChangePlan &plan, const ChangeEvent &e, const QString &name)
{
    const CardTable &ct = cardTables()[name];
    const QJsonObject rec = e.rec.value_or(QJsonObject());
    for (const QString &key : ct.needs)
        if (!rec.contains(key))
            return QStringLiteral("no %1 on %2").arg(key, e.table);
    if (name == QLatin1String("media") && rec.value(QLatin1String("context")).toString() == QLatin1String("surgeon_photo")) {
        addList(plan, QStringLiteral("surgeons"));
        return std::nullopt;
    }
    CardChange c;
    c.slice = QString::fromLatin1(ct.slice);
    // A shared row is the procedure itself, so its own id serves. An annotation record need not
    // have procedure_id; its procId may stay empty, and it is matched by picture id.
    c.procId = idText(rec.value(name == QLatin1String("procedure_shared") ? QLatin1String("id") : QLatin1String("procedure_id")));
    c.surgeonId = idText(rec.value(QLatin1String("surgeon_id")));
    if (name == QLatin1String("media"))
        c.mediaId = idText(rec.value(QLatin1String("id")));
    else if (name == QLatin1String("image_annotations"))
        c.mediaId = idText(rec.value(QLatin1String("media_id")));
    c.deleted = isDeletedValue(rec.value(QLatin1String("deleted")));
    plan.cards.append(c);
    return std::nullopt;
}

} // namespace

// Walks the events in order and returns at the first one that cannot be applied on its own,
// dropping what was planned so far. An update of ws_subspecialties alone gives the lists
// subspecialties and procedures, quiet false and corpus false. A null batch is allowed and gives a
// full plan.
RemoteChangePlan planRemoteChanges(const ChangeBatch *batch)
{
    if (!batch)
        return fullPlan(QStringLiteral("no batch"));
    if (batch->wide)
        return fullPlan(QStringLiteral("wide"));
    if (batch->overflow)
        return fullPlan(QStringLiteral("overflow"));

    RemoteChangePlan plan;
    for (const ChangeEvent &e : batch->events) {
        const QString name = bareTable(e.table);
        if (const auto reason = fullReadReason(e, name))
            return fullPlan(*reason);
        if (corpusTables().contains(name))
            plan.corpus = true;
        if (quietTables().contains(name))
            continue;
        plan.quiet = false;
        if (const auto l = listTables().constFind(name); l != listTables().constEnd()) {
            for (const QString &list : *l)
                addList(plan, list);
            continue;
        }
        if (const auto reason = addCardChange(plan, e, name))
            return fullPlan(*reason);
    }
    // Lists in the store's order.
    QStringList lists;
    for (const QString &l : store::kScopeLists)
        if (plan.lists.contains(l))
            lists.append(l);
    plan.lists = lists;
    return plan;
}

// Works from rows flagged as deleted; hard deletes of card rows have already made the plan full. A
// full plan or a card without a procedure gives nothing, as there is no single card change to
// judge.
CardReread openCardRemovals(const RemoteChangePlan &plan, const OpenCard &card)
{
    CardReread out;
    if (plan.full || card.procId.isEmpty())
        return out;
    for (const CardChange &c : plan.cards) {
        if (!c.deleted || !concernsCard(c, card))
            continue;
        // A live row for the same slice, procedure and surgeon outweighs the deletion, wherever it
        // stands in the batch. If one step of a card is deleted and another is updated, nothing
        // counts as removed here.
        const bool live = std::any_of(plan.cards.cbegin(), plan.cards.cend(), [&](const CardChange &o) {
            return !o.deleted && o.slice == c.slice && o.procId == c.procId && o.surgeonId == c.surgeonId;
        });
        if (live)
            continue;
        // Whichever slice the deleted row was in, the shared and override slices and the
        // procedures list are reread; the slice itself is added by openCardSlicesToReload.
        addSlice(out.slices, QStringLiteral("shared"));
        addSlice(out.slices, QStringLiteral("override"));
        if (!out.lists.contains(QStringLiteral("procedures")))
            out.lists.append(QStringLiteral("procedures"));
        if (c.slice != QLatin1String("shared") && c.surgeonId == card.surgeonId && !out.lists.contains(QStringLiteral("surgeons")))
            out.lists.append(QStringLiteral("surgeons"));
    }
    out.slices = ordered(out.slices);
    return out;
}

QStringList openCardSlicesToReload(const RemoteChangePlan &plan, const OpenCard &card)
{
    QStringList slices;
    if (plan.full || card.procId.isEmpty())
        return slices;
    for (const CardChange &c : plan.cards) {
        const bool ofProc = c.procId == card.procId;
        const bool ofCard = ofProc && c.surgeonId == card.surgeonId;
        if (c.slice == QLatin1String("shared")) {
            if (ofProc)
                addSlice(slices, c.slice);
        } else if (c.slice == QLatin1String("override") || c.slice == QLatin1String("implants") ||
                   c.slice == QLatin1String("instruments")) {
            if (ofCard)
                addSlice(slices, c.slice);
        } else if (c.slice == QLatin1String("steps")) {
            if (ofCard) {
                addSlice(slices, QStringLiteral("steps"));
                addSlice(slices, QStringLiteral("media")); // pictures hang on steps
            }
        } else if (c.slice == QLatin1String("media")) {
            const bool mine = ofProc && (c.surgeonId.isEmpty() || c.surgeonId == card.surgeonId);
            // A picture can be shown on the card though its row names another procedure, so its id
            // counts too. When the shown set is unknown, any changed picture reloads media and,
            // with it, the badges.
            if (mine || card.shownUnknown || card.mediaIds.contains(c.mediaId)) {
                addSlice(slices, QStringLiteral("media"));
                addSlice(slices, QStringLiteral("badges"));
            }
        } else if (c.slice == QLatin1String("annotations")) {
            // A badge can only be stale on a picture the card shows; when that set is unknown, any can.
            if (card.shownUnknown || card.mediaIds.contains(c.mediaId))
                addSlice(slices, QStringLiteral("badges"));
        }
    }
    for (const QString &s : openCardRemovals(plan, card).slices)
        addSlice(slices, s);
    return ordered(slices);
}

qint64 pullDelayMs(bool workspace, std::optional<qint64> sinceLastPullMs, double randomShare)
{
    // No earlier pull counts as a very long time ago. A quarter of the maximum keeps the
    // subtraction far from overflow and lets the lower bound win.
    const qint64 t = sinceLastPullMs.value_or(std::numeric_limits<qint64>::max() / 4);
    // 300 ms after the last pull the wait is 1700 ms; after 1800 ms it would be 200 and is raised
    // to 500.
    if (!workspace)
        return std::max<qint64>(500, 2000 - t);
    // With t at 3000 and a share of 0.5 the wait is 5000 plus 2000, so 7000 ms. A share outside 0
    // to 1 is clamped, which keeps the added part between 0 and 4000.
    return std::max<qint64>(2500, 8000 - t) + qint64(std::clamp(randomShare, 0.0, 1.0) * 4000);
}

} // namespace bc::sync
