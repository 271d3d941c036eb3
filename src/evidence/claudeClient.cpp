/*
 * Packs the call options into one JSON request, sends it through the host and unwraps the reply. A
 * blank key, an absent host and a failed command all end in a thrown Error; a successful reply
 * without text does not.
 */
#include "evidence/claudeClient.h"

#include "core/error.h"
#include "core/host.h"

#include <QJsonArray>

namespace bc::evidence {

QJsonObject claudeRequest(const ClaudeCallOptions &options)
{
    QJsonArray messages;
    for (const AiMessage &m : options.messages)
        messages.append(QJsonObject{{QStringLiteral("role"), m.role}, {QStringLiteral("content"), m.content}});
    return QJsonObject{
        {QStringLiteral("api_key"), options.apiKey},
        {QStringLiteral("messages"), messages},
        {QStringLiteral("system"), options.system},
        {QStringLiteral("model"), options.model},
        {QStringLiteral("max_tokens"), options.maxTokens},
    };
}

// options is taken by value so that the coroutine frame owns it; a reference could dangle once the
// call suspends.
QCoro::Task<QString> callClaude(ClaudeCallOptions options)
{
    if (options.apiKey.trimmed().isEmpty())
        throw Error(QStringLiteral("No API key set. Add your Anthropic key in Settings."));
    Host *host = Host::instance();
    if (!host)
        throw Error(QStringLiteral("The AI assistant is not available here."));
    const QJsonObject args{{QStringLiteral("request"), claudeRequest(options)}};
    // Named, never awaited as a temporary: GCC 12 destroys such temporaries twice.
    QCoro::Task<CommandResult> calling = host->invoke(QStringLiteral("call_claude"), args);
    const CommandResult result = co_await calling;
    if (!result.ok)
        throw Error(result.error);
    // toObject() gives an empty object for any other kind of value, so an unexpected reply shape
    // ends as an empty string.
    const QJsonValue content = result.value.toObject().value(QStringLiteral("content"));
    co_return content.isString() ? content.toString() : QString();
}

} // namespace bc::evidence
