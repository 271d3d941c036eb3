// The assistant panel's state: a slice of the store's state (store/slice.h), read with
// sliceOf<AiPanelState> and set by the navigation actions and the assistant's actions. The
// conversation lives in memory only; it is never stored or synced.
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
    // Rises whenever the conversation is emptied (cleared, signed out), so a reply to a question of
    // an earlier conversation is dropped instead of being added to the new one.
    quint64 aiConversation = 0;
    bool operator==(const AiPanelState &) const = default;
};

} // namespace bc::store
