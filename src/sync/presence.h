// The presence state of the workspace channel read into one entry per account, and the editing
// claim's payload.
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

} // namespace bc::sync
