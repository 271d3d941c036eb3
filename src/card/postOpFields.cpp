/*
 * Lists the plan's boxes and converts a box's value between the stored JSON record and the text
 * shown.
 */
#include "card/postOpFields.h"

#include <QJsonValue>

namespace bc::card {

const QList<PostOpBox> &postOpBoxes()
{
    static const QList<PostOpBox> boxes{
        {QStringLiteral("weightbearing"), QStringLiteral("Weight Bearing")},
        {QStringLiteral("brace"), QStringLiteral("Brace")},
        {QStringLiteral("PT"), QStringLiteral("Physical Therapy")},
        {QStringLiteral("DVT"), QStringLiteral("DVT Prophylaxis")},
        {QStringLiteral("followup"), QStringLiteral("Follow-up Schedule")},
        {QStringLiteral("Dressings"), QStringLiteral("Dressings")},
        {QStringLiteral("imaging"), QStringLiteral("Imaging")},
    };
    return boxes;
}

QString postOpText(const QJsonObject &postop, const QString &key)
{
    const QJsonValue v = postop.value(key);
    if (v.isString())
        return v.toString();
    // Up to 15 significant digits, so 1234567 reads "1234567" where the default of six would give
    // "1.23457e+06".
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    return QString();
}

// The record comes in by value, so the caller's own copy stays as it was.
QJsonObject withPostOpText(QJsonObject postop, const QString &key, const QString &text)
{
    postop.insert(key, text);
    return postop;
}

} // namespace bc::card
