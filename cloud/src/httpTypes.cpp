/*
 * Connects raw HTTP messages with the services: lookups in a parsed request, builders for replies,
 * decoding of queries and body lengths, and the check of who is calling. Request lookups compare
 * header names exactly and so rely on HttpRequest holding them in lower case. identifyCaller reads
 * its two headers through them, passes the token to verifyJwt and then asks the shared
 * endedSessions about the session. A refusal is returned as a value with an error text.
 */
#include "httpTypes.h"

#include "jwt.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

namespace bc::cloud {

QByteArray HttpRequest::header(const QByteArray &lowerName) const
{
    for (const auto &h : headers)
        if (h.first == lowerName)
            return h.second;
    return {};
}

QList<QByteArray> HttpRequest::headerAll(const QByteArray &lowerName) const
{
    QList<QByteArray> out;
    for (const auto &h : headers)
        if (h.first == lowerName)
            out.append(h.second);
    return out;
}

// The first of repeated keys wins. A missing key and an empty value both give an empty string;
// hasQuery tells them apart.
QString HttpRequest::queryValue(const QString &key) const
{
    for (const auto &q : query)
        if (q.first == key)
            return q.second;
    return {};
}

bool HttpRequest::hasQuery(const QString &key) const
{
    for (const auto &q : query)
        if (q.first == key)
            return true;
    return false;
}

void HttpReply::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Replaces the first entry whose name matches in any case and keeps that entry's spelling, so
    // a later Content-Type does not add a second one.
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    headers.append({name, value});
}

HttpReply jsonReply(int status, const QJsonValue &value)
{
    QByteArray body;
    // Only objects and arrays are written out; a bare string, number or boolean is answered as
    // null.
    if (value.isObject())
        body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        body = "null";
    return rawJsonReply(status, body);
}

HttpReply rawJsonReply(int status, const QByteArray &json)
{
    HttpReply r;
    r.status = status;
    r.body = json;
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

HttpReply emptyReply(int status)
{
    HttpReply r;
    r.status = status;
    return r;
}

HttpReply redirectReply(int status, const QString &location)
{
    HttpReply r;
    r.status = status;
    r.setHeader("Location", location.toUtf8());
    return r;
}

QString percentDecode(const QByteArray &raw, bool plusIsSpace)
{
    QByteArray s = raw;
    // Must come before percent-decoding, or an encoded plus would turn into a blank too: "a+b%2Bc"
    // has to give "a b+c".
    if (plusIsSpace)
        s.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(s));
}

QList<QPair<QString, QString>> parseQueryString(const QByteArray &raw)
{
    QList<QPair<QString, QString>> out;
    // Splitting comes before decoding, so an encoded & or = stays inside its key or value.
    for (const QByteArray &part : raw.split('&')) {
        if (part.isEmpty())
            continue;
        // Only the first = separates: "a=b=c" gives key "a" with value "b=c", and "flag" alone
        // gives an empty value.
        const int eq = part.indexOf('=');
        const QByteArray k = eq < 0 ? part : part.left(eq);
        const QByteArray v = eq < 0 ? QByteArray() : part.mid(eq + 1);
        out.append({percentDecode(k, true), percentDecode(v, true)});
    }
    return out;
}

std::optional<qint64> announcedLength(const HttpRequest &req)
{
    std::optional<qint64> length;
    for (const QByteArray &header : req.headerAll("content-length")) {
        // Repeated equal values ("5, 5" or two headers of 5) are one length; anything else is not.
        for (const QByteArray &item : header.split(',')) {
            const QByteArray digits = item.trimmed();
            // Eighteen digits always fit in a qint64, so the conversion below cannot overflow. An
            // empty item, as in "5,", makes the whole length invalid.
            if (digits.isEmpty() || digits.size() > 18) return std::nullopt;
            for (char c : digits)
                if (c < '0' || c > '9') return std::nullopt;
            const qint64 value = digits.toLongLong();
            // Compared as numbers, so "5" and "05" agree.
            if (length && *length != value) return std::nullopt;
            length = value;
        }
    }
    return length.value_or(0);
}

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }
qint64 nowMillis() { return QDateTime::currentMSecsSinceEpoch(); }

bool tokenSessionEnded(const CloudConfig &cfg, const QJsonObject &claims)
{
    return cfg.endedSessions && cfg.endedSessions->isEnded(claims.value(QLatin1String("session_id")).toString());
}

CallerCheck identifyCaller(const HttpRequest &req, const CloudConfig &cfg, qint64 nowSecs)
{
    CallerCheck r;
    const QByteArray apikey = req.header("apikey");
    // The empty key is refused on its own, because secureEquals would find it equal to an anonKey
    // that was left empty.
    if (apikey.isEmpty() || !secureEquals(apikey, cfg.anonKey)) {
        r.badApiKey = true;
        r.error = apikey.isEmpty() ? QStringLiteral("No API key found in request") : QStringLiteral("Invalid API key");
        return r;
    }
    const QByteArray auth = req.header("authorization");
    QByteArray token;
    // The scheme is matched in any case. Another scheme leaves the token empty, which the next
    // step treats as no session.
    if (auth.size() > 7 && auth.left(7).toLower() == "bearer ")
        token = auth.mid(7).trimmed();
    // The anon key is also accepted as bearer token and stands for a caller without a session; it
    // is compared as plain text before any JWT check.
    if (token.isEmpty() || secureEquals(token, cfg.anonKey)) {
        r.ok = true;
        return r;
    }
    const JwtCheck jwt = verifyJwt(token, cfg.jwtSecret, nowSecs);
    if (!jwt.ok) {
        r.error = jwt.error;
        return r;
    }
    const QString role = jwt.claims.value(QLatin1String("role")).toString();
    // A validly signed anon token is accepted, but its claims are not passed on.
    if (role == QLatin1String("anon")) {
        r.ok = true;
        return r;
    }
    if (role != QLatin1String("authenticated") || jwt.claims.value(QLatin1String("sub")).toString().isEmpty()) {
        r.error = QStringLiteral("JWT role not accepted");
        return r;
    }
    // Asked only after the signature and expiry checks, so the session_id comes from verified
    // claims.
    if (tokenSessionEnded(cfg, jwt.claims)) {
        r.sessionEnded = true;
        r.error = QStringLiteral("JWT session has ended");
        return r;
    }
    // The caller is filled in only here; each earlier return leaves the default anon caller in
    // place.
    r.ok = true;
    r.caller.role = role;
    r.caller.sub = jwt.claims.value(QLatin1String("sub")).toString();
    r.caller.email = jwt.claims.value(QLatin1String("email")).toString();
    r.caller.sessionId = jwt.claims.value(QLatin1String("session_id")).toString();
    r.caller.claims = jwt.claims;
    return r;
}

bool headerValueIsClean(const QByteArray &value)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20 and get UTF-8 text refused. A tab is refused as well.
    return std::none_of(value.begin(), value.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

} // namespace bc::cloud
