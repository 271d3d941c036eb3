// The catalogue of the active vault: specialties, the procedures within them, each procedure's shared
// content (what every surgeon sees, stored encrypted), and the surgeons with their specialties.
// Reads go through dbSelect; every write passes the read-only guard, and every operation of several
// statements runs in one transaction, so a failure half-way leaves the vault as it was.
#pragma once

#include "db/records.h"

#include <QJsonObject>
#include <QList>
#include <optional>

namespace bc::db {

// One entry of a batch re-ordering.
struct SortOrderEntry {
    QString id;
    qint64 sortOrder = 0;
};

// ---- Specialties -------------------------------------------------------------------------------

struct NewSubspecialty {
    QString id;
    QString name;
    qint64 sortOrder = 0;
};

// Every specialty by sort_order.
QList<Subspecialty> getSubspecialties();
// Fails on a duplicate id.
void createSubspecialty(const NewSubspecialty &specialty);
void renameSubspecialty(const QString &id, const QString &name);
// One update of sort_order per entry, in list order.
void batchUpdateSubspecialtySortOrder(const QList<SortOrderEntry> &entries);
// Removes the specialty with its procedures and everything of theirs (cards, steps, instruments,
// implants, shared content, media with their annotations, case-log history). Surgeons stay, losing
// the specialty as their primary, old single specialty and link.
void deleteSubspecialty(const QString &id);

// ---- Procedures --------------------------------------------------------------------------------

struct NewProcedure {
    QString id;
    QString subspecialtyId;
    QString name;
    QStringList cptCodes;
};

// Every procedure whose specialty exists, with subspecialty_name, ordered by the specialty's
// sort_order, then the procedure's.
QList<Procedure> getProcedures();
std::optional<Procedure> getProcedureById(const QString &id);
// sort_order takes its default 0. Fails on a duplicate id or a specialty that does not exist.
void createProcedure(const NewProcedure &procedure);
// Sets the name and updated_at = now.
void renameProcedure(const QString &id, const QString &name);
void updateProcedureBodyPart(const QString &id, const QString &bodyPart);
// Moves the procedure to the end of the target specialty: sort_order = largest there (0 when none) + 10.
void moveProcedureToSubspecialty(const QString &id, const QString &specialtyId);
void batchUpdateProcedureSortOrder(const QList<SortOrderEntry> &entries);
// Removes the procedure's case-log history, its media annotations, then the procedure; its shared
// content, cards, steps, card instruments, implants and media go with it through the foreign keys.
void deleteProcedure(const QString &id);
// Deletes the or_sessions rows (and, in vaults of earlier builds, the history_log rows) of the given
// procedures from the active vault; nothing for an empty list. Call inside the caller's transaction.
void deleteProcedureHistory(const QStringList &procedureIds);

// ---- Shared content ----------------------------------------------------------------------------

// The procedure's shared content, decrypted, with evidence and video_links parsed (an empty text
// reads as []); nullopt when the procedure has none. Throws the parser's error when a stored list
// is not valid JSON.
std::optional<SharedContent> getSharedContent(const QString &procedureId);
// The same read; evidence_notes reads as "" when empty.
std::optional<SharedContent> getSharedContentFull(const QString &procedureId);
// Writes the whole row: the six texts encrypted, the two lists as JSON text, updated_at = now. A
// field left empty in content is stored empty. A placeholder text is refused before anything is written.
void upsertSharedContent(const QString &procedureId, const SharedContent &content);

// ---- Surgeons ----------------------------------------------------------------------------------

struct NewSurgeon {
    QString id;
    QString name;
    QString role = QStringLiteral("surgeon");
    OptText subspecialtyId = std::nullopt;
};

// Every surgeon by name, with subspecialty_ids (link rows in the order they were written).
QList<Surgeon> getSurgeons();
// Inserts the surgeon and, with a specialty, its link. Fails on a duplicate id.
void createSurgeon(const NewSurgeon &surgeon);
// One update setting each key of changes as a column (name, role, photo_path, photo_storage_path,
// ...). A key that is not a column of surgeons is refused with bc::Error and nothing is written;
// empty changes write nothing.
void updateSurgeon(const QString &id, const QJsonObject &changes);
// Replaces the surgeon's specialty links with the given ids, in order.
void setSurgeonSubspecialties(const QString &surgeonId, const QStringList &specialtyIds);
// An empty id stores NULL.
void setPrimarySurgeonSpecialty(const QString &surgeonId, const QString &specialtyId);
// Removes the surgeon with everything of theirs in the active vault: links, cards, steps, card
// instruments, implants, media with their annotations and the surgeon's case-log rows. Case-log rows
// in any other vault (the personal vault while a workspace is open) are left alone.
void deleteSurgeon(const QString &id);

} // namespace bc::db
