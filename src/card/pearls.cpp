/*
 * Reads and builds pearl entries, and finds an entry again by its content. Both the shown form and
 * the comparison key come from the same two helpers, which accept records and bare texts. Nothing
 * is saved here; adding returns a new list.
 */
#include "card/pearls.h"

#include "store/listActions.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace bc::card {

namespace {

// The stored type as compared: a missing or non-text type is a pearl.
QString comparedType(const QJsonValue &entry)
{
    if (!entry.isObject())
        return kPearlType;
    const QJsonValue type = entry.toObject().value(QStringLiteral("type"));
    // An unknown type is kept for comparing, although pearlEntryOf shows it as a pearl. Two
    // entries that look alike can therefore have different keys.
    return type.isString() ? type.toString() : kPearlType;
}

QString entryText(const QJsonValue &entry)
{
    if (entry.isObject()) {
        const QJsonValue text = entry.toObject().value(QStringLiteral("text"));
        return text.isString() ? text.toString() : QString();
    }
    return entry.isString() ? entry.toString() : QString();
}

} // namespace

PearlEntry pearlEntryOf(const QJsonValue &entry)
{
    return {comparedType(entry) == kPitfallType ? kPitfallType : kPearlType, entryText(entry)};
}

QString pearlContentKey(const QJsonValue &entry)
{
    // The bare text "Check pulses" and a pearl record with that text both give ["pearl","Check
    // pulses"].
    const QJsonArray key{comparedType(entry), entryText(entry)};
    return QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact));
}

QStringList pearlContentKeys(const QJsonArray &list)
{
    QStringList out;
    out.reserve(list.size());
    for (const QJsonValue &e : list)
        out << pearlContentKey(e);
    return out;
}

QJsonObject pearlRecord(const QString &type, const QString &text)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("text"), text}};
}

int locatePearl(const QJsonArray &current, const QJsonArray &seen, int index)
{
    // The index must name an entry of seen, since its key is read with at() below.
    if (index < 0 || index >= seen.size())
        return -1;
    const QStringList seenKeys = pearlContentKeys(seen);
    return store::locateItemByContent(pearlContentKeys(current), index, seenKeys.at(index), seenKeys);
}

QJsonArray withPearlAdded(QJsonArray list, const QString &type, const QString &text)
{
    list.append(pearlRecord(type, text));
    return list;
}

} // namespace bc::card
