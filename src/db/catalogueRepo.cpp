/*
 * Turns catalogue calls into SQL on the active vault: rows from dbSelect become records, and
 * changes go out through guardedWrite, wrapped in guardedTransaction where several statements must
 * stand or fall together. Shared content takes an extra step each way: its texts are encrypted
 * before the upsert and decrypted on reading, while its two lists travel as JSON text. Deletions
 * work from the outside in: annotations go before the media rows used to find them, and case-log
 * rows before the procedures they reference. Specialty links of surgeons live in their own table
 * and are merged into the records in memory.
 */
#include "db/catalogueRepo.h"

#include "db/columnUpdateRepo.h"
#include "db/vaultCrypto.h"

#include <QHash>
#include <QJsonParseError>

namespace bc::db {

namespace {

// The card and media tables of a procedure's or surgeon's dependants, in deletion order.
const QStringList kCardTables = {
    QStringLiteral("procedure_steps"), QStringLiteral("procedure_overrides"), QStringLiteral("procedure_instruments"),
    QStringLiteral("implants"),
};

// Case-log tables that reference procedures without a cascade; history_log exists only in vaults of
// earlier builds.
const QStringList kHistoryTables = {QStringLiteral("or_sessions"), QStringLiteral("history_log")};

// A query that throws counts as a missing table, so deleteProcedureHistory skips that table
// instead of failing.
bool tableExists(const QString &table)
{
    try {
        return !dbSelect(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"), {table})
                    .isEmpty();
    } catch (const std::exception &) {
        return false;
    }
}

// Removes the annotations of the media rows that match the filter (a condition on media columns).
void deleteMediaAnnotations(const QString &mediaFilter, const QVariantList &params)
{
    // The ids are looked up in media inside each DELETE, so this must run while the media rows
    // still exist; afterwards the subquery is empty and the annotations would stay behind. The
    // filter becomes part of the SQL text, so it has to be fixed text with its values in params,
    // which are bound again for each of the three statements.
    const QString ids = QStringLiteral("SELECT id FROM media WHERE ") + mediaFilter;
    guardedWrite(QStringLiteral("DELETE FROM document_annotations WHERE media_id IN (%1)").arg(ids), params);
    guardedWrite(QStringLiteral("DELETE FROM image_annotations WHERE media_id IN (%1)").arg(ids), params);
    guardedWrite(QStringLiteral("DELETE FROM replaced_plans WHERE media_id IN (%1)").arg(ids), params);
}

// A stored JSON list: an empty text reads as []; text that does not parse throws the parser's error.
QJsonArray parseSharedList(const QVariant &stored, const QString &column)
{
    // A NULL column also converts to the empty text and so reads as [].
    const QString text = stored.toString();
    if (text.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Error(QStringLiteral("Unreadable %1 JSON in shared content: %2").arg(column, error.errorString()));
    // Valid JSON that is not an array is not an error: a stored {"a":1} reads as [].
    return doc.isArray() ? doc.array() : QJsonArray();
}

SharedContent sharedContentFromRow(const Row &stored)
{
    const Row row = decryptFields(stored, SHARED_ENC_FIELDS);
    SharedContent content = recordFromRow<SharedContent>(row);
    // The two lists are set after the record is built, so this strict parse decides their values
    // and broken JSON fails the whole read.
    content.evidence = parseSharedList(row.value(QStringLiteral("evidence")), QStringLiteral("evidence"));
    content.video_links = parseSharedList(row.value(QStringLiteral("video_links")), QStringLiteral("video_links"));
    return content;
}

void updateSortOrders(const QString &table, const QList<SortOrderEntry> &entries)
{
    if (entries.isEmpty())
        return;
    // A table name cannot be bound as a parameter, so it is placed in the text; callers pass only
    // their own constants.
    const QString sql = QStringLiteral("UPDATE %1 SET sort_order = ? WHERE id = ?").arg(table);
    // A failure on one entry undoes the earlier ones, so the list is never left half re-ordered.
    // When an id occurs twice the later entry wins; an id that is not in the table changes
    // nothing.
    guardedTransaction([&] {
        for (const SortOrderEntry &e : entries)
            guardedWrite(sql, {e.sortOrder, e.id});
    });
}

} // namespace

// ---- Specialties -------------------------------------------------------------------------------

QList<Subspecialty> getSubspecialties()
{
    return recordsFromRows<Subspecialty>(dbSelect(QStringLiteral("SELECT * FROM subspecialties ORDER BY sort_order")));
}

void createSubspecialty(const NewSubspecialty &specialty)
{
    guardedWrite(QStringLiteral("INSERT INTO subspecialties (id, name, sort_order) VALUES (?, ?, ?)"),
                 {specialty.id, textParam(specialty.name), specialty.sortOrder});
}

void renameSubspecialty(const QString &id, const QString &name)
{
    guardedWrite(QStringLiteral("UPDATE subspecialties SET name = ? WHERE id = ?"), {textParam(name), id});
}

void batchUpdateSubspecialtySortOrder(const QList<SortOrderEntry> &entries)
{
    updateSortOrders(QStringLiteral("subspecialties"), entries);
}

void deleteSubspecialty(const QString &id)
{
    guardedTransaction([&] {
        // Surgeons outlive the specialty, so their references are cleared before its row goes at
        // the end.
        guardedWrite(QStringLiteral("UPDATE surgeons SET subspecialty_id = NULL WHERE subspecialty_id = ?"), {id});
        guardedWrite(QStringLiteral("UPDATE surgeons SET primary_specialty_id = NULL WHERE primary_specialty_id = ?"),
                     {id});
        guardedWrite(QStringLiteral("DELETE FROM surgeon_subspecialties WHERE subspecialty_id = ?"), {id});

        // The ids are collected before anything is deleted, because the steps below find their
        // rows through this list and not through the specialty.
        QStringList procedureIds;
        for (const Row &r : dbSelect(QStringLiteral("SELECT id FROM procedures WHERE subspecialty_id = ?"), {id}))
            procedureIds << r.text(QStringLiteral("id"));
        if (!procedureIds.isEmpty()) {
            // The ids become one JSON text, such as ["a","b"], which json_each unfolds into rows.
            // One placeholder thus serves a list of any length, and the same parameter list fits
            // each statement below.
            const QVariantList ids{idListParam(procedureIds)};
            const QString inList = QStringLiteral("procedure_id IN (SELECT value FROM json_each(?))");
            for (const QString &table : kCardTables)
                guardedWrite(QStringLiteral("DELETE FROM %1 WHERE %2").arg(table, inList), ids);
            guardedWrite(QStringLiteral("DELETE FROM procedure_shared WHERE ") + inList, ids);
            // Has to come before the media delete on the next line, since the annotations are
            // found through the media rows.
            deleteMediaAnnotations(inList, ids);
            guardedWrite(QStringLiteral("DELETE FROM media WHERE ") + inList, ids);
            // Case-log rows reference procedures without a cascade, so they must be gone before
            // the procedures are deleted. The call opens no transaction of its own and joins this
            // one.
            deleteProcedureHistory(procedureIds);
        }
        guardedWrite(QStringLiteral("DELETE FROM procedures WHERE subspecialty_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM subspecialties WHERE id = ?"), {id});
    });
}

// ---- Procedures --------------------------------------------------------------------------------

QList<Procedure> getProcedures()
{
    // The inner join supplies subspecialty_name and the first sort key. getProcedureById reads
    // without the join, so its row carries no subspecialty_name.
    return recordsFromRows<Procedure>(dbSelect(QStringLiteral(
        "SELECT p.*, s.name AS subspecialty_name FROM procedures p "
        "JOIN subspecialties s ON s.id = p.subspecialty_id ORDER BY s.sort_order, p.sort_order")));
}

std::optional<Procedure> getProcedureById(const QString &id)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT * FROM procedures WHERE id = ?"), {id});
    if (rows.isEmpty())
        return std::nullopt;
    return recordFromRow<Procedure>(rows.first());
}

void createProcedure(const NewProcedure &procedure)
{
    // The codes are stored as a JSON list in one column: A and B become ["A","B"], and no codes
    // become [].
    guardedWrite(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name, cpt_codes) VALUES (?, ?, ?, ?)"),
                 {procedure.id, procedure.subspecialtyId, textParam(procedure.name),
                  compactJson(QJsonArray::fromStringList(procedure.cptCodes))});
}

void renameProcedure(const QString &id, const QString &name)
{
    guardedWrite(QStringLiteral("UPDATE procedures SET name = ?, updated_at = datetime('now') WHERE id = ?"),
                 {textParam(name), id});
}

void updateProcedureBodyPart(const QString &id, const QString &bodyPart)
{
    guardedWrite(QStringLiteral("UPDATE procedures SET body_part = ? WHERE id = ?"), {textParam(bodyPart), id});
}

void moveProcedureToSubspecialty(const QString &id, const QString &specialtyId)
{
    // ?1 is used twice, so the specialty id is bound once. With orders 10 and 20 in the target the
    // procedure gets 30; in an empty specialty it gets 10. Moved within its own specialty, its
    // current order counts towards the maximum, so it still ends up last.
    guardedWrite(QStringLiteral("UPDATE procedures SET subspecialty_id = ?1, sort_order = "
                                "(SELECT COALESCE(MAX(sort_order), 0) FROM procedures WHERE subspecialty_id = ?1) + 10 "
                                "WHERE id = ?2"),
                 {specialtyId, id});
}

void batchUpdateProcedureSortOrder(const QList<SortOrderEntry> &entries)
{
    updateSortOrders(QStringLiteral("procedures"), entries);
}

void deleteProcedureHistory(const QStringList &procedureIds)
{
    if (procedureIds.isEmpty())
        return;
    for (const QString &table : kHistoryTables) {
        // Checked on each call because the set of tables differs between vaults; a DELETE on a
        // missing table would throw and undo the caller's whole transaction.
        if (tableExists(table))
            guardedWrite(QStringLiteral("DELETE FROM %1 WHERE procedure_id IN (SELECT value FROM json_each(?))").arg(table),
                         {idListParam(procedureIds)});
    }
}

void deleteProcedure(const QString &id)
{
    guardedTransaction([&] {
        // The two steps before the final DELETE cover what the foreign keys do not. History rows
        // have no cascade, and annotations can only be found while the media rows exist, which the
        // cascade removes together with the procedure.
        deleteProcedureHistory({id});
        deleteMediaAnnotations(QStringLiteral("procedure_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM procedures WHERE id = ?"), {id});
    });
}

// ---- Shared content ----------------------------------------------------------------------------

std::optional<SharedContent> getSharedContent(const QString &procedureId)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT * FROM procedure_shared WHERE procedure_id = ?"), {procedureId});
    if (rows.isEmpty())
        return std::nullopt;
    return sharedContentFromRow(rows.first());
}

std::optional<SharedContent> getSharedContentFull(const QString &procedureId)
{
    // A NULL evidence_notes already reads as the empty text in the record.
    return getSharedContent(procedureId);
}

void upsertSharedContent(const QString &procedureId, const SharedContent &content)
{
    // Encrypted first: a placeholder is refused before anything is written.
    const QVariantList texts{
        encryptValue(textParam(content.overview)),      encryptValue(textParam(content.indications)),
        encryptValue(textParam(content.contraindications)), encryptValue(textParam(content.anatomy)),
        encryptValue(textParam(content.general_notes)), encryptValue(textParam(content.evidence_notes)),
    };
    QVariantList params{procedureId};
    // Appending texts adds its six values one by one, giving nine parameters with the id and the
    // two lists. Their order must match the column list below, so a new field has to be inserted
    // at the same position in both.
    params << texts << compactJson(content.evidence) << compactJson(content.video_links);
    // The conflict branch updates the existing row in place, so it keeps its id, by which the
    // evidence and video libraries are ordered. Replacing the row instead would move the procedure
    // to another place there.
    guardedWrite(QStringLiteral(
                     "INSERT INTO procedure_shared (procedure_id, overview, indications, contraindications, anatomy, "
                     "general_notes, evidence_notes, evidence, video_links, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
                     "ON CONFLICT(procedure_id) DO UPDATE SET overview = excluded.overview, "
                     "indications = excluded.indications, contraindications = excluded.contraindications, "
                     "anatomy = excluded.anatomy, general_notes = excluded.general_notes, "
                     "evidence_notes = excluded.evidence_notes, evidence = excluded.evidence, "
                     "video_links = excluded.video_links, updated_at = datetime('now')"),
                 params);
}

// ---- Surgeons ----------------------------------------------------------------------------------

QList<Surgeon> getSurgeons()
{
    QList<Surgeon> surgeons = recordsFromRows<Surgeon>(dbSelect(QStringLiteral("SELECT * FROM surgeons ORDER BY name")));
    // All links are read with one query and grouped by surgeon, which avoids a query per surgeon.
    // Ordering by rowid keeps the order in which setSurgeonSubspecialties wrote them.
    QHash<QString, QStringList> links;
    for (const Row &r : dbSelect(QStringLiteral("SELECT surgeon_id, subspecialty_id FROM surgeon_subspecialties ORDER BY rowid")))
        links[r.text(QStringLiteral("surgeon_id"))] << r.text(QStringLiteral("subspecialty_id"));
    // A surgeon without links gets an empty list.
    for (Surgeon &s : surgeons)
        s.subspecialty_ids = links.value(s.id);
    return surgeons;
}

void createSurgeon(const NewSurgeon &surgeon)
{
    const QVariant specialty = surgeon.subspecialtyId ? QVariant(*surgeon.subspecialtyId) : QVariant();
    // The surgeon and the link are written together, so a failed link does not leave a surgeon
    // behind without it.
    guardedTransaction([&] {
        guardedWrite(QStringLiteral("INSERT INTO surgeons (id, name, role, subspecialty_id) VALUES (?, ?, ?, ?)"),
                     {surgeon.id, textParam(surgeon.name), textParam(surgeon.role), specialty});
        if (surgeon.subspecialtyId)
            guardedWrite(QStringLiteral(
                             "INSERT OR IGNORE INTO surgeon_subspecialties (surgeon_id, subspecialty_id) VALUES (?, ?)"),
                         {surgeon.id, specialty});
    });
}

void updateSurgeon(const QString &id, const QJsonObject &changes)
{
    // The keys of changes become column names in the SQL text that updateColumns builds, so they
    // must be checked first. The values are bound as parameters; a JSON null stores NULL.
    requireKnownColumns<Surgeon>(changes, QStringLiteral("surgeons"));
    QList<std::pair<QString, QVariant>> values;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        values.append({it.key(), sqlValue(it.value())});
    updateColumns(QStringLiteral("surgeons"), QStringLiteral("id"), id, values);
}

void setSurgeonSubspecialties(const QString &surgeonId, const QStringList &specialtyIds)
{
    // Old links are deleted even when some of them are in the new list, because rewriting them all
    // is what makes the row order follow specialtyIds. A repeated id is ignored at its second
    // place: a, b, a leaves a, b. An empty list removes all links.
    guardedTransaction([&] {
        guardedWrite(QStringLiteral("DELETE FROM surgeon_subspecialties WHERE surgeon_id = ?"), {surgeonId});
        for (const QString &specialty : specialtyIds)
            guardedWrite(QStringLiteral(
                             "INSERT OR IGNORE INTO surgeon_subspecialties (surgeon_id, subspecialty_id) VALUES (?, ?)"),
                         {surgeonId, specialty});
    });
}

void setPrimarySurgeonSpecialty(const QString &surgeonId, const QString &specialtyId)
{
    guardedWrite(QStringLiteral("UPDATE surgeons SET primary_specialty_id = ? WHERE id = ?"),
                 {specialtyId.isEmpty() ? QVariant() : QVariant(specialtyId), surgeonId});
}

void deleteSurgeon(const QString &id)
{
    guardedTransaction([&] {
        guardedWrite(QStringLiteral("DELETE FROM surgeon_subspecialties WHERE surgeon_id = ?"), {id});
        // The comparison never matches a NULL surgeon_id, so card rows that belong to no
        // particular surgeon stay.
        for (const QString &table : kCardTables)
            guardedWrite(QStringLiteral("DELETE FROM %1 WHERE surgeon_id = ?").arg(table), {id});
        // Runs before the media rows are deleted, as the annotations are looked up through them.
        deleteMediaAnnotations(QStringLiteral("surgeon_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM media WHERE surgeon_id = ?"), {id});
        // The case log of the vault the surgeon is deleted from; another vault's history is not ours.
        guardedWrite(QStringLiteral("DELETE FROM or_sessions WHERE surgeon_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM surgeons WHERE id = ?"), {id});
    });
}

} // namespace bc::db
