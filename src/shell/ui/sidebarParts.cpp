#include "shell/ui/sidebarParts.h"

#include "core/error.h"

#include "core/log.h"
#include "store/dialogs.h"

#include <QPushButton>

namespace bc::shell {

QPushButton *flatButton(const QString &text, QWidget *parent, const QString &objectName)
{
    auto *b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    if (!objectName.isEmpty())
        b->setObjectName(objectName);
    return b;
}

bool runStructureEdit(const QString &logTag, const QString &failText, const std::function<void()> &edit)
{
    try {
        edit();
        return true;
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn(kSidebarLogTag, logTag + QLatin1Char(' ') + reason);
        store::messageDialog(failText + reason);
        return false;
    }
}

} // namespace bc::shell
