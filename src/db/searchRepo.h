// Whole-vault sweeps that feed the global search and the content index: shared content, steps,
// cards, implants, card instruments and media of every procedure, with clinical text decrypted.
// Read-only; no order is promised.
#pragma once

#include "db/records.h"

#include <QList>

namespace bc::db {

// procedure_id, overview, indications, contraindications, anatomy and general_notes of every
// shared-content row, decrypted.
QList<SharedContent> getAllProcedureShared();
// procedure_id, surgeon_id, step_number, step_text (decrypted) and is_critical of every step.
QList<ProcedureStep> getAllSteps();
// The searchable fields of every card, decrypted, with postop, pearls and custom_cpt parsed as a
// card read parses them: procedure_id, surgeon_id, setup, draping, operative_note, the three x-ray
// notes, positioning_extras, fluoroscopy, table_type, bump_type, selected_position, postop, pearls,
// custom_cpt.
QList<ProcedureOverride> getAllOverridesForSearch();
// id, procedure_id, surgeon_id, implant_name, size and detail of every implant, decrypted.
QList<Implant> getAllImplantsForSearch();
// procedure_id, surgeon_id, instrument_id, name, category, vendor and notes of every card instrument.
QList<CardInstrument> getAllInstrumentsForSearch();
// id, procedure_id, custom_section_id, file_name, caption, media_type and context of every media row.
QList<MediaItem> getAllMediaForSearch();

} // namespace bc::db
