// The notebook: sections and their pages. A page's content is the editor's document JSON, stored
// encrypted while a vault key is set; its attachments are a JSON list. Writes pass the read-only guard.
#pragma once

#include "db/records.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QList>

namespace bc::db {

struct NewNoteSection {
    QString id;
    QString name;
    qint64 sortOrder = 0;
};

struct NewNotePage {
    QString id;
    QString sectionId;
    QString title;
    qint64 sortOrder = 0;
};

// The parts of a page to change; parts left empty stay as they are.
struct NotePageChanges {
    std::optional<QString> title;
    std::optional<QJsonValue> content;       // a text is stored as it is, anything else as its JSON text
    std::optional<QJsonArray> attachments;   // NoteAttachment objects
};

// Sections by sort_order, then created_at.
QList<NoteSection> getNoteSections();
void createNoteSection(const NewNoteSection &section);
void renameNoteSection(const QString &id, const QString &name);
// Deletes the section; its pages go with it (foreign key).
void deleteNoteSection(const QString &id);

// The section's pages by sort_order, then created_at, content decrypted.
QList<NotePage> getNotePages(const QString &sectionId);
// Every page by section_id, sort_order, created_at, content decrypted.
QList<NotePage> getAllNotePages();
// Inserts the page with an empty document ("{}", not encrypted).
void createNotePage(const NewNotePage &page);
// One update of the given parts (content encrypted) and updated_at = now; nothing without a part.
void updateNotePage(const QString &id, const NotePageChanges &changes);
// The page's parsed attachments; [] when the page does not exist or the text does not parse.
QJsonArray getNotePageAttachments(const QString &id);
void deleteNotePage(const QString &id);

} // namespace bc::db
