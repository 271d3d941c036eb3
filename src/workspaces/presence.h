// Who else in the open workspace is editing what: the other members editing an entity, the notice
// text for them, and the editing claim this member publishes.
#pragma once

#include "store/state.h"

#include <functional>
#include <optional>
#include <vector>

namespace bc::store {
class StoreServices;
}

namespace bc::workspaces {

// The presence entries of other members whose target names this entity and id (any field, any age).
std::vector<store::Rec<store::PresenceEntry>> editorsOf(const store::StoreState &s, const QString &entity,
                                                        const QString &entityId);

// Publishes this member's editing target (none: not editing) on the workspace channel; outside a
// workspace scope it does nothing. The target's at is stamped now when not given.
void setEditingTarget(store::StoreServices &services, std::optional<store::EditingTarget> target);
// setEditingTarget on those services, for a widget that publishes its editing target.
using EditingPublisher = std::function<void(std::optional<store::EditingTarget> target)>;
EditingPublisher editingPublisher(store::StoreServices &services);

// The text of the editing notice ("<name> is editing this" / "<a>, <b> are editing this"), empty
// without editors.
QString editingNoticeText(const std::vector<store::Rec<store::PresenceEntry>> &editors);

} // namespace bc::workspaces
