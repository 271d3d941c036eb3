// The reference tables shipped with the program: curated videos, foundational papers and textbook
// readings per procedure, each keyed by the slug of the procedure's name. A table is read and indexed
// once, on first use, and a card finds its entries by the slug of its procedure's name, then by an
// alias, then by the slug of the name without parenthesised parts and a trailing " - …" qualifier.
#pragma once

#include "evidence/evidenceReference.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace bc::evidence {

QString referenceSlug(const QString &text);
QString referenceBaseSlug(const QString &text);

struct CuratedVideo {
    QString title;
    QString url;
    QString source;
    QString presenter;
    QString year; // four digits or ""
    QString access; // "free", "free login", "member", "paid"
    QString kind;
    bool manufacturer = false;
    QString group; // "technique" or "talk"
    bool operator==(const CuratedVideo &) const = default;
};

struct FoundationalPaper {
    QString pmid;
    QString title;
    QString authors;
    QString journal;
    int year = 0;
    QString type;
    QString why;
    QString pmc; // "" or "PMC<digits>"
    bool operator==(const FoundationalPaper &) const = default;
};

struct TextbookBook {
    QString title;
    QString full;
    int year = 0;
    QString url;
    QMap<QString, QString> chapters; // chapter number as text → title
    QString tocSource;
};

struct FreeChapter {
    QString title;
    QString url;
    bool operator==(const FreeChapter &) const = default;
};

struct TextbookReadingRefs {
    std::vector<std::pair<QString, QString>> oku; // [book key, chapter number]
    std::vector<FreeChapter> free;
    bool operator==(const TextbookReadingRefs &) const = default;
};

template <class Entry>
struct ReferenceIndex {
    int version = 0;
    QString updated;
    QString note;
    QHash<QString, Entry> procs;
    QStringList order;                 // the procedure slugs in index order
    QHash<QString, QStringList> byBase; // base slug → slugs, in index order
    QHash<QString, QString> aliases;
    QHash<QString, TextbookBook> books; // textbooks only
};

using PaperIndex = ReferenceIndex<std::vector<FoundationalPaper>>;
using VideoIndex = ReferenceIndex<std::vector<CuratedVideo>>;
using TextbookIndex = ReferenceIndex<TextbookReadingRefs>;

// Parsing and checking one table's JSON. A table that breaks a rule is refused whole (nullopt) and
// the reason written to error: every slug is the slug of its display name, the procedures, names and
// alias targets are one slug set, values come from their sets, PMIDs (digits) and addresses (http or
// https) are unique within a procedure, and every textbook chapter named exists.
std::optional<PaperIndex> parseFoundationalPapers(const QByteArray &json, QString *error = nullptr);
std::optional<VideoIndex> parseCuratedVideos(const QByteArray &json, QString *error = nullptr);
std::optional<TextbookIndex> parseTextbookReadings(const QByteArray &json, QString *error = nullptr);

// The shipped tables, read and indexed on the first call (from any thread; the read may be slow, so a
// screen calls these off the GUI thread) and kept for the life of the program. A table that fails to
// load is logged and comes back empty.
std::shared_ptr<const PaperIndex> loadFoundationalPapers();
std::shared_ptr<const TextbookIndex> loadTextbookReadings();
std::shared_ptr<const VideoIndex> loadCuratedVideos();

// Lookups by procedure name; nothing for an absent index or an empty name.
std::vector<FoundationalPaper> matchFoundationalPapers(const PaperIndex *index, const QString &procedureName);
std::vector<CuratedVideo> matchCuratedVideos(const VideoIndex *index, const QString &procedureName);
std::optional<TextbookReadingRefs> matchTextbookReadings(const TextbookIndex *index, const QString &procedureName);

struct ReferenceCounts {
    int papers = 0;
    int readings = 0;
    int videos = 0;
    bool operator==(const ReferenceCounts &) const = default;
};
ReferenceCounts referenceCounts(const PaperIndex *papers, const TextbookIndex *readings, const VideoIndex *videos,
                                const QString &procedureName);

// One displayed textbook reading: the book chapters ("OKU") first, then the free chapters ("Free").
struct TextbookRow {
    QString kind;
    QString source;
    QString detail;
    QString url;
    bool operator==(const TextbookRow &) const = default;
};
std::vector<TextbookRow> textbookRows(const TextbookIndex &index, const TextbookReadingRefs &refs);

// The access badge of a curated video; an unknown value shows as "Free".
struct AccessBadge {
    QString label;
    BadgeTone tone;
};
AccessBadge videoAccessBadge(const QString &access);

// The badge tone of a foundational paper's type (an unknown type looks like a review).
BadgeTone paperTypeTone(const QString &type);

} // namespace bc::evidence
