/*
 * Turns a plain Enter on a focused push or tool button into a click. The filter sits on the
 * application object, so it sees a key press before the button does, and returning false lets the
 * event go on as usual.
 */
#include "widgets/enterPressesButtons.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

namespace bc::widgets {

namespace {

class EnterPressesButtons : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        // Keypad Enter carries KeypadModifier, so only that modifier is let through; Ctrl+Enter
        // passes on untouched. Auto-repeat is refused so that holding the key clicks once.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || (key->modifiers() & ~Qt::KeypadModifier)
            || key->isAutoRepeat())
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || (!qobject_cast<QPushButton *>(button) && !qobject_cast<QToolButton *>(button)) || !button->hasFocus()
            || !button->isEnabled())
            return false;
        // A dialog's auto-default push button already takes Enter itself.
        if (auto *push = qobject_cast<QPushButton *>(button); push && (push->autoDefault() || push->isDefault())) {
            for (QWidget *w = push->parentWidget(); w; w = w->parentWidget())
                if (qobject_cast<QDialog *>(w))
                    return false;
        }
        button->click();
        return true;
    }
};

} // namespace

void installEnterPressesButtons()
{
    // The initialiser runs on the first call alone, so qApp must exist by then; as the parent it
    // also deletes the filter.
    static EnterPressesButtons *const filter = [] {
        auto *f = new EnterPressesButtons(qApp);
        qApp->installEventFilter(f);
        return f;
    }();
    Q_UNUSED(filter);
}

} // namespace bc::widgets
