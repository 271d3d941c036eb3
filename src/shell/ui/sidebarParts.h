// Small pieces the sidebar's regions share: a flat button in the sidebar's look, a named clear button
// for a text box, a look-up by id in a store list, and running a structure edit whose failure is logged and shown.
#pragma once

#include "store/state.h"

#include <QString>
#include <functional>

class QLineEdit;
class QPushButton;
class QWidget;

namespace bc::shell {

// The tag of the sidebar's lines in the log.
inline constexpr const char *kSidebarLogTag = "Bramblecrest";

template <class T> store::Rec<T> findById(const store::List<T> &list, const QString &id)
{
    for (const auto &e : *list)
        if (e->id == id)
            return e;
    return nullptr;
}

// A flat button with a pointing cursor, its text as its accessible name, and no default-button role.
QPushButton *flatButton(const QString &text, QWidget *parent, const QString &objectName = {});

// Names the clear button a text box shows with setClearButtonEnabled (it comes unnamed).
void nameClearButton(QLineEdit *box, const QString &name);

// Runs a structure edit; a failure is logged with logTag and shown as failText + the reason.
bool runStructureEdit(const QString &logTag, const QString &failText, const std::function<void()> &edit);

} // namespace bc::shell
