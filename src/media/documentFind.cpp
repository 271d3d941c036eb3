/*
 * Searches lower-cased copies of the texts for the query and steps a cyclic position through the
 * matches found.
 */
#include "media/documentFind.h"

namespace bc::media {

QList<TextMatch> findInText(const QString &text, const QString &query)
{
    QList<TextMatch> out;
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return out;
    const QString hay = text.toLower();
    // Matches never overlap: "aa" in "aaaa" is found at 0 and 2.
    for (qsizetype at = hay.indexOf(q); at >= 0; at = hay.indexOf(q, at + q.size()))
        out.append({at, at + q.size()});
    return out;
}

QList<PageMatch> findInPages(const QMap<int, QString> &pageTexts, const QString &query)
{
    QList<PageMatch> out;
    for (auto it = pageTexts.cbegin(); it != pageTexts.cend(); ++it)
        for (const TextMatch &m : findInText(it.value(), query))
            out.append({it.key(), m.start, m.end - m.start});
    return out;
}

int stepMatch(int active, int count, int step)
{
    if (count <= 0)
        return -1;
    // Adding count keeps the remainder from going negative: from 0 of 5, step -1 gives 4.
    return ((active + step) % count + count) % count;
}

} // namespace bc::media
