// Registers the programs screens with the shell: the vault switcher at the top of the sidebar and the
// Shared Programs dialog behind its "Manage programs…".
#pragma once

#include "workspaces/ui/workspaceManageModal.h"

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::workspaces {

class WorkspaceActions;

void registerScreens(shell::ScreenRegistry &screens, WorkspaceActions &actions, ManageHooks hooks = {});

// Opens the Shared Programs dialog over window, or raises the one already open.
WorkspaceManageModal *openManageModal(QWidget *window, store::Store &store, WorkspaceActions &actions, ManageHooks hooks = {});

} // namespace bc::workspaces
