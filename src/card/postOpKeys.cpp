/*
 * Turns a post-op record into display rows. The record's values become texts, the entries are
 * sorted into box order, and keys differing only in case are merged. Capitalising comes last, so
 * callers that need the stored keys can take the merged entries before that step.
 */
#include "card/postOpKeys.h"

#include <QHash>
#include <algorithm>

namespace bc::card {

namespace {

QString valueText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

bool blank(const QString &value) { return value.trimmed().isEmpty(); }

QString capitalised(const QString &key)
{
    if (key.isEmpty())
        return key;
    return key.left(1).toUpper() + key.mid(1);
}

} // namespace

const QStringList &postOpBoxKeys()
{
    static const QStringList keys = {QStringLiteral("weightbearing"), QStringLiteral("brace"),   QStringLiteral("PT"),
                                     QStringLiteral("DVT"),           QStringLiteral("followup"), QStringLiteral("Dressings"),
                                     QStringLiteral("imaging"),       QStringLiteral("notes")};
    return keys;
}

namespace {

QList<QPair<QString, QString>> mergeEntries(const QList<QPair<QString, QString>> &entries)
{
    // One slot per letter-case group, in the order its first key came.
    QList<QPair<QString, QString>> kept;
    // Lower-cased key to its index in kept.
    QHash<QString, int> slot;
    for (const auto &[key, value] : entries) {
        const QString folded = key.toLower();
        const auto it = slot.constFind(folded);
        if (it == slot.constEnd()) {
            slot.insert(folded, int(kept.size()));
            kept.append({key, value});
        } else if (blank(kept[*it].second) && !blank(value)) {
            // The group keeps its place but takes the later key's spelling: PT with "" followed by
            // pt with "x" leaves pt with "x", shown as "Pt".
            kept[*it] = {key, value};
        }
    }
    // Removed only after the loop, because the indexes in slot would no longer fit a shortened
    // list.
    kept.removeIf([](const auto &entry) { return blank(entry.second); });
    return kept;
}

QList<PostOpRow> capitalisedRows(const QList<QPair<QString, QString>> &entries)
{
    QList<PostOpRow> rows;
    for (const auto &[key, value] : entries)
        rows.append({capitalised(key), value});
    return rows;
}

} // namespace

QList<PostOpRow> mergePostOpKeys(const QList<QPair<QString, QString>> &entries)
{
    return capitalisedRows(mergeEntries(entries));
}

QList<PostOpRow> postOpRows(const QJsonObject &postop) { return capitalisedRows(mergedPostOpEntries(postop)); }

QList<QPair<QString, QString>> mergedPostOpEntries(const QJsonObject &postop)
{
    QList<QPair<QString, QString>> entries;
    for (auto it = postop.begin(); it != postop.end(); ++it)
        entries.append({it.key(), valueText(it.value())});
    const QStringList &boxes = postOpBoxKeys();
    // The index of the box ignoring case, so "pt" ranks 2 like "PT"; an unknown key ranks 8, after
    // the notes at 7.
    auto rank = [&boxes](const QString &key) {
        for (int i = 0; i < boxes.size(); ++i)
            if (boxes[i].compare(key, Qt::CaseInsensitive) == 0)
                return i;
        return int(boxes.size());
    };
    // Stable, so keys of equal rank stay in the order the JSON object gave them, which decides the
    // first key of a group.
    std::stable_sort(entries.begin(), entries.end(),
                     [&rank](const auto &a, const auto &b) { return rank(a.first) < rank(b.first); });
    return mergeEntries(entries);
}

} // namespace bc::card
