/*
 * Builds the context menu for a row of the procedure tree and carries its choices, as well as drag
 * and drop, through to StructureActions. Most choices open a dialog on the host's window that
 * returns at once and does its edit later, in a callback. The callbacks therefore carry ids and
 * names by value rather than store records. Edits go through runStructureEdit with a log text and
 * a message text for failures. Deleting a specialty adds a wait: a coroutine, a timer and the
 * dialog's CloudCount state together decide when Delete becomes available.
 */
#include "shell/ui/sidebarMenus.h"

#include "core/log.h"
#include "shell/sidebarRules.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/proceduresPanel.h"
#include "shell/ui/procedureTree.h"
#include "shell/ui/sidebarDialogs.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/structureActions.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <qcoro/qcorotask.h>

namespace bc::shell {

// Being a child of host ties this object's life to it, so host_ stays valid. The store, the
// structure actions and the panel are not owned and must outlive this object.
SidebarMenus::SidebarMenus(store::Store &store, store::StructureActions &structure, ProceduresPanel *procedures,
                           QWidget *host)
    : QObject(host), store_(store), structure_(structure), procedures_(procedures), host_(host)
{
}

void SidebarMenus::openRowMenu(const TreeRow &row, QPoint globalPos, bool underButton)
{
    QWidget *win = host_->window();
    // The menu is placed inside the window, so the screen position is converted to window
    // coordinates.
    QPoint at = win->mapFromGlobal(globalPos);
    std::vector<ContextMenuItem> items;
    if (row.kind == TreeRowKind::Procedure) {
        // The row may be older than the store's data; if its record is gone, no menu opens.
        const auto proc = findById(store_.get().procedures, row.id);
        if (!proc)
            return;
        const QString id = proc->id;
        // A group of only spaces counts as none, in line with the trimmed comparison in
        // renameGroup and removeGroup.
        const bool grouped = !proc->body_part.trimmed().isEmpty();
        items.push_back(ContextMenuItem::header(menuHeaderName(proc->name)));
        items.push_back(ContextMenuItem::row(tr("Rename"), [this, id] { openRenameProcedure(id); }));
        items.push_back(ContextMenuItem::row(grouped ? tr("Change Group") : tr("Add to Group"), [this, id] { openGroupDialog(id); }));
        if (grouped)
            items.push_back(ContextMenuItem::row(tr("Remove from Group"), [this, id] {
                // Setting an empty group name is what takes a procedure out of its group.
                runStructureEdit(QStringLiteral("Remove from group failed:"), QStringLiteral("Failed to remove from group: "),
                        [&] { structure_.setProcedureGroup(id, QString()); });
            }));
        items.push_back(ContextMenuItem::row(tr("Move to Specialty…"), [this, id] { openMoveDialog(id); }));
        // The extra entry is optional twice over: the hook may be unset, and it may return nothing
        // for this procedure.
        if (procedureEntry_)
            if (auto entry = procedureEntry_(id))
                items.push_back(ContextMenuItem::row(entry->first, std::move(entry->second)));
        items.push_back(ContextMenuItem::separator());
        items.push_back(ContextMenuItem::row(tr("Delete Procedure"), [this, id] { confirmDeleteProcedure(id); }, true));
    } else if (row.kind == TreeRowKind::Specialty) {
        const auto sp = findById(store_.get().subspecialties, row.id);
        if (!sp)
            return;
        const QString id = sp->id;
        items.push_back(ContextMenuItem::header(menuHeaderName(sp->name)));
        items.push_back(ContextMenuItem::row(tr("Rename"), [this, id] { openRenameSpecialty(id); }));
        items.push_back(ContextMenuItem::separator());
        items.push_back(ContextMenuItem::row(tr("Delete Specialty"), [this, id] { confirmDeleteSpecialty(id); }, true));
        items.push_back(ContextMenuItem::separator());
        items.push_back(ContextMenuItem::row(tr("Group a Procedure"), [this, id] { groupAProcedure(id); }));
    } else {
        // A group has no record to look up: the row's id is the group's name itself. The specialty
        // goes with it because two specialties can use the same group name.
        const QString specialty = row.specialtyId;
        const QString group = row.id;
        items.push_back(ContextMenuItem::header(group));
        items.push_back(ContextMenuItem::row(tr("Rename Group"), [this, specialty, group] { renameGroup(specialty, group); }));
        items.push_back(ContextMenuItem::row(tr("Remove Group (ungroup all)"), [this, specialty, group] { removeGroup(specialty, group); },
                                             true));
    }
    if (underButton) {
        // Under the "⋯" button, right-aligned to it.
        const int width = std::min(200, win->width() - 16);
        at = QPoint(at.x() - width, at.y());
    }
    ContextMenu::open(win, at, std::move(items));
}

void SidebarMenus::confirmDeleteProcedure(const QString &id)
{
    const auto proc = findById(store_.get().procedures, id);
    if (!proc)
        return;
    const QString name = proc->name;
    // A single procedure needs no cloud count, so the state stays NotAsked and Delete is available
    // at once. The name is copied for the failure message.
    auto *dialog = new DeleteDialog(host_->window(), tr("Delete Procedure"), name, 0, [this, id, name] {
        runStructureEdit(QStringLiteral("Delete failed:"), QStringLiteral("Failed to delete \"%1\": ").arg(name),
                [&] { structure_.deleteProcedure(id); });
    });
    dialog->show();
}

namespace {

// Raises the question's count to the procedures the cloud also holds under the specialty and keeps
// the answer for the delete; a cloud that could not be read leaves the count as it is and says so.
// A dialog that was closed, or that stopped waiting, takes no late answer.
QCoro::Task<> countCloudProcedures(QPointer<DeleteDialog> dialog, store::StructureActions &structure, QString id,
                                   QStringList local, std::shared_ptr<std::optional<store::SpecialtyCloudProcedures>> kept)
{
    // The dialog pointer, the id, the local ids and kept are parameters by value, so they live in
    // the coroutine across the wait. structure is a reference and must outlive it.
    QCoro::Task<std::optional<store::SpecialtyCloudProcedures>> asking = structure.peekSpecialtyProcedures(id);
    const std::optional<store::SpecialtyCloudProcedures> cloud = co_await asking;
    // The guarded pointer is tested first because the dialog may already be deleted. Leaving
    // Checking means the timer has enabled Delete, and the number must not change under a user
    // about to press it.
    if (!dialog || dialog->isClosed() || dialog->cloudCount() != DeleteDialog::CloudCount::Checking)
        co_return;
    // kept stays empty here, so the delete goes ahead without a cloud answer.
    if (!cloud) {
        dialog->setCloudCount(DeleteDialog::CloudCount::Unknown);
        co_return;
    }
    *kept = cloud;
    // The larger value is taken so that the number on screen never falls: with 2 shown and a union
    // of 3 the question says 3, and with a union of 2 it stays at 2.
    dialog->setProcedureCount(std::max(dialog->procedureCount(), unionCount(local, cloud->ids)));
    // This enables Delete, so it comes after the answer is stored and the count is updated.
    dialog->setCloudCount(DeleteDialog::CloudCount::Counted);
}

} // namespace

void SidebarMenus::confirmDeleteSpecialty(const QString &id)
{
    const auto held = store_.snapshot();
    const auto sp = findById(held->subspecialties, id);
    if (!sp)
        return;
    // These ids give the first count and are later merged with the cloud's ids, so a procedure
    // held in both places is not counted twice.
    QStringList local;
    for (const auto &p : *held->procedures)
        if (p->subspecialty_id == id)
            local << p->id;
    const QString name = sp->name;
    // The question shows this device's count at once; Delete waits for the cloud's answer, which the
    // delete then uses, for at most cloudWaitMs_.
    auto cloud = std::make_shared<std::optional<store::SpecialtyCloudProcedures>>();
    // The callback is made before the cloud has answered. It shares the holder and reads it on the
    // click, when it contains either the answer or nothing.
    auto *dialog = new DeleteDialog(host_->window(), tr("Delete Specialty"), name, int(local.size()), [this, id, name, cloud] {
        runStructureEdit(QStringLiteral("Delete failed:"), QStringLiteral("Failed to delete \"%1\": ").arg(name),
                [&] { structure_.deleteSubspecialty(id, *cloud); });
    });
    // Must precede countCloudProcedures, which drops an answer that finds the dialog in a state
    // other than Checking.
    dialog->setCloudCount(DeleteDialog::CloudCount::Checking);
    dialog->show();
    // With the dialog as context, the timer's call is cancelled when the dialog is deleted, so the
    // plain pointer in the lambda does not dangle.
    QTimer::singleShot(cloudWaitMs_, dialog, [dialog] {
        if (dialog->cloudCount() == DeleteDialog::CloudCount::Checking) {
            log::warn(kSidebarLogTag, QStringLiteral("the cloud did not answer the specialty's procedure count in time"));
            // Enables Delete with this device's count. An answer that arrives later is ignored.
            dialog->setCloudCount(DeleteDialog::CloudCount::Unknown);
        }
    });
    // The returned task is not kept; a QCoro coroutine that has started runs on without it.
    countCloudProcedures(QPointer<DeleteDialog>(dialog), structure_, id, local, cloud);
}

void SidebarMenus::openRenameProcedure(const QString &id)
{
    const auto proc = findById(store_.get().procedures, id);
    if (!proc)
        return;
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("renameDialog");
    p.title = tr("Rename Procedure");
    p.value = proc->name;
    p.confirmLabel = tr("Rename");
    (new TextEditDialog(host_->window(), p, [this, id](const QString &text) {
        // The result goes back to the dialog: false keeps it open with the typed text for another
        // try. A blank name never gets here, because allowBlank is left false.
        return runStructureEdit(QStringLiteral("Rename failed:"), QStringLiteral("Failed to rename: "), [&] { structure_.renameProcedure(id, text); });
    }))->show();
}

// Works like openRenameProcedure, including staying open when the edit answers false.
void SidebarMenus::openRenameSpecialty(const QString &id)
{
    const auto sp = findById(store_.get().subspecialties, id);
    if (!sp)
        return;
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("renameDialog");
    p.title = tr("Rename Specialty");
    p.value = sp->name;
    p.confirmLabel = tr("Rename");
    (new TextEditDialog(host_->window(), p, [this, id](const QString &text) {
        return runStructureEdit(QStringLiteral("Rename failed:"), QStringLiteral("Failed to rename: "), [&] { structure_.renameSubspecialty(id, text); });
    }))->show();
}

void SidebarMenus::openGroupDialog(const QString &procId)
{
    const auto proc = findById(store_.get().procedures, procId);
    if (!proc)
        return;
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("groupDialog");
    p.title = QStringLiteral("Set Subcategory Group");
    p.prompt = QStringLiteral("Enter a group name to organize this procedure under a subcategory. Leave blank to remove from group.");
    p.value = proc->body_part;
    p.placeholder = QStringLiteral("e.g. Knee, Hip, Upper Extremity...");
    p.confirmLabel = tr("Apply");
    // Lets a blank text reach the callback, where it removes the procedure from its group.
    p.allowBlank = true;
    (new TextEditDialog(host_->window(), p, [this, procId](const QString &text) {
        runStructureEdit(QStringLiteral("Set group failed:"), QStringLiteral("Failed to set the group: "),
                [&] { structure_.setProcedureGroup(procId, text); });
        // The edit's result is not passed on, so this dialog closes even after a failure, unlike
        // the rename dialogs.
        return true;
    }))->show();
}

void SidebarMenus::openMoveDialog(const QString &procId)
{
    // One snapshot serves both the procedure and the list of specialties, so the current specialty
    // is matched against data of the same moment.
    const auto held = store_.snapshot();
    const auto proc = findById(held->procedures, procId);
    if (!proc)
        return;
    // The procedure's own specialty stays in the list; MoveDialog disables its button.
    QList<QPair<QString, QString>> choices;
    for (const auto &sp : *held->subspecialties)
        choices.append({sp->id, sp->name});
    (new MoveDialog(host_->window(), proc->name, choices, proc->subspecialty_id, [this, procId](const QString &specialtyId) {
        runStructureEdit(QStringLiteral("Move failed:"), QStringLiteral("Failed to move: "), [&] { structure_.moveProcedure(procId, specialtyId); });
    }))->show();
}

void SidebarMenus::groupAProcedure(const QString &specialtyId)
{
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("groupPrompt");
    p.title = tr("Group a Procedure");
    p.prompt = QStringLiteral("Enter procedure name to find (partial match):");
    (new TextEditDialog(host_->window(), p, [this, specialtyId](const QString &text) {
        // Taken when the user confirms, so changes made while the prompt was open are included.
        const auto held = store_.snapshot();
        // Searches the panel's tree instead of the store's flat list, so the tree's order decides
        // which procedure wins when several match.
        for (const SpecialtyGroup &g : procedures_->currentTree(*held)) {
            if (g.specialty->id != specialtyId)
                continue;
            // The first name containing the text is taken, whatever its case: "knee" finds "Total
            // Knee Replacement".
            for (const auto &proc : g.procedures)
                if (proc->name.contains(text, Qt::CaseInsensitive)) {
                    const QString id = proc->id;
                    // Returning true closes this prompt first; the group dialog then opens from
                    // the event loop, so the two do not overlap. The id is copied because the
                    // snapshot ends with this callback.
                    QTimer::singleShot(0, this, [this, id] { openGroupDialog(id); });
                    return true;
                }
        }
        store::messageDialog(QStringLiteral("Procedure not found in this subspecialty."));
        // The prompt also closes when nothing matched, so another search starts again from the
        // menu.
        return true;
    }))->show();
}

// A group exists only as the text its procedures share, so renaming means rewriting that text on
// each member. Choosing the name of another group in the specialty therefore merges the two.
void SidebarMenus::renameGroup(const QString &specialtyId, const QString &group)
{
    TextEditDialog::Props p;
    p.objectName = QStringLiteral("renameGroupPrompt");
    p.title = tr("Rename Group");
    p.prompt = QStringLiteral("Rename group:");
    p.value = group;
    p.confirmLabel = tr("Rename");
    (new TextEditDialog(host_->window(), p, [this, specialtyId, group](const QString &text) {
        const auto held = store_.snapshot();
        runStructureEdit(QStringLiteral("Rename group failed:"), QStringLiteral("Failed to rename the group: "), [&] {
            // The stored name is trimmed but compared with case: for the group "Knee", a stored "
            // Knee " is renamed and "knee" is left alone. The loop walks the held snapshot while
            // the edits go to the store.
            for (const auto &proc : *held->procedures)
                if (proc->subspecialty_id == specialtyId && proc->body_part.trimmed() == group)
                    structure_.setProcedureGroup(proc->id, text);
        });
        return true;
    }))->show();
}

// Runs straight from the menu without a question. The procedures themselves stay; only their group
// text is emptied.
void SidebarMenus::removeGroup(const QString &specialtyId, const QString &group)
{
    const auto held = store_.snapshot();
    runStructureEdit(QStringLiteral("Remove group failed:"), QStringLiteral("Failed to remove the group: "), [&] {
        for (const auto &proc : *held->procedures)
            if (proc->subspecialty_id == specialtyId && proc->body_part.trimmed() == group)
                structure_.setProcedureGroup(proc->id, QString());
    });
}

void SidebarMenus::applyDrop(const DragItem &dragged, const DragItem &target)
{
    const auto held = store_.snapshot();
    // planDrop makes the whole decision and this method only carries it out. The kind tells which
    // fields to use: a move reads procedureId and specialtyId, and both reorders read orders.
    const DropPlan plan = planDrop(dragged, target, *held->subspecialties, *held->procedures);
    switch (plan.kind) {
    // A drop that means nothing changes nothing and shows no message.
    case DropPlan::None:
        return;
    case DropPlan::Move:
        runStructureEdit(QStringLiteral("Move failed:"), QStringLiteral("Failed to move: "),
                [&] { structure_.moveProcedure(plan.procedureId, plan.specialtyId); });
        return;
    case DropPlan::ReorderProcedures:
        runStructureEdit(QStringLiteral("Reorder failed:"), QStringLiteral("Failed to reorder: "), [&] { structure_.reorderProcedures(plan.orders); });
        return;
    case DropPlan::ReorderSpecialties:
        runStructureEdit(QStringLiteral("Reorder failed:"), QStringLiteral("Failed to reorder: "),
                [&] { structure_.reorderSubspecialties(plan.orders); });
        return;
    }
}

} // namespace bc::shell
