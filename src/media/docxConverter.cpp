/*
 * Converts Word files to sanitised HTML. A .docx is opened as a zip in memory; its relations,
 * styles and numbering are read into lookup tables, then DocumentReader walks the main part once,
 * token by token, and yields a flat list of blocks that assembleDocx() joins, wrapping list items.
 * Limits on bytes, nesting, table weight and output size are checked on the way, and a breach
 * throws DocxFailure, which convertDocxToHtml() turns into an error text. The reading methods
 * share one XML stream, so each moves it on for its caller. A .doc takes a simpler path through
 * extracted text.
 */
#include "media/docxConverter.h"

#include "text/sanitizeHtml.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <zip.h>

#include <memory>

namespace bc::media {

namespace {

const QString kDocxNotWord = QStringLiteral("The file is not a Word document or is damaged.");
const QString kDocxTooLarge = QStringLiteral("The document is too large to open.");
const QString kDocxBadXml = QStringLiteral("The document's contents could not be read.");
const QString kDocxTooDeep = QStringLiteral("The document is nested too deeply to open.");
const QString kDocxTablesTooLarge = QStringLiteral("The document's tables are too large to open.");

// Thrown by the reading code in this namespace and caught in convertDocxToHtml(); the text is the
// message the caller gets.
struct DocxFailure {
    QString text;
};

// The package held in memory, every read within the limits.
class DocxPackage {
public:
    // libzip reads straight from bytes without copying or freeing them, so they must outlive this
    // object, as must limits, which is kept by reference.
    DocxPackage(const QByteArray &bytes, const DocxLimits &limits) : limits_(limits)
    {
        if (bytes.size() > limits.maxPackageBytes)
            throw DocxFailure{kDocxTooLarge};
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
        zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
        zip_error_fini(&error);
        // After a successful open the archive owns the source; only when the open fails is the
        // source still ours to free.
        if (!archive) {
            if (source)
                zip_source_free(source);
            throw DocxFailure{kDocxNotWord};
        }
        // Stored before the entry count is checked, so that the throw below still frees the
        // archive.
        archive_.reset(archive);
        if (zip_get_num_entries(archive, 0) > limits.maxEntries)
            throw DocxFailure{kDocxTooLarge};
    }

    // The entry's bytes; none when the package has no such entry.
    std::optional<QByteArray> read(const QString &name, qint64 maxBytes)
    {
        const zip_int64_t index = zip_name_locate(archive_.get(), name.toUtf8().constData(), 0);
        if (index < 0)
            return std::nullopt;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive_.get(), zip_uint64_t(index), 0, &st) != 0)
            throw DocxFailure{kDocxNotWord};
        const qint64 cap = std::min(maxBytes, limits_.maxEntryBytes);
        // The claimed sizes allow a refusal before anything is unpacked. The ratio is tested only
        // above 1 MiB: 50 MiB packed into 100 KiB is 512 to 1. The divisor is at least 1, so a
        // claimed packed size of 0 cannot divide by zero.
        if (st.valid & ZIP_STAT_SIZE) {
            const auto size = qint64(st.size);
            if (size > cap || read_ + size > limits_.maxTotalBytes)
                throw DocxFailure{kDocxTooLarge};
            if ((st.valid & ZIP_STAT_COMP_SIZE) && size > 1024 * 1024 &&
                size / std::max<qint64>(1, qint64(st.comp_size)) > limits_.maxRatio)
                throw DocxFailure{kDocxTooLarge};
        }
        zip_file_t *file = zip_fopen_index(archive_.get(), zip_uint64_t(index), 0);
        if (!file)
            throw DocxFailure{kDocxNotWord};
        // Closes the entry on every way out, the throws below included.
        const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
        // The sizes the entry claims are not trusted: reading stops at the limit whatever they say.
        QByteArray out;
        char buffer[64 * 1024];
        for (;;) {
            const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
            if (got < 0)
                throw DocxFailure{kDocxNotWord};
            if (got == 0)
                break;
            if (out.size() + got > cap || read_ + out.size() + got > limits_.maxTotalBytes)
                throw DocxFailure{kDocxTooLarge};
            out.append(buffer, qsizetype(got));
        }
        // Counted across all reads of the package, so a picture used twice counts twice.
        read_ += out.size();
        return out;
    }

private:
    struct Discard {
        void operator()(zip_t *z) const { zip_discard(z); }
    };
    const DocxLimits &limits_;
    std::unique_ptr<zip_t, Discard> archive_;
    qint64 read_ = 0;
};

QString docxEscaped(const QString &text) { return text.toHtmlEscaped(); }

// The attribute of the current element by its local name, whatever its prefix.
QString xmlAttr(const QXmlStreamReader &r, QLatin1String local)
{
    for (const QXmlStreamAttribute &a : r.attributes())
        if (a.name() == local)
            return a.value().toString();
    return {};
}

// A bare element without a val attribute switches the property on; only 0, false and none switch
// it off. The value none serves underline, whose val names a line style.
bool xmlOnOff(const QXmlStreamReader &r)
{
    const QString v = xmlAttr(r, QLatin1String("val"));
    return v.isEmpty() || (v != QLatin1String("0") && v != QLatin1String("false") && v != QLatin1String("none"));
}

// Reads the next token, refusing what a Word part never holds.
QXmlStreamReader::TokenType nextToken(QXmlStreamReader &r)
{
    const auto token = r.readNext();
    // Without a DTD no entity can be declared, so the built-in ones arrive as plain characters and
    // text cannot grow by expansion.
    if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
        throw DocxFailure{kDocxBadXml};
    return token;
}

// atEnd() is also true after an error, so the loops stop quietly on broken or cut-off XML; this
// check, made after the loop, is what turns that into a failure.
void checkXmlEnd(const QXmlStreamReader &r)
{
    if (r.hasError())
        throw DocxFailure{kDocxBadXml};
}

struct DocxRelation {
    QString target;
    bool external = false;
};

QHash<QString, DocxRelation> readRelations(const QByteArray &xml)
{
    QHash<QString, DocxRelation> out;
    QXmlStreamReader r(xml);
    while (!r.atEnd())
        if (nextToken(r) == QXmlStreamReader::StartElement && r.name() == QLatin1String("Relationship"))
            out.insert(xmlAttr(r, QLatin1String("Id")),
                       {xmlAttr(r, QLatin1String("Target")), xmlAttr(r, QLatin1String("TargetMode")) == QLatin1String("External")});
    checkXmlEnd(r);
    return out;
}

// styleId → heading level (1..6) of the styles named "heading N" or "Title".
QHash<QString, int> readHeadingStyles(const QByteArray &xml)
{
    QHash<QString, int> out;
    QXmlStreamReader r(xml);
    QString styleId;
    // A style is known by its name, not its id, since ids may be localised: a style with id
    // berschrift2 and name "heading 2" gives level 2. Headings 7 to 9 become 6, the lowest HTML
    // has.
    static const QRegularExpression heading(QStringLiteral("^heading\\s*([1-9])$"), QRegularExpression::CaseInsensitiveOption);
    while (!r.atEnd()) {
        if (nextToken(r) != QXmlStreamReader::StartElement)
            continue;
        if (r.name() == QLatin1String("style")) {
            styleId = xmlAttr(r, QLatin1String("styleId"));
        } else if (r.name() == QLatin1String("name") && !styleId.isEmpty()) {
            const QString name = xmlAttr(r, QLatin1String("val"));
            if (const auto m = heading.match(name); m.hasMatch())
                out.insert(styleId, std::min(6, m.captured(1).toInt()));
            else if (name.compare(QLatin1String("Title"), Qt::CaseInsensitive) == 0)
                out.insert(styleId, 1);
        }
    }
    checkXmlEnd(r);
    return out;
}

// numId → whether its first level is numbered (not bullets).
QHash<QString, bool> readNumbering(const QByteArray &xml)
{
    // The part defines list formats (abstractNum) and lists (num) that point to them. Both maps
    // are filled first and joined after the loop: list 3 pointing to format 7, whose level 0 is
    // decimal, makes 3 numbered. A format that is not found counts as bullets.
    QHash<QString, bool> abstractOrdered;
    QHash<QString, QString> numToAbstract;
    QXmlStreamReader r(xml);
    QString abstractId, numId, level;
    while (!r.atEnd()) {
        if (nextToken(r) != QXmlStreamReader::StartElement)
            continue;
        const auto name = r.name();
        if (name == QLatin1String("abstractNum")) {
            abstractId = xmlAttr(r, QLatin1String("abstractNumId"));
            // Each kind of element clears the other's id, so that a numFmt is taken only inside an
            // abstractNum and an abstractNumId only inside a num. A level override inside a num
            // thus leaves the shared format alone.
            numId.clear();
        } else if (name == QLatin1String("lvl")) {
            level = xmlAttr(r, QLatin1String("ilvl"));
        } else if (name == QLatin1String("numFmt") && level == QLatin1String("0") && !abstractId.isEmpty()) {
            abstractOrdered.insert(abstractId, xmlAttr(r, QLatin1String("val")) != QLatin1String("bullet"));
        } else if (name == QLatin1String("num")) {
            numId = xmlAttr(r, QLatin1String("numId"));
            abstractId.clear();
        } else if (name == QLatin1String("abstractNumId") && !numId.isEmpty()) {
            numToAbstract.insert(numId, xmlAttr(r, QLatin1String("val")));
        }
    }
    checkXmlEnd(r);
    QHash<QString, bool> out;
    for (auto it = numToAbstract.cbegin(); it != numToAbstract.cend(); ++it)
        out.insert(it.key(), abstractOrdered.value(it.value(), false));
    return out;
}

struct DocxBlock {
    QString html;     // the paragraph's inner HTML, or a whole table
    bool table = false;
    int heading = 0;  // 1..6
    QString numId;    // a list item's list
};

class DocumentReader {
public:
    DocumentReader(DocxPackage &package, const DocxLimits &limits, QXmlStreamReader &r) : pkg_(package), limits_(limits), r_(r) {}

    // To be filled before body(), which looks up links, pictures and headings while it reads. An
    // empty map is allowed: the lookups then find nothing. numbering is not used by the reader
    // itself but by assembleDocx().
    QHash<QString, DocxRelation> rels;
    QHash<QString, int> headings;
    QHash<QString, bool> numbering;

    QList<DocxBlock> body()
    {
        QList<DocxBlock> out;
        // Paragraphs and tables are taken wherever they appear, also inside wrapper elements,
        // because only the names of start elements are looked at.
        while (!r_.atEnd()) {
            if (next() != QXmlStreamReader::StartElement)
                continue;
            if (r_.name() == QLatin1String("p")) {
                out << paragraph();
            } else if (r_.name() == QLatin1String("tbl")) {
                // The table weight starts afresh for each top-level table; the document weight
                // runs on.
                tableWeight_ = 0;
                out << DocxBlock{table(1), true, 0, {}};
            }
        }
        checkXmlEnd(r_);
        return out;
    }

private:
    void grow(qsizetype by)
    {
        made_ += by;
        if (made_ > limits_.maxHtmlChars)
            throw DocxFailure{kDocxTooLarge};
    }

    // The next token; past the nesting limit the document is refused before anything recurses.
    QXmlStreamReader::TokenType next()
    {
        const auto token = nextToken(r_);
        // Depth counts the open elements, so the methods of this class must take tokens through
        // next() and not nextToken(), or starts and ends would no longer balance.
        if (token == QXmlStreamReader::StartElement && ++xmlDepth_ > limits_.maxXmlDepth)
            throw DocxFailure{kDocxTooDeep};
        if (token == QXmlStreamReader::EndElement)
            --xmlDepth_;
        return token;
    }

    // A cell at this table depth holding these characters and lines of its own (not of tables inside it).
    void weighCell(int depth, qsizetype chars, qsizetype lines)
    {
        // A cell costs 1, plus 1 for each full 64 characters with a line counting as 16, doubled
        // for each level below the top: 100 characters in 2 lines at depth 3 give (1 + 132 / 64)
        // << 2 = 12. Capping the shift at 32 keeps it valid for 64 bits.
        const qint64 weight = (1 + (qint64(chars) + 16 * qint64(lines)) / 64) << std::min(depth - 1, 32);
        tableWeight_ += weight;
        documentWeight_ += weight;
        if (tableWeight_ > limits_.maxTableWeight || documentWeight_ > limits_.maxDocumentTableWeight)
            throw DocxFailure{kDocxTablesTooLarge};
    }

    bool endOf(QLatin1String name) { return r_.isEndElement() && r_.name() == name; }

    // At a <p> start element; reads to its end.
    DocxBlock paragraph()
    {
        DocxBlock b;
        bool bold = false, italic = false, underline = false, strike = false, sup = false, sub = false;
        bool inRunProps = false, inText = false;
        // A count, not a flag, so that nested del elements end correctly; text, breaks and
        // pictures are skipped while it is above 0.
        int deleted = 0;
        QString linkOpen;
        while (!r_.atEnd()) {
            const auto token = next();
            if (token == QXmlStreamReader::EndElement) {
                const auto name = r_.name();
                if (name == QLatin1String("p"))
                    break;
                if (name == QLatin1String("rPr"))
                    inRunProps = false;
                else if (name == QLatin1String("t"))
                    inText = false;
                else if (name == QLatin1String("del"))
                    --deleted;
                else if (name == QLatin1String("hyperlink") && !linkOpen.isEmpty()) {
                    b.html += QStringLiteral("</a>");
                    linkOpen.clear();
                }
                continue;
            }
            if (token == QXmlStreamReader::Characters) {
                // Only characters inside a t element are text; this leaves out whitespace between
                // elements and field codes.
                if (inText && deleted == 0)
                    b.html += docxStyled(docxEscaped(r_.text().toString()), bold, italic, underline, strike, sup, sub);
                continue;
            }
            if (token != QXmlStreamReader::StartElement)
                continue;
            const auto name = r_.name();
            if (name == QLatin1String("pStyle")) {
                b.heading = headings.value(xmlAttr(r_, QLatin1String("val")), 0);
            } else if (name == QLatin1String("numId")) {
                const QString id = xmlAttr(r_, QLatin1String("val"));
                // In WordprocessingML the id 0 takes a paragraph out of a list.
                if (id != QLatin1String("0"))
                    b.numId = id;
            } else if (name == QLatin1String("r")) {
                // Formatting holds for one run. The reset also drops what the paragraph mark's own
                // rPr has set before the first run.
                bold = italic = underline = strike = sup = sub = false;
            } else if (name == QLatin1String("rPr")) {
                inRunProps = true;
            } else if (inRunProps && name == QLatin1String("b")) {
                bold = xmlOnOff(r_);
            } else if (inRunProps && name == QLatin1String("i")) {
                italic = xmlOnOff(r_);
            } else if (inRunProps && name == QLatin1String("u")) {
                underline = xmlOnOff(r_);
            } else if (inRunProps && (name == QLatin1String("strike") || name == QLatin1String("dstrike"))) {
                strike = xmlOnOff(r_);
            } else if (inRunProps && name == QLatin1String("vertAlign")) {
                sup = xmlAttr(r_, QLatin1String("val")) == QLatin1String("superscript");
                sub = xmlAttr(r_, QLatin1String("val")) == QLatin1String("subscript");
            } else if (name == QLatin1String("t")) {
                inText = true;
            } else if (name == QLatin1String("del")) {
                ++deleted;
            } else if (deleted == 0 && name == QLatin1String("tab") && !inRunProps) {
                b.html += u'\t';
            } else if (deleted == 0 && (name == QLatin1String("br") || name == QLatin1String("cr"))) {
                b.html += QStringLiteral("<br>");
            } else if (name == QLatin1String("hyperlink")) {
                const DocxRelation rel = rels.value(xmlAttr(r_, QLatin1String("id")));
                const QUrl url(rel.target);
                // Only external web addresses become links; for another target linkOpen stays
                // empty, so the text is kept without an anchor and the hyperlink's end adds no
                // closing tag.
                if (rel.external && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))) {
                    linkOpen = rel.target;
                    b.html += QStringLiteral("<a href=\"") + rel.target.toHtmlEscaped() + QStringLiteral("\">");
                }
            } else if (deleted == 0 && (name == QLatin1String("blip") || name == QLatin1String("imagedata"))) {
                const QString id = xmlAttr(r_, QLatin1String(name == QLatin1String("blip") ? "embed" : "id"));
                b.html += picture(id);
            }
        }
        if (!linkOpen.isEmpty())
            b.html += QStringLiteral("</a>");
        grow(b.html.size());
        return b;
    }

    static QString docxStyled(QString html, bool bold, bool italic, bool underline, bool strike, bool sup, bool sub)
    {
        // Each tag wraps the ones before it: bold and italic text gets strong inside em.
        if (bold)
            html = QStringLiteral("<strong>") + html + QStringLiteral("</strong>");
        if (italic)
            html = QStringLiteral("<em>") + html + QStringLiteral("</em>");
        if (underline)
            html = QStringLiteral("<u>") + html + QStringLiteral("</u>");
        if (strike)
            html = QStringLiteral("<s>") + html + QStringLiteral("</s>");
        if (sup)
            html = QStringLiteral("<sup>") + html + QStringLiteral("</sup>");
        if (sub)
            html = QStringLiteral("<sub>") + html + QStringLiteral("</sub>");
        return html;
    }

    // A picture of the package as a data: address; nothing for a picture outside it or of another kind.
    QString picture(const QString &relId)
    {
        const DocxRelation rel = rels.value(relId);
        if (rel.external || rel.target.isEmpty() || rel.target.contains(QLatin1String("..")))
            return {};
        // Targets are relative to the word folder unless they start with a slash: media/image1.png
        // becomes word/media/image1.png, while /word/media/a.png only loses its slash, as entry
        // names have none.
        const QString path = rel.target.startsWith(u'/') ? rel.target.mid(1) : QStringLiteral("word/") + rel.target;
        const QString ext = path.section(u'.', -1).toLower();
        QString mime;
        if (ext == QLatin1String("png"))
            mime = QStringLiteral("image/png");
        else if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
            mime = QStringLiteral("image/jpeg");
        else if (ext == QLatin1String("gif"))
            mime = QStringLiteral("image/gif");
        else
            return {};
        const auto bytes = pkg_.read(path, limits_.maxPictureBytes);
        if (!bytes)
            return {};
        return QStringLiteral("<img src=\"data:%1;base64,%2\">").arg(mime, QString::fromLatin1(bytes->toBase64()));
    }

    // At a <tbl> start element, the table at this depth (1 at the top); reads to its end.
    QString table(int depth)
    {
        QString html = QStringLiteral("<table>");
        bool header = false;
        QString row;
        while (!r_.atEnd()) {
            const auto token = next();
            if (token == QXmlStreamReader::EndElement) {
                if (r_.name() == QLatin1String("tbl"))
                    break;
                if (r_.name() == QLatin1String("tr")) {
                    html += QStringLiteral("<tr>") + row + QStringLiteral("</tr>");
                    row.clear();
                    // The header mark belongs to one row and stands in its properties, ahead of
                    // the cells, so it is known when cell() runs.
                    header = false;
                }
                continue;
            }
            if (token != QXmlStreamReader::StartElement)
                continue;
            const auto name = r_.name();
            if (name == QLatin1String("tblHeader")) {
                header = xmlOnOff(r_);
            } else if (name == QLatin1String("tc")) {
                row += cell(header, depth);
                grow(32); // the cell's and its row's tags
            }
        }
        return html + QStringLiteral("</table>");
    }

    // At a <tc> start element of a table at this depth; reads to its end. A table inside it recurses
    // only while under the depth limit; past it the loop reads the deeper tables' paragraphs itself,
    // as lines of this cell, so nesting costs no stack whatever the file holds.
    QString cell(bool header, int depth)
    {
        QStringList parts;
        qsizetype chars = 0;
        int flattened = 0; // tables open inside this cell that are read as lines
        while (!r_.atEnd()) {
            const auto token = next();
            if (token == QXmlStreamReader::EndElement) {
                // While a flattened table is open, the cell ends met here belong to it, not to
                // this cell.
                if (r_.name() == QLatin1String("tc") && flattened == 0)
                    break;
                if (r_.name() == QLatin1String("tbl") && flattened > 0)
                    --flattened;
                continue;
            }
            if (token != QXmlStreamReader::StartElement)
                continue;
            if (r_.name() == QLatin1String("p")) {
                const DocxBlock b = paragraph();
                if (!b.html.isEmpty()) {
                    parts << b.html;
                    chars += b.html.size();
                }
            } else if (r_.name() == QLatin1String("tbl")) {
                // With maxTableDepth at 3, a table inside a cell at depth 2 recurses to depth 3,
                // and one inside that is flattened.
                if (depth < limits_.maxTableDepth)
                    parts << table(depth + 1);
                else
                    ++flattened;
            }
        }
        // chars leaves out a nested table's HTML, whose cells have been weighed in their own right
        // one level deeper; the table still counts as one line here.
        weighCell(depth, chars, parts.size());
        const QString tag = header ? QStringLiteral("th") : QStringLiteral("td");
        return u'<' + tag + u'>' + parts.join(QStringLiteral("<br>")) + QStringLiteral("</") + tag + u'>';
    }

    DocxPackage &pkg_;
    const DocxLimits &limits_;
    QXmlStreamReader &r_;
    qsizetype made_ = 0;
    int xmlDepth_ = 0;
    qint64 tableWeight_ = 0;    // of the top-level table being read
    qint64 documentWeight_ = 0; // of every table
};

QString assembleDocx(const QList<DocxBlock> &blocks, const QHash<QString, bool> &numbering)
{
    QString html;
    QString openList; // "ul" or "ol" while a list is open
    QString openNum;
    for (const DocxBlock &b : blocks) {
        const bool item = !b.table && !b.numId.isEmpty();
        // A list ends at a table, at a paragraph outside lists, even an empty one, or at an item
        // of another list. Items of the same list met later open a new element.
        if (!openList.isEmpty() && (!item || b.numId != openNum)) {
            html += QStringLiteral("</") + openList + u'>';
            openList.clear();
        }
        if (b.table) {
            html += b.html;
            continue;
        }
        if (item) {
            if (openList.isEmpty()) {
                openList = numbering.value(b.numId, false) ? QStringLiteral("ol") : QStringLiteral("ul");
                openNum = b.numId;
                html += u'<' + openList + u'>';
            }
            html += QStringLiteral("<li>") + b.html + QStringLiteral("</li>");
            continue;
        }
        if (b.html.isEmpty())
            continue; // an empty paragraph adds nothing to read
        const QString tag = b.heading > 0 ? QStringLiteral("h%1").arg(b.heading) : QStringLiteral("p");
        html += u'<' + tag + u'>' + b.html + QStringLiteral("</") + tag + u'>';
    }
    // A list that runs to the last block has no following block to close it.
    if (!openList.isEmpty())
        html += QStringLiteral("</") + openList + u'>';
    return html;
}

} // namespace

WordHtml convertDocxToHtml(const QByteArray &docx, const DocxLimits &limits)
{
    try {
        DocxPackage pkg(docx, limits);
        const auto document = pkg.read(QStringLiteral("word/document.xml"), limits.maxEntryBytes);
        // Without the main part there is nothing to show; the other three parts are optional.
        if (!document)
            return {std::nullopt, kDocxNotWord};
        QXmlStreamReader r(*document);
        DocumentReader reader(pkg, limits, r);
        if (const auto rels = pkg.read(QStringLiteral("word/_rels/document.xml.rels"), limits.maxEntryBytes))
            reader.rels = readRelations(*rels);
        if (const auto styles = pkg.read(QStringLiteral("word/styles.xml"), limits.maxEntryBytes))
            reader.headings = readHeadingStyles(*styles);
        if (const auto numbering = pkg.read(QStringLiteral("word/numbering.xml"), limits.maxEntryBytes))
            reader.numbering = readNumbering(*numbering);
        // Pictures are read from the package during this call, so pkg must stay open until the
        // blocks are done.
        const QList<DocxBlock> blocks = reader.body();
        // Sanitised last, over the joined HTML, so that every piece, links and data addresses
        // included, passes through it.
        return {text::sanitizeHtml(assembleDocx(blocks, reader.numbering)), {}};
    } catch (const DocxFailure &f) {
        return {std::nullopt, f.text};
    }
}

QString legacyTextToHtml(const QString &text)
{
    QString normalised = text;
    // Windows line ends go first: otherwise their two characters would become two newlines and
    // split one paragraph. "a\r\nb\r\rc" gives two paragraphs, a and b with a line break between
    // them, then c.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    static const QRegularExpression blank(QStringLiteral("\\n{2,}"));
    QStringList paragraphs;
    for (const QString &part : normalised.split(blank)) {
        const QString trimmed = part.trimmed();
        if (trimmed.isEmpty())
            continue;
        QString html = trimmed;
        // The ampersand goes first, or the entities made for the other two would be escaped again;
        // the line breaks become tags afterwards, so those are not escaped.
        html.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
        html.replace(u'\n', QStringLiteral("<br>"));
        paragraphs << QStringLiteral("<p>") + html + QStringLiteral("</p>");
    }
    return paragraphs.join(u'\n');
}

WordHtml convertWordFile(const QByteArray &bytes, const QString &fileName, const DocxLimits &limits,
                         const LegacyWordBudget &legacy)
{
    // The name alone decides: Report.DOC goes to the extractor, while .docx does not end in .doc
    // and falls through, as does any other name.
    if (fileName.toLower().endsWith(QLatin1String(".doc"))) {
        const LegacyWordText text = extractLegacyWordText(bytes, legacy);
        if (!text.text)
            return {std::nullopt, text.error};
        const QString html = legacyTextToHtml(*text.text);
        // This path does not pass through grow(), so the HTML limit is tested here, before
        // sanitising.
        if (html.size() > limits.maxHtmlChars)
            return {std::nullopt, kDocxTooLarge};
        return {text::sanitizeHtml(html), {}};
    }
    return convertDocxToHtml(bytes, limits);
}

} // namespace bc::media
