#include "import/reportFiles.h"

#include "core/childLimits.h"
#include "core/log.h"
#include "import/opReportParser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/resource.h>
#include <unistd.h>

namespace bc::opreport {

namespace {

constexpr const char *kReadTag = "ImportOperativeReport";
// How often the running extract process is looked at.
constexpr int kWatchMs = 50;
// The UTF-8 of the longest text the extract program gives (a UTF-16 unit is at most three bytes).
constexpr qint64 kMaxExtractOutput = 3 * qint64(kMaxReportChars) + 4096;

// Runs in the forked child before the extract program starts, so only system calls are made here.
void limitChild(rlim_t addressSpace, rlim_t cpuSeconds)
{
    // The extract program writes no files.
    applyChildLimits({cpuSeconds, 0, addressSpace});
}

struct ExtractRun {
    ReportReadOutcome outcome = ReportReadOutcome::Unreadable;
    QString text;
};

// Kills a process past its budget and waits for it to end.
ExtractRun stopExtract(QProcess &process, const QString &path, const char *why, ReportReadOutcome outcome)
{
    process.kill();
    process.waitForFinished(5000);
    log::warn(kReadTag, QStringLiteral("reading %1 stopped: %2").arg(QFileInfo(path).fileName(), QLatin1String(why)));
    return {outcome, {}};
}

ExtractRun runExtractor(const QString &path, const ReportReadBudget &budget, const std::atomic_bool *cancel)
{
    QProcess process;
    process.setProgram(budget.extractor.isEmpty() ? defaultReportExtractor() : budget.extractor);
    process.setArguments({path});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const auto addressSpace = rlim_t(budget.memoryBytes);
    const auto cpuSeconds = rlim_t(budget.wallMs / 1000 + 1);
    process.setChildProcessModifier([addressSpace, cpuSeconds] { limitChild(addressSpace, cpuSeconds); });

    QElapsedTimer clock;
    clock.start();
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(budget.wallMs)) {
        log::warn(kReadTag, QStringLiteral("the extract program did not start: ") + process.errorString());
        return {};
    }
    QByteArray out;
    for (;;) {
        const bool finished = process.waitForFinished(kWatchMs);
        out += process.readAllStandardOutput();
        if (finished || process.state() == QProcess::NotRunning)
            break;
        if (cancel && cancel->load())
            return stopExtract(process, path, "cancelled", ReportReadOutcome::Unreadable);
        if (out.size() > kMaxExtractOutput)
            return stopExtract(process, path, "too much text", ReportReadOutcome::TooLong);
        if (clock.elapsed() > budget.wallMs)
            return stopExtract(process, path, "out of time", ReportReadOutcome::OverBudget);
        if (residentBytes(process.processId()) > budget.memoryBytes)
            return stopExtract(process, path, "out of memory", ReportReadOutcome::OverBudget);
    }
    out += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit) {
        // Ended by a signal: its processor time ran out, or a reader aborted when no more address
        // space was to be had.
        log::warn(kReadTag, QStringLiteral("reading %1 stopped by its limits").arg(QFileInfo(path).fileName()));
        return {ReportReadOutcome::OverBudget, {}};
    }
    switch (process.exitCode()) {
    case kExtractRead:
        return {ReportReadOutcome::Read, QString::fromUtf8(out)};
    case kExtractTooLong:
        return {ReportReadOutcome::TooLong, {}};
    default:
        return {};
    }
}

} // namespace

QString defaultReportExtractor()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bramblecrest-extract"));
}

ReportFileResult readReportFile(const QString &path, const ReportReadBudget &budget, const std::atomic_bool *cancel)
{
    ReportFileResult result;
    const QFileInfo info(path);
    ExtractRun run;
    if (info.isFile() && info.size() <= kMaxReportFileBytes)
        run = runExtractor(path, budget, cancel);
    result.outcome = run.outcome;
    if (run.outcome == ReportReadOutcome::Read) {
        QString error;
        if (auto redacted = redactIdentifiers(run.text, &error)) {
            result.text = std::move(*redacted);
            if (info.fileName().endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
                result.notice = kReportPdfNotice;
            return result;
        }
        log::warn(kReadTag, QStringLiteral("file not read: ") + error);
        result.outcome = ReportReadOutcome::TooLong;
    }
    result.notice = kReportFileUnreadable;
    return result;
}

} // namespace bc::opreport
