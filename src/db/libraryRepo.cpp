/*
 * Collects evidence and video links from two sources, the shared content of procedures and the
 * custom sections, with one query per source and list. Each stored list goes through
 * parseStoredList, so the callers get arrays instead of text, and one bad list ends the read.
 * Entries are filled by position, so the order of the values must follow the order of the struct's
 * fields.
 */
#include "db/libraryRepo.h"

#include "db/query.h"
#include "db/sectionRepo.h"
#include "db/vaultCrypto.h"

namespace bc::db {

QList<VideoLibraryEntry> getAllVideoLibrary()
{
    QList<VideoLibraryEntry> out;
    // The inner join leaves out procedures without shared content. A procedure whose list is empty
    // still yields an entry, so callers that want only filled ones must filter.
    for (const Row &r : dbSelect(QStringLiteral("SELECT ps.procedure_id, ps.video_links, p.name AS procedure_name, "
                                                "p.subspecialty_id FROM procedure_shared ps "
                                                "JOIN procedures p ON p.id = ps.procedure_id ORDER BY ps.id")))
        out.append({r.text(QStringLiteral("procedure_id")),
                    parseStoredList(r.value(QStringLiteral("video_links")), QStringLiteral("video_links")),
                    r.text(QStringLiteral("procedure_name")), r.text(QStringLiteral("subspecialty_id"))});
    return out;
}

QList<EvidenceLibraryEntry> getAllEvidenceLibrary()
{
    QList<EvidenceLibraryEntry> out;
    // Only evidence_notes passes through decryptValue, since upsertSharedContent encrypts the
    // texts but stores the lists as plain JSON.
    for (const Row &r : dbSelect(QStringLiteral("SELECT ps.procedure_id, ps.evidence, ps.evidence_notes, "
                                                "p.name AS procedure_name, p.subspecialty_id FROM procedure_shared ps "
                                                "JOIN procedures p ON p.id = ps.procedure_id ORDER BY ps.id")))
        out.append({r.text(QStringLiteral("procedure_id")),
                    parseStoredList(r.value(QStringLiteral("evidence")), QStringLiteral("evidence")),
                    decryptValue(r.value(QStringLiteral("evidence_notes"))).toString(),
                    r.text(QStringLiteral("procedure_name")), r.text(QStringLiteral("subspecialty_id"))});
    return out;
}

QList<CustomSectionEvidence> getAllCustomSectionEvidence()
{
    QList<CustomSectionEvidence> out;
    // created_at and rowid break ties between sections with the same sort_order, so repeated reads
    // return the same order.
    for (const Row &r : dbSelect(QStringLiteral("SELECT id, name, evidence, notes FROM custom_sections "
                                                "WHERE section_type = ? ORDER BY sort_order, created_at, rowid"),
                                 {SECTION_TYPE_EVIDENCE}))
        out.append({r.text(QStringLiteral("id")), r.text(QStringLiteral("name")),
                    parseStoredList(r.value(QStringLiteral("evidence")), QStringLiteral("evidence")),
                    r.text(QStringLiteral("notes"))});
    return out;
}

QList<CustomSectionVideoLinks> getAllCustomSectionVideoLinks()
{
    QList<CustomSectionVideoLinks> out;
    // Uses the same ordering as the evidence sections, so both libraries list sections by the same
    // rule.
    for (const Row &r : dbSelect(QStringLiteral("SELECT id, name, video_links FROM custom_sections "
                                                "WHERE section_type = ? ORDER BY sort_order, created_at, rowid"),
                                 {SECTION_TYPE_VIDEO}))
        out.append({r.text(QStringLiteral("id")), r.text(QStringLiteral("name")),
                    parseStoredList(r.value(QStringLiteral("video_links")), QStringLiteral("video_links"))});
    return out;
}

} // namespace bc::db
