// The pure rules of the card's OR view: the checklist progress, the positioning rows and the
// post-op plan tiles.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

namespace bc::card {

struct OrProgress {
    int ticked = 0;
    int total = 0;
    int percent = 0; // round(ticked / total × 100); 0 without steps
    bool operator==(const OrProgress &) const = default;
};

// The ticks of a list of total steps: only ticked indexes that name a step count.
OrProgress orProgress(const QSet<int> &checked, int total);

// The "Position" row: "" for none, "Custom Position" for an uploaded picture, else the label.
QString orPositionLabel(const QString &selectedPosition);

// The "Tourniquet" row: "No Tourniquet", "Tourniquet", or "Tourniquet — <sterility>".
QString orTourniquetText(bool on, const QString &sterility);

struct PostOpTile {
    QString key; // the key kept from its group
    QString label;
    QString value;
    bool operator==(const PostOpTile &) const = default;
};

// The label of a post-op key in the OR view (the key itself when it is none of the known boxes).
QString orPostOpLabel(const QString &key);

// The post-op record's entries to show. Keys that differ only in letter case are one entry: its
// first key is kept unless that one's value is empty and a later one's is not. Entries with an empty
// value are left out. The known boxes come in the Post-Op tab's order, any other key after them.
QList<PostOpTile> postOpTiles(const QJsonObject &postop);

} // namespace bc::card
