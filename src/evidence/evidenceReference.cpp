/*
 * Converts references between the struct, a JSON object, an array and stored text, and supplies
 * the level list, badge tones and entry ids. The array and text forms are built on the
 * single-object pair, so a new field has to be added to both referenceFromJson and referenceToJson
 * to survive a round trip.
 */
#include "evidence/evidenceReference.h"

#include "core/clock.h"

#include <QJsonDocument>
#include <atomic>

namespace bc::evidence {

const QStringList &evidenceLevels()
{
    static const QStringList levels{
        QStringLiteral("Level I"),        QStringLiteral("Level II"),         QStringLiteral("Level III"),
        QStringLiteral("Level IV"),       QStringLiteral("Level V"),          QStringLiteral("Expert Opinion"),
        QStringLiteral("Meta-Analysis"),  QStringLiteral("Systematic Review"), QStringLiteral("RCT"),
        QStringLiteral("Cohort Study")};
    return levels;
}

BadgeTone evidenceLevelTone(const QString &level)
{
    // Whole strings are compared with case, so "level I" or an empty level falls through to
    // Warning.
    if (level == QLatin1String("Level I") || level == QLatin1String("Meta-Analysis") ||
        level == QLatin1String("Systematic Review") || level == QLatin1String("RCT"))
        return BadgeTone::Success;
    if (level == QLatin1String("Level II") || level == QLatin1String("Cohort Study"))
        return BadgeTone::Info;
    return BadgeTone::Warning;
}

namespace {
// Booleans, nulls, arrays and objects read as "". Fifteen significant digits print a whole year
// without a fraction: 2019.0 becomes "2019", and it is written back as text.
QString textField(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    // Older rows and imports may hold a year as a number.
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    return {};
}
} // namespace

EvidenceReference referenceFromJson(const QJsonObject &o)
{
    EvidenceReference r;
    const QJsonValue id = o.value(QLatin1String("id"));
    if (id.isDouble())
        r.id = static_cast<qint64>(id.toDouble());
    r.title = textField(o, "title");
    r.authors = textField(o, "authors");
    r.journal = textField(o, "journal");
    r.year = textField(o, "year");
    r.level = textField(o, "level");
    r.url = textField(o, "url");
    r.notes = textField(o, "notes");
    return r;
}

QJsonObject referenceToJson(const EvidenceReference &r)
{
    QJsonObject o;
    // JSON numbers are doubles, exact for whole numbers up to 2^53, which leaves ample room for
    // millisecond ids.
    if (r.id)
        o.insert(QStringLiteral("id"), static_cast<double>(*r.id));
    o.insert(QStringLiteral("title"), r.title);
    o.insert(QStringLiteral("authors"), r.authors);
    o.insert(QStringLiteral("journal"), r.journal);
    o.insert(QStringLiteral("year"), r.year);
    o.insert(QStringLiteral("level"), r.level);
    o.insert(QStringLiteral("url"), r.url);
    o.insert(QStringLiteral("notes"), r.notes);
    return o;
}

std::vector<EvidenceReference> referencesFromJson(const QJsonArray &a)
{
    std::vector<EvidenceReference> out;
    out.reserve(static_cast<size_t>(a.size()));
    // Skipping an entry moves the later ones forward, so an index into the result can be lower
    // than the position in the array.
    for (const QJsonValue &v : a)
        if (v.isObject())
            out.push_back(referenceFromJson(v.toObject()));
    return out;
}

QJsonArray referencesToJson(const std::vector<EvidenceReference> &refs)
{
    QJsonArray a;
    for (const EvidenceReference &r : refs)
        a.append(referenceToJson(r));
    return a;
}

std::vector<EvidenceReference> referencesFromJsonText(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isArray() ? referencesFromJson(doc.array()) : std::vector<EvidenceReference>{};
}

QString referencesToJsonText(const std::vector<EvidenceReference> &refs)
{
    return QString::fromUtf8(QJsonDocument(referencesToJson(refs)).toJson(QJsonDocument::Compact));
}

qint64 nextEntryId()
{
    static std::atomic<qint64> last{0};
    const qint64 now = bc::clock().nowMs();
    qint64 prev = last.load();
    qint64 next = 0;
    do {
        // With last at 1000, a clock reading of 1000 or 990 gives 1001, and 1005 gives 1005. If
        // another thread changes last first, the failed exchange reloads prev and next is worked
        // out again, so two threads cannot take the same id.
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

} // namespace bc::evidence
