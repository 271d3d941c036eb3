// The global search behind Search Everywhere: every procedure, card, surgeon, video, note and
// evidence item of the open vault whose texts hold the query. The vault sweeps are prepared once into
// a SearchIndex (each text reduced to its words), so a query only tests words; the store's lists are
// read at query time.
#pragma once

#include "catalogue/matcher.h"
#include "catalogue/searchActions.h"

#include <QHash>
#include <QSet>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace bc::catalogue {

// A text reduced to its words (runs of a-z and 0-9 of its lower-cased plain text), held as the
// sorted ids of those words in its index's dictionary, with a mask of the words' first characters.
// A build also lists, per word, the card texts that hold it, so a query finds the texts of its
// words' prefixes without reading every card; cards edited since the build are read one by one.
struct SearchText {
    std::vector<quint32> ids;
    quint64 firsts = 0;
    bool empty() const { return ids.empty(); }
};

// The plain text of a note page's document: the texts of its text nodes joined by blanks, white
// space collapsed; empty for a document that does not parse.
QString noteContentText(const QString &documentJson);
// The key of one preference card in the search maps.
inline QString cardKey(const QString &procId, const QString &surgeonId) { return procId + QLatin1Char('\n') + surgeonId; }

// Texts the search makes from the store's lists (names, note pages), kept from one query to the
// next. Each query locks it, so one cache serves one query at a time; it may be used by any thread.
class SearchListCache {
public:
    SearchListCache();
    ~SearchListCache();
    SearchListCache(const SearchListCache &) = delete;
    SearchListCache &operator=(const SearchListCache &) = delete;
    struct Data;
    std::unique_ptr<Data> d_;
};

// The vault sweeps of the corpus, prepared: one snapshot. A snapshot handed to another thread is
// never changed again; edits are made on a copy (cheap: the cards and library entries are shared,
// and an edit copies only what it changes), which becomes the next snapshot.
class SearchIndex : public std::enable_shared_from_this<SearchIndex> {
public:
    // Prepares the sweeps of a corpus (its store lists are not kept; search takes them).
    static std::shared_ptr<SearchIndex> build(const GlobalSearchCorpus &corpus);

    // ---- Filling a new snapshot piece by piece (a vault read a chunk at a time, so its rows are never
    // all in memory at once): start, add the pieces in the order of build, finish. Until finished the
    // snapshot must not be searched or shared.
    static std::shared_ptr<SearchIndex> startBuild();
    // The shared contents and the video and evidence libraries.
    void addLibrary(const QList<db::SharedContent> &shared, const QList<db::VideoLibraryEntry> &videos,
                    const QList<db::EvidenceLibraryEntry> &evidence);
    // Cards' fields rows, and steps appended to their cards' steps, in the vault's order.
    void addCards(const QList<db::ProcedureOverride> &rows);
    void addSteps(const QList<db::ProcedureStep> &steps);
    // The implants and instruments of every card (each list whole).
    void addImplantsAndInstruments(const QList<db::Implant> &implants, const QList<db::CardInstrument> &instruments);
    void finishBuild();

    // The five result lists for the query over the prepared sweeps and the store's lists in lists
    // (its procedures, subspecialties, surgeons, customSections, noteSections and notePages). Reads
    // the snapshot only, so any number of threads may search one snapshot. cache: the texts of the
    // lists from earlier queries (none: made afresh). A query whose cancelled flag is raised stops
    // early and answers empty lists. The rows of the answer point into this snapshot and keep it
    // (it must be held by a shared_ptr) and the lists alive; their texts are made when read.
    GlobalSearchResults search(const QString &query, const GlobalSearchCorpus &lists, SearchListCache *cache = nullptr,
                               const std::atomic<bool> *cancelled = nullptr) const;

    // ---- Keeping current (on a copy that no other thread holds)
    // A procedure's shared content (its texts and its video and evidence lists).
    void setShared(const db::SharedContent &shared);
    // One card's fields (none: the card has no fields row any more).
    void setCard(const QString &procId, const QString &surgeonId, const std::optional<db::ProcedureOverride> &card);
    void setSteps(const QString &procId, const QString &surgeonId, const std::vector<db::ProcedureStep> &steps);
    void setImplants(const QString &procId, const QString &surgeonId, const std::vector<db::Implant> &implants);
    void setInstruments(const QString &procId, const QString &surgeonId,
                        const std::vector<db::CardInstrument> &instruments);
    void setMedia(const QList<db::MediaItem> &media);
    // The custom sections' content, from the store's list of sections.
    void setSections(const QList<db::CustomSectionEvidence> &evidence, const QList<db::CustomSectionVideoLinks> &videos);
    // Drops everything of procedures and surgeons that are gone.
    void dropProcedures(const QSet<QString> &ids);
    void dropSurgeons(const QSet<QString> &ids);

    struct Card;
    struct Link;
    struct Reference;
    struct Media;
    struct LibraryProc;
    struct VideoSection;
    struct EvidenceSection;
    struct Dictionary;
    struct Postings;
    struct Rows;
    SearchIndex();
    ~SearchIndex();
    SearchIndex(const SearchIndex &other);
    SearchIndex &operator=(const SearchIndex &) = delete;

private:
    void sortDictionary();
    void buildPostings();
    void markChanged(size_t card);
    Card &cardFor(const QString &procId, const QString &surgeonId);
    LibraryProc &libraryFor(const QString &procId);
    struct Data;
    struct Search;
    std::unique_ptr<Data> d_;
};

// The search as one pure call: prepares the corpus and searches it.
GlobalSearchResults globalSearch(const QString &query, const GlobalSearchCorpus &corpus);

// The custom sections of the store's list in the form of their vault reads (lists that do not
// parse read as empty).
QList<db::CustomSectionEvidence> sectionEvidenceOf(const store::List<db::CustomSection> &sections);
QList<db::CustomSectionVideoLinks> sectionVideoLinksOf(const store::List<db::CustomSection> &sections);

} // namespace bc::catalogue
