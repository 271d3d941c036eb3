// Pictures of patient positions: the picture widget the Positioning tab's preview, thumbnails and
// viewer share (a shipped picture, or a media row's picture through the media loader, shown whole),
// and the full-screen viewer that pages through them.
#pragma once

#include <QImage>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace bc::media {
class MediaSource;
}

namespace bc::card {

// A picture shown whole (centred, never cropped); one that fails to load is drawn faint.
class PositionPicture : public QWidget {
    Q_OBJECT
public:
    explicit PositionPicture(QWidget *parent = nullptr);
    ~PositionPicture() override;

    // A shipped picture ("/positions/supine.jpg").
    void showAsset(const QString &assetPath);
    // A media row's picture: its local copy, else its cloud copy.
    void showMedia(const QString &filePath, const std::optional<QString> &storagePath, int shortSide = 512);

    bool ready() const;
    bool failed() const;
    // The picture's own size (empty until it is ready).
    QSize pictureSize() const;

signals:
    void clicked();
    void statusChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    const QImage &image() const;
    QImage asset_;
    bool assetFailed_ = false;
    std::unique_ptr<media::MediaSource> source_;
};

// One picture the viewer can show: a shipped one (assetPath) or a media row's.
struct PositionSlide {
    QString title;
    QString assetPath;
    QString filePath;
    std::optional<QString> storagePath;
    bool operator==(const PositionSlide &) const = default;
};

// Fills the window: title, "Zoom in" / "Fit", "✕", the picture (a click toggles the zoom: zoomed,
// the picture is 240 % of the frame's width and the frame scrolls) and the previous/next arrows
// when the picture is one of the sequence. Escape closes; the viewer deletes itself when closed.
class PositionViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr double kZoom = 2.4;

    // Shows sequence[index]; a picture outside the sequence (index < 0) shows `single`, without arrows.
    PositionViewer(QWidget *window, QList<PositionSlide> sequence, int index, PositionSlide single = {});

    bool zoomed() const { return zoomed_; }
    void setZoomed(bool zoomed);
    void step(int delta);
    int index() const { return index_; }
    QString title() const;
    QPushButton *zoomButton() const { return zoom_; }
    QPushButton *closeButton() const { return close_; }
    QPushButton *previousButton() const { return previous_; }
    QPushButton *nextButton() const { return next_; }
    PositionPicture *picture() const { return picture_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void showPicture(const PositionSlide &p);
    void fitPicture();

    QList<PositionSlide> sequence_;
    int index_ = -1;
    bool zoomed_ = false;
    QLabel *title_ = nullptr;
    QPushButton *zoom_ = nullptr;
    QPushButton *close_ = nullptr;
    QPushButton *previous_ = nullptr;
    QPushButton *next_ = nullptr;
    QScrollArea *frame_ = nullptr;
    PositionPicture *picture_ = nullptr;
};

} // namespace bc::card
