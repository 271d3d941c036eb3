// Videos are re-encoded by bramblecrest-transcode (videoTranscoder.h) in a process of its own: the
// decoders read a file from outside, and a call into them cannot be interrupted. The process gets
// the bytes as a file in a private temporary folder, writes the MP4 beside it, and is bounded in
// address space, file size and processor time; it is killed when it takes too long to open the
// file, stops producing pictures, runs past its time, or grows past its memory.
#include "media/compression.h"

#include "core/childLimits.h"
#include "core/error.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <mutex>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace bc::media {

namespace {

constexpr const char *kTag = "BrambleStorage";
constexpr qint64 kDefaultMinBytes = 8388608;
constexpr qint64 kMaxVideoBytes = 2147483648LL;
constexpr int kWatchMs = 50;
constexpr int kProbeMs = 20'000;
// The longest line the transcode program writes.
constexpr qsizetype kMaxLine = 4096;
// Beyond the input's size, the room the output may take while it is finished (the index written at
// its end); the program itself stops once its output reaches the input's size.
constexpr qint64 kOutputMargin = 16LL * 1024 * 1024;
// The program's exit codes (videoTranscoder.h).
constexpr int kWritten = 0;
constexpr int kNotWritten = 3;

// Address space of the transcode process: decoder and encoder threads each reserve their own heap
// arenas, so this is well above the resident memory it is allowed.
constexpr rlim_t kAddressSpace = rlim_t(8) << 30;
constexpr int kTranscodeNice = 10;

const QStringList &videoExtensions()
{
    static const QStringList exts = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"), QStringLiteral("avi"),
                                     QStringLiteral("mkv"), QStringLiteral("wmv"), QStringLiteral("webm")};
    return exts;
}

QString extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

// Set when the program is quitting: a running transcode is stopped at once.
std::atomic_bool quitting{false};

void watchForQuit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { quitting = true; });
    });
}

// Runs in the forked child before the transcode program starts: only system calls here.
void limitChild(rlim_t cpuSeconds, rlim_t fileBytes)
{
    // The program ends with this one, whatever way this one ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Encoding threads yield to the program's own, so the interface stays quick while they run.
    setpriority(PRIO_PROCESS, 0, kTranscodeNice);
    applyChildLimits({cpuSeconds, fileBytes, kAddressSpace});
}

void stop(QProcess &process)
{
    process.kill();
    process.waitForFinished(5000);
}

// The probe's default: the transcode program opens an H.264 encoder at 1920 x 1080.
bool probeTranscoder(const QString &program)
{
    if (!QFileInfo(program).isExecutable())
        return false;
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("--probe")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { limitChild(kProbeMs / 1000 + 1, 0); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(kProbeMs))
        return false;
    if (!process.waitForFinished(kProbeMs)) {
        stop(process);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == kWritten;
}

struct TranscoderState {
    QMutex lock;
    QString transcoder;
    std::function<bool()> probe;
    std::optional<bool> answer;
};

TranscoderState &transcoderState()
{
    static TranscoderState s;
    return s;
}

// How one run of the transcode program ended.
struct TranscodeRun {
    bool written = false;
    QString reason; // when not written
};

class TranscodeWatch {
public:
    TranscodeWatch(const VideoTranscodeBudget &budget, const std::function<void(double)> &onProgress)
        : budget_(budget), onProgress_(onProgress)
    {
        clock_.start();
    }

    // Takes the lines that have come in; false when the output is not lines of the program's.
    bool take(const QByteArray &chunk)
    {
        pending_ += chunk;
        qsizetype end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            line(QString::fromUtf8(pending_.left(end)));
            pending_.remove(0, end + 1);
        }
        return pending_.size() <= kMaxLine;
    }

    // Why the process must be stopped now, or "" while it is within its budget.
    QString overrun(qint64 pid) const
    {
        if (quitting)
            return QStringLiteral("the program is closing");
        if (residentBytes(pid) > budget_.memoryBytes)
            return QStringLiteral("re-encode stopped: out of memory");
        const qint64 now = clock_.elapsed();
        if (!opened_)
            return now > budget_.openMs ? QStringLiteral("re-encode stopped: the video did not open in time") : QString();
        if (now - lastFrameAt_ > budget_.stallMs)
            return QStringLiteral("re-encode stopped: no pictures came");
        if (now > deadline_)
            return QStringLiteral("re-encode stopped: out of time");
        return {};
    }

    const QString &reason() const { return reason_; }

private:
    void line(const QString &text)
    {
        const QStringList parts = text.split(u' ');
        const QString &kind = parts.first();
        if (kind == QLatin1String("duration") && parts.size() == 2 && !opened_) {
            opened_ = true;
            const double seconds = std::clamp(parts[1].toDouble(), 0.0, 1e6);
            const qint64 own = 120'000 + qint64(seconds * 10'000.0);
            deadline_ = std::min(budget_.wallMs, seconds > 0 ? own : budget_.wallMs);
            lastFrameAt_ = clock_.elapsed();
        } else if (kind == QLatin1String("frames") && parts.size() == 3) {
            const qint64 frames = parts[1].toLongLong();
            if (frames > frames_) {
                frames_ = frames;
                lastFrameAt_ = clock_.elapsed();
            }
            const double progress = parts[2].toDouble();
            if (progress >= 0 && progress <= 1 && progress > progress_) {
                progress_ = progress;
                if (onProgress_)
                    onProgress_(progress);
            }
        } else if (kind == QLatin1String("reason") && text.size() > 7) {
            reason_ = text.mid(7).left(512);
        }
    }

    const VideoTranscodeBudget &budget_;
    const std::function<void(double)> &onProgress_;
    QElapsedTimer clock_;
    QByteArray pending_;
    bool opened_ = false;
    qint64 deadline_ = 0;
    qint64 lastFrameAt_ = 0;
    qint64 frames_ = 0;
    double progress_ = -1;
    QString reason_;
};

TranscodeRun runTranscoder(const QString &input, const QString &output, qint64 inputBytes,
                           const VideoCompressOptions &options)
{
    const VideoTranscodeBudget &budget = options.budget;
    QProcess process;
    process.setProgram(videoTranscoder());
    process.setArguments({input, output, QString::number(inputBytes)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Processor time over all of its threads: a backstop for the watch below.
    const auto cpuSeconds = rlim_t(budget.wallMs / 1000 + 1) * rlim_t(std::max(1, QThread::idealThreadCount()));
    const auto fileBytes = rlim_t(inputBytes + kOutputMargin);
    process.setChildProcessModifier([cpuSeconds, fileBytes] { limitChild(cpuSeconds, fileBytes); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(budget.openMs))
        throw Error(QStringLiteral("the transcode program did not start: ") + process.errorString());

    TranscodeWatch watch(budget, options.onProgress);
    for (;;) {
        const bool finished = process.waitForFinished(kWatchMs);
        if (!watch.take(process.readAllStandardOutput())) {
            stop(process);
            return {false, QStringLiteral("re-encode stopped: unreadable answer")};
        }
        if (finished || process.state() == QProcess::NotRunning)
            break;
        if (const QString why = watch.overrun(process.processId()); !why.isEmpty()) {
            stop(process);
            log::warn(kTag, why);
            return {false, why};
        }
    }
    watch.take(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit)
        return {false, QStringLiteral("re-encode stopped by its limits")};
    switch (process.exitCode()) {
    case kWritten:
        return {true, {}};
    case kNotWritten:
        return {false, watch.reason().isEmpty() ? QStringLiteral("no output produced") : watch.reason()};
    default:
        return {false, QStringLiteral("re-encode failed (exit %1)").arg(process.exitCode())};
    }
}

CompressionResult unchanged(const QByteArray &bytes, const QString &reason)
{
    CompressionResult r;
    r.bytes = bytes;
    r.reason = reason;
    return r;
}

CompressionResult transcode(const QByteArray &bytes, const QString &ext, const VideoCompressOptions &options)
{
    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("bramblecrest-video-XXXXXX")));
    if (!folder.isValid())
        throw Error(QStringLiteral("no temporary folder: ") + folder.errorString());
    // Names of our own: nothing of the file's name reaches a path.
    const QString input = folder.filePath(QStringLiteral("input.") + ext);
    const QString output = folder.filePath(QStringLiteral("output.mp4"));
    {
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            throw Error(QStringLiteral("could not write the temporary file: ") + file.errorString());
    }
    const TranscodeRun run = runTranscoder(input, output, bytes.size(), options);
    if (!run.written)
        return unchanged(bytes, run.reason);
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return unchanged(bytes, QStringLiteral("no output produced"));
    if (file.size() >= bytes.size())
        return unchanged(bytes, QStringLiteral("re-encode was not smaller"));
    QByteArray out = file.readAll();
    if (out.isEmpty())
        return unchanged(bytes, QStringLiteral("no output produced"));
    CompressionResult r;
    r.from = bytes.size();
    r.to = out.size();
    r.bytes = std::move(out);
    r.ext = QStringLiteral("mp4");
    r.contentType = QStringLiteral("video/mp4");
    r.changed = true;
    return r;
}

} // namespace

bool isVideoFileName(const QString &fileName)
{
    return videoExtensions().contains(extensionOf(fileName));
}

void setVideoTranscoder(const QString &path)
{
    TranscoderState &s = transcoderState();
    QMutexLocker locker(&s.lock);
    s.transcoder = path;
    s.answer.reset();
}

QString videoTranscoder()
{
    TranscoderState &s = transcoderState();
    {
        QMutexLocker locker(&s.lock);
        if (!s.transcoder.isEmpty())
            return s.transcoder;
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bramblecrest-transcode"));
}

bool canEncodeH264()
{
    const QString program = videoTranscoder();
    TranscoderState &s = transcoderState();
    QMutexLocker locker(&s.lock);
    if (!s.answer)
        s.answer = s.probe ? s.probe() : probeTranscoder(program);
    return *s.answer;
}

void setH264Probe(std::function<bool()> probe)
{
    TranscoderState &s = transcoderState();
    QMutexLocker locker(&s.lock);
    s.probe = std::move(probe);
    s.answer.reset();
}

CompressionResult compressVideoForUpload(const QByteArray &bytes, const QString &fileName,
                                         const VideoCompressOptions &options)
{
    try {
        if (bytes.isEmpty())
            return unchanged(bytes, QStringLiteral("no bytes"));
        const QString ext = extensionOf(fileName);
        if (!videoExtensions().contains(ext))
            return unchanged(bytes, QStringLiteral("not a video"));
        if (bytes.size() < options.minBytes.value_or(kDefaultMinBytes))
            return unchanged(bytes, QStringLiteral("already small"));
        if (bytes.size() > kMaxVideoBytes)
            return unchanged(bytes, QStringLiteral("too large to load safely"));
        if (!canEncodeH264())
            return unchanged(bytes, QStringLiteral("platform cannot encode h264"));
        watchForQuit();
        return transcode(bytes, ext, options);
    } catch (...) {
        return unchanged(bytes, errorText(std::current_exception()));
    }
}

} // namespace bc::media
