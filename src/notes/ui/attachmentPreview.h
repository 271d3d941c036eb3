// An attached file over a dimmed backdrop: PDFs in the PDF viewer and Word files in the Word viewer
// (markup kept in this vault under the attachment, never sent to the cloud), other files with
// "Open in Default App". "⬇ Save a Copy" and "✕ Close"; Escape and a click on the backdrop close it.
#pragma once

#include "notes/noteAttachments.h"

#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace bc::media {
class DocumentAnnotationActions;
class DocxViewer;
class PdfViewer;
} // namespace bc::media

namespace bc::notes {

// The item id a viewer keeps the attachment's markup under: below zero, so it never names a media
// row (whose markup alone travels to the cloud).
qint64 attachmentMarkupId(const QString &attachmentId);

class AttachmentPreview : public QWidget {
    Q_OBJECT
public:
    // Covers anchor's window until closed (then it deletes itself).
    AttachmentPreview(QWidget *anchor, NoteAttachment att, ResolveOptions resolve,
                      std::shared_ptr<media::DocumentAnnotationActions> annotations, std::function<void()> onDownload);
    ~AttachmentPreview() override;

    void close();
    QLabel *status() const { return status_; }
    QWidget *shown() const;

signals:
    void closed();
    void loaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void load();
    void relayout();
    void openOutside();

    QWidget *window_;
    NoteAttachment att_;
    ResolveOptions resolve_;
    std::shared_ptr<media::DocumentAnnotationActions> annotations_;
    std::function<void()> onDownload_;
    std::optional<QString> source_;
    QWidget *panel_ = nullptr;
    QStackedLayout *pages_ = nullptr;
    QLabel *status_ = nullptr;
    QWidget *other_ = nullptr;
    media::PdfViewer *pdf_ = nullptr;
    media::DocxViewer *word_ = nullptr;
    bool closed_ = false;
};

} // namespace bc::notes
