// What reading each hostile report file costs within the default budget: the wall time of the read
// and the peak resident memory of this process and of the extract process. Run without arguments;
// each file is read by a fresh copy of this program, so each peak is that file's own.
#include "import/reportFileFixtures.h"

#include "import/reportFiles.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

using namespace bc::opreport;

namespace {

// The switch has no default, so a compiler can warn when an outcome is added without a name here.
// The empty string after it serves only values outside the enumeration.
const char *outcomeName(ReportReadOutcome o)
{
    switch (o) {
    case ReportReadOutcome::Read:
        return "read";
    case ReportReadOutcome::Unreadable:
        return "unreadable";
    case ReportReadOutcome::TooLong:
        return "too long";
    case ReportReadOutcome::OverBudget:
        return "stopped by its budget";
    }
    return "";
}

// Runs in the fresh copy of the program. It returns 0 whatever the outcome, which shows only in
// the printed line.
int readOne(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    const ReportFileResult r = readReportFile(path, {QStringLiteral(BC_EXTRACTOR_BIN)});
    const qint64 ms = clock.elapsed();
    // Children count only once they have ended and been waited for, and ru_maxrss is then the
    // largest single child's peak, not a sum. Linux gives it in kilobytes, hence the division by
    // 1024.
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%-28s %8.2f s  extract peak %6ld MB  reader peak %6ld MB  %s (%lld chars)\n",
                qPrintable(QFileInfo(path).fileName()), double(ms) / 1000.0, children.ru_maxrss / 1024, self.ru_maxrss / 1024,
                outcomeName(r.outcome), qlonglong(r.text.value_or(QString()).size()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which picks its platform plugin when constructed. A
    // value set by the user wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // With a path this is the child that reads one file; without one it is the parent that writes
    // the files and starts the children.
    if (argc == 2)
        return readOne(QString::fromLocal8Bit(argv[1]));

    using namespace bc::test;
    QTemporaryDir dir;
    const QString files = QStringLiteral(BC_IMPORT_FIXTURES "/files/");
    const QString inflating = dir.filePath(QStringLiteral("inflating.pdf"));
    const QString pages = dir.filePath(QStringLiteral("200000-pages.pdf"));
    const QString utf16 = dir.filePath(QStringLiteral("utf16-1MB.txt"));
    writeInflatingPdf(inflating);
    // The parentheses matter: braces would make a list of the two numbers 200,000 and 0.
    writeRawPdf(pages, {textStream("Page of the report", 1)}, QList<int>(200'000, 0));
    QFile f(utf16);
    if (f.open(QIODevice::WriteOnly)) {
        // The little-endian byte order mark; utf16() gives units in the machine's own order, so
        // the two agree on a little-endian machine.
        f.write("\xff\xfe");
        const QString line = QStringLiteral("The knee was exposed through a medial parapatellar arthrotomy.\n");
        for (int i = 0; i < 16'000; ++i)
            f.write(reinterpret_cast<const char *>(line.utf16()), line.size() * 2);
    }
    for (const QString &path : {files + QStringLiteral("pages_loop.pdf"), inflating, pages, files + QStringLiteral("binary_run.rtf"),
                                files + QStringLiteral("utf16le_bom.txt"), utf16}) {
        QProcess one;
        one.setProcessChannelMode(QProcess::ForwardedChannels);
        one.start(QCoreApplication::applicationFilePath(), {path});
        // One child at a time, so reads do not compete. -1 lifts the default 30 second limit.
        one.waitForFinished(-1);
    }
    return 0;
}
