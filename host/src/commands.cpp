/*
 * Runs the commands the interface calls by name: reading a dropped file and sending one request to
 * the Claude API. routeCommand checks the arguments, then gives the file to a pool thread or the
 * parsed request to callClaude. Bad arguments, file errors, network errors and API errors come
 * back as a failed CommandResult with a text. A Claude request passes through readClaudeRequest,
 * claudeRequestBody and a body that can be sent once, and its reply is reduced to a single text.
 */
#include "commands.h"

#include "core/config.h"

#include <QFile>
#include <QFutureWatcher>
#include <QHash>
#include <QJsonDocument>
#include "core/network.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc::host {

namespace {

QString argError(const QString &key, const QString &command, const QString &reason)
{
    // The three-argument form of arg fills all places in one pass, so a "%1" inside a key or
    // reason is not taken for a place.
    return QStringLiteral("invalid args `%1` for command `%2`: %3").arg(key, command, reason);
}

// For path and read_dropped_file the text reads: invalid args `path` for command
// `read_dropped_file`: command read_dropped_file missing required key path.
QString missingKey(const QString &key, const QString &command)
{
    return argError(key, command, QStringLiteral("command %1 missing required key %2").arg(command, key));
}

QString invalidType(const QJsonValue &v, const QString &expected)
{
    return QStringLiteral("invalid type: %1, expected %2").arg(describeJson(v), expected);
}

bool isIntegral(double d) { return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.3e18; }

// Reads one field; returns an error text or empty.
QString readField(int index, const QJsonValue &v, ClaudeRequest &out)
{
    // The index is the field's place in kFields and in the array form of the request, so this
    // switch, that table and the counts in readClaudeRequest have to change together.
    switch (index) {
    case 0:
        if (!v.isString())
            return invalidType(v, QStringLiteral("a string"));
        out.api_key = v.toString();
        return {};
    case 1:
        if (!v.isArray())
            return invalidType(v, QStringLiteral("a sequence"));
        out.messages = v.toArray();
        return {};
    case 2:
        if (!v.isString())
            return invalidType(v, QStringLiteral("a string"));
        out.system = v.toString();
        return {};
    case 3:
        if (!v.isString())
            return invalidType(v, QStringLiteral("a string"));
        out.model = v.toString();
        return {};
    case 4: {
        if (!v.isDouble() || !isIntegral(v.toDouble()))
            return invalidType(v, QStringLiteral("u32"));
        const double d = v.toDouble();
        // The range is tested before the cast, as converting a double outside it is undefined.
        // 4096 passes, -1 and 4294967296 are refused here, and 4096.5 was already refused as the
        // wrong type.
        if (d < 0 || d > 4294967295.0)
            return QStringLiteral("invalid value: %1, expected u32").arg(describeJson(v));
        out.max_tokens = quint32(d);
        return {};
    }
    }
    return {};
}

const char *const kFields[] = {"api_key", "messages", "system", "model", "max_tokens"};

// A request body that can be read once only. The HTTP client sends a request again when the
// connection closes before the reply; with a body it cannot rewind, it fails instead, so a POST
// never reaches the API twice.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
    // Being sequential rules out seeking, and the failing reset below rules out starting over;
    // together they keep the body from being sent a second time.
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    // The base class counts bytes it has buffered but not yet handed to the reader. readData has
    // already moved pos_ past those, so leaving them out would make the count too small.
    qint64 bytesAvailable() const override { return bytes_.size() - pos_ + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // With 10 bytes left and a maxSize of 4, successive calls give 4, 4, 2 and then 0.
        const qint64 n = std::min<qint64>(maxSize, bytes_.size() - pos_);
        std::memcpy(data, bytes_.constData() + pos_, size_t(n));
        pos_ += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 pos_ = 0;
};

// The parsed reply: a JSON document, or a JSON value that is not a document (a bare string, number,
// boolean or null), which carries no message. Empty when the body is not JSON; error tells why.
std::optional<QJsonObject> parseReply(const QByteArray &raw, QString *error)
{
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &perr);
    if (perr.error == QJsonParseError::NoError)
        return doc.object(); // an array gives an empty object: no content, no message
    QJsonParseError scalarErr{};
    // QJsonDocument takes only an object or array at the top level, so a bare value is tried again
    // in brackets: null becomes [null], one element. The size test refuses an empty body, which
    // becomes [], and "1,2", which becomes two elements. The error passed on is the first parse's,
    // whose offset counts in the body as received.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + raw + "]", &scalarErr);
    if (scalarErr.error == QJsonParseError::NoError && wrapped.array().size() == 1)
        return QJsonObject{};
    *error = QStringLiteral("%1 at offset %2").arg(perr.errorString()).arg(perr.offset);
    return std::nullopt;
}

} // namespace

// Words a value for an error text: 5 gives integer `5`, 2.5 gives floating point `2.5`. A string
// is quoted whole, while arrays and objects are named by kind only.
QString describeJson(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("boolean `%1`").arg(v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (isIntegral(d))
            return QStringLiteral("integer `%1`").arg(qint64(d));
        return QStringLiteral("floating point `%1`").arg(d);
    }
    case QJsonValue::String:
        return QStringLiteral("string \"%1\"").arg(v.toString());
    case QJsonValue::Array:
        return QStringLiteral("sequence");
    case QJsonValue::Object:
        return QStringLiteral("map");
    }
    return QStringLiteral("null");
}

// Takes an object with named fields or an array with the fields in order, and returns the request
// or the text of the first error. QJsonObject iterates in key order, so of several bad fields the
// one that sorts first is reported. Unknown keys are ignored.
std::variant<ClaudeRequest, QString> readClaudeRequest(const QJsonValue &value)
{
    ClaudeRequest req;
    if (value.isObject()) {
        const QJsonObject obj = value.toObject();
        bool present[5] = {};
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            for (int i = 0; i < 5; ++i) {
                if (it.key() == QLatin1String(kFields[i])) {
                    if (QString e = readField(i, it.value(), req); !e.isEmpty())
                        return e;
                    present[i] = true;
                }
            }
        }
        // Only api_key, messages and system are required; without model or max_tokens the request
        // keeps the values it was created with.
        for (int i = 0; i < 3; ++i)
            if (!present[i])
                return QStringLiteral("missing field `%1`").arg(QLatin1String(kFields[i]));
        return req;
    }
    if (value.isArray()) {
        const QJsonArray arr = value.toArray();
        // Three to five elements are accepted, the last two being model and max_tokens; a place
        // cannot be skipped, so giving max_tokens means giving model too.
        if (arr.size() < 3)
            return QStringLiteral("invalid length %1, expected struct ClaudeRequest with 5 elements").arg(arr.size());
        if (arr.size() > 5)
            return QStringLiteral("invalid length %1, expected fewer elements in array").arg(arr.size());
        for (int i = 0; i < arr.size(); ++i)
            if (QString e = readField(i, arr.at(i), req); !e.isEmpty())
                return e;
        return req;
    }
    return invalidType(value, QStringLiteral("struct ClaudeRequest"));
}

// The API key is left out of the body, since postToClaude sends it as a header.
QByteArray claudeRequestBody(const ClaudeRequest &req)
{
    // QJsonObject keeps its keys sorted, which is exactly the order wanted here.
    QJsonObject body{{QStringLiteral("max_tokens"), qint64(req.max_tokens)},
                     {QStringLiteral("messages"), req.messages},
                     {QStringLiteral("model"), req.model},
                     {QStringLiteral("system"), req.system}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QString statusWithReason(int code)
{
    static const QHash<int, const char *> reasons = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // The number is kept even without a known reason: 429 gives "429 Too Many Requests", 299 gives
    // "299 <unknown status code>".
    const char *reason = reasons.value(code, nullptr);
    return QString::number(code) + QLatin1Char(' ') +
           (reason ? QString::fromLatin1(reason) : QStringLiteral("<unknown status code>"));
}

namespace {

// The call itself; callClaude only starts it (the coroutine holds this file's own types, so it stays
// file-local).
QCoro::Task<CommandResult> postToClaude(ClaudeRequest req)
{
    // A header value may not carry control characters; refuse before anything is sent.
    for (QChar c : req.api_key)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0xff)
            co_return CommandResult::failure(QStringLiteral("Request failed: the API key is not a valid header value"));

    QUrl url(config(cfg::anthropicUrl));
    // One trailing slash is cut so that it does not double: a base path of "/" gives
    // "/v1/messages", and "/proxy" gives "/proxy/v1/messages".
    url.setPath(url.path().chopped(url.path().endsWith(QLatin1Char('/')) ? 1 : 0) + QStringLiteral("/v1/messages"));
    QNetworkRequest request(url);
    // The conversion loses nothing, because the loop above has refused characters beyond 0xff.
    request.setRawHeader("x-api-key", req.api_key.toLatin1());
    request.setRawHeader("anthropic-version", "2023-06-01");
    request.setRawHeader("content-type", "application/json");
    request.setTransferTimeout(kClaudeTimeoutMs);
    // Redirects are not followed: a 3xx reply is reduced like any other non-2xx status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // With buffering, Qt would first copy a sequential body into memory and could rewind that
    // copy, which would defeat OneShotBody.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);

    // A fresh client per call: no connection is shared between calls. It keeps to the allow-list.
    AllowListNetworkManager nam;
    OneShotBody body(claudeRequestBody(req));
    // An unbuffered sequential body has no size Qt can find out by itself, so the length must be
    // set before the post.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.bytesAvailable());
    // Declared after nam and body and therefore destroyed before them, while both still exist for
    // it to use.
    std::unique_ptr<QNetworkReply> reply(nam.post(request, &body));
    collectReplyBody(reply.get(), kMaxClaudeReplyBytes);
    auto replyAwaiter = qCoro(reply.get());
    // The transfer timeout restarts whenever bytes move; this wait bounds the whole call. A silent
    // connection therefore ends by the former, and a reply that keeps trickling in ends here, a
    // second later than the timeout's length.
    QCoro::Task<bool> finished = replyAwaiter.waitForFinished(std::chrono::milliseconds(kClaudeTimeoutMs + 1000));
    co_await finished;
    // When the wait ran out the reply is still running; it has to be ended before its state is
    // read.
    if (!reply->isFinished())
        reply->abort();

    // Comes before the other checks, since a reply cut off at the limit could otherwise be
    // reported as a network or JSON error.
    if (replyTooLarge(reply.get()))
        co_return CommandResult::failure(QStringLiteral("Request failed: the answer was larger than %1 and was not read")
                                             .arg(replyLimitText(kMaxClaudeReplyBytes)));
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer came. An error status does not stop here, because its body
    // may hold the API's own message.
    if (!statusAttr.isValid()) {
        // Qt reports this error when it would have to send the body again and cannot rewind it.
        if (reply->error() == QNetworkReply::ContentReSendError)
            co_return CommandResult::failure(
                QStringLiteral("Request failed: the connection closed before the reply (the request was not sent again)"));
        co_return CommandResult::failure(QStringLiteral("Request failed: ") + replyErrorText(reply.get()));
    }

    QString parseError;
    // Parsed before the status is looked at, so a 502 with an HTML page ends as a parse failure,
    // not as an API error.
    const std::optional<QJsonObject> parsed = parseReply(collectedBody(reply.get()), &parseError);
    if (!parsed)
        co_return CommandResult::failure(QStringLiteral("Failed to parse response: ") + parseError);

    const int status = statusAttr.toInt();
    const QJsonObject &obj = *parsed;
    if (status >= 200 && status <= 299) {
        QString text;
        const QJsonValue content = obj.value(QStringLiteral("content"));
        // Only the first content block is read. A success whose first block has no text gives an
        // empty string, not a failure.
        if (content.isArray() && !content.toArray().isEmpty()) {
            const QJsonValue t = content.toArray().at(0).toObject().value(QStringLiteral("text"));
            if (t.isString())
                text = t.toString();
        }
        co_return CommandResult::success(QJsonObject{{QStringLiteral("content"), text}});
    }
    // toObject gives an empty object for a missing or differently typed value, so a reply of
    // another shape ends as "Unknown error". Status 400 with the message "x" gives "API error 400
    // Bad Request: x".
    const QJsonValue msg = obj.value(QStringLiteral("error")).toObject().value(QStringLiteral("message"));
    co_return CommandResult::failure(QStringLiteral("API error %1: %2")
                                         .arg(statusWithReason(status),
                                              msg.isString() ? msg.toString() : QStringLiteral("Unknown error")));
}

} // namespace

QCoro::Task<CommandResult> callClaude(ClaudeRequest req)
{
    return postToClaude(std::move(req));
}

// Blocks while it reads, which is why routeCommand runs it on a pool thread. The size is checked
// twice, from stat before opening and from the bytes really read, as the file may change in
// between.
CommandResult readDroppedFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    auto couldNotRead = [](int err) {
        return CommandResult::failure(QStringLiteral("Could not read that file: %1 (os error %2)")
                                          .arg(QString::fromLocal8Bit(std::strerror(err)))
                                          .arg(err));
    };
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return couldNotRead(errno);
    // stat follows links, so a link to a regular file passes. Pipes and devices are refused along
    // with folders, before an open that could block.
    if (!S_ISREG(st.st_mode))
        return CommandResult::failure(QStringLiteral("Folders cannot be dropped — drop the files inside it."));
    auto tooBig = [](qint64 size) {
        // Whole megabytes, rounded down, so a file barely over the limit may show the same number
        // twice.
        return CommandResult::failure(QStringLiteral("That file is %1 MB, over the %2 MB limit.")
                                          .arg(size / 1048576)
                                          .arg(kDroppedFileLimit / 1048576));
    };
    if (st.st_size > kDroppedFileLimit)
        return tooBig(st.st_size);

    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return couldNotRead(errno);
    // Read at most one byte past the limit, so a file that grew since the check is still refused.
    QByteArray bytes;
    // The spare byte lets the end of the file show without growing the buffer: 1000 bytes get a
    // buffer of 1001, and once they are read the next read asks for one byte and gets 0.
    bytes.resize(qsizetype(std::min<qint64>(st.st_size, kDroppedFileLimit) + 1));
    qint64 total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > kDroppedFileLimit)
                break;
            // A full buffer means there is more than stat reported. It doubles plus 4096, capped
            // at one byte past the limit: a file reported as empty starts with 1 byte and then
            // grows to 4098.
            bytes.resize(std::min<qint64>(kDroppedFileLimit + 1, total * 2 + 4096));
        }
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR)
                continue;
            // Kept first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return couldNotRead(err);
        }
        if (n == 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total > kDroppedFileLimit)
        return tooBig(total);
    // Cuts off the unused end of the buffer, which would otherwise be returned as part of the
    // file.
    bytes.resize(total);
    return CommandResult::successBytes(bytes);
}

// The arguments are taken by value because the coroutine can outlive the caller's expression, and
// references into it would dangle across a co_await.
QCoro::Task<CommandResult> routeCommand(QString name, QJsonObject args)
{
    if (name == QLatin1String("read_dropped_file")) {
        const QString key = QStringLiteral("path");
        if (!args.contains(key))
            co_return CommandResult::failure(missingKey(key, name));
        const QJsonValue v = args.value(key);
        if (!v.isString())
            co_return CommandResult::failure(argError(key, name, invalidType(v, QStringLiteral("a string"))));
        const QString path = v.toString();
        // Named, never awaited as temporaries: GCC 12 destroys such temporaries twice.
        QFuture<CommandResult> reading = QtConcurrent::run([path] { return readDroppedFile(path); });
        // Suspends until the pool thread is done, so the calling thread is not blocked by the
        // disk.
        CommandResult result = co_await reading;
        co_return result;
    }
    if (name == QLatin1String("call_claude")) {
        const QString key = QStringLiteral("request");
        if (!args.contains(key))
            co_return CommandResult::failure(missingKey(key, name));
        auto parsed = readClaudeRequest(args.value(key));
        if (auto *err = std::get_if<QString>(&parsed))
            co_return CommandResult::failure(argError(key, name, *err));
        // Reached only when parsed holds a request; with the error text in it, std::get would
        // throw.
        QCoro::Task<CommandResult> calling = callClaude(std::get<ClaudeRequest>(std::move(parsed)));
        CommandResult result = co_await calling;
        co_return result;
    }
    co_return CommandResult::failure(QStringLiteral("Command %1 not found").arg(name));
}

} // namespace bc::host
