/*
 * Replaces Qt's accessible interface for scroll areas with one that works out its list of children
 * afresh for each question. installAccessibleGuards registers a factory with QAccessible, and Qt
 * then calls guardedAccessible when it needs an interface for an object. Count, child and index
 * all come from parts(), so they agree as long as the area does not change between calls.
 */
#include "widgets/accessibleGuards.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace bc::widgets {

namespace {

// A scroll area's parts as assistive tools see them: the viewport, then the containers of the scroll
// bars that show, then the corner widget's when it shows.
class ScrollAreaAccessible : public QAccessibleWidget {
public:
    explicit ScrollAreaAccessible(QAbstractScrollArea *area) : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return int(parts().size()); }
    QAccessibleInterface *child(int index) const override
    {
        // The list is read once, so the bounds test and the access see the same parts even if a
        // scroll bar has hidden since childCount was asked.
        const QWidgetList list = parts();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || !child->object() || !child->object()->isWidgetType())
            return -1;
        // The cast relies on the isWidgetType test above; a widget that is not a part gives -1.
        return int(parts().indexOf(static_cast<QWidget *>(child->object())));
    }

private:
    QWidgetList parts() const
    {
        QWidgetList out;
        auto *area = static_cast<QAbstractScrollArea *>(widget());
        if (!area)
            return out;
        if (QWidget *viewport = area->viewport())
            out << viewport;
        for (QScrollBar *bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar && bar->isVisible() && bar->parentWidget())
                out << bar->parentWidget();
        if (QWidget *corner = area->cornerWidget(); corner && corner->isVisible() && corner->parentWidget())
            out << corner->parentWidget();
        return out;
    }
};

QAccessibleInterface *guardedAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("QScrollArea") || className == QLatin1String("QAbstractScrollArea"))
        if (auto *area = qobject_cast<QAbstractScrollArea *>(object))
            return new ScrollAreaAccessible(area);
    // Null tells Qt to go on to its other factories.
    return nullptr;
}

} // namespace

void installAccessibleGuards()
{
    // A local static is initialised once, so repeated calls do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(guardedAccessible);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace bc::widgets
