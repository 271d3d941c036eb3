// The Word reader: a .docx converted off the GUI thread to sanitised HTML, cut into pages of a fixed
// height, one page shown at a time on a sheet; for a media row, marks over text ranges and notes at
// text offsets, stored as document annotations, with find and the viewer's own undo.
#pragma once

#include "db/records.h"

#include <QWidget>
#include <chrono>
#include <memory>

class QTextBrowser;

namespace bc::media {

class DocumentAnnotationActions;
class DocumentStatus;
class PdfFindBar;

class DocxViewer : public QWidget {
    Q_OBJECT
public:
    explicit DocxViewer(DocumentAnnotationActions *annotations, QWidget *parent = nullptr);
    ~DocxViewer() override;

    // Opens the document of these bytes; fileName decides the format (".doc" is the legacy one).
    void openBytes(const QByteArray &bytes, const QString &fileName, qint64 mediaId = 0);
    // "Could not render document" with the reason.
    void showFailure(const QString &reason);
    // How long laying out an opened document may take before it fails with "Could not render
    // document" (the program keeps the default; tests shorten it).
    void setLayoutTime(std::chrono::milliseconds time);

    int pageCount() const;
    int currentPage() const; // 1-based
    void goToPage(int page);
    // The whole document's text, which annotation offsets count in.
    QString documentText() const;
    qint64 pageStart(int page) const;
    QString tool() const;
    void setTool(const QString &tool);
    void setColor(const QString &color);
    bool markupEnabled() const;
    // Marks the page's text between two offsets of the page (what a selection does, for tests).
    void markPageRange(qint64 from, qint64 to);
    // Adds a note at an offset of the page (what a click does, for tests).
    void placeNoteAt(qint64 pageOffset);
    QList<db::DocumentAnnotation> annotations() const;
    // The annotations drawn on the current page: marks as [start, end) clipped to it, notes.
    QList<std::pair<qint64, qint64>> shownMarks() const;
    QList<qint64> shownNotes() const;
    // Deletes a mark as a click on it does (after the question).
    void clickMark(qint64 id);
    void undo();
    void redo();
    PdfFindBar *findBar() const;
    void openFind();
    int matchCount() const;
    int activeMatch() const;
    QString flashText() const;
    DocumentStatus *status() const;
    QTextBrowser *page() const;
    QWidget *notePopover() const;

signals:
    void opened();
    void failed(const QString &reason);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

public:
    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace bc::media
