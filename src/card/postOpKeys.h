// The post-op plan as the Overview lists it: keys that differ only in letter case merged into one
// row, empty values left out, each key shown with its first letter capitalised.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace bc::card {

struct PostOpRow {
    QString label; // the key as stored, first letter capitalised
    QString value;
    bool operator==(const PostOpRow &) const = default;
};

// The boxes of the post-op plan in their order, then the protocol notes.
const QStringList &postOpBoxKeys();

// Entries in order; within a group of keys equal but for case the first is kept unless its value is
// empty and a later one's is not (then the first such later one). Empty values are left out.
QList<PostOpRow> mergePostOpKeys(const QList<QPair<QString, QString>> &entries);
// The record's entries, the known boxes first in box order and then the rest by key, merged as
// mergePostOpKeys merges them; keys stay as stored.
QList<QPair<QString, QString>> mergedPostOpEntries(const QJsonObject &postop);
// The same as rows with their keys capitalised.
QList<PostOpRow> postOpRows(const QJsonObject &postop);

} // namespace bc::card
