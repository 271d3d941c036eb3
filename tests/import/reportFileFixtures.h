// Small report files made by the tests: a Word package written with libzip, a PDF drawn with
// QPdfWriter, and PDFs written object by object whose streams unpack far beyond their size. The
// hostile files small enough to keep are in tests/fixtures/import/files.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QStringList>

#include <zip.h>
#include <zlib.h>

namespace bc::test {

inline QByteArray zipOf(const QList<QPair<QByteArray, QByteArray>> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    QList<QByteArray> keep; // the data must live until the archive is closed
    for (const auto &[name, data] : entries) {
        keep << data;
        zip_source_t *s = zip_source_buffer(z, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
        zip_file_add(z, name.constData(), s, ZIP_FL_OVERWRITE);
    }
    zip_source_keep(src);
    zip_close(z);
    QByteArray out;
    if (zip_source_open(src) == 0) {
        zip_source_seek(src, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(src);
        zip_source_seek(src, 0, SEEK_SET);
        out.resize(qsizetype(size));
        zip_source_read(src, out.data(), zip_uint64_t(size));
        zip_source_close(src);
    }
    zip_source_free(src);
    zip_error_fini(&error);
    return out;
}

inline QByteArray escapeXml(const QString &t)
{
    QString s = t;
    s.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
    return s.toUtf8();
}

// A .docx whose paragraphs are the lines; a run boundary is put inside every word of two or more
// letters' length so that a reader must join runs without blanks.
inline QByteArray docxOf(const QStringList &paragraphs)
{
    QByteArray body;
    for (const QString &p : paragraphs) {
        const int cut = int(p.size() / 2);
        body += "<w:p><w:r><w:t xml:space=\"preserve\">" + escapeXml(p.left(cut)) + "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" +
                escapeXml(p.mid(cut)) + "</w:t></w:r></w:p>";
    }
    const QByteArray document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body + "</w:body></w:document>";
    return zipOf({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                  {"word/document.xml", document}});
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline void writePdf(const QString &path, const QStringList &lines)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    QPainter p(&writer);
    QFont font = p.font();
    font.setPointSize(10);
    p.setFont(font);
    int y = 40;
    for (const QString &line : lines) {
        p.drawText(40, y, line);
        y += 16;
    }
}

// head, then chunk repeats times, then tail, deflated as they go (the whole is never held).
inline QByteArray deflated(const QByteArray &head, const QByteArray &chunk, qint64 repeats, const QByteArray &tail)
{
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    QByteArray out;
    char buffer[64 * 1024];
    const auto feed = [&](const QByteArray &in, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        z.avail_in = uInt(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    for (qint64 i = 0; i < repeats; ++i)
        feed(chunk, Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A page's content stream that shows the text in Helvetica, repeats times over, a line each (text
// drawn over itself would be read once), deflated.
inline QByteArray textStream(const QByteArray &text, qint64 repeats)
{
    return deflated("BT /F1 12 Tf 14 TL 72 700 Td\n", "(" + text + ") '\n", repeats, "ET\n");
}

// A PDF whose page i draws streams[pageStreams[i]] (each deflated); the pages share one font.
inline bool writeRawPdf(const QString &path, const QList<QByteArray> &streams, const QList<int> &pageStreams)
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    const auto object = [&](const QByteArray &body) {
        offsets << pdf.size();
        pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const int firstStream = 4;
    const qsizetype firstPage = firstStream + streams.size();
    QByteArray kids;
    for (qsizetype i = 0; i < pageStreams.size(); ++i)
        kids += QByteArray::number(firstPage + i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pageStreams.size()) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (const QByteArray &s : streams)
        object("<< /Length " + QByteArray::number(s.size()) + " /Filter /FlateDecode >>\nstream\n" + s + "\nendstream");
    for (const int s : pageStreams)
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + QByteArray::number(firstStream + s) +
               " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype o : offsets)
        pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return writeFile(path, pdf);
}

// A one-page PDF whose 0.5 MB page stream unpacks to 400 MB of text drawing.
inline bool writeInflatingPdf(const QString &path)
{
    return writeRawPdf(path, {textStream(QByteArray(58, 'A'), 400LL * 1024 * 1024 / 64)}, {0});
}

} // namespace bc::test
