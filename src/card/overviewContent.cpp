/*
 * Prepares stored text and media rows for display. Rich text goes through fragmentToPlainText, and
 * pearls are built on the one-line form of it. Draping pictures come from the media list passed
 * in, a custom position tries that list before the database, and the two read functions go
 * straight to the database. Rows are returned by value, so callers hold copies.
 */
#include "card/overviewContent.h"

#include "card/richTextFragment.h"
#include "db/mediaRepo.h"

#include <QJsonObject>
#include <algorithm>

namespace bc::card {

QStringList plainLines(const QString &html)
{
    QStringList out;
    for (const QString &line : fragmentToPlainText(html).split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

QString plainLine(const QString &html) { return fragmentToPlainText(html).simplified(); }

QList<PearlLine> overviewPearls(const QJsonArray &pearls)
{
    QList<PearlLine> out;
    for (const QJsonValue &entry : pearls) {
        PearlLine line;
        if (entry.isObject()) {
            const QJsonObject o = entry.toObject();
            // A missing or non-text type reads as an empty string here, so the entry counts as a
            // pearl.
            line.pitfall = o.value(QStringLiteral("type")).toString() == QLatin1String("pitfall");
            line.text = plainLine(o.value(QStringLiteral("text")).toString());
        } else if (entry.isString()) {
            line.text = plainLine(entry.toString());
        }
        // Also drops entries that are neither object nor string. The result can be shorter than
        // the input, so its indexes must not be used as positions in the stored list.
        if (!line.text.isEmpty())
            out << line;
    }
    return out;
}

bool hasMediaCopy(const db::MediaItem &row)
{
    // A path of only white space counts as no copy.
    return !row.file_path.trimmed().isEmpty() || !row.storage_path.value_or(QString()).trimmed().isEmpty();
}

QList<db::MediaItem> drapingPictures(const store::List<db::MediaItem> &media, const QString &procId)
{
    QList<db::MediaItem> out;
    if (media)
        for (const auto &m : *media)
            if (m->context == QLatin1String("draping") && m->procedure_id.value_or(QString()) == procId && hasMediaCopy(*m))
                out << *m;
    // Makes the order independent of how the media list happens to be sorted.
    std::stable_sort(out.begin(), out.end(), [](const db::MediaItem &a, const db::MediaItem &b) { return a.id < b.id; });
    return out;
}

std::optional<db::MediaItem> customPositionRow(const store::List<db::MediaItem> &media, qint64 id)
{
    if (media)
        for (const auto &m : *media)
            if (m->id == id)
                return *m;
    return db::getMediaById(id);
}

QList<db::MediaItem> readStepReferencePictures(const QString &procId)
{
    QList<db::MediaItem> out;
    for (const db::MediaItem &m : db::getMediaForProcedure(procId, QStringLiteral("steps_reference")))
        if (hasMediaCopy(m))
            out << m;
    return out;
}

std::optional<db::MediaItem> readMediaRow(qint64 id) { return db::getMediaById(id); }

} // namespace bc::card
