/*
 * Draws line icons at run time on a 32 by 32 transparent pixmap, in the caller's colour. The
 * public functions pass their shapes as a lambda to painted(), which sets up the pen and wraps the
 * pixmap in a QIcon, so a changed colour needs a new call.
 */
#include "workspaces/ui/programIcons.h"

#include <QPainter>
#include <QPixmap>
#include <functional>

namespace bc::workspaces {

namespace {

QIcon painted(const QColor &color, const std::function<void(QPainter &)> &draw)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p);
    p.end();
    return QIcon(pm);
}

} // namespace

QIcon vaultIcon(const QColor &color)
{
    return painted(color, [](QPainter &p) {
        p.drawRoundedRect(QRectF(5, 6, 22, 20), 3, 3);
        p.drawEllipse(QPointF(16, 16), 4.5, 4.5);
        p.drawLine(QPointF(16, 11.5), QPointF(16, 13));
        p.drawLine(QPointF(9, 26), QPointF(9, 28.5));
        p.drawLine(QPointF(23, 26), QPointF(23, 28.5));
    });
}

QIcon programIcon(const QColor &color)
{
    return painted(color, [](QPainter &p) {
        p.drawEllipse(QPointF(12, 11), 4.5, 4.5);
        // drawArc counts in sixteenths of a degree, so 0 to 180 * 16 is the upper half of the
        // ellipse: shoulders that peak at y = 18 and end at y = 25.
        p.drawArc(QRectF(4, 18, 16, 14), 0, 180 * 16);
        p.drawEllipse(QPointF(22, 12), 3.5, 3.5);
        p.drawArc(QRectF(17, 19, 12, 11), 0, 180 * 16);
    });
}

QIcon clockIcon(const QColor &color)
{
    return painted(color, [](QPainter &p) {
        p.drawEllipse(QPointF(16, 16), 11, 11);
        p.drawLine(QPointF(16, 16), QPointF(16, 9));
        p.drawLine(QPointF(16, 16), QPointF(21, 19));
    });
}

} // namespace bc::workspaces
