// The preview of a gallery item over a dark backdrop: a picture fitted to the window, a PDF in the
// document viewer, or, for other files, a page that offers the download. Previous / next walk the
// gallery's openable items. Escape and a click on the backdrop close it.
#pragma once

#include "db/records.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace bc::shell {
class GalleryArrows;
} // namespace bc::shell

namespace bc::media {

class DocumentAnnotationActions;
class PdfViewer;

// How the preview shows an item.
enum class PreviewKind { Image, Pdf, Word, Other };
PreviewKind previewKind(const db::MediaItem &item);

class MediaPreviewModal : public QWidget {
    Q_OBJECT
public:
    // Covers anchor's window until closed (then it deletes itself). annotations: markup in PDFs
    // (none: read only).
    MediaPreviewModal(QWidget *anchor, QList<db::MediaItem> openable, int index,
                      std::shared_ptr<DocumentAnnotationActions> annotations = {});
    ~MediaPreviewModal() override;

    void go(int index);
    void close();
    int index() const { return index_; }

    // What the body shows now: the status line, the picture, the PDF view or the download page.
    QLabel *status() const { return status_; }
    QLabel *picture() const { return picture_; }
    shell::GalleryArrows *arrows() const { return arrows_; }
    QWidget *panel() const { return panel_; }

signals:
    void closed();
    // A picture or document finished loading (or failed to); for tests.
    void loaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;

private:
    void showItem(int index);
    void load(const db::MediaItem &item, int generation);
    void setPage(QWidget *page);
    void showImage(const QImage &image);
    void fitPicture();
    void relayout();
    void download();

    QWidget *window_;
    QList<db::MediaItem> items_;
    int index_ = 0;
    int generation_ = 0;
    QImage image_;
    QWidget *panel_ = nullptr;
    QLabel *icon_ = nullptr;
    QLabel *name_ = nullptr;
    QPushButton *download_ = nullptr;
    QPushButton *close_ = nullptr;
    QWidget *viewer_ = nullptr;
    QStackedLayout *pages_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *picture_ = nullptr;
    std::shared_ptr<DocumentAnnotationActions> annotations_;
    PdfViewer *pdfViewer_ = nullptr;
    QWidget *other_ = nullptr;
    QLabel *otherIcon_ = nullptr;
    QLabel *otherName_ = nullptr;
    shell::GalleryArrows *arrows_ = nullptr;
    QPointer<QWidget> previousFocus_;
};

// Opens the preview of openable[index] over anchor's window.
MediaPreviewModal *showMediaPreview(QWidget *anchor, QList<db::MediaItem> openable, int index,
                                    std::shared_ptr<DocumentAnnotationActions> annotations = {});

} // namespace bc::media
