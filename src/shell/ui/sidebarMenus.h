// The menus of the sidebar's rows and the dialogs behind them: rename, group, move to another
// specialty and delete, for procedures, specialties and body-part groups; and the edits that
// dragging a row onto another makes.
#pragma once

#include <QObject>
#include <QPoint>
#include <functional>
#include <optional>

namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::shell {

class ProceduresPanel;
struct DragItem;
struct TreeRow;

class SidebarMenus : public QObject {
    Q_OBJECT
public:
    // host: the sidebar, whose window the menus and dialogs cover. procedures: the panel whose
    // search decides which procedures "Group a Procedure" finds.
    SidebarMenus(store::Store &store, store::StructureActions &structure, ProceduresPanel *procedures, QWidget *host);

    void openRowMenu(const TreeRow &row, QPoint globalPos, bool underButton);
    void confirmDeleteSpecialty(const QString &id);
    void confirmDeleteProcedure(const QString &id);
    void openRenameProcedure(const QString &id);
    void openRenameSpecialty(const QString &id);
    void openGroupDialog(const QString &procId);
    void openMoveDialog(const QString &procId);
    void groupAProcedure(const QString &specialtyId);
    void renameGroup(const QString &specialtyId, const QString &group);
    void removeGroup(const QString &specialtyId, const QString &group);
    void applyDrop(const DragItem &dragged, const DragItem &target);
    // An extra row of a procedure's menu, placed above the delete row (none: no row).
    using ProcedureEntry = std::function<std::optional<std::pair<QString, std::function<void()>>>(const QString &procedureId)>;
    void setProcedureEntry(ProcedureEntry entry) { procedureEntry_ = std::move(entry); }
    // How long a specialty's delete question waits for the cloud's count before it goes on without it.
    static constexpr int kCloudWaitMs = 10000;
    void setCloudWait(int ms) { cloudWaitMs_ = ms; }

private:
    store::Store &store_;
    store::StructureActions &structure_;
    ProceduresPanel *procedures_;
    QWidget *host_;
    ProcedureEntry procedureEntry_;
    int cloudWaitMs_ = kCloudWaitMs;
};

} // namespace bc::shell
