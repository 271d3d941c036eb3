/*
 * Paints the placeholder from theme colours looked up at each paint, scaled to the widget's
 * shorter side and centred.
 */
#include "shell/ui/surgeonAvatarGlyph.h"

#include "widgets/themedStyle.h"

#include <QPainter>
#include <QPainterPath>

namespace bc::shell {

SurgeonAvatarGlyph::SurgeonAvatarGlyph(int size, QWidget *parent) : QWidget(parent), size_(size)
{
    setFixedSize(size, size);
    // Presses pass through to the widget underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SurgeonAvatarGlyph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(width(), height());
    const QRectF disc((width() - s) / 2.0, (height() - s) / 2.0, s, s);
    QPainterPath circle;
    circle.addEllipse(disc);
    p.setClipPath(circle);
    p.fillPath(circle, QColor(widgets::themeToken("--accent-light")));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(widgets::themeToken("--accent")));
    // Head, then shoulders rising from the disc's lower edge.
    p.drawEllipse(QRectF(disc.x() + s * 0.34, disc.y() + s * 0.2, s * 0.32, s * 0.32));
    // This ellipse ends at 0.58 + 0.62 = 1.2 times the disc's size, and the clip cuts it to the
    // disc. At 32 pixels it runs from 18.56 to 38.4.
    p.drawEllipse(QRectF(disc.x() + s * 0.17, disc.y() + s * 0.58, s * 0.66, s * 0.62));
}

} // namespace bc::shell
