#include "widgets/clearLayout.h"

#include <QLayout>
#include <QWidget>

namespace bc::widgets {

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QLayout *inner = item->layout()) {
            clearLayout(inner);
            delete inner; // a nested layout is its own item: deleted once, as the layout
            continue;
        }
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

} // namespace bc::widgets
