/*
 * Turns JSON reference tables into checked in-memory indexes and looks up their entries by
 * procedure name. Each parser goes through parseTable, which runs readCommon for the shared parts
 * and then a table-specific fill that relies on the slug order readCommon has built. A broken rule
 * anywhere throws a Refusal, so a table is accepted whole or not at all. The loaders keep one
 * shared read-only index per table, and the match functions try the exact slug, then an alias,
 * then the base slug. Counts and rows are derived from those matches.
 */
#include "evidence/referenceData.h"

#include "core/assets.h"
#include "core/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace bc::evidence {

// Runs of characters outside a-z and 0-9 become one hyphen, with none at either end: "ACL Repair
// (Knee)" gives "acl-repair-knee". Accented letters count as separators too. Table keys are
// compared with this output in readCommon, so changing the rule makes existing tables fail to
// load.
QString referenceSlug(const QString &text)
{
    QString s = text.trimmed().toLower();
    s.replace(QChar(0x2014), QLatin1Char('-')).replace(QChar(0x2013), QLatin1Char('-'));
    QString out;
    out.reserve(s.size());
    bool gap = false;
    for (const QChar c : std::as_const(s)) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (keep) {
            // The hyphen is written when the next kept character arrives, not when the gap starts,
            // so trailing punctuation leaves nothing behind. The isEmpty test does the same for
            // leading punctuation.
            if (gap && !out.isEmpty())
                out += QLatin1Char('-');
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

// Reduces a name to its core, so variants of one procedure meet under one key: "Hip (Anterior)
// Fusion - Revision" loses the bracketed part, is cut before " - ", and gives "hip-fusion".
QString referenceBaseSlug(const QString &text)
{
    static const QRegularExpression parens(QStringLiteral("\\([^)]*\\)"));
    // Whitespace is required on both sides of the dash, so a hyphenated word such as "open-wedge"
    // is not cut in half.
    static const QRegularExpression spacedDash(QStringLiteral("\\s[-\\x{2013}\\x{2014}]\\s"));
    QString s = text;
    // Brackets go first, so a spaced dash inside them cannot cut the name short. A space takes
    // their place to keep the neighbouring words apart.
    s.replace(parens, QStringLiteral(" "));
    const QRegularExpressionMatch m = spacedDash.match(s);
    if (m.hasMatch())
        s.truncate(m.capturedStart());
    return referenceSlug(s);
}

namespace {

// Carries the reason for rejecting a table from any depth of the parsing helpers up to parseTable,
// which catches it. It does not derive from std::exception, so the helpers that throw it must run
// inside parseTable.
struct Refusal {
    QString why;
};

[[noreturn]] void refuse(const QString &why) { throw Refusal{why}; }

// An optional key may be absent and then reads as empty text. A key that is present must hold a
// string even when optional, so a JSON null is refused. An empty string is accepted.
QString text(const QJsonObject &o, const char *key, const QString &where, bool required = true)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() && !required)
        return {};
    if (!v.isString())
        refuse(QStringLiteral("%1: \"%2\" is not text").arg(where, QLatin1String(key)));
    return v.toString();
}

int integer(const QJsonObject &o, const char *key, const QString &where)
{
    const QJsonValue v = o.value(QLatin1String(key));
    const double d = v.toDouble(-1);
    // A missing key or a non-number fails the isDouble test, whatever the -1 default gives.
    // Converting to int and back exposes fractions: 2.5 becomes 2, which differs from 2.5 and is
    // refused.
    if (!v.isDouble() || d != double(int(d)))
        refuse(QStringLiteral("%1: \"%2\" is not a whole number").arg(where, QLatin1String(key)));
    return int(d);
}

// With required false, an absent key reads as an empty record, so callers can loop over it without
// a special case. A present value of another type is still refused.
QJsonObject object(const QJsonObject &o, const char *key, bool required = true)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() && !required)
        return {};
    if (!v.isObject())
        refuse(QStringLiteral("\"%1\" is not a record").arg(QLatin1String(key)));
    return v.toObject();
}

// Takes a value rather than a key so it also serves lists nested in lists, such as the oku pairs.
// An absent member arrives as undefined, is not an array, and is refused.
QJsonArray array(const QJsonValue &v, const QString &where)
{
    if (!v.isArray())
        refuse(where + QStringLiteral(" is not a list"));
    return v.toArray();
}

// The host test turns away text that has the right scheme but names no site, and the scheme test
// turns away forms such as mailto.
bool isWebAddress(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
           !u.host().isEmpty();
}

// Compares with the ASCII range on purpose, because QChar::isDigit also accepts digits of other
// scripts. Empty text is not a number.
bool allDigits(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (const QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The keys of the top-level record's member object `member`, in the order the file writes them
// (a JSON record read by Qt gives its keys sorted). The text has already parsed as JSON.
QStringList memberKeysInFileOrder(const QByteArray &json, const QString &member)
{
    // The one cursor shared by the lambdas below. Each of them starts where the last one stopped,
    // so each must leave it exactly where its own comment says.
    qsizetype i = 0;
    const qsizetype n = json.size();
    const auto skipSpace = [&] {
        while (i < n && (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t'))
            ++i;
    };
    // A string token starting at i (a quote), decoded; i ends past its closing quote.
    const auto readString = [&] {
        const qsizetype from = i++;
        // A backslash moves two bytes, so an escaped quote does not end the token. Working on
        // bytes is sound because no byte of a multi-byte UTF-8 character equals a quote or a
        // backslash.
        while (i < n && json[i] != '"')
            i += json[i] == '\\' ? 2 : 1;
        ++i;
        // QJsonDocument wants a list or record at the top, so the token is wrapped in a
        // one-element list and Qt decodes the escapes. The key then equals the one Qt gives for
        // the same member.
        const QJsonDocument one = QJsonDocument::fromJson("[" + json.mid(from, i - from) + "]");
        return one.array().at(0).toString();
    };
    // Any value starting at i; i ends past it.
    const auto skipValue = [&] {
        // Depth counts open brackets, and the loop ends when it is back at zero. A plain string or
        // number leaves it at zero and takes one pass. For {"a":[1]} it goes 1, stays 1 over the
        // key and colon, then 2, 2, 1, 0.
        int depth = 0;
        do {
            skipSpace();
            if (i >= n)
                return;
            const char c = json[i];
            if (c == '"') {
                // Reading the string whole keeps brackets and commas inside it out of the depth
                // count.
                readString();
            } else if (c == '{' || c == '[') {
                ++depth;
                ++i;
            } else if (c == '}' || c == ']') {
                --depth;
                ++i;
            } else if (c == ',' || c == ':') {
                ++i;
            } else {
                // Numbers, true, false and null run up to the next delimiter, which is left for
                // the following pass or for the caller.
                while (i < n && json[i] != ',' && json[i] != '}' && json[i] != ']' && json[i] != ' ' && json[i] != '\n'
                       && json[i] != '\r' && json[i] != '\t')
                    ++i;
            }
        } while (depth > 0);
    };
    // Walks the members of the record at i, calling visit(key) with i at each value.
    const auto members = [&](const auto &visit) {
        skipSpace();
        if (i >= n || json[i] != '{')
            return;
        ++i;
        for (;;) {
            skipSpace();
            if (i >= n || json[i] == '}')
                return;
            if (json[i] == ',') {
                ++i;
                continue;
            }
            const QString key = readString();
            skipSpace();
            ++i; // the colon
            skipSpace();
            visit(key);
        }
    };
    QStringList out;
    members([&](const QString &key) {
        // Values of other members are skipped whole, so a "procedures" key nested deeper in the
        // file is not mistaken for the top-level one.
        if (key != member || !out.isEmpty()) {
            skipValue();
            return;
        }
        members([&](const QString &inner) {
            // A key written twice keeps its first position and is listed once, so the slug order
            // has no duplicates.
            if (!out.contains(inner))
                out << inner;
            skipValue();
        });
        ++i; // the closing brace
    });
    return out;
}

// The common part: version, date, note, names, aliases, and the slug set they share with procedures.
template <class Entry>
QJsonObject readCommon(const QByteArray &json, ReferenceIndex<Entry> &index)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    // Malformed text leaves an empty document, which fails this test as well as a top-level list
    // does, so one check covers both.
    if (!doc.isObject())
        refuse(QStringLiteral("not a JSON record (%1)").arg(err.errorString()));
    const QJsonObject root = doc.object();
    index.version = integer(root, "version", QStringLiteral("table"));
    index.updated = text(root, "updated", QStringLiteral("table"));
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!date.match(index.updated).hasMatch())
        refuse(QStringLiteral("\"updated\" is not a YYYY-MM-DD date"));
    index.note = text(root, "note", QStringLiteral("table"));
    // Requiring a record here also meets what memberKeysInFileOrder needs below, since its inner
    // walk expects a brace at the value.
    const QJsonObject procs = object(root, "procedures");
    const QJsonObject names = object(root, "names");
    // This loop shows that each name belongs to a procedure, and the next one that each procedure
    // has a name. Together they make the two key sets equal, so the fills can take slugs from
    // index.order without checking again.
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (!it.value().isString())
            refuse(QStringLiteral("the name of %1 is not text").arg(it.key()));
        if (referenceSlug(it.value().toString()) != it.key())
            refuse(QStringLiteral("%1 is not the slug of its name \"%2\"").arg(it.key(), it.value().toString()));
        if (!procs.contains(it.key()))
            refuse(QStringLiteral("%1 has a name but no entries").arg(it.key()));
    }
    // Walks the raw text because root would give the keys sorted. The order matters later: it
    // decides which variant comes first when several share a base slug.
    for (const QString &slug : memberKeysInFileOrder(json, QStringLiteral("procedures"))) {
        if (!names.contains(slug))
            refuse(QStringLiteral("%1 has entries but no name").arg(slug));
        index.order << slug;
        // "Knee Fusion (Open)" and "Knee Fusion - Revision" both land under "knee-fusion", listed
        // in file order. The base comes from the display name, because the slug has already lost
        // the brackets and spaced dash.
        index.byBase[referenceBaseSlug(names.value(slug).toString())] << slug;
    }
    const QJsonObject aliases = object(root, "aliases", false);
    for (auto it = aliases.begin(); it != aliases.end(); ++it) {
        // Lookups compare slugs, so an alias that is not already in slug form could not be found.
        // The target must be a procedure itself, not another alias, which lets exactOrAlias stop
        // after one step.
        if (referenceSlug(it.key()) != it.key() || it.key().isEmpty())
            refuse(QStringLiteral("alias %1 is not a slug").arg(it.key()));
        if (!it.value().isString() || !procs.contains(it.value().toString()))
            refuse(QStringLiteral("alias %1 names no procedure of the table").arg(it.key()));
        index.aliases.insert(it.key(), it.value().toString());
    }
    return root;
}

// The index is local to the try block, so a refusal halfway through discards what was filled so
// far. The error text is written on refusal alone and is left untouched on success.
template <class Index, class Fill>
std::optional<Index> parseTable(const QByteArray &json, QString *error, Fill fill)
{
    try {
        Index index;
        const QJsonObject root = readCommon(json, index);
        fill(root, index);
        return index;
    } catch (const Refusal &r) {
        if (error)
            *error = r.why;
        return std::nullopt;
    }
}

} // namespace

std::optional<PaperIndex> parseFoundationalPapers(const QByteArray &json, QString *error)
{
    return parseTable<PaperIndex>(json, error, [](const QJsonObject &root, PaperIndex &index) {
        static const QSet<QString> types{QStringLiteral("Original technique"), QStringLiteral("Landmark trial"),
                                         QStringLiteral("Classification"), QStringLiteral("Outcomes"),
                                         QStringLiteral("Review")};
        static const QRegularExpression pmc(QStringLiteral("^PMC\\d+$"));
        const QJsonObject procs = root.value(QLatin1String("procedures")).toObject();
        for (const QString &slug : std::as_const(index.order)) {
            std::vector<FoundationalPaper> papers;
            // Starts afresh for each procedure, so one paper may be listed under several
            // procedures. That is why matchFoundationalPapers removes duplicates again when it
            // merges variants.
            QSet<QString> seen;
            for (const QJsonValue &v : array(procs.value(slug), slug)) {
                if (!v.isObject())
                    refuse(slug + QStringLiteral(": a paper is not a record"));
                const QJsonObject o = v.toObject();
                FoundationalPaper p;
                p.pmid = text(o, "pmid", slug);
                if (!allDigits(p.pmid))
                    refuse(QStringLiteral("%1: PMID \"%2\" is not digits").arg(slug, p.pmid));
                if (seen.contains(p.pmid))
                    refuse(QStringLiteral("%1: PMID %2 is listed twice").arg(slug, p.pmid));
                seen.insert(p.pmid);
                p.title = text(o, "title", slug);
                p.authors = text(o, "authors", slug);
                p.journal = text(o, "journal", slug);
                p.year = integer(o, "year", slug);
                p.type = text(o, "type", slug);
                if (!types.contains(p.type))
                    refuse(QStringLiteral("%1: unknown paper type \"%2\"").arg(slug, p.type));
                p.why = text(o, "why", slug);
                // The one optional field of a paper. When absent it stays empty, the value
                // pmcPageUrl answers with no address.
                p.pmc = text(o, "pmc", slug, false);
                if (!p.pmc.isEmpty() && !pmc.match(p.pmc).hasMatch())
                    refuse(QStringLiteral("%1: \"%2\" is not a PubMed Central id").arg(slug, p.pmc));
                papers.push_back(std::move(p));
            }
            index.procs.insert(slug, std::move(papers));
        }
    });
}

std::optional<VideoIndex> parseCuratedVideos(const QByteArray &json, QString *error)
{
    return parseTable<VideoIndex>(json, error, [](const QJsonObject &root, VideoIndex &index) {
        static const QSet<QString> access{QStringLiteral("free"), QStringLiteral("free login"), QStringLiteral("member"),
                                          QStringLiteral("paid")};
        static const QSet<QString> kinds{QStringLiteral("surgical technique"), QStringLiteral("lecture"),
                                         QStringLiteral("approach"), QStringLiteral("animation"),
                                         QStringLiteral("technique article")};
        static const QSet<QString> groups{QStringLiteral("technique"), QStringLiteral("talk")};
        // The optional group lets the year be empty or exactly four digits. It remains text, so an
        // unknown year is "" rather than 0.
        static const QRegularExpression year(QStringLiteral("^(\\d{4})?$"));
        const QJsonObject procs = root.value(QLatin1String("procedures")).toObject();
        for (const QString &slug : std::as_const(index.order)) {
            std::vector<CuratedVideo> videos;
            QSet<QString> seen;
            for (const QJsonValue &v : array(procs.value(slug), slug)) {
                if (!v.isObject())
                    refuse(slug + QStringLiteral(": a video is not a record"));
                const QJsonObject o = v.toObject();
                CuratedVideo c;
                c.title = text(o, "title", slug);
                c.url = text(o, "url", slug);
                if (!isWebAddress(c.url))
                    refuse(QStringLiteral("%1: \"%2\" is not a web address").arg(slug, c.url));
                if (seen.contains(c.url))
                    refuse(QStringLiteral("%1: %2 is listed twice").arg(slug, c.url));
                seen.insert(c.url);
                c.source = text(o, "source", slug);
                c.presenter = text(o, "presenter", slug);
                c.year = text(o, "year", slug);
                if (!year.match(c.year).hasMatch())
                    refuse(QStringLiteral("%1: year \"%2\" is not four digits").arg(slug, c.year));
                c.access = text(o, "access", slug);
                if (!access.contains(c.access))
                    refuse(QStringLiteral("%1: unknown access \"%2\"").arg(slug, c.access));
                c.kind = text(o, "kind", slug);
                if (!kinds.contains(c.kind))
                    refuse(QStringLiteral("%1: unknown kind \"%2\"").arg(slug, c.kind));
                const QJsonValue m = o.value(QLatin1String("manufacturer"));
                // A missing flag is undefined, not a boolean, so it is refused instead of quietly
                // reading as false.
                if (!m.isBool())
                    refuse(slug + QStringLiteral(": \"manufacturer\" is not true or false"));
                c.manufacturer = m.toBool();
                c.group = text(o, "group", slug);
                if (!groups.contains(c.group))
                    refuse(QStringLiteral("%1: unknown group \"%2\"").arg(slug, c.group));
                videos.push_back(std::move(c));
            }
            index.procs.insert(slug, std::move(videos));
        }
    });
}

std::optional<TextbookIndex> parseTextbookReadings(const QByteArray &json, QString *error)
{
    return parseTable<TextbookIndex>(json, error, [](const QJsonObject &root, TextbookIndex &index) {
        static const QRegularExpression bookKey(QStringLiteral("^[A-Za-z]+\\d+$"));
        // The books are read before the procedures because the oku pairs are checked against
        // index.books.
        const QJsonObject books = object(root, "books");
        for (auto it = books.begin(); it != books.end(); ++it) {
            const QString where = QStringLiteral("book ") + it.key();
            if (!bookKey.match(it.key()).hasMatch())
                refuse(where + QStringLiteral(" is not letters and an edition number"));
            if (!it.value().isObject())
                refuse(where + QStringLiteral(" is not a record"));
            const QJsonObject o = it.value().toObject();
            TextbookBook b;
            b.title = text(o, "title", where);
            b.full = text(o, "full", where);
            b.year = integer(o, "year", where);
            b.url = text(o, "url", where);
            if (!isWebAddress(b.url))
                refuse(QStringLiteral("%1: \"%2\" is not a web address").arg(where, b.url));
            b.tocSource = text(o, "tocSource", where);
            const QJsonObject chapters = object(o, "chapters");
            for (auto c = chapters.begin(); c != chapters.end(); ++c) {
                // Chapter numbers stay text, as JSON keys are, and the pairs below are converted
                // to match them.
                if (!allDigits(c.key()) || !c.value().isString())
                    refuse(QStringLiteral("%1: chapter %2 is not a numbered title").arg(where, c.key()));
                b.chapters.insert(c.key(), c.value().toString());
            }
            index.books.insert(it.key(), std::move(b));
        }
        const QJsonObject procs = root.value(QLatin1String("procedures")).toObject();
        for (const QString &slug : std::as_const(index.order)) {
            const QJsonValue v = procs.value(slug);
            if (!v.isObject())
                refuse(slug + QStringLiteral(": the readings are not a record"));
            const QJsonObject o = v.toObject();
            TextbookReadingRefs refs;
            for (const QJsonValue &pair : array(o.value(QLatin1String("oku")), slug + QStringLiteral(" oku"))) {
                const QJsonArray a = array(pair, slug + QStringLiteral(" oku pair"));
                if (a.size() != 2 || !a.at(0).isString() || !(a.at(1).isString() || a.at(1).isDouble()))
                    refuse(slug + QStringLiteral(": an oku entry is not a [book, chapter] pair"));
                const QString book = a.at(0).toString();
                // The chapter may be written as 12 or "12". Both become the text "12", the form
                // used as key in the book's chapters.
                const QString chapter = a.at(1).isString() ? a.at(1).toString() : QString::number(a.at(1).toInt());
                if (!index.books.contains(book) || !index.books.value(book).chapters.contains(chapter))
                    refuse(QStringLiteral("%1: book %2 has no chapter %3").arg(slug, book, chapter));
                refs.oku.emplace_back(book, chapter);
            }
            QSet<QString> seen;
            // Both lists must be present. A procedure without free chapters needs an empty list,
            // since a missing one is refused by array().
            for (const QJsonValue &f : array(o.value(QLatin1String("free")), slug + QStringLiteral(" free"))) {
                if (!f.isObject())
                    refuse(slug + QStringLiteral(": a free chapter is not a record"));
                FreeChapter c{text(f.toObject(), "title", slug), text(f.toObject(), "url", slug)};
                if (!isWebAddress(c.url))
                    refuse(QStringLiteral("%1: \"%2\" is not a web address").arg(slug, c.url));
                if (seen.contains(c.url))
                    refuse(QStringLiteral("%1: %2 is listed twice").arg(slug, c.url));
                seen.insert(c.url);
                refs.free.push_back(std::move(c));
            }
            index.procs.insert(slug, std::move(refs));
        }
    });
}

namespace {

// The result is not a null pointer even on failure: an empty index stands in, and lookups in it
// find nothing. The reason starts as the missing-file text and is replaced by the parser's own
// when the bytes were read but refused.
template <class Index, class Parse>
std::shared_ptr<const Index> loadShipped(const char *path, Parse parse)
{
    const std::optional<QByteArray> bytes = assets::read(QLatin1String(path));
    QString why = QStringLiteral("the file is not shipped");
    if (bytes) {
        if (std::optional<Index> index = parse(*bytes, &why))
            return std::make_shared<const Index>(std::move(*index));
    }
    log::warn("BrambleEvidence", QStringLiteral("Reference table %1 not loaded: %2").arg(QLatin1String(path), why));
    return std::make_shared<const Index>();
}

// Exact slug, then alias; the stored entry itself, or null.
template <class Entry>
const Entry *exactOrAlias(const ReferenceIndex<Entry> &index, const QString &slug)
{
    auto it = index.procs.constFind(slug);
    if (it != index.procs.constEnd())
        return &it.value();
    const auto alias = index.aliases.constFind(slug);
    if (alias != index.aliases.constEnd()) {
        it = index.procs.constFind(alias.value());
        if (it != index.procs.constEnd())
            return &it.value();
    }
    return nullptr;
}

} // namespace

std::shared_ptr<const PaperIndex> loadFoundationalPapers()
{
    // A function-local static is initialised once, and threads that arrive meanwhile wait for it.
    // The empty index of a failed load is kept the same way, so there is no second attempt while
    // the program runs.
    static const std::shared_ptr<const PaperIndex> index =
        loadShipped<PaperIndex>("/assets/reference/foundationalPapers.json", parseFoundationalPapers);
    return index;
}

std::shared_ptr<const TextbookIndex> loadTextbookReadings()
{
    static const std::shared_ptr<const TextbookIndex> index =
        loadShipped<TextbookIndex>("/assets/reference/textbookReadings.json", parseTextbookReadings);
    return index;
}

std::shared_ptr<const VideoIndex> loadCuratedVideos()
{
    static const std::shared_ptr<const VideoIndex> index =
        loadShipped<VideoIndex>("/assets/reference/curatedVideos.json", parseCuratedVideos);
    return index;
}

std::vector<FoundationalPaper> matchFoundationalPapers(const PaperIndex *index, const QString &procedureName)
{
    if (!index || procedureName.trimmed().isEmpty())
        return {};
    // A direct hit is returned complete, without the limit of six used below. An entry with an
    // empty list is also a hit, so it does not fall through to the variants.
    if (const auto *found = exactOrAlias(*index, referenceSlug(procedureName)))
        return *found;
    std::vector<FoundationalPaper> out;
    QSet<QString> taken;
    for (const QString &slug : index->byBase.value(referenceBaseSlug(procedureName))) {
        for (const FoundationalPaper &p : index->procs.value(slug)) {
            // The limit covers the merged list, filled in index order. If one variant has four
            // papers and the next has five, one of them shared, the result is the first four plus
            // two new ones.
            if (out.size() >= 6)
                return out;
            if (taken.contains(p.pmid))
                continue;
            taken.insert(p.pmid);
            out.push_back(p);
        }
    }
    return out;
}

std::vector<CuratedVideo> matchCuratedVideos(const VideoIndex *index, const QString &procedureName)
{
    if (!index || procedureName.trimmed().isEmpty())
        return {};
    if (const auto *found = exactOrAlias(*index, referenceSlug(procedureName)))
        return *found;
    // Variants are merged as for papers, but duplicates are told apart by address and there is no
    // limit on the number.
    std::vector<CuratedVideo> out;
    QSet<QString> taken;
    for (const QString &slug : index->byBase.value(referenceBaseSlug(procedureName))) {
        for (const CuratedVideo &v : index->procs.value(slug)) {
            if (taken.contains(v.url))
                continue;
            taken.insert(v.url);
            out.push_back(v);
        }
    }
    return out;
}

// Gives nullopt when no procedure fits, which differs from a procedure found with both lists
// empty.
std::optional<TextbookReadingRefs> matchTextbookReadings(const TextbookIndex *index, const QString &procedureName)
{
    if (!index || procedureName.trimmed().isEmpty())
        return std::nullopt;
    if (const auto *found = exactOrAlias(*index, referenceSlug(procedureName)))
        return *found;
    const QStringList group = index->byBase.value(referenceBaseSlug(procedureName));
    if (group.isEmpty())
        return std::nullopt;
    // Readings of variants are not merged. The first variant in index order stands for the group.
    return index->procs.value(group.first());
}

// Runs the same lookups a display would use, so the limit on merged papers applies to the count
// too. A null index, or no match, counts as zero.
ReferenceCounts referenceCounts(const PaperIndex *papers, const TextbookIndex *readings, const VideoIndex *videos,
                                const QString &procedureName)
{
    ReferenceCounts c;
    c.papers = int(matchFoundationalPapers(papers, procedureName).size());
    if (const auto r = matchTextbookReadings(readings, procedureName))
        c.readings = int(r->oku.size() + r->free.size());
    c.videos = int(matchCuratedVideos(videos, procedureName).size());
    return c;
}

std::vector<TextbookRow> textbookRows(const TextbookIndex &index, const TextbookReadingRefs &refs)
{
    std::vector<TextbookRow> rows;
    for (const auto &[bookKey, chapter] : refs.oku) {
        const auto book = index.books.constFind(bookKey);
        // Parsing has already checked the pairs of a table's own entries, so this matters for refs
        // that did not come from this index. Such a pair gives no row, and the rows may then be
        // fewer than the readings counted.
        if (book == index.books.constEnd() || !book->chapters.contains(chapter))
            continue;
        rows.push_back({QStringLiteral("OKU"), book->title,
                        QStringLiteral("Ch %1. %2").arg(chapter, book->chapters.value(chapter)), book->url});
    }
    for (const FreeChapter &c : refs.free)
        rows.push_back({QStringLiteral("Free"), QStringLiteral("StatPearls"), c.title, c.url});
    return rows;
}

AccessBadge videoAccessBadge(const QString &access)
{
    if (access == QLatin1String("free login"))
        return {QStringLiteral("Free account"), BadgeTone::Info};
    if (access == QLatin1String("member"))
        return {QStringLiteral("Members"), BadgeTone::Warning};
    if (access == QLatin1String("paid"))
        return {QStringLiteral("Subscription"), BadgeTone::Danger};
    // "free" has no test of its own and ends here with any unlisted value, so a new access word in
    // parseCuratedVideos needs a branch above.
    return {QStringLiteral("Free"), BadgeTone::Success};
}

BadgeTone paperTypeTone(const QString &type)
{
    if (type == QLatin1String("Original technique"))
        return BadgeTone::Purple;
    if (type == QLatin1String("Landmark trial"))
        return BadgeTone::Success;
    if (type == QLatin1String("Classification"))
        return BadgeTone::Info;
    if (type == QLatin1String("Outcomes"))
        return BadgeTone::Warning;
    // "Review" is the accepted type that arrives here.
    return BadgeTone::Neutral;
}

} // namespace bc::evidence
