/*
 * Has a child process draw pages and read text, one request at a time over its standard input and
 * output. The public calls build a request line, pass it to exchange and decode the payload that
 * comes back. exchange starts a process when there is none, so the first request after a kill
 * loads the kept bytes_ into a new one. Replies carry no request id and pending_ is shared between
 * calls, so they are matched by order alone. Nothing here locks, so calls on one instance must not
 * overlap.
 */
#include "media/pdfRenderer.h"

#include "core/childLimits.h"
#include "core/log.h"
#include "media/pdfCheck.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QProcess>

#include <cstring>
#include <utility>

namespace bc::media {

namespace {

constexpr const char *kRenderTag = "PdfViewer";
constexpr int kRenderWatchMs = 50;
// The longest proper line is "ok " and a 64-bit number of 19 digits, 22 bytes in all.
constexpr int kMaxReplyLine = 64;
constexpr qint64 kMaxSelectionBytes = 1 << 20;
// The process is long-lived, so its CPU limit is a backstop only; each request is bounded by the
// wall clock (and memory) watched here.
constexpr rlim_t kRendererCpuSeconds = 3600;

} // namespace

PdfRenderer::PdfRenderer(PdfRenderBudget budget, std::function<bool()> stop) : budget_(std::move(budget)), stop_(std::move(stop)) {}

PdfRenderer::~PdfRenderer() { kill(); }

void PdfRenderer::setDocument(const QByteArray &bytes)
{
    // The running process holds the old document, so it has to go. The new one is loaded by the
    // next request, not here.
    kill();
    bytes_ = bytes;
}

void PdfRenderer::close()
{
    kill();
    bytes_.clear();
}

void PdfRenderer::kill()
{
    if (!process_)
        return;
    process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
    // Leftover output of the dead process would otherwise be read as the start of the next one's
    // first reply.
    pending_.clear();
}

PdfRenderOutcome PdfRenderer::start()
{
    // Covers a request made before setDocument or after close, which fails without starting a
    // process.
    if (bytes_.isEmpty() || bytes_.size() > kMaxPdfBytes)
        return PdfRenderOutcome::Failed;
    process_ = std::make_unique<QProcess>();
    process_->setProgram(budget_.program.isEmpty() ? defaultPdfCheckProgram() : budget_.program);
    process_->setArguments({QStringLiteral("--serve")});
    process_->setStandardErrorFile(QProcess::nullDevice());
    const auto addressSpace = rlim_t(budget_.memoryBytes);
    process_->setChildProcessModifier([addressSpace] { applyChildLimits({kRendererCpuSeconds, 0, addressSpace}); });
    process_->start(QIODevice::ReadWrite);
    if (!process_->waitForStarted(budget_.wallMs)) {
        log::warn(kRenderTag, QStringLiteral("the PDF renderer did not start: ") + process_->errorString());
        process_.reset();
        return PdfRenderOutcome::Failed;
    }
    // The input stays open for later requests, so its end cannot mark the end of the document; the
    // child needs the size up front.
    process_->write(QByteArray::number(bytes_.size()) + '\n');
    process_->write(bytes_);
    // The document is loaded once the process answers its size.
    const Reply ready = exchange({}, 0);
    return ready.outcome;
}

PdfRenderer::Reply PdfRenderer::exchange(const QByteArray &request, qint64 maxPayload)
{
    if (stop_ && stop_())
        return {PdfRenderOutcome::Stopped, {}};
    // start calls back into exchange with an empty request to await the first "ok 0". process_ is
    // set by then, so the nested call does not start another.
    if (!process_) {
        const PdfRenderOutcome started = start();
        if (started != PdfRenderOutcome::Done)
            return {started, {}};
    }
    QProcess &p = *process_;
    if (!request.isEmpty())
        p.write(request);
    QElapsedTimer clock;
    clock.start();
    // Kills the process for either outcome, since it may be halfway through a reply whose late
    // bytes would pass for the next answer. Only OverBudget is counted and logged; Stopped is the
    // caller's own wish.
    auto giveUp = [this](PdfRenderOutcome outcome, const QString &why) {
        if (outcome == PdfRenderOutcome::OverBudget) {
            ++stops_;
            log::warn(kRenderTag, QStringLiteral("PDF renderer stopped: ") + why);
        }
        kill();
        return Reply{outcome, {}};
    };
    qint64 expected = -1; // payload size once the reply's line is read
    for (;;) {
        // Waits on writing while input is still queued and on reading after that, for at most 50
        // ms, so that the checks at the end of the loop keep running.
        if (p.bytesToWrite() > 0)
            p.waitForBytesWritten(kRenderWatchMs);
        else
            p.waitForReadyRead(kRenderWatchMs);
        pending_ += p.readAllStandardOutput();
        if (expected < 0) {
            const qsizetype end = pending_.indexOf('\n');
            if (end < 0 && pending_.size() > kMaxReplyLine)
                return giveUp(PdfRenderOutcome::OverBudget, QStringLiteral("an unreadable reply"));
            if (end >= 0) {
                const QList<QByteArray> words = pending_.left(end).split(' ');
                // What stays in pending_ is payload only. After "ok 5\nhel" it holds "hel" with 5
                // expected, and the loop waits for two more bytes.
                pending_.remove(0, end + 1);
                bool ok = false;
                expected = words.size() == 2 && words[0] == "ok" ? words[1].toLongLong(&ok) : -1;
                if (!ok || expected < 0) {
                    // "fail" is a regular answer and leaves the process running for the next
                    // request, while any other malformed line ends it.
                    if (words.value(0) == "fail")
                        return {PdfRenderOutcome::Failed, {}};
                    return giveUp(PdfRenderOutcome::OverBudget, QStringLiteral("an unreadable reply"));
                }
                // Checked before the reserve below, so an announced size cannot claim more memory
                // than the request allows for.
                if (expected > maxPayload)
                    return giveUp(PdfRenderOutcome::OverBudget, QStringLiteral("too much output"));
                pending_.reserve(expected);
            }
        }
        // Tested before the limits, so a reply that has arrived in full is returned even if the
        // time is just up. A payload of 0 bytes is complete at once.
        if (expected >= 0 && pending_.size() >= expected) {
            // The process answers one request at a time, so nothing follows the payload.
            Reply reply{PdfRenderOutcome::Done, std::exchange(pending_, {})};
            reply.payload.truncate(expected);
            return reply;
        }
        if (stop_ && stop_())
            return giveUp(PdfRenderOutcome::Stopped, {});
        // The process is meant to stay up between requests, so ending in the middle of one counts
        // as going over budget.
        if (p.state() == QProcess::NotRunning)
            return giveUp(PdfRenderOutcome::OverBudget, QStringLiteral("it ended (its limits)"));
        if (clock.elapsed() > budget_.wallMs)
            return giveUp(PdfRenderOutcome::OverBudget, QStringLiteral("out of time"));
        if (residentBytes(p.processId()) > budget_.memoryBytes)
            return giveUp(PdfRenderOutcome::OverBudget, QStringLiteral("out of memory"));
    }
}

PdfRenderResult<QImage> PdfRenderer::render(int page, QSize size)
{
    // Widened before multiplying, because 50000 by 50000 is 2.5 billion and would overflow an int.
    if (size.isEmpty() || qint64(size.width()) * size.height() > kMaxPdfRenderPixels)
        return {PdfRenderOutcome::Failed, {}};
    const qint64 rowBytes = qint64(size.width()) * 3;
    const Reply reply = exchange(QStringLiteral("render %1 %2 %3\n").arg(page).arg(size.width()).arg(size.height()).toLatin1(),
                                 rowBytes * size.height());
    if (reply.outcome != PdfRenderOutcome::Done)
        return {reply.outcome, {}};
    // The copy below reads exactly this many bytes, so a shorter payload would be read past its
    // end.
    if (reply.payload.size() != rowBytes * size.height())
        return {PdfRenderOutcome::Failed, {}};
    QImage image(size, QImage::Format_RGB888);
    if (image.isNull())
        return {PdfRenderOutcome::Failed, {}};
    // Copied row by row because QImage pads its lines to 4 bytes and the payload does not: at
    // width 5 a row is 15 bytes in the payload and 16 in the image.
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(image.scanLine(y), reply.payload.constData() + rowBytes * y, size_t(rowBytes));
    return {PdfRenderOutcome::Done, image};
}

PdfRenderResult<QString> PdfRenderer::text(int page)
{
    const Reply reply = exchange(QStringLiteral("text %1\n").arg(page).toLatin1(), kMaxPdfPageTextBytes);
    // A reply that is not Done has an empty payload, so the text is empty as well.
    return {reply.outcome, QString::fromUtf8(reply.payload)};
}

PdfRenderResult<PdfTextSelection> PdfRenderer::readSelection(const Reply &reply) const
{
    if (reply.outcome != PdfRenderOutcome::Done)
        return {reply.outcome, {}};
    // The fields must be read in the order the child writes them, bounds before text.
    QDataStream in(reply.payload);
    PdfTextSelection s;
    in >> s.bounds >> s.text;
    if (in.status() != QDataStream::Ok)
        return {PdfRenderOutcome::Failed, {}};
    return {PdfRenderOutcome::Done, s};
}

PdfRenderResult<PdfTextSelection> PdfRenderer::selection(int page, QPointF from, QPointF to)
{
    // The child splits the line at spaces and expects six words, so the numbers are written
    // without grouping or padding: 72.5 goes out as "72.5".
    return readSelection(exchange(QStringLiteral("select %1 %2 %3 %4 %5\n")
                                      .arg(page)
                                      .arg(from.x(), 0, 'g', 10)
                                      .arg(from.y(), 0, 'g', 10)
                                      .arg(to.x(), 0, 'g', 10)
                                      .arg(to.y(), 0, 'g', 10)
                                      .toLatin1(),
                                  kMaxSelectionBytes));
}

PdfRenderResult<PdfTextSelection> PdfRenderer::selectionAt(int page, int start, int length)
{
    return readSelection(exchange(QStringLiteral("index %1 %2 %3\n").arg(page).arg(start).arg(length).toLatin1(), kMaxSelectionBytes));
}

} // namespace bc::media
