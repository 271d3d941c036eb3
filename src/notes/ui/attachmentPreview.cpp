/*
 * Shows one attachment in a panel laid over the whole window, with a PDF viewer, a Word viewer or
 * a notice with an open button, chosen by the file name. The constructor builds the widgets and
 * then starts load(), which finds the file's address, reads its bytes without blocking the window
 * and hands them to the viewer. Until then the status label is shown. The preview can be closed
 * while that work is under way, so load() checks that the widget still exists after each wait.
 * Every way of closing goes through close(), which also schedules the deletion.
 */
#include "notes/ui/attachmentPreview.h"

#include "core/error.h"
#include "core/theme.h"
#include "media/mediaUrl.h"
#include "media/ui/documentViewerParts.h"
#include "media/ui/docxViewer.h"
#include "media/ui/pdfViewer.h"
#include "store/dialogs.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace bc::notes {

namespace {

// The largest file a preview reads into memory.
constexpr qint64 kMaxPreviewBytes = 157286400;

// Reads a file address on a worker thread and passes other addresses to the storage port's fetch.
// Every failure comes back as no bytes, so the caller has one case to handle. The address is taken
// by value because the coroutine outlives the call that starts it.
QCoro::Task<std::optional<QByteArray>> bytesAt(QString address)
{
    const QUrl url(address);
    if (url.isLocalFile()) {
        const QString path = url.toLocalFile();
        QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([path]() -> std::optional<QByteArray> {
            QFile f(path);
            // The size is tested before reading, so a local file over the limit is not loaded into
            // memory at all; one of exactly the limit still is.
            if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxPreviewBytes)
                return std::nullopt;
            return f.readAll();
        });
        std::optional<QByteArray> bytes = co_await reading;
        co_return bytes;
    }
    const media::StoragePorts &ports = media::storagePorts();
    // Without a fetch port, only local files can be previewed.
    if (!ports.fetch)
        co_return std::nullopt;
    try {
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(address);
        std::optional<QByteArray> bytes = co_await fetching;
        co_return bytes;
    } catch (...) {
        // The exception ends here in the log; the preview then shows its failure text.
        bc::logCaught(QStringLiteral("Could not fetch an attachment for its preview"));
        co_return std::nullopt;
    }
}

} // namespace

// Derives a number from the attachment's text id, under which the viewers are given its markup.
// The first four characters are skipped and the rest read as a number: "att_1700000000000" gives
// -1700000000000. Other ids fall back to a hash. The result is below zero in both cases.
qint64 attachmentMarkupId(const QString &attachmentId)
{
    bool ok = false;
    const qint64 ms = attachmentId.mid(4).toLongLong(&ok);
    if (ok && ms > 0)
        return -ms;
    // The mask keeps the hash from being negative, and the extra 1 keeps a hash of 0 from giving
    // 0.
    return -qint64(qHash(attachmentId) & 0x7fffffffffffLL) - 1;
}

// The parent is the anchor's window, not the anchor, so that the overlay can cover the whole
// window.
AttachmentPreview::AttachmentPreview(QWidget *anchor, NoteAttachment att, ResolveOptions resolve,
                                     std::shared_ptr<media::DocumentAnnotationActions> annotations, std::function<void()> onDownload)
    : QWidget(anchor->window()), window_(anchor->window()), att_(std::move(att)), resolve_(std::move(resolve)),
      annotations_(std::move(annotations)), onDownload_(std::move(onDownload))
{
    setObjectName(QStringLiteral("attachmentPreview"));
    // Keeps presses and wheel turns on the overlay from reaching the window beneath it.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Attachment preview"));

    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("attachmentPreviewPanel"));
    widgets::setThemedStyle(panel_, QStringLiteral("#attachmentPreviewPanel { background: {--bg-white}; border: 1px solid {--border};"
                                                   " border-radius: 12px; }"));
    auto *col = new QVBoxLayout(panel_);
    col->setContentsMargins(16, 12, 16, 16);
    col->setSpacing(10);
    auto *head = new QHBoxLayout;
    head->setSpacing(10);
    auto *icon = new QLabel(attachmentIcon(att_.fileName), panel_);
    icon->setAccessibleName(QStringLiteral("File kind"));
    auto *name = new QLabel(att_.fileName, panel_);
    // A file name that looks like markup is shown as written.
    name->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(name, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 700; }"));
    auto *save = new QPushButton(QStringLiteral("⬇ Save a Copy"), panel_);
    save->setAccessibleName(QStringLiteral("Save a Copy"));
    save->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    auto *close = new QPushButton(QStringLiteral("✕ Close"), panel_);
    close->setAccessibleName(QStringLiteral("Close"));
    close->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    head->addWidget(icon);
    head->addWidget(name, 1);
    head->addWidget(save);
    head->addWidget(close);
    col->addLayout(head);
    connect(save, &QPushButton::clicked, this, [this] {
        if (onDownload_)
            onDownload_();
    });
    connect(close, &QPushButton::clicked, this, &AttachmentPreview::close);

    auto *viewer = new QWidget(panel_);
    viewer->setObjectName(QStringLiteral("attachmentPreviewBody"));
    // A plain QWidget paints a style sheet background only with this attribute.
    viewer->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(viewer, QStringLiteral("#attachmentPreviewBody { background: {--bg-page}; border-radius: 8px; }"));
    pages_ = new QStackedLayout(viewer);
    status_ = new QLabel(QStringLiteral("Loading…"), viewer);
    status_->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(status_, QStringLiteral("QLabel { color: {--text-muted}; font-size: 14px; }"));
    // Added first, so it is the current page of the stack until load() switches to another.
    pages_->addWidget(status_);
    const AttachmentKind kind = attachmentKind(att_.fileName);
    // Exactly one of pdf_, word_ and other_ is created here; load() and relayout() tell the kind
    // by which of them is set.
    if (kind == AttachmentKind::Pdf) {
        pdf_ = new media::PdfViewer(annotations_.get(), viewer);
        pages_->addWidget(pdf_);
    } else if (kind == AttachmentKind::Word) {
        word_ = new media::DocxViewer(annotations_.get(), viewer);
        pages_->addWidget(word_);
    } else {
        other_ = new QWidget(viewer);
        auto *o = new QVBoxLayout(other_);
        o->addStretch(1);
        auto *big = new QLabel(attachmentIcon(att_.fileName), other_);
        big->setAlignment(Qt::AlignCenter);
        big->setStyleSheet(QStringLiteral("font-size: 40px;"));
        auto *text = new QLabel(QStringLiteral("Preview not available for this file type."), other_);
        text->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(text, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 14px; }"));
        auto *open = new QPushButton(QStringLiteral("Open in Default App"), other_);
        open->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
        connect(open, &QPushButton::clicked, this, &AttachmentPreview::openOutside);
        o->addWidget(big);
        o->addWidget(text);
        o->addWidget(open, 0, Qt::AlignHCenter);
        o->addStretch(1);
        pages_->addWidget(other_);
    }
    col->addWidget(viewer, 1);

    window_->installEventFilter(this);
    // Must come after the viewer is created, because the panel's size depends on its kind.
    relayout();
    show();
    raise();
    // Takes the focus so that Escape works without a click first.
    setFocus();
    // Comes last, because the coroutine starts running at once and uses the widgets made above.
    load();
}

AttachmentPreview::~AttachmentPreview()
{
    if (window_)
        window_->removeEventFilter(this);
}

QWidget *AttachmentPreview::shown() const { return pages_->currentWidget(); }

void AttachmentPreview::close()
{
    // The button, Escape and a press outside the panel can all lead here, so the flag makes
    // closed() go out only once.
    if (closed_)
        return;
    closed_ = true;
    emit closed();
    hide();
    // Deletion waits for the event loop, because this runs inside a mouse, key or click handler of
    // the widget or its child.
    deleteLater();
}

void AttachmentPreview::load()
{
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine. Captures would be lost when load() returns and the lambda object goes away.
    auto run = [](QPointer<AttachmentPreview> self, NoteAttachment att, ResolveOptions resolve) -> QCoro::Task<> {
        QCoro::Task<std::optional<QString>> resolving = resolveAttachmentSource(att, resolve);
        const std::optional<QString> source = co_await resolving;
        // The preview may have been closed and deleted during the wait; nothing of it may be
        // touched before this test.
        if (!self)
            co_return;
        // Kept for openOutside(), which has nothing to open before this point.
        self->source_ = source;
        if (!source) {
            self->status_->setText(QStringLiteral("No copy of this file is available on this device."));
            emit self->loaded();
            co_return;
        }
        // This kind shows only a notice, so its bytes are not read.
        if (self->other_) {
            self->pages_->setCurrentWidget(self->other_);
            emit self->loaded();
            co_return;
        }
        QCoro::Task<std::optional<QByteArray>> reading = bytesAt(*source);
        std::optional<QByteArray> bytes = co_await reading;
        if (!self)
            co_return;
        const qint64 markup = attachmentMarkupId(att.id);
        if (self->pdf_) {
            if (bytes)
                self->pdf_->openBytes(*bytes, markup);
            else
                self->pdf_->showFailure(QStringLiteral("No copy of this file is available on this device."));
            self->pages_->setCurrentWidget(self->pdf_);
        } else if (self->word_) {
            if (bytes)
                self->word_->openBytes(*bytes, att.fileName, markup);
            else
                self->word_->showFailure(QStringLiteral("No copy of this file is available on this device."));
            self->pages_->setCurrentWidget(self->word_);
        }
        emit self->loaded();
    };
    // The returned task is dropped on purpose of the design: a QCoro task keeps running without
    // its handle, and loaded() reports the end.
    run(QPointer<AttachmentPreview>(this), att_, resolve_);
}

void AttachmentPreview::openOutside()
{
    if (source_)
        store::dialogService().openExternal(*source_);
}

void AttachmentPreview::relayout()
{
    // The overlay is a child of the window, so the window's own rectangle is its geometry.
    setGeometry(window_->rect());
    const QSize w = size();
    QSize panel;
    if (pdf_ || word_)
        panel = media::DOCUMENT_MODAL_SIZE(w);
    else
        panel = QSize(std::min(int(w.width() * 0.88), 900), std::min(int(w.height() * 0.88), 520));
    panel_->setGeometry(QRect(QPoint((w.width() - panel.width()) / 2, (w.height() - panel.height()) / 2), panel));
}

bool AttachmentPreview::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only watched and then passed on, so the window still handles its own resize.
    if (watched == window_ && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void AttachmentPreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim-strong"), theme::currentMode()));
}

void AttachmentPreview::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    // Presses that the panel and its children ignore arrive here too, so the position decides:
    // only one outside the panel closes the preview.
    if (!panel_->geometry().contains(event->position().toPoint()))
        close();
}

void AttachmentPreview::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace bc::notes
