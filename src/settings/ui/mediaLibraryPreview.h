// The media library's preview: a dark backdrop over the window with a panel holding a top bar (kind,
// name, "⬇ Download" when the file has a local copy, "×") and the file shown by its kind: the PDF or
// Word reader, the picture, a video player that starts at once, or a page for other files. Arrows step
// through the list it was opened from. A click on the backdrop, "×" or Escape closes it.
#pragma once

#include "settings/mediaLibrary.h"

#include <QImage>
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
class DocxViewer;
class PdfViewer;
} // namespace bc::media

namespace bc::settings {

class MediaLibraryActions;
class MediaVideoPage;

class MediaLibraryPreview : public QWidget {
    Q_OBJECT
public:
    // Covers anchor's window until closed (then it deletes itself).
    MediaLibraryPreview(QWidget *anchor, std::shared_ptr<MediaLibraryActions> actions, QList<MediaLibraryRow> rows, int index);
    ~MediaLibraryPreview() override;

    void go(int index);
    void close();
    int index() const { return index_; }
    MediaKind kind() const;

    // What the body shows now (for tests): one of the pages below.
    QWidget *currentPage() const;
    QLabel *status() const { return status_; }
    QLabel *picture() const { return picture_; }
    media::PdfViewer *pdfViewer() const { return pdf_; }
    media::DocxViewer *docxViewer() const { return docx_; }
    QWidget *videoPage() const;
    QWidget *otherPage() const { return other_; }
    QPushButton *downloadButton() const { return download_; }
    shell::GalleryArrows *arrows() const { return arrows_; }

signals:
    void closed();
    // The file's bytes arrived (or could not be had) and are shown.
    void loaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showRow(int index);
    void load(int generation);
    void setPage(QWidget *page);
    void showImage(const QImage &image);
    void fitPicture();
    void relayout();
    void download();

    QWidget *window_;
    std::shared_ptr<MediaLibraryActions> actions_;
    QList<MediaLibraryRow> rows_;
    int index_ = 0;
    int generation_ = 0;
    QImage image_;
    QWidget *panel_ = nullptr;
    QLabel *icon_ = nullptr;
    QLabel *name_ = nullptr;
    QPushButton *download_ = nullptr;
    QPushButton *close_ = nullptr;
    QWidget *body_ = nullptr;
    QStackedLayout *pages_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *picture_ = nullptr;
    media::PdfViewer *pdf_ = nullptr;
    media::DocxViewer *docx_ = nullptr;
    MediaVideoPage *video_ = nullptr;
    QWidget *other_ = nullptr;
    QLabel *otherIcon_ = nullptr;
    QLabel *otherName_ = nullptr;
    QPushButton *otherDownload_ = nullptr;
    shell::GalleryArrows *arrows_ = nullptr;
    QPointer<QWidget> previousFocus_;
};

// A short badge for a kind ("PDF", "DOC", "IMG", "VID", "FILE").
QString mediaKindBadge(MediaKind kind);

} // namespace bc::settings
