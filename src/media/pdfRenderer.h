// Drawing the pages of a PDF, reading their text and selections in a long-lived process of its own
// (bramblecrest-pdfcheck started to serve requests), so that a page whose drawing hangs or floods the
// PDF library costs only that process: every request runs within a time and memory budget, and one
// that runs over it kills the process, fails that request alone and starts a fresh process for the
// next. The calls block: make them on a worker thread, the one that made the renderer.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPolygonF>
#include <QString>

#include <functional>
#include <memory>

class QProcess;

namespace bc::media {

// No page is drawn larger than this many pixels, whatever size it claims.
inline constexpr qint64 kMaxPdfRenderPixels = 8LL * 1000 * 1000;
// The most text one page gives.
inline constexpr int kMaxPdfPageTextBytes = 1 << 20;

struct PdfRenderBudget {
    QString program;                           // "" for the one beside this program
    int wallMs = 15'000;                       // per request, starting the process included
    qint64 memoryBytes = 1536LL * 1024 * 1024; // address space of the process, and its resident memory
};

enum class PdfRenderOutcome {
    Done,
    Failed,     // the library could not do it (a damaged page); the process goes on
    OverBudget, // out of time or memory: the process was stopped
    Stopped,    // given up because the document is no longer wanted
};

template <class T> struct PdfRenderResult {
    PdfRenderOutcome outcome = PdfRenderOutcome::Failed;
    T value{};
    bool ok() const { return outcome == PdfRenderOutcome::Done; }
};

struct PdfTextSelection {
    QList<QPolygonF> bounds; // in page points
    QString text;
};

class PdfRenderer {
public:
    // stop: asked while a request waits; true gives it up (and stops the process).
    explicit PdfRenderer(PdfRenderBudget budget = {}, std::function<bool()> stop = {});
    ~PdfRenderer();
    PdfRenderer(const PdfRenderer &) = delete;
    PdfRenderer &operator=(const PdfRenderer &) = delete;

    // The document later requests are about; the process starts with the first of them.
    void setDocument(const QByteArray &bytes);
    void close();

    // Page index from 0. The page drawn on white at exactly this size (RGB888).
    PdfRenderResult<QImage> render(int page, QSize size);
    PdfRenderResult<QString> text(int page);
    // The text between two points (in page points), as a drag selects it.
    PdfRenderResult<PdfTextSelection> selection(int page, QPointF from, QPointF to);
    // The text from a character index on.
    PdfRenderResult<PdfTextSelection> selectionAt(int page, int start, int length);

    // How often the process was stopped for running over its budget (for tests).
    int stops() const { return stops_; }

private:
    struct Reply {
        PdfRenderOutcome outcome;
        QByteArray payload;
    };
    Reply exchange(const QByteArray &request, qint64 maxPayload);
    PdfRenderOutcome start();
    void kill();
    PdfRenderResult<PdfTextSelection> readSelection(const Reply &reply) const;

    PdfRenderBudget budget_;
    std::function<bool()> stop_;
    QByteArray bytes_;
    std::unique_ptr<QProcess> process_;
    QByteArray pending_;
    int stops_ = 0;
};

} // namespace bc::media
