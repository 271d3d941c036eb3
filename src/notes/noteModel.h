// The notebook's own records beside the section and page rows: a page's attachments, its body (the
// editor's document JSON) as it is opened, the searches of the notes home and the sidebar, and the
// debounced saves of a page's title and body.
#pragma once

#include "core/clock.h"
#include "db/records.h"
#include "notes/noteDocument.h"
#include "store/state.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace bc::notes {

// One file attached to a page ("att_<ms>").
struct NoteAttachment {
    QString id;
    QString fileName;
    QString uploadedAt;                 // ISO-8601, may be empty
    QString filePath;                   // the staged copy on this device; "" when only in the cloud
    std::optional<QString> storagePath; // the cloud object's key, once uploaded
    bool operator==(const NoteAttachment &) const = default;
};

NoteAttachment attachmentFromJson(const QJsonObject &o);
QJsonObject attachmentToJson(const NoteAttachment &a);
// Entries that are not objects are left out.
QList<NoteAttachment> attachmentsFromJson(const QJsonArray &list);
QJsonArray attachmentsToJson(const QList<NoteAttachment> &list);
// A page's stored attachments text; text that does not parse gives none.
QList<NoteAttachment> attachmentsFromText(const QString &text);

// How a stored file is shown: the PDF viewer, the Word viewer, or not at all.
enum class AttachmentKind { Pdf, Word, Other };
AttachmentKind attachmentKind(const QString &fileName);
// A small glyph standing for the kind.
QString attachmentIcon(const QString &fileName);

// The page body as it opens.
struct NoteDocument {
    enum class State {
        Document,   // a document: edits are saved
        Unreadable, // not JSON, or JSON without a type: opens empty, the stored text kept until the first edit
        Locked,     // the vault's placeholder for content it cannot decrypt: read only, never saved
    };
    State state = State::Document;
    QJsonObject doc; // always a document: {"type": "doc", "content": [...]}
};
NoteDocument parseNoteDocument(const QString &content);
// The JSON text stored in a page's content.
QString noteDocumentText(const QJsonObject &doc);

// ---- Searches -----------------------------------------------------------------------------------

// A section as the notes home shows it for a query.
struct HomeSection {
    store::Rec<db::NoteSection> section;
    std::vector<store::Rec<db::NotePage>> pages; // in order
    bool nameMatched = false;                    // the section's name holds the query: all its pages show
};
// Sections in order with their pages; an empty (trimmed) query shows every section with every page.
// Otherwise a section whose name matches shows all its pages, else only the pages whose title matches,
// and a section with neither is left out. Matching is case-insensitive and by substring.
std::vector<HomeSection> homeSections(const store::StoreState &state, const QString &query);
// "<n> page(s) in <m> section(s)", or "No results found." when no page shows.
QString homeSummary(const std::vector<HomeSection> &sections);
// The first match of query in text as [start, length); none without one.
std::optional<std::pair<int, int>> firstMatch(const QString &text, const QString &query);
// "<n> page" or "<n> pages".
QString pageCountText(qsizetype n);
// A page's shown title: "Untitled Page" when empty.
QString shownPageTitle(const db::NotePage &page);

// The sidebar's notes panel: a section shows when its name or one of its page titles holds the
// search; its pages are those whose title, or whose section's name, holds it. No search: everything.
std::vector<HomeSection> sidebarSections(const store::StoreState &state, const QString &search);

// ---- Saves ------------------------------------------------------------------------------------------

// The title and body saves of pages, each made a while after the last change (through the injected
// clock), always to the page the change was made on. A flush writes at once.
class NoteSaveQueue {
public:
    static constexpr qint64 kTitleDelayMs = 500;
    static constexpr qint64 kContentDelayMs = 600;
    using Save = std::function<void(const QString &pageId, const QJsonObject &fields)>;

    explicit NoteSaveQueue(Save save, Clock &clock = bc::clock()) : save_(std::move(save)), clock_(clock) {}
    ~NoteSaveQueue();
    NoteSaveQueue(const NoteSaveQueue &) = delete;
    NoteSaveQueue &operator=(const NoteSaveQueue &) = delete;

    // Restarts the field's timer for the page with the newest value ("title" or "content").
    void schedule(const QString &pageId, const QString &field, const QJsonValue &value, qint64 delayMs);
    // Writes the page's pending fields now (one save); nothing when none wait.
    void flush(const QString &pageId);
    void flushAll();
    // Drops what waits for the page (it was deleted).
    void forget(const QString &pageId);
    bool pending(const QString &pageId) const;
    bool pending(const QString &pageId, const QString &field) const;

private:
    struct Waiting {
        QJsonValue value;
        TimerId timer = 0;
    };
    void fire(const QString &pageId, const QString &field);
    Save save_;
    Clock &clock_;
    QHash<QString, QHash<QString, Waiting>> waiting_;
};

} // namespace bc::notes

namespace bc::notes {
// "Last edited <local date and time>" of a stored time (ISO-8601, or the vault's "YYYY-MM-DD HH:MM:SS"
// in UTC); empty when it does not read as a time.
QString lastEditedText(const QString &updatedAt);
} // namespace bc::notes
