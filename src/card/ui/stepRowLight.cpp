#include "card/ui/stepRowLight.h"
#include "card/ui/cardWidgets.h"
#include "card/ui/stepRowHost.h"

#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <cmath>

namespace bc::card {

StepRowLight::StepRowLight(StepRowHost *host, int index, store::Rec<db::ProcedureStep> step, bool allowed, bool handle,
                           int numberWidth, const StepRowMetrics &metrics, QString lockHolder, QWidget *parent)
    : LiveRow(parent), host_(host), index_(index), step_(std::move(step)), allowed_(allowed), handle_(handle),
      numberWidth_(numberWidth), m_(metrics), lockHolder_(std::move(lockHolder))
{
    setObjectName(QStringLiteral("stepRow"));
    setAcceptDrops(true);
    setAccessibleName(QStringLiteral("Step %1").arg(index + 1));
    QString description = step_->step_text;
    if (step_->is_critical)
        description += QStringLiteral(" (critical)");
    if (!step_->comment.isEmpty())
        description += QStringLiteral(". Comment: ") + step_->comment;
    setAccessibleDescription(description);
}

QStringList StepRowLight::glyphs() const
{
    QStringList out = {QStringLiteral("◆"), QStringLiteral("❝"), QStringLiteral("⊕"),
                       host_->addingPictureTo(index_) ? QStringLiteral("…") : QStringLiteral("▣")};
    if (lockHolder_.isEmpty())
        out << QStringLiteral("✎") << QStringLiteral("×");
    return out;
}

// Laying out the wrapped text is the costly part; layouts ask for the same widths many times.
StepRowLight::Geometry StepRowLight::geometryAt(int width) const
{
    if (cachedWidth_ == width)
        return cached_;
    cached_ = computeGeometry(width);
    cachedWidth_ = width;
    return cached_;
}

StepRowLight::Geometry StepRowLight::computeGeometry(int width) const
{
    Geometry g;
    const int top = 6;
    int x = 8;
    int right = width - 8;
    if (handle_) {
        g.handle = QRect(x, top, m_.handleWidth, m_.boxHeight);
        x += m_.handleWidth + 6;
    }
    g.number = QRect(x, top, numberWidth_, m_.boxHeight);
    x += numberWidth_ + 6;
    // Action buttons from the right edge.
    QList<QRect> actions;
    if (!lockHolder_.isEmpty()) {
        QFont small = font();
        small.setPixelSize(11);
        const int w = QFontMetrics(small).horizontalAdvance(lockHolder_) + 12;
        actions.prepend(QRect(right - w, top, w, m_.buttonHeight));
        right -= w + 6;
    }
    const QStringList gl = glyphs();
    for (int i = int(gl.size()) - 1; i >= 0; --i) {
        const int w = m_.glyphWidth.value(gl[i]) + m_.buttonExtra;
        actions.prepend(QRect(right - w, top, w, m_.buttonHeight));
        right -= w + 6;
    }
    g.actions = actions;
    const int textRight = right;
    int tagWidth = 0;
    if (step_->is_critical) {
        tagWidth = m_.tag.width();
        g.tag = QRect(textRight - tagWidth, top, tagWidth, m_.tag.height());
    }
    const int textWidth = std::max(20, textRight - x - (tagWidth ? tagWidth + 6 : 0));
    // The first line sits level with the number in its box.
    const int lead = std::max(0, (m_.boxHeight - m_.lineHeight) / 2);
    g.text = QRect(x, top + lead, textWidth, std::max(textHeight(textWidth), m_.lineHeight));
    if (step_->is_critical)
        g.tag.moveTop(top + lead + (m_.lineHeight - g.tag.height()) / 2);
    int middle = lead + g.text.height();
    if (!step_->comment.isEmpty()) {
        g.comment = QRect(x, top + middle + 2, textRight - x, m_.commentHeight);
        middle += 2 + m_.commentHeight;
    }
    const int line = std::max({m_.boxHeight, m_.buttonHeight, middle});
    g.height = top + line + 6;
    return g;
}

// The step text's height at a width. Shaping the text is what costs, and layouts ask about many
// widths: the text is shaped once on one line of unlimited width, which answers every width from
// its natural width up; a narrower width is laid out on its own and kept.
int StepRowLight::textHeight(int width) const
{
    ensureOneLine();
    if (oneLineWidth_ >= 0 && width >= oneLineWidth_)
        return oneLineHeight_;
    return laidOutAt(width).height;
}

// The layout to draw at a width.
const QTextLayout &StepRowLight::layoutFor(int width) const
{
    ensureOneLine();
    if (oneLineWidth_ >= 0 && width >= oneLineWidth_)
        return oneLine_;
    laidOutAt(width, true);
    return wrapped_;
}

void StepRowLight::prepare(QTextLayout &layout) const
{
    ensurePolished(); // the font of the style sheet
    layout.setText(step_->step_text);
    layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
}

int StepRowLight::layOut(QTextLayout &layout, qreal width, int *lines, qreal *natural)
{
    qreal y = 0;
    int n = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        if (natural)
            *natural = line.naturalTextWidth();
        ++n;
    }
    layout.endLayout();
    if (lines)
        *lines = n;
    return int(std::ceil(y));
}

void StepRowLight::ensureOneLine() const
{
    if (oneLineHeight_ >= 0)
        return;
    prepare(oneLine_);
    int lines = 0;
    qreal natural = 0;
    oneLineHeight_ = layOut(oneLine_, 1e6, &lines, &natural);
    // A text that breaks on its own (a line separator) is laid out at every width instead.
    oneLineWidth_ = lines == 1 ? int(std::ceil(natural)) : -1;
}

StepRowLight::Wrapped StepRowLight::laidOutAt(int width, bool toDraw) const
{
    if (wrappedWidth_ == width)
        return {width, wrappedHeight_};
    // A known height; the layout itself is made again only to draw it.
    if (!toDraw)
        for (const Wrapped &w : std::as_const(heights_))
            if (w.width == width)
                return w;
    if (wrappedWidth_ < 0)
        prepare(wrapped_);
    wrappedHeight_ = layOut(wrapped_, width);
    wrappedWidth_ = width;
    heights_.append({width, wrappedHeight_});
    if (heights_.size() > 4)
        heights_.removeFirst();
    return {width, wrappedHeight_};
}

// The layouts place the row by its height for the width they give it. The hint is the width that
// shows the text on one line: a layout that asks for the height at the hint's width then needs no
// other line breaking than the one at the real width.
QSize StepRowLight::sizeHint() const
{
    if (hintWidth_ < 0) {
        ensureOneLine();
        constexpr int kWide = 100000;
        hintWidth_ = oneLineWidth_ >= 0 ? kWide - computeGeometry(kWide).text.width() + oneLineWidth_ : 600;
    }
    return {hintWidth_, rowHeight(hintWidth_)};
}

// Before the layout has placed the row, a one-line guess: laying the text out at a width it will
// never have shapes it once more for nothing. The layout asks for the height at the real width.
QSize StepRowLight::minimumSizeHint() const
{
    if (!testAttribute(Qt::WA_Resized))
        return {120, 6 + std::max({m_.boxHeight, m_.buttonHeight, m_.lineHeight}) + 6};
    return LiveRow::minimumSizeHint();
}

QList<QWidget *> StepRowLight::buildControls()
{
    QList<QWidget *> out;
    if (handle_)
        out << host_->makeHandle(this, index_);
    if (allowed_)
        out << host_->makePositionBox(this, index_, step_->is_highlighted, numberWidth_);
    if (!step_->comment.isEmpty())
        out << host_->makeCommentButton(this, index_, step_->comment);
    out << host_->makeActions(this, index_, *step_, lockHolder_);
    return out;
}

void StepRowLight::placeControls()
{
    const Geometry g = geometryAt(width());
    int action = 0;
    for (QObject *o : children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || w->isWindow())
            continue;
        const QString role = w->property("rowPart").toString();
        if (role == QLatin1String("handle"))
            w->setGeometry(g.handle);
        else if (role == QLatin1String("position"))
            w->setGeometry(g.number);
        else if (role == QLatin1String("comment"))
            w->setGeometry(g.comment);
        else if (role == QLatin1String("action") && action < g.actions.size())
            w->setGeometry(g.actions[action++]);
    }
}

void StepRowLight::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Geometry g = geometryAt(width());
    paintFrame(p);
    p.setRenderHint(QPainter::Antialiasing, false);
    if (!controlsShown())
        paintIdleControls(p, g);
    // The number: drawn, unless the position box stands there now.
    if (!controlsShown() || !allowed_)
        paintNumber(p, g);
    paintTextAndTag(p, g);
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(tok("--accent")), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

void StepRowLight::paintFrame(QPainter &p)
{
    const bool warn = step_->is_highlighted || step_->is_critical;
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor border = QColor(tok("--border-light"));
    if (warn)
        border = QColor(tok("--warn-border"));
    if (outlined_)
        border = QColor(tok("--accent"));
    QPen pen(border, outlined_ ? 2 : 1, outlined_ ? Qt::DashLine : Qt::SolidLine);
    p.setPen(pen);
    p.setBrush(warn ? QColor(tok("--warn-bg")) : QColor(Qt::transparent));
    p.drawRoundedRect(frame, 6, 6);
    if (step_->is_highlighted) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(tok("--highlight-mark")));
        p.drawRoundedRect(QRectF(0, 0, 3, height()), 1.5, 1.5);
    }
}

// The handle, the position box, the action glyphs, the lock chip and the comment line as they look
// before the real controls are built.
void StepRowLight::paintIdleControls(QPainter &p, const Geometry &g)
{
    const QColor text = palette().color(QPalette::WindowText);
    const QColor amber(tok("--highlight-mark"));
    if (handle_) {
        p.setPen(QColor(tok("--text-muted")));
        p.drawText(g.handle, Qt::AlignCenter, QStringLiteral("⠿"));
    }
    // The position box as it looks before it is focused, or the plain number badge.
    if (allowed_) {
        p.setPen(QColor(tok("--border")));
        p.setBrush(QColor(tok("--bg-white")));
        p.setRenderHint(QPainter::Antialiasing);
        p.drawRoundedRect(QRectF(g.number).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p.setRenderHint(QPainter::Antialiasing, false);
    }
    const QStringList gl = glyphs();
    for (int i = 0; i < gl.size() && i < g.actions.size(); ++i) {
        p.setPen(i == 0 && step_->is_highlighted ? amber : text);
        p.drawText(g.actions[i], Qt::AlignCenter, gl[i]);
    }
    if (!lockHolder_.isEmpty() && !g.actions.isEmpty()) {
        QFont small = font();
        small.setPixelSize(11);
        p.setFont(small);
        p.setPen(QColor(tok("--text-secondary")));
        p.drawText(g.actions.last(), Qt::AlignCenter, lockHolder_);
        p.setFont(font());
    }
    if (!step_->comment.isEmpty()) {
        QFont italic = font();
        italic.setItalic(true);
        p.setFont(italic);
        p.setPen(QColor(tok("--text-secondary")));
        const QString line = QStringLiteral("❝ ") + step_->comment;
        p.drawText(g.comment.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(italic).elidedText(line, Qt::ElideRight, g.comment.width() - 2));
        p.setFont(font());
    }
}

void StepRowLight::paintNumber(QPainter &p, const Geometry &g)
{
    const QColor text = palette().color(QPalette::WindowText);
    const QColor amber(tok("--highlight-mark"));
    QFont numberFont = font();
    if (step_->is_highlighted)
        numberFont.setBold(true);
    p.setFont(numberFont);
    p.setPen(step_->is_highlighted ? amber : text);
    p.drawText(g.number, Qt::AlignCenter, QString::number(index_ + 1));
    p.setFont(font());
}

void StepRowLight::paintTextAndTag(QPainter &p, const Geometry &g)
{
    p.setPen(palette().color(QPalette::WindowText));
    layoutFor(g.text.width()).draw(&p, g.text.topLeft());
    if (step_->is_critical) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(tok("--danger-bg")));
        p.drawRoundedRect(QRectF(g.tag), 4, 4);
        QFont f = font();
        f.setPixelSize(10);
        f.setBold(true);
        p.setFont(f);
        p.setPen(QColor(tok("--danger-text")));
        p.drawText(g.tag, Qt::AlignCenter, QStringLiteral("critical"));
    }
}

void StepRowLight::dragEnterEvent(QDragEnterEvent *e)
{
    host_->rowDragEnter(index_, e, [this](bool on) { outline(on); });
}

void StepRowLight::dragMoveEvent(QDragMoveEvent *e) { host_->rowDragMove(e); }

void StepRowLight::dragLeaveEvent(QDragLeaveEvent *) { outline(false); }

void StepRowLight::dropEvent(QDropEvent *e)
{
    host_->rowDrop(index_, e, [this](bool on) { outline(on); });
}

void StepRowLight::outline(bool on)
{
    outlined_ = on;
    update();
}

} // namespace bc::card
