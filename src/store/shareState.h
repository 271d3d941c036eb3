// Card sharing's state: the open card's share status and a received share link being opened. A slice of
// the store's state (store/slice.h), read with sliceOf<ShareState>.
#pragma once

#include "store/slice.h"

#include <QString>
#include <memory>

namespace bc {
struct ShareStatus; // card-share status and sharer
struct ShareBundle; // a received shared card
} // namespace bc

namespace bc::store {

struct PendingShareState {
    QString token;
    QString phase; // "loading", "ready", "saving", "error", "paused", "stopped", "own"
    std::shared_ptr<const ShareBundle> card;
    OptText message;
    bool operator==(const PendingShareState &) const = default;
};

struct ShareState {
    std::shared_ptr<const ShareStatus> shareStatus;
    Rec<PendingShareState> pendingShare;
    bool operator==(const ShareState &) const = default;
};

} // namespace bc::store
