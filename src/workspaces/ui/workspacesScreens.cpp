#include "workspaces/ui/workspacesScreens.h"

#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "workspaces/ui/vaultSwitcher.h"
#include "workspaces/workspaceActions.h"

#include <QPointer>

namespace bc::workspaces {

namespace {
QPointer<WorkspaceManageModal> &openModal()
{
    static QPointer<WorkspaceManageModal> open;
    return open;
}
} // namespace

WorkspaceManageModal *openManageModal(QWidget *window, store::Store &store, WorkspaceActions &actions, ManageHooks hooks)
{
    QPointer<WorkspaceManageModal> &open = openModal();
    if (open && open->frame()) {
        open->frame()->raise();
        // An invite that arrived while the dialog is open fills its join form.
        if (const std::optional<QString> offered = actions.takeOfferedInvite()) {
            open->inviteField()->setText(*offered);
            open->selectTab(QStringLiteral("join"));
        }
        return open;
    }
    open = new WorkspaceManageModal(window, store, actions, std::move(hooks));
    return open;
}

void registerScreens(shell::ScreenRegistry &screens, WorkspaceActions &actions, ManageHooks hooks)
{
    screens.addDialog(QString::fromLatin1(shell::dialogIds::sharedPrograms),
                      [&actions, hooks](const shell::ScreenContext &c, const shell::DialogRequest &) {
                          if (c.window)
                              openManageModal(c.window->window(), c.services.store, actions, hooks);
                      });
    screens.setVaultSwitcher([&actions, hooks](const shell::ScreenContext &c) -> QWidget * {
        QPointer<QWidget> window = c.window;
        store::Store *store = &c.services.store;
        return new VaultSwitcher(c.services.store, actions, [window, store, &actions, hooks] {
            if (window)
                openManageModal(window->window(), *store, actions, hooks);
        });
    });
}

} // namespace bc::workspaces
