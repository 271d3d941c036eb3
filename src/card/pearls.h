// The pearls and pitfalls of a card: a list of {type, text} entries (older rows may hold bare texts,
// read as pearls). Entries are told apart by their content, so an entry the user pressed on can be
// found again after the list changed on another device.
#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace bc::card {

inline const QString kPearlType = QStringLiteral("pearl");
inline const QString kPitfallType = QStringLiteral("pitfall");

struct PearlEntry {
    QString type; // "pearl" or "pitfall"
    QString text;
    bool operator==(const PearlEntry &) const = default;
};

// An entry as shown: a pitfall only when its type says so; a bare text is a pearl with that text.
PearlEntry pearlEntryOf(const QJsonValue &entry);
// The JSON text of [type, text], a missing type read as "pearl": equal keys mean equal entries.
QString pearlContentKey(const QJsonValue &entry);
QStringList pearlContentKeys(const QJsonArray &list);
// {type, text} as stored.
QJsonObject pearlRecord(const QString &type, const QString &text);

// Where the entry at index of seen (the list the user acted on) stands in current; -1 when it
// cannot be told for sure (gone, changed, or one of several equal entries that moved).
int locatePearl(const QJsonArray &current, const QJsonArray &seen, int index);

// The list with a new entry at its end.
QJsonArray withPearlAdded(QJsonArray list, const QString &type, const QString &text);

} // namespace bc::card
