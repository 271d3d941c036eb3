// The assistant panel's state: a slice of the store's state (store/slice.h), read with
// sliceOf<AiPanelState> and set by the navigation actions.
#pragma once

#include "store/slice.h"

#include <QString>

namespace bc::store {

struct AiMessage {
    QString role; // "user" or "assistant"
    QString content;
    bool operator==(const AiMessage &) const = default;
};

struct AiPanelState {
    bool aiPanelOpen = false;
    List<AiMessage> aiMessages = emptyList<AiMessage>();
    bool aiLoading = false;
    bool operator==(const AiPanelState &) const = default;
};

} // namespace bc::store
