/*
 * Turns stored page data into what the notes screens show, and delays page saves until typing
 * pauses. Attachments and page bodies are read leniently: bad JSON gives an empty list or an empty
 * document with a state that tells why. The home and sidebar searches share the same ordering and
 * matching helpers over the store's state. NoteSaveQueue holds one waiting value and one timer per
 * page and field; a value leaves through fire() when its timer runs out, through flush() at once,
 * or through forget() unsaved.
 */
#include "notes/noteModel.h"

#include "db/vaultCrypto.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QTimeZone>
#include <QJsonDocument>
#include <algorithm>

namespace bc::notes {

namespace {

// A missing key and a value that is not a string both read as a null string, so the readers below
// need no checks of their own.
QString text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

bool holds(const QString &text, const QString &query) { return text.contains(query, Qt::CaseInsensitive); }

// The section's pages in their order (sort_order, then creation time).
std::vector<store::Rec<db::NotePage>> pagesOf(const store::StoreState &state, const QString &sectionId)
{
    std::vector<store::Rec<db::NotePage>> pages;
    for (const auto &p : *state.notePages)
        if (p->section_id == sectionId)
            pages.push_back(p);
    // A stable sort keeps pages that tie on both keys in the store's order, so the list does not
    // shuffle between calls.
    std::stable_sort(pages.begin(), pages.end(), [](const auto &a, const auto &b) {
        if (a->sort_order != b->sort_order)
            return a->sort_order < b->sort_order;
        return a->created_at < b->created_at;
    });
    return pages;
}

std::vector<store::Rec<db::NoteSection>> sectionsInOrder(const store::StoreState &state)
{
    std::vector<store::Rec<db::NoteSection>> sections(state.noteSections->begin(), state.noteSections->end());
    std::stable_sort(sections.begin(), sections.end(), [](const auto &a, const auto &b) {
        if (a->sort_order != b->sort_order)
            return a->sort_order < b->sort_order;
        return a->created_at < b->created_at;
    });
    return sections;
}

} // namespace

NoteAttachment attachmentFromJson(const QJsonObject &o)
{
    NoteAttachment a;
    a.id = text(o, "id");
    a.fileName = text(o, "fileName");
    a.uploadedAt = text(o, "uploadedAt");
    a.filePath = text(o, "filePath");
    const QString storage = text(o, "storagePath");
    // An empty key counts as not uploaded, so after reading, a set storagePath is not empty.
    if (!storage.isEmpty())
        a.storagePath = storage;
    return a;
}

QJsonObject attachmentToJson(const NoteAttachment &a)
{
    QJsonObject o{{QStringLiteral("id"), a.id}, {QStringLiteral("fileName"), a.fileName}};
    // An empty upload time and an unset storage key are left out, while filePath is written even
    // when empty. Reading the object back gives an equal record.
    if (!a.uploadedAt.isEmpty())
        o.insert(QStringLiteral("uploadedAt"), a.uploadedAt);
    o.insert(QStringLiteral("filePath"), a.filePath);
    if (a.storagePath)
        o.insert(QStringLiteral("storagePath"), *a.storagePath);
    return o;
}

QList<NoteAttachment> attachmentsFromJson(const QJsonArray &list)
{
    QList<NoteAttachment> out;
    for (const QJsonValue &v : list)
        if (v.isObject())
            out << attachmentFromJson(v.toObject());
    return out;
}

QJsonArray attachmentsToJson(const QList<NoteAttachment> &list)
{
    QJsonArray out;
    for (const NoteAttachment &a : list)
        out.append(attachmentToJson(a));
    return out;
}

QList<NoteAttachment> attachmentsFromText(const QString &text)
{
    // Text that fails to parse gives a null document, and array() of that, or of a document
    // holding an object, is an empty list.
    return attachmentsFromJson(QJsonDocument::fromJson(text.toUtf8()).array());
}

AttachmentKind attachmentKind(const QString &fileName)
{
    // Only the part after the last dot counts, in any case: "plan.v2.DOCX" gives "docx" and so
    // Word. A name without a dot has an empty suffix and ends as Other.
    const QString ext = QFileInfo(fileName).suffix().toLower();
    if (ext == QLatin1String("pdf"))
        return AttachmentKind::Pdf;
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return AttachmentKind::Word;
    return AttachmentKind::Other;
}

QString attachmentIcon(const QString &fileName)
{
    switch (attachmentKind(fileName)) {
    case AttachmentKind::Pdf:
        return QStringLiteral("📕");
    case AttachmentKind::Word:
        return QStringLiteral("📘");
    case AttachmentKind::Other:
        break;
    }
    return QStringLiteral("📄");
}


NoteDocument parseNoteDocument(const QString &content)
{
    NoteDocument out;
    // Tested before parsing, so that locked content is reported as Locked and not as Unreadable;
    // the caller treats the two differently when the page is edited.
    if (db::isVaultPlaceholder(content)) {
        out.state = NoteDocument::State::Locked;
        out.doc = emptyNoteDocument();
        return out;
    }
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(content.toUtf8(), &error);
    const QJsonObject o = parsed.object();
    // JSON such as "[1]" parses without an error but is not an object, hence the second test.
    if (error.error != QJsonParseError::NoError || !parsed.isObject()) {
        out.state = NoteDocument::State::Unreadable;
        out.doc = emptyNoteDocument();
        return out;
    }
    // "{}" is a new page's empty body; an object without a type is not a document either.
    if (!o.value(QStringLiteral("type")).isString()) {
        // For example "{}" opens as a Document, while {"a":1} is Unreadable. Both show the same
        // empty document; only the state differs.
        out.state = o.isEmpty() ? NoteDocument::State::Document : NoteDocument::State::Unreadable;
        out.doc = emptyNoteDocument();
        return out;
    }
    out.doc = o;
    return out;
}

QString noteDocumentText(const QJsonObject &doc)
{
    return QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact));
}

std::vector<HomeSection> homeSections(const store::StoreState &state, const QString &query)
{
    const QString q = query.trimmed();
    std::vector<HomeSection> out;
    for (const auto &section : sectionsInOrder(state)) {
        HomeSection shown{section, pagesOf(state, section->id), false};
        if (!q.isEmpty()) {
            // With the query "tax", a section named "Taxes" keeps all its pages, even when it has
            // none. A section named "Home" with the pages "Tax form" and "Garden" keeps only the
            // first, and is dropped if no title matches.
            shown.nameMatched = holds(section->name, q);
            if (!shown.nameMatched) {
                std::erase_if(shown.pages, [&](const auto &p) { return !holds(p->title, q); });
                if (shown.pages.empty())
                    continue;
            }
        }
        out.push_back(std::move(shown));
    }
    return out;
}

QString homeSummary(const std::vector<HomeSection> &sections)
{
    qsizetype pages = 0;
    for (const HomeSection &s : sections)
        pages += qsizetype(s.pages.size());
    // Decided by pages alone: sections that matched by name but hold no pages still give this
    // text.
    if (pages == 0)
        return QStringLiteral("No results found.");
    const qsizetype n = qsizetype(sections.size());
    // Sections without pages are counted too, so sections with 3 and 0 pages read "3 pages in 2
    // sections".
    return QStringLiteral("%1%2 in %3%4")
        .arg(pages)
        .arg(pages == 1 ? QStringLiteral(" page") : QStringLiteral(" pages"))
        .arg(n)
        .arg(n == 1 ? QStringLiteral(" section") : QStringLiteral(" sections"));
}

std::optional<std::pair<int, int>> firstMatch(const QString &text, const QString &query)
{
    const QString q = query.trimmed();
    if (q.isEmpty())
        return std::nullopt;
    const qsizetype at = text.indexOf(q, 0, Qt::CaseInsensitive);
    if (at < 0)
        return std::nullopt;
    // The length is that of the trimmed query, not of the text typed: " tax " in "My Tax" gives
    // the pair 3, 3.
    return std::pair<int, int>(int(at), int(q.size()));
}

QString pageCountText(qsizetype n) { return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("page") : QStringLiteral("pages")); }

QString shownPageTitle(const db::NotePage &page)
{
    return page.title.isEmpty() ? QStringLiteral("Untitled Page") : page.title;
}

std::vector<HomeSection> sidebarSections(const store::StoreState &state, const QString &search)
{
    const QString q = search.trimmed();
    std::vector<HomeSection> out;
    for (const auto &section : sectionsInOrder(state)) {
        HomeSection shown{section, pagesOf(state, section->id), false};
        if (!q.isEmpty()) {
            shown.nameMatched = holds(section->name, q);
            if (!shown.nameMatched)
                std::erase_if(shown.pages, [&](const auto &p) { return !holds(p->title, q); });
            if (!shown.nameMatched && shown.pages.empty())
                continue;
        }
        out.push_back(std::move(shown));
    }
    return out;
}

// ---- Saves ------------------------------------------------------------------------------------------

NoteSaveQueue::~NoteSaveQueue()
{
    // The timer callbacks hold a pointer to this queue, so none may outlive it. Values still
    // waiting are dropped here, not saved; an owner that wants them written calls flushAll()
    // first.
    for (const auto &fields : std::as_const(waiting_))
        for (const Waiting &w : fields)
            clock_.cancel(w.timer);
}

void NoteSaveQueue::schedule(const QString &pageId, const QString &field, const QJsonValue &value, qint64 delayMs)
{
    Waiting &w = waiting_[pageId][field];
    // A timer of 0 marks an entry just created by the lookup above. Cancelling the older timer is
    // what merges quick changes: with a delay of 500, changes at 0 and 300 ms give one save at 800
    // ms with the second value.
    if (w.timer)
        clock_.cancel(w.timer);
    w.value = value;
    // The page and field are captured by value, because the caller's strings may be gone when the
    // timer runs.
    w.timer = clock_.after(delayMs, [this, pageId, field] { fire(pageId, field); });
}

void NoteSaveQueue::fire(const QString &pageId, const QString &field)
{
    auto page = waiting_.find(pageId);
    if (page == waiting_.end())
        return;
    auto it = page->find(field);
    if (it == page->end())
        return;
    // The value is copied out and its entry erased before save_ is called, so a save that
    // schedules the same field again starts a fresh entry instead of having it erased.
    const QJsonObject fields{{field, it->value}};
    page->erase(it);
    // A page without waiting fields must not stay in the hash, since pending(pageId) only asks
    // whether the page is there.
    if (page->isEmpty())
        waiting_.erase(page);
    save_(pageId, fields);
}

void NoteSaveQueue::flush(const QString &pageId)
{
    const auto page = waiting_.constFind(pageId);
    if (page == waiting_.constEnd())
        return;
    // A waiting title and body go out together in one object, so the page is saved once. As in
    // fire(), the entries are removed before save_ runs.
    QJsonObject fields;
    for (auto it = page->begin(); it != page->end(); ++it) {
        clock_.cancel(it->timer);
        fields.insert(it.key(), it->value);
    }
    waiting_.remove(pageId);
    if (!fields.isEmpty())
        save_(pageId, fields);
}

void NoteSaveQueue::flushAll()
{
    // Works on a copy of the keys, because flush() removes pages from the hash during the loop.
    const QStringList pages = waiting_.keys();
    for (const QString &p : pages)
        flush(p);
}

void NoteSaveQueue::forget(const QString &pageId)
{
    const auto page = waiting_.constFind(pageId);
    if (page == waiting_.constEnd())
        return;
    // A timer left running could find a value scheduled later for the same page and save it too
    // early.
    for (const Waiting &w : *page)
        clock_.cancel(w.timer);
    waiting_.remove(pageId);
}

bool NoteSaveQueue::pending(const QString &pageId) const { return waiting_.contains(pageId); }

bool NoteSaveQueue::pending(const QString &pageId, const QString &field) const
{
    // value() returns an empty hash for an unknown page, so asking does not create an entry.
    return waiting_.value(pageId).contains(field);
}

} // namespace bc::notes

namespace bc::notes {

QString lastEditedText(const QString &updatedAt)
{
    QDateTime at = QDateTime::fromString(updatedAt, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(updatedAt, Qt::ISODate);
    if (!at.isValid()) {
        at = QDateTime::fromString(updatedAt, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Sets the zone without shifting the clock digits; a time that failed to parse stays
        // invalid and is caught below.
        at.setTimeZone(QTimeZone::utc());
    }
    if (!at.isValid())
        return {};
    // ISO text without a zone is read as local time, but stored times are in UTC, so the same
    // digits are relabelled: "2024-03-01 10:00:00" means 10:00 UTC and shows as 12:00 where local
    // time is two hours ahead. Text with a negative offset is not in local time and so is left
    // alone.
    if (at.timeSpec() == Qt::LocalTime && !updatedAt.contains(QLatin1Char('Z')) && !updatedAt.contains(QLatin1Char('+')))
        at.setTimeZone(QTimeZone::utc());
    return QStringLiteral("Last edited ") + QLocale().toString(at.toLocalTime(), QLocale::ShortFormat);
}

} // namespace bc::notes
