/*
 * Compares two JSON versions of one card and appends one to the other, without keeping any state
 * between calls. overrideConflictFields reads values through textOf, so the number 7 and the text
 * "7" count as equal, and names a field when both sides are filled and differ. mergeOverrideAppend
 * starts from a copy of the existing card and adds the incoming values group by group, joining
 * where the two differ. parsedArray and parsedObject let both accept pearls and postop either as
 * JSON or as text holding JSON.
 */
#include "formats/overrideMerge.h"

#include "core/names.h"
#include "formats/json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>

namespace bc::formats {

const QStringList kOverrideTextFields = {
    QStringLiteral("setup"),          QStringLiteral("draping"),           QStringLiteral("general_notes"),
    QStringLiteral("operative_note"), QStringLiteral("xray_preop_notes"),  QStringLiteral("xray_intraop_notes"),
    QStringLiteral("xray_postop_notes"), QStringLiteral("positioning_extras"), QStringLiteral("imaging_notes")};
const QStringList kOverrideScalarFields = {
    QStringLiteral("glove_size"),  QStringLiteral("gown_size"), QStringLiteral("music"),
    QStringLiteral("suture_preference"), QStringLiteral("table_type"), QStringLiteral("bump_type"),
    QStringLiteral("selected_position"), QStringLiteral("tourniquet_sterile"), QStringLiteral("fluoroscopy")};

namespace {

// The text form of a value: texts as they are, numbers and flags written out, anything else empty.
QString textOf(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        // Whole numbers are written without a fraction, so 7.0 gives "7" and 7.5 gives "7.5". The
        // range test comes first because casting a double outside the range of qint64 is
        // undefined.
        const double d = v.toDouble();
        return Json::fitsInteger(d) && d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

// Text that does not parse, or that parses to an object, gives an empty list, so callers need no
// error path.
QJsonArray parsedArray(const QJsonValue &v)
{
    if (v.isArray())
        return v.toArray();
    if (v.isString()) {
        const QJsonDocument d = QJsonDocument::fromJson(v.toString().toUtf8());
        if (d.isArray())
            return d.array();
    }
    return {};
}

QJsonObject parsedObject(const QJsonValue &v)
{
    if (v.isObject())
        return v.toObject();
    if (v.isString()) {
        const QJsonDocument d = QJsonDocument::fromJson(v.toString().toUtf8());
        if (d.isObject())
            return d.object();
    }
    return {};
}

// A pearl's text: an object's "text", or a bare text entry.
QString pearlText(const QJsonValue &p) { return p.isObject() ? textOf(p.toObject().value(QStringLiteral("text"))) : textOf(p); }

QStringList pearlTexts(const QJsonArray &pearls)
{
    QStringList out;
    for (const QJsonValue &p : pearls) {
        const QString t = pearlText(p).trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// Looks for "<" directly followed by a letter: "<p>" counts as markup, "BP < 90" does not.
bool hasHtmlTag(const QString &text)
{
    static const QRegularExpression tag(QStringLiteral("<[A-Za-z]"));
    return tag.match(text).hasMatch();
}

} // namespace

// Zero and false are not blank, since textOf writes them as "0" and "false". An object is not
// blank even when it has no members.
bool isBlankValue(const QJsonValue &v)
{
    if (v.isUndefined() || v.isNull())
        return true;
    if (v.isArray())
        return v.toArray().isEmpty();
    if (v.isObject())
        return false;
    return textOf(v).trimmed().isEmpty();
}

QStringList overrideConflictFields(const std::optional<QJsonObject> &mine, const std::optional<QJsonObject> &theirs)
{
    const QJsonObject a = mine.value_or(QJsonObject());
    const QJsonObject b = theirs.value_or(QJsonObject());
    QStringList out;
    for (const QStringList *fields : {&kOverrideTextFields, &kOverrideScalarFields})
        for (const QString &f : *fields) {
            // Trimmed on both sides, so a difference in outer spaces is no conflict.
            const QString x = textOf(a.value(f)).trimmed();
            const QString y = textOf(b.value(f)).trimmed();
            if (!x.isEmpty() && !y.isEmpty() && x != y)
                out << f;
        }
    QStringList pa = pearlTexts(parsedArray(a.value(QStringLiteral("pearls"))));
    QStringList pb = pearlTexts(parsedArray(b.value(QStringLiteral("pearls"))));
    if (!pa.isEmpty() && !pb.isEmpty()) {
        // Sorting makes the order of the pearls irrelevant: A, B against B, A is no conflict,
        // while A, A against A is one.
        pa.sort();
        pb.sort();
        if (pa != pb)
            out << QStringLiteral("pearls");
    }
    const QJsonObject oa = parsedObject(a.value(QStringLiteral("postop")));
    const QJsonObject ob = parsedObject(b.value(QStringLiteral("postop")));
    // Walking one side's keys is enough, because a box missing here is blank on this side and
    // cannot conflict. The first differing box ends the loop, so postop is listed once.
    for (auto it = oa.begin(); it != oa.end(); ++it) {
        const QString x = textOf(it.value()).trimmed();
        const QString y = textOf(ob.value(it.key())).trimmed();
        if (!x.isEmpty() && !y.isEmpty() && x != y) {
            out << QStringLiteral("postop");
            break;
        }
    }
    return out;
}

// Keys outside the groups handled below stay as the existing card has them and are not taken from
// the incoming one.
QJsonObject mergeOverrideAppend(const std::optional<QJsonObject> &existing, const QJsonObject &incoming)
{
    QJsonObject out = existing.value_or(QJsonObject());
    for (const QString &f : kOverrideTextFields) {
        const QString in = textOf(incoming.value(f));
        if (in.trimmed().isEmpty())
            continue;
        const QString ex = textOf(out.value(f));
        if (ex.trimmed().isEmpty())
            out.insert(f, in);
        else if (ex != in) {
            // Markup in either text decides for the joined field, since plain line breaks would
            // not show as such in HTML.
            const QString sep = hasHtmlTag(ex + in) ? QStringLiteral("<hr>") : QStringLiteral("\n\n———\n\n");
            out.insert(f, ex + sep + in);
        }
    }
    for (const QString &f : kOverrideScalarFields) {
        const QString in = textOf(incoming.value(f)).trimmed();
        if (in.isEmpty())
            continue;
        const QString ex = textOf(out.value(f)).trimmed();
        // A blank field takes the raw value and keeps its JSON type; a join makes it text, as 7
        // and 7.5 become "7 / 7.5".
        if (ex.isEmpty())
            out.insert(f, incoming.value(f));
        else if (ex != in)
            out.insert(f, ex + QStringLiteral(" / ") + in);
    }
    for (const char *flag : {"tourniquet", "txa_used", "txa_predose", "txa_enddose"}) {
        const QString key = QLatin1String(flag);
        // Presence decides, not the value: a stored false or null stays even when the incoming
        // flag is true.
        if (!out.contains(key) && incoming.contains(key))
            out.insert(key, incoming.value(key));
    }

    QJsonArray pearls = parsedArray(out.value(QStringLiteral("pearls")));
    const QJsonArray inPearls = parsedArray(incoming.value(QStringLiteral("pearls")));
    if (!inPearls.isEmpty()) {
        QStringList keys;
        // Pearls are matched by the nameKey of their text, but the whole entry is appended, so an
        // object keeps its other members.
        for (const QJsonValue &p : pearls)
            keys << names::nameKey(pearlText(p));
        for (const QJsonValue &p : inPearls)
            if (!keys.contains(names::nameKey(pearlText(p))))
                pearls.append(p);
    }
    // Writing the parsed list back turns pearls stored as text into a list. The key stays absent
    // when the existing card lacks it and the incoming one brings no pearls.
    if (out.contains(QStringLiteral("pearls")) || !inPearls.isEmpty())
        out.insert(QStringLiteral("pearls"), pearls);

    QJsonObject postop = parsedObject(out.value(QStringLiteral("postop")));
    const QJsonObject inPostop = parsedObject(incoming.value(QStringLiteral("postop")));
    for (auto it = inPostop.begin(); it != inPostop.end(); ++it) {
        const QString in = textOf(it.value()).trimmed();
        if (in.isEmpty())
            continue;
        const QString ex = textOf(postop.value(it.key())).trimmed();
        if (ex.isEmpty())
            postop.insert(it.key(), it.value());
        else if (ex != in)
            postop.insert(it.key(), ex + QStringLiteral(" / ") + in);
    }
    if (out.contains(QStringLiteral("postop")) || !inPostop.isEmpty())
        out.insert(QStringLiteral("postop"), postop);

    QJsonArray cpt = parsedArray(out.value(QStringLiteral("custom_cpt")));
    const QJsonArray inCpt = parsedArray(incoming.value(QStringLiteral("custom_cpt")));
    if (!inCpt.isEmpty()) {
        // Rebuilt from both lists, so repeats inside either one drop out and the existing codes
        // come first. Equality is that of the JSON values: the text "100" and the number 100 both
        // stay.
        QJsonArray merged;
        auto addUnique = [&](const QJsonValue &v) {
            if (!merged.contains(v))
                merged.append(v);
        };
        for (const QJsonValue &v : cpt)
            addUnique(v);
        for (const QJsonValue &v : inCpt)
            addUnique(v);
        cpt = merged;
    }
    if (out.contains(QStringLiteral("custom_cpt")) || !inCpt.isEmpty())
        out.insert(QStringLiteral("custom_cpt"), cpt);
    return out;
}

} // namespace bc::formats
