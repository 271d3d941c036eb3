// The boxes of a card's post-op plan, in the order they are shown, and how a box's text is read from
// and written into the stored record. Keys keep their stored letter case; keys of other names in a
// stored record are carried along untouched.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace bc::card {

struct PostOpBox {
    QString key;
    QString label;
};

// weightbearing, brace, PT, DVT, followup, Dressings, imaging.
const QList<PostOpBox> &postOpBoxes();
// The protocol notes, kept in the same record.
inline const QString kPostOpNotesKey = QStringLiteral("notes");

// The text of a key: a text as it is, a number written out, anything else (absent, null, a list,
// a record) empty.
QString postOpText(const QJsonObject &postop, const QString &key);
// The record with that key set to text; every other key is kept as it was.
QJsonObject withPostOpText(QJsonObject postop, const QString &key, const QString &text);

} // namespace bc::card
