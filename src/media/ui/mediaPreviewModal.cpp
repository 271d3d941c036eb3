/*
 * Shows one item of a list at a time over a whole window, as a picture, a PDF or a page that
 * offers the download. previewKind sorts an item by name and media type, showItem sets the header
 * and body for it, and load reads the bytes in a coroutine that ends in showImage or the PDF
 * viewer. showItem and close advance generation_, and a load compares its own number after a wait,
 * so a late result does not replace a newer item. image_ keeps the decoded picture, from which
 * fitPicture scales again whenever the viewer is resized. The constructor shows the widget itself,
 * and close() leaves the deletion to the event loop.
 */
#include "media/ui/mediaPreviewModal.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/log.h"
#include "core/theme.h"
#include "media/mediaExport.h"
#include "media/mediaPaths.h"
#include "media/mediaUrl.h"
#include "media/ui/documentViewerParts.h"
#include "media/ui/pdfViewer.h"
#include "shell/ui/galleryArrows.h"
#include "store/dialogs.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace bc::media {

namespace {

// The largest file the preview reads into memory.
constexpr qint64 kMaxPreviewBytes = 200LL * 1024 * 1024;

// Drops one leading run of digits with its underscore: "1712_knee.jpg" becomes "knee.jpg", and
// "2_3_x.png" becomes "3_x.png" because the pattern is anchored to the start. A name such as "12_"
// comes out empty, which download() has to handle.
QString shownName(const QString &fileName)
{
    static const QRegularExpression staging(QStringLiteral("^\\d+_"));
    QString name = fileName;
    name.remove(staging);
    return name;
}

// Takes the text after the last dot in lower case, so "Scan.Final.PDF" gives "pdf". The test for a
// dot is needed because section() would return the whole of a name that has none.
QString extensionOf(const QString &fileName)
{
    return fileName.contains(QLatin1Char('.')) ? fileName.section(QLatin1Char('.'), -1).toLower() : QString();
}

// Pictures get an empty text, and showItem hides the label for them.
QString kindBadge(PreviewKind kind)
{
    switch (kind) {
    case PreviewKind::Pdf:
        return QStringLiteral("PDF");
    case PreviewKind::Word:
        return QStringLiteral("DOC");
    case PreviewKind::Other:
        return QStringLiteral("FILE");
    case PreviewKind::Image:
        break;
    }
    return {};
}

// The bytes of an item: its local copy (read on a worker), else its cloud copy; none when neither
// can be had.
QCoro::Task<std::optional<QByteArray>> itemBytes(db::MediaItem item)
{
    // The coroutine works on its own copy of the item, so the repaired path does not reach the
    // caller's list and the copy stays alive across the waits.
    item.file_path = repairMediaPath(item.file_path);
    QCoro::Task<std::optional<QString>> resolving = resolveMediaUrl(item);
    const std::optional<QString> url = co_await resolving;
    if (!url)
        co_return std::nullopt;
    const QUrl address(*url);
    if (address.isLocalFile()) {
        const QString path = address.toLocalFile();
        // The path is captured by value because the lambda runs on another thread. A file that
        // cannot be opened and one over the limit both give no bytes, so the caller shows the same
        // message for them; a file of exactly 200 MiB is still read.
        QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([path]() -> std::optional<QByteArray> {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxPreviewBytes)
                return std::nullopt;
            return f.readAll();
        });
        std::optional<QByteArray> bytes = co_await reading;
        co_return bytes;
    }
    const StoragePorts &ports = storagePorts();
    // The fetch port may be unset; an item without a local file then counts as having no copy.
    if (!ports.fetch)
        co_return std::nullopt;
    // A failed fetch is logged and turned into "no bytes", so that load still reaches its end,
    // replaces "Loading…" and emits loaded().
    try {
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(*url);
        std::optional<QByteArray> bytes = co_await fetching;
        co_return bytes;
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not fetch the cloud copy for the preview"));
        co_return std::nullopt;
    }
}

// Decoded on a worker, no larger than fit (the picture is shown fitted, never enlarged).
QImage decodePicture(const QByteArray &bytes, QSize fit)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file, so that a photo taken sideways is shown upright.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // The reader is asked for the smaller size before it decodes, which saves holding the full
    // picture in memory. With a fit of 1600 x 1000, a 4000 x 3000 picture is read as 1333 x 1000,
    // while one of 800 x 600 keeps its size. When the reader cannot tell the size beforehand, the
    // picture is decoded whole.
    if (size.isValid() && fit.isValid() && (size.width() > fit.width() || size.height() > fit.height()))
        reader.setScaledSize(size.scaled(fit, Qt::KeepAspectRatio));
    QImage image = reader.read();
    // The null image is still returned: showImage turns it into the "not available" line.
    if (image.isNull())
        log::warn("media", QStringLiteral("a picture could not be decoded for the preview: %1").arg(reader.errorString()));
    return image;
}

} // namespace

// The extension decides first and media_type is asked only when the extension is not one of those
// listed. "plan.docx" is Word even if its media_type says "pdf", while "photo.heic" with the
// media_type "image" is still tried as a picture.
PreviewKind previewKind(const db::MediaItem &item)
{
    const QString ext = extensionOf(item.file_name);
    static const QStringList pictures = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                         QStringLiteral("gif"), QStringLiteral("webp")};
    if (pictures.contains(ext))
        return PreviewKind::Image;
    if (ext == QLatin1String("pdf"))
        return PreviewKind::Pdf;
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return PreviewKind::Word;
    if (item.media_type == QLatin1String("image"))
        return PreviewKind::Image;
    if (item.media_type == QLatin1String("pdf"))
        return PreviewKind::Pdf;
    return PreviewKind::Other;
}

// The modal is a child of anchor's window, so anchor must not be null, and window_ stays valid for
// as long as the modal lives. A caller need not delete it.
MediaPreviewModal::MediaPreviewModal(QWidget *anchor, QList<db::MediaItem> openable, int index,
                                     std::shared_ptr<DocumentAnnotationActions> annotations)
    : QWidget(anchor->window()), window_(anchor->window()), items_(std::move(openable)), annotations_(std::move(annotations))
{
    setObjectName(QStringLiteral("mediaPreviewBackdrop"));
    // Mouse events that the modal does not accept would otherwise pass up to its parent, the
    // window it covers.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Preview"));

    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("mediaPreviewPanel"));
    widgets::setThemedStyle(panel_, QStringLiteral("#mediaPreviewPanel { background: {--bg-white}; border: 1px solid {--border};"
                                                   " border-radius: 12px; }"));
    auto *col = new QVBoxLayout(panel_);
    col->setContentsMargins(16, 12, 16, 16);
    col->setSpacing(10);

    auto *head = new QHBoxLayout;
    head->setSpacing(10);
    icon_ = new QLabel(panel_);
    widgets::setThemedStyle(icon_, QStringLiteral("QLabel { background: {--neutral-chip-bg}; color: {--text-secondary}; font-size: 11px;"
                                                  " font-weight: 700; border-radius: 6px; padding: 3px 7px; }"));
    name_ = new QLabel(panel_);
    // A file name is not markup: one with angle brackets is shown as it is written.
    name_->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(name_, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 700; }"));
    download_ = new QPushButton(QStringLiteral("↓ Download"), panel_);
    download_->setAccessibleName(QStringLiteral("Download"));
    download_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    close_ = new QPushButton(QStringLiteral("✕"), panel_);
    close_->setAccessibleName(QStringLiteral("Close preview"));
    close_->setToolTip(QStringLiteral("Close (Esc)"));
    close_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    head->addWidget(icon_);
    head->addWidget(name_, 1);
    head->addWidget(download_);
    head->addWidget(close_);
    col->addLayout(head);
    connect(download_, &QPushButton::clicked, this, &MediaPreviewModal::download);
    connect(close_, &QPushButton::clicked, this, &MediaPreviewModal::close);

    viewer_ = new QWidget(panel_);
    viewer_->setObjectName(QStringLiteral("mediaPreviewViewer"));
    widgets::setThemedStyle(viewer_, QStringLiteral("#mediaPreviewViewer { background: {--bg-page}; border-radius: 8px; }"));
    viewer_->setAttribute(Qt::WA_StyledBackground);
    pages_ = new QStackedLayout(viewer_);
    status_ = new QLabel(viewer_);
    status_->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(status_, QStringLiteral("QLabel { color: {--text-muted}; font-size: 14px; }"));
    picture_ = new QLabel(viewer_);
    picture_->setAlignment(Qt::AlignCenter);
    // A label asks for the size of its pixmap. With the ignored policy and this minimum the
    // picture cannot hold the viewer open, so the panel can shrink again with the window.
    picture_->setMinimumSize(1, 1);
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The viewer gets a plain pointer; annotations_ holds this modal's share in the ownership.
    pdfViewer_ = new PdfViewer(annotations_.get(), viewer_);
    other_ = new QWidget(viewer_);
    {
        auto *o = new QVBoxLayout(other_);
        o->setSpacing(8);
        o->addStretch(1);
        otherIcon_ = new QLabel(other_);
        otherIcon_->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(otherIcon_, QStringLiteral("QLabel { background: {--neutral-chip-bg}; color: {--text-secondary};"
                                                           " font-size: 22px; font-weight: 800; border-radius: 12px; padding: 18px 22px; }"));
        otherName_ = new QLabel(other_);
        otherName_->setAlignment(Qt::AlignCenter);
        otherName_->setTextFormat(Qt::PlainText);
        otherName_->setWordWrap(true);
        widgets::setThemedStyle(otherName_, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 700; }"));
        auto *line1 = new QLabel(QStringLiteral("This file type cannot be previewed directly."), other_);
        auto *line2 = new QLabel(QStringLiteral("Download to open it."), other_);
        for (QLabel *l : {line1, line2}) {
            l->setAlignment(Qt::AlignCenter);
            widgets::setThemedStyle(l, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; }"));
        }
        auto *get = new QPushButton(QStringLiteral("↓ Download File"), other_);
        get->setAccessibleName(QStringLiteral("Download File"));
        get->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
        connect(get, &QPushButton::clicked, this, &MediaPreviewModal::download);
        auto *iconRow = new QHBoxLayout;
        iconRow->addStretch(1);
        iconRow->addWidget(otherIcon_);
        iconRow->addStretch(1);
        auto *getRow = new QHBoxLayout;
        getRow->addStretch(1);
        getRow->addWidget(get);
        getRow->addStretch(1);
        o->addLayout(iconRow);
        o->addWidget(otherName_);
        o->addWidget(line1);
        o->addWidget(line2);
        o->addSpacing(6);
        o->addLayout(getRow);
        o->addStretch(1);
    }
    for (QWidget *w : {static_cast<QWidget *>(status_), static_cast<QWidget *>(picture_), static_cast<QWidget *>(pdfViewer_), other_})
        pages_->addWidget(w);
    col->addWidget(viewer_, 1);
    // The arrows are a child of the viewer but not a page of the stack, so they float over
    // whichever page is current.
    arrows_ = new shell::GalleryArrows(viewer_);

    // The filters go on once the children exist, because relayout and fitPicture reach for panel_,
    // arrows_ and picture_.
    window_->installEventFilter(this);
    viewer_->installEventFilter(this);
    // Read before setFocus below moves the focus here, or the destructor would have nothing useful
    // to give it back to.
    previousFocus_ = QApplication::focusWidget();
    setGeometry(window_->rect());
    // A child added to a window that is already visible stays hidden until it is shown explicitly.
    QWidget::show();
    raise();
    setFocus(Qt::OtherFocusReason);
    // An index out of range goes to the nearest end: of four items, 9 opens the last and -1 the
    // first. The inner max keeps the upper bound at 0 for an empty list, since clamp needs bounds
    // in order; showItem then handles the empty list.
    showItem(std::clamp(index, 0, std::max(0, int(items_.size()) - 1)));
}

// previousFocus_ is a QPointer, so a widget deleted while the preview was open is skipped.
MediaPreviewModal::~MediaPreviewModal()
{
    if (previousFocus_)
        previousFocus_->setFocus(Qt::OtherFocusReason);
}

// There is no wrapping at the ends, and asking for the current item does nothing, so it is not
// loaded a second time.
void MediaPreviewModal::go(int index)
{
    if (index < 0 || index >= items_.size() || index == index_)
        return;
    showItem(index);
}

// Once hidden, a second call returns at the first test, so closed() is not emitted twice.
void MediaPreviewModal::close()
{
    if (!isVisible())
        return;
    hide();
    ++generation_; // a load still running lands nowhere
    emit closed();
    // Deletion waits for the event loop because close() is called from this object's own mouse,
    // key and button handlers, which still have to return.
    deleteLater();
}

void MediaPreviewModal::showItem(int index)
{
    index_ = index;
    // Advanced before the test for an empty list, so on that path too an earlier load finds its
    // number out of date.
    const int generation = ++generation_;
    // With a null image_, fitPicture does nothing, so a resize during loading cannot bring the
    // former picture back.
    image_ = QImage();
    picture_->clear();
    if (items_.isEmpty()) {
        status_->setText(QStringLiteral("This picture is not available."));
        setPage(status_);
        return;
    }
    const db::MediaItem &item = items_[index];
    const PreviewKind kind = previewKind(item);
    const QString name = shownName(item.file_name);
    name_->setText(name);
    icon_->setText(kindBadge(kind));
    icon_->setVisible(kind != PreviewKind::Image);

    // One noun serves the whole list: a single PDF among nine pictures makes it "file" for all
    // ten.
    bool allPictures = true;
    for (const db::MediaItem &m : items_)
        allPictures = allPictures && previewKind(m) == PreviewKind::Image;
    const QString noun = allPictures ? QStringLiteral("picture") : QStringLiteral("file");
    // The arrows call go() rather than showItem(), so the range check applies to them as well.
    arrows_->setProps({index_, int(items_.size()), [this](int i) { go(i); }, noun, kind != PreviewKind::Pdf});

    // Comes after index_ is set, because the size of the panel depends on the kind of the current
    // item.
    relayout();
    switch (kind) {
    case PreviewKind::Image:
    case PreviewKind::Pdf:
        status_->setText(QStringLiteral("Loading…"));
        setPage(status_);
        load(item, generation);
        break;
    case PreviewKind::Word:
    case PreviewKind::Other:
        // These kinds read no bytes, so loaded() is not emitted for them.
        otherIcon_->setText(kindBadge(kind));
        otherName_->setText(name);
        setPage(other_);
        break;
    }
}

void MediaPreviewModal::load(const db::MediaItem &item, int generation)
{
    const PreviewKind kind = previewKind(item);
    const qreal ratio = devicePixelRatioF();
    // Measured in device pixels, with a floor for small windows: 1200 x 700 at ratio 2 gives 2400
    // x 1400, and 800 x 500 at ratio 1 gives 1024 x 768.
    const QSize fit = (window_->size() * ratio).expandedTo(QSize(1024, 768));
    // The lambda captures nothing and takes everything as parameters. It is destroyed when load()
    // returns, while the coroutine may still be waiting; parameters are copied into the
    // coroutine's frame, whereas captures would be gone.
    auto run = [](QPointer<MediaPreviewModal> self, db::MediaItem item, int generation, PreviewKind kind, QSize fit) -> QCoro::Task<> {
        QCoro::Task<std::optional<QByteArray>> reading = itemBytes(item);
        std::optional<QByteArray> bytes = co_await reading;
        // During the wait the modal may have been deleted, or closed or moved to another item. The
        // pointer has to be tested before generation_ is read through it.
        if (!self || self->generation_ != generation)
            co_return;
        if (kind == PreviewKind::Pdf) {
            if (!bytes)
                self->pdfViewer_->showFailure(QStringLiteral("No local or cloud copy of this file is available."));
            else
                self->pdfViewer_->openBytes(*bytes, item.id, QStringLiteral("auto"));
            self->setPage(self->pdfViewer_);
            emit self->loaded();
            co_return;
        }
        QImage image;
        if (bytes) {
            const QByteArray data = std::move(*bytes);
            // The worker holds its own QByteArray, which shares the data instead of copying it.
            QFuture<QImage> decoding = QtConcurrent::run([data, fit] { return decodePicture(data, fit); });
            image = co_await decoding;
        }
        // Decoding was a second wait, so both tests are needed again.
        if (!self || self->generation_ != generation)
            co_return;
        self->showImage(image);
        emit self->loaded();
    };
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    run(QPointer<MediaPreviewModal>(this), item, generation, kind, fit);
}

// The one place that switches pages. Calling pages_ directly would leave the arrows beneath the
// new page.
void MediaPreviewModal::setPage(QWidget *page)
{
    pages_->setCurrentWidget(page); // raises the page: the arrows go back over it
    arrows_->raise();
}

// Also takes the null image that stands for missing bytes or a failed decoding.
void MediaPreviewModal::showImage(const QImage &image)
{
    image_ = image;
    if (image_.isNull()) {
        status_->setText(QStringLiteral("This picture is not available."));
        setPage(status_);
        return;
    }
    setPage(picture_);
    fitPicture();
}

// Scales from image_ and not from the pixmap on show, so repeated resizing does not add up losses.
void MediaPreviewModal::fitPicture()
{
    if (image_.isNull())
        return;
    const qreal ratio = devicePixelRatioF();
    // With the arrows shown the picture keeps clear of them.
    const int sides = arrows_->isVisibleTo(viewer_) ? 2 * 64 : 24;
    // The box is in device pixels. A viewer of 1000 x 700 with arrows at ratio 2 gives (1000 -
    // 128, 700 - 24) * 2 = 1744 x 1352; a picture of 2400 x 1800 is then cut down to 1744 x 1308.
    const QSize box = (viewer_->size() - QSize(sides, 24)) * ratio;
    QPixmap pixmap = QPixmap::fromImage(image_);
    if (image_.width() > box.width() || image_.height() > box.height())
        pixmap = pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Tells the label that these are device pixels. In the example above the picture takes 872 x
    // 654 on the layout's scale; without this it would be laid out twice as large.
    pixmap.setDevicePixelRatio(ratio);
    picture_->setPixmap(pixmap);
}

void MediaPreviewModal::relayout()
{
    setGeometry(window_->rect());
    const QSize w = size();
    QSize panel;
    // An empty list is sized like a picture, which also keeps items_[index_] from being read.
    const PreviewKind kind = items_.isEmpty() ? PreviewKind::Image : previewKind(items_[index_]);
    if (kind == PreviewKind::Pdf)
        panel = DOCUMENT_MODAL_SIZE(w);
    else if (kind == PreviewKind::Image)
        panel = QSize(std::min(w.width() - 48, 1600), std::min(w.height() - 48, 1100));
    else
        panel = QSize(std::min(w.width() - 48, 560), std::min(w.height() - 48, 440));
    // Centres the panel: in a window of 1400 x 900 a picture's panel is 1352 x 852 at (24, 24).
    // When this resizes the viewer, its resize event leads to fitPicture through the event filter.
    panel_->setGeometry(QRect(QPoint((w.width() - panel.width()) / 2, (w.height() - panel.height()) / 2), panel));
}

void MediaPreviewModal::download()
{
    if (items_.isEmpty())
        return;
    const db::MediaItem item = items_[index_];
    const QString source = repairMediaPath(item.file_path);
    const QString cloud = item.storage_path.value_or(QString());
    if (source.isEmpty() && cloud.isEmpty()) {
        store::messageDialog(QStringLiteral("This file has no copy left to save on this device or in the cloud."));
        return;
    }
    const QString name = shownName(item.file_name);
    // Takes the options by value and captures nothing of the modal, so a save can go on after the
    // preview has closed.
    auto run = [](ExportMediaOptions options) -> QCoro::Task<> {
        try {
            QCoro::Task<bool> saving = exportMedia(std::move(options));
            co_await saving;
        } catch (...) {
            store::messageDialog(QStringLiteral("That file could not be saved: %1").arg(errorText(std::current_exception())));
        }
    };
    // A name that shownName left empty is replaced, so the export has a name to offer.
    run({source, cloud, name.isEmpty() ? QStringLiteral("download") : name});
}

// Only listens: the event goes on to its receiver in both cases.
bool MediaPreviewModal::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Resize)
        relayout();
    if (watched == viewer_ && event->type() == QEvent::Resize)
        fitPicture();
    return QWidget::eventFilter(watched, event);
}

// Accepting the override makes Qt deliver Escape as an ordinary key press, which then arrives in
// keyPressEvent.
bool MediaPreviewModal::event(QEvent *event)
{
    // Escape is the preview's own: no shortcut of the window behind takes it.
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void MediaPreviewModal::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim-strong"), theme::currentMode()));
}

// The press position and the panel's geometry are both in this widget's coordinates, so they
// compare directly. Presses that the panel's children ignore also end up here and are swallowed
// without closing.
void MediaPreviewModal::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!panel_->geometry().contains(event->position().toPoint()))
        close();
}

void MediaPreviewModal::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The window owns the result. It deletes itself after closed(), so a caller that keeps the pointer
// longer should hold it in a QPointer.
MediaPreviewModal *showMediaPreview(QWidget *anchor, QList<db::MediaItem> openable, int index,
                                    std::shared_ptr<DocumentAnnotationActions> annotations)
{
    return new MediaPreviewModal(anchor, std::move(openable), index, std::move(annotations));
}

} // namespace bc::media
