/*
 * Gets the text out of an old Word file by running antiword on a temporary copy and collecting
 * what it prints. Cheap checks come first: size, signature, and whether the program can be found.
 * The child then runs under limits set inside it, while a loop here drains its output and checks
 * text size, elapsed time and resident memory. Text is returned only after a normal exit with code
 * 0; otherwise the result holds an error and no partial text.
 */
#include "media/legacyWordText.h"

#include "core/childLimits.h"
#include "core/log.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace bc::media {

namespace {

constexpr const char *kLegacyTag = "WordViewer";
// Also the pause between two checks of the limits, so a child can overrun one by about this long
// before it is noticed.
constexpr int kLegacyWatchMs = 50;
constexpr int kLegacyStartMs = 10'000;
// Every Word 97–2003 file is a compound file and starts with its signature.
constexpr char kCompoundSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

QString unreadable() { return QStringLiteral("This Word 97–2003 file could not be read."); }
QString overBudget() { return QStringLiteral("This Word 97–2003 file took too long or needed too much memory to open."); }

} // namespace

LegacyWordText extractLegacyWordText(const QByteArray &bytes, const LegacyWordBudget &budget)
{
    if (bytes.size() > budget.maxFileBytes)
        return {std::nullopt, QStringLiteral("The document is too large to open.")};
    // The array also holds the literal's closing zero byte, which the - 1 leaves out of the
    // comparison.
    if (!bytes.startsWith(QByteArray::fromRawData(kCompoundSignature, sizeof kCompoundSignature - 1)))
        return {std::nullopt, unreadable()};
    const QString program = budget.program.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("antiword")) : budget.program;
    if (program.isEmpty())
        return {std::nullopt, QStringLiteral("Word 97–2003 files cannot be read: the antiword program is not installed on this device.")};

    // The reader gets its own copy (readable by this user only), removed when this returns.
    QTemporaryFile copy;
    // The child opens the copy by its name, so buffered bytes have to be flushed to the file
    // before it starts.
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush()) {
        log::warn(kLegacyTag, QStringLiteral("the temporary copy could not be written: ") + copy.errorString());
        return {std::nullopt, unreadable()};
    }

    // Declared after the copy and therefore destroyed before it, so the file is still there for as
    // long as the process object lives.
    QProcess process;
    process.setProgram(program);
    // UTF-8 text, one paragraph per line (no wrapping), the file as the only operand (an absolute
    // path, never read as an option).
    process.setArguments({QStringLiteral("-m"), QStringLiteral("UTF-8.txt"), QStringLiteral("-w"), QStringLiteral("0"),
                          QFileInfo(copy.fileName()).absoluteFilePath()});
    // The child finds no input to wait for, and its error messages are discarded instead of being
    // gathered in memory.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const auto addressSpace = rlim_t(budget.memoryBytes);
    // One second more than the wall time, rounded down: 15000 ms give 16 s. The clock in the loop
    // normally ends the child first.
    const auto cpuSeconds = rlim_t(budget.wallMs / 1000 + 1);
    // Runs in the child between fork and exec, so the limits bind antiword and not this program.
    // The values are captured as plain numbers.
    process.setChildProcessModifier([addressSpace, cpuSeconds] { applyChildLimits({cpuSeconds, 0, addressSpace}); });
    QElapsedTimer clock;
    clock.start();
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(kLegacyStartMs)) {
        log::warn(kLegacyTag, QStringLiteral("antiword did not start: ") + process.errorString());
        return {std::nullopt, QStringLiteral("Word 97–2003 files cannot be read: the antiword program could not be started.")};
    }
    // Ends the child and waits up to five seconds for it to be gone before the caller returns and
    // the copy is removed.
    auto stop = [&](const QString &why, const QString &error) {
        process.kill();
        process.waitForFinished(5000);
        log::warn(kLegacyTag, QStringLiteral("antiword stopped: ") + why);
        return LegacyWordText{std::nullopt, error};
    };
    QByteArray out;
    for (;;) {
        const bool finished = process.waitForFinished(kLegacyWatchMs);
        // Taken on each round, so that too much output is noticed while the child is still
        // running.
        out += process.readAllStandardOutput();
        if (out.size() > budget.maxTextBytes)
            return stop(QStringLiteral("too much output"), QStringLiteral("The document is too large to open."));
        // waitForFinished also returns false for a process that had already ended. Without the
        // state check such a child would keep the loop going until the time ran out.
        if (finished || process.state() == QProcess::NotRunning)
            break;
        if (clock.elapsed() > budget.wallMs)
            return stop(QStringLiteral("out of time"), overBudget());
        if (residentBytes(process.processId()) > budget.memoryBytes)
            return stop(QStringLiteral("out of memory"), overBudget());
    }
    // Picks up output still buffered when the loop ended, which is why the size is checked once
    // more.
    out += process.readAllStandardOutput();
    if (out.size() > budget.maxTextBytes)
        return {std::nullopt, QStringLiteral("The document is too large to open.")};
    if (process.exitStatus() != QProcess::NormalExit) {
        log::warn(kLegacyTag, QStringLiteral("antiword ended abnormally"));
        return {std::nullopt, unreadable()};
    }
    if (process.exitCode() != 0) {
        log::warn(kLegacyTag, QStringLiteral("antiword refused the file (exit %1)").arg(process.exitCode()));
        return {std::nullopt, unreadable()};
    }
    // The pair \r\n is replaced before the single \r; the other way round, one line end would
    // become two.
    QString text = QString::fromUtf8(out);
    // Page breaks end a paragraph like a blank line does.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n').replace(u'\f', QStringLiteral("\n\n"));
    return {std::move(text), {}};
}

} // namespace bc::media
