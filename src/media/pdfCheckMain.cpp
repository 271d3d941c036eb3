// bramblecrest-pdfcheck: opens one PDF, given on standard input, the way the viewer will (load,
// count pages, draw page one) and writes its page count. The program starts it with bounded memory
// and time and kills it when they run out, so a file that hangs the PDF library costs only this
// process.
#include "media/pdfCheck.h"

#include <QBuffer>
#include <QEventLoop>
#include <QFile>
#include <QCoreApplication>
#include <QImage>
#include <QPdfDocument>
#include <QTimer>

#include <cstdio>

namespace {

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
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument doc;
    doc.load(&buffer);
    if (doc.status() == QPdfDocument::Status::Loading) {
        QEventLoop loop;
        QObject::connect(&doc, &QPdfDocument::statusChanged, &loop, [&loop](QPdfDocument::Status s) {
            if (s != QPdfDocument::Status::Loading)
                loop.quit();
        });
        loop.exec();
    }
    if (doc.status() != QPdfDocument::Status::Ready || doc.error() != QPdfDocument::Error::None)
        return 3;
    const int pages = doc.pageCount();
    if (pages <= 0)
        return 3;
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
    return runPdfCheck();
}
