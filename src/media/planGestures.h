// The pointer gestures over a plan's canvas: mouse, touch points (by id), the wheel, and the native
// zoom gesture. Two fingers pinch and pan; a pan intent (the caller decides: middle button, the Pan
// tool, Space held) drags the view; anything else on the main button goes to the caller, which may
// begin a tool gesture with move, end and cancel steps. At most one gesture runs at a time.
#pragma once

#include "media/planView.h"

#include <QHash>
#include <QPointF>
#include <QString>
#include <functional>

class QMouseEvent;
class QNativeGestureEvent;
class QTouchEvent;
class QWheelEvent;

namespace bc::media {

// One pointer as pressed or moved, in canvas coordinates.
struct PlanPointer {
    int id = 0;
    QPointF pos;
    bool mouse = true;
    Qt::MouseButton button = Qt::LeftButton;
    Qt::KeyboardModifiers modifiers;
};

// A running gesture's steps; pinch and pan have none.
struct PlanGestureMode {
    QString name;
    std::function<void(QPointF picture, const PlanPointer &)> move;
    std::function<void(QPointF picture, const PlanPointer &)> end;
    std::function<void()> cancel;
};

struct PlanGestureConfig {
    PlanViewBox *view = nullptr;
    // Canvas point to picture point (for the view as drawn).
    std::function<QPointF(QPointF canvas)> toPicture;
    std::function<bool(const PlanPointer &)> isPanIntent;
    // A main-button press that is not a pan intent, with its picture point.
    std::function<void(QPointF picture, const PlanPointer &)> onBackgroundDown;
    // The view changed (zoom or pan).
    std::function<void()> viewChanged;
};

class PlanGestures {
public:
    static constexpr int kMousePointer = 0;

    explicit PlanGestures(PlanGestureConfig config) : c_(std::move(config)) {}

    // The low-level steps, which the Qt feeds below call.
    void pointerDown(const PlanPointer &p);
    void pointerMove(const PlanPointer &p);
    void pointerUp(const PlanPointer &p);
    // The pointer was lost (capture taken elsewhere, window left).
    void lostPointer(int id);
    // Zooms by the wheel's delta in pixels (web sign: positive scrolls down and zooms out).
    void wheel(double deltaPx, bool ctrl, QPointF canvasPos);

    // Qt's events; true when the event was used.
    bool mouseEvent(QMouseEvent *event);
    bool touchEvent(QTouchEvent *event);
    bool wheelEvent(QWheelEvent *event);
    bool nativeGesture(QNativeGestureEvent *event);

    // Starts a tool gesture for pointer p, cancelling any running one.
    void begin(PlanGestureMode mode, const PlanPointer &p);
    bool active() const { return running_; }
    QString activeMode() const { return running_ ? mode_.name : QString(); }
    // Ends the running gesture with its cancel step.
    void cancel();
    int trackedCount() const { return int(tracked_.size()); }

private:
    void startPinch();
    void endGesture();
    PlanGestureConfig c_;
    QHash<int, QPointF> tracked_;
    bool running_ = false;
    PlanGestureMode mode_;
    int owner_ = -1; // the pointer that runs a tool gesture or pan
    QPointF last_;   // pan: the pointer's last position
    double pinchDistance_ = 0;
    QPointF pinchMid_;
    int pinchA_ = -1, pinchB_ = -1;
};

} // namespace bc::media
