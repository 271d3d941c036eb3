/*
 * Paints an on/off switch and routes mouse, keyboard and assistive presses into one request. A
 * click ends in nextCheckState, which emits a signal and leaves the state alone; the look changes
 * once the owner sets the checked state. The accessible interface goes through click() too, so it
 * cannot get round the owner.
 */
#include "widgets/toggleSwitch.h"

#include "core/theme.h"

#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

namespace bc::widgets {

namespace {

// A check box to assistive tools whose toggle (and press) clicks the switch, so the owner is asked as
// a click asks it; the stock check box would flip the state itself.
class ToggleSwitchAccessible : public QAccessibleWidget {
public:
    explicit ToggleSwitchAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::CheckBox) {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = static_cast<const ToggleSwitch *>(widget())->isChecked();
        return s;
    }
    QStringList actionNames() const override { return {toggleAction(), pressAction()}; }
    void doAction(const QString &name) override
    {
        if (widget()->isEnabled() && (name == toggleAction() || name == pressAction()))
            static_cast<ToggleSwitch *>(widget())->click();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// Null for other classes lets Qt go on to its other factories.
QAccessibleInterface *switchFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("bc::widgets::ToggleSwitch") && object && object->isWidgetType())
        return new ToggleSwitchAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

ToggleSwitch::ToggleSwitch(const QString &label, QWidget *parent) : QCheckBox(parent)
{
    // A static local, so the factory is installed once, by the first switch made, however many
    // follow.
    static const bool installed = [] {
        QAccessible::installFactory(switchFactory);
        return true;
    }();
    (void)installed;
    setAccessibleName(label);
    setToolTip(label);
    setFixedSize(44, 25);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// Takes the place of the step in which a check box changes its own state. isChecked() still holds
// the old state here, so its opposite is the state asked for.
void ToggleSwitch::nextCheckState() { emit changeRequested(!isChecked()); }

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    const QColor on = theme::color(QStringLiteral("--accent"), theme::currentMode());
    const QColor off = theme::color(QStringLiteral("--icon-off"), theme::currentMode());
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, radius, radius);
    // At 44 x 25 the track is 43 x 24 and the knob 18 wide, 3 px from the track's edge: x is 3.5
    // when off and 43.5 - 3 - 18 = 22.5 when on.
    const qreal knob = track.height() - 6;
    const qreal x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
    if (hasFocus()) {
        QPen ring(on, 2);
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
}

} // namespace bc::widgets
