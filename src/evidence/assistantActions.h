// The assistant's actions over the store: a question asked in the panel goes, with the whole
// conversation and a system prompt describing the card open at that moment, to the model; its answer
// (or "Error: <reason>") is added as the assistant's turn. The conversation lives in memory only.
#pragma once

#include "evidence/claudeClient.h"
#include "store/state.h"

#include <memory>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::evidence {

// The system prompt for the card open in s: three fixed lines, then the procedure, the active
// surgeon, the overview, the steps, the implants and the setup, each only when there is one.
QString assistantSystemPrompt(const store::StoreState &s);

// The Anthropic key from Settings (empty when none).
QString assistantApiKey(const store::StoreState &s);

class AssistantActions {
public:
    explicit AssistantActions(store::StoreServices &s);
    ~AssistantActions();
    AssistantActions(const AssistantActions &) = delete;
    AssistantActions &operator=(const AssistantActions &) = delete;

    // Adds the question as the user's turn and asks the model; returns at once. Does nothing without
    // an API key or for blank text. The reply lands later, unless the conversation was cleared or
    // reset meanwhile.
    void sendAIMessage(const QString &text);
    // The same, finishing when the reply has landed (or been dropped).
    QCoro::Task<void> ask(QString text);

private:
    store::StoreServices &s_;
    // Requests of the current conversation still waiting for their reply: the waiting flag stays up
    // until the last of them lands.
    quint64 pendingConversation_ = 0;
    int pending_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::evidence
