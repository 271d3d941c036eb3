// The host's two own commands and their router: "call_claude" (one conversation sent to the AI
// messages API, reduced to one text) and "read_dropped_file" (the bytes of a dropped file). Each call
// answers exactly once, asynchronously; argument errors use the router's fixed texts.
#pragma once

#include "core/host.h"

#include <QJsonArray>
#include <QJsonObject>
#include <variant>

namespace bc::host {

inline constexpr qint64 kDroppedFileLimit = 157286400; // 150 MB
inline constexpr int kClaudeTimeoutMs = 10 * 60 * 1000;
// The largest answer of the AI messages API read: the longest answer it may give is a few hundred KB.
inline constexpr qint64 kMaxClaudeReplyBytes = 8 * 1024 * 1024;

struct ClaudeRequest {
    QString api_key;
    QJsonArray messages;
    QString system;
    QString model = QStringLiteral("claude-sonnet-5");
    quint32 max_tokens = 4096;
};

// Reads the value under "request": a JSON object (named form) or array (positional form).
// Returns the request or the reader's error text.
std::variant<ClaudeRequest, QString> readClaudeRequest(const QJsonValue &value);

// The request body: exactly max_tokens, messages, model, system, in that order.
QByteArray claudeRequestBody(const ClaudeRequest &req);

QCoro::Task<CommandResult> callClaude(ClaudeRequest req);

// Blocking: the checks and read of one dropped file. Run off the GUI thread.
CommandResult readDroppedFile(const QString &path);

// "<code> <standard reason>" ("401 Unauthorized"), or "<code> <unknown status code>".
QString statusWithReason(int code);

// Routes a command by exact name; unknown names answer "Command <name> not found".
QCoro::Task<CommandResult> routeCommand(QString name, QJsonObject args);

// Describes a JSON value the way the argument reader's texts do ("integer `5`", "string \"x\"").
QString describeJson(const QJsonValue &v);

} // namespace bc::host
