/*
 * Stores and reads custom sections, whose reference and video lists live as JSON text inside
 * single columns of custom_sections. Saves turn a list into compact JSON and reads parse it back
 * strictly, so a damaged text stops the read with an error. Reads go through dbSelect and writes
 * through guardedWrite; the two-step delete also checks for write access itself and runs in one
 * transaction.
 */
#include "db/sectionRepo.h"

#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vault.h"

#include <QJsonDocument>

namespace bc::db {

namespace {

// An empty list is stored as "[]", which parseStoredList reads back as the same empty list.
QString listText(const QJsonArray &list) { return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)); }

const QString kSectionColumns =
    QStringLiteral("id, name, sort_order, created_at, evidence, notes, video_links, section_type");

} // namespace

QJsonArray parseStoredList(const QVariant &stored, const QString &column)
{
    const QString text = stored.isNull() ? QString() : stored.toString();
    if (text.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Error(QStringLiteral("Unreadable %1 JSON: %2 at offset %3").arg(column, error.errorString()).arg(error.offset));
    // Well-formed JSON of the wrong shape lands here: {"a":1} parses without an error but is an
    // object, and array() would quietly give an empty list for it.
    if (!doc.isArray())
        throw Error(QStringLiteral("Unreadable %1 JSON: not a list").arg(column));
    return doc.array();
}

QList<CustomSection> getCustomSections(const OptText &sectionType)
{
    QString sql = QStringLiteral("SELECT %1 FROM custom_sections").arg(kSectionColumns);
    QVariantList params;
    if (sectionType) {
        sql += QStringLiteral(" WHERE section_type = ?");
        params << *sectionType;
    }
    // rowid settles ties, so sections with the same sort_order and created_at keep a fixed order
    // between reads.
    sql += QStringLiteral(" ORDER BY sort_order ASC, created_at ASC, rowid ASC");
    return recordsFromRows<CustomSection>(dbSelect(sql, params));
}

void createCustomSection(const NewCustomSection &section)
{
    guardedWrite(QStringLiteral("INSERT INTO custom_sections (id, name, sort_order, section_type) VALUES (?, ?, ?, ?)"),
                 {section.id, section.name, section.sortOrder, section.sectionType});
}

void renameCustomSection(const QString &id, const QString &name)
{
    guardedWrite(QStringLiteral("UPDATE custom_sections SET name = ? WHERE id = ?"), {name, id});
}

void deleteCustomSection(const QString &id)
{
    // Checked before the savepoint opens, so a read-only vault is refused without starting a
    // transaction.
    checkWritable();
    withTransaction(getActiveDb(), [&] {
        // The media rows go while their section still exists. If the second delete throws,
        // withTransaction rolls this one back too, so the section keeps its media.
        guardedWrite(QStringLiteral("DELETE FROM media WHERE custom_section_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM custom_sections WHERE id = ?"), {id});
    });
}

CustomSectionContent getCustomSectionContent(const QString &id)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT evidence, notes FROM custom_sections WHERE id = ?"), {id});
    if (rows.isEmpty())
        return {};
    const Row &r = rows.first();
    return {parseStoredList(r.value(QStringLiteral("evidence")), QStringLiteral("evidence")),
            r.text(QStringLiteral("notes"))};
}

void saveCustomSectionContent(const QString &id, const CustomSectionContent &content)
{
    // Both columns are written together, so the caller has to pass the whole content: new notes
    // with an empty evidence list replace the stored references with "[]".
    guardedWrite(QStringLiteral("UPDATE custom_sections SET evidence = ?, notes = ? WHERE id = ?"),
                 {listText(content.evidence), content.notes, id});
}

VideoSectionContent getVideoCustomSectionContent(const QString &id)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT video_links FROM custom_sections WHERE id = ?"), {id});
    if (rows.isEmpty())
        return {};
    return {parseStoredList(rows.first().value(QStringLiteral("video_links")), QStringLiteral("video_links"))};
}

void saveVideoCustomSectionContent(const QString &id, const VideoSectionContent &content)
{
    guardedWrite(QStringLiteral("UPDATE custom_sections SET video_links = ? WHERE id = ?"),
                 {listText(content.videoLinks), id});
}

QList<MediaItem> getMediaForCustomSection(const QString &id, const OptText &context)
{
    QString sql = QStringLiteral("SELECT * FROM media WHERE custom_section_id = ?");
    QVariantList params{id};
    if (context) {
        sql += QStringLiteral(" AND context = ?");
        params << *context;
    }
    // id decides between rows with an equal created_at, so their order does not change from read
    // to read.
    sql += QStringLiteral(" ORDER BY created_at DESC, id DESC");
    return recordsFromRows<MediaItem>(dbSelect(sql, params));
}

QList<ProcedureMediaCount> getMediaCountsByContext(const QString &context)
{
    QList<ProcedureMediaCount> out;
    // A procedure without media in this context has no row at all, so callers must read a missing
    // entry as zero.
    for (const Row &r : dbSelect(QStringLiteral("SELECT procedure_id, COUNT(*) AS count FROM media "
                                                "WHERE context = ? AND procedure_id IS NOT NULL "
                                                "GROUP BY procedure_id ORDER BY procedure_id"),
                                 {context}))
        out.append({r.text(QStringLiteral("procedure_id")), r.value(QStringLiteral("count")).toLongLong()});
    return out;
}

QList<SectionMediaCount> getCustomSectionMediaCounts()
{
    QList<SectionMediaCount> out;
    for (const Row &r : dbSelect(QStringLiteral("SELECT custom_section_id, COUNT(*) AS count FROM media "
                                                "WHERE custom_section_id IS NOT NULL "
                                                "GROUP BY custom_section_id ORDER BY custom_section_id")))
        out.append({r.text(QStringLiteral("custom_section_id")), r.value(QStringLiteral("count")).toLongLong()});
    return out;
}

} // namespace bc::db
