/*
 * Turns checklist ticks, stored positioning values and the post-op record into the texts and
 * numbers the OR view shows. The functions keep no state and leave their inputs unchanged. Post-op
 * tiles take their merged entries from mergedPostOpEntries and their labels from the box table
 * here.
 */
#include "card/orSummary.h"

#include "card/positionImages.h"
#include "card/postOpKeys.h"

#include <QHash>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace bc::card {

OrProgress orProgress(const QSet<int> &checked, int total)
{
    OrProgress p;
    p.total = std::max(total, 0);
    // Indexes outside the list are passed over, which keeps the percentage within 0 to 100: ticks
    // 0, 2 and 7 of 3 steps count as 2, or 67 percent.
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
    // The sterility is ignored while the tourniquet is off, even if a value is still stored.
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

} // namespace

QString orPostOpLabel(const QString &key)
{
    // The match is case-sensitive and skips boxes without a label, so "brace" becomes "Brace"
    // while "imaging" and "pt" come back unchanged.
    for (const Box &b : kBoxes)
        if (b.label && key == QLatin1String(b.key))
            return QString::fromUtf8(b.label);
    return key;
}

QList<PostOpTile> postOpTiles(const QJsonObject &postop)
{
    QList<PostOpTile> out;
    for (const auto &[key, value] : mergedPostOpEntries(postop))
        out.append({key, orPostOpLabel(key), value});
    return out;
}

} // namespace bc::card
