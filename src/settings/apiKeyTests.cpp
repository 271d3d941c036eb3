/*
 * Tries an API key by sending one tiny prompt to its service and turning the outcome into a
 * KeyTestResult. The Gemini check makes the HTTP request itself and judges the reply's status,
 * while the Claude check goes through the evidence client and learns of failure from an exception.
 * Both take the key by value, so the coroutine owns its copy while suspended.
 */
#include "settings/settingsActions.h"

#include "core/error.h"
#include "core/network.h"
#include "evidence/claudeClient.h"
#include "evidence/literature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <qcoro/qcoronetworkreply.h>

namespace bc::settings {

namespace {

constexpr int kKeyTestTimeoutMs = 20000;
constexpr qint64 kMaxKeyTestReplyBytes = 1024 * 1024;

// A body that is not JSON, or lacks error.message, falls through empty objects to an empty string,
// which the caller replaces with its own wording.
QString errorMessageOf(const QByteArray &body)
{
    const QJsonObject error = QJsonDocument::fromJson(body).object().value(QStringLiteral("error")).toObject();
    return error.value(QStringLiteral("message")).toString();
}

} // namespace

QCoro::Task<KeyTestResult> testGeminiKey(QString key)
{
    QNetworkRequest request(evidence::geminiGenerateUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("x-goog-api-key", key.trimmed().toUtf8());
    request.setTransferTimeout(kKeyTestTimeoutMs);
    const QJsonObject body{
        {QStringLiteral("contents"),
         QJsonArray{QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("Say ok.")}}}}}}}};
    QNetworkReply *reply = sharedNetwork().post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The reply can be destroyed while the coroutine is suspended; the guard then reads null and
    // the raw pointer must not be touched.
    QPointer<QNetworkReply> guard(reply);
    collectReplyBody(reply, kMaxKeyTestReplyBytes);
    // Waits 21000 ms against the request's own 20000, so the transfer timeout normally ends the
    // request first.
    QCoro::Task<bool> waiting = qCoro(reply).waitForFinished(std::chrono::milliseconds(kKeyTestTimeoutMs + 1000));
    co_await waiting;
    if (!guard)
        co_return KeyTestResult{false, QStringLiteral("The request was cancelled.")};
    reply->deleteLater();
    if (!reply->isFinished()) {
        reply->abort();
        co_return KeyTestResult{false, QStringLiteral("No answer from Gemini.")};
    }
    if (replyTooLarge(reply))
        co_return KeyTestResult{false, QStringLiteral("Gemini's answer was larger than %1.").arg(replyLimitText(kMaxKeyTestReplyBytes))};
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP response the status attribute is missing and toInt gives 0.
    if (status <= 0 || replyRefused(reply))
        co_return KeyTestResult{false, replyErrorText(reply)};
    if (status >= 200 && status < 300)
        co_return KeyTestResult{true, {}};
    const QString message = errorMessageOf(collectedBody(reply));
    co_return KeyTestResult{false, message.isEmpty() ? QStringLiteral("Invalid key") : message};
}

QCoro::Task<KeyTestResult> testClaudeKey(QString key)
{
    evidence::ClaudeCallOptions options;
    options.apiKey = key.trimmed();
    options.messages = {store::AiMessage{QStringLiteral("user"), QStringLiteral("Say ok.")}};
    options.system = QStringLiteral("You are a test.");
    options.model = QStringLiteral("claude-haiku-4-5");
    options.maxTokens = 10;
    KeyTestResult result;
    try {
        QCoro::Task<QString> calling = evidence::callClaude(std::move(options));
        const QString reply = co_await calling;
        // A call that returns without throwing still fails the test when its text is blank.
        if (reply.trimmed().isEmpty())
            result.error = QStringLiteral("Empty response — key may be invalid.");
        else
            result.ok = true;
    } catch (...) {
        result.error = errorText(std::current_exception(), QStringLiteral("Could not reach the Anthropic API."));
    }
    co_return result;
}

} // namespace bc::settings
