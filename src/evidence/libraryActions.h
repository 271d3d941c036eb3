// The evidence and video libraries: what their index shows (every procedure by specialty with its
// counts, the custom sections, the three counters), read from the vault off the GUI thread, and the
// writes of their pages. A page applies each add, edit or delete to the list the vault holds at that
// moment (the edited entry re-found by id and content), so entries added elsewhere meanwhile stay.
#pragma once

#include "db/records.h"
#include "evidence/evidenceReference.h"
#include "evidence/referenceData.h"
#include "media/mediaIntake.h"
#include "store/state.h"

#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <functional>
#include <optional>
#include <vector>

namespace bc::store {
class StoreServices;
}

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::evidence {

enum class LibraryKind { Evidence, Video };

// The media context of a library's files: "evidence" or "video".
QString libraryContext(LibraryKind kind);
// The custom section type of a library.
QString librarySectionType(LibraryKind kind);

// What the index reads from the vault.
struct LibraryIndexRead {
    QHash<QString, QJsonArray> lists;      // procedure id -> its shared evidence or video links
    QHash<QString, qint64> procedureFiles; // procedure id -> media rows of the library's context
    QHash<QString, qint64> sectionFiles;   // custom section id -> media rows (any context)
    QString error;                         // set when a read failed (the index then shows what it has)
    bool operator==(const LibraryIndexRead &) const = default;
};
// Reads the index data from the calling thread's vault connection. Never throws: a failure is
// named in error.
LibraryIndexRead readLibraryIndex(LibraryKind kind);

struct LibraryProcedureCard {
    QString id;
    QString name;
    int entries = 0;    // references or links
    qint64 files = 0;   // uploaded files
    QStringList levels; // the levels of the first three references that have one
    ReferenceCounts reference;
};

struct LibrarySpecialtyGroup {
    QString id;
    QString name;
    std::vector<LibraryProcedureCard> procedures;
};

struct LibrarySectionCard {
    QString id;
    QString name;
    qint64 files = 0;
};

struct LibraryIndexView {
    qint64 entries = 0;   // "References" / "Video Links": every procedure's list, summed
    qint64 files = 0;     // "Uploaded Files": files attached to a procedure
    int procedures = 0;   // "Procedures": procedures with entries or files
    std::vector<LibrarySpecialtyGroup> groups; // specialties in their order, each with its procedures
    std::vector<LibrarySectionCard> sections;  // the library's custom sections, in their order
};

using ReferenceCountsFor = std::function<ReferenceCounts(const QString &procedureName)>;

// The index for a search (case-insensitive substring of procedure and section names; empty: all).
// Every procedure of a specialty is listed, with or without content; procedures of no known
// specialty form a last group "Other". The counters never follow the search.
LibraryIndexView libraryIndexView(LibraryKind kind, const store::StoreState &state, const LibraryIndexRead &read,
                                  const QString &query, const ReferenceCountsFor &counts = {});

// "1 ref" / "2 refs" and the like: the count with the singular or the plural.
QString countText(qint64 n, const QString &singular, const QString &plural);
// The PubMed search of a library page: "<name> orthopedic surgery", URL-encoded.
QString pubmedSearchUrl(const QString &name);
// A stored creation time as a US-English short date ("Mar 5, 2024"); the text itself when it does not
// read as a time.
QString usShortDate(const QString &createdAt);

// Where a library page files what it saves: a procedure's shared content or a custom section.
struct LibraryTarget {
    LibraryKind kind = LibraryKind::Evidence;
    QString procedureId; // set for a procedure page
    QString sectionId;   // set for a section page
    bool isSection() const { return !sectionId.isEmpty(); }
};

// The outcome of a list edit: saved, the edited entry changed or went elsewhere (nothing saved), or
// the write failed (its text in error).
struct LibraryEdit {
    enum Result { Saved, Changed, Failed };
    Result result = Saved;
    QString error;
    bool ok() const { return result == Saved; }
};

// A change of a stored list: the list after it, or none when the entry it edits cannot be found.
using ListChange = std::function<std::optional<QJsonArray>(const QJsonArray &current)>;

struct LibraryPageContent {
    QJsonArray entries; // references or links
    QString notes;      // evidence notes (procedure) or section notes
    QList<db::MediaItem> files;
    QString error; // set when a read failed
};

class LibraryActions {
public:
    explicit LibraryActions(store::StoreServices &s) : s_(s) {}

    // Reads the index data off the GUI thread (on a read-only connection of the open vault; a vault
    // held in memory is read here) and answers on the GUI thread, unless receiver is gone.
    void readIndex(LibraryKind kind, QObject *receiver, std::function<void(LibraryIndexRead)> done);
    // The read itself (tests replace it).
    std::function<LibraryIndexRead(LibraryKind)> indexRead = readLibraryIndex;

    // A page's content: its list, its notes and its files (every surgeon's, newest first for a section).
    LibraryPageContent readPage(const LibraryTarget &target) const;

    // Applies change to the list the vault holds now and saves it (shared content with its debounced
    // push, or the section's content with its push).
    LibraryEdit editList(const LibraryTarget &target, const ListChange &change);
    // Saves notes (a procedure's evidence_notes, or a section's notes with its references as they are).
    LibraryEdit saveNotes(const LibraryTarget &target, const QString &notes);

    // Files a staged file under the page: the procedure (or the section, with no procedure) with the
    // active surgeon and the library's context; when signed in it is uploaded. Answers the row id.
    qint64 addFile(const LibraryTarget &target, const media::StagedFile &staged);

    // Deletes a custom section with all its files, each as a single file is deleted (the program's own
    // copy removed from disk, its cloud row and stored object queued for deletion), then the section.
    void deleteSection(const QString &sectionId, media::SettingsMediaActions &media);

    // Edits of references and links as list changes.
    static ListChange addReference(const EvidenceReference &r);
    static ListChange replaceReference(const QJsonArray &seen, int seenIndex, const EvidenceReference &r);
    static ListChange removeReference(const QJsonArray &seen, int seenIndex);

private:
    store::StoreServices &s_;
};

} // namespace bc::evidence
