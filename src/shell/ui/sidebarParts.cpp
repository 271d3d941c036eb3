/*
 * Makes flat buttons, names clear buttons, and wraps structure edits so that an exception becomes
 * a log line, a message dialog and a false result.
 */
#include "shell/ui/sidebarParts.h"

#include "core/error.h"

#include "core/log.h"
#include "store/dialogs.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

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

void nameClearButton(QLineEdit *box, const QString &name)
{
    // A line edit's clear button is a direct QToolButton child; any other such child in the box
    // gets the same name.
    for (QToolButton *b : box->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly)) {
        b->setAccessibleName(name);
        b->setToolTip(name);
    }
}

bool runStructureEdit(const QString &logTag, const QString &failText, const std::function<void()> &edit)
{
    // The catch-all keeps an exception from escaping into Qt's event handling.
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
