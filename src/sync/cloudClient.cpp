/*
 * Speaks HTTP to the cloud project's table, sign-in, storage and function addresses and holds the
 * sign-in session. send makes a single exchange; request adds the token refresh and one retry
 * after a 401, and the table, storage and function calls are built on it, with throwIfError
 * turning refusals into exceptions. Calls that obtain a session go through tokenRequest, which
 * uses send directly so that a refresh cannot wait on itself. The coroutines of a client share
 * session_, which may be replaced or cleared during any co_await, so it has to be checked again
 * after each wait.
 */
#include "sync/cloudClient.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/network.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

namespace bc::sync {

namespace {

constexpr int kTransferTimeoutMs = 10 * 60 * 1000;
// A token with a minute or less to live is renewed before a request, so that it does not run out
// on the way.
constexpr qint64 kRefreshMarginMs = 60 * 1000;

// Encodes segment by segment so that the slashes stay separators: "a b/c" becomes "a%20b/c", while
// encoding the whole key would turn the slash into %2F.
QString encodeKey(const QString &key)
{
    QStringList parts;
    for (const QString &seg : key.split(QLatin1Char('/')))
        parts << QString::fromLatin1(QUrl::toPercentEncoding(seg));
    return parts.join(QLatin1Char('/'));
}

QString queryValue(const QString &v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); }

// Anything but an object or array gives no bytes, and send then adds no JSON content type.
QByteArray jsonBytes(const QJsonValue &v)
{
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    return {};
}

} // namespace

// Gives the reason why a test build may not start with these settings, or an empty string when
// there is none. Other builds are not checked, and an empty productionUrl skips the comparison.
QString checkCloudProject(bool testBuild, const QString &url, const QString &anonKey, const QString &productionUrl)
{
    if (!testBuild)
        return {};
    if (url.isEmpty())
        return QStringLiteral("This test build names no cloud project: set the cloud project address (cloud_url).");
    if (anonKey.isEmpty())
        return QStringLiteral("This test build names no cloud key: set the cloud public key (cloud_anon_key).");
    if (!productionUrl.isEmpty() && originOf(QUrl(url)) == originOf(QUrl(productionUrl)))
        return QStringLiteral("This test build must not use the production cloud project.");
    return {};
}

CloudUser CloudUser::fromJson(const QJsonObject &o)
{
    CloudUser u;
    u.id = o.value(QStringLiteral("id")).toString();
    u.email = o.value(QStringLiteral("email")).toString();
    u.created_at = o.value(QStringLiteral("created_at")).toString();
    u.last_sign_in_at = o.value(QStringLiteral("last_sign_in_at")).toString();
    u.user_metadata = o.value(QStringLiteral("user_metadata")).toObject();
    return u;
}

QJsonObject CloudUser::toJson() const
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("email"), email},
            {QStringLiteral("created_at"), created_at},
            {QStringLiteral("last_sign_in_at"), last_sign_in_at},
            {QStringLiteral("user_metadata"), user_metadata}};
}

// Both tokens are required, since a session without a refresh token could not be renewed. The user
// may come out empty here; callers that need an id check it themselves.
std::optional<CloudSession> CloudSession::fromJson(const QJsonObject &o)
{
    CloudSession s;
    s.access_token = o.value(QStringLiteral("access_token")).toString();
    s.refresh_token = o.value(QStringLiteral("refresh_token")).toString();
    if (s.access_token.isEmpty() || s.refresh_token.isEmpty())
        return std::nullopt;
    s.token_type = o.value(QStringLiteral("token_type")).toString(QStringLiteral("bearer"));
    s.expires_in = o.value(QStringLiteral("expires_in")).toInteger();
    s.expires_at = o.value(QStringLiteral("expires_at")).toInteger();
    // expires_at is in seconds, the clock in milliseconds: at 1,700,000,000,000 ms an expires_in
    // of 3600 gives 1,700,003,600. With neither value present the session counts as expired now,
    // and the next request with autoRefresh renews it.
    if (s.expires_at == 0)
        s.expires_at = bc::clock().nowMs() / 1000 + s.expires_in;
    s.user = CloudUser::fromJson(o.value(QStringLiteral("user")).toObject());
    return s;
}

QJsonObject CloudSession::toJson() const
{
    return {{QStringLiteral("access_token"), access_token}, {QStringLiteral("refresh_token"), refresh_token},
            {QStringLiteral("token_type"), token_type},     {QStringLiteral("expires_in"), expires_in},
            {QStringLiteral("expires_at"), expires_at},     {QStringLiteral("user"), user.toJson()}};
}

// The first header of that name wins, in whatever case it was sent; a missing one reads as empty.
QByteArray CloudResponse::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

// An empty body or one that is not JSON gives null, on which toObject() and toArray() yield empty
// values, so callers can chain them without a check.
QJsonValue CloudResponse::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isArray())
        return doc.array();
    if (doc.isObject())
        return doc.object();
    return {};
}

qint64 CloudResponse::contentRangeTotal() const
{
    const QByteArray cr = header("content-range");
    const int slash = cr.indexOf('/');
    if (slash < 0)
        return -1;
    bool ok = false;
    const qint64 n = cr.mid(slash + 1).toLongLong(&ok);
    return ok ? n : -1;
}

// Refuses an empty segment, which covers the empty key, "a//b" and a slash at either end, and the
// segments "." and "..", which a URL path would resolve to another place. Dots inside a name, as
// in "a.b", pass.
void requireStorageKey(const QString &key)
{
    const QStringList segments = key.split(QLatin1Char('/'));
    for (const QString &seg : segments)
        if (seg.isEmpty() || seg == QLatin1String(".") || seg == QLatin1String(".."))
            throw Error(QStringLiteral("Not a storage key: %1").arg(key), QStringLiteral("invalid_key"));
}

// Reads the differing error bodies of the cloud's services into one Error. A body that is not JSON
// has no fields, so a 502 with an HTML page gives "The cloud answered 502" and an empty code.
void throwIfError(const CloudResponse &r)
{
    if (r.status >= 200 && r.status <= 299)
        return;
    const QJsonObject o = r.json().toObject();
    // The order of the keys is their priority: the first one holding a non-empty string or a
    // number wins.
    auto text = [&o](std::initializer_list<const char *> keys) {
        for (const char *k : keys) {
            const QJsonValue v = o.value(QLatin1String(k));
            if (v.isString() && !v.toString().isEmpty())
                return v.toString();
            if (v.isDouble())
                return QString::number(v.toInteger());
        }
        return QString();
    };
    QString message = text({"message", "msg", "error_description"});
    // Table errors carry their code in "code"; auth errors carry the HTTP status there (a number)
    // and the code in "error_code"; storage and function errors use "error".
    QString code = o.value(QLatin1String("code")).isString() ? text({"code"}) : QString();
    // For {"code":400,"error_code":"x"} the numeric code was passed over above, and "x" is found
    // here. The number serves as code only when neither of the other two keys has a value.
    if (code.isEmpty())
        code = text({"error_code", "error", "code"});
    if (message.isEmpty())
        message = code.isEmpty() ? QStringLiteral("The cloud answered %1").arg(r.status) : code;
    throw Error(message, code, r.status, text({"details"}), text({"hint"}));
}

CloudClient::CloudClient(QString url, QString anonKey, Options options, QObject *parent)
    : QObject(parent), url_(std::move(url)), anonKey_(std::move(anonKey)), options_(options)
{
    // The paths added later begin with a slash, so one left here would be doubled.
    while (url_.endsWith(QLatin1Char('/')))
        url_.chop(1);
}

// Built from the first label of the host: abc.example gives "sb-abc-auth-token". Another project
// therefore has another key, and sessions already stored are found only while this form stays the
// same.
QString CloudClient::storageKey() const
{
    const QString host = QUrl(url_).host();
    return QStringLiteral("sb-%1-auth-token").arg(host.section(QLatin1Char('.'), 0, 0));
}

void CloudClient::setSessionStore(SessionStore store) { store_ = std::move(store); }

// Needs setSessionStore first; without a load function it does nothing. It sets session_ directly,
// so what was read is not written back, and it signals even when no usable session was found.
void CloudClient::restoreSession()
{
    if (!options_.persistSession || !store_.load)
        return;
    session_ = CloudSession::fromJson(store_.load(storageKey()));
    emit sessionChanged();
}

// Memory and store are both up to date before the signal, so a listener finds the new state in
// either.
void CloudClient::setSession(std::optional<CloudSession> s)
{
    session_ = std::move(s);
    persist();
    emit sessionChanged();
}

// Ending the session removes the stored copy as well; otherwise the next restoreSession would
// bring it back.
void CloudClient::persist()
{
    if (!options_.persistSession)
        return;
    if (session_ && store_.save)
        store_.save(storageKey(), session_->toJson());
    else if (!session_ && store_.remove)
        store_.remove(storageKey());
}

// Only a GET for an object's own bytes gets the object limit. The answers under the sign path are
// not object contents and fall under the ordinary reply limit, like all other calls.
qint64 cloudReplyLimit(const QByteArray &method, const QString &pathAndQuery)
{
    const bool objectRead = method == "GET" && pathAndQuery.startsWith(QLatin1String("/storage/v1/object/")) &&
                            !pathAndQuery.startsWith(QLatin1String("/storage/v1/object/sign/"));
    return objectRead ? kMaxCloudObjectBytes : kMaxCloudReplyBytes;
}

// One exchange without refresh or retry. An HTTP refusal comes back as a response, because request
// must see a 401 and throwIfError needs the body; exceptions are for a missing project, an
// oversized answer and a cloud that could not be reached.
QCoro::Task<CloudResponse> CloudClient::send(QByteArray method, QString pathAndQuery, QByteArray body,
                                             QList<QPair<QByteArray, QByteArray>> headers, bool withSession)
{
    if (url_.isEmpty())
        throw Error(QStringLiteral("No cloud project is configured."), QStringLiteral("NO_CLOUD"));
    // The path is already percent-encoded, so it is parsed as encoded text; encoding it again
    // would turn %20 into %2520.
    QNetworkRequest req(QUrl::fromEncoded((url_ + pathAndQuery).toUtf8(), QUrl::StrictMode));
    req.setTransferTimeout(kTransferTimeoutMs);
    req.setRawHeader("apikey", anonKey_.toUtf8());
    // Without a session, or when the caller wants none, the public key stands in as bearer.
    const QString bearer = withSession && session_ ? session_->access_token : anonKey_;
    req.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    if (options_.restClientHeader && pathAndQuery.contains(QLatin1String("/rest/v1/")))
        req.setRawHeader("x-brcr-client", QByteArray("desktop/") + APP_VERSION);
    bool hasType = false;
    for (const auto &h : headers) {
        // The caller's headers come after the ones set above and replace those of the same name.
        req.setRawHeader(h.first, h.second);
        hasType |= h.first.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    if (!body.isEmpty() && !hasType)
        req.setRawHeader("Content-Type", "application/json");

    // HEAD goes through head(): a custom verb would wait for a body that never comes.
    std::unique_ptr<QNetworkReply> reply(method == "HEAD" ? sharedNetwork().head(req)
                                                          : sharedNetwork().sendCustomRequest(req, method, body));
    const qint64 limit = cloudReplyLimit(method, pathAndQuery);
    collectReplyBody(reply.get(), limit);
    auto replyAwaiter = qCoro(reply.get());
    QCoro::Task<bool> finished = replyAwaiter.waitForFinished(std::chrono::milliseconds(kTransferTimeoutMs + 1000));
    co_await finished;
    // Tested before the status, since an oversized reply may well carry a valid one such as 200.
    if (replyTooLarge(reply.get()))
        throw Error(QStringLiteral("The cloud's answer was larger than %1 and was not read.").arg(replyLimitText(limit)),
                    QStringLiteral("REPLY_TOO_LARGE"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || replyRefused(reply.get()))
        throw Error(QStringLiteral("Could not reach the cloud: %1").arg(replyErrorText(reply.get())), QStringLiteral("NETWORK"));
    CloudResponse r;
    r.status = status.toInt();
    r.body = collectedBody(reply.get());
    r.headers = reply->rawHeaderPairs();
    co_return r;
}

QCoro::Task<void> CloudClient::refreshIfDue()
{
    if (!session_ || !options_.autoRefresh)
        co_return;
    // expires_at is scaled to milliseconds first. With 61 s left nothing happens; with 60 s or
    // less the token is renewed.
    if (session_->expires_at * 1000 - bc::clock().nowMs() > kRefreshMarginMs)
        co_return;
    QCoro::Task<CloudSession> refreshing = refreshSession();
    co_await refreshing;
}

// Sends with a fresh token and repeats at most once: a second 401 goes back to the caller as it
// is. A refresh that fails throws from here, in place of the response. The repeat sends the same
// method, body and headers again.
QCoro::Task<CloudResponse> CloudClient::request(QByteArray method, QString pathAndQuery, QByteArray body,
                                                QList<QPair<QByteArray, QByteArray>> headers)
{
    QCoro::Task<void> due = refreshIfDue();
    co_await due;
    // Remembered before the wait, because another request may replace the session meanwhile; the
    // comparison after a 401 tells whether the refused token is still the current one.
    const QString sentToken = session_ ? session_->access_token : QString();
    QCoro::Task<CloudResponse> sending = send(method, pathAndQuery, body, headers, true);
    CloudResponse r = co_await sending;
    if (r.status == 401 && session_ && options_.autoRefresh) {
        // Requests that met the same refused token share one refresh: when another one has
        // replaced the token meanwhile, only retry.
        if (session_->access_token == sentToken) {
            QCoro::Task<CloudSession> refreshing = refreshSession();
            co_await refreshing;
        }
        // The session may have ended during the waits; the first 401 is then the answer.
        if (session_) {
            QCoro::Task<CloudResponse> resending = send(method, pathAndQuery, body, headers, true);
            r = co_await resending;
        }
    }
    co_return r;
}

// Unlike request, this throws on any status outside 200 to 299, so a returned response is a
// success.
QCoro::Task<CloudResponse> CloudClient::rest(QByteArray method, RestQuery query, QJsonValue body, RestOptions opts)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!opts.prefer.isEmpty())
        headers.append(qMakePair(QByteArray("Prefer"), opts.prefer.join(QLatin1Char(',')).toUtf8()));
    // PostgREST then answers with a bare object and refuses when the result is not exactly one
    // row, which surfaces here as an Error. select reads arrays and would get an empty one from
    // such an answer.
    if (opts.single)
        headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/vnd.pgrst.object+json")));
    QCoro::Task<CloudResponse> requesting = request(method, query.pathAndQuery(), jsonBytes(body), headers);
    CloudResponse r = co_await requesting;
    throwIfError(r);
    co_return r;
}

QCoro::Task<QJsonArray> CloudClient::select(RestQuery query)
{
    QCoro::Task<CloudResponse> selecting = rest("GET", std::move(query));
    const CloudResponse r = co_await selecting;
    co_return r.json().toArray();
}

QCoro::Task<QJsonValue> CloudClient::rpc(QString function, QJsonObject args)
{
    // The name goes into the path unencoded, so anything but a plain identifier is stopped before
    // a request is made.
    if (!isPlainIdentifier(function))
        throw Error(QStringLiteral("Not a function name: %1").arg(function));
    QCoro::Task<CloudResponse> calling = request("POST", QStringLiteral("/rest/v1/rpc/") + function, jsonBytes(args));
    CloudResponse r = co_await calling;
    throwIfError(r);
    co_return r.json();
}

// Shared by the password sign-in, the refresh and the code exchange. It sends with the public key,
// as the access token may be missing or expired, and avoids request, whose refreshIfDue would wait
// for the very refresh this call is part of. The new session is stored and signalled before it
// returns; on failure the old one stays untouched here.
QCoro::Task<CloudSession> CloudClient::tokenRequest(QString grantType, QJsonObject body)
{
    QCoro::Task<CloudResponse> sending =
        send("POST", QStringLiteral("/auth/v1/token?grant_type=") + queryValue(grantType), jsonBytes(body), {}, false);
    CloudResponse r = co_await sending;
    throwIfError(r);
    auto s = CloudSession::fromJson(r.json().toObject());
    if (!s)
        throw Error(QStringLiteral("The cloud answered without a session."));
    setSession(*s);
    co_return *s;
}

QCoro::Task<CloudSession> CloudClient::signInWithPassword(QString email, QString password)
{
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    QCoro::Task<CloudSession> signingIn = tokenRequest(QStringLiteral("password"), body);
    CloudSession s = co_await signingIn;
    co_return s;
}

// Runs one refresh at a time. The first caller does the work and publishes its outcome through
// refreshing_; those arriving meanwhile wait for that and get the same session, or a NO_SESSION
// error.
QCoro::Task<CloudSession> CloudClient::refreshSession()
{
    if (refreshing_) {
        // Another request is refreshing already: wait for it rather than spending the token twice.
        const bool ok = co_await *refreshing_;
        if (!ok || !session_)
            throw Error(QStringLiteral("The session could not be refreshed."), QStringLiteral("NO_SESSION"));
        // A copy: co_return of a member lvalue would move out of it.
        co_return CloudSession(*session_);
    }
    if (!session_)
        throw Error(QStringLiteral("Not signed in."), QStringLiteral("NO_SESSION"));
    QPromise<bool> promise;
    // Set before the first co_await, so a coroutine that runs during the wait finds the refresh
    // under way.
    refreshing_ = promise.future();
    promise.start();
    try {
        QJsonObject body;
        body.insert(QStringLiteral("refresh_token"), session_->refresh_token);
        QCoro::Task<CloudSession> refreshing = tokenRequest(QStringLiteral("refresh_token"), body);
        CloudSession s = co_await refreshing;
        // tokenRequest has already stored the new session, so the waiters woken by this find it in
        // session_.
        promise.addResult(true);
        promise.finish();
        refreshing_.reset();
        co_return s;
    } catch (const Error &e) {
        // The waiters must be released on failure too, or they would wait forever; clearing
        // refreshing_ lets a later call try again.
        promise.addResult(false);
        promise.finish();
        refreshing_.reset();
        // A refused refresh token ends the session on this device.
        if (e.status() >= 400 && e.status() < 500)
            setSession(std::nullopt);
        // The first caller gets the original error, with its status and code.
        throw;
    }
}

// codeVerifier must be the one whose challenge went into authorizeUrl, since the server compares
// the two.
QCoro::Task<CloudSession> CloudClient::exchangeCodeForSession(QString authCode, QString codeVerifier)
{
    QJsonObject body;
    body.insert(QStringLiteral("auth_code"), authCode);
    body.insert(QStringLiteral("code_verifier"), codeVerifier);
    QCoro::Task<CloudSession> exchanging = tokenRequest(QStringLiteral("pkce"), body);
    CloudSession s = co_await exchanging;
    co_return s;
}

QCoro::Task<void> CloudClient::signOut()
{
    if (session_) {
        try {
            // Uses send rather than request, so an expired token is not renewed just to be
            // revoked. The answer's status is not looked at: whatever the server says, the session
            // ends below.
            QCoro::Task<CloudResponse> loggingOut = send("POST", QStringLiteral("/auth/v1/logout?scope=local"), {}, {}, true);
            co_await loggingOut;
        } catch (const Error &) {
            // Offline: the session still ends on this device.
        }
    }
    setSession(std::nullopt);
}

// Asks the server instead of reading session_->user, and leaves the stored session unchanged.
QCoro::Task<CloudUser> CloudClient::getUser()
{
    QCoro::Task<CloudResponse> requesting = request("GET", QStringLiteral("/auth/v1/user"));
    CloudResponse r = co_await requesting;
    throwIfError(r);
    co_return CloudUser::fromJson(r.json().toObject());
}

QCoro::Task<void> CloudClient::resetPasswordForEmail(QString email, QString redirectTo)
{
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    // The redirect address is encoded because a "?" or "&" in it would otherwise break up this
    // query. No session is used, as the person asking is not able to sign in.
    QCoro::Task<CloudResponse> sending =
        send("POST", QStringLiteral("/auth/v1/recover?redirect_to=") + queryValue(redirectTo), jsonBytes(body), {}, false);
    CloudResponse r = co_await sending;
    throwIfError(r);
}

QCoro::Task<void> CloudClient::resendSignup(QString email, QString redirectTo)
{
    QJsonObject body;
    body.insert(QStringLiteral("type"), QStringLiteral("signup"));
    body.insert(QStringLiteral("email"), email);
    QCoro::Task<CloudResponse> sending =
        send("POST", QStringLiteral("/auth/v1/resend?redirect_to=") + queryValue(redirectTo), jsonBytes(body), {}, false);
    CloudResponse r = co_await sending;
    throwIfError(r);
}

// Only builds the address, nothing is sent. The values must go in through one arg call: encoded
// text contains sequences such as %2F, which a second, chained arg would take for a placeholder.
QString CloudClient::authorizeUrl(const QString &provider, const QString &redirectTo, const QString &codeChallenge) const
{
    return url_ + QStringLiteral("/auth/v1/authorize?provider=%1&redirect_to=%2&code_challenge=%3&code_challenge_method=s256")
                      .arg(queryValue(provider), queryValue(redirectTo), queryValue(codeChallenge));
}

QCoro::Task<void> CloudClient::upload(QString key, QByteArray bytes, QString contentType, bool upsert)
{
    requireStorageKey(key);
    QList<QPair<QByteArray, QByteArray>> headers;
    // With "false" the storage refuses a key that already exists, and that reaches the caller as
    // an Error.
    headers.append(qMakePair(QByteArray("x-upsert"), QByteArray(upsert ? "true" : "false")));
    // Being set here, it keeps send from labelling the bytes as JSON.
    headers.append(qMakePair(QByteArray("content-type"), contentType.toUtf8()));
    headers.append(qMakePair(QByteArray("cache-control"), QByteArray("max-age=3600")));
    QCoro::Task<CloudResponse> uploading = request(
        "POST", QStringLiteral("/storage/v1/object/%1/%2").arg(QLatin1String(kMediaBucket), encodeKey(key)), bytes, headers);
    CloudResponse r = co_await uploading;
    throwIfError(r);
}

QCoro::Task<QString> CloudClient::createSignedUrl(QString key, int expiresIn)
{
    requireStorageKey(key);
    QJsonObject body;
    body.insert(QStringLiteral("expiresIn"), expiresIn);
    QCoro::Task<CloudResponse> signing = request(
        "POST", QStringLiteral("/storage/v1/object/sign/%1/%2").arg(QLatin1String(kMediaBucket), encodeKey(key)),
        jsonBytes(body));
    CloudResponse r = co_await signing;
    throwIfError(r);
    // The address comes back relative to the storage root and starting with a slash, hence the
    // prefix added below.
    const QString signedUrl = r.json().toObject().value(QStringLiteral("signedURL")).toString();
    if (signedUrl.isEmpty())
        throw Error(QStringLiteral("The cloud gave no signed address."));
    co_return url_ + QStringLiteral("/storage/v1") + signedUrl;
}

QCoro::Task<QByteArray> CloudClient::download(QString key)
{
    requireStorageKey(key);
    // A GET on this path falls under the object limit in cloudReplyLimit; the whole content is
    // held in memory.
    QCoro::Task<CloudResponse> downloading = request(
        "GET", QStringLiteral("/storage/v1/object/%1/%2").arg(QLatin1String(kMediaBucket), encodeKey(key)));
    CloudResponse r = co_await downloading;
    throwIfError(r);
    co_return r.body;
}

QCoro::Task<QJsonArray> CloudClient::remove(QStringList keys)
{
    // All keys are checked before the single request, so one bad key means that nothing is
    // deleted.
    for (const QString &key : keys)
        requireStorageKey(key);
    QJsonObject body;
    body.insert(QStringLiteral("prefixes"), QJsonArray::fromStringList(keys));
    QCoro::Task<CloudResponse> removing =
        request("DELETE", QStringLiteral("/storage/v1/object/%1").arg(QLatin1String(kMediaBucket)), jsonBytes(body));
    CloudResponse r = co_await removing;
    throwIfError(r);
    co_return r.json().toArray();
}

QCoro::Task<void> CloudClient::copy(QString sourceKey, QString destinationKey)
{
    requireStorageKey(sourceKey);
    requireStorageKey(destinationKey);
    QJsonObject body;
    // The keys travel in the JSON body and are therefore not percent-encoded as they are in
    // upload. Source and destination lie in the same bucket.
    body.insert(QStringLiteral("bucketId"), QLatin1String(kMediaBucket));
    body.insert(QStringLiteral("sourceKey"), sourceKey);
    body.insert(QStringLiteral("destinationKey"), destinationKey);
    QCoro::Task<CloudResponse> copying = request("POST", QStringLiteral("/storage/v1/object/copy"), jsonBytes(body));
    CloudResponse r = co_await copying;
    throwIfError(r);
}

QCoro::Task<QJsonObject> CloudClient::invokeFunction(QString name, QJsonObject body)
{
    static const QRegularExpression nameRe(QStringLiteral("^[a-z0-9-]+$"));
    // The name is put into the path as it is, so only lower-case letters, digits and hyphens may
    // pass.
    if (!nameRe.match(name).hasMatch())
        throw Error(QStringLiteral("Not a function name: %1").arg(name));
    QCoro::Task<CloudResponse> invoking = request("POST", QStringLiteral("/functions/v1/") + name, jsonBytes(body));
    CloudResponse r = co_await invoking;
    throwIfError(r);
    const QJsonObject o = r.json().toObject();
    // A function may report a failure in the body of a successful answer, so the mere presence of
    // "error" throws. {"error":"limit"} gives "limit" as both message and code; an error that is
    // not a string, with no message beside it, gives "Unknown error" and an empty code.
    if (o.contains(QStringLiteral("error"))) {
        const QString code = o.value(QStringLiteral("error")).toString();
        const QString msg = o.value(QStringLiteral("message")).toString(code);
        throw Error(msg.isEmpty() ? QStringLiteral("Unknown error") : msg, code, r.status);
    }
    co_return o;
}

// The 32 bytes from the system's random source are filled as eight 32-bit words. Without padding
// they make 43 base64url characters, the shortest verifier PKCE allows.
QString createCodeVerifier()
{
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(raw.data()),
                                         reinterpret_cast<quint32 *>(raw.data() + raw.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Hashes the verifier's text, not the bytes it was made from, as the s256 method named in
// authorizeUrl requires. Padding is left off, or the server's comparison would fail.
QString codeChallengeFor(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Created at the first call, so the configuration must be in place by then; later changes to it
// have no effect here. It is never deleted and so stays usable until the process ends.
CloudClient &cloudClient()
{
    static CloudClient *c = new CloudClient(config(cfg::cloudUrl), config(cfg::cloudAnonKey), {true, true, true});
    return *c;
}

// A separate client with every option off: a session it obtains stays in its own memory, is never
// persisted or renewed automatically, and leaves the one in cloudClient() alone.
CloudClient &resetMailClient()
{
    static CloudClient *c = new CloudClient(config(cfg::cloudUrl), config(cfg::cloudAnonKey), {false, false, false});
    return *c;
}

} // namespace bc::sync
