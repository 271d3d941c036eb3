// The program's one road to the AI assistant's model: one conversation and its system prompt sent
// through the host command "call_claude", answered with the text of the reply. The assistant panel
// and the literature rail both call it.
#pragma once

#include "store/aiPanelState.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

namespace bc::evidence {

// One conversation turn {role "user" | "assistant", content}.
using AiMessage = store::AiMessage;

struct ClaudeCallOptions {
    QString apiKey;
    QList<AiMessage> messages;
    QString system;
    QString model = QStringLiteral("claude-sonnet-5");
    int maxTokens = 4096;
};

// The host command's argument: {api_key, messages, system, model, max_tokens}.
QJsonObject claudeRequest(const ClaudeCallOptions &options);

// The answer's text ("" when the reply has none). Throws bc::Error with "No API key set. Add your
// Anthropic key in Settings." without a key, or with the host's text when the command fails.
QCoro::Task<QString> callClaude(ClaudeCallOptions options);

} // namespace bc::evidence
