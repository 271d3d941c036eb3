// Who is in the open workspace and what each member is editing: the presence state of the workspace
// channel read into one entry per account, the editing claim this member publishes, and the other
// members editing a given entity.
#pragma once

#include "store/state.h"

#include <QJsonObject>
#include <optional>

namespace bc::store {
class StoreServices;
}

namespace bc::sync {

// An editing target from a presence payload (entityId and field read as text; at: now when absent).
std::optional<store::EditingTarget> editingTargetFrom(const QJsonValue &v, qint64 now);
QJsonValue editingTargetJson(const std::optional<store::EditingTarget> &target);

// One entry per presence key: of its records, the one that is editing, else the first. A record
// whose userId is not its key speaks for someone else and is ignored. The name falls back to the
// e-mail, then to "Someone".
store::List<store::PresenceEntry> presenceEntries(const QJsonObject &state, qint64 now);

// The presence entries of other members whose target names this entity and id (any field, any age).
std::vector<store::Rec<store::PresenceEntry>> editorsOf(const store::StoreState &s, const QString &entity,
                                                        const QString &entityId);

// Publishes this member's editing target (none: not editing) on the workspace channel; outside a
// workspace scope it does nothing. The target's at is stamped now when not given.
void setEditingTarget(store::StoreServices &services, std::optional<store::EditingTarget> target);

// The text of the editing notice ("<name> is editing this" / "<a>, <b> are editing this"), empty
// without editors.
QString editingNoticeText(const std::vector<store::Rec<store::PresenceEntry>> &editors);

} // namespace bc::sync
