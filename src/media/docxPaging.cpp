/*
 * Splits converted HTML into top-level pieces, lays each one out alone to measure its height, and
 * packs the pieces in order into pages. Text offsets tie the steps together: the plain text of
 * each piece is appended to one running text, and a page records the offset at which it starts, so
 * an offset can be turned back into a page. A separate mapping pairs character positions in a
 * laid-out document with offsets into such plain text, stepping over characters that exist on one
 * side only. Tag scanning is shared by the splitting and the text extraction, so both agree on
 * what is markup and what is text.
 */
#include "media/docxPaging.h"

#include "core/richTextResources.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace bc::media {

namespace {

struct HtmlTag {
    qsizetype begin = 0;
    qsizetype end = 0; // just after '>'
    QString name;      // lower case
    bool closing = false;
    bool selfClosing = false;
};

// These have no closing tag, so counting one as an opening would leave the depth of the splitters
// too high for the rest of the input.
bool isVoidElement(const QString &name)
{
    static const QStringList names = {QStringLiteral("area"), QStringLiteral("br"), QStringLiteral("col"),
                                      QStringLiteral("hr"),   QStringLiteral("img"), QStringLiteral("wbr")};
    return names.contains(name);
}

// The tag starting at i (html[i] == '<'); none when it is no tag (a lone '<' is text).
std::optional<HtmlTag> readHtmlTag(const QString &html, qsizetype i)
{
    const qsizetype n = html.size();
    HtmlTag t;
    t.begin = i;
    qsizetype j = i + 1;
    if (j < n && html[j] == u'/') {
        t.closing = true;
        ++j;
    }
    const qsizetype nameStart = j;
    while (j < n && (html[j].isLetterOrNumber()))
        ++j;
    // A '<' followed by anything but a letter or digit, such as '!' or a space, is reported as no
    // tag, and the callers then step over it as text.
    if (j == nameStart)
        return std::nullopt;
    t.name = html.mid(nameStart, j - nameStart).toLower();
    QChar quote;
    for (; j < n; ++j) {
        const QChar c = html[j];
        // Inside a quoted attribute value only the same quote character ends the quote, so a '>'
        // there does not end the tag.
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'>') {
            t.selfClosing = j > 0 && html[j - 1] == u'/';
            t.end = j + 1;
            return t;
        }
    }
    return std::nullopt;
}

// Decodes in a single pass: a replaced entity is skipped whole and its result is not scanned
// again, so an escaped ampersand followed by "lt;" gives the characters "&lt;" and not '<'. An
// unknown or malformed entity keeps its '&', and the characters after it are copied as they are.
QString decodeHtmlEntities(const QString &text)
{
    if (!text.contains(u'&'))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'&') {
            out += text[i];
            continue;
        }
        const qsizetype semi = text.indexOf(u';', i);
        // Limits the distance to the semicolon so that an ordinary ampersand is not paired with
        // one far away. The longest hexadecimal code point, "&#x10FFFF;", has a distance of 9 and
        // still fits.
        if (semi < 0 || semi - i > 10) {
            out += text[i];
            continue;
        }
        const QString name = text.mid(i + 1, semi - i - 1);
        QString value;
        if (name == QLatin1String("amp"))
            value = QStringLiteral("&");
        else if (name == QLatin1String("lt"))
            value = QStringLiteral("<");
        else if (name == QLatin1String("gt"))
            value = QStringLiteral(">");
        else if (name == QLatin1String("quot"))
            value = QStringLiteral("\"");
        else if (name == QLatin1String("apos"))
            value = QStringLiteral("'");
        else if (name == QLatin1String("nbsp"))
            value = QString(QChar(0xA0));
        else if (name.startsWith(u'#')) {
            bool ok = false;
            const uint code = name.startsWith(QLatin1String("#x"), Qt::CaseInsensitive) ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok);
            if (ok && code > 0 && code <= 0x10FFFF) {
                const char32_t c = code;
                value = QString::fromUcs4(&c, 1);
            }
        }
        if (value.isNull()) {
            out += text[i];
            continue;
        }
        out += value;
        i = semi;
    }
    return out;
}

// One list per item of a top-level list piece with more than one item (a numbered list keeps its
// numbers); the piece itself otherwise.
QStringList splitListPiece(const QString &piece, const QString &name)
{
    const auto open = readHtmlTag(piece, 0);
    if (!open)
        return {piece};
    QList<std::pair<qsizetype, qsizetype>> items; // [begin, end) of each top-level <li>
    // Depth is counted from inside the list's own opening tag, so its direct items open at 0 and
    // items of nested lists lie deeper and stay within their parent item.
    int depth = 0;
    qsizetype itemStart = -1;
    for (qsizetype i = open->end; i < piece.size();) {
        if (piece[i] != u'<') {
            ++i;
            continue;
        }
        const auto tag = readHtmlTag(piece, i);
        if (!tag) {
            ++i;
            continue;
        }
        if (!tag->closing && !tag->selfClosing && !isVoidElement(tag->name)) {
            if (depth == 0 && tag->name == QLatin1String("li"))
                itemStart = tag->begin;
            ++depth;
        } else if (tag->closing) {
            --depth;
            if (depth == 0 && tag->name == QLatin1String("li") && itemStart >= 0) {
                items.append({itemStart, tag->end});
                itemStart = -1;
            }
        }
        i = tag->end;
    }
    if (items.size() < 2)
        return {piece};
    const QString openTag = piece.mid(0, open->end);
    QStringList out;
    for (int k = 0; k < items.size(); ++k) {
        QString head = openTag;
        // Each item becomes a list of its own, which would restart at 1; the third item therefore
        // gets a start value of 3. An opening tag that already has a start attribute is reused
        // unchanged.
        if (name == QLatin1String("ol") && !openTag.contains(QLatin1String("start=")))
            head = QStringLiteral("<ol start=\"%1\">").arg(k + 1);
        out << head + piece.mid(items[k].first, items[k].second - items[k].first) + QStringLiteral("</") + name + u'>';
    }
    return out;
}

// Characters the document holds for structure rather than text: Unicode paragraph and line
// separators, the object placeholder, the marks Qt puts at frame and table cell edges, and the
// newline. mapText steps over them when the text has no counterpart.
bool isSkippedInLayout(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x2029 || u == 0x2028 || u == 0xFFFC || u == 0xFDD0 || u == 0xFDD1 || u == u'\n';
}

} // namespace

// Cuts by depth alone, without matching closing names to opening ones, so it relies on balanced
// markup. Text outside any element goes into no piece, and lists are divided further so that a
// long one can run across pages.
QStringList splitPieces(const QString &html)
{
    QStringList out;
    int depth = 0;
    qsizetype start = -1;
    QString topName;
    for (qsizetype i = 0; i < html.size();) {
        if (html[i] != u'<') {
            ++i;
            continue;
        }
        const auto tag = readHtmlTag(html, i);
        if (!tag) {
            ++i;
            continue;
        }
        if (tag->closing) {
            // The depth test comes first so that a stray closing tag at top level is ignored
            // instead of driving the depth below zero.
            if (depth > 0 && --depth == 0 && start >= 0) {
                const QString piece = html.mid(start, tag->end - start);
                if (topName == QLatin1String("ul") || topName == QLatin1String("ol"))
                    out << splitListPiece(piece, topName);
                else
                    out << piece;
                start = -1;
            }
        } else if (tag->selfClosing || isVoidElement(tag->name)) {
            if (depth == 0)
                out << html.mid(tag->begin, tag->end - tag->begin);
        } else {
            if (depth == 0) {
                start = tag->begin;
                topName = tag->name;
            }
            ++depth;
        }
        i = tag->end;
    }
    if (depth > 0 && start >= 0)
        out << html.mid(start); // an element left open runs to the end
    return out;
}

// Joins the text runs between tags with nothing in between: block ends and line breaks add no
// character. Offsets count UTF-16 units of this result.
QString htmlTextContent(const QString &html)
{
    QString out;
    qsizetype textStart = 0;
    for (qsizetype i = 0; i < html.size();) {
        if (html[i] != u'<') {
            ++i;
            continue;
        }
        const auto tag = readHtmlTag(html, i);
        if (!tag) {
            ++i;
            continue;
        }
        out += decodeHtmlEntities(html.mid(textStart, i - textStart));
        i = tag->end;
        textStart = i;
    }
    out += decodeHtmlEntities(html.mid(textStart));
    return out;
}

void setWordContent(QTextDocument &doc, const QString &html)
{
    doc.setDocumentMargin(0);
    QFont font = doc.defaultFont();
    font.setPixelSize(kWordFontPx);
    doc.setDefaultFont(font);
    doc.setTextWidth(kWordPageTextWidth);
    // Must be set before setHtml, since Qt applies a default style sheet only to HTML set
    // afterwards.
    doc.setDefaultStyleSheet(QStringLiteral(
        "p { margin-top: 0; margin-bottom: 12px; }"
        "h1, h2, h3, h4, h5, h6 { font-weight: bold; margin-top: 24px; margin-bottom: 12px; }"
        "h1 { font-size: 24px; } h2 { font-size: 20px; } h3 { font-size: 17px; }"
        "h4, h5, h6 { font-size: 14px; }"
        "ul, ol { margin-left: 28px; -qt-list-indent: 0; } li { margin-bottom: 4px; }"
        "table { border-collapse: collapse; border: 1px solid #cbd5e1; } td, th { padding: 6px 10px; border: 1px solid #cbd5e1; }"
        "th { background-color: #f1f5f9; }"
        "blockquote { margin-left: 16px; border-left: 3px solid #cbd5e1; }"));
    doc.setHtml(html);
    // Line heights: 1.7 for text, 1.3 for headings.
    QTextCursor cursor(&doc);
    cursor.beginEditBlock(); // one layout pass for all of them
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // Starts from the block's present format because setBlockFormat replaces all of it; a
        // fresh format would lose the margins and heading level set by the HTML.
        QTextBlockFormat f = b.blockFormat();
        f.setLineHeight(f.headingLevel() > 0 ? 130 : 170, QTextBlockFormat::ProportionalHeight);
        cursor.setPosition(b.position());
        cursor.setBlockFormat(f);
    }
    cursor.endEditBlock();
}

// Fills greedily and never divides a piece. With a fill of 100, heights 60, 30 and 20 give a page
// of 90 and a second page of 20. A piece taller than the fill is still placed whole. There is at
// least one page, even without pieces.
QList<WordPage> fillPages(const QList<int> &heights, const QList<qint64> &textLengths, int fill)
{
    QList<WordPage> pages;
    qint64 offset = 0;
    for (int i = 0; i < heights.size(); ++i) {
        if (pages.isEmpty() || (pages.last().height > 0 && pages.last().height + heights[i] > fill))
            pages.append({i, 0, 0, offset});
        WordPage &page = pages.last();
        ++page.pieceCount;
        page.height += heights[i];
        offset += textLengths.value(i);
    }
    if (pages.isEmpty())
        pages.append({0, 0, 0, 0});
    return pages;
}

// Cancellation and time are checked between pieces, so a piece already being laid out runs to its
// end. On either stop no partial layout is returned, only the error.
WordLayoutResult layoutWordDocument(const QString &html, const WordLayoutBudget &budget)
{
    QElapsedTimer clock;
    clock.start();
    WordLayout layout;
    layout.pieces = splitPieces(html);
    RichTextDocument doc;
    for (const QString &piece : layout.pieces) {
        if (budget.cancelled && budget.cancelled->load())
            return {std::nullopt, QStringLiteral("Cancelled.")};
        if (std::chrono::milliseconds(clock.elapsed()) >= budget.time)
            return {std::nullopt, QStringLiteral("The document takes too long to lay out.")};
        setWordContent(doc, piece);
        // Rounded up so that the whole-number heights summed by fillPages do not understate the
        // space needed.
        layout.heights << int(std::ceil(doc.size().height()));
        const QString text = htmlTextContent(piece);
        layout.textLengths << text.size();
        layout.text += text;
    }
    layout.pages = fillPages(layout.heights, layout.textLengths);
    return {std::move(layout), {}};
}

// Takes the last page starting at or before the offset, so among pages with the same start the
// later one wins. An offset past the end gives the last page, and a negative one gives page 0.
int pageOfOffset(const QList<WordPage> &pages, qint64 offset)
{
    int found = 0;
    for (int i = 0; i < pages.size(); ++i)
        if (pages[i].start <= offset)
            found = i;
    return found;
}

// Walks both sequences once with two indices that only move forward. For the text "a", two spaces,
// "b" against a layout of "a b", the first space pairs with position 1, the second space is mapped
// to position 2 without advancing the layout, and "b" at offset 3 also gets position 2.
TextMap mapText(const QTextDocument &doc, const QString &text)
{
    const int count = doc.characterCount();
    TextMap map;
    map.positionToOffset.assign(size_t(count) + 1, int(text.size()));
    map.offsetToPosition.assign(size_t(text.size()) + 1, std::max(0, count - 1));
    int q = 0, d = 0;
    while (q < count && d < text.size()) {
        const QChar qc = doc.characterAt(q);
        const QChar dc = text[d];
        // Any two whitespace characters count as equal, so a no-break space or a paragraph
        // separator can pair with a plain space.
        const bool same = qc == dc || (qc.isSpace() && dc.isSpace());
        if (same) {
            map.positionToOffset[size_t(q)] = d;
            map.offsetToPosition[size_t(d)] = q;
            ++q;
            ++d;
        } else if (isSkippedInLayout(qc) || (qc.isSpace() && !dc.isSpace())) {
            map.positionToOffset[size_t(q)] = d;
            ++q;
        } else if (dc.isSpace()) {
            map.offsetToPosition[size_t(d)] = q; // whitespace the layout folded away
            ++d;
        } else {
            // Two different visible characters are taken as a pair, so one mismatch does not shift
            // everything after it.
            map.positionToOffset[size_t(q)] = d;
            map.offsetToPosition[size_t(d)] = q;
            ++q;
            ++d;
        }
    }
    for (; q < count; ++q)
        map.positionToOffset[size_t(q)] = d;
    for (; d < text.size(); ++d)
        map.offsetToPosition[size_t(d)] = std::max(0, count - 1);
    // The end of the text is a valid offset too; q has reached count by now, so it maps to the
    // last position, count - 1.
    map.offsetToPosition[size_t(text.size())] = std::max(0, std::min(q, count - 1));
    return map;
}

} // namespace bc::media
