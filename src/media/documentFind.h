// Find in a document's text: the query is trimmed and lower-cased; an empty query matches nothing,
// and each search goes on after the previous match (it never loops on an empty match).
#pragma once

#include <QList>
#include <QMap>
#include <QString>

namespace bc::media {

struct TextMatch {
    qint64 start = 0;
    qint64 end = 0;
    bool operator==(const TextMatch &) const = default;
};

// Every occurrence of the query in the text, case ignored.
QList<TextMatch> findInText(const QString &text, const QString &query);

struct PageMatch {
    int page = 0; // 1-based
    qint64 start = 0;
    qint64 length = 0;
    bool operator==(const PageMatch &) const = default;
};

// Matches on every page that has text (pages without a text layer are skipped), in page order.
QList<PageMatch> findInPages(const QMap<int, QString> &pageTexts, const QString &query);

// The match after (step 1) or before (step -1) active, cycling past the ends; -1 without matches.
int stepMatch(int active, int count, int step);

} // namespace bc::media
