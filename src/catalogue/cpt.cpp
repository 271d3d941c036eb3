/*
 * Finds CPT codes for procedures from three shipped JSON files, and edits the list of codes a card
 * holds of its own. The files are merged on first use into one Reference, which is shared and not
 * changed afterwards; key lookups, descriptors and name suggestions all read from it. Names,
 * aliases and exact names pass through normalizeCptName, so they can be compared as plain words
 * separated by single blanks. The functions for stored and custom codes work on the JSON they are
 * given, and return new lists rather than changing it.
 */
#include "catalogue/cpt.h"

#include "core/assets.h"
#include "core/error.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace bc::catalogue {

namespace {

const QString kPatellaTbw = QStringLiteral("patella_tbw");
const QString kPatellaPlate = QStringLiteral("patella_plate");

QJsonObject readShipped(const QString &path)
{
    const auto bytes = assets::read(path);
    if (!bytes)
        throw bc::Error(QStringLiteral("The CPT reference is missing from this build (%1).").arg(path));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw bc::Error(QStringLiteral("The CPT reference could not be read (%1): %2").arg(path, err.errorString()));
    return doc.object();
}

QStringList codesOf(const QJsonValue &list)
{
    QStringList out;
    for (const QJsonValue &v : list.toArray())
        out << v.toString();
    return out;
}

// keyIndex holds positions in keys, so keys must not be reordered or shortened once it is filled.
struct Reference {
    QList<CptKey> keys;
    QHash<QString, int> keyIndex;
    QHash<QString, QString> descriptors;             // code → descriptor of its first row
    QHash<QString, QStringList> exactNames;          // normalised name → codes
    QHash<QString, QSet<QString>> exclusions;        // key → codes left out when chosen by name
};

const Reference &reference()
{
    static const Reference ref = [] {
        Reference r;
        for (const QJsonValue &k : readShipped(QStringLiteral("/assets/catalogue/cptReference.json")).value(QStringLiteral("keys")).toArray()) {
            const QJsonObject o = k.toObject();
            CptKey key;
            key.key = o.value(QStringLiteral("key")).toString();
            for (const QJsonValue &row : o.value(QStringLiteral("rows")).toArray()) {
                const QJsonObject ro = row.toObject();
                key.rows.append({ro.value(QStringLiteral("code")).toString(), ro.value(QStringLiteral("name")).toString()});
            }
            // Needs the rows complete, since aliases are also drawn from their descriptors.
            key.aliases = cptAliasesFor(key.key, key.rows);
            for (const CptEntry &e : key.rows)
                if (!r.descriptors.contains(e.code))
                    r.descriptors.insert(e.code, e.name);
            // The size before the append is the position this key is about to take.
            r.keyIndex.insert(key.key, int(r.keys.size()));
            r.keys.append(key);
        }
        for (const QJsonValue &v : readShipped(QStringLiteral("/assets/catalogue/cptExactNames.json")).value(QStringLiteral("names")).toArray()) {
            const QJsonObject o = v.toObject();
            // Stored under the normalised name because suggestCptCodes looks up by it; a name
            // listed twice keeps its later codes.
            r.exactNames.insert(normalizeCptName(o.value(QStringLiteral("name")).toString()), codesOf(o.value(QStringLiteral("codes"))));
        }
        for (const QJsonValue &v : readShipped(QStringLiteral("/assets/catalogue/cptExclusions.json")).value(QStringLiteral("exclusions")).toArray()) {
            const QJsonObject o = v.toObject();
            const QStringList codes = codesOf(o.value(QStringLiteral("codes")));
            r.exclusions.insert(o.value(QStringLiteral("key")).toString(), QSet<QString>(codes.begin(), codes.end()));
        }
        return r;
    }();
    return ref;
}

QStringList wordsOf(const QString &normalized)
{
    // Splitting an empty text would give one empty word, not none.
    return normalized.isEmpty() ? QStringList() : normalized.split(u' ');
}

// True for an empty list, so aliasFits checks the word count before it asks.
bool allIn(const QStringList &words, const QSet<QString> &in)
{
    for (const QString &w : words)
        if (!in.contains(w))
            return false;
    return true;
}

// An alias fits a name when they are equal, when the alias has at least 2 words all found in the
// name, or when the name has at least 2 words all found in the alias.
bool aliasFits(const QString &alias, const QString &name, const QStringList &nameWords, const QSet<QString> &nameSet)
{
    if (alias == name)
        return true;
    // Word order does not matter: alias "distal radius plate" fits the name "plate distal radius
    // left", and the name "radius plate" fits that alias by the rule below. A lone shared word is
    // too weak: alias "hip" does not fit "hip scope".
    const QStringList aliasWords = wordsOf(alias);
    if (aliasWords.size() >= 2 && allIn(aliasWords, nameSet))
        return true;
    return nameWords.size() >= 2 && allIn(nameWords, QSet<QString>(aliasWords.begin(), aliasWords.end()));
}

// Reads both entry forms, an object with a code or a bare text; a code written as a JSON number
// comes back empty.
QString entryCode(const QJsonValue &v)
{
    return v.isObject() ? v.toObject().value(QStringLiteral("code")).toString() : v.toString();
}

} // namespace

const QList<CptKey> &cptReference() { return reference().keys; }

QList<CptEntry> cptRowsForKey(const QString &key)
{
    const Reference &r = reference();
    const auto it = r.keyIndex.constFind(key);
    return it == r.keyIndex.constEnd() ? QList<CptEntry>() : r.keys.at(*it).rows;
}

QString normalizeCptName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    // A pending blank is written only ahead of the next kept character, so runs collapse and none
    // leads or trails: " ORIF (Distal-Radius) " becomes "orif distal radius". Accented letters
    // also act as blanks.
    bool blank = false;
    for (const QChar ch : name.toLower()) {
        const bool keep = (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9');
        if (keep) {
            if (blank && !out.isEmpty())
                out += u' ';
            out += ch;
            blank = false;
        } else {
            // White space and every other character read as a blank.
            blank = true;
        }
    }
    return out;
}

QStringList cptAliasesFor(const QString &key, const QList<CptEntry> &rows)
{
    // Excluding both brackets inside the match picks the innermost pair when parentheses are
    // nested.
    static const QRegularExpression parenthesised(QStringLiteral("\\(([^()]*)\\)"));
    static const QRegularExpression example(QStringLiteral("^\\s*e\\.g\\.,?"), QRegularExpression::CaseInsensitiveOption);
    QStringList aliases{normalizeCptName(QString(key).replace(u'_', u' '))};
    for (const CptEntry &row : rows) {
        auto it = parenthesised.globalMatch(row.name);
        while (it.hasNext()) {
            QString part = it.next().captured(1);
            part.remove(example);
            const QString alias = normalizeCptName(part);
            // Drops short abbreviations: "(ACL)" gives "acl", 3 characters, and is left out, while
            // "(e.g., carpal tunnel)" gives "carpal tunnel". The alias made from the key itself
            // has no minimum length.
            if (alias.size() >= 4)
                aliases << alias;
        }
    }
    return aliases;
}

QList<CptEntry> suggestCptCodes(const QString &procedureName)
{
    const QString name = normalizeCptName(procedureName);
    if (name.isEmpty())
        return {};
    const Reference &r = reference();
    // An exact name settles the answer before any alias is tried, even when its code list is
    // empty, in which case nothing is offered.
    if (const auto exact = r.exactNames.constFind(name); exact != r.exactNames.constEnd()) {
        QList<CptEntry> out;
        for (const QString &code : *exact)
            out.append({code, r.descriptors.value(code)});
        return out;
    }
    const QStringList nameWords = wordsOf(name);
    const QSet<QString> nameSet(nameWords.begin(), nameWords.end());
    // The two patella keys are open only to names with a word beginning "patell", such as
    // "patella" or "patellar"; otherwise their aliases are not even tried.
    bool patella = false;
    for (const QString &w : nameWords)
        patella = patella || w.startsWith(QLatin1String("patell"));

    QList<CptEntry> out;
    QSet<QString> taken;
    for (const CptKey &key : r.keys) {
        if (!patella && (key.key == kPatellaTbw || key.key == kPatellaPlate))
            continue;
        bool chosen = false;
        // The assignment inside the condition is intended: it records the fit and ends the loop at
        // the first fitting alias.
        for (const QString &alias : key.aliases)
            if ((chosen = aliasFits(alias, name, nameWords, nameSet)))
                break;
        if (!chosen)
            continue;
        // Exclusions apply only to suggestions by name; cptRowsForKey still returns these rows.
        const QSet<QString> excluded = r.exclusions.value(key.key);
        for (const CptEntry &row : key.rows) {
            // A code under several fitting keys is offered once, with the first key's descriptor.
            // An excluded code is not marked as taken, so a later key may still offer it.
            if (excluded.contains(row.code) || taken.contains(row.code))
                continue;
            taken.insert(row.code);
            out.append(row);
        }
    }
    return out;
}

std::optional<QString> cptDescriptor(const QString &code)
{
    const Reference &r = reference();
    const auto it = r.descriptors.constFind(code);
    if (it == r.descriptors.constEnd())
        return std::nullopt;
    return *it;
}

QStringList parseStoredCptCodes(const std::optional<QString> &stored)
{
    if (!stored || stored->trimmed().isEmpty())
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    QStringList out;
    // Text that does not parse gives an empty array here, so the result is simply empty. ["12345",
    // {"code": " 67890 "}, ""] gives "12345" and "67890".
    for (const QJsonValue &v : doc.array()) {
        const QString code = entryCode(v).trimmed();
        if (!code.isEmpty())
            out << code;
    }
    return out;
}

CptPanelCodes cptPanelCodesFor(const QString &procedureId, const std::optional<QString> &storedCodes)
{
    const QStringList stored = parseStoredCptCodes(storedCodes);
    // Stored codes win over the curated rows as a whole; the two are not merged. Stored text
    // without a usable code falls through to the rows whose key equals the procedure id.
    if (!stored.isEmpty()) {
        CptPanelCodes out{{}, QStringLiteral("stored")};
        for (const QString &code : stored)
            out.rows.append({code, cptDescriptor(code).value_or(QStringLiteral("Stored at creation"))});
        return out;
    }
    const QList<CptEntry> curated = cptRowsForKey(procedureId);
    if (!curated.isEmpty())
        return {curated, QStringLiteral("curated")};
    return {{}, QStringLiteral("none")};
}

QList<CptEntry> readCustomCpt(const QJsonArray &stored)
{
    QList<CptEntry> out;
    for (const QJsonValue &v : stored) {
        const QString code = entryCode(v);
        if (code.isEmpty())
            continue;
        // A bare code text has no description, so its name stays empty.
        out.append({code, v.isObject() ? v.toObject().value(QStringLiteral("name")).toString() : QString()});
    }
    return out;
}

QJsonArray customCptWithAdded(const QJsonArray &current, const QString &code, const QString &description)
{
    // Removing first means that adding a code already present replaces its description and moves
    // it to the end instead of duplicating it.
    QJsonArray out = customCptWithout(current, code);
    out.append(QJsonObject{{QStringLiteral("code"), code},
                           {QStringLiteral("name"), description.isEmpty() ? QString::fromLatin1(kManualEntry) : description}});
    return out;
}

// Removes each entry whose code is exactly equal, with no trimming or case folding, and keeps the
// others in order and in their stored form.
QJsonArray customCptWithout(const QJsonArray &current, const QString &code)
{
    QJsonArray out;
    for (const QJsonValue &v : current)
        if (entryCode(v) != code)
            out.append(v);
    return out;
}

// Compares code and name together, so an entry whose description was edited since counts as
// changed.
bool customCptHasUnchanged(const QJsonArray &current, const CptEntry &entry)
{
    for (const CptEntry &e : readCustomCpt(current))
        if (e == entry)
            return true;
    return false;
}

} // namespace bc::catalogue
