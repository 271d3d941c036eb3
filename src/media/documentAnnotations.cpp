/*
 * Turns annotation anchors to and from JSON, writes annotations to the vault and the cloud outbox,
 * and replays a viewer's changes for undo and redo. A write goes to the database first and is
 * queued afterwards, so a queueing failure does not undo the local change. AnnotationHistory
 * drives the same actions, so an undone or redone step is queued like a fresh edit; the caller
 * must report each new change through the record methods. The last part reads, converts and stores
 * the PDF viewer's preferences in local storage.
 */
#include "media/documentAnnotations.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/mediaRepo.h"
#include "media/mediaRecords.h"
#include "store/services.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

namespace bc::media {

namespace {

constexpr const char *kAnnotationTag = "DocumentAnnotations";

// None for a missing key, a string or null as well as a non-finite number, so a damaged anchor is
// dropped rather than read as zero.
std::optional<double> jsonNumber(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return std::nullopt;
    return v.toDouble();
}

std::optional<QRectF> rectOf(const QJsonObject &o)
{
    const auto x = jsonNumber(o, "x"), y = jsonNumber(o, "y"), w = jsonNumber(o, "w"), h = jsonNumber(o, "h");
    if (!x || !y || !w || !h)
        return std::nullopt;
    return QRectF(*x, *y, *w, *h);
}

QJsonObject rectJson(const QRectF &r)
{
    return {{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()}, {QStringLiteral("w"), r.width()}, {QStringLiteral("h"), r.height()}};
}

} // namespace

// The four palette colours get alpha 140 of 255, which is partly see-through; the match ignores
// letter case, and another colour keeps its own alpha.
QColor highlightFill(const QString &color)
{
    const QString c = color.toLower();
    if (c == QLatin1String("#fde047"))
        return QColor(253, 224, 71, 140);
    if (c == QLatin1String("#86efac"))
        return QColor(134, 239, 172, 140);
    if (c == QLatin1String("#f9a8d4"))
        return QColor(249, 168, 212, 140);
    if (c == QLatin1String("#93c5fd"))
        return QColor(147, 197, 253, 140);
    return QColor(color);
}

QJsonObject parseAnchor(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QList<QRectF> anchorRects(const QJsonObject &anchor)
{
    QList<QRectF> out;
    // An array under "rects" decides the form: even when it is empty or holds only bad entries,
    // the anchor's own x, y, w and h are not tried.
    if (anchor.value(QStringLiteral("rects")).isArray()) {
        for (const QJsonValue &v : anchor.value(QStringLiteral("rects")).toArray())
            if (const auto r = rectOf(v.toObject()))
                out << *r;
        return out;
    }
    if (const auto r = rectOf(anchor))
        out << *r;
    return out;
}

std::optional<QPointF> anchorPoint(const QJsonObject &anchor)
{
    const auto x = jsonNumber(anchor, "x"), y = jsonNumber(anchor, "y");
    if (!x || !y)
        return std::nullopt;
    return QPointF(*x, *y);
}

std::optional<std::pair<qint64, qint64>> anchorRange(const QJsonObject &anchor)
{
    const auto start = jsonNumber(anchor, "start"), end = jsonNumber(anchor, "end");
    // An empty or reversed range, such as 5 to 5, marks no characters and gives none.
    if (!start || !end || *end <= *start)
        return std::nullopt;
    return std::pair<qint64, qint64>(qint64(*start), qint64(*end));
}

std::optional<qint64> anchorOffset(const QJsonObject &anchor)
{
    const auto offset = jsonNumber(anchor, "offset");
    if (!offset)
        return std::nullopt;
    return qint64(*offset);
}

QJsonObject rectAnchor(const QRectF &box) { return rectJson(box); }

QJsonObject rectsAnchor(const QList<QRectF> &rects)
{
    QJsonArray list;
    for (const QRectF &r : rects)
        list.append(rectJson(r));
    return {{QStringLiteral("rects"), list}};
}

QJsonObject pointAnchor(QPointF point) { return {{QStringLiteral("x"), point.x()}, {QStringLiteral("y"), point.y()}}; }

QJsonObject rangeAnchor(qint64 start, qint64 end)
{
    // Stored as JSON doubles, which are exact for whole numbers up to 2^53.
    return {{QStringLiteral("start"), double(start)}, {QStringLiteral("end"), double(end)}};
}

QJsonObject offsetAnchor(qint64 offset) { return {{QStringLiteral("offset"), double(offset)}}; }

std::optional<QRectF> boxMarkFromDrag(QPointF from, QPointF to)
{
    auto clamp = [](QPointF p) { return QPointF(std::clamp(p.x(), 0.0, 1.0), std::clamp(p.y(), 0.0, 1.0)); };
    // Corners are clamped before they are ordered: a drag from (0.5, 0.4) to (1.2, 0.2) becomes x
    // 0.5, y 0.2, width 0.5, height 0.2. The smallest size keeps a click or a slight slip from
    // making a mark.
    const QRectF box = QRectF(clamp(from), clamp(to)).normalized();
    if (box.width() > 0.01 && box.height() > 0.005)
        return box;
    return std::nullopt;
}

QString pageAnnotationCount(int count)
{
    if (count <= 0)
        return {};
    return QString::number(count) + (count == 1 ? QStringLiteral(" annotation") : QStringLiteral(" annotations")) +
           QStringLiteral(" on this page");
}

QString noteTitle(const QString &text, int limit)
{
    return text.isEmpty() ? QStringLiteral("Empty note") : text.left(limit);
}

AnnotationValues valuesOf(const db::DocumentAnnotation &row)
{
    return {row.media_id, row.type, row.page, parseAnchor(row.anchor), row.color, row.text};
}

// ---- Actions ------------------------------------------------------------------------------------------

QList<db::DocumentAnnotation> DocumentAnnotationActions::list(qint64 mediaId) { return db::getAnnotationsForMedia(mediaId); }

qint64 DocumentAnnotationActions::add(const AnnotationValues &v)
{
    db::NewAnnotation row;
    row.mediaId = v.mediaId;
    row.type = v.type;
    row.page = v.page;
    row.anchor = v.anchor;
    row.color = v.color.isEmpty() ? ANNOTATION_COLORS.first() : v.color;
    row.text = v.text;
    const qint64 id = db::addAnnotation(row);
    // Queued after the insert, because the push reads the row back by this id.
    queueDocumentAnnotationPush(id);
    return id;
}

void DocumentAnnotationActions::update(qint64 id, const QJsonObject &changes)
{
    db::updateAnnotation(id, changes);
    queueDocumentAnnotationPush(id);
}

void DocumentAnnotationActions::remove(qint64 id)
{
    // Read before the delete: the outbox entry needs the cloud id, which is gone with the row. An
    // unknown id queues nothing.
    const auto row = db::getAnnotationById(id);
    db::deleteAnnotation(id);
    if (row)
        queueDocumentAnnotationDelete(*row);
}

void DocumentAnnotationActions::queueDocumentAnnotationPush(qint64 annotationId)
{
    // Everything is inside the try because the vault write has already happened: an exception
    // passed on would make the caller, undo included, take a stored change for a failed one.
    try {
        const store::OptText userId = s_.userId();
        if (!userId)
            return;
        const auto annotation = db::getAnnotationById(annotationId);
        if (!annotation)
            return;
        const auto mediaRow = db::getMediaById(annotation->media_id);
        if (!mediaRow)
            return;
        QJsonObject row = db::toJson(*annotation);
        row.insert(QStringLiteral("cloudMediaId"), mediaCloudId(*mediaRow));
        store::OutboxPort &outbox = s_.ports.outbox ? *s_.ports.outbox : store::localOutbox();
        outbox.enqueue(QStringLiteral("document_annotations"), QStringLiteral("push"),
                       QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("row"), row}});
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not queue an annotation for the cloud"));
    }
}

void DocumentAnnotationActions::queueDocumentAnnotationDelete(const db::DocumentAnnotation &annotation)
{
    try {
        const store::OptText userId = s_.userId();
        if (!userId)
            return;
        // A row without a cloud id of its own is named by its local id as text.
        const QString id = annotation.cloud_id && !annotation.cloud_id->isEmpty() ? *annotation.cloud_id
                                                                                   : QString::number(annotation.id);
        store::OutboxPort &outbox = s_.ports.outbox ? *s_.ports.outbox : store::localOutbox();
        outbox.enqueue(QStringLiteral("document_annotations"), QStringLiteral("delete"),
                       QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("id"), id}});
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not queue an annotation deletion for the cloud"));
    }
}

// ---- History ------------------------------------------------------------------------------------------

void AnnotationHistory::recordAdd(qint64 id, const AnnotationValues &created)
{
    undo_.append({Kind::Add, id, created, {}, {}});
    // A new change ends the redo line: the undone steps were made for a state that no longer
    // follows.
    redo_.clear();
}

void AnnotationHistory::recordDelete(const db::DocumentAnnotation &deleted)
{
    undo_.append({Kind::Delete, deleted.id, valuesOf(deleted), {}, {}});
    redo_.clear();
}

void AnnotationHistory::recordUpdate(qint64 id, const QJsonObject &before, const QJsonObject &after)
{
    undo_.append({Kind::Update, id, {}, before, after});
    redo_.clear();
}

// Both lists are searched, since steps of one annotation can lie in either. Add note 7, recolour
// it, undo both and redo the add: the note returns as 9, say, and the recolour step waiting in
// redo_ must now name 9.
void AnnotationHistory::renumber(qint64 from, qint64 to)
{
    for (QList<Step> *list : {&undo_, &redo_})
        for (Step &s : *list)
            if (s.id == from)
                s.id = to;
}

// forward: redo the step; else undo it.
bool AnnotationHistory::apply(Step &step, bool forward)
{
    // True for redoing an add and for undoing a delete, false for the two opposite cases; updates
    // do not use it.
    const bool makes = (step.kind == Kind::Add) == forward; // the step adds the annotation back
    switch (step.kind) {
    case Kind::Add:
    case Kind::Delete:
        if (makes) {
            const qint64 id = actions_.add(step.values);
            renumber(step.id, id);
            // The step was taken off its list before apply(), so renumber() does not reach it.
            step.id = id;
        } else {
            actions_.remove(step.id);
        }
        return true;
    case Kind::Update:
        actions_.update(step.id, forward ? step.after : step.before);
        return true;
    }
    return false;
}

bool AnnotationHistory::undo()
{
    // running_ refuses a second undo or redo that starts while one is still at work, when its step
    // is in neither list.
    if (running_ || undo_.isEmpty())
        return false;
    running_ = true;
    Step step = undo_.takeLast();
    bool ok = false;
    // A failed step goes back on the end of the list it came from, so the order holds and it can
    // be tried again.
    try {
        ok = apply(step, false);
    } catch (...) {
        log::warn(kAnnotationTag, QStringLiteral("Undo failed: ") + errorText(std::current_exception()));
    }
    (ok ? redo_ : undo_).append(step);
    running_ = false;
    return ok;
}

bool AnnotationHistory::redo()
{
    if (running_ || redo_.isEmpty())
        return false;
    running_ = true;
    Step step = redo_.takeLast();
    bool ok = false;
    try {
        ok = apply(step, true);
    } catch (...) {
        log::warn(kAnnotationTag, QStringLiteral("Redo failed: ") + errorText(std::current_exception()));
    }
    (ok ? undo_ : redo_).append(step);
    running_ = false;
    return ok;
}

// ---- Preferences --------------------------------------------------------------------------------------

PdfViewerPrefs readPdfViewerPrefs(const std::optional<QString> &stored)
{
    PdfViewerPrefs prefs;
    if (!stored)
        return prefs;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (!doc.isObject())
        return prefs;
    const QJsonObject o = doc.object();
    const QString layout = o.value(QStringLiteral("layoutMode")).toString();
    if (PDF_LAYOUT_MODES.contains(layout))
        prefs.layoutMode = layout;
    const QJsonValue zoom = o.value(QStringLiteral("zoom"));
    // A bad zoom gives up only the zoom: a valid layout read above is kept.
    if (!zoom.isDouble() || !std::isfinite(zoom.toDouble()) || zoom.toDouble() <= 0)
        return prefs;
    double z = zoom.toDouble();
    // Without the unit "pt", 1.5 becomes 3, 6 becomes 12 and is then clamped to 8, and 1 stays 1.
    if (o.value(QStringLiteral("zoomUnit")).toString() != QLatin1String("pt") && std::abs(z - 1) > 1e-6)
        z = z * 2;
    prefs.zoom = std::clamp(z, 0.25, 8.0);
    return prefs;
}

QString mergePdfViewerPrefs(const std::optional<QString> &stored, const PdfViewerPrefs &prefs)
{
    // Starting from the stored object keeps keys this code does not know; text that is no object
    // is replaced.
    QJsonObject o;
    if (stored) {
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
        if (doc.isObject())
            o = doc.object();
    }
    o.insert(QStringLiteral("layoutMode"), prefs.layoutMode);
    o.insert(QStringLiteral("zoom"), prefs.zoom);
    o.insert(QStringLiteral("zoomUnit"), QStringLiteral("pt"));
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

PdfViewerPrefs loadPdfViewerPrefs()
{
    const std::optional<QString> stored = localStorage().getItem(kPdfViewerPrefsKey);
    const PdfViewerPrefs prefs = readPdfViewerPrefs(stored);
    // Preferences of the older form are stored back converted at once, so they are never converted
    // a second time.
    if (stored) {
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
        if (doc.isObject() && doc.object().value(QStringLiteral("zoomUnit")).toString() != QLatin1String("pt"))
            savePdfViewerPrefs(prefs);
    }
    return prefs;
}

// A failed save is only logged, so loadPdfViewerPrefs() still returns its values when the
// conversion cannot be stored.
void savePdfViewerPrefs(const PdfViewerPrefs &prefs)
{
    try {
        // The stored text is read again here, so other keys written since the load survive.
        localStorage().setItem(kPdfViewerPrefsKey, mergePdfViewerPrefs(localStorage().getItem(kPdfViewerPrefsKey), prefs));
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not store the PDF viewer preferences"));
    }
}

} // namespace bc::media
