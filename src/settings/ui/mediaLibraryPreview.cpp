/*
 * Lays a dimmed overlay over the whole window and shows one media file at a time in a centred
 * panel. The constructor builds a stack of pages and calls showRow, which clears what the last
 * file left, sizes the panel for the new kind and, unless that kind has no preview, starts load.
 * That coroutine fetches the bytes or the video address, decodes pictures on a worker and then
 * switches to the matching page. Loads can overlap, so each carries the generation_ it began with
 * and gives up once showRow or close has raised it. Resizes come in through an event filter: the
 * window's moves the panel, the body's refits the picture.
 */
#include "settings/ui/mediaLibraryPreview.h"

#include "core/theme.h"
#include "media/ui/docxViewer.h"
#include "media/ui/documentViewerParts.h"
#include "media/ui/pdfViewer.h"
#include "settings/mediaLibraryActions.h"
#include "shell/ui/galleryArrows.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QAudioOutput>
#include <QBuffer>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <climits>
#include <qcoro/qcorofuture.h>

namespace bc::settings {

namespace {

// Decoded on a worker, no larger than fit (a picture is shown fitted, never enlarged).
QImage decodePicture(const QByteArray &bytes, QSize fit)
{
    // The reader works through this buffer, which has to be open before the reader looks at it and
    // has to outlive the read.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Turns the picture as its stored orientation says, so a photo taken sideways comes out
    // upright.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // The scaled size must be set before read(), so that a large picture is never handed back at
    // full size. A 4000x2000 picture with a fit of 1024x768 is read as 1024x512. When the format
    // can't tell its size up front, the picture is read whole and fitPicture alone shrinks it.
    if (size.isValid() && fit.isValid() && (size.width() > fit.width() || size.height() > fit.height()))
        reader.setScaledSize(size.scaled(fit, Qt::KeepAspectRatio));
    // Bytes that can't be decoded give a null image, which showImage turns into a message.
    return reader.read();
}

// Whole seconds, rounded down, with hours only when there are some: 65000 ms gives 1:05, 3725000
// ms gives 1:02:05. A negative time counts as 0:00.
QString clockText(qint64 ms)
{
    const qint64 s = std::max<qint64>(0, ms / 1000);
    return s >= 3600 ? QStringLiteral("%1:%2:%3").arg(s / 3600).arg((s / 60) % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'))
                     : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// The video body: the picture, play / pause, the position and the time. Plays as soon as it has an
// address; stopped before it goes, so no frame reaches a deleted output.
class MediaVideoPage : public QWidget {
public:
    // Builds the controls first and the player last, then wires the two together. The connected
    // lambdas use the widgets freely, so those must exist before the player can signal.
    explicit MediaVideoPage(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("mediaLibraryVideo"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(8);
        video_ = new QVideoWidget(this);
        video_->setAccessibleName(QStringLiteral("Video picture"));
        video_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        column->addWidget(video_, 1);
        auto *controls = new QHBoxLayout;
        playPause_ = new QPushButton(QStringLiteral("Pause"), this);
        playPause_->setAccessibleName(QStringLiteral("Pause"));
        playPause_->setStyleSheet(widgets::buttonStyle(widgets::Base));
        position_ = new QSlider(Qt::Horizontal, this);
        position_->setAccessibleName(QStringLiteral("Position"));
        // The slider can't move until the player reports a duration.
        position_->setRange(0, 0);
        time_ = new QLabel(QStringLiteral("0:00 / 0:00"), this);
        time_->setAccessibleName(QStringLiteral("Time"));
        widgets::setThemedStyle(time_, QStringLiteral("QLabel { color: {--text-muted}; font-size: 12px; }"));
        controls->addWidget(playPause_);
        controls->addWidget(position_, 1);
        controls->addWidget(time_);
        column->addLayout(controls);
        problem_ = new QLabel(this);
        problem_->setWordWrap(true);
        problem_->setAccessibleName(QStringLiteral("Player message"));
        widgets::setThemedStyle(problem_, QStringLiteral("QLabel { color: {--danger-text}; }"));
        problem_->hide();
        column->addWidget(problem_);

        player_ = new QMediaPlayer(this);
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
        player_->setVideoOutput(video_);
        connect(playPause_, &QPushButton::clicked, this, [this] {
            if (player_->playbackState() == QMediaPlayer::PlayingState)
                player_->pause();
            else
                player_->play();
        });
        // sliderMoved comes only from the user's dragging, not from setValue, so the position
        // updates below don't make the player seek to where it already is.
        connect(position_, &QSlider::sliderMoved, this, [this](int ms) { player_->setPosition(ms); });
        connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
            // A slider counts in int while the player counts in qint64, so both range and value
            // are capped at INT_MAX milliseconds, a little under 25 days.
            position_->setRange(0, int(std::min<qint64>(ms, INT_MAX)));
            updateControls();
        });
        connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
            // While the user holds the handle, playback must not pull it away; the time label
            // still follows.
            if (!position_->isSliderDown())
                position_->setValue(int(std::min<qint64>(ms, INT_MAX)));
            updateControls();
        });
        connect(player_, &QMediaPlayer::playbackStateChanged, this, [this] { updateControls(); });
        connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
            showProblem(QStringLiteral("This video could not be played: ") +
                        (text.isEmpty() ? QStringLiteral("the file's format is not supported.") : text));
        });
    }
    // The player and its outputs are children, deleted only after this body has run. Disconnecting
    // first keeps the state change that stop() causes from calling back into a page being torn
    // down.
    ~MediaVideoPage() override
    {
        player_->disconnect(this);
        player_->stop();
    }
    // Clears an earlier message and starts at once. Failures don't come back from here: they
    // arrive later through errorOccurred and appear under the controls.
    void play(const QUrl &source)
    {
        problem_->hide();
        player_->setSource(source);
        player_->play();
    }
    void showProblem(const QString &text)
    {
        problem_->setText(text);
        problem_->show();
    }

private:
    // The button names what a click would do, so it reads Pause only while playing; paused and
    // stopped both read Play. The accessible name changes with the text.
    void updateControls()
    {
        const QString label = player_->playbackState() == QMediaPlayer::PlayingState ? QStringLiteral("Pause") : QStringLiteral("Play");
        playPause_->setText(label);
        playPause_->setAccessibleName(label);
        time_->setText(clockText(player_->position()) + QStringLiteral(" / ") + clockText(player_->duration()));
    }
    QMediaPlayer *player_ = nullptr;
    QAudioOutput *audio_ = nullptr;
    QVideoWidget *video_ = nullptr;
    QPushButton *playPause_ = nullptr;
    QSlider *position_ = nullptr;
    QLabel *time_ = nullptr;
    QLabel *problem_ = nullptr;
};

QString mediaKindBadge(MediaKind kind)
{
    switch (kind) {
    case MediaKind::Pdf:
        return QStringLiteral("PDF");
    case MediaKind::Docx:
        return QStringLiteral("DOC");
    case MediaKind::Image:
        return QStringLiteral("IMG");
    case MediaKind::Video:
        return QStringLiteral("VID");
    // Leaves the switch for the shared FILE badge, and keeps every kind listed without a default.
    case MediaKind::Other:
        break;
    }
    return QStringLiteral("FILE");
}

// The overlay is a child of the anchor's window, so anchor must not be null and the window owns
// the preview. It shows itself and loads the first file before returning.
MediaLibraryPreview::MediaLibraryPreview(QWidget *anchor, std::shared_ptr<MediaLibraryActions> actions, QList<MediaLibraryRow> rows,
                                         int index)
    : QWidget(anchor->window()), window_(anchor->window()), actions_(std::move(actions)), rows_(std::move(rows))
{
    setObjectName(QStringLiteral("mediaLibraryPreview"));
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Preview"));

    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("mediaLibraryPreviewPanel"));
    widgets::setThemedStyle(panel_, QStringLiteral("#mediaLibraryPreviewPanel { background: {--bg-white}; border: 1px solid {--border};"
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
    // File names are shown literally, even when they look like markup.
    name_->setTextFormat(Qt::PlainText);
    widgets::setThemedStyle(name_, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 700; }"));
    download_ = new QPushButton(QStringLiteral("⬇ Download"), panel_);
    download_->setAccessibleName(QStringLiteral("Download"));
    download_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    close_ = new QPushButton(QStringLiteral("×"), panel_);
    close_->setAccessibleName(QStringLiteral("Close preview"));
    close_->setToolTip(QStringLiteral("Close (Esc)"));
    close_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Ghost));
    head->addWidget(icon_);
    head->addWidget(name_, 1);
    head->addWidget(download_);
    head->addWidget(close_);
    col->addLayout(head);
    connect(download_, &QPushButton::clicked, this, &MediaLibraryPreview::download);
    connect(close_, &QPushButton::clicked, this, &MediaLibraryPreview::close);

    body_ = new QWidget(panel_);
    body_->setObjectName(QStringLiteral("mediaLibraryPreviewBody"));
    body_->setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(body_, QStringLiteral("#mediaLibraryPreviewBody { background: {--bg-page}; border-radius: 8px; }"));
    pages_ = new QStackedLayout(body_);
    status_ = new QLabel(body_);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    widgets::setThemedStyle(status_, QStringLiteral("QLabel { color: {--text-muted}; font-size: 14px; }"));
    picture_ = new QLabel(body_);
    picture_->setAlignment(Qt::AlignCenter);
    // With a tiny minimum and an ignored size hint, the label takes the size the layout gives it.
    // Otherwise a pixmap set by fitPicture would push the layout, and the resize that follows
    // would fit the picture again.
    picture_->setMinimumSize(1, 1);
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    picture_->setAccessibleName(QStringLiteral("Picture"));
    other_ = new QWidget(body_);
    {
        auto *o = new QVBoxLayout(other_);
        o->setSpacing(8);
        o->addStretch(1);
        otherIcon_ = new QLabel(other_);
        otherIcon_->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(otherIcon_, QStringLiteral("QLabel { background: {--bg-white}; border: 1px solid {--border}; color: {--text-secondary};"
                                                           " font-size: 22px; font-weight: 800; border-radius: 12px; padding: 18px 22px; }"));
        otherName_ = new QLabel(other_);
        otherName_->setAlignment(Qt::AlignCenter);
        otherName_->setTextFormat(Qt::PlainText);
        otherName_->setWordWrap(true);
        widgets::setThemedStyle(otherName_, QStringLiteral("QLabel { color: {--text-primary}; font-size: 15px; font-weight: 700; }"));
        auto *line = new QLabel(QStringLiteral("Preview not available for this file type"), other_);
        line->setAlignment(Qt::AlignCenter);
        widgets::setThemedStyle(line, QStringLiteral("QLabel { color: {--text-secondary}; font-size: 13px; }"));
        otherDownload_ = new QPushButton(QStringLiteral("⬇ Download to Open"), other_);
        otherDownload_->setAccessibleName(QStringLiteral("Download to Open"));
        otherDownload_->setStyleSheet(widgets::buttonStyle(widgets::Base | widgets::Primary));
        connect(otherDownload_, &QPushButton::clicked, this, &MediaLibraryPreview::download);
        auto *iconRow = new QHBoxLayout;
        iconRow->addStretch(1);
        iconRow->addWidget(otherIcon_);
        iconRow->addStretch(1);
        auto *getRow = new QHBoxLayout;
        getRow->addStretch(1);
        getRow->addWidget(otherDownload_);
        getRow->addStretch(1);
        o->addLayout(iconRow);
        o->addWidget(otherName_);
        o->addWidget(line);
        o->addSpacing(6);
        o->addLayout(getRow);
        o->addStretch(1);
    }
    // Only the three fixed pages are stacked here; the video, PDF and Word pages are added when a
    // file first needs them.
    for (QWidget *w : {static_cast<QWidget *>(status_), static_cast<QWidget *>(picture_), other_})
        pages_->addWidget(w);
    col->addWidget(body_, 1);
    // The arrows are a child of the body but not a page, so they float over whichever page is
    // current.
    arrows_ = new shell::GalleryArrows(body_);

    // The window's resizes keep the overlay covering it, and the body's refit the picture. Both
    // filters wait until the panel, pages and arrows exist, because the handlers use them.
    window_->installEventFilter(this);
    body_->installEventFilter(this);
    // Read before setFocus below moves the focus here; the destructor gives it back.
    previousFocus_ = QApplication::focusWidget();
    setGeometry(window_->rect());
    QWidget::show();
    raise();
    setFocus(Qt::OtherFocusReason);
    // Has to come last, since it uses the pages and the arrows. The index is clamped to the rows:
    // with 5 rows, 9 becomes 4; with none it becomes 0 and showRow shows its message.
    showRow(std::clamp(index, 0, std::max(0, int(rows_.size()) - 1)));
}

MediaLibraryPreview::~MediaLibraryPreview()
{
    if (previousFocus_)
        previousFocus_->setFocus(Qt::OtherFocusReason);
}

// Depends on index_, so showRow sets that before asking. With no rows the answer is Other, which
// spares callers an out-of-range lookup.
MediaKind MediaLibraryPreview::kind() const
{
    return rows_.isEmpty() ? MediaKind::Other : mediaKindOf(rows_[index_].item.file_name);
}

QWidget *MediaLibraryPreview::currentPage() const { return pages_->currentWidget(); }
QWidget *MediaLibraryPreview::videoPage() const { return video_; }

// An index past either end is ignored rather than wrapped, and the current one is ignored too, so
// a repeated request doesn't reload the file.
void MediaLibraryPreview::go(int index)
{
    if (index < 0 || index >= rows_.size() || index == index_)
        return;
    showRow(index);
}

// Once hidden, the preview returns early here, so closed() isn't emitted a second time while the
// deletion is pending.
void MediaLibraryPreview::close()
{
    if (!isVisible())
        return;
    hide();
    ++generation_; // a load still running lands nowhere
    if (video_) {
        pages_->removeWidget(video_);
        // Deleted now rather than with the preview, so that sound stops the moment the overlay
        // disappears.
        delete video_;
        video_ = nullptr;
    }
    emit closed();
    // Deferred because close() runs inside this widget's own mouse and key handlers and its
    // button's click.
    deleteLater();
}

void MediaLibraryPreview::showRow(int index)
{
    index_ = index;
    // Makes any earlier load stale. If a load began as 3 and the user moves on, this becomes 4,
    // and the old one returns when it resumes and finds the numbers differ.
    const int generation = ++generation_;
    // Drops the old picture before relayout below; a body resize would otherwise make fitPicture
    // draw it again.
    image_ = QImage();
    picture_->clear();
    if (video_) { // a video stops when another file is shown
        pages_->removeWidget(video_);
        delete video_;
        video_ = nullptr;
    }
    if (rows_.isEmpty()) {
        status_->setText(QStringLiteral("This file is not available."));
        setPage(status_);
        return;
    }
    const MediaLibraryRow &row = rows_[index];
    const MediaKind k = kind();
    const QString name = cleanMediaName(row.item.file_name);
    name_->setText(name);
    icon_->setText(mediaKindBadge(k));
    // Both download buttons appear only when the row has a local size.
    const bool local = row.localSize.has_value();
    download_->setVisible(local);
    otherDownload_->setVisible(local);
    // The PDF and Word readers keep their own arrow keys.
    arrows_->setProps({index_, int(rows_.size()), [this](int i) { go(i); }, QStringLiteral("file"),
                       k == MediaKind::Image || k == MediaKind::Other});
    // The panel's size depends on the kind, so this must follow the change of index_.
    relayout();
    // Nothing has to be read for this kind, so the page and loaded() come at once, without a load.
    if (k == MediaKind::Other) {
        otherIcon_->setText(mediaKindBadge(k));
        otherName_->setText(name);
        setPage(other_);
        emit loaded();
        return;
    }
    status_->setText(QStringLiteral("Loading…"));
    setPage(status_);
    load(generation);
}

// Fetches the current row's content without blocking the window. Everything the coroutine needs
// after a wait is passed in by value, because rows_ and index_ may have changed or gone by then.
void MediaLibraryPreview::load(int generation)
{
    const MediaLibraryRow row = rows_[index_];
    const MediaKind k = kind();
    // The decoding limit in device pixels, each side raised to at least 1024x768. A 900x700 window
    // at ratio 2 gives 1800x1400; at ratio 1 it gives 1024x768.
    const QSize fit = (window_->size() * devicePixelRatioF()).expandedTo(QSize(1024, 768));
    // Keep this lambda free of captures. A coroutine keeps its parameters in its own frame, but
    // captures live in the lambda object, which is gone once load returns while the coroutine may
    // still be waiting.
    auto run = [](QPointer<MediaLibraryPreview> self, std::shared_ptr<MediaLibraryActions> actions, db::MediaItem item, int generation,
                  MediaKind kind, QSize fit) -> QCoro::Task<> {
        if (kind == MediaKind::Video) {
            QCoro::Task<QString> resolving = actions->videoSource(item);
            const QString source = co_await resolving;
            // Needed after every wait: the preview may be deleted, or may show another file. self
            // is tested first because generation_ is read through it.
            if (!self || self->generation_ != generation)
                co_return;
            self->video_ = new MediaVideoPage(self->body_);
            self->pages_->addWidget(self->video_);
            self->setPage(self->video_);
            // An empty address still gets the video page, with the reason shown under the
            // controls.
            if (source.isEmpty())
                self->video_->showProblem(QStringLiteral("No local or cloud copy of this video is available."));
            else
                self->video_->play(QUrl(source));
            emit self->loaded();
            co_return;
        }
        QCoro::Task<std::optional<QByteArray>> reading = actions->previewBytes(item);
        std::optional<QByteArray> bytes = co_await reading;
        if (!self || self->generation_ != generation)
            co_return;
        if (kind == MediaKind::Pdf || kind == MediaKind::Docx) {
            QWidget *page = nullptr;
            if (kind == MediaKind::Pdf) {
                // The PDF reader is made on first use and then kept for later PDFs, unlike the
                // video page, which is rebuilt each time. The Word reader below works the same
                // way.
                if (!self->pdf_) {
                    self->pdf_ = new media::PdfViewer(nullptr, self->body_);
                    self->pages_->addWidget(self->pdf_);
                }
                if (bytes)
                    self->pdf_->openBytes(*bytes, item.id, QStringLiteral("auto"));
                else
                    self->pdf_->showFailure(QStringLiteral("No local or cloud copy of this file is available."));
                page = self->pdf_;
            } else {
                if (!self->docx_) {
                    self->docx_ = new media::DocxViewer(nullptr, self->body_);
                    self->pages_->addWidget(self->docx_);
                }
                if (bytes)
                    self->docx_->openBytes(*bytes, item.file_name, item.id);
                else
                    self->docx_->showFailure(QStringLiteral("No local or cloud copy of this file is available."));
                page = self->docx_;
            }
            self->setPage(page);
            emit self->loaded();
            co_return;
        }
        QImage image;
        if (bytes) {
            const QByteArray data = std::move(*bytes);
            // The worker gets its own handle on the bytes and never touches the preview, so
            // closing the window during a decode does no harm. It makes a QImage, since a QPixmap
            // belongs to the GUI thread; fitPicture converts it there.
            QFuture<QImage> decoding = QtConcurrent::run([data, fit] { return decodePicture(data, fit); });
            image = co_await decoding;
        }
        // Decoding was another wait, so the earlier check no longer holds. Missing bytes also come
        // this way, with a null image.
        if (!self || self->generation_ != generation)
            co_return;
        self->showImage(image);
        emit self->loaded();
    };
    run(QPointer<MediaLibraryPreview>(this), actions_, row.item, generation, k, fit);
}

void MediaLibraryPreview::setPage(QWidget *page)
{
    pages_->setCurrentWidget(page);
    // A page created after the arrows is stacked above them, so they are lifted again on each
    // switch.
    arrows_->raise();
}

// Keeps the decoded image so that later resizes can fit it again; a null one gets a message
// instead of an empty page.
void MediaLibraryPreview::showImage(const QImage &image)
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

// Fits from image_ each time, not from the last pixmap, so repeated resizes don't add up their
// blur. It does nothing while no picture is loaded, which lets the resize filter call it for any
// kind.
void MediaLibraryPreview::fitPicture()
{
    if (image_.isNull())
        return;
    const qreal ratio = devicePixelRatioF();
    // Leaves 64 pixels on each side for the arrows when they show, or 24 in all when they don't.
    const int sides = arrows_->isVisibleTo(body_) ? 2 * 64 : 24;
    // Logical size turned into device pixels. A 1000x700 body with arrows at ratio 2 leaves
    // 872x676, so a box of 1744x1352; a 3488x2000 image becomes 1744x1000 and shows as 872x500. A
    // body smaller than the margins gives an invalid box, and scaling is skipped.
    const QSize box = (body_->size() - QSize(sides, 24)) * ratio;
    QPixmap pixmap = QPixmap::fromImage(image_);
    if (box.isValid() && (image_.width() > box.width() || image_.height() > box.height()))
        pixmap = pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Set after scaling, which counts in device pixels; without it the picture would show at twice
    // its size on a ratio 2 screen.
    pixmap.setDevicePixelRatio(ratio);
    picture_->setPixmap(pixmap);
}

// Covers the window again, then centres a panel sized for the current kind. In a 1200x800 window a
// picture gets 1152x752 at (24, 24), and a file without a preview gets 560x440 at (320, 180).
void MediaLibraryPreview::relayout()
{
    setGeometry(window_->rect());
    const QSize w = size();
    QSize panel;
    switch (kind()) {
    case MediaKind::Pdf:
    case MediaKind::Docx:
        panel = media::DOCUMENT_MODAL_SIZE(w);
        break;
    case MediaKind::Image:
    case MediaKind::Video:
        panel = QSize(std::min(w.width() - 48, 1600), std::min(w.height() - 48, 1100));
        break;
    case MediaKind::Other:
        panel = QSize(std::min(w.width() - 48, 560), std::min(w.height() - 48, 440));
        break;
    }
    panel_->setGeometry(QRect(QPoint((w.width() - panel.width()) / 2, (w.height() - panel.height()) / 2), panel));
}

// The coroutine holds the actions and a copy of the item but not the preview, so closing the
// preview doesn't end a download under way.
void MediaLibraryPreview::download()
{
    if (rows_.isEmpty())
        return;
    auto run = [](std::shared_ptr<MediaLibraryActions> actions, db::MediaItem item) -> QCoro::Task<> {
        QCoro::Task<bool> saving = actions->download(std::move(item));
        co_await saving;
    };
    run(actions_, rows_[index_].item);
}

// Only watches: the events go on to the window and the body as usual.
bool MediaLibraryPreview::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Resize)
        relayout();
    if (watched == body_ && event->type() == QEvent::Resize)
        fitPicture();
    return QWidget::eventFilter(watched, event);
}

bool MediaLibraryPreview::event(QEvent *event)
{
    // Escape belongs to the preview: no shortcut of the window behind takes it.
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        // Accepting the override makes Qt send Escape on as an ordinary key press, which
        // keyPressEvent then uses to close.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void MediaLibraryPreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The colour is looked up at each paint, so a repaint after a theme change uses the new one.
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim-strong"), theme::currentMode()));
}

void MediaLibraryPreview::mousePressEvent(QMouseEvent *event)
{
    // Presses that the panel's own widgets leave unhandled also end up here, so the position
    // decides: inside the panel nothing happens, outside it the preview closes.
    event->accept();
    if (!panel_->geometry().contains(event->position().toPoint()))
        close();
}

// Gets Escape when the preview has the focus, or when a focused child passes the key up.
void MediaLibraryPreview::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace bc::settings
