/*
 * Paints a loaded picture so that it fills the widget, cropped around the middle. Each
 * notification from the source lands in sourceChanged, which drops the scaled pixmap, toggles the
 * fallback and requests a repaint. Painting rebuilds that pixmap on demand and reuses it until the
 * source, size or pixel ratio changes.
 */
#include "media/ui/mediaImage.h"

#include <QPainter>
#include <QResizeEvent>

namespace bc::media {

MediaImage::MediaImage(QWidget *parent) : QWidget(parent), source_([this] { sourceChanged(); })
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

MediaImage::~MediaImage() = default;

void MediaImage::setSource(const QString &filePath, const std::optional<QString> &storagePath, int shortSide)
{
    source_.setSource(filePath, storagePath, shortSide);
}

void MediaImage::setFallback(QWidget *fallback)
{
    if (fallback_)
        fallback_->deleteLater();
    fallback_ = fallback;
    if (fallback_) {
        fallback_->setParent(this);
        fallback_->setGeometry(rect());
        // Needed after setParent, which hides the widget it moves.
        fallback_->setVisible(!ready());
    }
}

void MediaImage::retry() { source_.retry(); }

void MediaImage::sourceChanged()
{
    const MediaSource::Status now = source_.status();
    scaled_ = QPixmap();
    if (fallback_)
        fallback_->setVisible(now != MediaSource::Status::Ready);
    // Only the step into Failed counts, so a repeated Failed notification does not call
    // onErrorFallback again.
    const bool failedNow = now == MediaSource::Status::Failed && shownStatus_ != MediaSource::Status::Failed;
    shownStatus_ = now;
    update();
    emit statusChanged();
    if (failedNow && onErrorFallback)
        onErrorFallback();
}

void MediaImage::resizeEvent(QResizeEvent *event)
{
    scaled_ = QPixmap();
    if (fallback_)
        fallback_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void MediaImage::paintEvent(QPaintEvent *)
{
    if (!ready() || width() <= 0 || height() <= 0)
        return;
    const qreal dpr = devicePixelRatioF();
    const QSize box = (QSizeF(size()) * dpr).toSize();
    // Both sizes are in device pixels: a 100x50 widget at ratio 1.5 needs a 150x75 pixmap.
    if (scaled_.isNull() || scaled_.size() != box) {
        // Cover: fill the box, cropping the longer side around the middle.
        const QImage &image = source_.image();
        const QImage filled = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // A 400x200 image in a 100x100 box scales to 200x100, so x starts at 50.
        const QRect crop((filled.width() - box.width()) / 2, (filled.height() - box.height()) / 2, box.width(), box.height());
        scaled_ = QPixmap::fromImage(filled.copy(crop));
        scaled_.setDevicePixelRatio(dpr);
    }
    QPainter p(this);
    p.drawPixmap(0, 0, scaled_);
}

} // namespace bc::media
