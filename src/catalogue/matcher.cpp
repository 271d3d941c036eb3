/*
 * Turns names and queries into tokens, each a plain word or a shorthand group, and scores a query
 * by requiring every one of its tokens to be found in the name. Text passes through normalizeText
 * and tokenize before prepareName or prepareQuery; the name is then widened with related groups,
 * while the query stays as typed. The phrase lookup is built on first use and shared by later
 * calls. A group is known by its position in shorthandGroups(), and -1 stands for no group.
 */
#include "catalogue/matcher.h"

#include "catalogue/shorthand.h"

#include <QHash>
#include <algorithm>

namespace bc::catalogue {

namespace {

// One normalised way of writing a group. Phrases that normalise to nothing are not entered, so
// words has at least one element and its front can be read.
struct PhraseEntry {
    int group = 0;
    QString text;
    QStringList words;
};

// Built once from the shorthand groups. Entries are in rank order: most words first, then the
// longest text, then table order.
struct PhraseIndex {
    std::vector<PhraseEntry> entries;
    QHash<QString, std::vector<int>> byFirstWord; // entry ranks, ascending
    QHash<QString, int> groupOfPhrase;            // the entry of lower rank wins
    QHash<QString, int> groupOfKey;
    std::vector<QStringList> fullWords;
    // The table's includes turned round: includedBy[g] lists the groups that include g, so a name
    // holding g gains them with one lookup.
    std::vector<std::vector<int>> includedBy;
    std::vector<int> fractureOf; // -1 when the group is no fracture group
    std::vector<std::vector<int>> fractureWith;
    std::vector<int> fractureGroups;
    int fractureKey = -1;
};

QStringList splitWords(const QString &normalized)
{
    return normalized.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

const PhraseIndex &phraseIndex()
{
    static const PhraseIndex index = [] {
        PhraseIndex ix;
        const auto &groups = shorthandGroups();
        const int n = int(groups.size());
        ix.fullWords.resize(n);
        ix.includedBy.resize(n);
        ix.fractureOf.assign(n, -1);
        ix.fractureWith.resize(n);
        // All keys are registered before the second pass, because a group may refer to one further
        // down the table. References to unknown keys are dropped; an unknown fractureOf stays -1,
        // which no name's key set contains.
        for (int g = 0; g < n; ++g)
            ix.groupOfKey.insert(groups[g].key, g);
        for (int g = 0; g < n; ++g) {
            ix.fullWords[g] = splitWords(normalizeText(groups[g].full));
            for (const QString &p : groups[g].phrases) {
                const QString text = normalizeText(p);
                if (!text.isEmpty())
                    ix.entries.push_back({g, text, splitWords(text)});
            }
            for (const QString &inc : groups[g].includes)
                if (auto it = ix.groupOfKey.constFind(inc); it != ix.groupOfKey.constEnd())
                    ix.includedBy[*it].push_back(g);
            if (!groups[g].fractureOf.isEmpty()) {
                ix.fractureOf[g] = ix.groupOfKey.value(groups[g].fractureOf, -1);
                ix.fractureGroups.push_back(g);
            }
            for (const QString &w : groups[g].fractureWith)
                if (auto it = ix.groupOfKey.constFind(w); it != ix.groupOfKey.constEnd())
                    ix.fractureWith[g].push_back(*it);
        }
        std::stable_sort(ix.entries.begin(), ix.entries.end(), [](const PhraseEntry &a, const PhraseEntry &b) {
            if (a.words.size() != b.words.size())
                return a.words.size() > b.words.size();
            return a.text.size() > b.text.size();
        });
        for (int r = 0; r < int(ix.entries.size()); ++r) {
            ix.byFirstWord[ix.entries[r].words.front()].push_back(r);
            if (!ix.groupOfPhrase.contains(ix.entries[r].text))
                ix.groupOfPhrase.insert(ix.entries[r].text, ix.entries[r].group);
        }
        ix.fractureKey = ix.groupOfKey.value(QStringLiteral("fracture"), -1);
        return ix;
    }();
    return index;
}

const QSet<QString> &blockingWords()
{
    static const QSet<QString> words = {
        QStringLiteral("osteotomy"),   QStringLiteral("osteotomies"), QStringLiteral("resection"),
        QStringLiteral("resections"),  QStringLiteral("fusion"),      QStringLiteral("fusions"),
        QStringLiteral("arthrodesis"), QStringLiteral("arthrodeses"), QStringLiteral("lengthening"),
    };
    return words;
}

// A word is found when the set holds it, or when it has 3 characters or more and begins a word of the set.
bool wordFound(const QString &word, const QSet<QString> &set)
{
    if (set.contains(word))
        return true;
    // Shorter words must match whole: "ar" finds just the word "ar", while "art" also finds
    // "arthroplasty".
    if (word.size() < 3)
        return false;
    for (const QString &w : set)
        if (w.startsWith(word))
            return true;
    return false;
}

QString joinCanonical(const std::vector<MatchToken> &tokens)
{
    const auto &groups = shorthandGroups();
    QStringList parts;
    parts.reserve(qsizetype(tokens.size()));
    for (const MatchToken &t : tokens)
        parts << (t.group >= 0 ? groups[t.group].key : t.text);
    return parts.join(QLatin1Char(' '));
}

} // namespace

QString normalizeText(const QString &text)
{
    // Decomposition splits an accented letter into its base letter and a combining mark, which the
    // loop drops. Left composed, the letter would count as a gap and cut the word in two.
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    // A gap is remembered and written as a blank when the next kept character arrives, so the
    // result has no leading, trailing or double blanks: " A -- b " gives "a b".
    bool gap = false;
    auto put = [&](QChar c) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            if (gap && !out.isEmpty())
                out += QLatin1Char(' ');
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    };
    for (QChar c : decomposed) {
        const char16_t u = c.unicode();
        if (u >= 0x0300 && u <= 0x036F)
            continue;
        // Skipped without opening a gap, so "surgeon's" becomes "surgeons" and not "surgeon s".
        if (c == QLatin1Char('\'') || u == 0x2019)
            continue;
        if (c == QLatin1Char('&')) {
            for (QChar a : QStringLiteral(" and "))
                put(a);
            continue;
        }
        put(u < 0x80 ? QChar(u >= 'A' && u <= 'Z' ? u + 32 : u) : c.toLower());
    }
    return out;
}

std::vector<MatchToken> tokenize(const QString &normalized)
{
    const PhraseIndex &ix = phraseIndex();
    const QStringList words = splitWords(normalized);
    const int n = int(words.size());
    std::vector<int> candidates;
    for (const QString &w : words)
        if (auto it = ix.byFirstWord.constFind(w); it != ix.byFirstWord.constEnd())
            candidates.insert(candidates.end(), it->begin(), it->end());
    // Ascending rank tries the phrases with most words first. A word that occurs twice in the text
    // brings its entries in twice, hence the removal of duplicates.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::vector<bool> taken(n, false);
    std::vector<int> entryAt(n, -1); // the entry whose group token starts at a position
    for (int r : candidates) {
        const PhraseEntry &e = ix.entries[r];
        const int len = int(e.words.size());
        // A phrase fits where all its words stand in order and none is taken, so a lower-ranked
        // phrase cannot cut into one already placed. After a hit, s moves to the phrase's last
        // word and the loop steps past it.
        for (int s = 0; s + len <= n; ++s) {
            bool fits = true;
            for (int k = 0; k < len && fits; ++k)
                fits = !taken[s + k] && words[s + k] == e.words[k];
            if (!fits)
                continue;
            for (int k = 0; k < len; ++k)
                taken[s + k] = true;
            entryAt[s] = r;
            s += len - 1;
        }
    }
    std::vector<MatchToken> tokens;
    // In "total knee arthroplasty revision", a three-word phrase placed at 0 gives one group token
    // there; positions 1 and 2 are taken without an entry and give nothing, and "revision" follows
    // as a plain word.
    for (int i = 0; i < n; ++i) {
        if (entryAt[i] >= 0)
            tokens.push_back({ix.entries[entryAt[i]].group, ix.entries[entryAt[i]].text});
        else if (!taken[i])
            tokens.push_back({-1, words[i]});
    }
    return tokens;
}

QString canonicalForm(const QString &text) { return joinCanonical(tokenize(normalizeText(text))); }

PreparedName prepareName(const QString &name)
{
    const PhraseIndex &ix = phraseIndex();
    PreparedName p;
    p.normalized = normalizeText(name);
    const std::vector<MatchToken> tokens = tokenize(p.normalized);
    p.canonical = joinCanonical(tokens);
    for (const QString &w : splitWords(p.normalized))
        p.words.insert(w);
    QSet<int> direct;
    for (const MatchToken &t : tokens) {
        if (t.group < 0)
            continue;
        direct.insert(t.group);
        for (const QString &w : ix.fullWords[t.group])
            p.words.insert(w);
    }
    p.keys = direct;
    // Goes over the groups found in the text and not over the growing key set, so inclusion
    // reaches one step: a group gained here does not bring in those that include it.
    for (int g : direct)
        for (int by : ix.includedBy[g])
            p.keys.insert(by);

    std::vector<int> considered;
    for (int f : ix.fractureGroups)
        if (p.keys.contains(ix.fractureOf[f]))
            considered.push_back(f);
    if (considered.empty())
        return p;
    // The words tested include the full-name words of the name's groups, so a shorthand whose full
    // name contains "fusion" blocks just as the written word does.
    bool blocked = false;
    for (const QString &w : blockingWords())
        blocked = blocked || p.words.contains(w);
    if (blocked) {
        // In a blocked name no fracture group is derived, and a fracture key gained by inclusion
        // is removed again. It stays when the text itself holds a phrase of the fracture group or
        // of one of the considered groups.
        bool keep = direct.contains(ix.fractureKey);
        for (int f : considered)
            keep = keep || direct.contains(f);
        if (!keep)
            p.keys.remove(ix.fractureKey);
        return p;
    }
    const bool hasFracture = p.keys.contains(ix.fractureKey);
    // The fracture key alone brings in every considered group; without it, one of the group's
    // fractureWith keys is needed. These are looked up in the set being extended, so a group added
    // here can help a later one in, and table order matters.
    for (int f : considered) {
        bool add = hasFracture;
        for (int w : ix.fractureWith[f])
            add = add || p.keys.contains(w);
        if (add)
            p.keys.insert(f);
    }
    return p;
}

PreparedQuery prepareQuery(const QString &query)
{
    PreparedQuery q;
    q.normalized = normalizeText(query);
    q.tokens = tokenize(q.normalized);
    q.canonical = joinCanonical(q.tokens);
    return q;
}

int procedureMatchScore(const PreparedName &name, const PreparedQuery &query)
{
    if (name.normalized.isEmpty() || query.normalized.isEmpty())
        return 0;
    if (name.normalized == query.normalized)
        return 3;
    const PhraseIndex &ix = phraseIndex();
    bool groupMatch = false;
    for (const MatchToken &t : query.tokens) {
        bool pass = false;
        if (t.group >= 0 && name.keys.contains(t.group)) {
            pass = true;
            groupMatch = true;
        } else if (t.group >= 0) {
            // The name lacks the group, so its phrase is tried as plain words, which leaves
            // groupMatch unset. A phrase of one word needs 3 characters here, even if the name
            // holds that very word.
            const QStringList words = splitWords(t.text);
            if (words.size() == 1) {
                pass = words.front().size() >= 3 && wordFound(words.front(), name.words);
            } else {
                pass = true;
                for (const QString &w : words) {
                    // Within a longer phrase, a word missing from the name still counts if it is
                    // itself a phrase of a group the name holds.
                    const auto g = ix.groupOfPhrase.constFind(w);
                    if (!wordFound(w, name.words) && !(g != ix.groupOfPhrase.constEnd() && name.keys.contains(*g))) {
                        pass = false;
                        break;
                    }
                }
            }
        } else {
            pass = wordFound(t.text, name.words);
        }
        if (!pass)
            return 0;
    }
    // The top score also goes to a name already written with its group keys. If "tka" is a phrase
    // of its group, the name "TKA revision" scores 3 for "total knee arthroplasty revision"; with
    // the two swapped, the name's canonical and normalised texts differ and the score is 2.
    if (name.canonical == name.normalized && name.canonical == query.canonical)
        return 3;
    return groupMatch ? 2 : 1;
}

int procedureMatchScore(const QString &name, const QString &query)
{
    const PreparedQuery q = prepareQuery(query);
    if (q.normalized.isEmpty())
        return 0;
    return procedureMatchScore(prepareName(name), q);
}

bool procedureNameMatches(const QString &name, const QString &query)
{
    const PreparedQuery q = prepareQuery(query);
    // An empty query accepts every name here although its score is 0, so a filter with nothing
    // typed hides nothing.
    return q.normalized.isEmpty() || procedureMatchScore(prepareName(name), q) > 0;
}

QStringList expandedKeys(const QString &name)
{
    const PreparedName p = prepareName(name);
    std::vector<int> keys(p.keys.begin(), p.keys.end());
    // A QSet has no fixed order; sorting the group numbers restores table order.
    std::sort(keys.begin(), keys.end());
    QStringList out;
    for (int g : keys)
        out << shorthandGroups()[g].key;
    return out;
}

} // namespace bc::catalogue
