// An x-ray plan: the layer stored per picture (version 2; every object kept as the JSON it was read
// as, so kinds and fields this program does not know survive a save), the stamp kinds, tools and
// colours, the objects' geometry for hit-testing and moving, the 60-step history, and the one
// drawing of a plan used both on screen and for the flattened picture.
#pragma once

#include "media/planGeometry.h"

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSizeF>
#include <QString>
#include <optional>

class QPainter;

namespace bc::media {

using PlanObjects = QList<QJsonObject>;

struct ImplantKind {
    QString id;
    QString label;
    double factor;
    QString slider; // "Length" or "Size"
};
// In the order of the stamp panel.
const QList<ImplantKind> &IMPLANT_KINDS();
// The kind's row; none for an unknown kind (legacy "screw" and "plate" included).
std::optional<ImplantKind> implantKind(const QString &id);

struct PlanTool {
    QString id;
    QString label;
    QString hint;
};
const QList<PlanTool> &PLAN_TOOLS();

const QStringList &PLAN_COLORS();
const QStringList &FRAGMENT_COLORS();
inline const QString PLAN_HALO_COLOR = QStringLiteral("#38bdf8");
// The colour of fragment number n (1-based).
QString fragmentColor(int n);

// "o", the milliseconds in base 36 and five random base-36 characters.
QString newPlanObjectId(qint64 nowMs);

struct PlanLayer {
    std::optional<double> w;
    std::optional<double> h;
    PlanObjects objects;
    std::optional<qint64> planMediaId;
    QJsonValue calib = QJsonValue::Null;
    bool ghost = true;
};

// A stored layer read back: fragments get finite dx, dy, rot and a pivot (the centroid of their
// points, else [0, 0]); every other object is kept exactly as stored.
PlanLayer parsePlanLayer(const QJsonObject &stored);
QJsonObject planLayerJson(const PlanLayer &layer);

// A finite number field (none when missing or not a finite number).
std::optional<double> planNumber(const QJsonObject &o, const QString &key);
// The points of a field; none unless it is a list of pairs of finite numbers.
std::optional<Polygon> planPoints(const QJsonObject &o, const QString &key = QStringLiteral("pts"));
QJsonArray pointsJson(const Polygon &points);

// A fragment's pose; none when its numbers are not usable.
std::optional<FragmentPose> fragmentPose(const QJsonObject &fragment);
void setFragmentPose(QJsonObject &fragment, const FragmentPose &pose);
bool isFragment(const QJsonObject &o);
// Not hidden and with at least three finite points.
bool fragmentVisible(const QJsonObject &o);
// 1 + the highest n of the fragments named "Fragment <n>" (1 with none).
int nextFragmentNumber(const PlanObjects &objects);
// A new fragment of points, numbered n, at the injury position.
QJsonObject makeFragment(const Polygon &points, int n, const QString &id);

// What the panel calls the object ("Text label", "Arrow", the implant's label, ...).
QString planObjectLabel(const QJsonObject &o);

// Text, implants and movable fragments can be rotated (and moved by the keys).
bool planRotatable(const QJsonObject &o);
// The rotation centre (text and implant point, a fragment's moved pivot).
std::optional<QPointF> planRotationCentre(const QJsonObject &o);
// The rotate handle: unit (picture pixels per screen pixel) × 28 above the top middle of its box.
std::optional<QPointF> planRotateHandle(const QJsonObject &o, double unit);
// The box an object is hit in and its halo drawn around, in the object's own frame, and the
// transform from that frame to the picture.
struct PlanObjectBox {
    QRectF rect;
    QTransform toPicture;
};
std::optional<PlanObjectBox> planObjectBox(const QJsonObject &o);

// Whether the picture point lies on the object (objects with unusable numbers are never hit). With
// injury, fragments are taken at their injury position.
bool planHit(const QJsonObject &o, QPointF point, bool injury = false);
// The index of the topmost object at the point (the drawing's own order: fragments lie below
// everything else), or -1.
int planHitIndex(const PlanObjects &objects, QPointF point, bool injury = false);
// The object moved by (dx, dy); an object with unusable numbers comes back unchanged.
QJsonObject planMoved(const QJsonObject &o, double dx, double dy);

// Past and future object lists, at most 60 each.
class PlanHistory {
public:
    static constexpr int kLimit = 60;
    void record(const PlanObjects &before);
    bool undo(PlanObjects &current);
    bool redo(PlanObjects &current);
    bool canUndo() const { return !past_.isEmpty(); }
    bool canRedo() const { return !future_.isEmpty(); }
    int pastSize() const { return int(past_.size()); }
    void clear();

private:
    QList<PlanObjects> past_;
    QList<PlanObjects> future_;
};

struct PlanScene {
    QImage picture; // may be null (drawn without a picture)
    QSizeF size;    // the picture's natural size
    PlanObjects objects;
    bool ghost = true;
    bool holdInjury = false;
    double outlineWidth = 1; // fragment outlines: the current stroke width × 0.5
};

// Draws the picture, the fragments and every object, in picture pixels (the painter carries the view).
void renderPlan(QPainter &painter, const PlanScene &scene);
// The plan flattened onto a copy of the picture, as PNG; throws bc::Error("image not ready") without
// a picture. Safe on any thread.
QByteArray flattenPlan(const PlanScene &scene);

// The label font (bold) at a pixel size.
QFont planLabelFont(double size);

} // namespace bc::media
