// Registers the programs screens with the shell: the vault switcher at the top of the sidebar and the
// Shared Programs dialog behind its "Manage programs…".
#pragma once

#include "workspaces/ui/copyToScopeModal.h"
#include "workspaces/ui/workspaceManageModal.h"

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::workspaces {

class WorkspaceActions;

// copyPorts (none: no copy rows) gives the copy actions' ports each time a copy dialog opens; the
// procedure menu then offers "Publish to Program…" or "Copy to my vault…" while a destination exists.
void registerScreens(shell::ScreenRegistry &screens, WorkspaceActions &actions, ManageHooks hooks = {},
                     std::function<CopyPorts()> copyPorts = {});

class ReceiveShareActions;
// The shared-card screen in front of the program while a received share link is pending.
void registerReceiveScreens(shell::ScreenRegistry &screens, ReceiveShareActions &actions);

// The copy dialog's ports over the copy actions; lifecycle (may be null) selects the copied procedure
// after "Open in program".
CopyModalPorts copyModalPorts(CopyPorts ports, store::AppLifecycle *lifecycle);

// Opens the Shared Programs dialog over window, or raises the one already open.
WorkspaceManageModal *openManageModal(QWidget *window, store::Store &store, WorkspaceActions &actions, ManageHooks hooks = {});

} // namespace bc::workspaces
