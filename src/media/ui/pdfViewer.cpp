/*
 * Shows a PDF with page layouts, zoom, rotation, marks, notes and find. openBytes has the file
 * checked in a child process and then hands it to an engine on its own thread, which does one
 * small job at a time and posts the results back to the GUI thread. Each document has a generation
 * number that requests and answers carry, so those of an earlier document are dropped. relayout
 * fills one list of placed pages, which painting, hit tests and scrolling all read. Marks are kept
 * as fractions of the upright page, so zooming does not move them.
 */
#include "media/ui/pdfViewer.h"

#include "core/error.h"
#include "core/log.h"
#include "core/theme.h"
#include "media/documentAnnotations.h"
#include "media/documentFind.h"
#include "media/pdfCheck.h"
#include "media/pdfRenderer.h"
#include "media/pageImageCache.h"
#include "media/ui/documentViewerParts.h"
#include "media/ui/pdfFindBar.h"
#include "shell/keyRouter.h"
#include "store/dialogs.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QBuffer>
#include <QComboBox>
#include <QApplication>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHash>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPdfBookmarkModel>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedLayout>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <limits>
#include <cmath>

namespace bc::media {

namespace {

constexpr const char *kPdfTag = "PdfViewer";
// The background pass gathers this many pages before it posts them: a document of 10 pages arrives
// in batches of 4, 4 and 2.
constexpr int kPdfBatch = 4;
// A page with fewer non-blank characters than this is treated as having no text at all: find skips
// it, and a drag over it marks a plain box.
constexpr int kPdfMinTextChars = 80;
// A preview is a stand-in while the page is drawn in full: never more pixels than this; and a full
// render never more than a large screen shows sharply.
constexpr double kPdfMaxPreviewPixels = 160.0 * 1000;
constexpr double kPdfMaxFullPixels = 4.0 * 1000 * 1000;
// What the kept previews, the texts of the pages and the scaled copies on screen may take in all.
constexpr qint64 kPdfPreviewBytes = 64LL * 1024 * 1024;
constexpr qint64 kPdfTextBytes = 64LL * 1024 * 1024;
constexpr qint64 kPdfScaledBytes = 80LL * 1024 * 1024;
// Thumbnails keep their pictures only this many pages either side of the current one.
constexpr int kPdfThumbReach = 60;
// relayout leaves this padding around the pages and the gap below between them. effectiveZoom has
// the same sizes written out, as 40 (twice the padding) and 16, so a change here has to be made
// there as well.
constexpr int kPdfPadding = 20;
constexpr int kPdfGap = 16;
// The diameter of a note's pin in widget pixels, the same at every zoom.
constexpr int kPdfPinSize = 22;

// The pixel size of a page drawn at a scale, within a pixel budget.
QSize pdfRenderSize(QSizeF points, double scale, double maxPixels)
{
    // Both sides shrink by the same factor, so the page keeps its proportions. With a budget of
    // 4,000,000 pixels, a page of 2000 by 2000 points at scale 2 would take 16,000,000; the factor
    // is sqrt(0.25) = 0.5 and the result 2000 by 2000. A very thin page still gets at least one
    // pixel each way, so the size is never empty.
    QSizeF px = points * scale;
    const double area = px.width() * px.height();
    if (area > maxPixels)
        px *= std::sqrt(maxPixels / area);
    // Truncated, never rounded up past the budget.
    return QSize(std::max(1, int(px.width())), std::max(1, int(px.height())));
}

int pdfNonBlankChars(const QString &text)
{
    // Blanks do not count, so a text layer made up mostly of spaces and line breaks falls below
    // kPdfMinTextChars.
    int n = 0;
    for (QChar c : text)
        n += c.isSpace() ? 0 : 1;
    return n;
}

} // namespace

// The document, on a thread of their own. Its pages are drawn, and their text and selections read,
// by the renderer process, each within its budget; this program only reads the page sizes and the
// outline, which do not draw or parse a page. Work arrives as queued calls; results go back to the
// viewer as queued calls on it (dropped once it is gone). Full renders go before previews asked for
// again, and those before the background pass of previews and text. A page that ran over its budget
// is not asked for again.
class PdfEngine : public QObject {
public:
    // The three lists run in parallel: entry i of each belongs to pages[i]. A null preview means
    // the page could not be drawn. Such a page is listed all the same, so that the viewer knows
    // the pass has been over it.
    struct Batch {
        QList<int> pages;
        QList<QImage> previews;
        QStringList texts; // "" for a page without a text layer
    };
    // The viewer sets these callbacks before the thread starts. They are called through post, so
    // they run on the GUI thread and not on the engine's. onLoaded with 0 pages is the failure
    // case and carries the error text.
    std::function<void(int gen, int pages, QList<QSizeF> sizes, QString error)> onLoaded;
    std::function<void(int gen, Batch batch)> onBatch;
    struct OutlineEntry {
        QString title;
        int page = 0; // 1-based; 0 when it cannot be resolved
        int level = 0;
    };
    // Comes after the last batch of the background pass, so it also tells the viewer that all the
    // texts have been sent.
    std::function<void(int gen, QList<OutlineEntry> outline)> onPrepared;
    std::function<void(int gen, int page, QImage image)> onRendered;
    std::function<void(int gen, int page)> onPageFailed;
    std::function<void(int gen, int token, QList<QPolygonF> bounds)> onSelection;
    std::function<void(int gen, int token, QList<QPolygonF> bounds, QString text)> onTextSelection;
    QObject *gui = nullptr;
    // The document the viewer wants now; a request of another one is given up at once.
    std::shared_ptr<std::atomic_int> wanted;

    // Starts over with a new document. The stop test given to the renderer compares the shared
    // wanted number with gen, so a request under way can notice that the viewer has moved on; a
    // queued call could not tell it, as it would wait behind that very request.
    void load(QByteArray bytes, int gen, PdfRenderBudget budget)
    {
        reset();
        gen_ = gen;
        renderer_ = std::make_unique<PdfRenderer>(std::move(budget), [w = wanted, gen] { return w->load() != gen; });
        renderer_->setDocument(bytes);
        bytes_ = std::move(bytes);
        // The buffer reads straight from bytes_, so the bytes are moved into the member first and
        // stay there for as long as the document reads from them.
        buffer_ = new QBuffer(&bytes_, this);
        buffer_->open(QIODevice::ReadOnly);
        doc_ = new QPdfDocument(this);
        doc_->load(buffer_);
        // The document may be ready at once or only later. In the second case the handler compares
        // gen, so that a late status change of a document already replaced does not run ready for
        // its successor.
        if (doc_->status() == QPdfDocument::Status::Loading)
            QObject::connect(doc_, &QPdfDocument::statusChanged, this, [this, gen](QPdfDocument::Status s) {
                if (gen == gen_ && s != QPdfDocument::Status::Loading)
                    ready();
            });
        else
            ready();
    }
    // A close older than the loaded document does nothing. openBytes passes its new number, which
    // is above that of the document still open; the destructor passes the largest int, which
    // matches whatever is open.
    void close(int gen)
    {
        if (gen >= gen_)
            reset();
    }
    // Replaces the list instead of adding to it, so pages that left the viewer's window before
    // their turn came are not drawn any more.
    void setRenders(QList<int> pages, int gen)
    {
        if (gen == gen_) {
            renders_ = std::move(pages);
            schedule();
        }
    }
    // Page numbers outside the document are ignored, and so is a page already in the queue: asking
    // twice before its turn comes costs one render.
    void wantPreview(int page, int gen)
    {
        if (gen == gen_ && page >= 1 && page <= count_ && !previewWants_.contains(page)) {
            previewWants_.append(page);
            schedule();
        }
    }
    // Looks up the rectangles of length characters from start on, for the find mark. Pages count
    // from 1 here and from 0 in the renderer. A page that has failed before gets no answer, which
    // leaves the viewer's present mark as it is.
    void select(int page, qint64 start, qint64 length, int token, int gen)
    {
        if (gen != gen_ || !renderer_ || page < 1 || page > count_ || failed_.contains(page))
            return;
        const auto s = renderer_->selectionAt(page - 1, int(start), int(length));
        noteOverBudget(page, s.outcome);
        post([this, gen, token, bounds = s.value.bounds] { onSelection(gen, token, bounds); });
    }

    // The text between two points of a page (in points), as a drag over it selects it.
    void selectText(int page, QPointF from, QPointF to, int token, int gen)
    {
        if (gen != gen_ || !renderer_ || page < 1 || page > count_)
            return;
        // Unlike select, a failed page is answered too, with an empty selection: the viewer holds
        // a pending mark under this token and falls back to the dragged box when no text comes
        // back.
        PdfTextSelection selected;
        if (!failed_.contains(page)) {
            const auto s = renderer_->selection(page - 1, from, to);
            noteOverBudget(page, s.outcome);
            selected = s.value;
        }
        post([this, gen, token, bounds = selected.bounds, text = selected.text] { onTextSelection(gen, token, bounds, text); });
    }

private:
    // Runs fn on the thread of gui. The callers capture results by value, because this thread may
    // have gone on to another page or document before fn runs.
    template <class Fn> void post(Fn fn) { QMetaObject::invokeMethod(gui, std::move(fn), Qt::QueuedConnection); }

    // Drops the open document and its queues. With doc_ null and count_ at 0, step does nothing
    // until the next document is ready. scheduled_ is left as it is on purpose: a timer already
    // set still fires and clears the flag itself.
    void reset()
    {
        if (doc_)
            doc_->deleteLater();
        if (buffer_)
            buffer_->deleteLater();
        renderer_.reset();
        doc_ = nullptr;
        buffer_ = nullptr;
        count_ = 0;
        nextPreview_ = 1;
        renders_.clear();
        previewWants_.clear();
        failed_.clear();
        batch_ = {};
        prepared_ = false;
    }
    void ready()
    {
        // Copied out, since gen_ may have changed by the time the posted call reads it on the
        // other thread.
        const int gen = gen_;
        if (doc_->status() != QPdfDocument::Status::Ready || doc_->pageCount() <= 0) {
            post([this, gen] { onLoaded(gen, 0, {}, QStringLiteral("The file is not a PDF or is damaged.")); });
            return;
        }
        // Pages past kMaxPdfPages are left out altogether; count_ is the document's length from
        // here on, for the viewer as well.
        count_ = std::min(doc_->pageCount(), kMaxPdfPages);
        QList<QSizeF> sizes;
        sizes.reserve(count_);
        for (int i = 0; i < count_; ++i) {
            QSizeF s = doc_->pagePointSize(i);
            // A page without a usable size gets 612 by 792 points, the same default as in
            // pagePoints, so that later divisions by its width or height are not by zero.
            if (!s.isValid() || s.isEmpty())
                s = QSizeF(612, 792);
            sizes << s;
        }
        sizes_ = sizes;
        post([this, gen, count = count_, sizes] { onLoaded(gen, count, sizes, {}); });
        schedule();
    }
    // Lets step run from the event loop, with at most one call outstanding. Between two steps the
    // queued calls of the viewer get their turn, which is how a page the user turns to gets ahead
    // of the background pass.
    void schedule()
    {
        if (scheduled_)
            return;
        scheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            scheduled_ = false;
            step();
        });
    }
    // A page that ran over its budget is drawn no more: the viewer shows it as failed.
    bool noteOverBudget(int page, PdfRenderOutcome outcome)
    {
        if (outcome != PdfRenderOutcome::OverBudget)
            return false;
        log::warn(kPdfTag, QStringLiteral("Page %1 ran over its drawing budget").arg(page));
        failed_.insert(page);
        // Posted as well as noted: failed_ stops further requests on this thread, and the viewer
        // keeps a set of its own for painting.
        const int gen = gen_;
        post([this, gen, page] { onPageFailed(gen, page); });
        return true;
    }
    // The page's preview, null when it could not be drawn.
    QImage preview(int page)
    {
        // A page of 612 by 792 points gives 153 by 198 pixels at 0.25, or 30,294, far below the
        // preview budget. Only pages whose quarter size passes 160,000 pixels are cut down.
        const auto drawn = renderer_->render(page - 1, pdfRenderSize(sizes_[page - 1], 0.25, kPdfMaxPreviewPixels));
        // noteOverBudget writes its own log line, so only a plain failure is logged here, and a
        // stopped request not at all.
        if (!drawn.ok() && !noteOverBudget(page, drawn.outcome) && drawn.outcome == PdfRenderOutcome::Failed)
            log::warn(kPdfTag, QStringLiteral("Preview render failed on page %1, continuing without a stand-in for it").arg(page));
        return drawn.value;
    }
    // Does a single job per call and then schedules the next, so a newly wanted page waits for one
    // job at most. With nothing left to do, or with another document wanted, it ends without
    // scheduling; the next request or load sets it going again.
    void step()
    {
        if (!doc_ || count_ == 0 || !renderer_ || wanted->load() != gen_)
            return;
        const int gen = gen_;
        if (!renders_.isEmpty()) {
            const int page = renders_.takeFirst();
            if (!failed_.contains(page)) {
                const auto drawn = renderer_->render(page - 1, pdfRenderSize(sizes_[page - 1], 2, kPdfMaxFullPixels));
                // The request was given up, so neither an image nor another step follows. The page
                // has already left the list.
                if (drawn.outcome == PdfRenderOutcome::Stopped)
                    return;
                if (!noteOverBudget(page, drawn.outcome)) {
                    if (!drawn.ok())
                        log::warn(kPdfTag, QStringLiteral("Failed to render page %1").arg(page));
                    // After a plain failure this posts a null image, which onRendered ignores; the
                    // page goes on showing its preview.
                    post([this, gen, page, image = drawn.value] { onRendered(gen, page, image); });
                }
            }
            schedule();
            return;
        }
        if (!previewWants_.isEmpty()) {
            const int page = previewWants_.takeFirst();
            if (!failed_.contains(page)) {
                const QImage image = preview(page);
                // The empty text does no harm to one the viewer already holds, since onBatch
                // stores only non-empty texts.
                post([this, gen, batch = Batch{{page}, {image}, {QString()}}] { onBatch(gen, batch); });
            }
            schedule();
            return;
        }
        // The background pass: one page per step, its preview first and then its text.
        // nextPreview_ only moves forward, so previews the viewer has let go are fetched again
        // through previewWants_ and not here.
        if (nextPreview_ <= count_) {
            const int page = nextPreview_++;
            QImage image;
            QString text;
            if (!failed_.contains(page))
                image = preview(page);
            // Tested a second time because drawing the preview may just have put the page into
            // failed_; its text is then not read either.
            if (!failed_.contains(page)) {
                const auto read = renderer_->text(page - 1);
                if (!read.ok() && !noteOverBudget(page, read.outcome) && read.outcome == PdfRenderOutcome::Failed)
                    log::warn(kPdfTag, QStringLiteral("Text extraction failed on page %1, continuing without a text layer for it").arg(page));
                text = read.value;
            }
            batch_.pages << page;
            batch_.previews << image;
            // 80 non-blank characters keep the text, 79 turn it into an empty one.
            batch_.texts << (pdfNonBlankChars(text) >= kPdfMinTextChars ? text : QString());
            // The last page also sends off a batch that is not full, which would otherwise stay
            // behind. std::exchange leaves an empty batch for the next round.
            if (batch_.pages.size() == kPdfBatch || page == count_) {
                post([this, gen, batch = std::exchange(batch_, {})] { onBatch(gen, batch); });
            }
            schedule();
            return;
        }
        // Reached when the pass has been over every page and no request is waiting; the flag keeps
        // it to once per document.
        if (!prepared_) {
            prepared_ = true;
            QList<OutlineEntry> outline;
            QPdfBookmarkModel model;
            model.setDocument(doc_);
            // Goes depth first, each entry before its children, which is the order the viewer
            // needs to rebuild the tree from the levels alone. The limit of 5000 entries is tested
            // at every depth, so it holds for the outline as a whole.
            std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &parent) {
                for (int r = 0; r < model.rowCount(parent) && outline.size() < 5000; ++r) {
                    const QModelIndex i = model.index(r, 0, parent);
                    const int page = model.data(i, int(QPdfBookmarkModel::Role::Page)).toInt();
                    outline.append({model.data(i, int(QPdfBookmarkModel::Role::Title)).toString(),
                                    page >= 0 && page < count_ ? page + 1 : 0,
                                    model.data(i, int(QPdfBookmarkModel::Role::Level)).toInt()});
                    walk(i);
                }
            };
            walk(QModelIndex());
            post([this, gen, outline] { onPrepared(gen, outline); });
        }
    }

    QByteArray bytes_;
    QBuffer *buffer_ = nullptr;
    QPdfDocument *doc_ = nullptr;
    // Made by load and dropped by reset, both on the engine's thread. The viewer's destructor
    // waits for a last close so that this holds at the end too.
    std::unique_ptr<PdfRenderer> renderer_;
    int gen_ = 0;
    int count_ = 0;
    // In points, page p at index p - 1. reset does not clear it; count_ says how much of it is
    // valid.
    QList<QSizeF> sizes_;
    int nextPreview_ = 1;
    QList<int> renders_;
    QList<int> previewWants_;
    // Pages that ran over their budget, for as long as this document is open. Every queue tests it
    // before asking the renderer again.
    QSet<int> failed_;
    Batch batch_;
    bool scheduled_ = false;
    bool prepared_ = false;
};

// A page's place in the layout: its number, counted from 1, and its rectangle in canvas pixels
// with zoom and rotation already applied.
struct PlacedPage {
    int page = 0;
    QRectF rect;
};

class PdfCanvas;

// The scroll area of the pages; the layout follows its viewport's size.
class PdfScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The base class settles its scroll bars first; only then is the layout computed from the
        // viewport.
        QScrollArea::resizeEvent(event);
        if (onResize)
            onResize();
    }
};

// The viewer's state, used on the GUI thread. PdfCanvas keeps a reference to it and the engine's
// callbacks a plain pointer, so the canvas has to go and the engine has to stop before it is
// destroyed.
struct PdfViewer::Private {
    PdfViewer *q = nullptr;
    DocumentAnnotationActions *actions = nullptr;
    // Null without annotation actions. Replaced for each document, so undo does not reach back
    // into an earlier one.
    std::unique_ptr<AnnotationHistory> history;
    QThread thread;
    PdfEngine *engine = nullptr;
    QString checkProgram;
    std::shared_ptr<std::atomic_bool> cancelCheck;

    // Goes up with each openBytes and showFailure. Requests to the engine carry it, and an answer
    // with another number is thrown away.
    int gen = 0;
    // 0 turns annotations and the markup bar off, even when annotation actions were given.
    qint64 mediaId = 0;
    int count = 0;
    // Upright sizes in points, page p at index p - 1; pagePoints gives them with the rotation
    // applied.
    QList<QSizeF> sizes;
    int page = 1;
    // Full renders of the pages from page - 2 to page + 3, so six at most: updateWindow evicts the
    // others and onRendered refuses them.
    QHash<int, QImage> full;
    PageImageCache previews{kPdfPreviewBytes};
    // Pages asked for again since their preview was let go.
    QSet<int> previewsAsked;
    int passedPages = 0; // the background pass has been over pages 1..this
    // Pages that ran over their drawing budget: they show a tile saying so.
    QSet<int> failedPages;
    // Holds only pages with enough text, and only while kPdfTextBytes lasts. markFromDrag takes an
    // absent page to mean that there is no text to select.
    QMap<int, QString> texts;
    qint64 textBytes = 0;
    // Shared with the engine and read there in the middle of a render, which a queued call could
    // not interrupt. It is set to gen for each document and to -1 when the viewer is being
    // destroyed, a number no document has.
    std::shared_ptr<std::atomic_int> wantedGen = std::make_shared<std::atomic_int>(0);
    PdfRenderBudget renderBudget;
    // The page's full render, else its preview; a preview let go is asked for again.
    QImage pageImage(int p);
    QString layout = QStringLiteral("single");
    // Empty means that zoom applies. "width" and "window" work the scale out from the viewport
    // instead, and "auto" lasts only until onLoaded picks one of the two.
    QString fit;
    double zoom = 1;
    // In degrees, a multiple of 90 from 0 to 270. Annotations are shown and made only at 0.
    int rotation = 0;
    QString tool = QStringLiteral("cursor");
    QString color = ANNOTATION_COLORS.first();
    bool magnifier = false;
    QPushButton *magnifierButton = nullptr;
    QPushButton *fullscreenButton = nullptr;
    bool fullscreen = false;
    void setFullscreen(bool on);
    QList<db::DocumentAnnotation> annots;
    // The pages of the current layout, from top to bottom; relayout rebuilds it whole. Outside the
    // continuous layout it holds just the current spread.
    QList<PlacedPage> placed;
    bool opened = false;

    QList<PageMatch> matches;
    // Index into matches; -1 when a search has found nothing or none was made.
    int active = -1;
    // Numbers the selection requests of find and of drags alike. A find answer counts only while
    // its number is the latest; the answer to a drag looks up its own entry in pendingMarks.
    int selectionToken = 0;
    int findPage = 0;
    // In page points, as the engine reports them, and belonging to findPage. Painted only on an
    // upright page.
    QList<QPolygonF> findBounds;

    std::optional<shell::KeyOwnershipToken> undoClaim;
    std::optional<shell::KeyOwnershipToken> findClaim;

    QStackedLayout *stack = nullptr;
    DocumentStatus *status = nullptr;
    QWidget *body = nullptr;
    QWidget *toolbar = nullptr;
    QWidget *pageBar = nullptr;
    QPushButton *first = nullptr, *prev = nullptr, *next = nullptr, *last = nullptr;
    QLineEdit *pageField = nullptr;
    QLabel *ofCount = nullptr;
    QComboBox *layoutBox = nullptr;
    QLabel *zoomLabel = nullptr;
    QPushButton *fitWidth = nullptr, *fitWindow = nullptr, *rotateButton = nullptr;
    QWidget *markupBar = nullptr;
    QHash<QString, QPushButton *> tools;
    QList<QPushButton *> swatches;
    QWidget *palette = nullptr;
    QPushButton *undoButton = nullptr, *redoButton = nullptr;
    QLabel *annotationCount = nullptr;
    PdfScroll *scroll = nullptr;
    PdfCanvas *canvas = nullptr;
    PdfFindBar *find = nullptr;
    NotePopover *popover = nullptr;
    QPushButton *thumbButton = nullptr, *tocButton = nullptr;
    QListWidget *thumbs = nullptr;
    QWidget *tocPanel = nullptr;
    QTreeWidget *toc = nullptr;
    QLabel *tocEmpty = nullptr;
    void refreshThumbs();

    // The spread that holds a page in the current layout.
    QList<int> spreadOf(int p) const
    {
        if (count == 0)
            return {};
        if (layout == QLatin1String("twoPage")) {
            // Pairs start at odd pages: page 4 gives (3 / 2) * 2 + 1 = 3, so the spread is 3 and
            // 4. Page 5 of 5 has no partner and stands alone.
            const int s = ((p - 1) / 2) * 2 + 1;
            return s + 1 <= count ? QList<int>{s, s + 1} : QList<int>{s};
        }
        if (layout == QLatin1String("book")) {
            if (p == 1)
                return {1};
            // After the first page, which stands alone, pairs start at even pages: both 4 and 5
            // give the spread of 4 and 5. An even last page stands alone.
            const int s = p % 2 == 0 ? p : p - 1;
            return s + 1 <= count ? QList<int>{s, s + 1} : QList<int>{s};
        }
        return {p};
    }
    bool spreads() const { return layout == QLatin1String("twoPage") || layout == QLatin1String("book"); }
    QSizeF pagePoints(int p) const
    {
        const QSizeF s = sizes.value(p - 1, QSizeF(612, 792));
        // A quarter turn swaps the sides: 612 by 792 becomes 792 by 612 at 90 and at 270 degrees.
        return rotation % 180 == 0 ? s : s.transposed();
    }
    double effectiveZoom() const;
    void relayout();
    void updateWindow();
    void updateControls();
    void setPage(int p, bool scrollTo);
    void savePrefs() { savePdfViewerPrefs({layout, zoom}); }
    void reloadAnnotations();
    void addAnnotation(const AnnotationValues &values, bool openNote);
    void deleteAnnotation(qint64 id);
    void saveNote(qint64 id, const QString &text);
    void cancelNote(qint64 id, const QString &text);
    void openNote(qint64 id);
    void moveNote(qint64 id, QPointF to);
    void runFind(const QString &query);
    void goToMatch(int index);
    // A mark from a drag on a page (page fractions): over text it marks the selected text's
    // rectangles, elsewhere the box when it is big enough.
    void markFromDrag(int page, QPointF from, QPointF to);
    // What a drag was when it ended, kept while the engine reads the text under it, so a tool or
    // colour chosen in the meantime does not change the mark. box is empty when the drag was too
    // small for one. Page 0 is no real page and tells an absent entry from a stored one.
    struct PendingMark {
        int page = 0;
        QString tool;
        QString color;
        std::optional<QRectF> box;
    };
    QHash<int, PendingMark> pendingMarks;
    std::optional<PlacedPage> placedPage(int p) const
    {
        for (const PlacedPage &pp : placed)
            if (pp.page == p)
                return pp;
        // Not an error: a page outside the shown spread has no place, and callers have to allow
        // for that.
        return std::nullopt;
    }
    void followScroll();
    void fail(const QString &reason);
};

namespace {

QColor pdfMarkFill(const QString &color, double alpha)
{
    // A stored colour that cannot be parsed is replaced by the first one of the palette, so the
    // mark is still visible.
    QColor c(color);
    if (!c.isValid())
        c = QColor(ANNOTATION_COLORS.first());
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace

// The pages of the current layout, their annotations, the draft box, the find mark and the pins.
class PdfCanvas : public QWidget {
public:
    PdfCanvas(PdfViewer::Private &d, QWidget *parent) : QWidget(parent), d_(d)
    {
        // Hover effects, tooltips and the lens need mouse moves without a pressed button.
        setMouseTracking(true);
        setAccessibleName(QStringLiteral("PDF pages"));
        setFocusPolicy(Qt::ClickFocus);
    }

    std::optional<PlacedPage> pageAt(QPointF pos) const
    {
        for (const PlacedPage &p : d_.placed)
            if (p.rect.contains(pos))
                return p;
        return std::nullopt;
    }
    static QPointF fraction(const PlacedPage &p, QPointF pos)
    {
        // Runs from 0 to 1 starting at the page's top left corner. A point outside the page gives
        // values below 0 or above 1, which the drag code clamps. On a page of 600 by 800 placed at
        // (20, 20), the point (320, 220) gives (0.5, 0.25).
        return {(pos.x() - p.rect.left()) / p.rect.width(), (pos.y() - p.rect.top()) / p.rect.height()};
    }
    static QRectF toWidget(const PlacedPage &p, const QRectF &f)
    {
        // The reverse of fraction, for a whole rectangle.
        return {p.rect.left() + f.x() * p.rect.width(), p.rect.top() + f.y() * p.rect.height(), f.width() * p.rect.width(),
                f.height() * p.rect.height()};
    }
    // The remove button of a mark: a round "×" over its first rectangle's top right corner.
    static QRectF removeButton(const PlacedPage &p, const db::DocumentAnnotation &a)
    {
        const QList<QRectF> rects = anchorRects(parseAnchor(a.anchor));
        // An empty rectangle contains no point, so a mark without rectangles cannot be hit by its
        // button.
        if (rects.isEmpty())
            return {};
        const QRectF r = toWidget(p, rects.first());
        return {r.right() - 9, r.top() - 9, 18, 18};
    }
    static std::optional<QPointF> pinCentre(const PlacedPage &p, const db::DocumentAnnotation &a)
    {
        const auto point = anchorPoint(parseAnchor(a.anchor));
        if (!point)
            return std::nullopt;
        return QPointF(p.rect.left() + point->x() * p.rect.width(), p.rect.top() + point->y() * p.rect.height());
    }
    std::optional<db::DocumentAnnotation> pinAt(QPointF pos) const
    {
        // Stored positions refer to the upright page, so on a turned one there is nothing to hit,
        // just as nothing is drawn.
        if (d_.rotation != 0)
            return std::nullopt;
        for (const db::DocumentAnnotation &a : d_.annots) {
            if (a.type != QLatin1String("note") || !a.page)
                continue;
            const auto pp = d_.placedPage(int(*a.page));
            if (!pp)
                continue;
            // The reach is 22 / 2 + 2 = 13 pixels from the centre, a little more than the pin
            // itself. Where pins overlap, the first one in the list wins.
            if (const auto c = pinCentre(*pp, a); c && QLineF(*c, pos).length() <= kPdfPinSize / 2.0 + 2)
                return a;
        }
        return std::nullopt;
    }
    std::optional<db::DocumentAnnotation> markAt(QPointF pos, bool onButton) const
    {
        if (d_.rotation != 0)
            return std::nullopt;
        for (const db::DocumentAnnotation &a : d_.annots) {
            if (a.type == QLatin1String("note") || !a.page)
                continue;
            const auto pp = d_.placedPage(int(*a.page));
            if (!pp)
                continue;
            // Buttons and marks are asked for separately, because a button reaches 9 pixels beyond
            // the corner of its mark; mouseMoveEvent puts the two answers together.
            if (onButton) {
                if (removeButton(*pp, a).contains(pos))
                    return a;
                continue;
            }
            for (const QRectF &r : anchorRects(parseAnchor(a.anchor)))
                if (toWidget(*pp, r).contains(pos))
                    return a;
        }
        return std::nullopt;
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const theme::Mode mode = theme::currentMode();
        p.fillRect(event->rect(), theme::color(QStringLiteral("--bg-page"), mode));
        for (const PlacedPage &pp : d_.placed) {
            // A page out of sight is skipped before drawPage, which would otherwise ask the engine
            // for its preview and start a scaled copy.
            if (!pp.rect.intersects(QRectF(event->rect())))
                continue;
            p.setPen(QPen(theme::color(QStringLiteral("--border"), mode), 1));
            p.setBrush(Qt::white);
            p.drawRect(pp.rect.adjusted(-0.5, -0.5, 0.5, 0.5));
            drawPage(p, pp);
            if (d_.rotation == 0)
                paintAnnotations(p, pp);
            if (pp.page == d_.findPage && !d_.findBounds.isEmpty() && d_.rotation == 0) {
                // The bounds are divided by the page's size in points and spread over its
                // rectangle: x = 153 on a page 612 points wide and shown 800 pixels across lies
                // 0.25 * 800 = 200 pixels from its left edge.
                const QSizeF pts = d_.sizes.value(pp.page - 1);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(255, 214, 0, 140));
                for (const QPolygonF &poly : d_.findBounds) {
                    QPolygonF mapped;
                    for (const QPointF &pt : poly)
                        mapped << QPointF(pp.rect.left() + pt.x() / pts.width() * pp.rect.width(),
                                          pp.rect.top() + pt.y() / pts.height() * pp.rect.height());
                    p.drawPolygon(mapped);
                }
            }
        }
        if (draft_ && draftPage_) {
            // Normalized, because a drag upwards or to the left ends before the point where it
            // began.
            const QRectF r = toWidget(*draftPage_, QRectF(draftFrom_, draftTo_).normalized());
            p.setBrush(pdfMarkFill(d_.color, 0.4));
            p.setPen(QPen(QColor(d_.color), 1, Qt::DashLine));
            p.drawRect(r);
        }
        paintLens(p);
    }

    // The magnifier: a round lens of 180 px showing the page at three times its size around the
    // pointer, 20 px right of and below it, or 200 px left or above it past the page's middle (or
    // past 65 % of its height).
    void paintLens(QPainter &p)
    {
        if (!d_.magnifier || d_.rotation != 0 || !hoverPage_)
            return;
        // The layout may have changed since the last mouse move, so the page's place is looked up
        // again and the pointer tested against it.
        const auto pp = d_.placedPage(*hoverPage_);
        if (!pp || !pp->rect.contains(hoverAt_))
            return;
        const QImage image = d_.pageImage(pp->page);
        if (image.isNull())
            return;
        constexpr double lens = 180, zoom = 3;
        const QPointF f = fraction(*pp, hoverAt_);
        const double x = f.x() > 0.5 ? hoverAt_.x() - 200 : hoverAt_.x() + 20;
        const double y = f.y() > 0.65 ? hoverAt_.y() - 200 : hoverAt_.y() + 20;
        const QRectF target(x, y, lens, lens);
        // The page area the lens shows, in the image's pixels.
        const double span = lens / zoom / pp->rect.width() * image.width();
        // The lens covers 180 / 3 = 60 widget pixels of the page. On a page 600 pixels wide with
        // an image of 1200, that is 120 image pixels. Height is worked out by itself, since
        // cutting sizes to whole pixels can leave image and page with slightly different
        // proportions.
        const double spanY = lens / zoom / pp->rect.height() * image.height();
        const QRectF source(f.x() * image.width() - span / 2, f.y() * image.height() - spanY / 2, span, spanY);
        QPainterPath round;
        round.addEllipse(target);
        p.save();
        p.setClipPath(round);
        // Near an edge of the page the source reaches past the image; white shows there instead of
        // the page below the lens.
        p.fillRect(target, Qt::white);
        p.drawImage(target, image, source);
        p.restore();
        p.setPen(QPen(theme::color(QStringLiteral("--border"), theme::currentMode()), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(target);
    }

    // Draws the page's image (full render, else preview) in its place. A copy at the shown size and
    // rotation is made off the GUI thread and kept while they hold; until it lands the image is drawn
    // scaled the quick way.
    void drawPage(QPainter &p, const PlacedPage &pp)
    {
        if (d_.failedPages.contains(pp.page)) {
            drawFailedPage(p, pp);
            return;
        }
        // May come back null on a page whose images are not there yet, and may ask the engine for
        // its preview; the batch that brings it repaints the canvas.
        const QImage image = d_.pageImage(pp.page);
        if (image.isNull())
            return;
        const qreal ratio = devicePixelRatioF();
        // In device pixels: at a ratio of 2, a page 600 pixels wide gets a copy 1200 wide, and the
        // ratio set on the copy makes it cover 600 again when it is drawn.
        const QSize size = (pp.rect.size() * ratio).toSize();
        // A page shown larger than this is drawn from its image each time rather than kept scaled.
        const bool keepScaled = double(size.width()) * size.height() * 4 <= double(kPdfScaledBytes) / 2;
        const int rotation = d_.rotation;
        auto it = scaled_.find(pp.page);
        // The key ties a copy to one image: when the full render takes over from the preview the
        // key changes, and the copy is made anew. A null image is an entry whose copy is still
        // being made.
        if (it != scaled_.end() && it->size == size && it->rotation == rotation && it->source == image.cacheKey() && !it->image.isNull()) {
            p.drawImage(pp.rect.topLeft(), it->image);
            return;
        }
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        // The image itself is upright, so it is drawn around the page's centre under a turned
        // painter. The page's rectangle already has its sides swapped at 90 and 270 degrees, and
        // upright swaps them back.
        p.translate(pp.rect.center());
        p.rotate(rotation);
        const QSizeF upright = rotation % 180 == 0 ? pp.rect.size() : pp.rect.size().transposed();
        p.drawImage(QRectF(QPointF(-upright.width() / 2, -upright.height() / 2), upright), image);
        p.restore();
        // The limit is half of kPdfScaledBytes: 41,943,040 bytes, or 10,485,760 pixels at 4 bytes
        // each. A copy of 2800 by 3700 is kept, one of 3000 by 4000 is not.
        if (!keepScaled)
            return;
        if (it != scaled_.end() && it->size == size && it->rotation == rotation && it->source == image.cacheKey())
            return; // already on its way
        Scaled &entry = scaled_[pp.page];
        // Entered with a null image before the work starts, so that repaints in the meantime find
        // it and do not start the same work again.
        entry = {QImage(), size, rotation, image.cacheKey()};
        const int page = pp.page;
        QPointer<QWidget> self(this);
        auto *watcher = new QFutureWatcher<QImage>(this);
        // Runs on the GUI thread. By now the page may be shown at another size, rotation or image,
        // or its entry may have been dropped; the result is then thrown away. The watcher is a
        // child of the canvas, so nothing is delivered after the canvas is gone.
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, page, size, rotation, key = image.cacheKey(), ratio] {
            watcher->deleteLater();
            auto found = scaled_.find(page);
            if (found == scaled_.end() || found->size != size || found->rotation != rotation || found->source != key)
                return;
            found->image = watcher->result();
            found->image.setDevicePixelRatio(ratio);
            update();
        });
        // The worker gets the image, rotation and size by value and touches nothing of the widget,
        // which may be repainted or destroyed while it runs.
        watcher->setFuture(QtConcurrent::run([image, rotation, size] {
            const QImage upright = rotation == 0 ? image : image.transformed(QTransform().rotate(rotation));
            return upright.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }));
        // Only the pages near the current one keep a scaled copy, within a total of bytes: the
        // farthest go first.
        if (scaled_.size() > 24)
            for (auto e = scaled_.begin(); e != scaled_.end();)
                e = std::abs(e.key() - d_.page) > 8 && e.key() != page ? scaled_.erase(e) : std::next(e);
        // Drops the entry farthest from the current page until the rest fit into 80 MiB. Copies
        // still being made count with their planned size. The page just asked for is never chosen,
        // so the loop ends at the latest when it is the only one left.
        for (;;) {
            qint64 total = 0;
            auto farthest = scaled_.end();
            for (auto e = scaled_.begin(); e != scaled_.end(); ++e) {
                total += qint64(e->size.width()) * e->size.height() * 4;
                if (e.key() != page && (farthest == scaled_.end() || std::abs(e.key() - d_.page) > std::abs(farthest.key() - d_.page)))
                    farthest = e;
            }
            if (total <= kPdfScaledBytes || farthest == scaled_.end())
                break;
            scaled_.erase(farthest);
        }
    }

    // A page that could not be drawn within its budget: a grey tile that says so; the other pages
    // go on as usual.
    void drawFailedPage(QPainter &p, const PlacedPage &pp)
    {
        p.save();
        p.fillRect(pp.rect, QColor(241, 245, 249));
        p.setPen(QColor(100, 116, 139));
        QFont font = p.font();
        // A page 264 pixels across gets 12 pixels; the limits keep the text from shrinking or
        // growing without end as the zoom changes.
        font.setPixelSize(std::clamp(int(pp.rect.width() / 22), 9, 16));
        p.setFont(font);
        p.drawText(pp.rect.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, QStringLiteral("Could not render this page"));
        p.restore();
    }

    void paintAnnotations(QPainter &p, const PlacedPage &pp)
    {
        for (const db::DocumentAnnotation &a : d_.annots) {
            if (!a.page || *a.page != pp.page)
                continue;
            if (a.type == QLatin1String("note")) {
                auto centre = pinCentre(pp, a);
                if (!centre)
                    continue; // a note without a readable point is kept, not drawn
                // A dragged pin follows the pointer. Its stored position changes only on release,
                // in moveNote.
                if (dragging_ && dragId_ == a.id)
                    centre = dragTo_;
                const QRectF pin(centre->x() - kPdfPinSize / 2.0, centre->y() - kPdfPinSize / 2.0, kPdfPinSize, kPdfPinSize);
                p.setPen(QPen(QColor(0, 0, 0, 90), 1));
                p.setBrush(QColor(a.color));
                p.drawEllipse(pin);
                p.setPen(QPen(QColor(30, 41, 59), 1.6));
                p.drawLine(pin.center() + QPointF(-4, -2), pin.center() + QPointF(4, -2));
                p.drawLine(pin.center() + QPointF(-4, 2), pin.center() + QPointF(2, 2));
                continue;
            }
            for (const QRectF &f : anchorRects(parseAnchor(a.anchor))) {
                const QRectF r = toWidget(pp, f);
                p.setPen(Qt::NoPen);
                // The bars scale with the height of the marked line. At 20 pixels an underline
                // runs from 4 to 1.6 pixels above the bottom, and a strikethrough from 8.8 to 11.2
                // below the top, centred on the middle of the line.
                if (a.type == QLatin1String("underline")) {
                    p.setBrush(QColor(a.color));
                    p.drawRect(QRectF(r.left(), r.bottom() - 0.20 * r.height(), r.width(), 0.12 * r.height()));
                } else if (a.type == QLatin1String("strikethrough")) {
                    p.setBrush(QColor(a.color));
                    p.drawRect(QRectF(r.left(), r.top() + 0.44 * r.height(), r.width(), 0.12 * r.height()));
                } else {
                    p.setBrush(pdfMarkFill(a.color, 0.4));
                    p.setPen(QPen(QColor(a.color), 1));
                    p.drawRect(r);
                }
            }
            if (d_.tool == QLatin1String("cursor") && hoverMark_ == a.id) {
                const QRectF b = removeButton(pp, a);
                p.setPen(QPen(QColor(255, 255, 255), 1));
                p.setBrush(QColor(220, 38, 38));
                p.drawEllipse(b);
                p.setPen(QPen(Qt::white, 1.6));
                p.drawLine(b.center() + QPointF(-3.5, -3.5), b.center() + QPointF(3.5, 3.5));
                p.drawLine(b.center() + QPointF(3.5, -3.5), b.center() + QPointF(-3.5, 3.5));
            }
        }
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        const QPointF pos = event->position();
        // Without annotation actions, without a media id or on a turned page, a press starts
        // nothing.
        const bool markup = d_.actions && d_.mediaId != 0 && d_.rotation == 0;
        if (d_.tool == QLatin1String("cursor")) {
            if (!markup)
                return;
            // Buttons are tested before pins, so the button wins where the two overlap. mark is a
            // copy of the row, so its id stays valid although deleting reloads the list.
            if (const auto mark = markAt(pos, true)) {
                if (store::confirmDialog(QStringLiteral("Delete this annotation?")))
                    d_.deleteAnnotation(mark->id);
                return;
            }
            if (const auto pin = pinAt(pos)) {
                // Only remembered here. Whether this becomes a click that opens the note or a drag
                // that moves it is settled in mouseMoveEvent and mouseReleaseEvent.
                pressId_ = pin->id;
                pressAt_ = pos;
                dragTo_ = pos;
                dragging_ = false;
            }
            return;
        }
        const auto pp = pageAt(pos);
        if (!pp || !markup)
            return;
        const QPointF f = fraction(*pp, pos);
        if (d_.tool == QLatin1String("note")) {
            d_.addAnnotation({d_.mediaId, QStringLiteral("note"), pp->page, pointAnchor(f), d_.color, QString()}, true);
            return;
        }
        draft_ = true;
        // The whole drag belongs to the page it began on. Both ends are clamped to that page, even
        // while the pointer is over another one.
        draftPage_ = pp;
        draftFrom_ = draftTo_ = QPointF(std::clamp(f.x(), 0.0, 1.0), std::clamp(f.y(), 0.0, 1.0));
        update();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const QPointF pos = event->position();
        if (d_.magnifier) {
            const auto pp = pageAt(pos);
            hoverPage_ = pp ? std::optional<int>(pp->page) : std::nullopt;
            hoverAt_ = pos;
            update();
        }
        if (draft_ && draftPage_) {
            const QPointF f = fraction(*draftPage_, pos);
            draftTo_ = QPointF(std::clamp(f.x(), 0.0, 1.0), std::clamp(f.y(), 0.0, 1.0));
            update();
            return;
        }
        if (pressId_) {
            // Up to 4 pixels of movement still count as a click, so a slight slip opens the note
            // and does not move it.
            if (!dragging_ && QLineF(pressAt_, pos).length() > 4)
                dragging_ = true;
            if (dragging_) {
                dragTo_ = pos;
                dragId_ = pressId_;
                update();
            }
            return;
        }
        if (d_.tool == QLatin1String("cursor")) {
            const auto mark = markAt(pos, false);
            const auto button = markAt(pos, true);
            // The button comes first and keeps the hover alive by itself: part of it lies outside
            // the mark, and it would otherwise vanish as the pointer moved onto that part.
            const qint64 hover = button ? button->id : mark ? mark->id : 0;
            if (hover != hoverMark_) {
                hoverMark_ = hover;
                update();
            }
            if (button)
                QToolTip::showText(event->globalPosition().toPoint(), QStringLiteral("Remove ") + button->type, this);
            else if (const auto pin = pinAt(pos))
                QToolTip::showText(event->globalPosition().toPoint(), noteTitle(pin->text, 60), this);
            setCursor(button || pinAt(pos) ? Qt::PointingHandCursor : Qt::ArrowCursor);
        } else {
            setCursor(d_.tool == QLatin1String("note") ? Qt::CrossCursor : Qt::IBeamCursor);
        }
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        if (draft_ && draftPage_) {
            // The page number is copied out because the draft is cleared before markFromDrag runs.
            // The mark may come only later, once the engine has answered, and the draft box does
            // not stay up for it.
            const int page = draftPage_->page;
            draft_ = false;
            draftPage_.reset();
            update();
            d_.markFromDrag(page, draftFrom_, draftTo_);
            return;
        }
        if (pressId_) {
            const qint64 id = pressId_;
            // The press is forgotten before acting on it, so the repaint below no longer draws the
            // pin at the pointer.
            const bool moved = dragging_;
            pressId_ = 0;
            dragging_ = false;
            dragId_ = 0;
            if (moved) {
                // A drop outside the pages changes nothing; the repaint puts the pin back at its
                // stored place.
                const auto pp = pageAt(dragTo_);
                if (pp)
                    d_.moveNote(id, fraction(*pp, dragTo_));
                update();
            } else if (d_.popover->isVisible() && d_.popover->noteId() == id) {
                // A click on the pin of the note already open closes it.
                d_.popover->hide();
            } else {
                d_.openNote(id);
            }
        }
    }
    void leaveEvent(QEvent *) override
    {
        // Once the pointer has left, no further move arrives to end the hover, so the lens and the
        // remove button are taken away here.
        if (hoverPage_) {
            hoverPage_.reset();
            update();
        }
        if (hoverMark_) {
            hoverMark_ = 0;
            update();
        }
    }

private:
    struct Scaled {
        QImage image; // null while it is being made
        QSize size;
        int rotation = 0;
        // The cacheKey of the image the copy is made from.
        qint64 source = 0;
    };
    PdfViewer::Private &d_;
    QHash<int, Scaled> scaled_;
    std::optional<int> hoverPage_;
    QPointF hoverAt_;
    bool draft_ = false;
    std::optional<PlacedPage> draftPage_;
    QPointF draftFrom_, draftTo_;
    qint64 hoverMark_ = 0;
    qint64 pressId_ = 0;
    QPointF pressAt_;
    bool dragging_ = false;
    qint64 dragId_ = 0;
    QPointF dragTo_;
};

double PdfViewer::Private::effectiveZoom() const
{
    // A fit means nothing without pages, so an unopened document reports the stored zoom.
    if (count == 0 || fit.isEmpty())
        return zoom;
    // The first page sets the scale for the whole document, so the zoom does not jump from page to
    // page when their sizes differ.
    const QSizeF first = pagePoints(1);
    const int across = spreads() ? 2 : 1;
    const double availW = scroll->viewport()->width() - 40 - (spreads() ? 16 : 0);
    const double availH = scroll->viewport()->height() - 40;
    // With a viewport 1280 wide and pages of 612 by 792 points, a single page gives 1240 / 612 =
    // 2.03 and a spread (1280 - 40 - 16) / 1224 = 1. For "window" and a viewport 832 high, the
    // single page is held to 792 / 792 = 1, the smaller of the two.
    const double byWidth = availW / (first.width() * across);
    const double z = fit == QLatin1String("window") ? std::min(byWidth, availH / first.height()) : byWidth;
    // Also covers a viewport smaller than the padding, where the quotient would be zero or
    // negative.
    return std::clamp(z, 0.05, 8.0);
}

void PdfViewer::Private::relayout()
{
    // Works out placed and the canvas size from the layout, the zoom or fit, the rotation, the
    // current page and the viewport. Code that changes one of these calls it afterwards, since
    // painting and hit tests read only the result.
    placed.clear();
    if (count == 0) {
        canvas->resize(scroll->viewport()->size());
        return;
    }
    const double z = effectiveZoom();
    QList<QList<int>> rows;
    // This needs the sizes of the pages but not their images, so the whole document is laid out at
    // once, while full renders stay limited to the window around the current page.
    if (layout == QLatin1String("continuous")) {
        rows.reserve(count);
        for (int p = 1; p <= count; ++p)
            rows << QList<int>{p};
    } else {
        rows << spreadOf(page);
    }
    double y = kPdfPadding;
    double widest = 0;
    for (const QList<int> &row : rows) {
        double w = 0, h = 0;
        for (int p : row) {
            const QSizeF s = pagePoints(p) * z;
            w += s.width();
            h = std::max(h, s.height());
        }
        w += kPdfGap * (row.size() - 1);
        widest = std::max(widest, w);
        // Centres the row, but never closer to the left edge than the padding; a row wider than
        // the viewport is scrolled instead.
        const double x0 = std::max<double>(kPdfPadding, (scroll->viewport()->width() - w) / 2.0);
        double x = x0;
        for (int p : row) {
            const QSizeF s = pagePoints(p) * z;
            // The corner is put on whole pixels, so that a ready-scaled copy is not smeared
            // between two of them. In a continuous layout, pages 792 points high at zoom 1 start
            // at 20, 828 and 1636, each 792 + 16 below the last.
            placed.append({p, QRectF(QPointF(std::round(x), std::round(y)), s)});
            x += s.width() + kPdfGap;
        }
        y += h + kPdfGap;
    }
    const int width = std::max<int>(scroll->viewport()->width(), int(widest) + 2 * kPdfPadding);
    // The gap after the last row is taken off again before the padding is added: two such pages
    // make 20 + 792 + 16 + 792 + 20 = 1640 pixels.
    const int height = std::max<int>(scroll->viewport()->height(), int(y - kPdfGap) + kPdfPadding);
    canvas->resize(width, height);
    canvas->update();
}

void PdfViewer::Private::updateWindow()
{
    if (count == 0)
        return;
    // On page 10 of 50 this keeps 8 to 13 and asks for them in the order 10, 11, 9, 12, 8, 13,
    // leaving out those already drawn. On page 1 the window is 1 to 4.
    const int lo = std::max(1, page - 2), hi = std::min(count, page + 3);
    for (auto it = full.begin(); it != full.end();)
        it = (it.key() < lo || it.key() > hi) ? full.erase(it) : std::next(it);
    QList<int> wanted;
    for (int offset : {0, 1, -1, 2, -2, 3}) {
        const int p = page + offset;
        if (p >= lo && p <= hi && !full.contains(p))
            wanted << p;
    }
    const int g = gen;
    // Sent even when the list is empty, because it replaces the one the engine may still be
    // working through.
    QMetaObject::invokeMethod(engine, [e = engine, wanted, g] { e->setRenders(wanted, g); }, Qt::QueuedConnection);
}

void PdfViewer::Private::updateControls()
{
    // Writes the state into the bars and buttons, so it has to follow each change of state.
    // Setting the fit buttons and the layout box from here does not loop back: they are connected
    // to clicked and activated, which setChecked and setCurrentIndex do not emit.
    pageBar->setVisible(count > 1);
    pageField->setText(QString::number(page));
    ofCount->setText(QStringLiteral("of %1").arg(count));
    // Without a document the spread is empty and the defaults take over: both tests are then true
    // and all four buttons are off.
    const bool atStart = spreadOf(page).value(0, 1) <= 1;
    const bool atEnd = spreadOf(page).value(spreadOf(page).size() - 1, count) >= count;
    first->setEnabled(!atStart);
    prev->setEnabled(!atStart);
    next->setEnabled(!atEnd);
    last->setEnabled(!atEnd);
    layoutBox->setCurrentIndex(std::max<int>(0, int(PDF_LAYOUT_MODES.indexOf(layout))));
    zoomLabel->setText(QStringLiteral("%1%").arg(std::lround(effectiveZoom() * 100)));
    fitWidth->setChecked(fit == QLatin1String("width"));
    fitWindow->setChecked(fit == QLatin1String("window"));
    const bool markup = actions && mediaId != 0;
    markupBar->setVisible(markup);
    const bool upright = rotation == 0;
    for (auto it = tools.begin(); it != tools.end(); ++it) {
        it.value()->setChecked(it.key() == tool);
        if (it.key() != QLatin1String("cursor")) {
            it.value()->setEnabled(upright);
            // On an upright page the tooltip is taken back from the accessible description, so the
            // hint about rotating does not stick.
            it.value()->setToolTip(upright ? it.value()->accessibleDescription() : QStringLiteral("Rotate back to 0° to annotate"));
        }
    }
    palette->setVisible(markup && tool != QLatin1String("cursor"));
    for (QPushButton *s : swatches)
        s->setChecked(s->property("color").toString() == color);
    undoButton->setEnabled(history && history->canUndo());
    redoButton->setEnabled(history && history->canRedo());
    int onPage = 0;
    for (const db::DocumentAnnotation &a : annots)
        onPage += a.page && *a.page == page ? 1 : 0;
    annotationCount->setText(pageAnnotationCount(onPage));
    if (thumbs->isVisible() && page >= 1 && page <= thumbs->count())
        thumbs->setCurrentRow(page - 1);
    annotationCount->setVisible(markup && onPage > 0);
}

void PdfViewer::Private::refreshThumbs()
{
    // Items are made anew only when the number of pages differs, which is the case after openBytes
    // has cleared the list. Other calls just fill in or drop pictures.
    if (thumbs->count() != count) {
        thumbs->clear();
        for (int p = 1; p <= count; ++p) {
            auto *item = new QListWidgetItem(QString::number(p), thumbs);
            item->setData(Qt::UserRole, p);
            item->setTextAlignment(Qt::AlignHCenter);
        }
    }
    for (int p = 1; p <= count; ++p) {
        QListWidgetItem *item = thumbs->item(p - 1);
        // 60 pages either side and the current one make 121 pictures at most.
        if (std::abs(p - page) > kPdfThumbReach) {
            // Far pages let their pictures go, so a long document keeps a bounded number of them.
            if (!item->icon().isNull())
                item->setIcon(QIcon());
            continue;
        }
        // A preview that is not in the cache is not asked for here; the item stays without a
        // picture until a later call finds one.
        if (item->icon().isNull() && previews.contains(p)) {
            // The current page is outlined, not tinted.
            const QPixmap pixmap = QPixmap::fromImage(previews.take(p).scaled(thumbs->iconSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
            QIcon icon;
            icon.addPixmap(pixmap, QIcon::Normal);
            icon.addPixmap(pixmap, QIcon::Selected);
            item->setIcon(icon);
        }
    }
    if (page >= 1 && page <= thumbs->count())
        thumbs->setCurrentRow(page - 1);
}

QImage PdfViewer::Private::pageImage(int p)
{
    if (const auto it = full.constFind(p); it != full.constEnd())
        return *it;
    const QImage preview = previews.take(p);
    // Only pages the background pass has been over are asked for, since the others are still to
    // come by themselves. previewsAsked keeps the repaints that happen before the answer from
    // asking again.
    if (preview.isNull() && !failedPages.contains(p) && p >= 1 && p <= passedPages && !previewsAsked.contains(p)) {
        previewsAsked.insert(p);
        const int g = gen;
        QMetaObject::invokeMethod(engine, [e = engine, p, g] { e->wantPreview(p, g); }, Qt::QueuedConnection);
    }
    return preview;
}

void PdfViewer::Private::setPage(int p, bool scrollTo)
{
    if (count == 0)
        return;
    // The clamp lets callers pass a number past the end, as goNext and the page field may do.
    p = std::clamp(p, 1, count);
    const bool changed = p != page;
    page = p;
    // The other layouts place only the current spread and so need a new layout for each page. The
    // continuous one has every page placed already and just scrolls, to the page's top less the
    // padding: a page at 828 sets the bar to 808. That runs followScroll at once, through
    // valueChanged.
    if (layout != QLatin1String("continuous"))
        relayout();
    else if (scrollTo)
        if (const auto pp = placedPage(p))
            scroll->verticalScrollBar()->setValue(int(pp->rect.top()) - kPdfPadding);
    if (changed)
        updateWindow();
    updateControls();
    canvas->update();
}

void PdfViewer::Private::followScroll()
{
    if (layout != QLatin1String("continuous") || placed.isEmpty())
        return;
    // The visible part of the canvas, in the same coordinates as the rectangles in placed.
    const QRectF view(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value(), scroll->viewport()->width(),
                      scroll->viewport()->height());
    int best = page;
    double bestShare = -1;
    for (const PlacedPage &pp : placed) {
        if (pp.rect.bottom() < view.top())
            continue;
        // In the continuous layout the pages run from top to bottom, so all the following ones lie
        // below the view as well.
        if (pp.rect.top() > view.bottom())
            break;
        const QRectF seen = pp.rect.intersected(view);
        // The share of a page in view decides, not its height in pixels, so a short page seen
        // whole beats one half of a long page. With 300 of 800 pixels of one page and 500 of 800
        // of the next in view, 0.375 loses to 0.625. On a tie the upper page stays.
        const double share = seen.height() / pp.rect.height();
        if (share > bestShare) {
            bestShare = share;
            best = pp.page;
        }
    }
    if (best != page) {
        page = best;
        // Goes round setPage, which would scroll to the top of the page while the user is still
        // scrolling.
        updateWindow();
        updateControls();
    }
}

void PdfViewer::Private::reloadAnnotations()
{
    if (!actions || mediaId == 0) {
        annots.clear();
        return;
    }
    try {
        // When reading fails, the list on screen stays as it was.
        annots = actions->list(mediaId);
    } catch (...) {
        log::warn(kPdfTag, QStringLiteral("Failed to load PDF annotations: ") + errorText(std::current_exception()));
    }
    updateControls();
    canvas->update();
}

void PdfViewer::Private::addAnnotation(const AnnotationValues &values, bool openNote)
{
    try {
        // The history is written only after add has returned an id, so a failed add leaves no undo
        // step. The list is reloaded before the note opens, because openNote looks the new row up
        // in annots.
        const qint64 id = actions->add(values);
        history->recordAdd(id, values);
        reloadAnnotations();
        if (openNote)
            this->openNote(id);
    } catch (...) {
        log::warn(kPdfTag, (openNote ? QStringLiteral("Failed to create note: ") : QStringLiteral("Failed to save annotation: ")) +
                               errorText(std::current_exception()));
    }
}

void PdfViewer::Private::deleteAnnotation(qint64 id)
{
    try {
        const auto row = std::find_if(annots.cbegin(), annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
        if (row == annots.cend())
            return;
        // Copied before the removal: undo needs the whole row to bring it back, and
        // reloadAnnotations replaces the list that row points into.
        const db::DocumentAnnotation before = *row;
        actions->remove(id);
        history->recordDelete(before);
    } catch (...) {
        log::warn(kPdfTag, QStringLiteral("Failed to save annotation: ") + errorText(std::current_exception()));
    }
    // The popover must not stay open on a note that is gone, so it is closed here and not only by
    // its own buttons.
    if (popover->noteId() == id)
        popover->hide();
    reloadAnnotations();
}

void PdfViewer::Private::saveNote(qint64 id, const QString &text)
{
    popover->hide();
    // Saving nothing but blanks deletes the note. Any other text is stored as typed, with its
    // outer blanks.
    if (text.trimmed().isEmpty()) {
        deleteAnnotation(id);
        return;
    }
    try {
        const auto row = std::find_if(annots.cbegin(), annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
        const QString before = row == annots.cend() ? QString() : row->text;
        // The history step holds the old text for undo and the new one for redo, and is written
        // only after the update went through.
        actions->update(id, {{QStringLiteral("text"), text}});
        history->recordUpdate(id, {{QStringLiteral("text"), before}}, {{QStringLiteral("text"), text}});
    } catch (...) {
        log::warn(kPdfTag, QStringLiteral("Failed to save annotation: ") + errorText(std::current_exception()));
    }
    reloadAnnotations();
}

void PdfViewer::Private::cancelNote(qint64 id, const QString &text)
{
    popover->hide();
    // Both the stored and the typed text must be empty for the pin to go. If something was typed
    // into a new pin, cancelling drops the words but keeps the pin.
    const auto row = std::find_if(annots.cbegin(), annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
    // An unwanted new pin disappears.
    if (row != annots.cend() && row->text.isEmpty() && text.isEmpty())
        deleteAnnotation(id);
}

void PdfViewer::Private::openNote(qint64 id)
{
    const auto row = std::find_if(annots.cbegin(), annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
    if (row == annots.cend() || !row->page)
        return;
    const auto pp = placedPage(int(*row->page));
    const auto centre = pp ? PdfCanvas::pinCentre(*pp, *row) : std::nullopt;
    // The popover is placed in the viewer's coordinates, 14 pixels right of and below the pin's
    // centre. A note whose page is not laid out, or whose anchor has no point, opens at (40, 80).
    QPoint at = centre ? canvas->mapTo(q, centre->toPoint()) + QPoint(14, 14) : QPoint(40, 80);
    popover->openFor(id, row->text, at);
}

void PdfViewer::Private::moveNote(qint64 id, QPointF to)
{
    const auto row = std::find_if(annots.cbegin(), annots.cend(), [id](const db::DocumentAnnotation &a) { return a.id == id; });
    if (row == annots.cend())
        return;
    const QPointF clamped(std::clamp(to.x(), 0.0, 1.0), std::clamp(to.y(), 0.0, 1.0));
    try {
        // Both sides of the history step are whole anchors under the same key, so undo and redo
        // are the same kind of update.
        const QJsonObject before{{QStringLiteral("anchor"), parseAnchor(row->anchor)}};
        const QJsonObject after{{QStringLiteral("anchor"), pointAnchor(clamped)}};
        actions->update(id, after);
        history->recordUpdate(id, before, after);
    } catch (...) {
        log::warn(kPdfTag, QStringLiteral("Failed to reposition note: ") + errorText(std::current_exception()));
    }
    reloadAnnotations();
}

void PdfViewer::Private::runFind(const QString &query)
{
    // Searches the texts that have arrived so far. While the background pass is running, later
    // pages are not among them; onPrepared repeats the search when the pass is over.
    matches = findInPages(texts, query);
    active = -1;
    findBounds.clear();
    findPage = 0;
    if (matches.isEmpty()) {
        find->setMatches(0, 0);
        canvas->update();
        return;
    }
    goToMatch(0);
}

void PdfViewer::Private::goToMatch(int index)
{
    if (matches.isEmpty())
        return;
    // Turns to the page at once and asks the engine where the match lies; onSelection gets the
    // rectangles later. When stepping from match to match, the earlier mark stays in findBounds
    // until then.
    active = index;
    find->setMatches(int(matches.size()), active);
    const PageMatch m = matches[active];
    setPage(m.page, true);
    const int token = ++selectionToken;
    const int g = gen;
    QMetaObject::invokeMethod(engine, [e = engine, m, token, g] { e->select(m.page, m.start, m.length, token, g); }, Qt::QueuedConnection);
}

void PdfViewer::Private::markFromDrag(int page, QPointF from, QPointF to)
{
    const PendingMark mark{page, tool, color, boxMarkFromDrag(from, to)};
    // With no text kept for the page, the box is the mark, made without asking the engine. A drag
    // too small for a box makes none.
    if (!texts.contains(page)) {
        if (mark.box)
            addAnnotation({mediaId, mark.tool, page, rectAnchor(*mark.box), mark.color, QString()}, false);
        return;
    }
    const QSizeF pts = sizes.value(page - 1);
    // The engine works in points: the fraction (0.5, 0.5) of a page of 612 by 792 is (306, 396).
    const QPointF a(from.x() * pts.width(), from.y() * pts.height()), b(to.x() * pts.width(), to.y() * pts.height());
    const int token = ++selectionToken;
    // Stored under its token before the request goes out; onTextSelection takes it out again and
    // decides between the text's rectangles and the box.
    pendingMarks.insert(token, mark);
    const int g = gen;
    QMetaObject::invokeMethod(engine, [e = engine, page, a, b, token, g] { e->selectText(page, a, b, token, g); }, Qt::QueuedConnection);
}

// Fullscreen shows the program's window on the whole screen with the reader filling it.
void PdfViewer::Private::setFullscreen(bool on)
{
    if (on == fullscreen)
        return;
    fullscreen = on;
    // It is the program's window that changes and not this widget, so a viewer that goes away in
    // fullscreen has to put the window back, as hideEvent does.
    QWidget *top = q->window();
    if (on)
        top->showFullScreen();
    else
        top->showNormal();
    fullscreenButton->setText(on ? QStringLiteral("⤡") : QStringLiteral("⛶"));
    fullscreenButton->setAccessibleName(on ? QStringLiteral("Exit fullscreen") : QStringLiteral("Fullscreen"));
    fullscreenButton->setToolTip(fullscreenButton->accessibleName());
}

void PdfViewer::Private::fail(const QString &reason)
{
    // The status page covers the body until another document has loaded. The failed signal comes
    // last, when the viewer already shows the failure.
    status->showFailure(QStringLiteral("Could not render PDF"), reason);
    stack->setCurrentWidget(status);
    emit q->failed(reason);
}

// ---- The viewer --------------------------------------------------------------------------------------

namespace {

} // namespace

PdfViewer::PdfViewer(DocumentAnnotationActions *annotations, QWidget *parent) : QWidget(parent), d(std::make_unique<Private>())
{
    d->q = this;
    d->actions = annotations;
    // Without annotation actions there is no history; undo, redo and updateControls test for that.
    if (annotations)
        d->history = std::make_unique<AnnotationHistory>(*annotations);
    setAccessibleName(QStringLiteral("PDF viewer"));
    setObjectName(QStringLiteral("pdfViewer"));
    setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(this, QStringLiteral("#pdfViewer { background: {--bg-page}; }"));
    setFocusPolicy(Qt::StrongFocus);
    const PdfViewerPrefs prefs = loadPdfViewerPrefs();
    // Layout and zoom carry over from the saved preferences. Fit, tool and rotation are not saved
    // and start afresh with each document.
    d->layout = prefs.layoutMode;
    d->zoom = prefs.zoom;

    // Made without a parent, since Qt does not move an object with a parent to another thread; the
    // destructor deletes it by hand.
    d->engine = new PdfEngine;
    d->engine->gui = this;
    d->engine->wanted = d->wantedGen;
    d->engine->moveToThread(&d->thread);
    d->thread.setObjectName(QStringLiteral("pdf-pages"));
    Private *dp = d.get();
    d->engine->onLoaded = [dp](int gen, int pages, QList<QSizeF> sizes, QString error) {
        if (gen != dp->gen)
            return;
        if (pages == 0) {
            dp->fail(error);
            return;
        }
        dp->count = pages;
        dp->sizes = sizes;
        dp->page = 1;
        // A first page at least as high as it is wide is shown whole, a wider one by its width.
        // From here on fit is one of the two, and the fit buttons can show it.
        if (dp->fit == QLatin1String("auto")) {
            const QSizeF first = sizes.value(0);
            dp->fit = first.height() >= first.width() ? QStringLiteral("window") : QStringLiteral("width");
        }
        dp->stack->setCurrentWidget(dp->body);
        // Resize events lay out the pages from now on; those before were ignored, so the first
        // layout is done here.
        dp->opened = true;
        dp->relayout();
        dp->updateWindow();
        dp->reloadAnnotations();
        dp->updateControls();
        emit dp->q->opened();
    };
    d->engine->onBatch = [dp](int gen, PdfEngine::Batch batch) {
        if (gen != dp->gen)
            return;
        for (int i = 0; i < batch.pages.size(); ++i) {
            const int page = batch.pages[i];
            // max, because a preview asked for again comes as a batch of its own with a page
            // number the pass has long gone by.
            dp->passedPages = std::max(dp->passedPages, page);
            dp->previewsAsked.remove(page);
            if (!batch.previews[i].isNull())
                dp->previews.insert(page, batch.previews[i]);
            // Texts are kept while they fit their total; find skips the pages past it.
            const qint64 textBytes = batch.texts[i].size() * qint64(sizeof(QChar));
            // At two bytes per character, 64 MiB hold 33,554,432 of them. A text that does not fit
            // is skipped, though a shorter one on a later page may still get in.
            if (!batch.texts[i].isEmpty() && !dp->texts.contains(page) && dp->textBytes + textBytes <= kPdfTextBytes) {
                dp->texts.insert(page, batch.texts[i]);
                dp->textBytes += textBytes;
            }
        }
        if (dp->thumbs->isVisible())
            dp->refreshThumbs();
        dp->canvas->update();
    };
    d->engine->onPrepared = [dp](int gen, QList<PdfEngine::OutlineEntry> outline) {
        if (gen != dp->gen)
            return;
        dp->toc->clear();
        // parents is the path from the top down to the last item. The new item keeps as many of
        // its entries as its level says and goes under the last of those: after levels 0 and 1,
        // another 1 keeps one entry and becomes a sibling. A jump from level 0 to 3 is clamped to
        // 1, so an item always has a parent to go to.
        QList<QTreeWidgetItem *> parents;
        for (const PdfEngine::OutlineEntry &e : outline) {
            auto *item = new QTreeWidgetItem({e.title});
            item->setData(0, Qt::UserRole, e.page);
            if (e.page == 0)
                item->setForeground(0, QColor(148, 163, 184));
            const int level = std::clamp(e.level, 0, int(parents.size()));
            parents = parents.mid(0, level);
            if (parents.isEmpty())
                dp->toc->addTopLevelItem(item);
            else
                parents.last()->addChild(item);
            parents << item;
        }
        dp->toc->expandAll();
        dp->toc->setVisible(!outline.isEmpty());
        dp->tocEmpty->setVisible(outline.isEmpty());
        // The texts are complete only now, so an open search is run again over all of them; it
        // starts from the first match again.
        if (dp->find->isVisible() && !dp->find->query().trimmed().isEmpty())
            dp->runFind(dp->find->query());
        emit dp->q->pagesPrepared();
    };
    d->engine->onRendered = [dp](int gen, int page, QImage image) {
        if (gen != dp->gen || image.isNull())
            return;
        if (page < std::max(1, dp->page - 2) || page > dp->page + 3)
            return; // the window moved on while it was drawn
        dp->full.insert(page, image);
        dp->canvas->update();
        emit dp->q->pageRendered(page);
    };
    d->engine->onPageFailed = [dp](int gen, int page) {
        if (gen != dp->gen)
            return;
        dp->failedPages.insert(page);
        dp->full.remove(page);
        dp->previews.remove(page);
        dp->canvas->update();
        emit dp->q->pageFailed(page);
    };
    d->engine->onSelection = [dp](int gen, int token, QList<QPolygonF> bounds) {
        // A later selection request or a search without matches has overtaken this answer.
        if (gen != dp->gen || token != dp->selectionToken || dp->active < 0)
            return;
        dp->findPage = dp->matches[dp->active].page;
        dp->findBounds = bounds;
        // The match is brought to the middle of the view.
        if (const auto pp = dp->placedPage(dp->findPage); pp && !bounds.isEmpty()) {
            const QSizeF pts = dp->sizes.value(dp->findPage - 1);
            const QRectF b = bounds.first().boundingRect();
            const double y = pp->rect.top() + b.center().y() / pts.height() * pp->rect.height();
            const double x = pp->rect.left() + b.center().x() / pts.width() * pp->rect.width();
            // Margins of half the viewport on every side leave only its middle for the point, as
            // far as the scroll range allows.
            dp->scroll->ensureVisible(int(x), int(y), dp->scroll->viewport()->width() / 2, dp->scroll->viewport()->height() / 2);
        }
        dp->canvas->update();
    };
    d->engine->onTextSelection = [dp](int gen, int token, QList<QPolygonF> bounds, QString text) {
        // Taken out before the tests, so an answer that is then dropped does not leave its entry
        // behind. An unknown token gives a default entry with page 0.
        const auto pending = dp->pendingMarks.take(token);
        if (gen != dp->gen || pending.page == 0)
            return;
        const QSizeF pts = dp->sizes.value(pending.page - 1);
        QList<QRectF> rects;
        // Blank text counts as no selection: the dragged box is used then, if it was big enough,
        // and otherwise nothing is marked. Rectangles around real text are turned from points into
        // fractions of the page, 306 of 612 into 0.5, to match the other anchors.
        if (!text.trimmed().isEmpty())
            for (const QPolygonF &poly : bounds) {
                const QRectF r = poly.boundingRect();
                if (r.width() > 0 && r.height() > 0)
                    rects << QRectF(r.x() / pts.width(), r.y() / pts.height(), r.width() / pts.width(), r.height() / pts.height());
            }
        if (!rects.isEmpty())
            dp->addAnnotation({dp->mediaId, pending.tool, pending.page, rectsAnchor(rects), pending.color, QString()}, false);
        else if (pending.box)
            dp->addAnnotation({dp->mediaId, pending.tool, pending.page, rectAnchor(*pending.box), pending.color, QString()}, false);
    };
    // Started only once gui, wanted and the callbacks are set. The engine uses them without a
    // lock, which holds as long as they are not changed afterwards.
    d->thread.start();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Two pages lie in the stack: the status for waiting and failure, and the body for an open
    // document.
    d->stack = new QStackedLayout;
    outer->addLayout(d->stack);
    d->status = new DocumentStatus(this);
    d->stack->addWidget(d->status);

    d->body = new QWidget(this);
    auto *col = new QVBoxLayout(d->body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    d->toolbar = new QWidget(d->body);
    d->toolbar->setObjectName(QStringLiteral("pdfToolbar"));
    d->toolbar->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(d->toolbar, QStringLiteral("#pdfToolbar { background: {--bg-white}; border-bottom: 1px solid {--border}; }"
                                                       " QLabel { color: {--text-secondary}; font-size: 12px; }"
                                                       " QLineEdit { border: 1px solid {--border}; border-radius: 6px; padding: 2px 4px;"
                                                       " background: {--bg-white}; color: {--text-primary}; }"
                                                       " QComboBox { color: {--text-primary}; }"));
    auto *bar = new QHBoxLayout(d->toolbar);
    bar->setContentsMargins(8, 6, 8, 6);
    bar->setSpacing(4);

    d->thumbButton = documentBarButton(QStringLiteral("▦"), QStringLiteral("Thumbnails"), d->toolbar, true);
    d->tocButton = documentBarButton(QStringLiteral("☰"), QStringLiteral("Table of contents"), d->toolbar, true);
    bar->addWidget(d->thumbButton);
    bar->addWidget(d->tocButton);
    d->pageBar = new QWidget(d->toolbar);
    auto *pages = new QHBoxLayout(d->pageBar);
    pages->setContentsMargins(0, 0, 0, 0);
    pages->setSpacing(4);
    d->first = documentBarButton(QStringLiteral("«"), QStringLiteral("First page"), d->pageBar);
    d->prev = documentBarButton(QStringLiteral("‹"), QStringLiteral("Previous page"), d->pageBar);
    d->pageField = new QLineEdit(d->pageBar);
    d->pageField->setAccessibleName(QStringLiteral("Jump to page"));
    d->pageField->setToolTip(QStringLiteral("Jump to page"));
    d->pageField->setFixedWidth(48);
    d->pageField->setAlignment(Qt::AlignCenter);
    // With a validator, returnPressed comes only for an acceptable number. That number may still
    // lie past the end of this document, and setPage clamps it.
    d->pageField->setValidator(new QIntValidator(1, kMaxPdfPages, d->pageField));
    d->ofCount = new QLabel(d->pageBar);
    d->next = documentBarButton(QStringLiteral("›"), QStringLiteral("Next page"), d->pageBar);
    d->last = documentBarButton(QStringLiteral("»"), QStringLiteral("Last page"), d->pageBar);
    for (QWidget *w : {static_cast<QWidget *>(d->first), static_cast<QWidget *>(d->prev), static_cast<QWidget *>(d->pageField),
                       static_cast<QWidget *>(d->ofCount), static_cast<QWidget *>(d->next), static_cast<QWidget *>(d->last)})
        pages->addWidget(w);
    bar->addWidget(d->pageBar);
    connect(d->first, &QPushButton::clicked, this, [this] { goToPage(1); });
    connect(d->last, &QPushButton::clicked, this, [this] { goToPage(d->count); });
    connect(d->prev, &QPushButton::clicked, this, &PdfViewer::goPrevious);
    connect(d->next, &QPushButton::clicked, this, &PdfViewer::goNext);
    connect(d->pageField, &QLineEdit::returnPressed, this, [this] { goToPage(d->pageField->text().toInt()); });

    d->layoutBox = new QComboBox(d->toolbar);
    d->layoutBox->setAccessibleName(QStringLiteral("Page layout"));
    d->layoutBox->setToolTip(QStringLiteral("Page layout"));
    // The order must match PDF_LAYOUT_MODES: the chosen index is looked up there, and
    // updateControls goes the other way.
    d->layoutBox->addItems({QStringLiteral("Single page"), QStringLiteral("Continuous"), QStringLiteral("Two pages"), QStringLiteral("Book")});
    bar->addSpacing(8);
    bar->addWidget(d->layoutBox);
    connect(d->layoutBox, &QComboBox::activated, this, [this](int i) { setLayoutMode(PDF_LAYOUT_MODES.value(i)); });

    auto *zoomOut = documentBarButton(QStringLiteral("−"), QStringLiteral("Zoom out"), d->toolbar);
    d->zoomLabel = new QLabel(d->toolbar);
    d->zoomLabel->setMinimumWidth(44);
    d->zoomLabel->setAlignment(Qt::AlignCenter);
    auto *zoomIn = documentBarButton(QStringLiteral("+"), QStringLiteral("Zoom in"), d->toolbar);
    auto *actual = documentBarButton(QStringLiteral("1:1"), QStringLiteral("Actual size"), d->toolbar);
    d->fitWidth = documentBarButton(QStringLiteral("↔"), QStringLiteral("Fit width"), d->toolbar, true);
    d->fitWindow = documentBarButton(QStringLiteral("⤢"), QStringLiteral("Fit page"), d->toolbar, true);
    d->rotateButton = documentBarButton(QStringLiteral("⟳"), QStringLiteral("Rotate"), d->toolbar);
    d->magnifierButton = documentBarButton(QStringLiteral("🔍"), QStringLiteral("Magnifier"), d->toolbar, true);
    d->fullscreenButton = documentBarButton(QStringLiteral("⛶"), QStringLiteral("Fullscreen"), d->toolbar);
    connect(d->fullscreenButton, &QPushButton::clicked, this, [this] { d->setFullscreen(!d->fullscreen); });
    bar->addSpacing(8);
    for (QWidget *w : {static_cast<QWidget *>(zoomOut), static_cast<QWidget *>(d->zoomLabel), static_cast<QWidget *>(zoomIn),
                       static_cast<QWidget *>(actual), static_cast<QWidget *>(d->fitWidth), static_cast<QWidget *>(d->fitWindow),
                       static_cast<QWidget *>(d->rotateButton), static_cast<QWidget *>(d->magnifierButton),
                       static_cast<QWidget *>(d->fullscreenButton)})
        bar->addWidget(w);
    connect(d->magnifierButton, &QPushButton::toggled, this, [this](bool on) {
        d->magnifier = on;
        d->canvas->setMouseTracking(true);
        d->canvas->update();
    });
    connect(zoomOut, &QPushButton::clicked, this, &PdfViewer::zoomOut);
    connect(zoomIn, &QPushButton::clicked, this, &PdfViewer::zoomIn);
    connect(actual, &QPushButton::clicked, this, &PdfViewer::actualSize);
    // A click on the fit already in force clears it, which brings back the stored zoom. The fit
    // button beside it works the same way.
    connect(d->fitWidth, &QPushButton::clicked, this, [this] { setFitMode(d->fit == QLatin1String("width") ? QString() : QStringLiteral("width")); });
    connect(d->fitWindow, &QPushButton::clicked, this, [this] { setFitMode(d->fit == QLatin1String("window") ? QString() : QStringLiteral("window")); });
    connect(d->rotateButton, &QPushButton::clicked, this, &PdfViewer::rotate);

    // The builder hands its widgets back in one struct; they are kept in d so that updateControls
    // can set them, and the user's choices come back through the two callbacks.
    MarkupToolbar markupTools = buildMarkupToolbar(
        d->toolbar, 8, {QStringLiteral("select text, or click and drag"), QStringLiteral("Add note — click to place")},
        [this](const QString &id) { setTool(id); }, [this](const QString &c) { setColor(c); });
    d->markupBar = markupTools.bar;
    d->tools = markupTools.tools;
    d->palette = markupTools.palette;
    d->swatches = markupTools.swatches;
    d->undoButton = markupTools.undo;
    d->redoButton = markupTools.redo;
    d->annotationCount = new QLabel(d->body);
    widgets::setThemedStyle(d->annotationCount, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 12px; }"));
    connect(d->undoButton, &QPushButton::clicked, this, &PdfViewer::undo);
    connect(d->redoButton, &QPushButton::clicked, this, &PdfViewer::redo);
    bar->addWidget(d->markupBar);
    bar->addStretch(1);
    auto *findButton = documentBarButton(QStringLiteral("⌕"), QStringLiteral("Find (Ctrl+F)"), d->toolbar);
    bar->addWidget(findButton);
    connect(findButton, &QPushButton::clicked, this, &PdfViewer::openFind);
    col->addWidget(d->toolbar);

    d->find = new PdfFindBar(d->body);
    d->find->hide();
    auto *findRow = new QHBoxLayout;
    findRow->setContentsMargins(8, 0, 8, 0);
    findRow->addWidget(d->annotationCount);
    findRow->addStretch(1);
    findRow->addWidget(d->find);
    col->addLayout(findRow);
    connect(d->find, &PdfFindBar::queryChanged, this, [this](const QString &q) { d->runFind(q); });
    // stepMatch works out the new index from the active one. Enter can ask for a step with no
    // matches at all; goToMatch then returns before using the index.
    connect(d->find, &PdfFindBar::next, this, [this] { d->goToMatch(stepMatch(d->active, int(d->matches.size()), 1)); });
    connect(d->find, &PdfFindBar::previous, this, [this] { d->goToMatch(stepMatch(d->active, int(d->matches.size()), -1)); });
    connect(d->find, &PdfFindBar::closed, this, [this] {
        d->find->hide();
        // Emptying a field that had a text also runs runFind, through queryChanged. Focus then
        // goes back to the viewer, so that its shortcuts and arrow keys work again.
        d->find->setQuery(QString());
        d->matches.clear();
        d->findBounds.clear();
        d->canvas->update();
        setFocus(Qt::OtherFocusReason);
    });

    auto *middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    d->thumbs = new QListWidget(d->body);
    d->thumbs->setAccessibleName(QStringLiteral("Thumbnails"));
    d->thumbs->setViewMode(QListView::IconMode);
    d->thumbs->setFlow(QListView::TopToBottom);
    d->thumbs->setWrapping(false);
    d->thumbs->setMovement(QListView::Static);
    d->thumbs->setIconSize(QSize(120, 160));
    d->thumbs->setSpacing(6);
    d->thumbs->setFixedWidth(156);
    d->thumbs->setUniformItemSizes(true);
    widgets::setThemedStyle(d->thumbs, QStringLiteral("QListWidget { background: {--bg-white}; border: none; border-right: 1px solid {--border};"
                                                      " color: {--text-secondary}; }"
                                                      " QListWidget::item:selected { background: transparent; border: 2px solid {--accent};"
                                                      " border-radius: 4px; color: {--text-primary}; }"));
    d->thumbs->hide();
    // Listens to clicks and not to the current row, which refreshThumbs and updateControls set
    // themselves.
    connect(d->thumbs, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { goToPage(item->data(Qt::UserRole).toInt()); });
    d->tocPanel = new QWidget(d->body);
    d->tocPanel->setFixedWidth(240);
    auto *tocCol = new QVBoxLayout(d->tocPanel);
    tocCol->setContentsMargins(0, 0, 0, 0);
    d->toc = new QTreeWidget(d->tocPanel);
    d->toc->setAccessibleName(QStringLiteral("Table of contents"));
    d->toc->setHeaderHidden(true);
    d->toc->setIndentation(14);
    widgets::setThemedStyle(d->toc, QStringLiteral("QTreeWidget { background: {--bg-white}; border: none; border-right: 1px solid {--border};"
                                                   " color: {--text-primary}; }"));
    d->tocEmpty = new QLabel(QStringLiteral("This document has no table of contents"), d->tocPanel);
    d->tocEmpty->setWordWrap(true);
    d->tocEmpty->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(d->tocEmpty, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; padding: 16px; }"));
    tocCol->addWidget(d->toc);
    tocCol->addWidget(d->tocEmpty);
    d->toc->hide();
    d->tocPanel->hide();
    connect(d->toc, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) {
        // Page 0 is an entry whose target could not be resolved; it is shown in grey, and a click
        // on it does nothing.
        if (const int page = item->data(0, Qt::UserRole).toInt(); page > 0)
            goToPage(page);
    });
    connect(d->thumbButton, &QPushButton::toggled, this, [this](bool on) {
        d->thumbs->setVisible(on);
        // Batches leave a hidden list alone, so it catches up when it is shown.
        if (on)
            d->refreshThumbs();
    });
    connect(d->tocButton, &QPushButton::toggled, this, [this](bool on) { d->tocPanel->setVisible(on); });
    middle->addWidget(d->thumbs);
    middle->addWidget(d->tocPanel);
    d->scroll = new PdfScroll(d->body);
    // Needed besides the viewer's resizeEvent, because the viewport also changes when a side panel
    // opens or closes while the viewer keeps its size. The opened test also covers the time before
    // the canvas exists.
    d->scroll->onResize = [dp] {
        if (dp->opened) {
            dp->relayout();
            dp->updateControls();
        }
    };
    d->scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area must leave the size of the canvas alone, as relayout sets it.
    d->scroll->setWidgetResizable(false);
    d->scroll->setAccessibleName(QStringLiteral("PDF document"));
    d->canvas = new PdfCanvas(*d, d->scroll);
    d->scroll->setWidget(d->canvas);
    middle->addWidget(d->scroll, 1);
    col->addLayout(middle, 1);
    connect(d->scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { d->followScroll(); });
    d->stack->addWidget(d->body);

    // A child of the viewer and not of the body, which is why openNote maps the pin to the viewer
    // and the destructor deletes the popover separately.
    d->popover = new NotePopover(this);
    connect(d->popover, &NotePopover::saveRequested, this, [this](qint64 id, const QString &t) { d->saveNote(id, t); });
    connect(d->popover, &NotePopover::cancelRequested, this, [this](qint64 id, const QString &t) { d->cancelNote(id, t); });
    connect(d->popover, &NotePopover::deleteRequested, this, [this](qint64 id) { d->deleteAnnotation(id); });
    d->updateControls();
}

PdfViewer::~PdfViewer()
{
    // Calls off a check that may still be running, whose result nobody would wait for.
    if (d->cancelCheck)
        d->cancelCheck->store(true);
    // A request under way gives up at once; the renderer process ends on the thread it was made on.
    d->wantedGen->store(-1);
    // Waits until the engine's thread has run the close. That takes its event loop, so quit may
    // only come afterwards. Once wait has returned, nothing runs on that thread any more and the
    // engine can be deleted from this one.
    QMetaObject::invokeMethod(d->engine, [e = d->engine] { e->close(std::numeric_limits<int>::max()); }, Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
    delete d->engine;
    // The parts that reach the private state go before it does.
    delete d->popover;
    delete d->body;
}

void PdfViewer::setCheckProgram(const QString &program)
{
    // The check and the renderer use the same program, so both are set here; a render budget set
    // earlier keeps its other values.
    d->checkProgram = program;
    d->renderBudget.program = program;
}

void PdfViewer::setRenderBudget(const PdfRenderBudget &budget)
{
    d->renderBudget = budget;
    // A budget that names no program keeps the one from setCheckProgram. A document already loaded
    // goes on with the budget it was loaded with.
    if (budget.program.isEmpty())
        d->renderBudget.program = d->checkProgram;
}

void PdfViewer::setPreviewBudget(qint64 bytes) { d->previews.setCapacity(bytes); }
qint64 PdfViewer::previewBytes() const { return d->previews.bytes(); }
bool PdfViewer::isPageFailed(int page) const { return d->failedPages.contains(page); }

void PdfViewer::openBytes(const QByteArray &bytes, qint64 mediaId, const QString &initialFitMode)
{
    // The new number is published before anything else, so that a render still running for the
    // earlier document can stop and its answers already on their way are ignored.
    const int gen = ++d->gen;
    d->wantedGen->store(gen);
    if (d->cancelCheck)
        d->cancelCheck->store(true);
    // The engine lets go of the earlier document now and not only when the new one has passed its
    // check, which may take a while or fail.
    QMetaObject::invokeMethod(d->engine, [e = d->engine, gen] { e->close(gen); }, Qt::QueuedConnection);
    d->mediaId = mediaId;
    d->count = 0;
    d->sizes.clear();
    d->full.clear();
    d->previews.clear();
    d->previewsAsked.clear();
    d->passedPages = 0;
    d->failedPages.clear();
    d->texts.clear();
    d->textBytes = 0;
    d->matches.clear();
    d->findBounds.clear();
    d->annots.clear();
    d->page = 1;
    d->rotation = 0;
    d->tool = QStringLiteral("cursor");
    d->fit = initialFitMode;
    d->opened = false;
    d->popover->hide();
    d->thumbs->clear();
    d->toc->clear();
    // The steps of the old history belong to the earlier document's annotations, so undo begins
    // empty.
    if (d->actions)
        d->history = std::make_unique<AnnotationHistory>(*d->actions);
    d->status->showBusy(QStringLiteral("Rendering PDF…"));
    d->stack->setCurrentWidget(d->status);

    // The file is first opened in the bounded check process; only then in this program.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    // The flag is shared with the worker, whose closure keeps it alive for as long as
    // checkPdfInChild has the bare pointer. openBytes and the destructor set it to call the check
    // off.
    d->cancelCheck = cancel;
    PdfCheckBudget budget;
    budget.program = d->checkProgram;
    auto *watcher = new QFutureWatcher<PdfCheck>(this);
    connect(watcher, &QFutureWatcher<PdfCheck>::finished, this, [this, watcher, gen, bytes] {
        watcher->deleteLater();
        // The check of a document replaced in the meantime ends here, whatever its result.
        if (gen != d->gen)
            return;
        const PdfCheck check = watcher->result();
        if (!check.ok) {
            d->fail(check.error);
            return;
        }
        // Goes to the same thread as the close above and after it, so the engine runs them in that
        // order. The render budget is read only now, so a change made during the check still
        // counts.
        QMetaObject::invokeMethod(d->engine, [e = d->engine, bytes, gen, budget = d->renderBudget] { e->load(bytes, gen, budget); },
                                  Qt::QueuedConnection);
    });
    watcher->setFuture(QtConcurrent::run([bytes, budget, cancel] { return checkPdfInChild(bytes, budget, cancel.get()); }));
}

void PdfViewer::showFailure(const QString &reason)
{
    // The new number also turns away a check or load still under way, which could otherwise put a
    // document in place of the failure.
    d->wantedGen->store(++d->gen);
    d->fail(reason);
}

int PdfViewer::pageCount() const { return d->count; }
int PdfViewer::currentPage() const { return d->page; }
QString PdfViewer::layoutMode() const { return d->layout; }

void PdfViewer::setLayoutMode(const QString &mode)
{
    // An unknown mode and the present one are ignored, so the preferences are not written for
    // nothing.
    if (!PDF_LAYOUT_MODES.contains(mode) || mode == d->layout)
        return;
    d->layout = mode;
    d->savePrefs();
    d->relayout();
    // The pages have new places now; setPage scrolls a continuous layout to the current one and
    // refreshes the controls.
    d->setPage(d->page, true);
}

QList<int> PdfViewer::shownPages() const
{
    if (d->layout == QLatin1String("continuous"))
        return {d->page};
    return d->spreadOf(d->page);
}

void PdfViewer::goToPage(int page) { d->setPage(page, true); }

void PdfViewer::goNext()
{
    const QList<int> spread = d->spreadOf(d->page);
    // In the two page layout, pages 3 and 4 lead to 5. From the last spread the number lies past
    // the end and setPage clamps it.
    if (!spread.isEmpty())
        d->setPage(spread.last() + 1, true);
}

void PdfViewer::goPrevious()
{
    const QList<int> spread = d->spreadOf(d->page);
    if (spread.isEmpty() || spread.first() <= 1)
        return;
    // Steps to the first page of the spread before: in the two page layout, 5 and 6 lead by way of
    // page 4 to the spread of 3 and 4, and 3 becomes current.
    d->setPage(d->spreadOf(spread.first() - 1).first(), true);
}

double PdfViewer::effectiveZoom() const { return d->effectiveZoom(); }
QString PdfViewer::fitMode() const { return d->fit; }

void PdfViewer::setFitMode(const QString &mode)
{
    // Not written to the preferences, which hold only layout and zoom.
    d->fit = mode;
    d->relayout();
    d->updateControls();
}

void PdfViewer::zoomIn()
{
    // Starts from the zoom on screen: a fitted 1.5 becomes 1.8. It has to be read before the fit
    // is cleared, which lets the stored zoom apply. The lower limit of 0.25 is above that of a
    // fit, which may go down to 0.05.
    d->zoom = std::clamp(d->effectiveZoom() * 1.2, 0.25, 8.0);
    d->fit.clear();
    d->savePrefs();
    d->relayout();
    d->updateControls();
}

void PdfViewer::zoomOut()
{
    // From 0.28 the division gives 0.233, which is held at 0.25.
    d->zoom = std::clamp(d->effectiveZoom() / 1.2, 0.25, 8.0);
    d->fit.clear();
    d->savePrefs();
    d->relayout();
    d->updateControls();
}

void PdfViewer::actualSize()
{
    d->zoom = 1;
    d->fit.clear();
    d->savePrefs();
    d->relayout();
    d->updateControls();
}

int PdfViewer::rotation() const { return d->rotation; }

void PdfViewer::rotate()
{
    // After 270 comes 0 again.
    d->rotation = (d->rotation + 90) % 360;
    // Marks and pins are neither drawn nor hit on a turned page, so the drawing tools and an open
    // note go with them.
    if (d->rotation != 0) {
        d->tool = QStringLiteral("cursor");
        d->popover->hide();
    }
    d->relayout();
    d->updateControls();
}

QString PdfViewer::tool() const { return d->tool; }

void PdfViewer::setTool(const QString &tool)
{
    // Keeps the rule of rotate: on a turned page, asking for another tool gives the cursor.
    d->tool = d->rotation == 0 || tool == QLatin1String("cursor") ? tool : QStringLiteral("cursor");
    d->updateControls();
}

void PdfViewer::setColor(const QString &color)
{
    d->color = color;
    d->updateControls();
}

bool PdfViewer::markupEnabled() const { return d->actions && d->mediaId != 0; }
bool PdfViewer::hasPreview(int page) const { return d->previews.contains(page); }
bool PdfViewer::hasFullRender(int page) const { return d->full.contains(page); }
bool PdfViewer::hasTextLayer(int page) const { return d->texts.contains(page); }
int PdfViewer::fullRenderCount() const { return int(d->full.size()); }
QList<db::DocumentAnnotation> PdfViewer::annotations() const { return d->annots; }

void PdfViewer::dragMark(int page, QPointF from, QPointF to)
{
    // Only the tools that mark by dragging get through; a note is placed by placeNote, and the
    // cursor makes no marks.
    if (!markupEnabled() || d->rotation != 0 || d->tool == QLatin1String("cursor") || d->tool == QLatin1String("note"))
        return;
    d->markFromDrag(page, from, to);
}

void PdfViewer::placeNote(int page, QPointF at)
{
    if (markupEnabled() && d->rotation == 0)
        d->addAnnotation({d->mediaId, QStringLiteral("note"), page, pointAnchor(at), d->color, QString()}, true);
}

void PdfViewer::undo()
{
    // The history changes the stored rows, so the list is read again, and an open popover could
    // still show the text from before the step.
    if (d->history && d->history->undo()) {
        d->popover->hide();
        d->reloadAnnotations();
    }
}

void PdfViewer::redo()
{
    if (d->history && d->history->redo()) {
        d->popover->hide();
        d->reloadAnnotations();
    }
}

PdfFindBar *PdfViewer::findBar() const { return d->find; }

void PdfViewer::openFind()
{
    // Shown first, because a hidden field cannot take the focus.
    d->find->show();
    d->find->focusQuery();
}

int PdfViewer::activeMatch() const { return d->active; }
int PdfViewer::matchCount() const { return int(d->matches.size()); }
DocumentStatus *PdfViewer::status() const { return d->status; }
bool PdfViewer::isFullscreen() const { return d->fullscreen; }
QWidget *PdfViewer::thumbnails() const { return d->thumbs; }
QWidget *PdfViewer::contents() const { return d->tocPanel; }
QWidget *PdfViewer::notePopover() const { return d->popover; }

void PdfViewer::keyPressEvent(QKeyEvent *event)
{
    const bool mod = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    // Undo and redo are the text field's own while one is being typed in.
    QWidget *focus = QApplication::focusWidget();
    const bool typing = qobject_cast<QLineEdit *>(focus) || qobject_cast<QPlainTextEdit *>(focus);
    if (typing && mod && (event->key() == Qt::Key_Z || event->key() == Qt::Key_R)) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (mod && event->key() == Qt::Key_F) {
        openFind();
        return;
    }
    if (mod && event->key() == Qt::Key_Z && !shift) {
        undo();
        return;
    }
    if (mod && (event->key() == Qt::Key_R || (event->key() == Qt::Key_Z && shift))) {
        redo();
        return;
    }
    // In fullscreen the first Escape leaves it, and only the next one closes the find bar.
    if (event->key() == Qt::Key_Escape && d->fullscreen) {
        d->setFullscreen(false);
        return;
    }
    if (event->key() == Qt::Key_Escape && d->find->isVisible()) {
        // Sent as the bar's own signal, so that closing by key here and by the bar's button run
        // the same code.
        emit d->find->closed();
        return;
    }
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Left) {
        goPrevious();
        return;
    }
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Right) {
        goNext();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PdfViewer::showEvent(QShowEvent *event)
{
    // The claims last from show to hide. emplace destroys a claim still held before making the new
    // one, so a repeated show event does not leave two.
    d->undoClaim.emplace(shell::KeyScope::Undo);
    d->findClaim.emplace(shell::KeyScope::Find);
    QWidget::showEvent(event);
}

void PdfViewer::hideEvent(QHideEvent *event)
{
    // When only the viewer goes away, the window gets its normal state back. When the window
    // itself is hidden this is left out, as showNormal would bring it up again.
    if (d->fullscreen && !window()->isHidden())
        d->setFullscreen(false);
    d->undoClaim.reset();
    d->findClaim.reset();
    QWidget::hideEvent(event);
}

void PdfViewer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A fit and the centring both depend on the viewport, so the pages are placed anew; before a
    // document is open there are none.
    if (d->opened) {
        d->relayout();
        d->updateControls();
    }
}

} // namespace bc::media
