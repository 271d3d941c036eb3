// The open account's workspaces, the open workspace's roster and who in it is editing what: a slice of
// the store's state (store/slice.h), read with sliceOf<WorkspacesState> (or the readers below) and set
// with setSlice / updateSlice by the scope actions and the workspace channel.
#pragma once

#include "store/slice.h"

#include <QHash>
#include <QString>

namespace bc::workspaces {

struct WorkspacesState {
    store::List<store::WorkspaceSummary> workspaces = store::emptyList<store::WorkspaceSummary>();
    store::Rec<QHash<QString, store::WorkspaceMemberInfo>> workspaceMembers =
        store::emptyRec<QHash<QString, store::WorkspaceMemberInfo>>();
    store::List<store::PresenceEntry> workspacePresence = store::emptyList<store::PresenceEntry>();
    bool operator==(const WorkspacesState &) const = default;
};

// Who in the open workspace is editing what.
inline store::List<store::PresenceEntry> presenceOf(const store::StoreState &s)
{
    return store::sliceOf<WorkspacesState>(s)->workspacePresence;
}

// Sets who in the open workspace is editing what (inside a Store::set mutator).
inline void setPresence(store::StoreState &s, store::List<store::PresenceEntry> presence)
{
    store::updateSlice<WorkspacesState>(s, [&](WorkspacesState &w) { w.workspacePresence = std::move(presence); });
}

} // namespace bc::workspaces
