/*
 * Decides which card columns an edit may write, gives them readable labels, and handles post-op
 * box patches and checklist ticks. The functions take values and return new ones without shared
 * mutable state, so they can be called in any order. A patch is a JSON object with a marker key:
 * it is united with a later patch or applied to a full post-op value, and so ends up in a row.
 * Code that looks inside a post-op value goes through postopObject first, which turns text and
 * unreadable input into an object.
 */
#include "store/cardFields.h"

#include "core/error.h"

#include <QHash>
#include <QJsonDocument>
#include <QSet>

namespace bc::store {

namespace {

// These columns exist in the tables but identify or stamp the row, so both field tests rule them
// out before they ask db::isTableColumn.
bool isKeyColumn(const QString &name)
{
    return name == QLatin1String("id") || name == QLatin1String("procedure_id") || name == QLatin1String("surgeon_id") ||
           name == QLatin1String("updated_at");
}

void requireFields(const QStringList &names, bool (*known)(const QString &))
{
    // Stops at the first unknown name by throwing, so a caller that checks before it writes has
    // changed nothing yet. An empty list passes.
    for (const QString &n : names)
        if (!known(n))
            throw bc::Error(QStringLiteral("\"%1\" is not a field of this card.").arg(n));
}

} // namespace

bool isOverrideField(const QString &name)
{
    return !isKeyColumn(name) && db::isTableColumn<db::ProcedureOverride>(name);
}

bool isSharedField(const QString &name) { return !isKeyColumn(name) && db::isTableColumn<db::SharedContent>(name); }

void requireOverrideFields(const QStringList &names) { requireFields(names, isOverrideField); }
void requireSharedFields(const QStringList &names) { requireFields(names, isSharedField); }

QString cardFieldLabel(const QString &field)
{
    // Built once, on the first call. Several columns share a label (the three TXA columns all give
    // "TXA"), so a label can't be turned back into a column name.
    static const QHash<QString, QString> labels = {
        {QStringLiteral("setup"), QStringLiteral("setup")},
        {QStringLiteral("draping"), QStringLiteral("draping")},
        {QStringLiteral("postop"), QStringLiteral("post-op plan")},
        {QStringLiteral("pearls"), QStringLiteral("pearls & pitfalls")},
        {QStringLiteral("glove_size"), QStringLiteral("glove size")},
        {QStringLiteral("gown_size"), QStringLiteral("gown size")},
        {QStringLiteral("music"), QStringLiteral("music")},
        {QStringLiteral("suture_preference"), QStringLiteral("suture preference")},
        {QStringLiteral("general_notes"), QStringLiteral("notes")},
        {QStringLiteral("operative_note"), QStringLiteral("procedure note")},
        {QStringLiteral("selected_position"), QStringLiteral("position")},
        {QStringLiteral("tourniquet"), QStringLiteral("tourniquet")},
        {QStringLiteral("tourniquet_sterile"), QStringLiteral("tourniquet")},
        {QStringLiteral("xray_preop_notes"), QStringLiteral("pre-op X-ray notes")},
        {QStringLiteral("xray_intraop_notes"), QStringLiteral("intra-op X-ray notes")},
        {QStringLiteral("xray_postop_notes"), QStringLiteral("post-op X-ray notes")},
        {QStringLiteral("custom_cpt"), QStringLiteral("CPT codes")},
        {QStringLiteral("table_type"), QStringLiteral("table")},
        {QStringLiteral("imaging_notes"), QStringLiteral("imaging notes")},
        {QStringLiteral("bump_type"), QStringLiteral("bumps")},
        {QStringLiteral("positioning_extras"), QStringLiteral("positioning extras")},
        {QStringLiteral("fluoroscopy"), QStringLiteral("fluoroscopy")},
        {QStringLiteral("txa_used"), QStringLiteral("TXA")},
        {QStringLiteral("txa_predose"), QStringLiteral("TXA")},
        {QStringLiteral("txa_enddose"), QStringLiteral("TXA")},
        {QStringLiteral("indications"), QStringLiteral("indications")},
        {QStringLiteral("contraindications"), QStringLiteral("contraindications")},
        {QStringLiteral("evidence_notes"), QStringLiteral("evidence")},
        {QStringLiteral("video_links"), QStringLiteral("videos")},
    };
    auto it = labels.constFind(field);
    if (it != labels.constEnd())
        return *it;
    // QString::replace works in place, hence the copy: "skin_prep" becomes "skin prep".
    QString label = field;
    return label.replace(u'_', u' ');
}

QJsonObject postopBoxPatch(const QJsonObject &set, const QStringList &unset)
{
    return QJsonObject{{QStringLiteral("__postopBoxes"), true},
                       {QStringLiteral("set"), set},
                       {QStringLiteral("unset"), QJsonArray::fromStringList(unset)}};
}

bool isPostopBoxPatch(const QJsonValue &value)
{
    // A missing or non-boolean marker reads as false, so a plain post-op value, null and a string
    // are not patches.
    return value.isObject() && value.toObject().value(QStringLiteral("__postopBoxes")).toBool();
}

QJsonObject postopObject(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject();
    if (value.isString()) {
        // Text that doesn't parse gives a null document, which is not an object, so it ends as {}
        // just like the text of a JSON array.
        const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8());
        if (doc.isObject())
            return doc.object();
    }
    return {};
}

QJsonObject applyPostopBoxPatch(const QJsonValue &postop, const QJsonObject &patch)
{
    QJsonObject out = postopObject(postop);
    const QJsonObject set = patch.value(QStringLiteral("set")).toObject();
    for (auto it = set.begin(); it != set.end(); ++it)
        out.insert(it.key(), it.value());
    // Setting wins over removing when a patch names a box in both lists. With {"a":1,"b":2}, set
    // {"a":5} and unset ["a","b"], the result is {"a":5}.
    for (const QJsonValue &box : patch.value(QStringLiteral("unset")).toArray())
        if (!set.contains(box.toString()))
            out.remove(box.toString());
    return out;
}

static bool sameBoxValue(const QJsonValue &a, const QJsonValue &b)
{
    if (a == b)
        return true;
    auto text = [](const QJsonValue &v) {
        if (v.isString())
            return v.toString();
        // QJsonDocument holds an array or an object at the top, so the single value is wrapped in
        // an array to get its text.
        return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
    };
    // The same JSON text counts as the same value ("1" and 1 do not).
    return a.isString() == b.isString() && text(a) == text(b);
}

QStringList changedPostopBoxes(const QJsonValue &before, const QJsonValue &after)
{
    const QJsonObject a = postopObject(before);
    const QJsonObject b = postopObject(after);
    QSet<QString> names;
    for (const QString &k : a.keys())
        names.insert(k);
    for (const QString &k : b.keys())
        names.insert(k);
    QStringList out;
    for (const QString &k : names) {
        // Presence is compared on its own because an undefined value put into an array becomes
        // null: sameBoxValue alone would take a missing box and a box holding null for equal.
        const bool inA = a.contains(k), inB = b.contains(k);
        if (inA != inB || !sameBoxValue(a.value(k), b.value(k)))
            out << k;
    }
    // QSet has no fixed iteration order; sorting makes the result the same from run to run.
    out.sort();
    return out;
}

QJsonObject postopBoxPatchFor(const QJsonValue &value, const QStringList &boxes)
{
    const QJsonObject postop = postopObject(value);
    QJsonObject set;
    QStringList unset;
    // From value {"a":1} and boxes [a, b] this makes set {"a":1} and unset ["b"], so a box the
    // user cleared is removed on the other side too.
    for (const QString &box : boxes) {
        if (postop.contains(box))
            set.insert(box, postop.value(box));
        else
            unset << box;
    }
    return postopBoxPatch(set, unset);
}

QJsonObject mergeOverrideFields(const QJsonObject &first, const QJsonObject &second)
{
    QJsonObject out = first;
    for (auto it = second.begin(); it != second.end(); ++it) {
        if (it.key() == QLatin1String("postop") && isPostopBoxPatch(it.value())) {
            const QJsonValue base = first.value(QStringLiteral("postop"));
            // A patch over a patch stays a patch (its boxes united); over a value it is applied.
            if (isPostopBoxPatch(base)) {
                QJsonObject set = base.toObject().value(QStringLiteral("set")).toObject();
                QStringList unset;
                for (const QJsonValue &u : base.toObject().value(QStringLiteral("unset")).toArray())
                    unset << u.toString();
                const QJsonObject next = it.value().toObject();
                const QJsonObject nextSet = next.value(QStringLiteral("set")).toObject();
                // The later patch decides for each box it names, so the box also leaves the
                // opposite list. First set {"a":1} and unset ["b"], then set {"b":2} and unset
                // ["a"], give set {"b":2} and unset ["a"].
                for (auto s = nextSet.begin(); s != nextSet.end(); ++s) {
                    set.insert(s.key(), s.value());
                    unset.removeAll(s.key());
                }
                for (const QJsonValue &u : next.value(QStringLiteral("unset")).toArray()) {
                    set.remove(u.toString());
                    if (!unset.contains(u.toString()))
                        unset << u.toString();
                }
                out.insert(it.key(), postopBoxPatch(set, unset));
            } else {
                out.insert(it.key(), applyPostopBoxPatch(base, it.value().toObject()));
            }
        } else {
            out.insert(it.key(), it.value());
        }
    }
    return out;
}

db::ProcedureOverride applyOverrideFields(db::ProcedureOverride row, const QJsonObject &fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // A patch is worked into the post-op value the row already has, so boxes it doesn't name
        // keep their values; assigning it like another field would replace them all.
        if (it.key() == QLatin1String("postop") && isPostopBoxPatch(it.value()))
            row.postop = applyPostopBoxPatch(row.postop, it.value().toObject());
        else
            db::setField(row, it.key(), it.value());
    }
    return row;
}

db::SharedContent applySharedFields(db::SharedContent row, const QJsonObject &fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        db::setField(row, it.key(), it.value());
    return row;
}

QSet<int> carryCheckedSteps(const std::vector<Rec<db::ProcedureStep>> &before,
                            const std::vector<Rec<db::ProcedureStep>> &after, const QSet<int> &ticks)
{
    // The JSON array text keeps step text and comment apart: "a" with "b c" and "a b" with "c"
    // give different keys, which plain joining would not.
    auto key = [](const db::ProcedureStep &s) {
        return QString::fromUtf8(
            QJsonDocument(QJsonArray{s.step_text, s.comment}).toJson(QJsonDocument::Compact));
    };
    QHash<QString, QList<int>> oldAt, newAt;
    for (int i = 0; i < int(before.size()); ++i)
        oldAt[key(*before[size_t(i)])] << i;
    for (int i = 0; i < int(after.size()); ++i)
        newAt[key(*after[size_t(i)])] << i;
    QSet<int> out;
    for (int tick : ticks) {
        // Ticks are positions in the old list, so one outside it has no step to follow and is
        // dropped.
        if (tick < 0 || tick >= int(before.size()))
            continue;
        const QString k = key(*before[size_t(tick)]);
        const QList<int> &olds = oldAt[k];
        const QList<int> &news = newAt[k];
        // Content gone from the new list gets an empty list here. When the counts differ there is
        // no telling which occurrence was ticked, so the tick is dropped rather than put on a
        // wrong step.
        if (olds.size() != news.size())
            continue;
        // Going from steps A, B, A to B, A, A, the old places of A are [0, 2] and the new ones [1,
        // 2]: a tick on 2 is the second A and stays on 2, a tick on 0 moves to 1.
        out.insert(news[olds.indexOf(tick)]);
    }
    return out;
}

} // namespace bc::store
