/*
 * Stores a surgeon's card for a procedure: its field row, steps, instrument links and implants,
 * all found by procedure_id and surgeon_id. Fields named in the ENC_FIELDS lists are encrypted
 * before a write and decrypted before a row becomes a record. A step save is first planned in
 * memory against the stored rows, then written in a fixed order inside the same transaction.
 * Instruments and implants are appended by sort_order and moved by placeCardRow when a position is
 * asked for. The instruments table is a library shared by the cards, so editing an entry from one
 * card may make a copy.
 */
#include "db/cardRepo.h"

#include "core/log.h"
#include "db/columnUpdateRepo.h"
#include "db/query.h"
#include "db/vaultCrypto.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonParseError>
#include <algorithm>

namespace bc::db {

namespace {

// Rows per multi-row insert of a step list (nine values a row).
constexpr int kStepBatchRows = 90;

// The 25 value columns of a card row, in the order they are written.
const QStringList kOverrideColumns = {
    QStringLiteral("setup"),              QStringLiteral("draping"),            QStringLiteral("postop"),
    QStringLiteral("pearls"),             QStringLiteral("glove_size"),         QStringLiteral("gown_size"),
    QStringLiteral("music"),              QStringLiteral("suture_preference"),  QStringLiteral("general_notes"),
    QStringLiteral("operative_note"),     QStringLiteral("selected_position"),  QStringLiteral("tourniquet"),
    QStringLiteral("tourniquet_sterile"), QStringLiteral("xray_preop_notes"),   QStringLiteral("xray_intraop_notes"),
    QStringLiteral("xray_postop_notes"),  QStringLiteral("custom_cpt"),         QStringLiteral("bump_type"),
    QStringLiteral("positioning_extras"), QStringLiteral("fluoroscopy"),        QStringLiteral("txa_used"),
    QStringLiteral("txa_predose"),        QStringLiteral("txa_enddose"),        QStringLiteral("table_type"),
    QStringLiteral("imaging_notes"),
};

// planStepWrites appends its nine values in exactly this order, and writeStepRows counts on nine a
// row. A column added here needs a change in both.
const QString kStepColumns = QStringLiteral(
    "procedure_id, surgeon_id, step_number, step_text, is_critical, comment, is_highlighted, cloud_id, cloud_order");

// Library columns come from i and the card's own from pi. The id in the result is the library
// entry's, not the link row's.
const QString kInstrumentColumns =
    QStringLiteral("i.id, i.name, i.category, i.vendor, i.notes, i.is_custom, i.created_at, pi.instrument_id, "
                   "pi.sort_order, pi.cloud_id");


// Decryption has to come before the records are built, because the record conversion takes the
// values as they are.
QList<ProcedureStep> stepsFromRows(const Rows &rows)
{
    return recordsFromRows<ProcedureStep>(decryptRows(rows, STEP_ENC_FIELDS));
}

QList<Implant> implantsFromRows(const Rows &rows)
{
    return recordsFromRows<Implant>(decryptRows(rows, IMPLANT_ENC_FIELDS));
}

// The query must return columns named procedure_id and surgeon_id. A NULL surgeon becomes a null
// QString, so such a pair is kept and not dropped.
QList<CardPair> cardPairs(const QString &sql)
{
    QList<CardPair> pairs;
    for (const Row &r : dbSelect(sql)) {
        const QVariant surgeon = r.value(QStringLiteral("surgeon_id"));
        pairs.append({r.text(QStringLiteral("procedure_id")), surgeon.isNull() ? QString() : surgeon.toString()});
    }
    return pairs;
}

// Whether the steps may keep their cloud ids: every one carries an id of this card and an order.
bool stepsKeepCloudIds(const QList<ProcedureStep> &steps, const QString &prefix)
{
    // All or nothing: one step without an id, with another card's prefix or without an order makes
    // the whole list lose its cloud ids. An empty list passes.
    for (const ProcedureStep &s : steps)
        if (!s.cloud_id || !s.cloud_id->startsWith(prefix) || !s.cloud_order)
            return false;
    return true;
}

// Moves the row to position at of the card's list in table (implants or procedure_instruments, by
// sort_order, then id; at clamped to the list) and numbers the card's rows from 0 in that order,
// writing only the rows whose number changes. Run inside the caller's transaction.
void placeCardRow(const QString &table, const QString &procedureId, const QString &surgeonId, qint64 rowId, qint64 at)
{
    // The table name is placed into the SQL text because a name cannot be bound as a parameter, so
    // it must be a fixed name from the code and not input.
    const Rows rows = dbSelect(QStringLiteral("SELECT id, sort_order FROM %1 WHERE procedure_id = ? AND surgeon_id = ? "
                                              "ORDER BY sort_order, id")
                                   .arg(table),
                               {procedureId, surgeonId});
    QList<qint64> order;
    QHash<qint64, QVariant> numbers;
    for (const Row &r : rows) {
        const qint64 id = r.value(QStringLiteral("id")).toLongLong();
        numbers.insert(id, r.value(QStringLiteral("sort_order")));
        // The moved row is left out here and put back below, so the position counts places in the
        // list without it.
        if (id != rowId)
            order << id;
    }
    // With ids 10, 11, 12, moving 12 to position 0 gives 12, 10, 11, numbered 0, 1, 2. A position
    // of -1 becomes 0, and 99 becomes the end of the list.
    order.insert(std::clamp(at, qint64(0), qint64(order.size())), rowId);
    for (qsizetype i = 0; i < order.size(); ++i) {
        const QVariant stored = numbers.value(order[i]);
        // NULL is tested on its own because it converts to 0 and would otherwise pass for a row
        // already numbered 0.
        if (stored.isNull() || stored.toLongLong() != i)
            guardedWrite(QStringLiteral("UPDATE %1 SET sort_order = ? WHERE id = ?").arg(table), {qint64(i), order[i]});
    }
}

// Stored and wanted column values alike: the same SQL value, whatever the integer type holding it.
bool sameValues(const QVariantList &a, const QVariantList &b)
{
    // Both lists must have the same length; only the size of the first is looked at.
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QVariant &x = a.at(i);
        const QVariant &y = b.at(i);
        // NULL equals only NULL, so it is not mistaken for 0 or an empty text.
        if (x.isNull() || y.isNull()) {
            if (x.isNull() != y.isNull())
                return false;
        } else if (x.typeId() == QMetaType::QString || y.typeId() == QMetaType::QString) {
            // A text never equals a number, even when they look alike: "1" and 1 count as a
            // change.
            if (x.typeId() != y.typeId() || x.toString() != y.toString())
                return false;
        } else if (x.typeId() == QMetaType::Double || y.typeId() == QMetaType::Double) {
            // If either side is a double both are compared as doubles, so 2 and 2.0 are alike.
            if (x.toDouble() != y.toDouble())
                return false;
        } else if (x.toLongLong() != y.toLongLong()) {
            return false;
        }
    }
    return true;
}

} // namespace

// Reads a JSON column, with the type of the fallback naming the shape that is accepted. NULL,
// empty, unreadable or wrongly shaped text gives the fallback, so callers can convert the result
// without a check.
QJsonValue parseJsonField(const QVariant &stored, const QString &column, const QJsonValue &fallback)
{
    const QString text = stored.toString();
    if (stored.isNull() || text.isEmpty())
        return fallback;
    // Parsed inside a list so that bare values read like objects and lists do.
    QJsonParseError error;
    // The brackets also let through a text such as "1, 2", which parses as two values; the size
    // check below refuses it.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        log::warn("Bramblecrest", QStringLiteral("Unreadable %1 JSON — showing it as empty: %2")
                                      .arg(column, error.error != QJsonParseError::NoError ? error.errorString()
                                                                                          : QStringLiteral("not one value")));
        return fallback;
    }
    const QJsonValue value = doc.array().first();
    // Valid JSON of another type is replaced without a warning: a stored [] for postop gives the
    // empty object.
    return value.type() == fallback.type() ? value : fallback;
}

ProcedureOverride overrideFromRow(const Row &stored)
{
    // Decrypted first so that the record and the JSON parsing below both work on plain text.
    const Row row = decryptFields(stored, OVERRIDE_ENC_FIELDS);
    ProcedureOverride card = recordFromRow<ProcedureOverride>(row);
    // The three JSON columns are set again after the general conversion, so that an unreadable
    // text leaves an empty object or list and the rest of the card still loads.
    card.postop = parseJsonField(row.value(QStringLiteral("postop")), QStringLiteral("postop"), QJsonObject()).toObject();
    card.pearls = parseJsonField(row.value(QStringLiteral("pearls")), QStringLiteral("pearls"), QJsonArray()).toArray();
    card.custom_cpt =
        parseJsonField(row.value(QStringLiteral("custom_cpt")), QStringLiteral("custom_cpt"), QJsonArray()).toArray();
    return card;
}

// The id is the card's prefix and a unique number, as in "p1__s2__" followed by digits.
// upsertSteps builds the same prefix to tell whether a step's id belongs to the card, so the two
// must change together.
QString newListCloudId(const QString &procedureId, const QString &surgeonId)
{
    return procedureId + QStringLiteral("__") + surgeonId + QStringLiteral("__") + QString::number(nextUniqueId());
}

// ---- Card fields ----------------------------------------------------------------------------------

std::optional<ProcedureOverride> getOverride(const QString &procedureId, const QString &surgeonId)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT * FROM procedure_overrides WHERE procedure_id = ? AND surgeon_id = ?"),
                               {procedureId, surgeonId});
    if (rows.isEmpty())
        return std::nullopt;
    return overrideFromRow(rows.first());
}

// Writes the whole field row, not a merge: a field left at its default in the argument replaces
// the stored value. To change one field, load the card, alter it and pass it back complete.
void upsertOverride(const QString &procedureId, const QString &surgeonId, const ProcedureOverride &fields)
{
    Row row;
    for (const QString &column : kOverrideColumns) {
        // The JSON type of the field picks the stored form: objects and lists become compact JSON
        // text, booleans 1 or 0, and what remains is stored as text.
        const QJsonValue v = fieldValue(fields, column);
        if (v.isObject())
            row.set(column, compactJson(v.toObject()));
        else if (v.isArray())
            row.set(column, compactJson(v.toArray()));
        else if (v.isBool())
            row.set(column, v.toBool() ? 1 : 0);
        else if (v.isDouble())
            row.set(column, v.toInteger() != 0 ? 1 : 0); // tourniquet: stored as 1 or 0
        else
            row.set(column, textParam(v.toString()));
    }
    // Encrypted before the statement: a placeholder is refused with nothing written.
    row = encryptFields(row, OVERRIDE_ENC_FIELDS);

    QStringList updates;
    // On a conflict each column takes the value the insert was about to write, so nothing has to
    // be bound twice.
    for (const QString &column : kOverrideColumns)
        updates << QStringLiteral("%1 = excluded.%1").arg(column);
    // The two keys come first, then the values in the order the loop above set them, which has to
    // match the column names joined into the statement.
    QVariantList params{procedureId, surgeonId};
    params << row.values();
    // The 25 columns add 25 times ", ?" after the two key placeholders, so 27 values are bound;
    // updated_at is set by the database.
    guardedWrite(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id, %1, updated_at) "
                                "VALUES (?, ?%2, datetime('now')) "
                                "ON CONFLICT(procedure_id, surgeon_id) DO UPDATE SET %3, updated_at = datetime('now')")
                     .arg(kOverrideColumns.join(QStringLiteral(", ")),
                          QStringLiteral(", ?").repeated(kOverrideColumns.size()), updates.join(QStringLiteral(", "))),
                 params);
}

QList<ProcedureOverride> getAllOverridesForProcedure(const QString &procedureId)
{
    QList<ProcedureOverride> cards;
    for (const Row &r : dbSelect(QStringLiteral("SELECT * FROM procedure_overrides WHERE procedure_id = ? "
                                                "ORDER BY surgeon_id"),
                                 {procedureId}))
        cards.append(overrideFromRow(r));
    return cards;
}

// ---- Steps ----------------------------------------------------------------------------------------

QList<ProcedureStep> getSteps(const QString &procedureId, const QString &surgeonId)
{
    // The id settles the order should two rows carry the same number.
    return stepsFromRows(dbSelect(QStringLiteral("SELECT * FROM procedure_steps WHERE procedure_id = ? AND surgeon_id = ? "
                                                 "ORDER BY step_number, id"),
                                  {procedureId, surgeonId}));
}

namespace {

// The writes that turn a card's stored step rows into the list, every value prepared (and
// encrypted) before the first write.
struct StepWrites {
    // Stored rows that live on. The first write deletes the card's other rows, so an id missing
    // here means a lost step.
    QStringList keptIds;
    // Rows whose number changes, also when their other values change. They are moved out of the
    // way before new numbers are written.
    QStringList renumberedIds;
    QJsonArray renumbers;        // [id, step_number] of rows where only the number changes
    QList<QVariantList> updates; // step_number, step_text, is_critical, comment, is_highlighted, cloud_id, cloud_order, id
    // Kept flat so that a batch can be cut out by position; its size is always nine times
    // insertRows.
    QVariantList inserts;        // nine values a row
    qsizetype insertRows = 0;
};

// A step that updates its stored row: all its values when any but the number changed, else only its
// number when that changed.
void planStoredStep(const ProcedureStep &s, qint64 number, const Row &row, const QVariant &cloudId,
                    const QVariant &cloudOrder, StepWrites &w)
{
    w.keptIds << QString::number(s.id);
    // Unchanged texts keep their stored form; a changed one is encrypted afresh.
    const auto text = [&](const QString &column, const QString &value) {
        // Handing back the stored form of an unchanged text lets sameValues see it as equal. The
        // comparison is made on the decrypted text, not on the stored one.
        const QVariant old = row.value(column);
        return decryptValue(old).toString() == textParam(value).toString() ? old : encryptValue(textParam(value));
    };
    // The order matches the placeholders of the UPDATE in writeStepRows, with the id last. The
    // number stands first so that mid(1) can leave it out of the comparison.
    const QVariantList values{number,
                              text(QStringLiteral("step_text"), s.step_text),
                              s.is_critical ? 1 : 0,
                              text(QStringLiteral("comment"), s.comment),
                              s.is_highlighted ? 1 : 0,
                              cloudId,
                              cloudOrder,
                              s.id};
    // The flags are brought to 1 or 0 as in the new values, so a stored NULL equals false and does
    // not cause a write.
    const QVariantList current{row.value(QStringLiteral("step_number")),
                               row.value(QStringLiteral("step_text")),
                               row.value(QStringLiteral("is_critical")).toLongLong() ? 1 : 0,
                               row.value(QStringLiteral("comment")),
                               row.value(QStringLiteral("is_highlighted")).toLongLong() ? 1 : 0,
                               row.value(QStringLiteral("cloud_id")),
                               row.value(QStringLiteral("cloud_order")),
                               s.id};
    const bool renumbered = current.first().toLongLong() != number;
    if (renumbered)
        w.renumberedIds << QString::number(s.id);
    // A row lands in updates or in renumbers, not in both, since a full update carries the number
    // too. A step moved from 3 to 1 with the same text goes to renumbers; one with a new text and
    // the same number goes to updates only.
    if (!sameValues(values.mid(1), current.mid(1)))
        w.updates << values;
    else if (renumbered)
        w.renumbers.append(QJsonArray{s.id, number});
}

// A step carrying the id of a stored row updates that row (once); any other is a new row.
StepWrites planStepWrites(const QString &procedureId, const QString &surgeonId, const QList<ProcedureStep> &steps,
                          bool keepIds, const Rows &stored)
{
    // Maps a row id to its index in stored. Entries are taken out as steps claim them.
    QHash<qint64, qsizetype> storedById;
    storedById.reserve(stored.size());
    for (qsizetype i = 0; i < stored.size(); ++i)
        storedById.insert(stored[i].value(QStringLiteral("id")).toLongLong(), i);
    StepWrites w;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const ProcedureStep &s = steps.at(i);
        // The number comes from the place in the list, starting at 1; the step's own step_number
        // is not read.
        const qint64 number = i + 1;
        // keepIds is true only after stepsKeepCloudIds found both values in every step, which is
        // what allows them to be read unchecked here. Otherwise NULL is planned, which also clears
        // the ids of stored rows.
        const QVariant cloudId = keepIds ? QVariant(*s.cloud_id) : QVariant();
        const QVariant cloudOrder = keepIds ? QVariant(*s.cloud_order) : QVariant();
        // An id of 0 or less marks a step that was never stored. An id that is not among this
        // card's rows is treated as new as well, so a step copied from another card does not touch
        // that card's row.
        const auto found = s.id > 0 ? storedById.constFind(s.id) : storedById.constEnd();
        if (found == storedById.constEnd()) {
            w.inserts << procedureId << surgeonId << number << encryptValue(textParam(s.step_text))
                      << (s.is_critical ? 1 : 0) << encryptValue(textParam(s.comment)) << (s.is_highlighted ? 1 : 0)
                      << cloudId << cloudOrder;
            ++w.insertRows;
            continue;
        }
        // Takes the index out of the entry before it is erased, because the erased iterator must
        // not be used again.
        const Row &row = stored.at(*found);
        storedById.erase(found); // a second step with the same id is a new row
        planStoredStep(s, number, row, cloudId, cloudOrder, w);
    }
    return w;
}

// Carries out the plan in an order that matters: delete, set aside, renumber, update, insert.
// Deleted rows free their numbers, and moved rows hold negative numbers in between, so this must
// run inside a transaction.
void writeStepRows(const QString &procedureId, const QString &surgeonId, const StepWrites &w)
{
    // The ids travel as one JSON list read by json_each, so the statement has three placeholders
    // however long the card is. If no stored row is kept, the card is emptied here.
    guardedWrite(QStringLiteral("DELETE FROM procedure_steps WHERE procedure_id = ? AND surgeon_id = ? "
                                "AND id NOT IN (SELECT value FROM json_each(?))"),
                 {procedureId, surgeonId, idListParam(w.keptIds)});
    // Rows that change their number step aside first, so no two rows ever share a number.
    if (!w.renumberedIds.isEmpty())
        guardedWrite(QStringLiteral("UPDATE procedure_steps SET step_number = -id "
                                    "WHERE id IN (SELECT value FROM json_each(?))"),
                     {idListParam(w.renumberedIds)});
    // Swapping rows 7 and 8, numbered 1 and 2, first makes them -7 and -8; the list [[7,2],[8,1]]
    // then gives them their new numbers in one statement.
    if (!w.renumbers.isEmpty())
        guardedWrite(QStringLiteral("UPDATE procedure_steps SET step_number = json_extract(j.value, '$[1]') "
                                    "FROM json_each(?) AS j WHERE procedure_steps.id = json_extract(j.value, '$[0]')"),
                     {compactJson(w.renumbers)});
    // Rows that were set aside and also changed still hold their negative number until this update
    // writes the real one.
    for (const QVariantList &values : w.updates)
        guardedWrite(QStringLiteral("UPDATE procedure_steps SET step_number = ?, step_text = ?, is_critical = ?, "
                                    "comment = ?, is_highlighted = ?, cloud_id = ?, cloud_order = ? WHERE id = ?"),
                     values);
    // Splitting keeps a statement to at most 810 placeholders: 200 new steps go out as 90, 90 and
    // 20 rows.
    for (qsizetype start = 0; start < w.insertRows; start += kStepBatchRows) {
        const qsizetype rows = std::min<qsizetype>(kStepBatchRows, w.insertRows - start);
        const QStringList tuples(rows, QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        // The second batch starts at row 90, which is value 810 of the flat list.
        guardedWrite(QStringLiteral("INSERT INTO procedure_steps (%1) VALUES %2")
                         .arg(kStepColumns, tuples.join(QStringLiteral(", "))),
                     w.inserts.mid(start * 9, rows * 9));
    }
}

} // namespace

// Makes the stored steps equal to the given list: steps missing from it are deleted, known ones
// updated in place and the rest inserted. Pass the complete list, not only the changed steps.
bool upsertSteps(const QString &procedureId, const QString &surgeonId, const QList<ProcedureStep> &steps,
                 const UpsertStepsOptions &options)
{
    // An empty list would delete every step of the card, so the caller has to allow it expressly.
    // The false result tells that nothing was written.
    if (steps.isEmpty() && !options.allowEmpty) {
        log::warn("BrambleDB", QStringLiteral("refused an empty step save for %1/%2").arg(procedureId, surgeonId));
        return false;
    }
    const QString prefix = procedureId + QStringLiteral("__") + surgeonId + QStringLiteral("__");
    // Without the cloudIds option the saved rows end up with no cloud id, even if the steps carry
    // one.
    const bool keepIds = options.cloudIds && stepsKeepCloudIds(steps, prefix);

    guardedTransaction([&] {
        // Read inside the transaction, so that the plan is made against the same rows that
        // writeStepRows then changes.
        const Rows stored = dbSelect(QStringLiteral("SELECT id, step_number, step_text, is_critical, comment, "
                                                    "is_highlighted, cloud_id, cloud_order FROM procedure_steps "
                                                    "WHERE procedure_id = ? AND surgeon_id = ?"),
                                     {procedureId, surgeonId});
        writeStepRows(procedureId, surgeonId, planStepWrites(procedureId, surgeonId, steps, keepIds, stored));
    });
    return true;
}

QList<ProcedureStep> getAllStepsForProcedure(const QString &procedureId)
{
    return stepsFromRows(dbSelect(
        QStringLiteral("SELECT * FROM procedure_steps WHERE procedure_id = ? ORDER BY surgeon_id, step_number"),
        {procedureId}));
}

// ---- Instruments ----------------------------------------------------------------------------------

QList<CardInstrument> getInstrumentsForProcedure(const QString &procedureId, const QString &surgeonId)
{
    return recordsFromRows<CardInstrument>(dbSelect(
        QStringLiteral("SELECT %1 FROM procedure_instruments pi JOIN instruments i ON i.id = pi.instrument_id "
                       "WHERE pi.procedure_id = ? AND pi.surgeon_id = ? ORDER BY pi.sort_order, pi.id")
            .arg(kInstrumentColumns),
        {procedureId, surgeonId}));
}

std::optional<QString> addInstrumentToProcedure(const QString &procedureId, const QString &surgeonId,
                                                const QString &name, const QString &category)
{
    // Looks for the name on this card, not in the library. A name already linked gives none and
    // nothing is written.
    const Rows linked = dbSelect(QStringLiteral("SELECT 1 FROM procedure_instruments pi JOIN instruments i ON i.id = pi.instrument_id "
                                                "WHERE pi.procedure_id = ? AND pi.surgeon_id = ? AND i.name = ? LIMIT 1"),
                                 {procedureId, surgeonId, textParam(name)});
    if (!linked.isEmpty())
        return std::nullopt;
    return guardedTransaction([&]() -> std::optional<QString> {
        // A library entry with the same name is reused, the lowest id first if there are several.
        // The category passed in is then not applied.
        const QVariant existing =
            getActiveDb().scalar(QStringLiteral("SELECT id FROM instruments WHERE name = ? ORDER BY id LIMIT 1"),
                                 {textParam(name)});
        const qint64 instrumentId =
            existing.isNull()
                ? guardedWrite(QStringLiteral("INSERT INTO instruments (name, category, is_custom) VALUES (?, ?, 1)"),
                               {textParam(name), textParam(category)})
                      .lastInsertId
                : existing.toLongLong();
        const QString cloudId = newListCloudId(procedureId, surgeonId);
        // The new link goes to the end: a card numbered 0 to 4 gets 5. On an empty card MAX is
        // NULL and COALESCE turns it into -1, giving 0; the aggregate returns one row even then,
        // so the first insert also happens.
        const ExecResult r = guardedWrite(
            QStringLiteral("INSERT OR IGNORE INTO procedure_instruments "
                           "(procedure_id, surgeon_id, instrument_id, sort_order, cloud_id) "
                           "SELECT ?1, ?2, ?3, COALESCE(MAX(sort_order), -1) + 1, ?4 FROM procedure_instruments "
                           "WHERE procedure_id = ?1 AND surgeon_id = ?2"),
            {procedureId, surgeonId, instrumentId, cloudId});
        // OR IGNORE skips a link that breaks a uniqueness rule without an error, so the row count
        // is what tells whether the link was made.
        if (r.rowsAffected == 0)
            return std::nullopt;
        return cloudId;
    });
}

// Returns the id of the entry that holds the changes. It differs from the one passed in when a
// copy was made, so the caller must go on with the returned id.
qint64 updateInstrumentInProcedure(qint64 instrumentId, const QJsonObject &changes, const std::optional<CardRef> &card)
{
    requireKnownColumns<Instrument>(changes, QStringLiteral("instruments"));
    if (changes.isEmpty())
        return instrumentId;
    // With no card given the shared entry itself is changed, and every card linked to it shows the
    // change.
    if (card) {
        // Counts the links of all cards, this one included. A count of 1 or less means there is no
        // other card to protect, and the entry is changed in place.
        const qint64 users = getActiveDb()
                                 .scalar(QStringLiteral("SELECT COUNT(*) FROM procedure_instruments WHERE instrument_id = ?"),
                                         {instrumentId})
                                 .toLongLong();
        const Rows rows = users > 1 ? dbSelect(QStringLiteral("SELECT * FROM instruments WHERE id = ?"), {instrumentId})
                                    : Rows();
        if (!rows.isEmpty()) {
            // The copy starts from the stored entry with the changes laid over it, so a change of
            // vendor alone keeps the old name, category and notes.
            QJsonObject merged = rows.first().toJson();
            for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
                merged.insert(it.key(), it.value());
            return guardedTransaction([&] {
                const qint64 copyId =
                    guardedWrite(QStringLiteral("INSERT INTO instruments (name, category, vendor, notes, is_custom) "
                                                "VALUES (?, ?, ?, ?, 1)"),
                                 {sqlValue(merged.value(QStringLiteral("name"))),
                                  sqlValue(merged.value(QStringLiteral("category"))),
                                  sqlValue(merged.value(QStringLiteral("vendor"))),
                                  sqlValue(merged.value(QStringLiteral("notes")))})
                        .lastInsertId;
                // Only this card's link is pointed at the copy; the other cards stay on the old
                // entry. Copy and relink share a transaction so that neither is left without the
                // other.
                guardedWrite(QStringLiteral("UPDATE procedure_instruments SET instrument_id = ? "
                                            "WHERE procedure_id = ? AND surgeon_id = ? AND instrument_id = ?"),
                             {copyId, card->procedureId, card->surgeonId, instrumentId});
                return copyId;
            });
        }
    }
    // Reached without a card, when the entry has a single user, or when its row was not found.
    QList<std::pair<QString, QVariant>> values;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        values.append({it.key(), sqlValue(it.value())});
    updateColumns(QStringLiteral("instruments"), QStringLiteral("id"), instrumentId, values);
    return instrumentId;
}

// Only the link goes. The library entry stays for other cards and for adding it again.
void deleteInstrumentFromProcedure(const QString &procedureId, const QString &surgeonId, qint64 instrumentId)
{
    guardedWrite(QStringLiteral("DELETE FROM procedure_instruments WHERE procedure_id = ? AND surgeon_id = ? "
                                "AND instrument_id = ?"),
                 {procedureId, surgeonId, instrumentId});
}

// Links an instrument at a given position and returns the link's cloud id, or none when the card
// already has it. The name is used to find duplicates, and to link the instrument when its id is
// no longer in the library.
std::optional<QString> insertInstrumentInProcedure(const QString &procedureId, const QString &surgeonId,
                                                   qint64 instrumentId, const QString &name, qint64 at)
{
    return guardedTransaction([&]() -> std::optional<QString> {
        const bool inLibrary =
            !getActiveDb().scalar(QStringLiteral("SELECT id FROM instruments WHERE id = ?"), {instrumentId}).isNull();
        std::optional<QString> cloudId;
        if (inLibrary) {
            // Either match blocks the insert: the same entry, or another entry with the same name.
            const Rows linked = dbSelect(QStringLiteral("SELECT 1 FROM procedure_instruments pi JOIN instruments i ON i.id = pi.instrument_id "
                                                        "WHERE pi.procedure_id = ? AND pi.surgeon_id = ? AND (i.name = ? OR i.id = ?) LIMIT 1"),
                                         {procedureId, surgeonId, textParam(name), instrumentId});
            if (!linked.isEmpty())
                return std::nullopt;
            cloudId = newListCloudId(procedureId, surgeonId);
            // The 0 is provisional. placeCardRow numbers the whole card afterwards and puts the
            // row in its real place.
            guardedWrite(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, instrument_id, sort_order, cloud_id) "
                                        "VALUES (?, ?, ?, 0, ?)"),
                         {procedureId, surgeonId, instrumentId, *cloudId});
        } else {
            // This enters guardedTransaction a second time inside the running one, so nested use
            // has to keep working.
            cloudId = addInstrumentToProcedure(procedureId, surgeonId, name);
            if (!cloudId)
                return std::nullopt;
        }
        // Neither branch yields the link's row id, so it is looked up by the cloud id, which was
        // made just now for this link.
        const QVariant linkId =
            getActiveDb().scalar(QStringLiteral("SELECT id FROM procedure_instruments WHERE cloud_id = ?"), {*cloudId});
        placeCardRow(QStringLiteral("procedure_instruments"), procedureId, surgeonId, linkId.toLongLong(), at);
        return cloudId;
    });
}

// Spans all surgeons of the procedure and selects no ids, so these records serve for reading and
// not for addressing a link or a library entry.
QList<CardInstrument> getAllInstrumentsForProcedure(const QString &procedureId)
{
    return recordsFromRows<CardInstrument>(dbSelect(
        QStringLiteral("SELECT i.name, i.category, i.is_custom, pi.surgeon_id, pi.sort_order, pi.cloud_id "
                       "FROM procedure_instruments pi JOIN instruments i ON i.id = pi.instrument_id "
                       "WHERE pi.procedure_id = ? ORDER BY pi.surgeon_id, pi.sort_order"),
        {procedureId}));
}

// ---- Implants -------------------------------------------------------------------------------------

QList<Implant> getImplants(const QString &procedureId, const QString &surgeonId)
{
    return implantsFromRows(dbSelect(QStringLiteral("SELECT * FROM implants WHERE procedure_id = ? AND surgeon_id = ? "
                                                    "ORDER BY sort_order, id"),
                                     {procedureId, surgeonId}));
}

// Appends to the card's list. Only the name, size and detail are taken from the argument; its id,
// order and cloud id are not read, as new ones are made here.
qint64 addImplant(const QString &procedureId, const QString &surgeonId, const Implant &implant)
{
    const QVariant name = encryptValue(textParam(implant.implant_name));
    const QVariant size = encryptValue(optText(implant.size));
    const QVariant detail = encryptValue(optText(implant.detail));
    // Numbered placeholders let the two keys be used twice while being bound once. The position is
    // found as in addInstrumentToProcedure: 0 on an empty card, else the highest plus one.
    return guardedWrite(QStringLiteral("INSERT INTO implants "
                                       "(procedure_id, surgeon_id, implant_name, size, detail, sort_order, cloud_id) "
                                       "SELECT ?1, ?2, ?3, ?4, ?5, COALESCE(MAX(sort_order), -1) + 1, ?6 FROM implants "
                                       "WHERE procedure_id = ?1 AND surgeon_id = ?2"),
                        {procedureId, surgeonId, name, size, detail, newListCloudId(procedureId, surgeonId)})
        .lastInsertId;
}

// Appending first gives the row an id that placeCardRow can move. Both steps share a transaction,
// so the implant is not left at the end if the move fails.
qint64 insertImplant(const QString &procedureId, const QString &surgeonId, const Implant &implant, qint64 at)
{
    return guardedTransaction([&] {
        const qint64 id = addImplant(procedureId, surgeonId, implant);
        placeCardRow(QStringLiteral("implants"), procedureId, surgeonId, id, at);
        return id;
    });
}

void updateImplant(qint64 id, const QJsonObject &changes)
{
    // The keys become column names in the update, so they are checked against the record before
    // anything is prepared.
    requireKnownColumns<Implant>(changes, QStringLiteral("implants"));
    QList<std::pair<QString, QVariant>> values;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const QVariant v = sqlValue(it.value());
        // Changed values must be stored in the same form addImplant uses, because reading decrypts
        // these fields; the other columns go in as they are.
        values.append({it.key(), IMPLANT_ENC_FIELDS.contains(it.key()) ? encryptValue(v) : v});
    }
    updateColumns(QStringLiteral("implants"), QStringLiteral("id"), id, values);
}

void deleteImplant(qint64 id) { guardedWrite(QStringLiteral("DELETE FROM implants WHERE id = ?"), {id}); }

QList<Implant> getAllImplantsForProcedure(const QString &procedureId)
{
    return implantsFromRows(dbSelect(
        QStringLiteral("SELECT * FROM implants WHERE procedure_id = ? ORDER BY surgeon_id, sort_order"), {procedureId}));
}

// ---- Content-fill index ---------------------------------------------------------------------------

TemplateFillRows getTemplateFillRows()
{
    TemplateFillRows fill;
    // These two are the stored rows, still encrypted where the table holds encrypted fields.
    // Whoever reads texts from them must decrypt first.
    fill.shared = dbSelect(QStringLiteral("SELECT * FROM procedure_shared"));
    fill.overrides = dbSelect(QStringLiteral("SELECT * FROM procedure_overrides"));
    // For the lists only the cards that have at least one row are wanted, so no text has to be
    // read or decrypted.
    fill.steps = cardPairs(QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM procedure_steps"));
    fill.implants = cardPairs(QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM implants"));
    fill.instruments = cardPairs(QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM procedure_instruments"));
    // IS NOT also keeps rows whose context is NULL, which a plain <> comparison would drop.
    fill.media = cardPairs(QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM media "
                                          "WHERE procedure_id IS NOT NULL AND context IS NOT 'notes'"));
    return fill;
}

} // namespace bc::db
