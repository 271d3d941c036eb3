/*
 * Reads the vault for the library index, shapes that data into cards and counters, and saves the
 * edits made on library pages. The index takes two steps: readLibraryIndex gathers plain values
 * that can cross threads, then libraryIndexView joins them with the store's state without touching
 * the database. An edit travels as a ListChange, which editList runs on the freshly read list
 * before saving locally and then pushing. Database errors in page reads, list edits and notes are
 * logged and returned as text, whereas addFile and deleteSection let them through to the caller.
 */
#include "evidence/libraryActions.h"

#include "core/error.h"
#include "core/log.h"
#include "db/catalogueRepo.h"
#include "db/libraryRepo.h"
#include "db/mediaRepo.h"
#include "db/sectionRepo.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "evidence/referenceList.h"
#include "media/settingsMediaActions.h"
#include "store/saveActions.h"
#include "store/services.h"
#include "store/structureActions.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace bc::evidence {

QString libraryContext(LibraryKind kind) { return kind == LibraryKind::Video ? QStringLiteral("video") : QStringLiteral("evidence"); }

QString librarySectionType(LibraryKind kind) { return kind == LibraryKind::Video ? db::SECTION_TYPE_VIDEO : db::SECTION_TYPE_EVIDENCE; }

LibraryIndexRead readLibraryIndex(LibraryKind kind)
{
    LibraryIndexRead out;
    // Call this only inside a catch block, since it reads the exception in flight. The first
    // reason is kept for the caller; a later one is only logged.
    auto failed = [&out](const QString &what) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn("BrambleEvidence", QStringLiteral("The library's %1 could not be read: %2").arg(what, reason));
        if (out.error.isEmpty())
            out.error = reason;
    };
    try {
        if (kind == LibraryKind::Video) {
            for (const db::VideoLibraryEntry &e : db::getAllVideoLibrary())
                out.lists.insert(e.procedure_id, e.video_links);
        } else {
            for (const db::EvidenceLibraryEntry &e : db::getAllEvidenceLibrary())
                out.lists.insert(e.procedure_id, e.evidence);
        }
    } catch (...) {
        failed(QStringLiteral("lists"));
    }
    // A separate try lets the file counts load even when the lists failed. Within this block the
    // section counts come second, so a failure in the procedure counts leaves them empty.
    try {
        for (const db::ProcedureMediaCount &c : db::getMediaCountsByContext(libraryContext(kind)))
            out.procedureFiles.insert(c.procedure_id, c.count);
        for (const db::SectionMediaCount &c : db::getCustomSectionMediaCounts())
            out.sectionFiles.insert(c.custom_section_id, c.count);
    } catch (...) {
        failed(QStringLiteral("file counts"));
    }
    return out;
}

namespace {

bool nameMatches(const QString &name, const QString &query)
{
    return query.isEmpty() || name.contains(query, Qt::CaseInsensitive);
}

// A section without a stored type belongs to the evidence library.
QString sectionTypeOf(const db::CustomSection &s)
{
    return s.section_type.isEmpty() ? db::SECTION_TYPE_EVIDENCE : s.section_type;
}

} // namespace

LibraryIndexView libraryIndexView(LibraryKind kind, const store::StoreState &state, const LibraryIndexRead &read,
                                  const QString &query, const ReferenceCountsFor &counts)
{
    LibraryIndexView view;
    const QString q = query.trimmed();
    // Entries are summed over the lists as read, while files and procedures are counted over the
    // procedures in the state. All three are finished before the search is applied.
    for (auto it = read.lists.constBegin(); it != read.lists.constEnd(); ++it)
        view.entries += it.value().size();
    for (const auto &p : *state.procedures) {
        const qint64 files = read.procedureFiles.value(p->id);
        view.files += files;
        if (files > 0 || !read.lists.value(p->id).isEmpty())
            ++view.procedures;
    }

    // Groups are remembered by index, not by pointer, because adding "Other" below can reallocate
    // the vector.
    QHash<QString, size_t> groupAt;
    for (const auto &s : *state.subspecialties) {
        groupAt.insert(s->id, view.groups.size());
        view.groups.push_back({s->id, s->name, {}});
    }
    // "Other" is created at the first matching procedure whose specialty is unknown, which places
    // it after the real specialties.
    std::optional<size_t> other;
    for (const auto &p : *state.procedures) {
        if (!nameMatches(p->name, q))
            continue;
        LibraryProcedureCard card;
        card.id = p->id;
        card.name = p->name;
        const QJsonArray list = read.lists.value(p->id);
        card.entries = int(list.size());
        card.files = read.procedureFiles.value(p->id);
        if (kind == LibraryKind::Evidence) {
            // Entries without a level do not use up a place: levels "", "Level I", "", "RCT",
            // "Level V", "Level IV" give Level I, RCT and Level V.
            for (const QJsonValue &v : list) {
                const QString level = v.toObject().value(QStringLiteral("level")).toString();
                if (!level.isEmpty())
                    card.levels << level;
                if (card.levels.size() == 3)
                    break;
            }
        }
        if (counts)
            card.reference = counts(p->name);
        size_t at;
        if (const auto found = groupAt.constFind(p->subspecialty_id); found != groupAt.constEnd()) {
            at = *found;
        } else {
            if (!other) {
                other = view.groups.size();
                view.groups.push_back({QString(), QStringLiteral("Other"), {}});
            }
            at = *other;
        }
        view.groups[at].procedures.push_back(std::move(card));
    }
    // Empty groups can go only now, because removing one earlier would shift the indices held in
    // groupAt and other. A specialty with no procedure matching the search disappears here.
    view.groups.erase(std::remove_if(view.groups.begin(), view.groups.end(),
                                     [](const LibrarySpecialtyGroup &g) { return g.procedures.empty(); }),
                      view.groups.end());

    const QString type = librarySectionType(kind);
    for (const auto &s : *state.customSections)
        if (sectionTypeOf(*s) == type && nameMatches(s->name, q))
            view.sections.push_back({s->id, s->name, read.sectionFiles.value(s->id)});
    return view;
}

QString countText(qint64 n, const QString &singular, const QString &plural)
{
    // Only exactly 1 takes the singular, so 0 reads as "0 refs".
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? singular : plural);
}

QString pubmedSearchUrl(const QString &name)
{
    const QString term = name.trimmed().isEmpty() ? QStringLiteral("orthopedic surgery")
                                                   : name.trimmed() + QStringLiteral(" orthopedic surgery");
    // A plus sign in the name is already encoded as %2B at this point, so the plus signs put in
    // for spaces stay distinct from it. "ACL repair" becomes "ACL+repair+orthopedic+surgery".
    QByteArray encoded = QUrl::toPercentEncoding(term);
    encoded.replace("%20", "+");
    return QStringLiteral("https://pubmed.ncbi.nlm.nih.gov/?term=") + QString::fromLatin1(encoded);
}

QString usShortDate(const QString &createdAt)
{
    // A space between date and time, as in "2024-03-05 14:30:00", sits at index 10 and is turned
    // into the ISO "T" before parsing.
    QString text = createdAt.trimmed();
    if (text.size() > 10 && text.at(10) == u' ')
        text[10] = u'T';
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid())
        return createdAt;
    // A time without a zone is taken as UTC: setTimeZone keeps the clock reading and changes only
    // its meaning. The search for "+" starts at index 10, past the date. The shown day is the
    // local one, so "2024-03-05 02:00:00" reads "Mar 4, 2024" five hours behind UTC.
    if (at.timeSpec() == Qt::LocalTime && !text.contains(u'Z') && text.indexOf(u'+', 10) < 0)
        at.setTimeZone(QTimeZone::utc());
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(at.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

// ---- Reads -----------------------------------------------------------------------------------------

void LibraryActions::readIndex(LibraryKind kind, QObject *receiver, std::function<void(LibraryIndexRead)> done)
{
    // The function is copied so that the worker does not depend on this object, which may be gone
    // or have another indexRead by the time it runs.
    const auto read = indexRead;
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not find the open vault for the library index"));
    }
    // An empty path also covers a failed lookup above. On this branch done runs before readIndex
    // returns; on the other it runs later from the event loop, so callers must cope with both.
    if (path.isEmpty() || path == QLatin1String(":memory:")) {
        // A vault held in memory (the demo, tests) has no file a worker could open: it is small.
        done(read(kind));
        return;
    }
    // The watcher is a child of receiver, so destroying receiver also drops the pending answer.
    // The worker is not cancelled by that; its result is simply not delivered.
    auto *watcher = new QFutureWatcher<LibraryIndexRead>(receiver);
    QObject::connect(watcher, &QFutureWatcher<LibraryIndexRead>::finished, receiver, [watcher, done = std::move(done)] {
        const LibraryIndexRead out = watcher->result();
        // The watcher is still emitting its own signal here, so its deletion has to wait for the
        // event loop.
        watcher->deleteLater();
        done(out);
    });
    // The future is set after the signal is connected, so that even a read that finishes at once
    // is reported.
    watcher->setFuture(QtConcurrent::run([read, path, kind] {
        try {
            // readLibraryIndex uses the calling thread's vault connection, so the worker installs
            // its own for the length of the read. Opening it can fail before read starts; the
            // catch turns that into an ordinary result, since an exception leaving the worker
            // would be thrown again by watcher->result() on the GUI thread.
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            return read(kind);
        } catch (...) {
            LibraryIndexRead out;
            out.error = bc::errorText(std::current_exception());
            return out;
        }
    }));
}

void LibraryActions::deleteSection(const QString &sectionId, media::SettingsMediaActions &media)
{
    // The files go first, while the section that leads to them still exists. An exception part of
    // the way through leaves the section in place.
    for (const db::MediaItem &file : db::getMediaForCustomSection(sectionId))
        media.deleteMedia(file.id);
    s_.structure.deleteCustomSection(sectionId);
}

LibraryPageContent LibraryActions::readPage(const LibraryTarget &target) const
{
    LibraryPageContent out;
    const QString context = libraryContext(target.kind);
    try {
        // Video sections yield links only, so notes stays empty for them. A procedure without a
        // shared content row gives an empty page and no error.
        if (target.isSection()) {
            if (target.kind == LibraryKind::Video) {
                out.entries = db::getVideoCustomSectionContent(target.sectionId).videoLinks;
            } else {
                const db::CustomSectionContent c = db::getCustomSectionContent(target.sectionId);
                out.entries = c.evidence;
                out.notes = c.notes;
            }
        } else if (const auto shared = db::getSharedContentFull(target.procedureId)) {
            out.entries = target.kind == LibraryKind::Video ? shared->video_links : shared->evidence;
            out.notes = shared->evidence_notes;
        }
    } catch (...) {
        out.error = bc::errorText(std::current_exception());
        bc::logCaught(QStringLiteral("reading a library page"));
    }
    // Files are read in their own try so that they still show when the list failed; the first
    // error is the one kept.
    try {
        out.files = target.isSection() ? db::getMediaForCustomSection(target.sectionId, context)
                                       : db::getMediaForProcedure(target.procedureId, context);
    } catch (...) {
        if (out.error.isEmpty())
            out.error = bc::errorText(std::current_exception());
        bc::logCaught(QStringLiteral("reading a library page's files"));
    }
    return out;
}

// ---- Writes ----------------------------------------------------------------------------------------

LibraryEdit LibraryActions::editList(const LibraryTarget &target, const ListChange &change)
{
    // The list is read, changed and saved in one go, so the change works on what the vault holds
    // now and not on what the page displayed. A change that answers none returns before anything
    // is written. The push follows a successful save, so a failed save queues nothing.
    try {
        if (target.isSection()) {
            if (target.kind == LibraryKind::Video) {
                const std::optional<QJsonArray> next = change(db::getVideoCustomSectionContent(target.sectionId).videoLinks);
                if (!next)
                    return {LibraryEdit::Changed, {}};
                s_.structure.saveLibraryVideoLinks(target.sectionId, *next);
            } else {
                // References and notes are saved together, so the current notes are read here and
                // handed back as they are.
                const db::CustomSectionContent now = db::getCustomSectionContent(target.sectionId);
                const std::optional<QJsonArray> next = change(now.evidence);
                if (!next)
                    return {LibraryEdit::Changed, {}};
                s_.structure.saveLibrarySectionContent(target.sectionId, *next, now.notes);
            }
            s_.structure.pushCustomSectionContent(target.sectionId);
            return {};
        }
        const auto shared = db::getSharedContentFull(target.procedureId);
        const QString field = target.kind == LibraryKind::Video ? QStringLiteral("video_links") : QStringLiteral("evidence");
        // A procedure with no shared row starts from an empty list, which lets the first entry be
        // added like any other.
        const QJsonArray current = !shared ? QJsonArray() : target.kind == LibraryKind::Video ? shared->video_links : shared->evidence;
        const std::optional<QJsonArray> next = change(current);
        if (!next)
            return {LibraryEdit::Changed, {}};
        // Only the edited field is passed, so notes and the other library's list are not part of
        // this write.
        if (!s_.save.upsertSharedContentFor(target.procedureId, QJsonObject{{field, *next}}))
            return {LibraryEdit::Failed, QStringLiteral("The change was refused.")};
        s_.save.pushSharedFieldFor(target.procedureId);
        return {};
    } catch (...) {
        bc::logCaught(QStringLiteral("saving a library list"));
        return {LibraryEdit::Failed, bc::errorText(std::current_exception())};
    }
}

LibraryEdit LibraryActions::saveNotes(const LibraryTarget &target, const QString &notes)
{
    try {
        if (target.isSection()) {
            const db::CustomSectionContent now = db::getCustomSectionContent(target.sectionId);
            // Unchanged section notes count as saved without a write or a push. Procedure notes
            // are written in either case.
            if (now.notes == notes)
                return {};
            s_.structure.saveLibrarySectionContent(target.sectionId, now.evidence, notes);
            s_.structure.pushCustomSectionContent(target.sectionId);
            return {};
        }
        if (!s_.save.upsertSharedContentFor(target.procedureId, QJsonObject{{QStringLiteral("evidence_notes"), notes}}))
            return {LibraryEdit::Failed, QStringLiteral("The change was refused.")};
        s_.save.pushSharedFieldFor(target.procedureId);
        return {};
    } catch (...) {
        bc::logCaught(QStringLiteral("saving library notes"));
        return {LibraryEdit::Failed, bc::errorText(std::current_exception())};
    }
}

// The row is stored first because both the queue entry and the upload need its id. Signed out, the
// work ends there and the file stays local.
qint64 LibraryActions::addFile(const LibraryTarget &target, const media::StagedFile &staged)
{
    db::NewMedia row;
    if (target.isSection())
        row.customSectionId = target.sectionId;
    else
        row.procedureId = target.procedureId;
    row.surgeonId = s_.state().activeSurgeonId;
    row.filePath = staged.filePath;
    row.fileName = staged.fileName;
    row.context = libraryContext(target.kind);
    const qint64 id = db::addMedia(row);
    if (const store::OptText userId = s_.userId()) {
        // The row is read back so that the queued JSON carries what the vault stored, including
        // values not set here.
        if (const auto stored = db::getMediaById(id))
            s_.ports.outbox->enqueue(QStringLiteral("media"), QStringLiteral("push"),
                                     QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("row"), db::toJson(*stored)}});
        media::UploadSession session;
        session.userId = *userId;
        // The callback captures nothing and catches its own errors, so it can run after this
        // object is gone and a failed update does not reach the uploader.
        session.updateMediaMeta = [](qint64 rowId, QJsonObject fields) {
            try {
                db::updateMediaMeta(rowId, fields);
            } catch (...) {
                bc::logCaught(QStringLiteral("recording a library upload"));
            }
        };
        // For a section page the procedure id passed here is empty.
        media::startMediaUpload(id, staged, target.procedureId, row.context, session);
    }
    return id;
}

// ---- List changes ----------------------------------------------------------------------------------

ListChange LibraryActions::addReference(const EvidenceReference &r)
{
    // The new reference is appended to the raw array, so existing entries keep their JSON
    // untouched.
    return [r](const QJsonArray &current) -> std::optional<QJsonArray> {
        QJsonArray next = current;
        next.append(referenceToJson(r));
        return next;
    };
}

// seen is the list as the page displayed it and seenIndex the entry's place in it. If the page saw
// A, B and edits index 1 while the vault now holds C, A, B, the entry is looked up again and
// replaced at index 2. The whole list passes through EvidenceReference, so a stored field has to
// exist in that struct to survive the edit.
ListChange LibraryActions::replaceReference(const QJsonArray &seen, int seenIndex, const EvidenceReference &r)
{
    return [seen, seenIndex, r](const QJsonArray &current) -> std::optional<QJsonArray> {
        std::vector<EvidenceReference> now = referencesFromJson(current);
        const int at = locateReference(now, referencesFromJson(seen), seenIndex);
        if (at < 0)
            return std::nullopt;
        now[size_t(at)] = r;
        return referencesToJson(now);
    };
}

ListChange LibraryActions::removeReference(const QJsonArray &seen, int seenIndex)
{
    // seen is captured by value, since the page's own list may change before the edit runs. When
    // the entry is not found, none makes editList answer Changed instead of deleting a neighbour.
    return [seen, seenIndex](const QJsonArray &current) -> std::optional<QJsonArray> {
        std::vector<EvidenceReference> now = referencesFromJson(current);
        const int at = locateReference(now, referencesFromJson(seen), seenIndex);
        if (at < 0)
            return std::nullopt;
        now.erase(now.begin() + at);
        return referencesToJson(now);
    };
}

} // namespace bc::evidence
