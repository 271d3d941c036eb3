// Preference cards of the active vault: one surgeon's card fields for one procedure
// (procedure_overrides), the ordered steps, the case cart (library instruments linked to the card) and
// the implants. Clinical text is encrypted on write and decrypted on read; every write passes the
// read-only guard, and every write of several statements runs in one transaction.
#pragma once

#include "db/records.h"
#include "db/sqlite.h"

#include <QJsonObject>
#include <QList>
#include <optional>

namespace bc::db {

// A card: which procedure, which surgeon.
struct CardRef {
    QString procedureId;
    QString surgeonId;
};

// A (procedure_id, surgeon_id) pair that has rows of some kind; surgeon_id is null for media of no surgeon.
struct CardPair {
    QString procedure_id;
    QString surgeon_id;
    bool operator==(const CardPair &) const = default;
};

// What the content-fill index reads: shared content and card rows AS STORED (not decrypted), and the
// cards that have steps, implants, instruments or (non-notebook) media.
struct TemplateFillRows {
    Rows shared;
    Rows overrides;
    QList<CardPair> steps;
    QList<CardPair> implants;
    QList<CardPair> instruments;
    QList<CardPair> media;
};

struct UpsertStepsOptions {
    bool allowEmpty = false; // an empty list deletes every step instead of being refused
    bool cloudIds = false;   // keep the steps' cloud ids (only when all of them belong to this card)
};

// A stored JSON column: its parsed value, or fallback when the text is empty or unreadable. An
// unreadable one logs "[Bramblecrest] Unreadable <column> JSON — showing it as empty: <message>".
QJsonValue parseJsonField(const QVariant &stored, const QString &column, const QJsonValue &fallback);
// A card row as read from the vault: decrypted, with postop, pearls and custom_cpt parsed.
ProcedureOverride overrideFromRow(const Row &row);

// "<procedureId>__<surgeonId>__<fresh unique id>": the cloud id of a new card-list row.
QString newListCloudId(const QString &procedureId, const QString &surgeonId);

// ---- Card fields ----------------------------------------------------------------------------------

std::optional<ProcedureOverride> getOverride(const QString &procedureId, const QString &surgeonId);
// Writes the whole card row from fields (its id, procedure_id, surgeon_id and updated_at are not
// read): a field left at its default is stored as that default. updated_at = now.
void upsertOverride(const QString &procedureId, const QString &surgeonId, const ProcedureOverride &fields);
// Every surgeon's card of the procedure, by surgeon_id.
QList<ProcedureOverride> getAllOverridesForProcedure(const QString &procedureId);

// ---- Steps ----------------------------------------------------------------------------------------

// The card's steps by step_number, then id, decrypted.
QList<ProcedureStep> getSteps(const QString &procedureId, const QString &surgeonId);
// Makes the card's steps the list, numbered from 1 in list order, in one transaction. A step whose id
// is one of the card's stored rows updates that row in place (only when something in it changed;
// unchanged texts keep their stored form), so the rows keep their ids; the others are inserted as new
// rows (multi-row inserts of at most 90 rows), and one delete removes the stored rows the list no
// longer holds. An empty list without allowEmpty is refused: it logs and writes nothing. Returns
// whether the steps were written.
bool upsertSteps(const QString &procedureId, const QString &surgeonId, const QList<ProcedureStep> &steps,
                 const UpsertStepsOptions &options = {});
// Every surgeon's steps of the procedure by surgeon_id, then step_number, decrypted.
QList<ProcedureStep> getAllStepsForProcedure(const QString &procedureId);

// ---- Instruments ----------------------------------------------------------------------------------

// The card's instruments by the link's sort_order, then the link's id.
QList<CardInstrument> getInstrumentsForProcedure(const QString &procedureId, const QString &surgeonId);
// Links the first library instrument of that exact name (a new custom one when there is none) at
// the end of the card's list. Returns the link's new cloud id, or nullopt when the card already has
// an instrument of that name.
std::optional<QString> addInstrumentToProcedure(const QString &procedureId, const QString &surgeonId,
                                                const QString &name, const QString &category = {});
// Edits a library instrument. With a card given and the instrument used by more than one card, the
// card gets its own copy (is_custom 1) carrying the changes; otherwise the instrument is changed in
// place. Returns the id of the instrument that now carries the changes. A key of changes that is not
// a column of instruments is refused with bc::Error and nothing is written.
qint64 updateInstrumentInProcedure(qint64 instrumentId, const QJsonObject &changes,
                                   const std::optional<CardRef> &card = std::nullopt);
// Removes the card's link; the library instrument stays.
void deleteInstrumentFromProcedure(const QString &procedureId, const QString &surgeonId, qint64 instrumentId);
// Links an instrument back at position at of the card's list (clamped to it), in one transaction: the
// library instrument instrumentId while the library holds it, else as addInstrumentToProcedure does
// with name. The card's links are then numbered from 0 in list order. Returns the link's new cloud id,
// or nullopt when the card already has an instrument of that name.
std::optional<QString> insertInstrumentInProcedure(const QString &procedureId, const QString &surgeonId,
                                                   qint64 instrumentId, const QString &name, qint64 at);
// name, category, is_custom, surgeon_id, sort_order and cloud_id of every surgeon's instruments of
// the procedure, by surgeon_id, then sort_order.
QList<CardInstrument> getAllInstrumentsForProcedure(const QString &procedureId);

// ---- Implants -------------------------------------------------------------------------------------

// The card's implants by sort_order, then id, decrypted.
QList<Implant> getImplants(const QString &procedureId, const QString &surgeonId);
// Adds implant_name, size and detail (encrypted) at the end of the card's list with a new cloud id;
// returns the row id.
qint64 addImplant(const QString &procedureId, const QString &surgeonId, const Implant &implant);
// addImplant at position at of the card's list (clamped to it), in one transaction; the card's implants
// are then numbered from 0 in list order. Returns the row id.
qint64 insertImplant(const QString &procedureId, const QString &surgeonId, const Implant &implant, qint64 at);
// One update of the changes, the implant texts among them encrypted. A key that is not a column of
// implants is refused with bc::Error and nothing is written.
void updateImplant(qint64 id, const QJsonObject &changes);
void deleteImplant(qint64 id);
// Every surgeon's implants of the procedure by surgeon_id, then sort_order, decrypted.
QList<Implant> getAllImplantsForProcedure(const QString &procedureId);

// ---- Content-fill index ---------------------------------------------------------------------------

TemplateFillRows getTemplateFillRows();

} // namespace bc::db
