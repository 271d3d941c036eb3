// bramblecrest-pdfcheck: opens one PDF, given on standard input, the way the viewer will (load,
// count pages, draw page one) and writes its page count. The program starts it with bounded memory
// and time and kills it when they run out, so a file that hangs the PDF library costs only this
// process. Started with --serve it is the viewer's renderer instead: it reads the document's size on
// a line and its bytes, answers "ok 0" once loaded, then answers requests one line each (render,
// text, select, index) with "ok <size>" and that many bytes, or "fail".
#include "media/pdfCheck.h"
#include "media/pdfRenderer.h"

#include <QBuffer>
#include <QDataStream>
#include <QPdfSelection>
#include <QEventLoop>
#include <QFile>
#include <QCoreApplication>
#include <QImage>
#include <QPdfDocument>
#include <QTimer>

#include <cstdio>

namespace {

bool loadDocument(QPdfDocument &doc, QBuffer &buffer)
{
    buffer.open(QIODevice::ReadOnly);
    doc.load(&buffer);
    if (doc.status() == QPdfDocument::Status::Loading) {
        QEventLoop loop;
        QObject::connect(&doc, &QPdfDocument::statusChanged, &loop, [&loop](QPdfDocument::Status s) {
            if (s != QPdfDocument::Status::Loading)
                loop.quit();
        });
        loop.exec();
    }
    return doc.status() == QPdfDocument::Status::Ready && doc.error() == QPdfDocument::Error::None && doc.pageCount() > 0;
}

void reply(const QByteArray &payload)
{
    std::printf("ok %lld\n", static_cast<long long>(payload.size()));
    std::fwrite(payload.constData(), 1, size_t(payload.size()), stdout);
    std::fflush(stdout);
}

void refuse()
{
    std::fputs("fail\n", stdout);
    std::fflush(stdout);
}

QByteArray selectionBytes(const QPdfSelection &s)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << s.bounds() << s.text().left(bc::media::kMaxPdfPageTextBytes / 4);
    return out;
}

// Serves one request line; false ends the process.
bool serveRequest(QPdfDocument &doc, const QByteArray &line)
{
    const QList<QByteArray> words = line.trimmed().split(' ');
    const QByteArray kind = words.value(0);
    const int page = words.value(1).toInt();
    if (kind.isEmpty())
        return false;
    if (page < 0 || page >= doc.pageCount()) {
        refuse();
        return true;
    }
    if (kind == "render" && words.size() == 4) {
        const QSize size(words[2].toInt(), words[3].toInt());
        if (size.isEmpty() || qint64(size.width()) * size.height() > bc::media::kMaxPdfRenderPixels) {
            refuse();
            return true;
        }
        const QImage drawn = doc.render(page, size).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (drawn.isNull() || drawn.size() != size) {
            refuse();
            return true;
        }
        // On white paper, rows packed as RGB.
        QByteArray payload(qsizetype(size.width()) * 3 * size.height(), Qt::Uninitialized);
        char *to = payload.data();
        for (int y = 0; y < size.height(); ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(drawn.constScanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                const QRgb c = row[x];
                const int paper = 255 - qAlpha(c);
                *to++ = char(qRed(c) + paper);
                *to++ = char(qGreen(c) + paper);
                *to++ = char(qBlue(c) + paper);
            }
        }
        reply(payload);
    } else if (kind == "text" && words.size() == 2) {
        reply(doc.getAllText(page).text().toUtf8().left(bc::media::kMaxPdfPageTextBytes));
    } else if (kind == "select" && words.size() == 6) {
        reply(selectionBytes(doc.getSelection(page, QPointF(words[2].toDouble(), words[3].toDouble()),
                                              QPointF(words[4].toDouble(), words[5].toDouble()))));
    } else if (kind == "index" && words.size() == 4) {
        reply(selectionBytes(doc.getSelectionAtIndex(page, words[2].toInt(), words[3].toInt())));
    } else {
        refuse();
    }
    return true;
}

// Answers the exit code: 0 when its input ended, 3 when the document could not be read.
int runPdfServe()
{
    char line[256];
    if (!std::fgets(line, sizeof line, stdin))
        return 3;
    const qint64 size = QByteArray(line).trimmed().toLongLong();
    if (size <= 0 || size > bc::media::kMaxPdfBytes)
        return 3;
    QByteArray bytes(size, Qt::Uninitialized);
    if (std::fread(bytes.data(), 1, size_t(size), stdin) != size_t(size))
        return 3;
    QBuffer buffer(&bytes);
    QPdfDocument doc;
    if (!loadDocument(doc, buffer))
        return 3;
    reply({});
    while (std::fgets(line, sizeof line, stdin))
        if (!serveRequest(doc, QByteArray(line)))
            break;
    return 0;
}

// Answers the exit code: 0 opened, 3 broken, 4 too many pages.
int runPdfCheck()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 3;
    QByteArray bytes;
    for (;;) {
        const QByteArray part = in.read(1 << 20);
        if (part.isEmpty())
            break;
        bytes += part;
        if (bytes.size() > bc::media::kMaxPdfBytes)
            return 3;
    }
    QBuffer buffer(&bytes);
    QPdfDocument doc;
    if (!loadDocument(doc, buffer))
        return 3;
    const int pages = doc.pageCount();
    if (pages > bc::media::kMaxPdfPages)
        return 4;
    const QSizeF size = doc.pagePointSize(0);
    if (size.width() <= 0 || size.height() <= 0)
        return 3;
    const QImage first = doc.render(0, size.scaled(QSizeF(400, 400), Qt::KeepAspectRatio).toSize().expandedTo(QSize(1, 1)));
    if (first.isNull())
        return 3;
    std::printf("%d\n", pages);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0)
        return runPdfServe();
    return runPdfCheck();
}
