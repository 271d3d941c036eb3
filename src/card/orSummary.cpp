#include "card/orSummary.h"

#include "card/positionImages.h"

#include <QHash>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace bc::card {

OrProgress orProgress(const QSet<int> &checked, int total)
{
    OrProgress p;
    p.total = std::max(total, 0);
    for (const int i : checked)
        if (i >= 0 && i < p.total)
            ++p.ticked;
    p.percent = p.total > 0 ? int(std::lround(double(p.ticked) / p.total * 100.0)) : 0;
    return p;
}

QString orPositionLabel(const QString &selectedPosition)
{
    if (selectedPosition.startsWith(QLatin1String("custom_")))
        return QStringLiteral("Custom Position");
    return selectedPosition;
}

QString orTourniquetText(bool on, const QString &sterility)
{
    if (!on)
        return QStringLiteral("No Tourniquet");
    const QString s = sterility.trimmed();
    if (s.isEmpty())
        return QStringLiteral("Tourniquet");
    // The stored values read as the positioning tab labels them.
    QString shown = s;
    if (s == QLatin1String("sterile"))
        shown = QStringLiteral("Sterile");
    else if (s == QLatin1String("non-sterile"))
        shown = QStringLiteral("Non-sterile");
    return QStringLiteral("Tourniquet — ") + shown;
}

namespace {

// The Post-Op tab's boxes in order, with the OR view's labels (no label: shown as stored).
struct Box {
    const char *key;
    const char *label;
};
constexpr Box kBoxes[] = {
    {"weightbearing", "Weight Bearing"}, {"brace", "Brace"},   {"PT", "Physical Therapy"}, {"DVT", "DVT Prophylaxis"},
    {"followup", "Follow-up"},           {"Dressings", "Dressings"}, {"imaging", nullptr},        {"notes", nullptr},
};

int boxOrder(const QString &key)
{
    for (int i = 0; i < int(std::size(kBoxes)); ++i)
        if (key == QLatin1String(kBoxes[i].key))
            return i;
    return int(std::size(kBoxes));
}

// A value as shown: texts and numbers; anything else counts as empty.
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

} // namespace

QString orPostOpLabel(const QString &key)
{
    for (const Box &b : kBoxes)
        if (b.label && key == QLatin1String(b.key))
            return QString::fromUtf8(b.label);
    return key;
}

QList<PostOpTile> postOpTiles(const QJsonObject &postop)
{
    // The record's keys in its own order; a group is placed where its first key is.
    QList<PostOpTile> groups;
    QHash<QString, int> groupOf;
    for (auto it = postop.begin(); it != postop.end(); ++it) {
        const QString folded = it.key().toLower();
        const QString value = valueText(it.value());
        const auto found = groupOf.constFind(folded);
        if (found == groupOf.constEnd()) {
            groupOf.insert(folded, int(groups.size()));
            groups.append({it.key(), {}, value});
            continue;
        }
        PostOpTile &g = groups[*found];
        if (g.value.trimmed().isEmpty() && !value.trimmed().isEmpty()) {
            g.key = it.key();
            g.value = value;
        }
    }
    QList<PostOpTile> out;
    for (PostOpTile &g : groups) {
        if (g.value.trimmed().isEmpty())
            continue;
        g.label = orPostOpLabel(g.key);
        out.append(g);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PostOpTile &a, const PostOpTile &b) { return boxOrder(a.key) < boxOrder(b.key); });
    return out;
}

} // namespace bc::card
