// The full-window preview of a list of files (technique guides, uploaded papers): a picture, the PDF
// reader in its automatic fit, the Word reader (both with markup when annotations are given), or
// "Preview not available" with a download in its place. Paged with ‹ › and, while a picture or an
// "other" file is shown, with the arrow keys (the readers use the keys themselves). The bytes come
// from the local copy or the cloud copy, whichever the ops give.
#pragma once

#include "db/records.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bc::media {
class DocumentAnnotationActions;
class DocxViewer;
class PdfViewer;
} // namespace bc::media

namespace bc::widgets {
class DialogShell;
}

namespace bc::card {

struct DocumentPreviewOps {
    // A file's bytes: its local copy, else its cloud copy; none when neither can be had.
    std::function<QCoro::Task<std::optional<QByteArray>>(db::MediaItem)> bytes;
    // Saves a copy of the file where the user chooses; what it throws is told as a notice.
    std::function<void(const db::MediaItem &)> download;
    // Told when a download fails.
    std::function<void(const QString &notice)> notify;
    // Markup in the readers (none: read only).
    std::shared_ptr<media::DocumentAnnotationActions> annotations;
    // A line under "Preview not available" (empty: none).
    QString noPreviewLine;
};

class DocumentPreview : public QObject {
    Q_OBJECT
public:
    // Opens over window at files[index] (clamped); it lives until its frame closes.
    static DocumentPreview *open(QWidget *window, QList<db::MediaItem> files, int index, DocumentPreviewOps ops);

    void go(int index);
    void close();
    int index() const { return index_; }
    widgets::DialogShell *shell() const { return shell_; }
    // What shows the current file now (for tests): a reader, the picture, or the download page.
    media::PdfViewer *pdfViewer() const;
    media::DocxViewer *docxViewer() const;
    QLabel *picture() const;
    QWidget *noPreview() const;

signals:
    // The current file's bytes arrived (or could not be had) and are handed to what shows it.
    void loaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    DocumentPreview(widgets::DialogShell *shell, QWidget *window, QList<db::MediaItem> files, int index, DocumentPreviewOps ops);
    QWidget *buildBody();
    void showCurrent();
    void clearContent();
    void showNoPreview();
    void load(db::MediaItem item, int generation);
    void page(int step);
    void download();
    bool arrowsPage() const;

    widgets::DialogShell *shell_;
    QPointer<QWidget> window_;
    QList<db::MediaItem> files_;
    int index_;
    int generation_ = 0;
    DocumentPreviewOps ops_;
    QLabel *title_ = nullptr;
    QPushButton *download_ = nullptr;
    QPushButton *close_ = nullptr;
    QPushButton *prev_ = nullptr;
    QPushButton *next_ = nullptr;
    QLabel *counter_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *contentLayout_ = nullptr;
    QPointer<media::PdfViewer> pdf_;
    QPointer<media::DocxViewer> docx_;
    QPointer<QLabel> picture_;
    QPointer<QWidget> none_;
};

} // namespace bc::card
