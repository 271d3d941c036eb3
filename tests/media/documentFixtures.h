// Documents made by the tests: .docx packages built with libzip (any entries, hostile ones too),
// PDFs drawn with QPdfWriter and small Word 97–2003 files written byte by byte.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPageSize>
#include <QPainter>
#include <QPair>
#include <QPdfWriter>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <utility>

#include <zip.h>

namespace bc::test {

// A ZIP of the given entries (stored compressed); level 9 deflate so repetitive entries pack tight.
inline QByteArray makeZip(const QList<QPair<QString, QByteArray>> &entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    int error = 0;
    zip_t *z = zip_open(path.toUtf8().constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        return {};
    QList<QByteArray> keep = {};
    for (const auto &[name, bytes] : entries) {
        keep << bytes;
        zip_source_t *src = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        const zip_int64_t index = zip_file_add(z, name.toUtf8().constData(), src, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        return {};
    }
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

inline QByteArray wordXml(const QString &body)
{
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
                           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
                           " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:body>") +
            body + QStringLiteral("</w:body></w:document>"))
        .toUtf8();
}

inline QString para(const QString &text, const QString &style = {})
{
    const QString props = style.isEmpty() ? QString() : QStringLiteral("<w:pPr><w:pStyle w:val=\"%1\"/></w:pPr>").arg(style);
    return QStringLiteral("<w:p>%1<w:r><w:t xml:space=\"preserve\">%2</w:t></w:r></w:p>").arg(props, text.toHtmlEscaped());
}

inline QString listItem(const QString &text, int numId)
{
    return QStringLiteral("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"%1\"/></w:numPr></w:pPr>"
                          "<w:r><w:t>%2</w:t></w:r></w:p>")
        .arg(numId)
        .arg(text.toHtmlEscaped());
}

// Tables nested depth deep, one cell each; the cell at level k (from 1) holds the paragraph "Lk" before
// the next table.
inline QString nestedTables(int depth)
{
    QString out;
    out.reserve(qsizetype(depth) * 128);
    for (int k = 1; k <= depth; ++k)
        out += QStringLiteral("<w:tbl><w:tr><w:tc>") + para(QStringLiteral("L%1").arg(k));
    return out + QStringLiteral("</w:tc></w:tr></w:tbl>").repeated(depth);
}

inline const QByteArray kStylesXml =
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:style w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
    "<w:style w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/></w:style></w:styles>";

inline const QByteArray kNumberingXml =
    "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "</w:numbering>";

// A .docx whose body is the given WordprocessingML, with heading styles and two lists (1 bullets,
// 2 numbers), and any further entries.
inline QByteArray makeDocx(const QString &body, QList<QPair<QString, QByteArray>> extra = {})
{
    QList<QPair<QString, QByteArray>> entries = {
        {QStringLiteral("[Content_Types].xml"), QByteArray("<Types/>")},
        {QStringLiteral("word/document.xml"), wordXml(body)},
        {QStringLiteral("word/styles.xml"), kStylesXml},
        {QStringLiteral("word/numbering.xml"), kNumberingXml},
    };
    entries << extra;
    return makeZip(entries);
}

// A PDF of the given pages, each with its text drawn large (an empty text leaves the page blank,
// like a scan).
inline QByteArray makePdf(const QStringList &pageTexts, QPageSize size = QPageSize(QPageSize::A4))
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(size);
        writer.setResolution(72);
        QPainter p(&writer);
        QFont font = p.font();
        font.setPixelSize(14);
        p.setFont(font);
        for (int i = 0; i < pageTexts.size(); ++i) {
            if (i > 0)
                writer.newPage();
            if (!pageTexts[i].isEmpty())
                p.drawText(QRectF(40, 40, 500, 700), Qt::TextWordWrap, pageTexts[i]);
        }
    }
    return buffer.data();
}

// A small Word 97–2003 file: a compound file of 512-byte sectors holding a WordDocument stream (the
// file information block and the text) and a 1Table stream (one piece of 8-bit text and an empty
// style sheet). Paragraphs
// end with \r; the text is Windows-1252.
inline QByteArray makeLegacyDoc(const QByteArray &cp1252Text)
{
    constexpr quint32 kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD, kNone = 0xFFFFFFFF;
    constexpr int kStream = 4096; // no smaller: shorter streams would go to the mini stream
    constexpr int kTextAt = 0x400;
    Q_ASSERT(kTextAt + cp1252Text.size() <= kStream);
    auto put16 = [](QByteArray &b, int at, quint16 v) { qToLittleEndian(v, b.data() + at); };
    auto put32 = [](QByteArray &b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); };
    const auto n = quint32(cp1252Text.size());

    QByteArray word(kStream, '\0');
    put16(word, 0x00, 0xA5EC); // Word's signature
    put16(word, 0x02, 0x00C1); // Word 97 and later
    put16(word, 0x06, 0x0409);
    put16(word, 0x0A, 0x0200 | 0x1000); // tables in 1Table, extended characters
    put16(word, 0x0C, 0x00BF);
    put32(word, 0x18, kTextAt);
    put32(word, 0x1C, kTextAt + n);
    put16(word, 0x20, 14);
    put16(word, 0x3E, 22);
    put32(word, 0x40, kTextAt + n);
    put32(word, 0x4C, n); // characters of the main text
    put16(word, 0x98, 0x5D);
    word.replace(kTextAt, cp1252Text.size(), cp1252Text);

    QByteArray table(kStream, '\0');
    QByteArray pieces(16 + 8, '\0');
    put32(pieces, 0, 0);
    put32(pieces, 4, n);
    put32(pieces, 10, (kTextAt * 2) | 0x40000000); // 8-bit text at kTextAt
    const QByteArray clx = QByteArray(1, '\x02') + QByteArray(4, '\0') + pieces;
    table.replace(0, clx.size(), clx);
    put32(table, 1, quint32(pieces.size()));
    put32(word, 0x1A2, 0);
    put32(word, 0x1A6, quint32(clx.size()));
    // An empty style sheet: its header only (without one the reader reads past a 1-byte block).
    constexpr int kStylesAt = 0x100;
    put16(table, kStylesAt, 18);
    put16(table, kStylesAt + 4, 0x0A);
    put32(word, 0xA2, kStylesAt);
    put32(word, 0xA6, 20);

    QByteArray header(512, '\0');
    header.replace(0, 8, QByteArray::fromHex("d0cf11e0a1b11ae1"));
    put16(header, 0x18, 0x3E);
    put16(header, 0x1A, 3);
    put16(header, 0x1C, 0xFFFE);
    put16(header, 0x1E, 9);
    put16(header, 0x20, 6);
    put32(header, 0x2C, 1);      // one FAT sector
    put32(header, 0x30, 1);      // the directory in sector 1
    put32(header, 0x38, kStream);
    put32(header, 0x3C, kEnd);   // no mini FAT
    put32(header, 0x44, kEnd);   // no further FAT list
    for (int i = 0; i < 109; ++i)
        put32(header, 0x4C + 4 * i, i == 0 ? 0 : kFree);

    QByteArray fat(512, '\0');
    QList<quint32> chain = {kFatSector, kEnd};
    for (int stream = 0; stream < 2; ++stream) {
        for (int i = 1; i < kStream / 512; ++i)
            chain << quint32(chain.size() + 1);
        chain << kEnd;
    }
    for (int i = 0; i < 128; ++i)
        put32(fat, 4 * i, i < chain.size() ? chain[i] : kFree);

    auto entry = [&](const QString &name, quint8 type, quint32 right, quint32 child, quint32 start, quint32 size) {
        QByteArray e(128, '\0');
        const QByteArray utf16(reinterpret_cast<const char *>(name.utf16()), name.size() * 2);
        e.replace(0, utf16.size(), utf16);
        put16(e, 0x40, quint16(utf16.size() + 2));
        e[0x42] = char(type);
        e[0x43] = 1; // black
        put32(e, 0x44, kNone);
        put32(e, 0x48, right);
        put32(e, 0x4C, child);
        put32(e, 0x74, start);
        put32(e, 0x78, size);
        return e;
    };
    QByteArray directory = entry(QStringLiteral("Root Entry"), 5, kNone, 1, kEnd, 0) +
                           entry(QStringLiteral("WordDocument"), 2, 2, kNone, 2, kStream) +
                           entry(QStringLiteral("1Table"), 2, kNone, kNone, 2 + kStream / 512, kStream) +
                           entry(QString(), 0, kNone, kNone, 0, 0);
    put16(directory, 3 * 128 + 0x40, 0);
    directory[3 * 128 + 0x43] = 0;
    return header + fat + directory + word + table;
}

// A PDF written object by object: objects[i] is the body of object i + 1 (object 1 the catalogue),
// with the cross-reference table worked out here. pdfStream makes a stream object's body.
inline QByteArray makeRawPdf(const QList<QByteArray> &objects)
{
    QByteArray out = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype at : offsets)
        out += QByteArray::number(at).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

inline QByteArray pdfStream(const QByteArray &dictionary, const QByteArray &data)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A page of the given size in points whose content draws a few coloured boxes and a line of text
// (Helvetica), so that drawing it shows.
struct RawPdfPage {
    double width = 612;
    double height = 792;
    QByteArray content;   // "" for the boxes and text
    QByteArray resources; // "" for the font only
};

// The catalogue, the page tree, each page with its content, and then the extra objects, which are
// numbered from 3 + 2 * pages.count() on (a page's resources may name them).
inline QByteArray makeRawPdfPages(const QList<RawPdfPage> &pages, const QList<QByteArray> &extra = {})
{
    const int first = 3;
    QByteArray kids;
    for (int i = 0; i < pages.size(); ++i)
        kids += QByteArray::number(first + 2 * i) + " 0 R ";
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>"};
    const QByteArray font = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    for (int i = 0; i < pages.size(); ++i) {
        const RawPdfPage &page = pages[i];
        const QByteArray w = QByteArray::number(page.width), h = QByteArray::number(page.height);
        QByteArray content = page.content;
        if (content.isEmpty()) {
            const QByteArray unit = QByteArray::number(page.width / 10);
            content = "0.8 0.2 0.2 rg 0 0 " + unit + " " + unit + " re f\n0.2 0.4 0.8 rg " + unit + " " + unit + " " + unit + " " +
                      unit + " re f\nBT /F1 " + QByteArray::number(std::max(12.0, page.width / 40)) + " Tf 20 " +
                      QByteArray::number(page.height / 2) + " Td (Page " + QByteArray::number(i + 1) + ") Tj ET";
        }
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h + "] /Contents " +
                       QByteArray::number(first + 2 * i + 1) + " 0 R /Resources << " + font + " " + page.resources + " >> >>";
        objects << pdfStream({}, content);
    }
    objects << extra;
    return makeRawPdf(objects);
}

// A page that floods whatever draws it: 14400 pt square, drawing a form that draws the one below it
// ten times, eight levels deep (10^8 boxes). Its extra objects start at number firstObject.
inline std::pair<RawPdfPage, QList<QByteArray>> bombPdfPage(int firstObject)
{
    QList<QByteArray> forms;
    constexpr int levels = 8;
    for (int level = 0; level <= levels; ++level) {
        const QByteArray bbox = "/Type /XObject /Subtype /Form /BBox [0 0 14400 14400]";
        if (level == 0) {
            forms << pdfStream(bbox, "0.5 g 0 0 100 100 re f");
            continue;
        }
        const QByteArray below = QByteArray::number(firstObject + level - 1);
        forms << pdfStream(bbox + " /Resources << /XObject << /A " + below + " 0 R >> >>", QByteArray("q /A Do Q\n").repeated(10));
    }
    RawPdfPage page{14400, 14400, "/B Do", "/XObject << /B " + QByteArray::number(firstObject + levels) + " 0 R >>"};
    return {page, forms};
}

} // namespace bc::test
