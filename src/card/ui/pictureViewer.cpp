/*
 * Shows one picture at a time over its window and loads it in one of two ways: shipped pictures
 * are read and decoded at once, media rows go through source_, which reports back to
 * sourceChanged(). Both end in image_, and fit() alone turns that into the scaled pixmap, so it
 * runs again after a load and when the window changes size. While image_ is null there is no
 * picture to place, and status_ tells why.
 */
#include "card/ui/pictureViewer.h"

#include "core/assets.h"
#include "core/theme.h"
#include "media/mediaPaths.h"
#include "shell/ui/galleryArrows.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <algorithm>

namespace bc::card {

PictureViewer::PictureViewer(QWidget *anchor, QList<ViewerPicture> pictures, int index)
    : QWidget(anchor->window()), window_(anchor->window()), pictures_(std::move(pictures))
{
    setObjectName(QStringLiteral("pictureViewer"));
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Picture viewer"));

    status_ = new QLabel(this);
    status_->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(status_, QStringLiteral("QLabel { color: {--text-inverse}; font-size: 15px; }"));
    picture_ = new QLabel(this);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setAccessibleName(QStringLiteral("Picture"));
    close_ = new QPushButton(QStringLiteral("×"), this);
    close_->setAccessibleName(QStringLiteral("Close"));
    close_->setToolTip(QStringLiteral("Close (Esc)"));
    close_->setCursor(Qt::PointingHandCursor);
    close_->setFixedSize(40, 40);
    widgets::setThemedStyle(close_, QStringLiteral("QPushButton { background: {--media-control-bg}; color: {--text-inverse}; border: none;"
                                                   " border-radius: 20px; font-size: 24px; }"
                                                   " QPushButton:hover { background: {--media-control-hover}; }"));
    connect(close_, &QPushButton::clicked, this, &PictureViewer::close);
    arrows_ = new shell::GalleryArrows(this);
    source_ = std::make_unique<media::MediaSource>([this] { sourceChanged(); });

    window_->installEventFilter(this);
    // Taken before setFocus() below, or the viewer would remember itself.
    previousFocus_ = QApplication::focusWidget();
    setGeometry(window_->rect());
    QWidget::show();
    raise();
    setFocus(Qt::OtherFocusReason);
    // An index out of range is pulled in: 7 of 3 pictures becomes 2, and an empty list gives 0,
    // which showPicture() handles before it reads the list.
    index_ = std::clamp(index, 0, std::max(0, int(pictures_.size()) - 1));
    showPicture();
}

PictureViewer::~PictureViewer()
{
    if (previousFocus_)
        previousFocus_->setFocus(Qt::OtherFocusReason);
}

// Stops at both ends instead of wrapping, and ignores the picture already shown so it is not
// loaded again.
void PictureViewer::go(int index)
{
    if (index < 0 || index >= pictures_.size() || index == index_)
        return;
    index_ = index;
    showPicture();
}

// Hiding first makes a second call return at the test, so closed() is emitted once. Deletion is
// deferred because the caller may be the viewer's own event handler.
void PictureViewer::close()
{
    if (!isVisible())
        return;
    hide();
    emit closed();
    deleteLater();
}

void PictureViewer::showPicture()
{
    // Dropping the old image first makes the fit() below place only the status and the close
    // button.
    image_ = QImage();
    picture_->clear();
    picture_->hide();
    arrows_->setProps({index_, int(pictures_.size()), [this](int i) { go(i); }});
    status_->setText(QStringLiteral("Loading…"));
    status_->show();
    fit();
    if (pictures_.isEmpty()) {
        status_->setText(QStringLiteral("This picture is not available."));
        return;
    }
    const ViewerPicture &item = pictures_[index_];
    if (item.row) {
        const int longSide = int(std::max(window_->width(), window_->height()) * devicePixelRatioF());
        source_->setSource(media::repairMediaPath(item.row->file_path), item.row->storage_path, std::max(256, longSide));
        // Asks for the state right away, so a source that is already settled replaces the loading
        // text.
        sourceChanged();
        return;
    }
    const std::optional<QByteArray> bytes = assets::read(item.assetPath);
    image_ = bytes ? QImage::fromData(*bytes) : QImage();
    if (image_.isNull()) {
        status_->setText(QStringLiteral("This picture is not available."));
        return;
    }
    status_->hide();
    fit();
}

void PictureViewer::sourceChanged()
{
    // A late report from source_ must not overwrite a shipped picture that has been moved to
    // since.
    if (pictures_.isEmpty() || !pictures_[index_].row)
        return;
    switch (source_->status()) {
    case media::MediaSource::Status::Ready:
        image_ = source_->image();
        status_->hide();
        fit();
        break;
    case media::MediaSource::Status::Failed:
    case media::MediaSource::Status::None:
        image_ = QImage();
        picture_->hide();
        status_->setText(QStringLiteral("This picture is not available."));
        status_->show();
        break;
    case media::MediaSource::Status::Loading:
        break;
    }
}

void PictureViewer::fit()
{
    setGeometry(window_->rect());
    status_->setGeometry(rect());
    close_->move(width() - close_->width() - 16, 16);
    close_->raise();
    if (image_.isNull())
        return;
    // At 1000 x 800 the box is 900 x 704. With a pixel ratio of 2, a 2000 x 1000 image is scaled
    // to 1800 x 900 device pixels, shown as 900 x 450 and placed at (50, 175).
    const QSize box(int(width() * 0.90), int(height() * 0.88));
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(image_.scaled(box * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    const QSize shown = pixmap.deviceIndependentSize().toSize();
    picture_->setPixmap(pixmap);
    picture_->setGeometry(QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown));
    picture_->show();
    arrows_->raise();
    close_->raise();
}

// Accepting the override makes Qt deliver Escape as an ordinary key press, which keyPressEvent()
// turns into close().
bool PictureViewer::event(QEvent *event)
{
    // Escape is the viewer's own: no shortcut of the window behind takes it.
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool PictureViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Resize)
        fit();
    return QWidget::eventFilter(watched, event);
}

void PictureViewer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QColor backdrop(8, 10, 14);
    backdrop.setAlphaF(0.92);
    p.fillRect(rect(), backdrop);
}

// While no picture is visible, as during loading or after a failure, a press anywhere on the
// overlay closes it.
void PictureViewer::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!(picture_->isVisible() && picture_->geometry().contains(event->position().toPoint())))
        close();
}

void PictureViewer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The window owns the viewer, which deletes itself on closing, so callers should not keep the
// pointer past closed().
PictureViewer *showPictureViewer(QWidget *anchor, QList<ViewerPicture> pictures, int index)
{
    return new PictureViewer(anchor, std::move(pictures), index);
}

} // namespace bc::card
