// Annotations of media: the planning layer drawn over a picture (one per picture, its JSON kept as
// text) and the highlights and notes placed in a document. Every write passes the read-only guard.
#pragma once

#include "db/records.h"

#include <QJsonObject>
#include <QList>
#include <QSet>

namespace bc::db {

// ---- Image annotations ---------------------------------------------------------------------------

// An annotated picture and the flattened plan picture made from it.
struct PlanLink {
    qint64 sourceId = 0;
    qint64 planId = 0;
    bool operator==(const PlanLink &) const = default;
};

// The parsed layer; nullopt when the picture has none or its text does not parse as an object.
std::optional<QJsonObject> getImageAnnotation(qint64 mediaId);
// The same for an editor that will save over it: a stored layer whose text does not parse throws
// instead of reading as none, so nobody saves an empty plan over a layer that could not be read.
std::optional<QJsonObject> getImageAnnotationForEditing(qint64 mediaId);
// Stores the layer's JSON text, replacing the picture's earlier layer; updated_at = now.
void saveImageAnnotation(qint64 mediaId, const QJsonObject &layer = {});
void deleteImageAnnotation(qint64 mediaId);
// Media ids of the procedure's pictures that have a layer.
QList<qint64> getAnnotatedImageIds(const QString &procedureId);
// planMediaId of every layer of the procedure's pictures that names one.
QList<qint64> getPlanImageIds(const QString &procedureId);
QList<PlanLink> getPlanLinks(const QString &procedureId);
// media_id and layer_data of every row.
QList<ImageAnnotation> getAllImageAnnotations();
// A link for each row whose media id (as text) is in mediaIds and whose layer names a plan picture;
// rows whose layer does not parse are skipped.
QList<PlanLink> collectPlanLinks(const QList<ImageAnnotation> &rows, const QSet<QString> &mediaIds);

// ---- Plans replaced by another device's ----------------------------------------------------------

// Keeps the layer text as the picture's replaced plan (the latest one per picture); false when that
// very plan is already kept.
bool keepReplacedPlan(qint64 mediaId, const QString &layerData);
// The picture's replaced plan, parsed; none when none is kept or it does not parse.
std::optional<QJsonObject> getReplacedPlan(qint64 mediaId);
void dropReplacedPlan(qint64 mediaId);
// Drops the replaced plans of pictures this vault no longer has; answers how many.
int dropReplacedPlansWithoutPicture();

// ---- Document annotations ------------------------------------------------------------------------

struct NewAnnotation {
    qint64 mediaId = 0;
    QString type;            // "highlight" or "note"
    OptInt page;             // 1-based PDF page; none for a Word document
    QJsonObject anchor;      // stored as JSON text
    QString color = QStringLiteral("#fde047");
    QString text;
};

// Inserts under a fresh unique id with created_at = now; returns the id.
qint64 addAnnotation(const NewAnnotation &annotation);
// Columns that updateAnnotation writes; other columns among the changes are left alone.
inline const QStringList ANNOTATION_EDIT_COLUMNS = {QStringLiteral("color"), QStringLiteral("text"),
                                                    QStringLiteral("anchor")};
// One update of the changes that are ANNOTATION_EDIT_COLUMNS (an anchor object stored as JSON text);
// nothing when none is. A key that is not a column of the table is refused and nothing is written.
void updateAnnotation(qint64 id, const QJsonObject &changes);
void deleteAnnotation(qint64 id);
// The media's rows by created_at.
QList<DocumentAnnotation> getAnnotationsForMedia(qint64 mediaId);
std::optional<DocumentAnnotation> getAnnotationById(qint64 id);
QList<DocumentAnnotation> getAllDocumentAnnotations();

} // namespace bc::db
