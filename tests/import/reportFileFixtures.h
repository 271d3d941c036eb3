// Small report files made by the tests: a Word package written with libzip and a PDF drawn with
// QPdfWriter, so no binary fixture is checked in.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QStringList>

#include <zip.h>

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

} // namespace bc::test
