/*
 * Stores the notebook's sections and pages as rows of the active vault. Reads run through dbSelect
 * and become records by column name; page rows pass decryptRows on the way. Writes go through
 * guardedWrite, which throws before any SQL runs while the scope is read-only. Page content is
 * encrypted when it is updated, whereas attachments are written and read back as plain JSON text.
 */
#include "db/notesRepo.h"

#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vaultCrypto.h"

#include <QJsonDocument>

namespace bc::db {

namespace {

// Shared by both page reads. Each name needs an entry in columnsOf<NotePage>, because
// recordsFromRows drops a column it does not know and leaves the field at its default.
const QString kPageColumns =
    QStringLiteral("id, section_id, title, content, sort_order, created_at, updated_at, attachments");

QList<NotePage> readPages(const QString &sql, const QVariantList &params = {})
{
    return recordsFromRows<NotePage>(decryptRows(dbSelect(sql, params), NOTE_PAGE_ENC_FIELDS));
}

// A text as it is; a document (or any other value) as its JSON text.
QString contentText(const QJsonValue &content)
{
    if (content.isString())
        return content.toString();
    // QJsonDocument takes only a list or an object at its top, so the value is wrapped in a list
    // and the brackets are cut off again: true becomes [true], then true. The cut relies on
    // Compact, which adds no line breaks around the brackets.
    const QByteArray list = QJsonDocument(QJsonArray{content}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(list.mid(1, list.size() - 2));
}

} // namespace

QList<NoteSection> getNoteSections()
{
    return recordsFromRows<NoteSection>(dbSelect(QStringLiteral(
        "SELECT id, name, sort_order, created_at FROM note_sections ORDER BY sort_order ASC, created_at ASC, rowid ASC")));
}

void createNoteSection(const NewNoteSection &section)
{
    guardedWrite(QStringLiteral("INSERT INTO note_sections (id, name, sort_order) VALUES (?, ?, ?)"),
                 {section.id, section.name, section.sortOrder});
}

void renameNoteSection(const QString &id, const QString &name)
{
    guardedWrite(QStringLiteral("UPDATE note_sections SET name = ? WHERE id = ?"), {name, id});
}

void deleteNoteSection(const QString &id)
{
    guardedWrite(QStringLiteral("DELETE FROM note_sections WHERE id = ?"), {id});
}

QList<NotePage> getNotePages(const QString &sectionId)
{
    return readPages(QStringLiteral("SELECT %1 FROM note_pages WHERE section_id = ? "
                                    "ORDER BY sort_order ASC, created_at ASC, rowid ASC")
                         .arg(kPageColumns),
                     {sectionId});
}

QList<NotePage> getAllNotePages()
{
    return readPages(
        QStringLiteral("SELECT %1 FROM note_pages ORDER BY section_id, sort_order, created_at, rowid").arg(kPageColumns));
}

void createNotePage(const NewNotePage &page)
{
    // The literal '{}' does not pass encryptValue, so decryptRows meets unencrypted content for a
    // page that was never edited.
    guardedWrite(QStringLiteral("INSERT INTO note_pages (id, section_id, title, content, sort_order) VALUES (?, ?, ?, '{}', ?)"),
                 {page.id, page.sectionId, page.title, page.sortOrder});
}

void updateNotePage(const QString &id, const NotePageChanges &changes)
{
    // Placeholders are bound by position, so each branch must add one clause and one parameter
    // together, and id comes last. Title and content together give "title = ?, content = ?,
    // updated_at = datetime('now')" with three parameters.
    QStringList sets;
    QVariantList params;
    if (changes.title) {
        sets << QStringLiteral("title = ?");
        params << *changes.title;
    }
    if (changes.content) {
        sets << QStringLiteral("content = ?");
        params << encryptValue(contentText(*changes.content));
    }
    if (changes.attachments) {
        sets << QStringLiteral("attachments = ?");
        params << QString::fromUtf8(QJsonDocument(*changes.attachments).toJson(QJsonDocument::Compact));
    }
    // Tested before updated_at is added; later the list would never be empty, and a call without
    // changes would still touch the timestamp.
    if (sets.isEmpty())
        return;
    sets << QStringLiteral("updated_at = datetime('now')");
    params << id;
    guardedWrite(QStringLiteral("UPDATE note_pages SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))), params);
}

QJsonArray getNotePageAttachments(const QString &id)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT attachments FROM note_pages WHERE id = ?"), {id});
    if (rows.isEmpty())
        return {};
    QJsonParseError error;
    // Text that parses to an object also gives an empty list, since array() is empty for a
    // document that is not a list.
    const QJsonDocument doc = QJsonDocument::fromJson(rows.first().text(QStringLiteral("attachments")).toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? doc.array() : QJsonArray();
}

void deleteNotePage(const QString &id)
{
    guardedWrite(QStringLiteral("DELETE FROM note_pages WHERE id = ?"), {id});
}

} // namespace bc::db
