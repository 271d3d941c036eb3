// What the Overview tab's cards show, read from the open card: stored rich text as plain lines,
// pearls without markup, the pictures of the positioning card and the step reference pictures.
#pragma once

#include "card/positioning.h" // customPositionId
#include "db/records.h"
#include "store/state.h"

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::card {

// Stored rich text as lines: line-breaking tags become lines, other tags are dropped, entities read
// as their characters, each line trimmed and blank lines left out.
QStringList plainLines(const QString &html);
// Stored rich text on one line (markup removed, white space collapsed).
QString plainLine(const QString &html);

struct PearlLine {
    bool pitfall = false;
    QString text; // without markup
    bool operator==(const PearlLine &) const = default;
};
// The entries of a pearls list in order: records {type, text} and older bare texts (pearls); entries
// with nothing left once the markup is gone are left out.
QList<PearlLine> overviewPearls(const QJsonArray &pearls);

// Whether a media row has a local or a cloud copy to show.
bool hasMediaCopy(const db::MediaItem &row);
// The procedure's draping pictures that have a copy, lowest id first.
QList<db::MediaItem> drapingPictures(const store::List<db::MediaItem> &media, const QString &procId);
// The row of a custom position: the open card's copy, else the vault's; none when it is gone.
std::optional<db::MediaItem> customPositionRow(const store::List<db::MediaItem> &media, qint64 id);
// The procedure's step reference pictures that have a copy, of every surgeon, by sort order and then
// creation time (a vault read; throws bc::Error when the vault cannot be read).
QList<db::MediaItem> readStepReferencePictures(const QString &procId);
// The vault's current copy of a media row.
std::optional<db::MediaItem> readMediaRow(qint64 id);

} // namespace bc::card
