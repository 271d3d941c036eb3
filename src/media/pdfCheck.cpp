/*
 * Hands a PDF's bytes to a child process and turns its exit code and printed page count into a
 * PdfCheck. The call blocks: once the bytes are queued, a loop wakes at least every 50 ms to
 * collect output and to compare the cancel flag, output size, elapsed time and resident memory
 * with their limits. Passing one kills the child.
 */
#include "media/pdfCheck.h"

#include "core/childLimits.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

namespace bc::media {

namespace {

constexpr const char *kPdfCheckTag = "PdfViewer";
constexpr int kPdfCheckWatchMs = 50;
constexpr int kExitOpened = 0;
constexpr int kExitTooMany = 4;

} // namespace

QString defaultPdfCheckProgram()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bramblecrest-pdfcheck"));
}

PdfCheck checkPdfInChild(const QByteArray &bytes, const PdfCheckBudget &budget, const std::atomic_bool *cancel)
{
    if (bytes.size() > kMaxPdfBytes)
        return {false, 0, QStringLiteral("The file is too large to open.")};
    QProcess process;
    process.setProgram(budget.program.isEmpty() ? defaultPdfCheckProgram() : budget.program);
    process.setStandardErrorFile(QProcess::nullDevice());
    const auto addressSpace = rlim_t(budget.memoryBytes);
    // 15000 ms gives 16 seconds of CPU time, so a single busy thread meets the wall clock limit
    // first.
    const auto cpuSeconds = rlim_t(budget.wallMs / 1000 + 1);
    process.setChildProcessModifier([addressSpace, cpuSeconds] { applyChildLimits({cpuSeconds, 0, addressSpace}); });
    QElapsedTimer clock;
    clock.start();
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(budget.wallMs)) {
        log::warn(kPdfCheckTag, QStringLiteral("the PDF check program did not start: ") + process.errorString());
        return {false, 0, QStringLiteral("The PDF reader could not be started.")};
    }
    process.write(bytes);
    // The child reads until its input ends, so without this it would wait for more and run out of
    // time.
    process.closeWriteChannel();
    auto stop = [&](const QString &why) {
        process.kill();
        process.waitForFinished(5000);
        log::warn(kPdfCheckTag, QStringLiteral("PDF check stopped: ") + why);
        return PdfCheck{false, 0, QStringLiteral("The PDF took too long or needed too much memory to open.")};
    };
    QByteArray out;
    for (;;) {
        // Besides pacing the loop, this wait lets QProcess move input and output while no event
        // loop runs.
        const bool finished = process.waitForFinished(kPdfCheckWatchMs);
        out += process.readAllStandardOutput();
        if (finished || process.state() == QProcess::NotRunning)
            break;
        if (cancel && cancel->load()) {
            process.kill();
            process.waitForFinished(5000);
            return {false, 0, QStringLiteral("Cancelled.")};
        }
        // A page count needs only a few bytes, so this much output cannot be a proper answer.
        if (out.size() > 4096)
            return stop(QStringLiteral("too much output"));
        if (clock.elapsed() > budget.wallMs)
            return stop(QStringLiteral("out of time"));
        if (residentBytes(process.processId()) > budget.memoryBytes)
            return stop(QStringLiteral("out of memory"));
    }
    out += process.readAllStandardOutput();
    // A child ended by a signal, as when a limit strikes, has no meaningful exit code to look at.
    if (process.exitStatus() != QProcess::NormalExit) {
        log::warn(kPdfCheckTag, QStringLiteral("PDF check stopped by its limits"));
        return {false, 0, QStringLiteral("The PDF took too long or needed too much memory to open.")};
    }
    switch (process.exitCode()) {
    case kExitOpened: {
        bool ok = false;
        // Exit code 0 alone is not enough: the text must also be a positive number, so "12\n"
        // gives 12 pages.
        const int pages = QString::fromLatin1(out).trimmed().toInt(&ok);
        if (!ok || pages <= 0)
            return {false, 0, QStringLiteral("The PDF has no pages.")};
        return {true, pages, {}};
    }
    case kExitTooMany:
        return {false, 0, QStringLiteral("The PDF has more than %1 pages.").arg(kMaxPdfPages)};
    default:
        return {false, 0, QStringLiteral("The file is not a PDF or is damaged.")};
    }
}

} // namespace bc::media
