// Documents made by the tests: .docx packages built with libzip (any entries, hostile ones too) and
// PDFs drawn with QPdfWriter.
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

} // namespace bc::test
