#include "commands.h"

#include "core/config.h"

#include <QFile>
#include <QFutureWatcher>
#include <QHash>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc::host {

namespace {

QString argError(const QString &key, const QString &command, const QString &reason)
{
    return QStringLiteral("invalid args `%1` for command `%2`: %3").arg(key, command, reason);
}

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
        if (d < 0 || d > 4294967295.0)
            return QStringLiteral("invalid value: %1, expected u32").arg(describeJson(v));
        out.max_tokens = quint32(d);
        return {};
    }
    }
    return {};
}

const char *const kFields[] = {"api_key", "messages", "system", "model", "max_tokens"};

} // namespace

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
        for (int i = 0; i < 3; ++i)
            if (!present[i])
                return QStringLiteral("missing field `%1`").arg(QLatin1String(kFields[i]));
        return req;
    }
    if (value.isArray()) {
        const QJsonArray arr = value.toArray();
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
    const char *reason = reasons.value(code, nullptr);
    return QString::number(code) + QLatin1Char(' ') +
           (reason ? QString::fromLatin1(reason) : QStringLiteral("<unknown status code>"));
}

QCoro::Task<CommandResult> callClaude(ClaudeRequest req)
{
    // A header value may not carry control characters; refuse before anything is sent.
    for (QChar c : req.api_key)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0xff)
            co_return CommandResult::failure(QStringLiteral("Request failed: the API key is not a valid header value"));

    QUrl url(config(cfg::anthropicUrl));
    url.setPath(url.path().chopped(url.path().endsWith(QLatin1Char('/')) ? 1 : 0) + QStringLiteral("/v1/messages"));
    QNetworkRequest request(url);
    request.setRawHeader("x-api-key", req.api_key.toLatin1());
    request.setRawHeader("anthropic-version", "2023-06-01");
    request.setRawHeader("content-type", "application/json");
    request.setTransferTimeout(kClaudeTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // A fresh client per call: no connection is shared between calls.
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.post(request, claudeRequestBody(req)));
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(kClaudeTimeoutMs + 1000));
    if (!reply->isFinished())
        reply->abort();

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid())
        co_return CommandResult::failure(QStringLiteral("Request failed: ") + reply->errorString());

    const QByteArray raw = reply->readAll();
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &perr);
    if (perr.error != QJsonParseError::NoError)
        co_return CommandResult::failure(QStringLiteral("Failed to parse response: %1 at offset %2")
                                             .arg(perr.errorString())
                                             .arg(perr.offset));

    const int status = statusAttr.toInt();
    const QJsonObject obj = doc.object();
    if (status >= 200 && status <= 299) {
        QString text;
        const QJsonValue content = obj.value(QStringLiteral("content"));
        if (content.isArray() && !content.toArray().isEmpty()) {
            const QJsonValue t = content.toArray().at(0).toObject().value(QStringLiteral("text"));
            if (t.isString())
                text = t.toString();
        }
        co_return CommandResult::success(QJsonObject{{QStringLiteral("content"), text}});
    }
    const QJsonValue msg = obj.value(QStringLiteral("error")).toObject().value(QStringLiteral("message"));
    co_return CommandResult::failure(QStringLiteral("API error %1: %2")
                                         .arg(statusWithReason(status),
                                              msg.isString() ? msg.toString() : QStringLiteral("Unknown error")));
}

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
    if (!S_ISREG(st.st_mode))
        return CommandResult::failure(QStringLiteral("Folders cannot be dropped — drop the files inside it."));
    auto tooBig = [](qint64 size) {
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
    bytes.resize(qsizetype(std::min<qint64>(st.st_size, kDroppedFileLimit) + 1));
    qint64 total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > kDroppedFileLimit)
                break;
            bytes.resize(std::min<qint64>(kDroppedFileLimit + 1, total * 2 + 4096));
        }
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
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
    bytes.resize(total);
    return CommandResult::successBytes(bytes);
}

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
        co_return co_await QtConcurrent::run([path] { return readDroppedFile(path); });
    }
    if (name == QLatin1String("call_claude")) {
        const QString key = QStringLiteral("request");
        if (!args.contains(key))
            co_return CommandResult::failure(missingKey(key, name));
        auto parsed = readClaudeRequest(args.value(key));
        if (auto *err = std::get_if<QString>(&parsed))
            co_return CommandResult::failure(argError(key, name, *err));
        co_return co_await callClaude(std::get<ClaudeRequest>(std::move(parsed)));
    }
    co_return CommandResult::failure(QStringLiteral("Command %1 not found").arg(name));
}

} // namespace bc::host
