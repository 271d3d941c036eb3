// Highlights, underlines, strike-throughs and notes placed in a PDF or Word document: their anchors,
// colours and outbox entries, the actions that write them (vault first, then the cloud queue), a
// viewer's own undo history of them, and the stored preferences of the PDF viewer.
#pragma once

#include "db/annotationRepo.h"
#include "db/records.h"

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::media {

// The palette of both viewers; the first is the default.
inline const QStringList ANNOTATION_COLORS = {QStringLiteral("#fde047"), QStringLiteral("#86efac"),
                                              QStringLiteral("#f9a8d4"), QStringLiteral("#93c5fd")};
// How a Word highlight of a palette colour is filled (any other colour as it is).
QColor highlightFill(const QString &color);

// ---- Anchors ----------------------------------------------------------------------------------------

// The anchor object of its JSON text; text that cannot be read gives an empty object.
QJsonObject parseAnchor(const QString &text);
// PDF rectangles (fractions of the unrotated page): the rects of a text mark, or the one box of a box
// mark. Entries whose numbers are missing or not numbers are left out.
QList<QRectF> anchorRects(const QJsonObject &anchor);
// A PDF note's point; none without two numbers.
std::optional<QPointF> anchorPoint(const QJsonObject &anchor);
// A Word mark's character range [start, end); none unless both are numbers and end > start.
std::optional<std::pair<qint64, qint64>> anchorRange(const QJsonObject &anchor);
// A Word note's character offset.
std::optional<qint64> anchorOffset(const QJsonObject &anchor);

QJsonObject rectAnchor(const QRectF &box);
QJsonObject rectsAnchor(const QList<QRectF> &rects);
QJsonObject pointAnchor(QPointF point);
QJsonObject rangeAnchor(qint64 start, qint64 end);
QJsonObject offsetAnchor(qint64 offset);

// The box a drag on a page makes (both corners as page fractions, clamped to 0..1): none unless it is
// wider than 0.01 and taller than 0.005 of the page.
std::optional<QRectF> boxMarkFromDrag(QPointF from, QPointF to);

// "<n> annotation(s) on this page"; empty for none.
QString pageAnnotationCount(int count);
// A pin's title: the first `limit` characters of its text, or "Empty note".
QString noteTitle(const QString &text, int limit);

// ---- Writes -----------------------------------------------------------------------------------------

// The values an annotation is made from again (redo of an add, undo of a delete).
struct AnnotationValues {
    qint64 mediaId = 0;
    QString type;
    db::OptInt page;
    QJsonObject anchor;
    QString color;
    QString text;
};
AnnotationValues valuesOf(const db::DocumentAnnotation &row);

// The document annotation actions over the open vault's store: every change is written to the vault,
// then queued for the cloud (only for a signed-in user; a failed queue is logged, never thrown).
class DocumentAnnotationActions {
public:
    explicit DocumentAnnotationActions(store::StoreServices &services) : s_(services) {}

    QList<db::DocumentAnnotation> list(qint64 mediaId);
    qint64 add(const AnnotationValues &values);
    // changes: any of color, text, anchor (an object).
    void update(qint64 id, const QJsonObject &changes);
    void remove(qint64 id);

    // Outbox entries of one annotation: a push of the row with its media row's cloud id, or a delete
    // by the annotation's cloud id.
    void queueDocumentAnnotationPush(qint64 annotationId);
    void queueDocumentAnnotationDelete(const db::DocumentAnnotation &annotation);

private:
    store::StoreServices &s_;
};

// A viewer's own history of annotation changes; it ends with the viewer. Redo of an add makes a new
// local id, which the later steps of that annotation follow.
class AnnotationHistory {
public:
    explicit AnnotationHistory(DocumentAnnotationActions &actions) : actions_(actions) {}

    void recordAdd(qint64 id, const AnnotationValues &created);
    void recordDelete(const db::DocumentAnnotation &deleted);
    // before and after hold the changed columns (color, text, anchor).
    void recordUpdate(qint64 id, const QJsonObject &before, const QJsonObject &after);

    bool canUndo() const { return !undo_.isEmpty(); }
    bool canRedo() const { return !redo_.isEmpty(); }
    // False when there was nothing to do or the step failed (logged "Undo failed" / "Redo failed";
    // the lists stay as they were).
    bool undo();
    bool redo();

private:
    enum class Kind { Add, Delete, Update };
    struct Step {
        Kind kind;
        qint64 id = 0;
        AnnotationValues values;
        QJsonObject before;
        QJsonObject after;
    };
    bool apply(Step &step, bool forward);
    void renumber(qint64 from, qint64 to);

    DocumentAnnotationActions &actions_;
    QList<Step> undo_;
    QList<Step> redo_;
    bool running_ = false;
};

// ---- PDF viewer preferences ------------------------------------------------------------------------

inline const QString kPdfViewerPrefsKey = QStringLiteral("bramblecrest_pdf_viewer_prefs");
inline const QStringList PDF_LAYOUT_MODES = {QStringLiteral("single"), QStringLiteral("continuous"),
                                             QStringLiteral("twoPage"), QStringLiteral("book")};

struct PdfViewerPrefs {
    QString layoutMode = QStringLiteral("single");
    double zoom = 1;
    bool operator==(const PdfViewerPrefs &) const = default;
};
// The preferences of the stored text; an object stored without zoomUnit "pt" (an older version's) is
// converted: zoom 1 stays, another positive zoom is doubled and clamped to 0.25..8, anything else
// gives the default. Unreadable text gives the defaults.
PdfViewerPrefs readPdfViewerPrefs(const std::optional<QString> &stored);
// The stored object with the preferences merged in, zoomUnit "pt".
QString mergePdfViewerPrefs(const std::optional<QString> &stored, const PdfViewerPrefs &prefs);
PdfViewerPrefs loadPdfViewerPrefs();
void savePdfViewerPrefs(const PdfViewerPrefs &prefs);

} // namespace bc::media
