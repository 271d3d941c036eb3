/*
 * Shows a list of files one at a time in a dialog, with paging and download. showCurrent empties
 * the content area, picks a PDF viewer, a Word viewer, a picture label or the "not available"
 * panel by the file's kind, and load then fills the chosen widget asynchronously. generation_ ties
 * the two together: showing a file or closing raises it, and a load whose number no longer matches
 * drops its result. The dialog shell owns the preview object, so both go away together.
 */
#include "card/ui/documentPreview.h"

#include "card/guides.h"
#include "core/error.h"
#include "core/log.h"
#include "media/documentAnnotations.h"
#include "media/mediaSource.h"
#include "media/offThread.h"
#include "media/ui/docxViewer.h"
#include "media/ui/pdfViewer.h"
#include "widgets/dialogShell.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::card {

namespace {

// Whether a file has a copy anything could be read from.
bool hasCopy(const db::MediaItem &m)
{
    // The local file has to exist on disk, while a storage path counts as soon as it is set. A
    // read can therefore still come back empty, which load handles.
    return (!m.file_path.isEmpty() && QFileInfo::exists(m.file_path)) || !m.storage_path.value_or(QString()).isEmpty();
}

} // namespace

DocumentPreview *DocumentPreview::open(QWidget *window, QList<db::MediaItem> files, int index, DocumentPreviewOps ops)
{
    // The constructor depends on this test: with no files its clamp would have an upper bound of
    // -1, below the lower bound of 0, which std::clamp does not allow.
    if (!window || files.isEmpty())
        return nullptr;
    auto *shell = new widgets::DialogShell(window, {QStringLiteral("guidePreviewTitle"), QString(), {}, {}, 4000});
    auto *preview = new DocumentPreview(shell, window, std::move(files), index, std::move(ops));
    preview->showCurrent();
    shell->show();
    return preview;
}

// index_ is computed from files_, as the files parameter has been moved from by then; files_ must
// therefore be declared before index_ in the class. An index of 7 with three files becomes 2.
DocumentPreview::DocumentPreview(widgets::DialogShell *shell, QWidget *window, QList<db::MediaItem> files, int index,
                                 DocumentPreviewOps ops)
    : QObject(shell), shell_(shell), window_(window), files_(std::move(files)),
      index_(std::clamp(index, 0, int(files_.size()) - 1)), ops_(std::move(ops))
{
    // buildBody creates the buttons, so it has to come before the connects.
    shell_->setBody(buildBody());
    shell_->setFooter({});
    connect(prev_, &QPushButton::clicked, this, [this] { page(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { page(1); });
    connect(download_, &QPushButton::clicked, this, [this] { download(); });
    connect(close_, &QPushButton::clicked, this, &DocumentPreview::close);
    shell_->setOnEscape([this] { close(); });
    shell_->installEventFilter(this);
}

media::PdfViewer *DocumentPreview::pdfViewer() const { return pdf_; }
media::DocxViewer *DocumentPreview::docxViewer() const { return docx_; }
QLabel *DocumentPreview::picture() const { return picture_; }
QWidget *DocumentPreview::noPreview() const { return none_; }

void DocumentPreview::close()
{
    ++generation_; // a load still running lands nowhere
    shell_->hide();
    // Deletion is deferred because close can run inside the clicked signal of a button that the
    // shell owns.
    shell_->deleteLater();
}

void DocumentPreview::go(int index)
{
    // Unlike page, which wraps round, an index outside the list is ignored here.
    if (index < 0 || index >= files_.size())
        return;
    index_ = index;
    showCurrent();
}

void DocumentPreview::clearContent()
{
    // load chooses its target by which of these pointers is set, so they are cleared before the
    // widgets go. The old widgets are hidden at once because deleteLater keeps them until control
    // returns to the event loop.
    pdf_ = nullptr;
    docx_ = nullptr;
    picture_ = nullptr;
    none_ = nullptr;
    while (QLayoutItem *item = contentLayout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

void DocumentPreview::showCurrent()
{
    // Raised before the early return below, so that a load for the previous file is dropped even
    // when this one has no preview.
    const int generation = ++generation_;
    clearContent();
    const db::MediaItem &m = files_[index_];
    title_->setText(guideDisplayName(m.file_name));
    counter_->setText(QStringLiteral("%1 of %2").arg(index_ + 1).arg(files_.size()));
    prev_->setVisible(files_.size() > 1);
    next_->setVisible(files_.size() > 1);
    const GuideKind kind = guideKind(m.file_name);
    // load calls ops_.bytes without a test of its own and relies on this one. On this path
    // loaded() is not emitted.
    if (kind == GuideKind::Other || !hasCopy(m) || !ops_.bytes) {
        showNoPreview();
        return;
    }
    const QSize area = window_ ? window_->size() : QSize(1200, 800);
    // A window of 1200 by 800 gives a document box of 1080 by 600; the picture box below becomes
    // 900 by 616.
    const QSize documentBox(int(area.width() * 0.95) - 60, int(area.height() * 0.95) - 160);
    if (kind == GuideKind::Pdf) {
        pdf_ = new media::PdfViewer(ops_.annotations.get(), content_);
        pdf_->setMinimumSize(documentBox);
        contentLayout_->addWidget(pdf_);
    } else if (kind == GuideKind::Word) {
        docx_ = new media::DocxViewer(ops_.annotations.get(), content_);
        docx_->setMinimumSize(documentBox);
        contentLayout_->addWidget(docx_);
    } else {
        picture_ = new QLabel(content_);
        picture_->setAlignment(Qt::AlignCenter);
        picture_->setMinimumSize(std::min(int(area.width() * 0.92), 900), int(area.height() * 0.92) - 120);
        contentLayout_->addWidget(picture_);
    }
    load(m, generation);
}

void DocumentPreview::load(db::MediaItem item, int generation)
{
    // The lambda captures nothing and takes its data as parameters: a coroutine keeps parameters
    // in its own frame, while captures would be lost with the lambda object when load returns.
    auto run = [](QPointer<DocumentPreview> self, db::MediaItem item, int generation) -> QCoro::Task<> {
        std::optional<QByteArray> bytes;
        try {
            QCoro::Task<std::optional<QByteArray>> reading = self->ops_.bytes(item);
            bytes = co_await reading;
        } catch (...) {
            bc::logCaught(QStringLiteral("A file could not be read for its preview"));
        }
        // The user may have paged on or closed the dialog during the read. self is tested first,
        // since generation_ cannot be read from a deleted preview.
        if (!self || self->generation_ != generation)
            co_return;
        const QString missing = QStringLiteral("No local or cloud copy of this file is available.");
        if (self->pdf_) {
            if (bytes)
                self->pdf_->openBytes(*bytes, item.id, QStringLiteral("auto"));
            else
                self->pdf_->showFailure(missing);
        } else if (self->docx_) {
            if (bytes)
                self->docx_->openBytes(*bytes, item.file_name, item.id);
            else
                self->docx_->showFailure(missing);
        } else if (self->picture_) {
            QImage image;
            if (bytes) {
                const QSize box = self->picture_->minimumSize();
                const int side = std::max(box.width(), box.height());
                // Decoding works on a QImage away from this thread; the QPixmap is made further
                // down, as QPixmap belongs to the GUI thread.
                QCoro::Task<QImage> decoding =
                    media::awaitOffThread<QImage>([data = std::move(*bytes), side] { return media::decodePicture(data, side); });
                try {
                    image = co_await decoding;
                } catch (...) {
                    bc::logCaught(QStringLiteral("A picture could not be decoded for its preview"));
                }
                // Decoding was a second wait, so the same test is needed again before picture_ is
                // touched.
                if (!self || self->generation_ != generation)
                    co_return;
            }
            // The image is null when there were no bytes, when decoding threw or when it gave no
            // picture; the three cases end in the same panel.
            if (image.isNull()) {
                self->clearContent();
                self->showNoPreview();
            } else {
                // Small pictures are enlarged too: 90 by 60 in a box of 900 by 616 becomes 900 by
                // 600.
                self->picture_->setPixmap(QPixmap::fromImage(image).scaled(self->picture_->minimumSize(), Qt::KeepAspectRatio,
                                                                           Qt::SmoothTransformation));
            }
        }
        emit self->loaded();
    };
    // The returned task is dropped and the coroutine carries on by itself, which is why it holds a
    // QPointer and not this.
    run(QPointer<DocumentPreview>(this), std::move(item), generation);
}

bool DocumentPreview::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && arrowsPage()) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Left || key == Qt::Key_Right) {
            page(key == Qt::Key_Left ? -1 : 1);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The title with Download and ✕, the file, and ‹ "n of m" › under it.
QWidget *DocumentPreview::buildBody()
{
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    auto *head = new QHBoxLayout;
    title_ = new QLabel(body);
    title_->setTextFormat(Qt::PlainText);
    download_ = new QPushButton(QStringLiteral("⬇ Download"), body);
    close_ = new QPushButton(QStringLiteral("✕"), body);
    close_->setAccessibleName(QStringLiteral("Close"));
    head->addWidget(title_, 1);
    head->addWidget(download_);
    head->addWidget(close_);
    column->addLayout(head);
    auto *nav = new QHBoxLayout;
    prev_ = new QPushButton(QStringLiteral("‹"), body);
    prev_->setAccessibleName(QStringLiteral("Previous file"));
    prev_->setToolTip(QStringLiteral("Previous file"));
    counter_ = new QLabel(body);
    next_ = new QPushButton(QStringLiteral("›"), body);
    next_->setAccessibleName(QStringLiteral("Next file"));
    next_->setToolTip(QStringLiteral("Next file"));
    nav->addWidget(prev_);
    nav->addStretch();
    nav->addWidget(counter_);
    nav->addStretch();
    nav->addWidget(next_);
    content_ = new QWidget(body);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(content_, 1);
    column->addLayout(nav);
    return body;
}

// "Preview not available", with a download in its place.
void DocumentPreview::showNoPreview()
{
    // Expects an empty content area; both callers run clearContent first.
    none_ = new QWidget(content_);
    auto *v = new QVBoxLayout(none_);
    auto *text = new QLabel(QStringLiteral("Preview not available"), none_);
    text->setAlignment(Qt::AlignCenter);
    auto *open = new QPushButton(QStringLiteral("⬇ Download to Open"), none_);
    connect(open, &QPushButton::clicked, this, [this] { download(); });
    v->addStretch();
    v->addWidget(text);
    if (!ops_.noPreviewLine.isEmpty()) {
        auto *line = new QLabel(ops_.noPreviewLine, none_);
        line->setAlignment(Qt::AlignCenter);
        v->addWidget(line);
    }
    v->addWidget(open, 0, Qt::AlignCenter);
    v->addStretch();
    contentLayout_->addWidget(none_);
}

void DocumentPreview::page(int step)
{
    // Adding the size keeps the sum from going negative, as % would keep the sign: with three
    // files, going back from 0 gives (0 - 1 + 3) % 3 = 2.
    index_ = (index_ + step + int(files_.size())) % int(files_.size());
    showCurrent();
}

// A failed save is told; the preview stays open.
void DocumentPreview::download()
{
    const db::MediaItem &m = files_[index_];
    try {
        if (ops_.download)
            ops_.download(m);
    } catch (...) {
        const QString text = bc::errorText(std::current_exception());
        log::warn("BrambleMedia", QStringLiteral("Download failed: ") + text);
        if (ops_.notify)
            ops_.notify(QStringLiteral("\"%1\" could not be saved: %2").arg(guideDisplayName(m.file_name), text));
    }
}

bool DocumentPreview::arrowsPage() const
{
    const GuideKind k = guideKind(files_[index_].file_name);
    // In PDF and Word files the arrow keys are left to the viewer.
    return k == GuideKind::Picture || k == GuideKind::Other;
}

} // namespace bc::card
