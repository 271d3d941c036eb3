// A converted Word document cut into pages: its pieces (top-level elements; a list of several items
// becomes one list per item), their text (the text of every text node, in order, which annotation
// offsets count in), their heights as laid out at the page's text width, and pages filled up to a
// fixed height. Also the map between a laid-out document's cursor positions and text offsets. Uses
// QtGui's text layout, safe on a worker thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

class QTextDocument;

namespace bc::media {

inline constexpr int kWordPageTextWidth = 648;
inline constexpr int kWordPageFill = 900;
inline constexpr int kWordFontPx = 14;

// The top-level elements of sanitised HTML, in order (text between them is dropped).
QStringList splitPieces(const QString &html);
// The text content of HTML: the text of its text nodes, entities decoded.
QString htmlTextContent(const QString &html);

// A document for HTML in the content styles at the page's text width (the styles decide page breaks).
void setWordContent(QTextDocument &doc, const QString &html);

struct WordPage {
    int firstPiece = 0;
    int pieceCount = 0;
    int height = 0;
    qint64 start = 0; // text offset of its first character
};

struct WordLayout {
    QStringList pieces;
    QList<int> heights;
    QList<qint64> textLengths;
    QList<WordPage> pages;
    QString text; // the whole document's text
};

// Pages of pieces whose heights add up to at most fill; a piece that would pass it starts a new page
// unless the page is still empty (a taller piece fills a page of its own).
QList<WordPage> fillPages(const QList<int> &heights, const QList<qint64> &textLengths, int fill = kWordPageFill);
// How long measuring may take. A piece's layout cannot be stopped once started, so the time is
// checked between pieces (what one piece costs is bounded by the converter's limits).
struct WordLayoutBudget {
    std::chrono::milliseconds time{30000};
    const std::atomic<bool> *cancelled = nullptr; // set when nobody waits for the result any more
};

struct WordLayoutResult {
    std::optional<WordLayout> layout; // none when the budget ran out or the work was cancelled
    QString error;
};

// Pieces measured and paged.
WordLayoutResult layoutWordDocument(const QString &html, const WordLayoutBudget &budget = {});
// The index of the page holding a text offset: the last page whose start is not after it.
int pageOfOffset(const QList<WordPage> &pages, qint64 offset);

// Cursor positions of a laid-out document and offsets into its text content, both ways.
struct TextMap {
    std::vector<int> positionToOffset; // one entry per cursor position, and one past the end
    std::vector<int> offsetToPosition; // one entry per character of the text, and one past the end
};
TextMap mapText(const QTextDocument &doc, const QString &textContent);

} // namespace bc::media
