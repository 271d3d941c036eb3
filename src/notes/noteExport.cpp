/*
 * Turns stored note pages into a Word package or a printable HTML page and hands the bytes to a
 * save callback. The page's JSON text is parsed into a node tree, which WordWriter flattens into a
 * run of Word paragraphs and writeHtml maps onto nested tags. The Word body is then placed among
 * the fixed package parts and zipped in memory by libzip. The three coroutines at the end read the
 * clock first, build the bytes through media::offThread, and call the save callback once the
 * result is back. A cancelled save gives false, while a failure to build, write or open throws
 * Error.
 */
#include "notes/noteExport.h"

#include "core/appFiles.h"
#include "core/clock.h"
#include "core/error.h"
#include "media/offThread.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSaveFile>
#include <QSet>

#include <algorithm>

#include <zip.h>

namespace bc::notes {

namespace {

// Documents nested deeper than this are not followed further (a stored document never is; a hostile
// one must not exhaust the stack).
constexpr int kMaxDepth = 256;

// 1980-01-01 00:00, the earliest time a ZIP entry can carry: every package of one body is the same.
constexpr zip_uint16_t kEntryDosTime = 0;
// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day from bit 0, so
// year 0, month 1, day 1 is 32 + 1 = 33.
constexpr zip_uint16_t kEntryDosDate = (1 << 5) | 1;

// Judges a single UTF-16 unit. Surrogates (0xD800 to 0xDFFF) fall in the gap between the ranges
// and give false, so callers must recognise a valid pair before asking.
bool xmlChar(char16_t u)
{
    return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD);
}

// The text without the characters XML 1.0 forbids: controls other than tab, line feed and carriage
// return, U+FFFE and U+FFFF, and surrogates that are not part of a pair.
QString xmlSafe(const QString &text)
{
    // The first loop only looks for a unit that has to go. Text that needs no change is returned
    // as it is, without building a second string.
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            // Steps over the low half, so that the next round does not take it for a lone
            // surrogate.
            ++i;
            continue;
        }
        if (c.isSurrogate() || !xmlChar(c.unicode()))
            break;
    }
    if (i == n)
        return text;
    // Everything before i has already passed, so it is taken over whole and filtering starts at
    // the first bad unit.
    QString out = text.left(i);
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (!c.isSurrogate() && xmlChar(c.unicode())) {
            out += c;
        }
    }
    return out;
}

// The text escaped for XML (quotes too when asked), without the characters XML 1.0 forbids; one pass.
QString escaped(const QString &text, bool quotes)
{
    QString out;
    // An eighth more than the input leaves room for some entities. It is a guess to save
    // reallocations, not a limit.
    out.reserve(text.size() + text.size() / 8);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        // The continue belongs to the for loop, not the switch: the entity replaces the character
        // and the copying below is skipped.
        case u'&': out += QLatin1String("&amp;"); continue;
        case u'<': out += QLatin1String("&lt;"); continue;
        case u'>': out += QLatin1String("&gt;"); continue;
        case u'"':
            // In element text a quote needs no escaping, so without quotes it leaves the switch
            // and is copied below like other characters.
            if (quotes) {
                out += QLatin1String("&quot;");
                continue;
            }
            break;
        default: break;
        }
        if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (!c.isSurrogate() && xmlChar(c.unicode())) {
            out += c;
        }
    }
    return out;
}

// Text for an XML element or attribute of the Word package.
QString xmlText(const QString &text) { return escaped(text, true); }

// Text for the print page.
QString htmlText(const QString &text) { return escaped(text, false); }

// A missing or non-string type gives an empty string, which matches no known node and so ends in
// the fallback branches of the writers.
QString typeOf(const QJsonObject &node) { return node.value(QLatin1String("type")).toString(); }
QJsonArray contentOf(const QJsonObject &node) { return node.value(QLatin1String("content")).toArray(); }

// Accepts a mark as an object, {"type": "bold"}, or as the bare string "bold". The stored order is
// kept, which decides how the HTML tags nest.
QStringList markTypes(const QJsonObject &textNode)
{
    QStringList types;
    const QJsonValue marks = textNode.value(QLatin1String("marks"));
    if (!marks.isArray())
        return types;
    for (const QJsonValue &m : marks.toArray())
        types << (m.isObject() ? typeOf(m.toObject()) : m.toString());
    return types;
}

// Trimming serves only the test: a title of nothing but spaces becomes "Untitled", while " Plan "
// keeps its spaces.
QString pageTitle(const QString &title) { return title.trimmed().isEmpty() ? QStringLiteral("Untitled") : title; }

QString exportedLine(qint64 ms)
{
    // The day is taken in the machine's time zone, so one instant can give different dates on two
    // machines.
    const QDate date = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
    const QLocale locale;
    // The locale's short date, with the year written in full.
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // "M/d/yy" becomes "M/d/yyyy". A format that already has four letters must be left alone,
    // since replacing both its "yy" pairs would give eight.
    if (!format.contains(QLatin1String("yyyy")))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return QStringLiteral("Exported ") + locale.toString(date, format);
}

// Keeps ASCII letters and digits and turns each run of other characters into one underscore: "My
// page: 1" gives "My_page_1". The result is not empty, because pageTitle never returns an empty
// title.
QString fileStem(const QString &title)
{
    QString stem;
    bool inRun = false;
    for (const QChar c : pageTitle(title)) {
        const char16_t u = c.unicode();
        const bool keep = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        if (keep)
            stem += c;
        else if (!inRun)
            stem += u'_';
        // Set after the test above, so only the first character of a dropped run writes an
        // underscore.
        inRun = !keep;
    }
    return stem;
}

// ---- Word body ----

const QString kEmptyRun = QStringLiteral("<w:r><w:t></w:t></w:r>");

// Without xml:space="preserve" Word may drop spaces at the ends of the element, and words would
// join where one formatted run meets the next.
QString textElement(const QString &text) { return QStringLiteral("<w:t xml:space=\"preserve\">") + xmlText(text) + QStringLiteral("</w:t>"); }

// A paragraph of one formatted run (titles and headings).
QString styledParagraph(const QString &pPr, const QString &rPr, const QString &text)
{
    // pPr and rPr go in as ready markup and must already be valid XML; only text is escaped. User
    // input belongs in text alone.
    return QStringLiteral("<w:p><w:pPr>") + pPr + QStringLiteral("</w:pPr><w:r><w:rPr>") + rPr + QStringLiteral("</w:rPr>") +
           textElement(text) + QStringLiteral("</w:r></w:p>");
}

QString textRun(const QJsonObject &node)
{
    const QString text = node.value(QLatin1String("text")).toString();
    const QStringList marks = markTypes(node);
    // Written in the order Word's schema requires, whatever the order of the marks.
    QString rPr;
    // The bCs and iCs elements carry the same look over to complex scripts such as Arabic, which
    // Word formats separately.
    if (marks.contains(QLatin1String("bold")))
        rPr += QStringLiteral("<w:b/><w:bCs/>");
    if (marks.contains(QLatin1String("italic")))
        rPr += QStringLiteral("<w:i/><w:iCs/>");
    if (marks.contains(QLatin1String("strike")))
        rPr += QStringLiteral("<w:strike/>");
    QString run = QStringLiteral("<w:r>");
    // An unmarked text gets no property element. Marks other than the three above leave the text
    // in place without formatting.
    if (!rPr.isEmpty())
        run += QStringLiteral("<w:rPr>") + rPr + QStringLiteral("</w:rPr>");
    return run + textElement(text) + QStringLiteral("</w:r>");
}

// These are the node types that cannot stand in a Word body on their own; WordWriter::blocks
// gathers them into a paragraph.
bool isInline(const QString &type) { return type == QLatin1String("text") || type == QLatin1String("hardBreak"); }

// Appends the text nodes below a node in document order and ignores their marks, because a heading
// is written as one run with a single format.
void collectText(const QJsonObject &node, QString &out, int depth)
{
    if (depth > kMaxDepth)
        return;
    if (typeOf(node) == QLatin1String("text"))
        out += node.value(QLatin1String("text")).toString();
    for (const QJsonValue &child : contentOf(node))
        collectText(child.toObject(), out, depth + 1);
}

// Writes the node tree as a flat sequence of paragraphs appended to out. Word paragraphs cannot
// contain one another, so containers and nested lists become siblings in reading order. The depth
// handed down grows with the nesting and stops the recursion past kMaxDepth.
class WordWriter {
public:
    QString out;

    void blocks(const QJsonArray &nodes, int depth)
    {
        if (depth > kMaxDepth)
            return;
        // Text met where a paragraph belongs is gathered into one, so the body stays valid.
        QJsonArray loose;
        for (const QJsonValue &v : nodes) {
            const QJsonObject node = v.toObject();
            if (isInline(typeOf(node))) {
                loose.append(node);
                continue;
            }
            // The gathered text came before this block, so it has to be written first to keep the
            // reading order.
            flushLoose(loose, depth);
            block(node, depth);
        }
        // Text after the last block has no following block to trigger the flush.
        flushLoose(loose, depth);
    }

private:
    void flushLoose(QJsonArray &loose, int depth)
    {
        // Called before each block, mostly with nothing gathered; without this return an empty
        // paragraph would precede those blocks.
        if (loose.isEmpty())
            return;
        paragraph(QStringLiteral("<w:spacing w:after=\"60\"/>"), loose, depth);
        // Emptied for the next stretch of inline nodes, otherwise the same text would be written
        // again at the next flush.
        loose = QJsonArray();
    }

    // Appends runs to target rather than to out, so the caller can tell whether anything came of
    // the nodes. A node that is neither text nor a break is looked through and its inner text is
    // kept.
    void runs(const QJsonArray &nodes, QString &target, int depth)
    {
        if (depth > kMaxDepth)
            return;
        for (const QJsonValue &v : nodes) {
            const QJsonObject node = v.toObject();
            const QString type = typeOf(node);
            if (type == QLatin1String("text"))
                target += textRun(node);
            else if (type == QLatin1String("hardBreak"))
                target += QStringLiteral("<w:r><w:br/></w:r>");
            else
                runs(contentOf(node), target, depth + 1);
        }
    }

    void paragraph(const QString &pPr, const QJsonArray &inlineNodes, int depth)
    {
        // The runs are gathered apart first: if there are none, kEmptyRun takes their place and
        // the blank paragraph stays in the document.
        QString r;
        runs(inlineNodes, r, depth + 1);
        out += QStringLiteral("<w:p><w:pPr>") + pPr + QStringLiteral("</w:pPr>") + (r.isEmpty() ? kEmptyRun : r) +
               QStringLiteral("</w:p>");
    }

    // numId must be one that the numbering part in docxEntries defines: 1 for bullets, 2 for
    // numbers. Level 0 is the one level defined there, so nested lists use it too.
    void list(const QJsonObject &node, int numId, int depth)
    {
        const QString pPr = QStringLiteral("<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"%1\"/></w:numPr>"
                                           "<w:spacing w:after=\"60\"/>")
                                .arg(numId);
        for (const QJsonValue &v : contentOf(node)) {
            // A copy of the item's content, from which the first paragraph is taken so that the
            // rest can go through blocks.
            QJsonArray itemContent = contentOf(v.toObject());
            QJsonArray first;
            // The leading paragraph carries the bullet or number. For an item of a paragraph "A"
            // and an inner list, "A" is written as the list line and the inner list follows. If
            // the item starts with something else, first stays empty and the marker stands on an
            // empty line.
            if (!itemContent.isEmpty() && typeOf(itemContent.first().toObject()) == QLatin1String("paragraph")) {
                first = contentOf(itemContent.first().toObject());
                itemContent.removeFirst();
            }
            paragraph(pPr, first, depth + 1);
            blocks(itemContent, depth + 2);
        }
    }

    // Picks the Word form for one block node and appends it to out. The caller has already sorted
    // out inline nodes.
    void block(const QJsonObject &node, int depth)
    {
        const QString type = typeOf(node);
        if (type == QLatin1String("paragraph")) {
            paragraph(QStringLiteral("<w:spacing w:after=\"60\"/>"), contentOf(node), depth);
        } else if (type == QLatin1String("heading")) {
            const int level = node.value(QLatin1String("attrs")).toObject().value(QLatin1String("level")).toInt(1);
            // Word counts font sizes in half points, so these are 18, 14 and 12 points; level 3
            // and anything else unlisted share the last.
            const int size = level == 1 ? 36 : level == 2 ? 28 : 24;
            QString text;
            collectText(node, text, depth);
            out += styledParagraph(QStringLiteral("<w:spacing w:after=\"80\"/>"),
                                   QStringLiteral("<w:b/><w:sz w:val=\"%1\"/>").arg(size), text);
        } else if (type == QLatin1String("bulletList")) {
            list(node, 1, depth);
        } else if (type == QLatin1String("orderedList")) {
            list(node, 2, depth);
        } else if (type == QLatin1String("horizontalRule")) {
            // The rule is drawn as the lower border of a paragraph without text.
            out += QStringLiteral("<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" "
                                  "w:color=\"CCCCCC\"/></w:pBdr></w:pPr></w:p>");
        } else {
            // A node without a form of its own, such as a blockquote, gives way to its children.
            // Text directly inside it is gathered into a paragraph by blocks.
            blocks(contentOf(node), depth + 1);
        }
    }
};

// ---- HTML body ----

void writeHtml(const QJsonObject &node, QString &out, int depth);

// Takes turns with writeHtml down the tree. The depth is raised and checked here alone, so
// writeHtml must reach children through this function.
void writeHtmlChildren(const QJsonObject &node, QString &out, int depth)
{
    if (depth > kMaxDepth)
        return;
    for (const QJsonValue &child : contentOf(node))
        writeHtml(child.toObject(), out, depth + 1);
}

void writeHtml(const QJsonObject &node, QString &out, int depth)
{
    const QString type = typeOf(node);
    // Writes straight into out, with the children between the tags. The tag goes in unescaped, so
    // it must be a fixed name and not document text.
    auto wrapped = [&](const QString &tag) {
        out += u'<' + tag + u'>';
        writeHtmlChildren(node, out, depth);
        out += QStringLiteral("</") + tag + u'>';
    };
    if (type == QLatin1String("text")) {
        QString s = htmlText(node.value(QLatin1String("text")).toString());
        // Each mark wraps what is there so far, so the first one ends up innermost: bold then
        // italic around x gives <em><strong>x</strong></em>. The text is escaped before the loop,
        // which leaves these tags intact.
        for (const QString &mark : markTypes(node)) {
            const QString tag = mark == QLatin1String("bold")     ? QStringLiteral("strong")
                                : mark == QLatin1String("italic") ? QStringLiteral("em")
                                : mark == QLatin1String("strike") ? QStringLiteral("s")
                                                                  : QString();
            // Marks without a tag here are passed over and the text is kept.
            if (!tag.isEmpty())
                s = u'<' + tag + u'>' + s + QStringLiteral("</") + tag + u'>';
        }
        out += s;
    } else if (type == QLatin1String("paragraph")) {
        // Collected apart to see whether it is empty. A paragraph without content would collapse
        // in a browser, so a non-breaking space holds the blank line open.
        QString inner;
        writeHtmlChildren(node, inner, depth);
        out += QStringLiteral("<p>") + (inner.isEmpty() ? QStringLiteral("&nbsp;") : inner) + QStringLiteral("</p>");
    } else if (type == QLatin1String("heading")) {
        // HTML has h1 to h6 only, so a stored level of 0 becomes 1 and 9 becomes 6. A missing
        // level counts as 1.
        const int level = std::clamp(node.value(QLatin1String("attrs")).toObject().value(QLatin1String("level")).toInt(1), 1, 6);
        wrapped(QStringLiteral("h%1").arg(level));
    } else if (type == QLatin1String("bulletList")) {
        wrapped(QStringLiteral("ul"));
    } else if (type == QLatin1String("orderedList")) {
        wrapped(QStringLiteral("ol"));
    } else if (type == QLatin1String("listItem")) {
        wrapped(QStringLiteral("li"));
    } else if (type == QLatin1String("horizontalRule")) {
        out += QStringLiteral("<hr>");
    } else if (type == QLatin1String("hardBreak")) {
        out += QStringLiteral("<br>");
    } else {
        // A node without a tag here adds no markup but lets its children through, so its text is
        // not lost.
        writeHtmlChildren(node, out, depth);
    }
}

const char kPrintStyle[] =
    "body { font-family: system-ui, Arial, sans-serif; font-size: 13px; line-height: 1.7; color: #111; margin: 0; "
    "padding: 24px 40px; }\n"
    ".section-title { font-size: 18px; font-weight: 800; color: #d97706; border-bottom: 3px solid #f59e0b; }\n"
    ".page-title { font-size: 15px; font-weight: bold; color: #1e293b; }\n"
    ".page-body { margin-left: 12px; padding-left: 12px; border-left: 3px solid #f3f4f6; }\n"
    "h1 { font-size: 1.5em; }\n"
    "h2 { font-size: 1.25em; }\n"
    "h3 { font-size: 1.1em; }\n"
    "ul, ol { padding-left: 1.4em; }\n"
    "li { margin: 2px 0; }\n"
    "hr { border: none; border-top: 1px solid #e5e7eb; }\n"
    "p { margin: 4px 0; }\n"
    "@media print { body { padding: 0.5in; } }\n";

// ---- Package ----

const QString kXmlDeclaration = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
// The styles and numbering parts bind the w prefix to this address. documentPart spells the same
// one out, and the two must agree.
const QString kWordNs = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");

// Wraps the body in Word's document element. The prefixes listed in mc:Ignorable must stay
// declared among the namespaces, or the part is invalid. The body is markup already, so it is
// filtered by xmlSafe and not escaped. The section properties must come last in the body; their
// margins are in twentieths of a point, so 1440 is one inch.
QString documentPart(const QString &body)
{
    return kXmlDeclaration +
           QStringLiteral(
               "<w:document"
               " xmlns:wpc=\"http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas\""
               " xmlns:mo=\"http://schemas.microsoft.com/office/mac/office/2008/main\""
               " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
               " xmlns:mv=\"urn:schemas-microsoft-com:mac:vml\""
               " xmlns:o=\"urn:schemas-microsoft-com:office:office\""
               " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
               " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
               " xmlns:v=\"urn:schemas-microsoft-com:vml\""
               " xmlns:wp14=\"http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing\""
               " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
               " xmlns:w10=\"urn:schemas-microsoft-com:office:word\""
               " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
               " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\""
               " xmlns:wpg=\"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup\""
               " xmlns:wpi=\"http://schemas.microsoft.com/office/word/2010/wordprocessingInk\""
               " xmlns:wne=\"http://schemas.microsoft.com/office/word/2006/wordml\""
               " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
               " mc:Ignorable=\"mv mo w14 wp14\"><w:body>") +
           xmlSafe(body) +
           QStringLiteral("<w:sectPr><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
                          "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>");
}

// For a numbered list, text holds Word's own placeholder "%1.". It has to be filled in last,
// because a later arg() would take that %1 for its own. The text is indented 720 twentieths of a
// point (half an inch) and the marker hangs 360 to its left.
QString numberingLevel(int abstractId, const QString &format, const QString &text)
{
    return QStringLiteral("<w:abstractNum w:abstractNumId=\"%1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
                          "<w:numFmt w:val=\"%2\"/><w:lvlText w:val=\"%3\"/><w:lvlJc w:val=\"left\"/>"
                          "<w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>")
        .arg(abstractId)
        .arg(format, text);
}

// Reads the whole of a source that libzip has written.
QByteArray sourceBytes(zip_source_t *source)
{
    // The source stays the caller's: it is opened and closed here but not freed, also when this
    // throws.
    if (zip_source_open(source) != 0)
        throw Error(QStringLiteral("Could not read the Word document: %1")
                        .arg(QString::fromUtf8(zip_error_strerror(zip_source_error(source)))));
    QByteArray out;
    // The size is found by moving to the end and asking for the position; the source must then be
    // wound back before reading.
    bool ok = zip_source_seek(source, 0, SEEK_END) == 0;
    const zip_int64_t size = ok ? zip_source_tell(source) : -1;
    ok = ok && size >= 0 && zip_source_seek(source, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(qsizetype(size));
        qsizetype got = 0;
        while (got < out.size()) {
            // One read may return fewer bytes than asked for, so it repeats from where the last
            // one stopped. An error or an early end leaves the loop, and the length check below
            // turns it into a failure.
            const zip_int64_t n = zip_source_read(source, out.data() + got, zip_uint64_t(out.size() - got));
            if (n <= 0)
                break;
            got += qsizetype(n);
        }
        ok = got == out.size();
    }
    // Closed before the result is judged, so the failing path closes it too.
    zip_source_close(source);
    if (!ok)
        throw Error(QStringLiteral("Could not read the Word document back from memory"));
    return out;
}

} // namespace

// Content that is not JSON, or whose top level is not an object, gives an empty object. The
// exports then show the page's title without a body and do not fail.
QJsonObject noteDocFromContent(const QString &content)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

QString noteDocToWordml(const QJsonObject &document)
{
    WordWriter writer;
    // Starts with the children of the top node, whose own type is not looked at.
    writer.blocks(contentOf(document), 0);
    return writer.out;
}

QString noteDocToHtml(const QJsonObject &document)
{
    QString out;
    writeHtmlChildren(document, out, 0);
    return out;
}

QString noteDocxFileName(const QString &title) { return fileStem(title) + QStringLiteral(".docx"); }
// printNotePage replaces this ending with .html, since what it writes is a web page.
QString notePrintFileName(const QString &title) { return fileStem(title) + QStringLiteral(".pdf"); }

QString notesBodyWordml(const QList<db::NoteSection> &sections, const QList<db::NotePage> &pages, qint64 exportedAtMs)
{
    // Sizes are in half points here as well: the title is 24 points, section names 18 and page
    // titles 14.
    QString body = styledParagraph(QStringLiteral("<w:spacing w:after=\"60\"/>"),
                                   QStringLiteral("<w:b/><w:color w:val=\"92400E\"/><w:sz w:val=\"48\"/>"),
                                   QStringLiteral("Notes"));
    body += styledParagraph(QStringLiteral("<w:spacing w:after=\"240\"/>"),
                            QStringLiteral("<w:color w:val=\"94A3B8\"/><w:sz w:val=\"20\"/>"), exportedLine(exportedAtMs));
    // Holds pointers into pages, which must therefore stay unchanged while the body is built.
    // Within a section the pages keep the order of that list.
    QHash<QString, QList<const db::NotePage *>> bySection;
    for (const db::NotePage &page : pages)
        bySection[page.section_id].append(&page);
    QSet<QString> written;
    for (const db::NoteSection &section : sections) {
        // The order of sections sets the order of the export. A section without pages gets no
        // heading, and a page whose section is not in the list is not written.
        const auto found = bySection.constFind(section.id);
        // A section given twice is written once.
        if (found == bySection.cend() || written.contains(section.id))
            continue;
        written.insert(section.id);
        // The border must come before the spacing, as Word's schema fixes the order of paragraph
        // properties.
        body += styledParagraph(QStringLiteral("<w:pBdr><w:bottom w:val=\"single\" w:sz=\"8\" w:space=\"1\" "
                                               "w:color=\"F59E0B\"/></w:pBdr><w:spacing w:before=\"240\" w:after=\"120\"/>"),
                                QStringLiteral("<w:b/><w:color w:val=\"D97706\"/><w:sz w:val=\"36\"/>"), section.name);
        for (const db::NotePage *page : *found) {
            body += styledParagraph(QStringLiteral("<w:spacing w:before=\"160\" w:after=\"60\"/>"),
                                    QStringLiteral("<w:b/><w:sz w:val=\"28\"/>"), pageTitle(page->title));
            body += noteDocToWordml(noteDocFromContent(page->content));
        }
    }
    return body;
}

// The body for a single page: its title stands at the top in place of "Notes", and no section
// heading is written.
QString notePageBodyWordml(const db::NotePage &page, qint64 exportedAtMs)
{
    return styledParagraph(QStringLiteral("<w:spacing w:after=\"60\"/>"),
                           QStringLiteral("<w:b/><w:color w:val=\"92400E\"/><w:sz w:val=\"44\"/>"), pageTitle(page.title)) +
           styledParagraph(QStringLiteral("<w:spacing w:after=\"240\"/>"),
                           QStringLiteral("<w:color w:val=\"94A3B8\"/><w:sz w:val=\"20\"/>"), exportedLine(exportedAtMs)) +
           noteDocToWordml(noteDocFromContent(page.content));
}

QString notePrintHtml(const db::NotePage &page, qint64 exportedAtMs)
{
    // Title and date go in as element text, where htmlText is enough; it leaves quotes alone, so
    // it would not do inside an attribute. The inline style on the page-body div overrides the
    // indent and side line that kPrintStyle gives that class.
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<style>\n") +
           QLatin1String(kPrintStyle) + QStringLiteral("</style></head>\n<body>\n") +
           QStringLiteral("<h1 style=\"color: #92400e; font-size: 22px; margin-bottom: 4px;\">") + htmlText(pageTitle(page.title)) +
           QStringLiteral("</h1>\n<div style=\"font-size: 11px; color: #94a3b8; margin-bottom: 24px;\">") +
           htmlText(exportedLine(exportedAtMs)) +
           QStringLiteral("</div>\n<div class=\"page-body\" style=\"margin-left: 0; padding-left: 0; border-left: none;\">") +
           noteDocToHtml(noteDocFromContent(page.content)) + QStringLiteral("</div>\n</body></html>\n");
}

// Gives the package's parts in the order they are zipped. The names are tied together: each
// Override needs an entry of the same path without the leading slash, and relationship targets are
// relative to the folder of the part they belong to. A renamed part has to change in all these
// places.
QList<DocxEntry> docxEntries(const QString &bodyXml)
{
    const QString contentTypes =
        kXmlDeclaration +
        QStringLiteral(
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
            "<Override PartName=\"/word/styles.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
            "<Override PartName=\"/word/numbering.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
            "</Types>");
    const QString rels =
        kXmlDeclaration +
        QStringLiteral("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                       "Target=\"word/document.xml\"/></Relationships>");
    const QString documentRels =
        kXmlDeclaration +
        QStringLiteral("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                       "Target=\"styles.xml\"/>"
                       "<Relationship Id=\"rId2\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
                       "Target=\"numbering.xml\"/></Relationships>");
    // The default text size of 24 half points is 12 points and applies to runs that set no size of
    // their own.
    const QString styles = kXmlDeclaration + QStringLiteral("<w:styles xmlns:w=\"") + kWordNs +
                           QStringLiteral("\"><w:docDefaults><w:rPrDefault><w:rPr>"
                                          "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/><w:sz w:val=\"24\"/>"
                                          "</w:rPr></w:rPrDefault></w:docDefaults></w:styles>");
    // The abstract definitions must precede the num elements that refer to them. List number 1
    // leads to definition 0 (bullets) and 2 to definition 1 (decimal), which are the numbers
    // WordWriter::block passes to list.
    const QString numbering = kXmlDeclaration + QStringLiteral("<w:numbering xmlns:w=\"") + kWordNs + QStringLiteral("\">") +
                              numberingLevel(0, QStringLiteral("bullet"), QStringLiteral("\u2022")) +
                              numberingLevel(1, QStringLiteral("decimal"), QStringLiteral("%1.")) +
                              QStringLiteral("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                                             "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>");
    return {
        {QStringLiteral("[Content_Types].xml"), contentTypes.toUtf8()},
        {QStringLiteral("_rels/.rels"), rels.toUtf8()},
        {QStringLiteral("word/document.xml"), documentPart(bodyXml).toUtf8()},
        {QStringLiteral("word/_rels/document.xml.rels"), documentRels.toUtf8()},
        {QStringLiteral("word/styles.xml"), styles.toUtf8()},
        {QStringLiteral("word/numbering.xml"), numbering.toUtf8()},
    };
}

QByteArray buildDocxPackage(const QString &bodyXml)
{
    // The entries' bytes stay alive here until the archive is closed: libzip reads them only then.
    const QList<DocxEntry> entries = docxEntries(bodyXml);

    zip_error_t error;
    zip_error_init(&error);
    // An empty buffer that libzip grows as it writes, so the package is built without a temporary
    // file.
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    if (!archive) {
        // Copied into a QString before zip_error_fini, which may release the text it comes from.
        const QString why = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        // When opening fails the archive has not taken over the source, so it is still ours to
        // free.
        if (target)
            zip_source_free(target);
        throw Error(QStringLiteral("Could not start the Word document: %1").arg(why));
    }
    zip_error_fini(&error);
    // Kept past zip_close, which would otherwise free it with the archive.
    zip_source_keep(target);

    // Does not return: it throws after clean-up, so the code after a call may rely on success. The
    // message is read first because it belongs to the archive that zip_discard frees. The source
    // needs its own free for the reference kept above.
    auto fail = [&](const QString &what) {
        const QString why = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        zip_source_free(target);
        throw Error(QStringLiteral("Could not write the Word document (%1): %2").arg(what, why));
    };
    for (const DocxEntry &entry : entries) {
        // The last argument, 0, tells libzip not to free the bytes; they remain owned by entries.
        zip_source_t *data = zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
        if (!data)
            fail(entry.name);
        const zip_int64_t index = zip_file_add(archive, entry.name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes over the data source only when it succeeds. Freeing it after a
            // success would release it twice.
            zip_source_free(data);
            fail(entry.name);
        }
        const auto i = zip_uint64_t(index);
        // Stored uncompressed, with a fixed time and fixed attributes, so the bytes do not depend
        // on the compressor, the clock or the platform.
        if (zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_dostime(archive, i, kEntryDosTime, kEntryDosDate, 0) != 0 ||
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0) != 0)
            fail(entry.name);
    }
    // This is where the package is really written. On failure zip_close leaves the archive open,
    // so fail can still read its error and discard it.
    if (zip_close(archive) != 0)
        fail(QStringLiteral("closing"));

    QByteArray bytes;
    try {
        // The archive is gone by now and the kept reference is what holds the bytes. It must be
        // released whether or not reading them succeeds.
        bytes = sourceBytes(target);
    } catch (...) {
        zip_source_free(target);
        throw;
    }
    zip_source_free(target);
    return bytes;
}

SaveExportFile saveExportFileWithDialog()
{
    return [](const QString &suggestedName, const FileFilter &filter, const QByteArray &bytes) -> std::optional<QString> {
        const QString chosen = fileHost().saveFile(QStringLiteral("Save"), suggestedName, {filter});
        // An empty name means the dialog was cancelled. That is reported as no path, not as an
        // error.
        if (chosen.isEmpty())
            return std::nullopt;
        // The user chose this place, so it is written as chosen (not confined to the app data folder).
        QSaveFile f(chosen);
        // QSaveFile writes to a temporary file and puts it in place at commit, so a failed or
        // short write leaves an existing file of that name untouched.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
            throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(chosen).fileName(), f.errorString()));
        return chosen;
    };
}

OpenExportedFile openExportedFileWithSystem()
{
    return [](const QString &path) { fileHost().openExternal(path); };
}

bool saveDocxFile(const QByteArray &bytes, const QString &fileName, const SaveExportFile &save)
{
    // An unset callback is refused here, as calling an empty std::function would throw
    // std::bad_function_call with no message for the user.
    if (!save)
        throw Error(QStringLiteral("Saving is not available here"));
    return save(fileName, FileFilter{QStringLiteral("Word Document"), {QStringLiteral("docx")}}, bytes).has_value();
}

// The parameters are taken by value because the coroutine outlives the caller's expression;
// references could dangle once it is suspended.
QCoro::Task<bool> exportAllNotesDocx(QList<db::NoteSection> sections, QList<db::NotePage> pages, QString fileName,
                                     SaveExportFile save)
{
    // Read before the work is handed over, so the date in the document is that of the request.
    const qint64 now = clock().nowMs();
    QFuture<media::WorkerResult<QByteArray>> building =
        media::offThread([sections = std::move(sections), pages = std::move(pages), now] {
            // The lambda owns the lists by now: they were moved in, so the coroutine must not read
            // sections or pages after this.
            return buildDocxPackage(notesBodyWordml(sections, pages, now));
        });
    media::WorkerResult<QByteArray> built = co_await building;
    // A failure in the worker arrives as a result without a value and is thrown again here, before
    // anything is saved.
    if (!built.value)
        throw Error(built.error);
    co_return saveDocxFile(*built.value, fileName, save);
}

QCoro::Task<bool> exportNotePageDocx(db::NotePage page, QString fileName, SaveExportFile save)
{
    // The default name has to be made now, because page is moved into the worker below.
    if (fileName.isEmpty())
        fileName = noteDocxFileName(page.title);
    const qint64 now = clock().nowMs();
    QFuture<media::WorkerResult<QByteArray>> building =
        media::offThread([page = std::move(page), now] { return buildDocxPackage(notePageBodyWordml(page, now)); });
    media::WorkerResult<QByteArray> built = co_await building;
    if (!built.value)
        throw Error(built.error);
    co_return saveDocxFile(*built.value, fileName, save);
}

QCoro::Task<bool> printNotePage(db::NotePage page, QString fileName, SaveExportFile save, OpenExportedFile open)
{
    if (fileName.isEmpty())
        fileName = notePrintFileName(page.title);
    // The file holds HTML, so "Plan.pdf" is saved as "Plan.html"; four characters are cut, the
    // length of ".pdf". A name with another ending is kept as given.
    if (fileName.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        fileName = fileName.chopped(4) + QStringLiteral(".html");
    // Both callbacks are checked before the page is built, so no file is left behind when it could
    // not be opened afterwards.
    if (!save || !open)
        throw Error(QStringLiteral("Printing is not available here"));
    const qint64 now = clock().nowMs();
    QFuture<media::WorkerResult<QByteArray>> building =
        media::offThread([page = std::move(page), now] { return notePrintHtml(page, now).toUtf8(); });
    media::WorkerResult<QByteArray> built = co_await building;
    if (!built.value)
        throw Error(built.error);
    const std::optional<QString> path = save(fileName, FileFilter{QStringLiteral("HTML"), {QStringLiteral("html")}}, *built.value);
    // The user cancelled, so there is no file to open.
    if (!path)
        co_return false;
    // Saving has already succeeded at this point. A failure to open is logged and rethrown with
    // the file's name, so the user learns that the page is on disk.
    QString failure;
    try {
        open(*path);
    } catch (...) {
        logCaught(QStringLiteral("Notes print export failed"));
        failure = errorText(std::current_exception());
    }
    if (!failure.isEmpty())
        throw Error(QStringLiteral("The page was saved as %1 but could not be opened: %2").arg(QFileInfo(*path).fileName(), failure));
    co_return true;
}

} // namespace bc::notes
