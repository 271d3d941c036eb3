/*
 * Turns Qt mouse, touch, wheel and zoom events into view changes and tool gesture steps. The mouse
 * and touch feeds build a PlanPointer and pass it to pointerDown, pointerMove or pointerUp, which
 * share the tracked positions and the one running mode. A second tracked pointer replaces whatever
 * runs with a pinch. Wheel and native zoom act on the view directly and leave the gesture state
 * alone.
 */
#include "media/planGestures.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace bc::media {

namespace {

const QString kPinch = QStringLiteral("pinch");
const QString kPan = QStringLiteral("pan");
// Touch ids are shifted by this much so that touch point 0 cannot be mistaken for the mouse, whose
// id is 0.
constexpr int kTouchBase = 1000;

double pointerDistance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

} // namespace

void PlanGestures::startPinch()
{
    // A tool gesture begun by the first finger gets its cancel step before the pinch takes over
    // its state.
    cancel();
    // The hash gives the two ids in no fixed order, which is harmless because distance and
    // midpoint are the same either way.
    const QList<int> ids = tracked_.keys();
    pinchA_ = ids.value(0);
    pinchB_ = ids.value(1);
    const QPointF a = tracked_.value(pinchA_), b = tracked_.value(pinchB_);
    pinchDistance_ = pointerDistance(a, b);
    pinchMid_ = (a + b) / 2;
    running_ = true;
    mode_ = PlanGestureMode{kPinch, {}, {}, {}};
    owner_ = -1;
}

void PlanGestures::pointerDown(const PlanPointer &p)
{
    // Capture phase: a mouse starts afresh; a third finger during a pinch is ignored.
    if (p.mouse)
        tracked_.clear();
    if (tracked_.size() >= 2) {
        if (running_ && mode_.name == kPinch)
            return;
        // Two pointers left over without a pinch are dropped, so this press counts as the first
        // one.
        tracked_.clear();
    }
    tracked_.insert(p.id, p.pos);
    if (tracked_.size() == 2) {
        startPinch();
        return;
    }
    // The pan question comes first, so a left press with pan intent never reaches
    // onBackgroundDown.
    if (c_.isPanIntent && c_.isPanIntent(p)) {
        begin(PlanGestureMode{kPan, {}, {}, {}}, p);
        return;
    }
    if (p.button == Qt::LeftButton && c_.onBackgroundDown && c_.toPicture)
        c_.onBackgroundDown(c_.toPicture(p.pos), p);
}

void PlanGestures::pointerMove(const PlanPointer &p)
{
    if (!tracked_.contains(p.id))
        return;
    tracked_.insert(p.id, p.pos);
    if (!running_)
        return;
    PlanViewBox *view = c_.view;
    if (mode_.name == kPinch) {
        // Both fingers that started the pinch must still be down, since the stored distance and
        // midpoint belong to that pair.
        if (tracked_.size() != 2 || !view || !tracked_.contains(pinchA_) || !tracked_.contains(pinchB_))
            return;
        const QPointF a = tracked_.value(pinchA_), b = tracked_.value(pinchB_);
        const double d = pointerDistance(a, b);
        const QPointF mid = (a + b) / 2;
        // Zooms about the old midpoint, then pans by the midpoint's movement. A ratio within
        // 0.0001 of 1 skips the zoom: going from 200 to 200.01 pixels only pans.
        if (d > 0 && pinchDistance_ > 0 && std::abs(d / pinchDistance_ - 1) > 1e-4 && c_.toPicture)
            view->zoomAt(d / pinchDistance_, c_.toPicture(pinchMid_));
        // Read after the zoom, so that the pan is converted with the scale now in force. At 2
        // pixels per unit, a midpoint moving 50 pixels right pans the view by -25.
        const double spu = view->screenPerUnit();
        const QPointF moved = mid - pinchMid_;
        view->panBy(-moved.x() / spu, -moved.y() / spu);
        pinchDistance_ = d;
        pinchMid_ = mid;
        if (c_.viewChanged)
            c_.viewChanged();
        return;
    }
    if (p.id != owner_)
        return;
    if (mode_.name == kPan) {
        if (!view)
            return;
        const double spu = view->screenPerUnit();
        const QPointF moved = p.pos - last_;
        last_ = p.pos;
        view->panBy(-moved.x() / spu, -moved.y() / spu);
        if (c_.viewChanged)
            c_.viewChanged();
        return;
    }
    if (mode_.move && c_.toPicture)
        mode_.move(c_.toPicture(p.pos), p);
}

void PlanGestures::pointerUp(const PlanPointer &p)
{
    const bool known = tracked_.remove(p.id) > 0;
    if (!running_)
        return;
    if (mode_.name == kPinch) {
        // The finger that stays down remains tracked but moves nothing; another finger joining it
        // starts a new pinch.
        if (tracked_.size() < 2)
            endGesture();
        return;
    }
    if (!known && p.id != owner_)
        return;
    if (p.id != owner_)
        return;
    // The mode is taken out and the state cleared before the end step runs, so that step may call
    // begin without its new gesture being wiped afterwards.
    PlanGestureMode mode = std::move(mode_);
    endGesture();
    if (mode.end && c_.toPicture)
        mode.end(c_.toPicture(p.pos), p);
}

void PlanGestures::lostPointer(int id)
{
    tracked_.remove(id);
    if (!running_)
        return;
    if (mode_.name == kPinch) {
        if (tracked_.size() < 2)
            endGesture();
        return;
    }
    // A lost pointer leads to the cancel step, not the end step, because there is no final
    // position to finish with.
    if (tracked_.isEmpty())
        cancel();
}

void PlanGestures::begin(PlanGestureMode mode, const PlanPointer &p)
{
    cancel();
    // pointerMove ignores untracked pointers, so the owner is entered here even if begin was not
    // called from a press.
    tracked_.insert(p.id, p.pos);
    running_ = true;
    mode_ = std::move(mode);
    owner_ = p.id;
    last_ = p.pos;
}

void PlanGestures::cancel()
{
    if (!running_)
        return;
    PlanGestureMode mode = std::move(mode_);
    // Clearing first makes a nested cancel from the callback return at once. The tracked pointers
    // stay, since they are still down.
    endGesture();
    if (mode.cancel)
        mode.cancel();
}

void PlanGestures::endGesture()
{
    running_ = false;
    mode_ = {};
    owner_ = -1;
}

void PlanGestures::wheel(double deltaPx, bool ctrl, QPointF canvasPos)
{
    if (!c_.view || !c_.toPicture)
        return;
    // The clamps limit one event to a factor of about 0.61 to 1.65 with Ctrl and 0.57 to 1.75
    // without. A delta of 100 without Ctrl gives 1/1.15, about 0.87.
    const double factor = ctrl ? std::exp(std::clamp(-deltaPx / 100, -0.5, 0.5))
                               : std::pow(1.15, std::clamp(-deltaPx / 100, -4.0, 4.0));
    if (factor == 1)
        return;
    c_.view->zoomAt(factor, c_.toPicture(canvasPos));
    if (c_.viewChanged)
        c_.viewChanged();
}

bool PlanGestures::mouseEvent(QMouseEvent *event)
{
    // Presses made up from touch are handled as touch points.
    if (event->source() != Qt::MouseEventNotSynthesized)
        return false;
    const PlanPointer p{kMousePointer, event->position(), true, event->button(), event->modifiers()};
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // A widget receives the second press of a double click as this event, so it has to start a
    // gesture as well.
    case QEvent::MouseButtonDblClick:
        if (event->button() != Qt::LeftButton && event->button() != Qt::MiddleButton)
            return false;
        pointerDown(p);
        return true;
    case QEvent::MouseMove:
        pointerMove(p);
        // Plain hovering is left to others; a move counts as used only while a press is tracked.
        return tracked_.contains(kMousePointer);
    case QEvent::MouseButtonRelease:
        // The press's button lifted (another button let go does not end it).
        if (event->buttons() & (Qt::LeftButton | Qt::MiddleButton))
            return false;
        pointerUp(p);
        return true;
    default:
        return false;
    }
}

bool PlanGestures::touchEvent(QTouchEvent *event)
{
    if (event->type() == QEvent::TouchCancel) {
        // Works on a copy of the ids because lostPointer removes entries from tracked_.
        const QList<int> ids = tracked_.keys();
        for (int id : ids)
            if (id >= kTouchBase)
                lostPointer(id);
        return true;
    }
    for (const QEventPoint &point : event->points()) {
        const PlanPointer p{kTouchBase + point.id(), point.position(), false, Qt::LeftButton, event->modifiers()};
        switch (point.state()) {
        case QEventPoint::Pressed:
            pointerDown(p);
            break;
        case QEventPoint::Updated:
            pointerMove(p);
            break;
        case QEventPoint::Released:
            pointerUp(p);
            break;
        default:
            break;
        }
    }
    return true;
}

bool PlanGestures::wheelEvent(QWheelEvent *event)
{
    double delta = 0;
    // Pixel deltas are preferred where the device gives them; otherwise a wheel step of 120 counts
    // as 100 pixels. The minus sign turns Qt's upward-positive delta into the sign wheel expects.
    if (!event->pixelDelta().isNull())
        delta = -event->pixelDelta().y();
    else
        delta = -event->angleDelta().y() / 120.0 * 100;
    wheel(delta, event->modifiers() & Qt::ControlModifier, event->position());
    return true;
}

bool PlanGestures::nativeGesture(QNativeGestureEvent *event)
{
    if (event->gestureType() != Qt::ZoomNativeGesture || !c_.view || !c_.toPicture)
        return false;
    const double factor = 1 + event->value();
    // The event carries a relative change, so 0.05 means a factor of 1.05. Values of -1 or less
    // would give a zero or negative scale; they are consumed without zooming.
    if (!(factor > 0) || factor == 1)
        return true;
    c_.view->zoomAt(factor, c_.toPicture(event->position()));
    if (c_.viewChanged)
        c_.viewChanged();
    return true;
}

} // namespace bc::media
