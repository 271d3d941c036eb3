// A media row's picture, drawn to cover its box: loaded through the one media loader (local copy,
// else the cloud copy), with a fallback shown while nothing is known yet and after the picture failed.
#pragma once

#include "media/mediaSource.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

namespace bc::media {

class MediaImage : public QWidget {
    Q_OBJECT
public:
    explicit MediaImage(QWidget *parent = nullptr);
    ~MediaImage() override;

    // The row's local path and cloud key; the picture is decoded for boxes up to this many px.
    void setSource(const QString &filePath, const std::optional<QString> &storagePath, int shortSide = 512);
    // Shown over the whole box while the picture is not ready (owned; default: nothing).
    void setFallback(QWidget *fallback);
    // Called once each time a load fails.
    std::function<void()> onErrorFallback;
    void retry();

    MediaSource::Status status() const { return source_.status(); }
    bool ready() const { return status() == MediaSource::Status::Ready; }

signals:
    void statusChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void sourceChanged();
    MediaSource source_;
    QPointer<QWidget> fallback_;
    QPixmap scaled_; // the picture at the box's size
    MediaSource::Status shownStatus_ = MediaSource::Status::None;
};

} // namespace bc::media
