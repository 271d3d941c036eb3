#include "import/reportFiles.h"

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

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer reserves terabytes of shadow address space at start; resident memory is
// still watched.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Runs in the forked child before the extract program starts, so only system calls are made here.
void limitChild(rlim_t addressSpace, rlim_t cpuSeconds)
{
    // Past the soft limit the process gets SIGXCPU, past the hard one SIGKILL.
    const rlimit cpu{cpuSeconds, cpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    // The extract program writes no files and leaves no core dump.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &none);
    if (kLimitAddressSpace) {
        const rlimit as{addressSpace, addressSpace};
        setrlimit(RLIMIT_AS, &as);
    }
}

// The resident memory of a running process, 0 when it cannot be read.
qint64 residentBytes(qint64 pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readLine(256).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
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
