// Small event filters the notebook's inline boxes and headers share.
#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <functional>

namespace bc::notes {

// Escape on a box runs the callback instead of passing the key on.
class EscapeFilter : public QObject {
public:
    EscapeFilter(QObject *parent, std::function<void()> onEscape) : QObject(parent), onEscape_(std::move(onEscape)) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            onEscape_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onEscape_;
};

// A double click runs the callback.
class DoubleClickFilter : public QObject {
public:
    DoubleClickFilter(QObject *parent, std::function<void()> onDouble) : QObject(parent), onDouble_(std::move(onDouble)) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonDblClick) {
            onDouble_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onDouble_;
};

} // namespace bc::notes
