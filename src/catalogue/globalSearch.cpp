#include "catalogue/globalSearch.h"

#include "core/names.h"
#include "text/htmlText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace bc::catalogue {

using store::List;
using store::Rec;

// ---- Texts and queries ---------------------------------------------------------------------------

// Every word of an index's texts, with an id. After a build the ids follow the words' sorted order,
// so the words that begin with a prefix are one range of ids; that part is shared by every later
// snapshot. Words met later (edits) are appended to a small tail of the snapshot's own and searched
// one by one.
struct SearchIndex::Dictionary {
    std::shared_ptr<const std::vector<std::string>> sortedWords = std::make_shared<const std::vector<std::string>>();
    std::shared_ptr<const std::unordered_map<std::string, quint32>> sortedIds =
        std::make_shared<const std::unordered_map<std::string, quint32>>();
    std::vector<std::string> extra; // ids from sorted() on
    std::unordered_map<std::string, quint32> extraIds;

    quint32 sorted() const { return quint32(sortedWords->size()); }
    quint32 size() const { return sorted() + quint32(extra.size()); }
    const std::string &word(quint32 id) const { return id < sorted() ? (*sortedWords)[id] : extra[id - sorted()]; }

    quint32 idFor(const std::string &word)
    {
        if (auto it = sortedIds->find(word); it != sortedIds->end())
            return it->second;
        if (auto it = extraIds.find(word); it != extraIds.end())
            return it->second;
        const quint32 id = size();
        extra.push_back(word);
        extraIds.emplace(word, id);
        return id;
    }
};

namespace {

// The dictionary the texts being made on this thread go into (set while an index method runs).
thread_local SearchIndex::Dictionary *tDictionary = nullptr;

struct UseDictionary {
    explicit UseDictionary(SearchIndex::Dictionary &d) : previous(tDictionary) { tDictionary = &d; }
    ~UseDictionary() { tDictionary = previous; }
    SearchIndex::Dictionary *previous;
};

int charSlot(char16_t u) { return u >= 'a' && u <= 'z' ? u - 'a' : 26 + (u - '0'); }
quint64 firstBit(char16_t u) { return quint64(1) << charSlot(u); }
bool isWordChar(char16_t u) { return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'); }

SearchText searchText(const QString &plain)
{
    SearchText t;
    if (plain.isEmpty())
        return t;
    const QString lower = plain.toLower();
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        t.firsts |= firstBit(char16_t(word[0]));
        t.ids.push_back(tDictionary->idFor(word));
        word.clear();
    };
    for (QChar c : lower) {
        const char16_t u = c.unicode();
        if (isWordChar(u))
            word += char(u);
        else
            flush();
    }
    flush();
    std::sort(t.ids.begin(), t.ids.end());
    t.ids.erase(std::unique(t.ids.begin(), t.ids.end()), t.ids.end());
    return t;
}

SearchText richSearchText(const QString &html) { return searchText(text::htmlToText(html)); }

} // namespace

// The two query records below are held by a record of SearchIndex, which is not file-local, so
// neither are they.

// The ids of the dictionary's words that begin with a query word.
struct WordRange {
    quint32 lo = 0;
    quint32 hi = 0;
    std::vector<quint32> extra; // later words, sorted
    bool oneLetter = false;     // a text's first-letter mask alone tells whether it holds the word
};

// The query words: the query trimmed, lower-cased and split at runs of white space.
struct SearchQuery {
    std::vector<std::string> words;
    std::vector<WordRange> ranges;
    quint64 firsts = 0;
    bool impossible = false; // a word holds a character other than a-z and 0-9: no text matches
    PreparedQuery matcher;
};

namespace {

SearchQuery searchQuery(const QString &query, const SearchIndex::Dictionary &dict)
{
    SearchQuery q;
    const QStringList words = names::spaceSeparatedWords(query.toLower());
    if (words.isEmpty())
        return q;
    q.matcher = prepareQuery(query);
    for (const QString &w : words) {
        std::string word;
        for (QChar c : w) {
            if (!isWordChar(c.unicode())) {
                q.impossible = true;
                break;
            }
            word += char(c.unicode());
        }
        if (q.impossible)
            break;
        q.firsts |= firstBit(char16_t(word[0]));
        q.words.push_back(word);
    }
    if (q.impossible) {
        q.words.clear();
        return q;
    }
    for (const std::string &w : q.words) {
        WordRange r;
        auto begins = [&](quint32 id) { return dict.word(id).compare(0, w.size(), w) == 0; };
        quint32 lo = 0, hi = dict.sorted();
        while (lo < hi) { // first sorted word not less than w
            const quint32 mid = lo + (hi - lo) / 2;
            if (dict.word(mid) < w)
                lo = mid + 1;
            else
                hi = mid;
        }
        r.lo = lo;
        hi = dict.sorted();
        quint32 end = lo;
        while (lo < hi) { // first sorted word from lo on that does not begin with w
            const quint32 mid = lo + (hi - lo) / 2;
            if (begins(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        end = lo;
        r.hi = end;
        r.oneLetter = w.size() == 1;
        for (quint32 id = dict.sorted(); id < dict.size(); ++id)
            if (begins(id))
                r.extra.push_back(id);
        q.ranges.push_back(std::move(r));
    }
    return q;
}

// Every query word begins a word of the text (its sorted word ids from begin to end).
bool textMatches(const quint32 *begin, const quint32 *end, quint64 firsts, const SearchQuery &q)
{
    if (q.impossible || q.ranges.empty() || begin == end || (firsts & q.firsts) != q.firsts)
        return false;
    for (const WordRange &r : q.ranges) {
        if (r.oneLetter)
            continue; // the mask above holds its letter
        const quint32 *it = std::lower_bound(begin, end, r.lo);
        if (it != end && *it < r.hi)
            continue;
        bool found = false;
        for (quint32 e : r.extra)
            if (std::binary_search(begin, end, e)) {
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

bool textMatches(const SearchText &text, const SearchQuery &q)
{
    return textMatches(text.ids.data(), text.ids.data() + text.ids.size(), text.firsts, q);
}

} // namespace

// The two text records below are held by records of SearchIndex and SearchListCache, which are not
// file-local, so neither are they.

// Many texts in one block (a card's steps), with no heap record of their own: text i's word ids are
// ids[ends[i - 1], ends[i]).
struct SearchTextBlock {
    std::vector<quint32> ids;
    std::vector<quint32> ends;
    std::vector<quint64> firsts;

    size_t size() const { return ends.size(); }
    const quint32 *begin(size_t i) const { return ids.data() + (i ? ends[i - 1] : 0); }
    const quint32 *end(size_t i) const { return ids.data() + ends[i]; }
    void push(const SearchText &t)
    {
        ids.insert(ids.end(), t.ids.begin(), t.ids.end());
        ends.push_back(quint32(ids.size()));
        firsts.push_back(t.firsts);
    }
    void clear()
    {
        ids.clear();
        ends.clear();
        firsts.clear();
    }
    void shrink()
    {
        ids.shrink_to_fit();
        ends.shrink_to_fit();
        firsts.shrink_to_fit();
    }
};

// A text of the store's lists (names, note pages), made at query time: its words spelled out, sorted
// and unique, so it needs no ids of an index's dictionary.
struct ListText {
    std::vector<std::string> words;
    quint64 firsts = 0;
};

namespace {

bool operator==(const SearchTextBlock &a, const SearchTextBlock &b)
{
    return a.ends == b.ends && a.ids == b.ids && a.firsts == b.firsts;
}


ListText listText(const QString &plain)
{
    ListText t;
    const QString lower = plain.toLower();
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        t.firsts |= firstBit(char16_t(word[0]));
        t.words.push_back(std::move(word));
        word.clear();
    };
    for (QChar c : lower) {
        const char16_t u = c.unicode();
        if (isWordChar(u))
            word += char(u);
        else
            flush();
    }
    flush();
    std::sort(t.words.begin(), t.words.end());
    t.words.erase(std::unique(t.words.begin(), t.words.end()), t.words.end());
    return t;
}

bool textMatches(const ListText &text, const SearchQuery &q)
{
    if (q.impossible || q.words.empty() || text.words.empty() || (text.firsts & q.firsts) != q.firsts)
        return false;
    for (const std::string &w : q.words) {
        if (w.size() == 1)
            continue; // the mask above holds its letter
        const auto it = std::lower_bound(text.words.begin(), text.words.end(), w);
        if (it == text.words.end() || it->compare(0, w.size(), w) != 0)
            return false;
    }
    return true;
}

} // namespace

namespace {

void collectNodeTexts(const QJsonValue &node, QStringList &out)
{
    const QJsonObject o = node.toObject();
    if (o.value(QLatin1String("type")).toString() == QLatin1String("text"))
        out << o.value(QLatin1String("text")).toString();
    for (const QJsonValue &child : o.value(QLatin1String("content")).toArray())
        collectNodeTexts(child, out);
}

} // namespace

QString noteContentText(const QString &documentJson)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(documentJson.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    QStringList texts;
    collectNodeTexts(doc.object(), texts);
    return texts.join(QLatin1Char(' ')).simplified();
}

// ---- The prepared sweeps -------------------------------------------------------------------------

struct SearchIndex::Link {
    QString id;
    QString title;
    QString url;
    SearchText titleText;
    SearchText urlText;
};

struct SearchIndex::Reference {
    QString id;
    QString title;
    QString authors;
    SearchText texts[4]; // title, authors, journal, notes
};

struct SearchIndex::Media {
    qint64 id = 0;
    QString procId;
    QString sectionId;
    QString surgeonId;
    QString fileName;
    QString mediaType;
    QString context;
    SearchText file;
    SearchText caption;
};

struct SearchIndex::LibraryProc {
    QString procId;
    QString procName; // as the read joined it
    bool hasShared = false;
    SearchText shared[5];
    std::vector<Link> links;
    std::vector<Reference> refs;
};

struct SearchIndex::VideoSection {
    QString id;
    QString name;
    SearchText nameText;
    std::vector<Link> links;
};

struct SearchIndex::EvidenceSection {
    QString id;
    QString name;
    SearchText nameText;
    SearchText notes;
    std::vector<Reference> refs;
};

struct SearchIndex::Card {
    QString procId;
    QString surgeonId;
    bool hasFields = false;
    SearchText positioning[7];
    SearchText opnote;
    SearchText xray[3];
    std::vector<SearchText> postop;
    struct Cpt {
        SearchText code;
        SearchText name;
    };
    std::vector<Cpt> cpt;
    struct Pearl {
        QString text;
        bool pitfall = false;
        SearchText words;
    };
    std::vector<Pearl> pearls;
    // Cards made from one template often have the very same steps: a build keeps such blocks once,
    // shared by the cards (never changed once built; an edit makes a new block).
    std::shared_ptr<SearchTextBlock> steps;
    struct Implant {
        QString id;
        QString name;
        SearchText text;
    };
    std::vector<Implant> implants;
    struct Instrument {
        QString id;
        QString name;
        SearchText texts[4];
    };
    std::vector<Instrument> instruments;
    SearchText all; // every word of the card: a query none of whose texts can match skips it whole
    // The first-letter masks of the words of the card's parts (CardPart).
    quint64 partFirsts[4] = {0, 0, 0, 0};
};

// (Held by a record of SearchIndex, so not file-local.)
// Where each text of a card sits among its slots: its fields (positioning, operative note, x-ray,
// post-op, CPT code and name pairs, pearls), its steps, its implants, its instruments (four texts each).
struct CardSlots {
    CardSlots() = default;
    quint32 postop = 0, cpt = 0, pearls = 0, fields = 0, steps = 0, implants = 0, instruments = 0, total = 0;
    explicit CardSlots(const SearchIndex::Card &c)
    {
        postop = 11;
        cpt = postop + quint32(c.postop.size());
        pearls = cpt + 2 * quint32(c.cpt.size());
        fields = pearls + quint32(c.pearls.size());
        steps = fields;
        implants = steps + quint32(c.steps ? c.steps->size() : 0);
        instruments = implants + quint32(c.implants.size());
        total = instruments + 4 * quint32(c.instruments.size());
    }
    // The first slot of each part (fields, steps, implants, instruments) and its end.
    quint32 partStart(int part) const { return part == 0 ? 0 : part == 1 ? steps : part == 2 ? implants : instruments; }
    quint32 partEnd(int part) const { return part == 0 ? fields : part == 1 ? implants : part == 2 ? instruments : total; }
};

// The texts of the cards of a build, numbered (slots: each card's texts in the order of
// CardSlots, the cards one after another from cardSlot[card]), and the texts of each word of the
// build's sorted dictionary: those of word w are entries[starts[w], starts[w + 1]), ascending. Covers
// the cards the build made (their indices below indexed) as the build left them; never changed,
// so snapshots share it.
struct SearchIndex::Postings {
    quint32 indexed = 0;
    std::vector<quint32> cardSlot;
    // Each indexed card's slots and its parts' first-letter masks, side by side for a quick pass.
    std::vector<CardSlots> cardSlots;
    std::vector<std::array<quint64, 4>> partFirsts;
    std::vector<char> hasFields;
    std::vector<quint32> starts;
    std::vector<quint32> entries;
    quint32 slotCount() const { return cardSlot.empty() ? 0 : cardSlot.back(); }
};

// A snapshot's parts. Cards and library entries are held by pointer and shared between snapshots:
// an edit copies the one it changes (copyOnEdit), so a snapshot a worker reads never changes.
struct SearchIndex::Data {
    Dictionary dict;
    std::vector<std::shared_ptr<Card>> cards;
    QHash<QString, int> cardAt;
    QHash<QString, std::vector<int>> cardsOfProc;
    std::vector<std::shared_ptr<LibraryProc>> library;
    QHash<QString, int> libraryAt;
    std::shared_ptr<const std::vector<Media>> media = std::make_shared<const std::vector<Media>>();
    std::shared_ptr<const std::vector<VideoSection>> videoSections = std::make_shared<const std::vector<VideoSection>>();
    std::shared_ptr<const std::vector<EvidenceSection>> evidenceSections =
        std::make_shared<const std::vector<EvidenceSection>>();
    std::shared_ptr<const Postings> postings;
    // Cards the postings no longer describe (edited or dropped since the build), ascending; a card
    // the postings describe keeps only the first-letter mask of its words in `all`.
    std::vector<quint32> changedCards;
    bool building = false; // only while build fills a snapshot nobody else holds yet
};

// The query-time texts of the store's lists, kept between queries (the lists change rarely). Used
// by one query at a time.
struct SearchListCache::Data {
    std::mutex lock;
    QHash<QString, ListText> texts;
    QHash<QString, std::shared_ptr<const PreparedName>> names;
    struct Page {
        Rec<db::NotePage> row;
        std::vector<ListText> texts;
    };
    QHash<QString, Page> pages;
};

SearchListCache::SearchListCache() : d_(std::make_unique<Data>()) {}
SearchListCache::~SearchListCache() = default;

namespace {


QString idText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    return {};
}

QString textOf(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

std::vector<SearchIndex::Link> linksOf(const QJsonArray &list)
{
    std::vector<SearchIndex::Link> out;
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        SearchIndex::Link l;
        l.id = idText(o.value(QLatin1String("id")));
        l.title = textOf(o, "title");
        l.url = textOf(o, "url");
        l.titleText = searchText(l.title);
        l.urlText = searchText(l.url);
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<SearchIndex::Reference> refsOf(const QJsonArray &list)
{
    std::vector<SearchIndex::Reference> out;
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        SearchIndex::Reference r;
        r.id = idText(o.value(QLatin1String("id")));
        r.title = textOf(o, "title");
        r.authors = textOf(o, "authors");
        r.texts[0] = searchText(r.title);
        r.texts[1] = searchText(r.authors);
        r.texts[2] = searchText(textOf(o, "journal"));
        r.texts[3] = searchText(textOf(o, "notes"));
        out.push_back(std::move(r));
    }
    return out;
}

const QRegularExpression &extensionPattern()
{
    static const QRegularExpression re(QStringLiteral("\\.(pdf|doc|docx|jpg|jpeg|png|gif|webp|mp4|mov|avi|m4v|mkv|wmv)$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

QString withoutExtension(QString fileName) { return fileName.remove(extensionPattern()); }

QString joinNonEmpty(const QStringList &parts, const QString &sep)
{
    QStringList kept;
    for (const QString &p : parts)
        if (!p.isEmpty())
            kept << p;
    return kept.join(sep);
}

SearchIndex::Card blankCard(const QString &procId, const QString &surgeonId)
{
    SearchIndex::Card c;
    c.procId = procId;
    c.surgeonId = surgeonId;
    return c;
}

SearchIndex::LibraryProc blankLibrary(const QString &procId)
{
    SearchIndex::LibraryProc p;
    p.procId = procId;
    return p;
}

// A store list's rows; none for a list that is not set.
template <class T> const std::vector<Rec<T>> &items(const List<T> &list) { return list ? *list : *store::emptyList<T>(); }

void addWords(SearchText &into, const SearchText &t)
{
    into.ids.insert(into.ids.end(), t.ids.begin(), t.ids.end());
    into.firsts |= t.firsts;
}

// The parts of a card that a query looks at on their own: its fields (positioning to pearls), its
// steps, its implants and its instruments.
enum CardPart { kFieldsPart, kStepsPart, kImplantsPart, kInstrumentsPart, kCardParts };

// The words of one part of a card (repeats and all), with their first-letter mask.
SearchText partWords(const SearchIndex::Card &c, int part)
{
    SearchText all;
    switch (part) {
    case kFieldsPart:
        for (const SearchText &t : c.positioning)
            addWords(all, t);
        addWords(all, c.opnote);
        for (const SearchText &t : c.xray)
            addWords(all, t);
        for (const SearchText &t : c.postop)
            addWords(all, t);
        for (const auto &e : c.cpt) {
            addWords(all, e.code);
            addWords(all, e.name);
        }
        for (const auto &e : c.pearls)
            addWords(all, e.words);
        break;
    case kStepsPart:
        if (c.steps) {
            all.ids = c.steps->ids;
            for (quint64 f : c.steps->firsts)
                all.firsts |= f;
        }
        break;
    case kImplantsPart:
        for (const auto &e : c.implants)
            addWords(all, e.text);
        break;
    default:
        for (const auto &e : c.instruments)
            for (const SearchText &t : e.texts)
                addWords(all, t);
        break;
    }
    return all;
}

void sortUnique(std::vector<quint32> &ids)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void rebuildAll(SearchIndex::Card &c)
{
    SearchText all;
    for (int part = 0; part < kCardParts; ++part) {
        const SearchText words = partWords(c, part);
        c.partFirsts[part] = words.firsts;
        addWords(all, words);
    }
    sortUnique(all.ids);
    all.ids.shrink_to_fit(); // it was made from every text's words, repeats and all
    c.all = std::move(all);
}

// Every text of a card with its slot, in slot order: fn(slot, begin, end) over its sorted word ids.
template <class Fn> void forEachText(const SearchIndex::Card &c, Fn &&fn)
{
    quint32 slot = 0;
    auto one = [&](const SearchText &t) { fn(slot++, t.ids.data(), t.ids.data() + t.ids.size()); };
    for (const SearchText &t : c.positioning)
        one(t);
    one(c.opnote);
    for (const SearchText &t : c.xray)
        one(t);
    for (const SearchText &t : c.postop)
        one(t);
    for (const auto &e : c.cpt) {
        one(e.code);
        one(e.name);
    }
    for (const auto &e : c.pearls)
        one(e.words);
    for (size_t i = 0; c.steps && i < c.steps->size(); ++i)
        fn(slot++, c.steps->begin(i), c.steps->end(i));
    for (const auto &e : c.implants)
        one(e.text);
    for (const auto &e : c.instruments)
        for (const SearchText &t : e.texts)
            one(t);
}

GlobalSearchHit hit(const char *type, QString id, QString title, QString subtitle)
{
    GlobalSearchHit h;
    h.type = QLatin1String(type);
    h.id = std::move(id);
    h.title = std::move(title);
    h.subtitle = std::move(subtitle);
    return h;
}

} // namespace

SearchIndex::SearchIndex() : d_(std::make_unique<Data>()) {}
SearchIndex::~SearchIndex() = default;
SearchIndex::SearchIndex(const SearchIndex &other)
    : std::enable_shared_from_this<SearchIndex>(), d_(std::make_unique<Data>(*other.d_))
{
    d_->building = false;
}

namespace {

// The entry to change: while building it is changed in place; afterwards it may be shared with other
// snapshots, so it is replaced by a copy of its own first.
template <class T> T &copyOnEdit(std::shared_ptr<T> &entry, bool building)
{
    if (!building)
        entry = std::make_shared<T>(std::as_const(*entry));
    return *entry;
}

} // namespace

void SearchIndex::markChanged(size_t card)
{
    if (!d_->postings || card >= d_->postings->indexed)
        return;
    auto &changed = d_->changedCards;
    const auto at = std::lower_bound(changed.begin(), changed.end(), quint32(card));
    if (at == changed.end() || *at != card)
        changed.insert(at, quint32(card));
}

SearchIndex::Card &SearchIndex::cardFor(const QString &procId, const QString &surgeonId)
{
    const QString key = cardKey(procId, surgeonId);
    auto it = d_->cardAt.constFind(key);
    if (it != d_->cardAt.constEnd()) {
        if (!d_->building) {
            // Its words are made afresh from its texts (rebuildAll); the postings no longer count for it.
            markChanged(size_t(*it));
            Card &c = copyOnEdit(d_->cards[size_t(*it)], false);
            return c;
        }
        return copyOnEdit(d_->cards[size_t(*it)], true);
    }
    const int at = int(d_->cards.size());
    d_->cards.push_back(std::make_shared<Card>(blankCard(procId, surgeonId)));
    d_->cardAt.insert(key, at);
    d_->cardsOfProc[procId].push_back(at);
    return *d_->cards.back();
}

SearchIndex::LibraryProc &SearchIndex::libraryFor(const QString &procId)
{
    auto it = d_->libraryAt.constFind(procId);
    if (it != d_->libraryAt.constEnd())
        return copyOnEdit(d_->library[size_t(*it)], d_->building);
    d_->libraryAt.insert(procId, int(d_->library.size()));
    d_->library.push_back(std::make_shared<LibraryProc>(blankLibrary(procId)));
    return *d_->library.back();
}

void SearchIndex::setShared(const db::SharedContent &s)
{
    UseDictionary use(d_->dict);
    LibraryProc &p = libraryFor(s.procedure_id);
    p.hasShared = true;
    p.shared[0] = richSearchText(s.overview);
    p.shared[1] = richSearchText(s.indications);
    p.shared[2] = richSearchText(s.contraindications);
    p.shared[3] = richSearchText(s.anatomy);
    p.shared[4] = richSearchText(s.general_notes);
    p.links = linksOf(s.video_links);
    p.refs = refsOf(s.evidence);
}

void SearchIndex::setCard(const QString &procId, const QString &surgeonId, const std::optional<db::ProcedureOverride> &row)
{
    UseDictionary use(d_->dict);
    Card &c = cardFor(procId, surgeonId);
    c.hasFields = bool(row);
    for (SearchText &t : c.positioning)
        t = {};
    c.opnote = {};
    for (SearchText &t : c.xray)
        t = {};
    c.postop.clear();
    c.cpt.clear();
    c.pearls.clear();
    if (!row) {
        if (!d_->building)
            rebuildAll(c);
        return;
    }
    const db::ProcedureOverride &o = *row;
    const QString *pos[7] = {&o.setup,      &o.draping,   &o.positioning_extras, &o.fluoroscopy,
                             &o.table_type, &o.bump_type, &o.selected_position};
    for (int i = 0; i < 7; ++i)
        c.positioning[i] = richSearchText(*pos[i]);
    c.opnote = richSearchText(o.operative_note);
    c.xray[0] = richSearchText(o.xray_preop_notes);
    c.xray[1] = richSearchText(o.xray_intraop_notes);
    c.xray[2] = richSearchText(o.xray_postop_notes);
    for (auto it = o.postop.begin(); it != o.postop.end(); ++it)
        c.postop.push_back(richSearchText(it.value().toString()));
    for (const QJsonValue &v : o.custom_cpt) {
        if (v.isObject())
            c.cpt.push_back({searchText(idText(v.toObject().value(QLatin1String("code")))),
                             searchText(textOf(v.toObject(), "name"))});
        else
            c.cpt.push_back({searchText(idText(v)), {}});
    }
    for (const QJsonValue &v : o.pearls) {
        Card::Pearl p;
        if (v.isObject()) {
            p.text = textOf(v.toObject(), "text");
            p.pitfall = textOf(v.toObject(), "type") == QLatin1String("pitfall");
        } else {
            p.text = v.toString();
        }
        p.words = richSearchText(p.text);
        c.pearls.push_back(std::move(p));
    }
    if (!d_->building) // a build makes every card's words once, at its end
        rebuildAll(c);
}

void SearchIndex::setSteps(const QString &procId, const QString &surgeonId, const std::vector<db::ProcedureStep> &steps)
{
    UseDictionary use(d_->dict);
    Card &c = cardFor(procId, surgeonId);
    c.steps.reset();
    if (!steps.empty()) {
        auto block = std::make_shared<SearchTextBlock>();
        for (const auto &s : steps)
            block->push(richSearchText(s.step_text));
        block->shrink();
        c.steps = std::move(block);
    }
    if (!d_->building) // a build makes every card's words once, at its end
        rebuildAll(c);
}

void SearchIndex::setImplants(const QString &procId, const QString &surgeonId, const std::vector<db::Implant> &implants)
{
    UseDictionary use(d_->dict);
    Card &c = cardFor(procId, surgeonId);
    c.implants.clear();
    for (const auto &i : implants) {
        const QString id = i.id ? QString::number(i.id) : procId + QLatin1Char('_') + surgeonId + QLatin1Char('_') + i.implant_name;
        const QString text = QStringList{i.implant_name, i.size.value_or(QString()), i.detail.value_or(QString())}.join(QLatin1Char(' '));
        c.implants.push_back({QStringLiteral("implant_") + id, i.implant_name, searchText(text)});
    }
    if (!d_->building) // a build makes every card's words once, at its end
        rebuildAll(c);
}

void SearchIndex::setInstruments(const QString &procId, const QString &surgeonId,
                                 const std::vector<db::CardInstrument> &instruments)
{
    UseDictionary use(d_->dict);
    Card &c = cardFor(procId, surgeonId);
    c.instruments.clear();
    for (const auto &i : instruments) {
        Card::Instrument e;
        e.id = QStringLiteral("instrument_%1_%2_%3")
                   .arg(i.instrument_id ? QString::number(i.instrument_id) : i.name, procId, surgeonId);
        e.name = i.name;
        e.texts[0] = searchText(i.name);
        e.texts[1] = searchText(i.category.value_or(QString()));
        e.texts[2] = searchText(i.vendor.value_or(QString()));
        e.texts[3] = searchText(i.notes.value_or(QString()));
        c.instruments.push_back(std::move(e));
    }
    if (!d_->building) // a build makes every card's words once, at its end
        rebuildAll(c);
}

void SearchIndex::setMedia(const QList<db::MediaItem> &media)
{
    UseDictionary use(d_->dict);
    auto list = std::make_shared<std::vector<Media>>();
    list->reserve(size_t(media.size()));
    for (const auto &m : media) {
        Media e;
        e.id = m.id;
        e.procId = m.procedure_id.value_or(QString());
        e.sectionId = m.custom_section_id.value_or(QString());
        e.surgeonId = m.surgeon_id.value_or(QString());
        e.fileName = m.file_name;
        e.mediaType = m.media_type;
        e.context = m.context;
        e.file = searchText(m.file_name);
        e.caption = searchText(m.caption.value_or(QString()));
        list->push_back(std::move(e));
    }
    d_->media = std::move(list);
}

void SearchIndex::setSections(const QList<db::CustomSectionEvidence> &evidence,
                              const QList<db::CustomSectionVideoLinks> &videos)
{
    UseDictionary use(d_->dict);
    auto evidenceSections = std::make_shared<std::vector<EvidenceSection>>();
    for (const auto &s : evidence)
        evidenceSections->push_back({s.id, s.name, searchText(s.name), richSearchText(s.notes), refsOf(s.evidence)});
    auto videoSections = std::make_shared<std::vector<VideoSection>>();
    for (const auto &s : videos)
        videoSections->push_back({s.id, s.name, searchText(s.name), linksOf(s.video_links)});
    d_->evidenceSections = std::move(evidenceSections);
    d_->videoSections = std::move(videoSections);
}

void SearchIndex::dropProcedures(const QSet<QString> &ids)
{
    if (ids.isEmpty())
        return;
    for (size_t i = 0; i < d_->cards.size(); ++i)
        if (ids.contains(d_->cards[i]->procId)) {
            markChanged(i);
            d_->cards[i] = std::make_shared<Card>(blankCard(d_->cards[i]->procId, d_->cards[i]->surgeonId));
        }
    for (auto &p : d_->library)
        if (ids.contains(p->procId))
            p = std::make_shared<LibraryProc>(blankLibrary(p->procId));
    auto media = std::make_shared<std::vector<Media>>(*d_->media);
    std::erase_if(*media, [&](const Media &m) { return ids.contains(m.procId); });
    d_->media = std::move(media);
}

void SearchIndex::dropSurgeons(const QSet<QString> &ids)
{
    if (ids.isEmpty())
        return;
    for (size_t i = 0; i < d_->cards.size(); ++i)
        if (ids.contains(d_->cards[i]->surgeonId)) {
            markChanged(i);
            d_->cards[i] = std::make_shared<Card>(blankCard(d_->cards[i]->procId, d_->cards[i]->surgeonId));
        }
}

std::shared_ptr<SearchIndex> SearchIndex::build(const GlobalSearchCorpus &c)
{
    auto ix = startBuild();
    ix->addLibrary(c.shared, c.videoLibrary, c.evidenceLibrary);
    ix->addCards(c.overrides);
    ix->addSteps(c.steps);
    ix->addImplantsAndInstruments(c.implants, c.instruments);
    ix->setMedia(c.media);
    ix->setSections(c.sectionEvidence, c.sectionVideoLinks);
    ix->finishBuild();
    return ix;
}

std::shared_ptr<SearchIndex> SearchIndex::startBuild()
{
    auto ix = std::make_shared<SearchIndex>();
    ix->d_->building = true;
    return ix;
}

void SearchIndex::addLibrary(const QList<db::SharedContent> &shared, const QList<db::VideoLibraryEntry> &videos,
                             const QList<db::EvidenceLibraryEntry> &evidence)
{
    UseDictionary use(d_->dict);
    for (const auto &s : shared)
        setShared(s);
    // The library reads carry the joined procedure names; their lists are those of the shared rows.
    for (const auto &v : videos) {
        LibraryProc &p = libraryFor(v.procedure_id);
        p.procName = v.procedure_name;
        p.links = linksOf(v.video_links);
    }
    for (const auto &e : evidence) {
        LibraryProc &p = libraryFor(e.procedure_id);
        p.procName = e.procedure_name;
        p.refs = refsOf(e.evidence);
    }
}

void SearchIndex::addCards(const QList<db::ProcedureOverride> &rows)
{
    for (const auto &o : rows)
        setCard(o.procedure_id, o.surgeon_id, o);
}

void SearchIndex::addSteps(const QList<db::ProcedureStep> &steps)
{
    UseDictionary use(d_->dict);
    Card *c = nullptr;
    for (const auto &s : steps) {
        if (!c || c->procId != s.procedure_id || c->surgeonId != s.surgeon_id)
            c = &cardFor(s.procedure_id, s.surgeon_id);
        if (!c->steps)
            c->steps = std::make_shared<SearchTextBlock>(); // the card's own until the build ends
        c->steps->push(richSearchText(s.step_text));
    }
}

void SearchIndex::addImplantsAndInstruments(const QList<db::Implant> &implantRows,
                                            const QList<db::CardInstrument> &instrumentRows)
{
    QHash<QString, std::vector<db::Implant>> implants;
    QStringList implantOrder;
    for (const auto &i : implantRows) {
        const QString key = cardKey(i.procedure_id, i.surgeon_id);
        if (!implants.contains(key))
            implantOrder << key;
        implants[key].push_back(i);
    }
    for (const QString &key : implantOrder) {
        const auto &list = implants[key];
        setImplants(list.front().procedure_id, list.front().surgeon_id, list);
    }
    QHash<QString, std::vector<db::CardInstrument>> instruments;
    QStringList instrumentOrder;
    for (const auto &i : instrumentRows) {
        const QString key = cardKey(i.procedure_id, i.surgeon_id);
        if (!instruments.contains(key))
            instrumentOrder << key;
        instruments[key].push_back(i);
    }
    for (const QString &key : instrumentOrder) {
        const auto &list = instruments[key];
        setInstruments(list.front().procedure_id, list.front().surgeon_id, list);
    }
}

void SearchIndex::finishBuild()
{
    // Steps the same as another card's are kept once.
    std::unordered_map<size_t, std::vector<std::shared_ptr<SearchTextBlock>>> blocks;
    for (auto &card : d_->cards) {
        if (!card->steps)
            continue;
        card->steps->shrink();
        const size_t key = qHashRange(card->steps->ids.begin(), card->steps->ids.end(),
                                      qHashRange(card->steps->ends.begin(), card->steps->ends.end()));
        auto &same = blocks[key];
        auto it = std::find_if(same.begin(), same.end(), [&](const auto &b) { return *b == *card->steps; });
        if (it != same.end())
            card->steps = *it;
        else
            same.push_back(card->steps);
    }
    for (auto &card : d_->cards)
        rebuildAll(*card);
    sortDictionary();
    buildPostings();
    d_->building = false;
}

void SearchIndex::buildPostings()
{
    auto p = std::make_shared<Postings>();
    const quint32 words = d_->dict.sorted();
    p->indexed = quint32(d_->cards.size());
    p->cardSlot.assign(size_t(p->indexed) + 1, 0);
    p->cardSlots.reserve(p->indexed);
    p->partFirsts.reserve(p->indexed);
    for (quint32 ci = 0; ci < p->indexed; ++ci) {
        const Card &c = *d_->cards[ci];
        p->cardSlots.emplace_back(c);
        p->partFirsts.push_back({c.partFirsts[0], c.partFirsts[1], c.partFirsts[2], c.partFirsts[3]});
        p->hasFields.push_back(c.hasFields ? 1 : 0);
        p->cardSlot[ci + 1] = p->cardSlot[ci] + p->cardSlots.back().total;
    }
    p->starts.assign(size_t(words) + 1, 0);
    for (quint32 ci = 0; ci < p->indexed; ++ci)
        forEachText(*d_->cards[ci], [&](quint32, const quint32 *b, const quint32 *e) {
            for (; b != e; ++b)
                ++p->starts[*b + 1];
        });
    for (quint32 w = 0; w < words; ++w)
        p->starts[w + 1] += p->starts[w];
    p->entries.resize(p->starts[words]);
    std::vector<quint32> fill(p->starts.begin(), p->starts.end() - 1);
    for (quint32 ci = 0; ci < p->indexed; ++ci) {
        const quint32 base = p->cardSlot[ci];
        forEachText(*d_->cards[ci], [&](quint32 slot, const quint32 *b, const quint32 *e) {
            for (; b != e; ++b)
                p->entries[fill[*b]++] = base + slot;
        });
        // The postings hold the card's words now; the masks stay for a quick test.
        d_->cards[ci]->all.ids.clear();
        d_->cards[ci]->all.ids.shrink_to_fit();
    }
    d_->postings = std::move(p);
    d_->changedCards.clear();
}

namespace {

// The order of a build's words, sorted; new id of the word with old id i: rank[i].
struct WordOrder {
    std::vector<quint32> order;
    std::vector<quint32> rank;
};

WordOrder sortedOrder(const std::vector<std::string> &words)
{
    const auto n = quint32(words.size());
    WordOrder o{std::vector<quint32>(n), std::vector<quint32>(n)};
    for (quint32 i = 0; i < n; ++i)
        o.order[i] = i;
    std::sort(o.order.begin(), o.order.end(), [&](quint32 a, quint32 b) { return words[a] < words[b]; });
    for (quint32 i = 0; i < n; ++i)
        o.rank[o.order[i]] = i;
    return o;
}

// Gives texts the ids of the sorted words.
struct Remap {
    const std::vector<quint32> &rank;
    std::unordered_set<const SearchTextBlock *> remappedSteps; // blocks shared by cards are remapped once

    void operator()(SearchText &t) const
    {
        for (quint32 &id : t.ids)
            id = rank[id];
        std::sort(t.ids.begin(), t.ids.end());
    }
    template <class Texts> void all(Texts &texts) const
    {
        for (SearchText &t : texts)
            (*this)(t);
    }
    void links(std::vector<SearchIndex::Link> &links) const
    {
        for (SearchIndex::Link &l : links) {
            (*this)(l.titleText);
            (*this)(l.urlText);
        }
    }
    void refs(std::vector<SearchIndex::Reference> &refs) const
    {
        for (SearchIndex::Reference &r : refs)
            all(r.texts);
    }
    void steps(SearchTextBlock &b)
    {
        if (!remappedSteps.insert(&b).second)
            return;
        for (quint32 &id : b.ids)
            id = rank[id];
        for (size_t i = 0; i < b.size(); ++i)
            std::sort(b.ids.begin() + (b.begin(i) - b.ids.data()), b.ids.begin() + (b.end(i) - b.ids.data()));
    }
    void card(SearchIndex::Card &c)
    {
        all(c.positioning);
        (*this)(c.opnote);
        all(c.xray);
        all(c.postop);
        if (c.steps)
            steps(*c.steps);
        for (auto &e : c.cpt) {
            (*this)(e.code);
            (*this)(e.name);
        }
        for (auto &e : c.pearls)
            (*this)(e.words);
        for (auto &e : c.implants)
            (*this)(e.text);
        for (auto &e : c.instruments)
            all(e.texts);
        (*this)(c.all);
    }
    void library(SearchIndex::LibraryProc &p) const
    {
        all(p.shared);
        links(p.links);
        refs(p.refs);
    }
    void media(SearchIndex::Media &m) const
    {
        (*this)(m.file);
        (*this)(m.caption);
    }
    void section(SearchIndex::VideoSection &v) const
    {
        (*this)(v.nameText);
        links(v.links);
    }
    void section(SearchIndex::EvidenceSection &e) const
    {
        (*this)(e.nameText);
        (*this)(e.notes);
        refs(e.refs);
    }
};

// A copy of a shared list with every entry remapped.
template <class T> std::shared_ptr<const std::vector<T>> remapped(const std::vector<T> &list, const Remap &remap)
{
    auto out = std::make_shared<std::vector<T>>(list);
    for (T &e : *out) {
        if constexpr (std::is_same_v<T, SearchIndex::Media>)
            remap.media(e);
        else
            remap.section(e);
    }
    return out;
}

} // namespace

void SearchIndex::sortDictionary()
{
    // Only a build sorts: every word is in the tail then.
    Dictionary &dict = d_->dict;
    const WordOrder order = sortedOrder(dict.extra);
    Remap remap{order.rank, {}};
    for (auto &card : d_->cards)
        remap.card(*card);
    for (auto &p : d_->library)
        remap.library(*p);
    d_->media = remapped(*d_->media, remap);
    d_->videoSections = remapped(*d_->videoSections, remap);
    d_->evidenceSections = remapped(*d_->evidenceSections, remap);

    const auto n = quint32(order.order.size());
    auto words = std::make_shared<std::vector<std::string>>(n);
    auto ids = std::make_shared<std::unordered_map<std::string, quint32>>();
    ids->reserve(n);
    for (quint32 i = 0; i < n; ++i) {
        (*words)[i] = std::move(dict.extra[order.order[i]]);
        ids->emplace((*words)[i], i);
    }
    dict.sortedWords = std::move(words);
    dict.sortedIds = std::move(ids);
    dict.extra.clear();
    dict.extraIds.clear();
}

// ---- The search ----------------------------------------------------------------------------------

namespace {

// The kinds of rows a search points at; a row is made from its item (and entry) when it is read.
enum RowKind : quint32 {
    kPositioning, // item: the Card
    kOpnote,
    kXray,
    kPostop,
    kCpt,         // item: the Card, index: the entry
    kPearl,
    kImplant,
    kInstrument,
    kGuideDocument, // item: the Media
    kVideoMedia,
    kEvidenceMedia,
    kLibraryLink,   // item: the LibraryProc, index: the link
    kLibraryReference,
    kVideoSection,  // item: the VideoSection
    kSectionLink,   // item: the VideoSection, index: the link
    kEvidenceSection, // item: the EvidenceSection
    kSectionReference // item: the EvidenceSection, index: the reference
};

QString pearlTitle(const QString &text) { return text.size() > 80 ? text.left(80) + QStringLiteral("…") : text; }

} // namespace

// What the rows of one answer are made from: the snapshot they point into and the store's lists of
// the query, with their names looked up once.
struct SearchIndex::Rows final : GlobalSearchHits::Source {
    std::shared_ptr<const SearchIndex> index;
    List<db::Procedure> procedures;
    List<db::Surgeon> surgeons;
    List<db::CustomSection> customSections;
    QHash<QString, const db::Procedure *> procs;
    QHash<QString, QString> surgeonNames;
    QHash<QString, QString> sectionNames;

    QString procName(const QString &id) const
    {
        const db::Procedure *p = procs.value(id);
        return p ? p->name : QString();
    }
    // The name of a library entry's procedure: the store's, else the one the vault read joined.
    QString libraryName(const LibraryProc &lp) const
    {
        return procs.contains(lp.procId) ? procName(lp.procId) : lp.procName;
    }

    GlobalSearchHit make(const GlobalSearchHits::Row &row) const override;
    GlobalSearchHit cardHit(const GlobalSearchHits::Row &row) const;
    GlobalSearchHit mediaHit(const GlobalSearchHits::Row &row) const;
    GlobalSearchHit libraryHit(const GlobalSearchHits::Row &row) const;
    GlobalSearchHit sectionHit(const GlobalSearchHits::Row &row) const;
};

namespace {

GlobalSearchHit cardRow(const SearchIndex::Card &c, QString id, QString title, QString subtitle, const QString &tab)
{
    GlobalSearchHit h = hit("procedure", std::move(id), std::move(title), std::move(subtitle));
    h.procId = c.procId;
    h.surgeonId = c.surgeonId;
    h.tab = tab;
    return h;
}

} // namespace

namespace {

QString placeTail(const QString &place) { return place.isEmpty() ? QString() : QStringLiteral(" · ") + place; }

} // namespace

GlobalSearchHit SearchIndex::Rows::cardHit(const GlobalSearchHits::Row &row) const
{
    const Card &c = *static_cast<const Card *>(row.item);
    const QString tail = c.procId + QLatin1Char('_') + c.surgeonId;
    const QString surgeon = surgeonNames.value(c.surgeonId);
    switch (RowKind(row.kind)) {
    case kPositioning:
        return cardRow(c, QStringLiteral("pos_") + tail, procName(c.procId), QStringLiteral("Positioning") + placeTail(surgeon),
                       QStringLiteral("Setup"));
    case kOpnote:
        return cardRow(c, QStringLiteral("opnote_") + tail, procName(c.procId),
                       QStringLiteral("Operative Note") + placeTail(surgeon), QStringLiteral("Steps"));
    case kXray:
        return cardRow(c, QStringLiteral("xray_") + tail, procName(c.procId), QStringLiteral("X-Ray Notes") + placeTail(surgeon),
                       QStringLiteral("Xrays"));
    case kPostop:
        return cardRow(c, QStringLiteral("postop_") + tail, procName(c.procId),
                       QStringLiteral("Post-Op Plan") + placeTail(surgeon), QStringLiteral("Post-Op"));
    case kCpt:
        return cardRow(c, QStringLiteral("cpt_%1_%2").arg(tail).arg(row.index), procName(c.procId),
                       QStringLiteral("Custom CPT Code") + placeTail(surgeon), QStringLiteral("Overview"));
    case kPearl: {
        const Card::Pearl &e = c.pearls[row.index];
        return cardRow(c, QStringLiteral("pearl_%1_%2").arg(tail).arg(row.index), pearlTitle(e.text),
                       (e.pitfall ? QStringLiteral("Pitfall") : QStringLiteral("Pearl")) + placeTail(procName(c.procId)) +
                           placeTail(surgeon),
                       QStringLiteral("Pearls"));
    }
    case kImplant: {
        const Card::Implant &e = c.implants[row.index];
        return cardRow(c, e.id, e.name, QStringLiteral("Implant") + placeTail(procName(c.procId)) + placeTail(surgeon),
                       QStringLiteral("Implants"));
    }
    default: {
        const Card::Instrument &e = c.instruments[row.index];
        return cardRow(c, e.id, e.name, QStringLiteral("Instrument") + placeTail(procName(c.procId)) + placeTail(surgeon),
                       QStringLiteral("Instruments"));
    }
    }
}

GlobalSearchHit SearchIndex::Rows::mediaHit(const GlobalSearchHits::Row &row) const
{
    const Media &m = *static_cast<const Media *>(row.item);
    if (row.kind == kGuideDocument) {
        const bool guide = m.context == QLatin1String("technique_guide");
        GlobalSearchHit h = hit("procedure", QStringLiteral("docmedia_") + QString::number(m.id),
                                withoutExtension(names::storedFileDisplayName(m.fileName)),
                                (guide ? QStringLiteral("Technique Guide") : QStringLiteral("Post-Op Protocol")) +
                                    placeTail(procName(m.procId)) + placeTail(surgeonNames.value(m.surgeonId)));
        h.procId = m.procId;
        if (!m.surgeonId.isEmpty())
            h.surgeonId = m.surgeonId;
        h.tab = guide ? QStringLiteral("Implants") : QStringLiteral("Post-Op");
        return h;
    }
    GlobalSearchHit h = hit(row.kind == kVideoMedia ? "video" : "evidence", QStringLiteral("media_") + QString::number(m.id),
                            withoutExtension(names::storedFileDisplayName(m.fileName)),
                            m.sectionId.isEmpty() ? procName(m.procId) : sectionNames.value(m.sectionId));
    if (!m.procId.isEmpty())
        h.procId = m.procId;
    if (!m.sectionId.isEmpty())
        h.customSectionId = m.sectionId;
    return h;
}

GlobalSearchHit SearchIndex::Rows::libraryHit(const GlobalSearchHits::Row &row) const
{
    const LibraryProc &lp = *static_cast<const LibraryProc *>(row.item);
    if (row.kind == kLibraryLink) {
        const Link &l = lp.links[row.index];
        GlobalSearchHit h = hit("video", QStringLiteral("link_") + l.id, l.title.isEmpty() ? l.url : l.title, libraryName(lp));
        h.procId = lp.procId;
        return h;
    }
    const Reference &ref = lp.refs[row.index];
    GlobalSearchHit h = hit("evidence", lp.procId + QLatin1Char('_') + ref.id,
                            ref.title.isEmpty() ? QStringLiteral("Untitled reference") : ref.title,
                            joinNonEmpty({ref.authors, libraryName(lp)}, QStringLiteral(" · ")));
    h.procId = lp.procId;
    return h;
}

GlobalSearchHit SearchIndex::Rows::sectionHit(const GlobalSearchHits::Row &row) const
{
    switch (RowKind(row.kind)) {
    case kVideoSection: {
        const VideoSection &vs = *static_cast<const VideoSection *>(row.item);
        GlobalSearchHit h = hit("video", QStringLiteral("vsection_") + vs.id, vs.name, QStringLiteral("Custom Video Section"));
        h.customSectionId = vs.id;
        return h;
    }
    case kSectionLink: {
        const VideoSection &vs = *static_cast<const VideoSection *>(row.item);
        const Link &l = vs.links[row.index];
        GlobalSearchHit h = hit("video", QStringLiteral("csvlink_") + l.id, l.title.isEmpty() ? l.url : l.title, vs.name);
        h.customSectionId = vs.id;
        return h;
    }
    case kEvidenceSection: {
        const EvidenceSection &es = *static_cast<const EvidenceSection *>(row.item);
        GlobalSearchHit h = hit("evidence", QStringLiteral("esection_") + es.id, es.name, QStringLiteral("Custom Evidence Section"));
        h.customSectionId = es.id;
        return h;
    }
    default: {
        const EvidenceSection &es = *static_cast<const EvidenceSection *>(row.item);
        const Reference &ref = es.refs[row.index];
        GlobalSearchHit h = hit("evidence", QStringLiteral("csref_") + ref.id,
                                ref.title.isEmpty() ? QStringLiteral("Untitled reference") : ref.title,
                                joinNonEmpty({ref.authors, es.name}, QStringLiteral(" · ")));
        h.customSectionId = es.id;
        return h;
    }
    }
}

GlobalSearchHit SearchIndex::Rows::make(const GlobalSearchHits::Row &row) const
{
    switch (RowKind(row.kind)) {
    case kPositioning:
    case kOpnote:
    case kXray:
    case kPostop:
    case kCpt:
    case kPearl:
    case kImplant:
    case kInstrument:
        return cardHit(row);
    case kGuideDocument:
    case kVideoMedia:
    case kEvidenceMedia:
        return mediaHit(row);
    case kLibraryLink:
    case kLibraryReference:
        return libraryHit(row);
    case kVideoSection:
    case kSectionLink:
    case kEvidenceSection:
    case kSectionReference:
        return sectionHit(row);
    }
    return {};
}

// One query's run over a snapshot and the store's lists: each kind of result is one step, and the
// steps share the query, the lists' cached texts and what was learnt of the cards.
struct SearchIndex::Search {
    const Data &d;
    const GlobalSearchCorpus &lists;
    const SearchQuery &q;
    SearchListCache::Data &listCache;
    const std::atomic<bool> *cancelled;
    std::vector<char> cardMay;     // which parts of each card could hold the query, asked once per card
    std::vector<char> cardListed;  // which cards are of a procedure of the store's list
    std::vector<char> indexed;     // which cards the postings describe
    // The texts of the indexed cards that hold every query word the postings were asked for: None,
    // none asked; Marked, some (a marked text still has its words tested); Exact, all of them.
    enum class SlotMode { None, Marked, Exact } slotMode = SlotMode::None;
    std::vector<quint64> slotBits;
    std::shared_ptr<Rows> rows;    // what the answer's rows are made from
    QHash<QString, QString> specialtyNames;

    bool stop() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
    bool may(size_t i, int part) const { return (cardMay[i] >> part) & 1; }
    // The marked texts alone answer for this card: it need not be read (its counts are the postings').
    bool byMarks(size_t i) const { return slotMode == SlotMode::Exact && indexed[i]; }
    bool marked(size_t card, quint32 slot) const
    {
        const quint32 s = d.postings->cardSlot[card] + slot;
        return (slotBits[s >> 6] >> (s & 63)) & 1;
    }
    bool anyMarked(size_t card, quint32 from, quint32 to) const
    {
        return anySlot(d.postings->cardSlot[card] + from, d.postings->cardSlot[card] + to);
    }
    // The card's slots: kept by the postings for an indexed card, else made from it.
    CardSlots slotsOf(size_t i) const { return indexed[i] ? d.postings->cardSlots[i] : CardSlots(*d.cards[i]); }
    bool listed(size_t i) const { return cardListed[i] != 0; }
    QString procName(const QString &id) const { return rows->procName(id); }

    const ListText &plain(const QString &text)
    {
        auto it = listCache.texts.constFind(text);
        if (it == listCache.texts.constEnd())
            it = listCache.texts.insert(text, listText(text));
        return *it;
    }
    const PreparedName &preparedName(const QString &name)
    {
        auto it = listCache.names.constFind(name);
        if (it == listCache.names.constEnd())
            it = listCache.names.insert(name, std::make_shared<const PreparedName>(prepareName(name)));
        return **it;
    }
    template <class... Texts> bool any(const Texts &...texts) const { return (textMatches(texts, q) || ...); }
    template <class Texts> bool matchesAny(const Texts &texts) const
    {
        for (const SearchText &t : texts)
            if (textMatches(t, q))
                return true;
        return false;
    }

    bool markCards();
    bool anySlot(quint32 from, quint32 to) const;
    // Whether the text in the card's slot holds the query.
    bool textHit(size_t card, quint32 slot, const quint32 *begin, const quint32 *end, quint64 firsts) const;
    bool textHit(size_t card, quint32 slot, const SearchText &t) const
    {
        return textHit(card, slot, t.ids.data(), t.ids.data() + t.ids.size(), t.firsts);
    }
    void readLists(std::shared_ptr<const SearchIndex> index);
    GlobalSearchResults emptyResults() const;
    bool stepsMatch(const QString &procId) const;
    bool procedureMatches(const db::Procedure &p, int score);
    void procedures(GlobalSearchHits &out);
    bool cardFields(GlobalSearchHits &out);
    void cardImplantsAndInstruments(GlobalSearchHits &out);
    void guideDocuments(GlobalSearchHits &out);
    void surgeons(GlobalSearchHits &out);
    void mediaHit(const Media &m, RowKind kind, GlobalSearchHits &out);
    void videos(GlobalSearchHits &out);
    void notes(GlobalSearchHits &out);
    const SearchListCache::Data::Page &notePage(const Rec<db::NotePage> &p);
    void evidence(GlobalSearchHits &out);
};

// Marks the cards whose words could hold the query; false when the query was cancelled.
// Marks the parts of the cards whose words could hold the query, and the texts of the indexed
// cards that hold each query word whose texts the postings list; false when the query was cancelled.
bool SearchIndex::Search::markCards()
{
    constexpr quint32 kPostingsPerText = 4;
    cardMay.assign(d.cards.size(), 0);
    if (q.impossible)
        return true;
    const Postings *p = d.postings.get();
    indexed.assign(d.cards.size(), 0);
    if (p) {
        std::fill(indexed.begin(), indexed.begin() + p->indexed, 1);
        for (quint32 ci : d.changedCards)
            indexed[ci] = 0;
    }
    // Walking a word's entries costs far less per entry than testing a text; a prefix with more
    // entries than a few per text is left to the texts themselves.
    slotMode = SlotMode::None;
    std::vector<quint64> mark;
    bool every = true;
    for (const WordRange &r : q.ranges) {
        if (!p || p->starts[r.hi] - p->starts[r.lo] > kPostingsPerText * p->slotCount()) {
            every = false;
            continue;
        }
        if (stop())
            return false;
        mark.assign((size_t(p->slotCount()) + 63) / 64, 0);
        for (quint32 i = p->starts[r.lo]; i < p->starts[r.hi]; ++i)
            mark[p->entries[i] >> 6] |= quint64(1) << (p->entries[i] & 63);
        if (slotMode == SlotMode::None)
            slotBits = std::move(mark);
        else
            for (size_t w = 0; w < slotBits.size(); ++w)
                slotBits[w] &= mark[w];
        slotMode = SlotMode::Marked;
    }
    if (slotMode == SlotMode::Marked && every)
        slotMode = SlotMode::Exact;

    constexpr char kAllParts = (1 << kCardParts) - 1;
    for (size_t i = 0; i < d.cards.size(); ++i) {
        if ((i & 1023) == 0 && stop())
            return false;
        if (!indexed[i]) {
            // Edited or added since the build: by its own words.
            cardMay[i] = textMatches(d.cards[i]->all, q) ? kAllParts : 0;
            continue;
        }
        char parts = 0;
        const CardSlots &at = p->cardSlots[i];
        for (int part = 0; part < kCardParts; ++part) {
            if ((p->partFirsts[i][size_t(part)] & q.firsts) != q.firsts)
                continue;
            if (slotMode != SlotMode::None && !anySlot(p->cardSlot[i] + at.partStart(part), p->cardSlot[i] + at.partEnd(part)))
                continue;
            parts |= char(1 << part);
        }
        cardMay[i] = parts;
    }
    return true;
}

bool SearchIndex::Search::anySlot(quint32 from, quint32 to) const
{
    for (quint32 slot = from; slot < to;) {
        const quint32 bit = slot & 63;
        const quint32 n = std::min<quint32>(64 - bit, to - slot); // the bits of this word to look at
        quint64 bits = slotBits[slot >> 6] >> bit;
        if (n < 64)
            bits &= (quint64(1) << n) - 1;
        if (bits)
            return true;
        slot += n;
    }
    return false;
}

bool SearchIndex::Search::textHit(size_t card, quint32 slot, const quint32 *begin, const quint32 *end, quint64 firsts) const
{
    if (slotMode == SlotMode::None || !indexed[card])
        return textMatches(begin, end, firsts, q);
    const quint32 s = d.postings->cardSlot[card] + slot;
    if (!((slotBits[s >> 6] >> (s & 63)) & 1))
        return false;
    return slotMode == SlotMode::Exact ? (firsts & q.firsts) == q.firsts : textMatches(begin, end, firsts, q);
}

// The store's lists of the query, with their names looked up once.
void SearchIndex::Search::readLists(std::shared_ptr<const SearchIndex> index)
{
    rows = std::make_shared<Rows>();
    rows->index = std::move(index);
    rows->procedures = lists.procedures;
    rows->surgeons = lists.surgeons;
    rows->customSections = lists.customSections;
    for (const auto &p : items(lists.procedures))
        rows->procs.insert(p->id, p.get());
    for (const auto &s : items(lists.subspecialties))
        specialtyNames.insert(s->id, s->name);
    for (const auto &s : items(lists.surgeons))
        rows->surgeonNames.insert(s->id, s->name);
    for (const auto &s : items(lists.customSections))
        rows->sectionNames.insert(s->id, s->name);
    // Once per procedure rather than once per card and kind of row.
    cardListed.assign(d.cards.size(), 0);
    for (auto it = d.cardsOfProc.constBegin(); it != d.cardsOfProc.constEnd(); ++it)
        if (rows->procs.contains(it.key()))
            for (int ci : it.value())
                cardListed[size_t(ci)] = 1;
}

GlobalSearchResults SearchIndex::Search::emptyResults() const
{
    GlobalSearchResults r;
    r.procedures = GlobalSearchHits(rows);
    r.surgeons = GlobalSearchHits(rows);
    r.videos = GlobalSearchHits(rows);
    r.notes = GlobalSearchHits(rows);
    r.evidence = GlobalSearchHits(rows);
    return r;
}

// Whether a step of one of the procedure's cards holds the query.
bool SearchIndex::Search::stepsMatch(const QString &procId) const
{
    auto it = d.cardsOfProc.constFind(procId);
    if (it == d.cardsOfProc.constEnd())
        return false;
    for (int ci : *it) {
        if (!may(size_t(ci), kStepsPart))
            continue;
        if (byMarks(size_t(ci))) {
            const CardSlots &at = d.postings->cardSlots[size_t(ci)];
            if (anyMarked(size_t(ci), at.steps, at.implants))
                return true;
            continue;
        }
        const Card &c = *d.cards[size_t(ci)];
        const SearchTextBlock *steps = c.steps.get();
        const quint32 first = slotsOf(size_t(ci)).steps;
        for (size_t i = 0; steps && i < steps->size(); ++i)
            if (textHit(size_t(ci), first + quint32(i), steps->begin(i), steps->end(i), steps->firsts[i]))
                return true;
    }
    return false;
}

// A procedure matches by its name, its shared content or a step of one of its cards.
bool SearchIndex::Search::procedureMatches(const db::Procedure &p, int score)
{
    bool matched = q.matcher.normalized.isEmpty() || score > 0 || textMatches(plain(p.name), q);
    if (!matched) {
        if (auto it = d.libraryAt.constFind(p.id); it != d.libraryAt.constEnd()) {
            const LibraryProc &lp = *d.library[size_t(*it)];
            for (const SearchText &t : lp.shared)
                matched = matched || textMatches(t, q);
        }
    }
    return matched || stepsMatch(p.id);
}

// Procedures, by name score (stable).
void SearchIndex::Search::procedures(GlobalSearchHits &out)
{
    std::vector<std::pair<int, GlobalSearchHit>> procHits;
    for (const auto &p : items(lists.procedures)) {
        // A query that normalises to nothing names every procedure (it scores 0).
        const int score = q.matcher.normalized.isEmpty() ? 0 : procedureMatchScore(preparedName(p->name), q.matcher);
        if (!procedureMatches(*p, score))
            continue;
        GlobalSearchHit h = hit("procedure", p->id, p->name, specialtyNames.value(p->subspecialty_id));
        h.procId = p->id;
        procHits.emplace_back(score, std::move(h));
    }
    std::stable_sort(procHits.begin(), procHits.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (auto &ph : procHits)
        out.push_back(std::move(ph.second));
}

// Card hits: rows that point at the card (their texts are made when read). False when cancelled.
bool SearchIndex::Search::cardFields(GlobalSearchHits &out)
{
    for (size_t ci = 0; ci < d.cards.size(); ++ci) {
        if ((ci & 1023) == 0 && stop())
            return false;
        if (!may(ci, kFieldsPart) || !listed(ci))
            continue;
        if (byMarks(ci)) {
            if (!d.postings->hasFields[ci])
                continue;
            const Card *c = d.cards[ci].get();
            const CardSlots &at = d.postings->cardSlots[ci];
            if (anyMarked(ci, 0, 7))
                out.pushRow(c, kPositioning);
            if (marked(ci, 7))
                out.pushRow(c, kOpnote);
            if (anyMarked(ci, 8, 11))
                out.pushRow(c, kXray);
            if (anyMarked(ci, at.postop, at.cpt))
                out.pushRow(c, kPostop);
            for (quint32 i = 0; at.cpt + 2 * i < at.pearls; ++i)
                if (anyMarked(ci, at.cpt + 2 * i, at.cpt + 2 * i + 2))
                    out.pushRow(c, kCpt, i);
            for (quint32 i = 0; at.pearls + i < at.fields; ++i)
                if (marked(ci, at.pearls + i))
                    out.pushRow(c, kPearl, i);
            continue;
        }
        const Card &c = *d.cards[ci];
        if (!c.hasFields)
            continue;
        const CardSlots at = slotsOf(ci);
        auto anyOf = [&](quint32 first, const auto &texts) {
            quint32 slot = first;
            for (const SearchText &t : texts)
                if (textHit(ci, slot++, t))
                    return true;
            return false;
        };
        if (anyOf(0, c.positioning))
            out.pushRow(&c, kPositioning);
        if (textHit(ci, 7, c.opnote))
            out.pushRow(&c, kOpnote);
        if (anyOf(8, c.xray))
            out.pushRow(&c, kXray);
        if (anyOf(at.postop, c.postop))
            out.pushRow(&c, kPostop);
        for (size_t i = 0; i < c.cpt.size(); ++i)
            if (textHit(ci, at.cpt + 2 * quint32(i), c.cpt[i].code) || textHit(ci, at.cpt + 2 * quint32(i) + 1, c.cpt[i].name))
                out.pushRow(&c, kCpt, quint32(i));
        for (size_t i = 0; i < c.pearls.size(); ++i)
            if (textHit(ci, at.pearls + quint32(i), c.pearls[i].words))
                out.pushRow(&c, kPearl, quint32(i));
    }
    return true;
}

// All implant rows of the cards, then all instrument rows.
void SearchIndex::Search::cardImplantsAndInstruments(GlobalSearchHits &out)
{
    for (size_t ci = 0; ci < d.cards.size(); ++ci) {
        if (!may(ci, kImplantsPart) || !listed(ci))
            continue;
        if (byMarks(ci)) {
            const CardSlots &at = d.postings->cardSlots[ci];
            for (quint32 i = 0; at.implants + i < at.instruments; ++i)
                if (marked(ci, at.implants + i))
                    out.pushRow(d.cards[ci].get(), kImplant, i);
            continue;
        }
        const Card &c = *d.cards[ci];
        const quint32 first = slotsOf(ci).implants;
        for (size_t i = 0; i < c.implants.size(); ++i)
            if (textHit(ci, first + quint32(i), c.implants[i].text))
                out.pushRow(&c, kImplant, quint32(i));
    }
    for (size_t ci = 0; ci < d.cards.size(); ++ci) {
        if (!may(ci, kInstrumentsPart) || !listed(ci))
            continue;
        if (byMarks(ci)) {
            const CardSlots &at = d.postings->cardSlots[ci];
            for (quint32 i = 0; at.instruments + 4 * i < at.total; ++i)
                if (anyMarked(ci, at.instruments + 4 * i, at.instruments + 4 * i + 4))
                    out.pushRow(d.cards[ci].get(), kInstrument, i);
            continue;
        }
        const Card &c = *d.cards[ci];
        const quint32 first = slotsOf(ci).instruments;
        for (size_t i = 0; i < c.instruments.size(); ++i) {
            const SearchText *texts = c.instruments[i].texts;
            const quint32 at = first + 4 * quint32(i);
            if (textHit(ci, at, texts[0]) || textHit(ci, at + 1, texts[1]) || textHit(ci, at + 2, texts[2]) || textHit(ci, at + 3, texts[3]))
                out.pushRow(&c, kInstrument, quint32(i));
        }
    }
}

// Technique guides and post-op protocols of the store's procedures.
void SearchIndex::Search::guideDocuments(GlobalSearchHits &out)
{
    for (const Media &m : *d.media) {
        const bool guide = m.context == QLatin1String("technique_guide");
        if ((!guide && m.context != QLatin1String("postop_protocol")) || m.mediaType != QLatin1String("document") ||
            !rows->procs.contains(m.procId))
            continue;
        if (any(m.file, m.caption, plain(procName(m.procId))))
            out.pushRow(&m, kGuideDocument);
    }
}

void SearchIndex::Search::surgeons(GlobalSearchHits &out)
{
    for (const auto &s : items(lists.surgeons)) {
        QStringList specialties;
        for (const QString &id : s->subspecialty_ids)
            specialties << specialtyNames.value(id);
        if (s->subspecialty_ids.isEmpty()) {
            const QString primary = s->primary_specialty_id.value_or(QString());
            if (!primary.isEmpty())
                specialties << specialtyNames.value(primary);
        }
        specialties.removeAll(QString());
        if (!textMatches(plain(s->name + QLatin1Char(' ') + specialties.join(QLatin1Char(' '))), q))
            continue;
        GlobalSearchHit h = hit("surgeon", s->id, s->name,
                                specialties.isEmpty() ? QStringLiteral("No specialty set") : specialties.join(QStringLiteral(", ")));
        h.surgeonId = s->id;
        out.push_back(std::move(h));
    }
}

// A media row of videos or evidence: the place is the custom section's name, else the procedure's.
void SearchIndex::Search::mediaHit(const Media &m, RowKind kind, GlobalSearchHits &out)
{
    const QString place = m.sectionId.isEmpty() ? procName(m.procId) : rows->sectionNames.value(m.sectionId);
    if (any(m.file, m.caption, plain(place)))
        out.pushRow(&m, kind);
}

void SearchIndex::Search::videos(GlobalSearchHits &out)
{
    for (const auto &entry : d.library) {
        const LibraryProc &lp = *entry;
        if (lp.links.empty())
            continue;
        const ListText &proc = plain(rows->libraryName(lp));
        for (size_t i = 0; i < lp.links.size(); ++i)
            if (any(lp.links[i].titleText, lp.links[i].urlText, proc))
                out.pushRow(&lp, kLibraryLink, quint32(i));
    }
    for (const VideoSection &s : *d.videoSections) {
        if (textMatches(s.nameText, q))
            out.pushRow(&s, kVideoSection);
        for (size_t i = 0; i < s.links.size(); ++i)
            if (any(s.links[i].titleText, s.links[i].urlText, s.nameText))
                out.pushRow(&s, kSectionLink, quint32(i));
    }
    for (const Media &m : *d.media)
        if (m.mediaType == QLatin1String("video"))
            mediaHit(m, kVideoMedia, out);
}

// A note page's texts (title, content, attachments' file names), made again when the page changed.
const SearchListCache::Data::Page &SearchIndex::Search::notePage(const Rec<db::NotePage> &p)
{
    auto it = listCache.pages.find(p->id);
    if (it == listCache.pages.end() || it->row != p) {
        SearchListCache::Data::Page page{p, {listText(p->title), listText(noteContentText(p->content))}};
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(p->attachments.toUtf8(), &err);
        if (err.error == QJsonParseError::NoError)
            for (const QJsonValue &a : doc.array())
                page.texts.push_back(listText(textOf(a.toObject(), "fileName")));
        it = listCache.pages.insert(p->id, std::move(page));
    }
    return *it;
}

void SearchIndex::Search::notes(GlobalSearchHits &out)
{
    QHash<QString, QString> noteSectionNames;
    for (const auto &s : items(lists.noteSections)) {
        noteSectionNames.insert(s->id, s->name);
        if (!textMatches(plain(s->name), q))
            continue;
        GlobalSearchHit h = hit("note", QStringLiteral("nsection_") + s->id, s->name, QStringLiteral("Note Section"));
        h.sectionId = s->id;
        out.push_back(std::move(h));
    }
    for (const auto &p : items(lists.notePages)) {
        bool matched = false;
        for (const ListText &t : notePage(p).texts)
            matched = matched || textMatches(t, q);
        if (!matched)
            continue;
        GlobalSearchHit h = hit("note", p->id, p->title.isEmpty() ? QStringLiteral("Untitled Page") : p->title,
                                noteSectionNames.value(p->section_id));
        h.sectionId = p->section_id;
        h.pageId = p->id;
        out.push_back(std::move(h));
    }
}

void SearchIndex::Search::evidence(GlobalSearchHits &out)
{
    for (const auto &entry : d.library) {
        const LibraryProc &lp = *entry;
        if (lp.refs.empty())
            continue;
        const ListText &proc = plain(rows->libraryName(lp));
        for (size_t i = 0; i < lp.refs.size(); ++i) {
            const Reference &ref = lp.refs[i];
            if (any(ref.texts[0], ref.texts[1], ref.texts[2], ref.texts[3], proc))
                out.pushRow(&lp, kLibraryReference, quint32(i));
        }
    }
    for (const EvidenceSection &s : *d.evidenceSections) {
        if (any(s.nameText, s.notes))
            out.pushRow(&s, kEvidenceSection);
        for (size_t i = 0; i < s.refs.size(); ++i) {
            const Reference &ref = s.refs[i];
            if (any(ref.texts[0], ref.texts[1], ref.texts[2], ref.texts[3], s.nameText))
                out.pushRow(&s, kSectionReference, quint32(i));
        }
    }
    for (const Media &m : *d.media)
        if (m.mediaType == QLatin1String("document") && m.context == QLatin1String("evidence"))
            mediaHit(m, kEvidenceMedia, out);
}

GlobalSearchResults SearchIndex::search(const QString &query, const GlobalSearchCorpus &lists, SearchListCache *cache,
                                        const std::atomic<bool> *cancelled) const
{
    const SearchQuery q = searchQuery(query, d_->dict);
    if (q.words.empty() && !q.impossible)
        return {}; // no query words

    SearchListCache own;
    SearchListCache::Data &listCache = *(cache ? cache : &own)->d_;
    const std::lock_guard<std::mutex> hold(listCache.lock);
    if (listCache.texts.size() > 100000) // the lists' old texts pile up over a long session
        listCache.texts.clear();

    Search s{*d_, lists, q, listCache, cancelled, {}, {}, {}, {}, {}, {}, {}};
    if (!s.markCards())
        return {};
    s.readLists(shared_from_this());
    GlobalSearchResults r = s.emptyResults();
    s.procedures(r.procedures);
    if (!s.cardFields(r.procedures) || s.stop())
        return {};
    s.cardImplantsAndInstruments(r.procedures);
    if (s.stop())
        return {};
    s.guideDocuments(r.procedures);
    s.surgeons(r.surgeons);
    s.videos(r.videos);
    if (s.stop())
        return {};
    s.notes(r.notes);
    s.evidence(r.evidence);
    return r;
}

GlobalSearchResults globalSearch(const QString &query, const GlobalSearchCorpus &corpus)
{
    return SearchIndex::build(corpus)->search(query, corpus);
}

namespace {

QJsonArray parsedList(const QString &text)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    return err.error == QJsonParseError::NoError ? doc.array() : QJsonArray();
}

} // namespace

QList<db::CustomSectionEvidence> sectionEvidenceOf(const List<db::CustomSection> &sections)
{
    QList<db::CustomSectionEvidence> out;
    for (const auto &s : *sections)
        if (s->section_type == QLatin1String("evidence"))
            out.push_back({s->id, s->name, parsedList(s->evidence), s->notes});
    return out;
}

QList<db::CustomSectionVideoLinks> sectionVideoLinksOf(const List<db::CustomSection> &sections)
{
    QList<db::CustomSectionVideoLinks> out;
    for (const auto &s : *sections)
        if (s->section_type == QLatin1String("video"))
            out.push_back({s->id, s->name, parsedList(s->video_links)});
    return out;
}

} // namespace bc::catalogue
