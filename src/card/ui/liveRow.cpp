/*
 * Keeps a row's real controls alive only while the pointer is over it or the focus is inside it.
 * Enter and focus-in build them through the subclass. Leaving, seen by the row itself or by the
 * filter on a control that loses focus, queues one check on the event loop, which drops them if
 * neither is still there. shown_ makes repeated builds and drops do nothing.
 */
#include "card/ui/liveRow.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace bc::card {

LiveRow::LiveRow(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::TabFocus);
    setMouseTracking(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

LiveRow::~LiveRow()
{
    // The child controls are destroyed later, by QWidget's own destructor, so their events must
    // stop reaching this row's filter first.
    for (const QPointer<QWidget> &c : std::as_const(controls_))
        if (c)
            c->removeEventFilter(this);
}

QSize LiveRow::sizeHint() const
{
    const int w = width() > 0 ? width() : 600;
    return {w, rowHeight(w)};
}

QSize LiveRow::minimumSizeHint() const { return {120, rowHeight(width() > 0 ? width() : 600)}; }

void LiveRow::showControls()
{
    if (shown_)
        return;
    // Set before building, so a focus or enter event raised while the controls are made does not
    // build a second set.
    shown_ = true;
    const QList<QWidget *> built = buildControls();
    QWidget *previous = this;
    for (QWidget *c : built) {
        controls_ << c;
        c->installEventFilter(this);
        if (c->focusPolicy() != Qt::NoFocus) {
            // Right after the row in the focus order, not at the end of the window's.
            QWidget::setTabOrder(previous, c);
            previous = c;
        }
    }
    placeControls();
    for (QWidget *c : built)
        c->show();
    update();
}

void LiveRow::dropControls()
{
    if (!shown_)
        return;
    shown_ = false;
    for (const QPointer<QWidget> &c : std::as_const(controls_)) {
        if (!c)
            continue;
        c->removeEventFilter(this);
        // Hidden at once, because deleteLater keeps the widget alive until the event loop gets to
        // it.
        c->hide();
        c->deleteLater();
    }
    controls_.clear();
    controlsDropped();
    update();
}

void LiveRow::scheduleDrop()
{
    // Further leave and focus-out events share the check already queued.
    if (dropScheduled_ || !shown_)
        return;
    dropScheduled_ = true;
    // Decided once the pointer or the focus has landed somewhere.
    QTimer::singleShot(0, this, [this] {
        dropScheduled_ = false;
        QWidget *focus = QApplication::focusWidget();
        const bool focusInside = focus && (focus == this || isAncestorOf(focus));
        if (!underMouse() && !focusInside)
            dropControls();
    });
}

void LiveRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    showControls();
}

void LiveRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    scheduleDrop();
}

void LiveRow::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    showControls();
    update();
}

void LiveRow::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    scheduleDrop();
    update();
}

void LiveRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (shown_)
        placeControls();
}

bool LiveRow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut)
        scheduleDrop();
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::card
