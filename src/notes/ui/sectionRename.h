// The in-place rename of a notes section, shared by the notes home and the sidebar's notes panel.
#pragma once

#include "notes/ui/keyFilters.h"
#include "shell/ui/sidebarParts.h"
#include "store/store.h"
#include "store/structureActions.h"

#include <QLineEdit>
#include <QTimer>
#include <functional>

namespace bc::notes {

// Wires a rename box: Enter or leaving it ends the rename saved (leaving is deferred, as the box is
// removed while it reports), Escape ends it unsaved.
inline void wireRenameBox(QLineEdit *box, QObject *owner, const std::function<void(bool save)> &finish)
{
    box->selectAll();
    QObject::connect(box, &QLineEdit::returnPressed, owner, [finish] { finish(true); });
    QObject::connect(box, &QLineEdit::editingFinished, owner, [owner, finish] { QTimer::singleShot(0, owner, [finish] { finish(true); }); });
    box->installEventFilter(new EscapeFilter(box, [finish] { finish(false); }));
}

// Ends a rename: the box goes (hidden now, freed later) and, when saving, the section takes the box's
// trimmed text if it is new and not blank. False when no rename was going on.
inline bool endSectionRename(QLineEdit *&box, QString &renaming, bool save, store::Store &store, store::StructureActions &structure)
{
    if (!box)
        return false;
    const QString text = box->text().trimmed();
    const QString id = renaming;
    QLineEdit *ended = box;
    box = nullptr;
    renaming.clear();
    ended->blockSignals(true);
    ended->hide();
    ended->deleteLater();
    const auto section = shell::findById(store.get().noteSections, id);
    if (save && section && !text.isEmpty() && text != section->name)
        structure.attempt([&] { structure.renameNoteSection(id, text); });
    return true;
}

} // namespace bc::notes
