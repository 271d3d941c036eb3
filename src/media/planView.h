// The zoomable and pannable view over a plan's picture: the part of the picture shown on the canvas
// (a view box in picture pixels), zooming at a point between the whole picture and a sixteenth of its
// width, panning with at least a tenth of the view kept over the picture on each axis, and the
// mapping between the canvas and the picture.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>

namespace bc::media {

class PlanViewBox {
public:
    PlanViewBox() = default;
    explicit PlanViewBox(QSizeF picture);

    // A new picture size starts over with the whole picture; the same size keeps the view.
    void setPictureSize(QSizeF picture);
    QSizeF pictureSize() const { return picture_; }

    QRectF view() const { return view_; }
    // "x y w h".
    QString viewBoxText() const;
    // round(picture width / view width × 100).
    int zoomPercent() const;

    // Zooms by factor (above 1: in) keeping the picture point at its place on the canvas.
    void zoomAt(double factor, QPointF point);
    // Moves the view by picture pixels.
    void panBy(double dx, double dy);
    // The whole picture.
    void fit();

    // Picture to canvas for a canvas of this size: the view fitted inside it, centred.
    QTransform transform(QSizeF canvas) const;
    // Canvas to picture.
    QPointF toPicture(QPointF canvasPoint, QSizeF canvas) const;

    // Called by the canvas each time it draws: the view and scale last drawn.
    void markDrawn(QSizeF canvas);
    // Canvas pixels per picture pixel for the current view, worked out from the last drawing (1 before
    // any), so that gestures stay right when the view changed after it.
    double screenPerUnit() const;
    // A picture point computed against the view last drawn, in the current view.
    QPointF fromRendered(QPointF point) const;

    friend bool operator==(const PlanViewBox &, const PlanViewBox &) = default;

private:
    void clamp();
    QSizeF picture_;
    QRectF view_;
    QRectF drawnView_;
    double drawnScale_ = 0;
};

} // namespace bc::media
