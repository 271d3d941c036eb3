// A control that starts work fades while it is disabled, so a busy page reads at a glance.
#pragma once

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QWidget>

namespace bc::widgets {

class DisabledFade : public QObject {
public:
    explicit DisabledFade(QWidget *w) : QObject(w)
    {
        w->installEventFilter(this);
        apply(w);
    }
    static void apply(QWidget *w)
    {
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
        if (!fade) {
            fade = new QGraphicsOpacityEffect(w);
            fade->setOpacity(0.45);
            w->setGraphicsEffect(fade);
        }
        fade->setEnabled(!w->isEnabled());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange)
            apply(static_cast<QWidget *>(watched));
        return QObject::eventFilter(watched, event);
    }
};

} // namespace bc::widgets
