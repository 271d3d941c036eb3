/*
 * Keeps the visible part of the picture as a rectangle in picture pixels and derives the canvas
 * mapping from it. Zooming and panning change that rectangle, then clamp it. markDrawn stores the
 * view and scale of a drawing, which screenPerUnit and fromRendered compare with the current view;
 * before the first drawing they return 1 and the unchanged point.
 */
#include "media/planView.h"

#include <algorithm>
#include <cmath>

namespace bc::media {

PlanViewBox::PlanViewBox(QSizeF picture) { setPictureSize(picture); }

void PlanViewBox::setPictureSize(QSizeF picture)
{
    // An empty view is rebuilt even for an equal size. A reset also forgets the last drawing,
    // whose view belonged to the old size.
    if (picture == picture_ && !view_.isEmpty())
        return;
    picture_ = picture;
    view_ = QRectF(QPointF(0, 0), picture);
    drawnView_ = QRectF();
    drawnScale_ = 0;
}

QString PlanViewBox::viewBoxText() const
{
    return QStringLiteral("%1 %2 %3 %4").arg(view_.x()).arg(view_.y()).arg(view_.width()).arg(view_.height());
}

int PlanViewBox::zoomPercent() const
{
    if (view_.width() <= 0)
        return 100;
    return int(std::floor(picture_.width() / view_.width() * 100 + 0.5));
}

void PlanViewBox::zoomAt(double factor, QPointF point)
{
    if (picture_.width() <= 0 || picture_.height() <= 0 || !(factor > 0) || !std::isfinite(factor))
        return;
    // c and a are the view's share of the picture width before and after. With a 1600 wide picture
    // shown whole, factor 2 at x = 400 gives a = 0.5, w = 800 and x = 200, so the point stays a
    // quarter of the way across.
    const double c = view_.width() / picture_.width();
    const double a = std::clamp(c / factor, 1.0 / 16, 1.0);
    if (a >= 1) {
        if (c < 1)
            fit();
        return;
    }
    const double w = a * picture_.width();
    const double h = a * picture_.height();
    const double x = point.x() - (point.x() - view_.x()) * (w / view_.width());
    const double y = point.y() - (point.y() - view_.y()) * (h / view_.height());
    view_ = QRectF(x, y, w, h);
    clamp();
}

void PlanViewBox::panBy(double dx, double dy)
{
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    view_.translate(dx, dy);
    clamp();
}

void PlanViewBox::fit() { view_ = QRectF(QPointF(0, 0), picture_); }

void PlanViewBox::clamp()
{
    // A view 800 wide gives mw = 80, so x stays between -720 and the picture width less 80.
    const double mw = 0.1 * view_.width();
    const double mh = 0.1 * view_.height();
    const double x = std::min(std::max(view_.x(), mw - view_.width()), picture_.width() - mw);
    const double y = std::min(std::max(view_.y(), mh - view_.height()), picture_.height() - mh);
    view_.moveTo(x, y);
}

QTransform PlanViewBox::transform(QSizeF canvas) const
{
    if (view_.width() <= 0 || view_.height() <= 0)
        return {};
    const double s = std::min(canvas.width() / view_.width(), canvas.height() / view_.height());
    const double ox = (canvas.width() - view_.width() * s) / 2;
    const double oy = (canvas.height() - view_.height() * s) / 2;
    return QTransform(s, 0, 0, s, ox - view_.x() * s, oy - view_.y() * s);
}

QPointF PlanViewBox::toPicture(QPointF canvasPoint, QSizeF canvas) const
{
    return transform(canvas).inverted().map(canvasPoint);
}

void PlanViewBox::markDrawn(QSizeF canvas)
{
    drawnView_ = view_;
    drawnScale_ = transform(canvas).m11();
}

double PlanViewBox::screenPerUnit() const
{
    if (drawnScale_ <= 0 || drawnView_.width() <= 0 || view_.width() <= 0)
        return 1;
    // Drawn at scale 0.5 with a view 1600 wide, then zoomed to 800: 0.5 × 2 = 1.
    return drawnScale_ * (drawnView_.width() / view_.width());
}

QPointF PlanViewBox::fromRendered(QPointF point) const
{
    if (drawnView_.width() <= 0 || drawnView_.height() <= 0)
        return point;
    return {view_.x() + (point.x() - drawnView_.x()) * view_.width() / drawnView_.width(),
            view_.y() + (point.y() - drawnView_.y()) * view_.height() / drawnView_.height()};
}

} // namespace bc::media
