/*
 * A property marks the buttons that offer a menu, and a factory gives each marked button an
 * interface listing both actions. Set the mark before an assistive tool first asks about the
 * button, because Qt keeps the interface it made for an object.
 */
#include "widgets/menuAccessible.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QCoreApplication>

namespace bc::widgets {

namespace {

const char *const kMenuProperty = "bcAccessibleMenu";

class MenuButtonAccessible : public QAccessibleWidget {
public:
    explicit MenuButtonAccessible(QAbstractButton *button) : QAccessibleWidget(button, QAccessible::Button) {}

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (widget()->isEnabled())
            names << pressAction() << showMenuAction();
        return names;
    }

    void doAction(const QString &name) override
    {
        auto *button = static_cast<QAbstractButton *>(widget());
        // Checked again here, since a tool can ask for an action without reading actionNames()
        // first.
        if (!button->isEnabled())
            return;
        if (name == pressAction()) {
            button->click();
        } else if (name == showMenuAction()) {
            const QPoint at = button->rect().center();
            // The event can live on the stack because sendEvent() returns only after it has been
            // handled.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, at, button->mapToGlobal(at));
            QCoreApplication::sendEvent(button, &event);
        } else {
            QAccessibleWidget::doAction(name);
        }
    }
};

QAccessibleInterface *menuButtonAccessible(const QString &, QObject *object)
{
    auto *button = qobject_cast<QAbstractButton *>(object);
    // Null tells Qt to go on to other factories, so unmarked buttons keep their usual interface.
    return button && button->property(kMenuProperty).toBool() ? new MenuButtonAccessible(button) : nullptr;
}

} // namespace

void offerMenuAsAccessibleAction(QAbstractButton *button)
{
    static const bool installed = [] {
        QAccessible::installFactory(menuButtonAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    button->setProperty(kMenuProperty, true);
}

} // namespace bc::widgets
