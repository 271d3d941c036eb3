// The Overview's picture viewer: a dark overlay over the whole window with one picture fitted to
// 90 % x 88 % of it, "×" to close (also Escape or a click outside the picture), and previous / next
// arrows with a counter when it walks several pictures.
#pragma once

#include "db/records.h"
#include "media/mediaSource.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace bc::shell {
class GalleryArrows;
}

namespace bc::card {

// A picture shipped with the program (its asset path), or a media row whose copy is resolved.
struct ViewerPicture {
    QString assetPath;
    std::optional<db::MediaItem> row;
};

class PictureViewer : public QWidget {
    Q_OBJECT
public:
    // Covers anchor's window until closed (then it deletes itself).
    PictureViewer(QWidget *anchor, QList<ViewerPicture> pictures, int index);
    ~PictureViewer() override;

    void go(int index);
    void close();
    int index() const { return index_; }
    QLabel *status() const { return status_; }
    QLabel *picture() const { return picture_; }
    QPushButton *closeButton() const { return close_; }
    shell::GalleryArrows *arrows() const { return arrows_; }

signals:
    void closed();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showPicture();
    void sourceChanged();
    void fit();

    QWidget *window_;
    QList<ViewerPicture> pictures_;
    int index_ = 0;
    QImage image_;
    std::unique_ptr<media::MediaSource> source_;
    QLabel *status_ = nullptr;
    QLabel *picture_ = nullptr;
    QPushButton *close_ = nullptr;
    shell::GalleryArrows *arrows_ = nullptr;
    QPointer<QWidget> previousFocus_;
};

// Opens the viewer over anchor's window at pictures[index].
PictureViewer *showPictureViewer(QWidget *anchor, QList<ViewerPicture> pictures, int index);

} // namespace bc::card
