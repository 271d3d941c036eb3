/*
 * Reads whole tables for the search, one SELECT without a WHERE clause per function. Where a table
 * holds clinical text, its rows pass through decryption with that table's list of encrypted fields
 * before they become records; card instruments and media go straight from row to record. No state
 * is kept here between calls.
 */
#include "db/searchRepo.h"

#include "db/cardRepo.h"
#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vaultCrypto.h"

namespace bc::db {

QList<SharedContent> getAllProcedureShared()
{
    return recordsFromRows<SharedContent>(decryptRows(
        dbSelect(QStringLiteral("SELECT procedure_id, overview, indications, contraindications, anatomy, general_notes "
                                "FROM procedure_shared")),
        SHARED_ENC_FIELDS));
}

QList<ProcedureStep> getAllSteps()
{
    return recordsFromRows<ProcedureStep>(decryptRows(
        dbSelect(QStringLiteral("SELECT procedure_id, surgeon_id, step_number, step_text, is_critical FROM procedure_steps")),
        STEP_ENC_FIELDS));
}

QList<ProcedureOverride> getAllOverridesForSearch()
{
    // The raw rows go to overrideFromRow, which decrypts and parses in one step, so decryptRows is
    // not called here as it is in the other clinical sweeps.
    const Rows rows = dbSelect(QStringLiteral(
        "SELECT procedure_id, surgeon_id, setup, draping, operative_note, xray_preop_notes, xray_intraop_notes, "
        "xray_postop_notes, positioning_extras, fluoroscopy, table_type, bump_type, selected_position, postop, pearls, "
        "custom_cpt FROM procedure_overrides"));
    QList<ProcedureOverride> out;
    out.reserve(rows.size());
    for (const Row &r : rows)
        out.append(overrideFromRow(r));
    return out;
}

QList<Implant> getAllImplantsForSearch()
{
    return recordsFromRows<Implant>(decryptRows(
        dbSelect(QStringLiteral("SELECT id, procedure_id, surgeon_id, implant_name, size, detail FROM implants")),
        IMPLANT_ENC_FIELDS));
}

QList<CardInstrument> getAllInstrumentsForSearch()
{
    // An instrument used on three cards comes back three times, once per card; the inner join
    // drops a card row whose instrument_id is not in instruments.
    return recordsFromRows<CardInstrument>(
        dbSelect(QStringLiteral("SELECT pi.procedure_id, pi.surgeon_id, pi.instrument_id, i.name, i.category, i.vendor, "
                                "i.notes FROM procedure_instruments pi JOIN instruments i ON i.id = pi.instrument_id")));
}

QList<MediaItem> getAllMediaForSearch()
{
    return recordsFromRows<MediaItem>(dbSelect(
        QStringLiteral("SELECT id, procedure_id, custom_section_id, file_name, caption, media_type, context FROM media")));
}

} // namespace bc::db
