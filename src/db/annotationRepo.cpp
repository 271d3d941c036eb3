/*
 * Keeps the JSON layer drawn over a picture, the layer set aside when another replaced it, and the
 * notes placed in a document. Layers are stored as text and opened by parseLayer on the way out,
 * so an unreadable one reads as none, except for an editor, which gets an error. Plan links are
 * worked out on each call: procedureLayers fetches the rows, parseLayer opens them and planIdOf
 * takes the plan picture's id.
 */
#include "db/annotationRepo.h"

#include "db/mediaRepo.h"
#include "db/query.h"

#include <QJsonDocument>
#include <cmath>

namespace bc::db {

namespace {

// An empty text is read as an empty object, so a row without layer text still counts as a layer.
// Callers cannot tell a parse error from a wrong shape; both give none.
std::optional<QJsonObject> parseLayer(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson((text.isEmpty() ? QStringLiteral("{}") : text).toUtf8(), &error);
    // A list such as [1] parses without an error, so the shape is checked as well.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// The plan picture a layer names: a non-zero number, or a text holding one.
std::optional<qint64> planIdOf(const QJsonObject &layer)
{
    const QJsonValue v = layer.value(QStringLiteral("planMediaId"));
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Zero means that no plan is named. The finite check comes before the cast because casting
        // an infinite double to an integer is undefined.
        if (d != 0 && std::isfinite(d))
            return qint64(d);
    } else if (v.isString()) {
        // The whole trimmed text must be a number: " 42 " gives 42, while "42a" gives none.
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        if (ok && n != 0)
            return n;
    }
    return std::nullopt;
}

QString jsonText(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// The join drops layers whose media row is gone. Only media_id and layer_data are selected, so
// callers must not rely on other fields of the record.
QList<ImageAnnotation> procedureLayers(const QString &procedureId)
{
    return recordsFromRows<ImageAnnotation>(
        dbSelect(QStringLiteral("SELECT ia.media_id, ia.layer_data FROM image_annotations ia "
                                "JOIN media m ON m.id = ia.media_id WHERE m.procedure_id = ? ORDER BY ia.media_id"),
                 {procedureId}));
}

// Shared by the three reads of document_annotations, so that a record is filled alike whichever
// way it is fetched.
const QString kAnnotationColumns =
    QStringLiteral("id, media_id, type, page, anchor, color, text, created_at, cloud_id");

} // namespace

std::optional<QJsonObject> getImageAnnotation(qint64 mediaId)
{
    const Rows rows =
        dbSelect(QStringLiteral("SELECT layer_data FROM image_annotations WHERE media_id = ?"), {mediaId});
    if (rows.isEmpty())
        return std::nullopt;
    return parseLayer(rows.first().text(QStringLiteral("layer_data")));
}

std::optional<QJsonObject> getImageAnnotationForEditing(qint64 mediaId)
{
    const Rows rows =
        dbSelect(QStringLiteral("SELECT layer_data FROM image_annotations WHERE media_id = ?"), {mediaId});
    if (rows.isEmpty())
        return std::nullopt;
    // A missing row has already returned none, so reaching the throw below means that a layer
    // exists but cannot be opened.
    if (std::optional<QJsonObject> layer = parseLayer(rows.first().text(QStringLiteral("layer_data"))))
        return layer;
    throw Error(QStringLiteral("The stored plan of this picture could not be read."));
}

void saveImageAnnotation(qint64 mediaId, const QJsonObject &layer)
{
    // The conflict clause relies on media_id being unique in the table; a second save overwrites
    // the first row.
    guardedWrite(QStringLiteral("INSERT INTO image_annotations (media_id, layer_data, updated_at) "
                                "VALUES (?, ?, datetime('now')) ON CONFLICT(media_id) DO UPDATE SET "
                                "layer_data = excluded.layer_data, updated_at = excluded.updated_at"),
                 {mediaId, jsonText(layer)});
}

void deleteImageAnnotation(qint64 mediaId)
{
    guardedWrite(QStringLiteral("DELETE FROM image_annotations WHERE media_id = ?"), {mediaId});
}

bool keepReplacedPlan(qint64 mediaId, const QString &layerData)
{
    // The plans are compared as exact text, so the same JSON with its keys in another order counts
    // as a different plan. On a match replaced_at keeps its earlier time.
    const Rows kept = dbSelect(QStringLiteral("SELECT layer_data FROM replaced_plans WHERE media_id = ?"), {mediaId});
    if (!kept.isEmpty() && kept.first().text(QStringLiteral("layer_data")) == layerData)
        return false;
    guardedWrite(QStringLiteral("INSERT INTO replaced_plans (media_id, layer_data, replaced_at) VALUES (?, ?, datetime('now')) "
                                "ON CONFLICT(media_id) DO UPDATE SET layer_data = excluded.layer_data, replaced_at = excluded.replaced_at"),
                 {mediaId, layerData});
    return true;
}

std::optional<QJsonObject> getReplacedPlan(qint64 mediaId)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT layer_data FROM replaced_plans WHERE media_id = ?"), {mediaId});
    if (rows.isEmpty())
        return std::nullopt;
    return parseLayer(rows.first().text(QStringLiteral("layer_data")));
}

void dropReplacedPlan(qint64 mediaId)
{
    guardedWrite(QStringLiteral("DELETE FROM replaced_plans WHERE media_id = ?"), {mediaId});
}

int dropReplacedPlansWithoutPicture()
{
    return int(guardedWrite(QStringLiteral("DELETE FROM replaced_plans WHERE media_id NOT IN (SELECT id FROM media)")).rowsAffected);
}

// The layer text is not parsed here, so a picture whose layer is unreadable is listed too.
QList<qint64> getAnnotatedImageIds(const QString &procedureId)
{
    QList<qint64> ids;
    for (const ImageAnnotation &a : procedureLayers(procedureId))
        ids << a.media_id;
    return ids;
}

// Unreadable layers and layers without a plan are passed over. Two pictures that name the same
// plan give its id twice.
QList<qint64> getPlanImageIds(const QString &procedureId)
{
    QList<qint64> ids;
    for (const ImageAnnotation &a : procedureLayers(procedureId))
        if (const auto layer = parseLayer(a.layer_data))
            if (const auto plan = planIdOf(*layer))
                ids << *plan;
    return ids;
}

QList<PlanLink> getPlanLinks(const QString &procedureId)
{
    const QList<ImageAnnotation> rows = procedureLayers(procedureId);
    // The set is filled from the same rows, so the id filter in collectPlanLinks lets them all
    // through and only the layer decides.
    QSet<QString> own;
    for (const ImageAnnotation &a : rows)
        own.insert(QString::number(a.media_id));
    return collectPlanLinks(rows, own);
}

QList<ImageAnnotation> getAllImageAnnotations()
{
    return recordsFromRows<ImageAnnotation>(
        dbSelect(QStringLiteral("SELECT media_id, layer_data FROM image_annotations ORDER BY media_id")));
}

QList<PlanLink> collectPlanLinks(const QList<ImageAnnotation> &rows, const QSet<QString> &mediaIds)
{
    QList<PlanLink> links;
    for (const ImageAnnotation &a : rows) {
        // The ids are compared as decimal text: the row with media id 7 needs "7" in the set.
        if (!mediaIds.contains(QString::number(a.media_id)))
            continue;
        const auto layer = parseLayer(a.layer_data);
        if (!layer)
            continue;
        if (const auto plan = planIdOf(*layer))
            links.append({a.media_id, *plan});
    }
    return links;
}

qint64 addAnnotation(const NewAnnotation &annotation)
{
    // Refuses before an id is made, not only when the insert is reached.
    checkWritable();
    return insertWithUniqueId([&](qint64 id) {
        // A missing page is bound as an empty QVariant, which is stored as NULL and not as page 0.
        guardedWrite(QStringLiteral("INSERT INTO document_annotations (id, media_id, type, page, anchor, color, text, "
                                    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, datetime('now'))"),
                     {id, annotation.mediaId, annotation.type,
                      annotation.page ? QVariant(*annotation.page) : QVariant(), jsonText(annotation.anchor),
                      annotation.color, annotation.text});
    });
}

void updateAnnotation(qint64 id, const QJsonObject &changes)
{
    // This refuses unknown names only. A real column outside the edit list, such as page, passes
    // here and is then skipped by the loop.
    requireKnownColumns<DocumentAnnotation>(changes, QStringLiteral("document_annotations"));
    QStringList sets;
    QVariantList params;
    // Walking the fixed list, not the keys of the changes, means that only these names reach the
    // SQL text, and sets and params grow in step.
    for (const QString &column : ANNOTATION_EDIT_COLUMNS) {
        const auto it = changes.constFind(column);
        if (it == changes.constEnd())
            continue;
        sets << column + QStringLiteral(" = ?");
        // An anchor is stored as JSON text; one given as text already is kept as it is.
        params << (column == QLatin1String("anchor") && it->isObject() ? QVariant(jsonText(it->toObject()))
                                                                       : sqlValue(*it));
    }
    if (sets.isEmpty())
        return;
    // The id goes last because its placeholder stands after the SET list: color and text give
    // "color = ?, text = ?" with the values color, text, id.
    params << id;
    guardedWrite(QStringLiteral("UPDATE document_annotations SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))),
                 params);
}

void deleteAnnotation(qint64 id)
{
    guardedWrite(QStringLiteral("DELETE FROM document_annotations WHERE id = ?"), {id});
}

QList<DocumentAnnotation> getAnnotationsForMedia(qint64 mediaId)
{
    // created_at counts whole seconds, so the id settles the order of notes added within the same
    // second.
    return recordsFromRows<DocumentAnnotation>(dbSelect(
        QStringLiteral("SELECT %1 FROM document_annotations WHERE media_id = ? ORDER BY created_at ASC, id ASC")
            .arg(kAnnotationColumns),
        {mediaId}));
}

std::optional<DocumentAnnotation> getAnnotationById(qint64 id)
{
    const Rows rows = dbSelect(
        QStringLiteral("SELECT %1 FROM document_annotations WHERE id = ?").arg(kAnnotationColumns), {id});
    if (rows.isEmpty())
        return std::nullopt;
    return recordFromRow<DocumentAnnotation>(rows.first());
}

QList<DocumentAnnotation> getAllDocumentAnnotations()
{
    return recordsFromRows<DocumentAnnotation>(
        dbSelect(QStringLiteral("SELECT %1 FROM document_annotations ORDER BY id").arg(kAnnotationColumns)));
}

} // namespace bc::db
