// The edit locks of the open card's list rows: steps, case-cart instruments and implants. A row is
// named by its identity in the cloud, which is the same on every member's device; local row ids are
// not (each device numbers the rows it stores itself), so a claim named by one would land on another
// member's different row.
#pragma once

#include "workspaces/editLock.h"

#include <optional>
#include <vector>

namespace bc::workspaces {

enum class LockedList { Steps, Instruments, Implants };

// A row's shared identity: its cloud id; for a row that has none yet, the local id it goes to the
// cloud under; for a row not stored yet, its position.
QString rowIdentity(const store::OptText &cloudId, qint64 localId, int index);

// The lock field of a step row: "step:<identity>" (steps carry no surgeon id).
QString stepLockField(const db::ProcedureStep &step, int index);

// The lock field of row index of the open card's list: "step:<identity>",
// "<surgeonId>:instrument:<identity>" or "<surgeonId>:implant:<identity>" (surgeonId: the active
// surgeon's, empty when none). Empty when there is no such row.
QString rowLockField(const store::StoreState &s, LockedList list, int index);

// Per row of that list, the other member holding it at now (none: free; always none outside a
// workspace).
std::vector<std::optional<LockHolder>> rowHolders(const store::StoreState &s, LockedList list, qint64 now);

} // namespace bc::workspaces
