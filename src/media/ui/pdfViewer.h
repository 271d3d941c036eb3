// The PDF reader: pages drawn in the bounded renderer process, off the GUI thread (previews first,
// kept within a total of bytes, full renders for the pages around the current one); a page that runs
// over its time or memory shows a tile saying so while the others work. Four layouts, zoom and fit, rotation, find, and, for a media row, markup stored
// as document annotations with the viewer's own undo. A file is first opened in the bounded check
// process; one that fails there shows "Could not render PDF" and why, never a frozen window.
#pragma once

#include "db/records.h"
#include "media/pdfRenderer.h"

#include <QWidget>
#include <memory>

namespace bc::media {

class DocumentAnnotationActions;
class PdfFindBar;
class DocumentStatus;

class PdfViewer : public QWidget {
    Q_OBJECT
public:
    // annotations: markup is offered only with it and a media id.
    explicit PdfViewer(DocumentAnnotationActions *annotations, QWidget *parent = nullptr);
    ~PdfViewer() override;

    // Opens the document of these bytes (earlier work is abandoned). initialFitMode: "auto", "width",
    // "window" or "".
    void openBytes(const QByteArray &bytes, qint64 mediaId = 0, const QString &initialFitMode = QStringLiteral("auto"));
    // "Could not render PDF" with the reason.
    void showFailure(const QString &reason);
    // Which program checks a file first ("" for the one beside this program; tests set theirs).
    void setCheckProgram(const QString &program);
    // The time and memory each page may take to draw (the program is the check program's when "").
    void setRenderBudget(const PdfRenderBudget &budget);
    // The total bytes the kept previews may take; the least recently shown go first.
    void setPreviewBudget(qint64 bytes);
    qint64 previewBytes() const;
    // The page ran over its budget and shows "Could not render this page".
    bool isPageFailed(int page) const;

    int pageCount() const;
    int currentPage() const;
    QString layoutMode() const;
    void setLayoutMode(const QString &mode);
    // The pages shown now (a spread shows two).
    QList<int> shownPages() const;
    void goToPage(int page);
    void goNext();
    void goPrevious();
    double effectiveZoom() const;
    QString fitMode() const;
    void setFitMode(const QString &mode);
    void zoomIn();
    void zoomOut();
    void actualSize();
    int rotation() const;
    void rotate();
    // "cursor", "highlight", "underline", "strikethrough" or "note".
    QString tool() const;
    void setTool(const QString &tool);
    void setColor(const QString &color);
    bool markupEnabled() const;
    bool hasPreview(int page) const;
    bool hasFullRender(int page) const;
    bool hasTextLayer(int page) const;
    int fullRenderCount() const;
    QList<db::DocumentAnnotation> annotations() const;
    // Page-fraction gestures on a page at rotation 0 (what the mouse does, for tests). A drag over a
    // page with text marks the text it selects (answered off the GUI thread), else a big enough box.
    void dragMark(int page, QPointF from, QPointF to);
    void placeNote(int page, QPointF at);
    void undo();
    void redo();
    PdfFindBar *findBar() const;
    void openFind();
    int activeMatch() const;
    int matchCount() const;
    DocumentStatus *status() const;
    bool isFullscreen() const;
    // The thumbnails rail and the table of contents (for tests).
    QWidget *thumbnails() const;
    QWidget *contents() const;
    QWidget *notePopover() const;

signals:
    // The document is shown (first page size known).
    void opened();
    void failed(const QString &reason);
    // The background pass over the pages finished.
    void pagesPrepared();
    // A full render of the page landed.
    void pageRendered(int page);
    // The page could not be drawn within its budget.
    void pageFailed(int page);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

public:
    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace bc::media
