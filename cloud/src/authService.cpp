/*
 * Answers the account requests: sign-up, sign-in by password, refresh token or one-time code,
 * mailed links, log-out and the user record. handle() picks the method from sub-path and HTTP
 * method. New sign-ins end in newSession(), which stores a session row and the hash of a refresh
 * token and has sessionFor() sign the access token; refreshGrant() keeps the session and swaps the
 * token. A provider sign-in runs through authorize(), callback() and pkceGrant() in that order,
 * joined by one auth.flow_state row, and a mailed link runs from issueOneTimeToken() through
 * mailVerifyLink() to verify(). Ended sessions are reported to m_cfg.endedSessions only once their
 * deletion has succeeded.
 */
#include "authService.h"

#include "emailAddress.h"
#include "jwt.h"
#include "mailSink.h"
#include "pgConn.h"
#include "signInGuard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>
#include <sodium.h>

namespace bc::cloud {

namespace {

// A body that is not JSON, or is an array, gives an empty object, so callers see absent fields and
// not a parse error.
QJsonObject bodyObject(const HttpRequest &req)
{
    return QJsonDocument::fromJson(req.body).object();
}

// The libsodium string holds the salt and the cost settings beside the hash, so nothing more has
// to be stored to check it later. Empty when hashing fails, for example for want of memory.
QString hashPasswordNow(const QString &password)
{
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, pw.constData(), size_t(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return QString::fromLatin1(out);
}

// Salt and cost are read back from the stored string, so hashes made with other cost settings
// still verify. An empty hash matches no password.
bool checkPasswordNow(const QString &hash, const QString &password)
{
    const QByteArray h = hash.toLatin1();
    const QByteArray pw = password.toUtf8();
    return !h.isEmpty() && crypto_pwhash_str_verify(h.constData(), pw.constData(), size_t(pw.size())) == 0;
}

// The answer that refuses an address: always for control characters, and for its shape where the
// path needs a well-formed one.
std::optional<HttpReply> emailRefusal(const EmailAddress &e, bool shapeMatters)
{
    if (e.problem == EmailAddress::Problem::ControlCharacter)
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Unable to validate email address: invalid characters"));
    if (shapeMatters && e.problem == EmailAddress::Problem::Format)
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Unable to validate email address: invalid format"));
    return std::nullopt;
}

// Shared by user() and updateUser(), whether the end of the session shows in the token check or in
// the auth.sessions lookup.
HttpReply sessionNotFound()
{
    return authError(403, QStringLiteral("session_not_found"), QStringLiteral("Session from session_id claim in JWT does not exist"));
}

// Reads column 0, so the query must return the id first. No rows give an empty list.
QStringList idsOf(const PgResult &r)
{
    QStringList ids;
    for (int i = 0; i < r.rows(); ++i) ids.append(r.text(i, 0));
    return ids;
}

// A missing or non-string email is passed on as empty text and left to normaliseEmail() to judge.
EmailAddress bodyEmail(const QJsonObject &body, bool strictFormat)
{
    return normaliseEmail(body.value(QLatin1String("email")).toString(), strictFormat);
}

// Replaces whatever fragment the url had. Browsers do not send the fragment to the server, so the
// tokens verify() puts there stay out of the request for the target page.
QString withFragment(const QString &url, const QUrlQuery &fragment)
{
    QUrl u(url);
    // The text is percent-encoded already, which is the form StrictMode expects.
    u.setFragment(fragment.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    return u.toString(QUrl::FullyEncoded);
}

QString htmlEscape(const QString &s) { return s.toHtmlEscaped(); }

} // namespace

// The status goes out twice, as the HTTP status and as the code field. Clients tell the cases
// apart by error_code, so those strings are part of the interface.
HttpReply authError(int status, const QString &errorCode, const QString &msg)
{
    return jsonReply(status, QJsonObject{{QStringLiteral("code"), status},
                                         {QStringLiteral("error_code"), errorCode},
                                         {QStringLiteral("msg"), msg}});
}

// The order of the tests matters: the browser paths come before the key check, the rest after it.
// A POST to verify, for example, matches nothing here, needs the key like any other request and
// then ends in the 404.
HttpReply AuthService::handle(const HttpRequest &req, const QString &subPath)
{
    // Pages and links opened in a browser carry no key.
    if (subPath == QLatin1String("verify") && req.method == "GET") return verify(req);
    if (subPath == QLatin1String("authorize") && req.method == "GET") return authorize(req);
    // Matched for every method, since callback() takes its fields from a POST body or else from
    // the query.
    if (subPath == QLatin1String("callback")) return callback(req);

    // The empty header is refused before the comparison, so it cannot match a configured key that
    // is empty too.
    const QByteArray apikey = req.header("apikey");
    if (apikey.isEmpty() || !secureEquals(apikey, m_cfg.anonKey))
        return jsonReply(401, QJsonObject{{QStringLiteral("message"), apikey.isEmpty() ? QStringLiteral("No API key found in request") : QStringLiteral("Invalid API key")}});
    if (subPath == QLatin1String("signup") && req.method == "POST") return signup(req);
    if (subPath == QLatin1String("token") && req.method == "POST") return token(req);
    if (subPath == QLatin1String("recover") && req.method == "POST") return recover(req);
    if (subPath == QLatin1String("resend") && req.method == "POST") return resend(req);
    if (subPath == QLatin1String("logout") && req.method == "POST") return logout(req);
    if (subPath == QLatin1String("user") && req.method == "GET") return user(req);
    if (subPath == QLatin1String("user") && req.method == "PUT") return updateUser(req);
    // A known path with the wrong method ends here as well, as 404.
    return authError(404, QStringLiteral("not_found"), QStringLiteral("Not found"));
}

// PostgreSQL builds the whole object as one text value, so dates and jsonb columns arrive in its
// own JSON form. Only the columns named here leave the database; the password hash is not among
// them. An empty object means the query failed or there is no such user, and callers test for
// that.
QJsonObject AuthService::userJson(const QString &userId)
{
    PgResult r = m_db.exec(QStringLiteral(
        "SELECT json_build_object('id', id, 'aud', 'authenticated', 'role', 'authenticated', 'email', email, "
        "'email_confirmed_at', email_confirmed_at, 'confirmed_at', email_confirmed_at, 'last_sign_in_at', last_sign_in_at, "
        "'app_metadata', raw_app_meta_data, 'user_metadata', raw_user_meta_data, 'identities', '[]'::json, "
        "'created_at', created_at, 'updated_at', updated_at)::text FROM auth.users WHERE id = $1::uuid"),
        {userId.toUtf8()});
    if (!r.ok() || r.rows() != 1) return {};
    return QJsonDocument::fromJson(r.value(0, 0)).object();
}

// Builds the reply for a session whose rows the caller has already written; it stores nothing
// itself. Empty when the user record cannot be read, which callers must treat as a failure.
QJsonObject AuthService::sessionFor(const QString &userId, const QString &sessionId, const QByteArray &refreshToken)
{
    const QJsonObject user = userJson(userId);
    if (user.isEmpty()) return {};
    const qint64 now = nowSeconds();
    // With now = 1000 and jwtExpirySecs = 3600, exp and expires_at are 4600 and expires_in is
    // 3600.
    const qint64 exp = now + m_cfg.jwtExpirySecs;
    // The claims are a snapshot of the user record: a later change of metadata shows in the next
    // token signed, not in those already handed out.
    QJsonObject claims{{QStringLiteral("aud"), QStringLiteral("authenticated")},
                       {QStringLiteral("exp"), exp},
                       {QStringLiteral("iat"), now},
                       {QStringLiteral("sub"), userId},
                       {QStringLiteral("email"), user.value(QLatin1String("email"))},
                       {QStringLiteral("role"), QStringLiteral("authenticated")},
                       {QStringLiteral("session_id"), sessionId},
                       {QStringLiteral("aal"), QStringLiteral("aal1")},
                       {QStringLiteral("app_metadata"), user.value(QLatin1String("app_metadata"))},
                       {QStringLiteral("user_metadata"), user.value(QLatin1String("user_metadata"))},
                       {QStringLiteral("is_anonymous"), false}};
    // The refresh token goes out in the clear here, while the database has only its hash, so it
    // cannot be read back and sent again.
    return QJsonObject{{QStringLiteral("access_token"), QString::fromLatin1(signJwt(claims, m_cfg.jwtSecret))},
                       {QStringLiteral("token_type"), QStringLiteral("bearer")},
                       {QStringLiteral("expires_in"), m_cfg.jwtExpirySecs},
                       {QStringLiteral("expires_at"), exp},
                       {QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)},
                       {QStringLiteral("user"), user}};
}

// Works inside the caller's transaction and does not commit. Each path that returns an empty
// object leaves tx failed, so the caller can rely on commit() alone to learn whether there is a
// session. The session row comes first because both the refresh token row and the access token
// carry its id.
QJsonObject AuthService::newSession(PgTransaction &tx, const QString &userId)
{
    PgResult s = tx.exec(QStringLiteral("INSERT INTO auth.sessions (user_id) VALUES ($1::uuid) RETURNING id::text"), {userId.toUtf8()});
    if (!tx.ok()) return {};
    const QString sessionId = s.text(0, 0);
    const QByteArray refresh = randomUrlToken(24);
    tx.exec(QStringLiteral("INSERT INTO auth.refresh_tokens (token_hash, session_id, user_id) VALUES ($1, $2::uuid, $3::uuid)"),
            {sha256Hex(refresh), sessionId.toUtf8(), userId.toUtf8()});
    // Done before sessionFor() reads the user, so that last_sign_in_at in the reply is that of
    // this sign-in.
    tx.exec(QStringLiteral("UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1::uuid"), {userId.toUtf8()});
    if (!tx.ok()) return {};
    const QJsonObject session = sessionFor(userId, sessionId, refresh);
    // No statement of tx need have failed here. Without this the caller would commit a session
    // that nobody received.
    if (session.isEmpty()) tx.fail(QStringLiteral("no user record"));
    return session;
}

// For callers with nothing else to store along with the session. The tokens are given out only if
// the commit succeeded; otherwise the result is empty.
QJsonObject AuthService::newSession(const QString &userId)
{
    PgTransaction tx(m_db);
    const QJsonObject session = newSession(tx, userId);
    return tx.commit() ? session : QJsonObject();
}

// Goes through the same m_guard.hashing() as checkPassword(), so the guard sees both kinds of this
// deliberately costly work. Empty when hashing failed.
QString AuthService::hashPassword(const QString &password)
{
    return m_guard.hashing([&] { return hashPasswordNow(password); });
}

// An empty hash stands for "no such account" and gives false after the same work as a real check.
// The dummy is a function static, so it is hashed once, on the first call, and shared by later
// ones.
bool AuthService::checkPassword(const QString &hash, const QString &password)
{
    // An unknown address is checked against a fixed hash, so that it takes as long to refuse
    // as a wrong password and the answer time does not tell which addresses have accounts.
    static const QString dummy = hashPasswordNow(QStringLiteral("no account has this password"));
    return m_guard.hashing([&] {
        const bool known = !hash.isEmpty();
        const bool match = checkPasswordNow(known ? hash : dummy, password);
        // The result of the dummy check is dropped, so even the dummy's own password signs nobody
        // in.
        return known && match;
    });
}

// nullopt means the slot was taken and the mail may go out. The kind is part of the key, so a
// recovery mail and a signup mail to one address do not use up each other's slot.
std::optional<HttpReply> AuthService::mailRateLimited(const QString &kind, const QString &email)
{
    const int wait = m_guard.takeMailSlot(kind + QLatin1Char(':') + email);
    if (wait <= 0) return std::nullopt;
    return authError(429, QStringLiteral("over_email_send_rate_limit"),
                     QStringLiteral("For security purposes, you can only request this after %1 seconds.").arg(wait));
}

// Returns requested unchanged if it equals or extends an allowed prefix, and the site's own
// address otherwise, so callers always get a target they may redirect to and have no error to
// handle. The site is publicUrl when siteUrl is not set.
QString AuthService::safeRedirect(const QString &requested) const
{
    const QString site = m_cfg.siteUrl.isEmpty() ? m_cfg.publicUrl : m_cfg.siteUrl;
    if (requested.isEmpty()) return site;
    const QUrl u(requested);
    // Relative addresses have no scheme and fall back to the site, since the list below holds
    // whole prefixes.
    if (!u.isValid() || u.scheme().isEmpty()) return site;
    QStringList allowed = m_cfg.redirectAllow;
    allowed << site << m_cfg.publicUrl << QStringLiteral("bramblecrest://");
    for (const QString &prefix : allowed) {
        // An unset publicUrl or a blank entry in the list admits nothing.
        if (prefix.isEmpty()) continue;
        // The prefix must end at a path boundary so that http://a.b cannot admit http://a.b.evil.
        if (requested == prefix) return requested;
        const QString withSep = prefix.endsWith(QLatin1Char('/')) ? prefix : prefix + QLatin1Char('/');
        if (requested.startsWith(withSep) || requested.startsWith(prefix + QLatin1Char('?')) || requested.startsWith(prefix + QLatin1Char('#')))
            return requested;
    }
    return site;
}

// The redirect is checked before it goes into the mail, and verify() checks it again, because by
// then it comes back as a plain query parameter.
void AuthService::mailVerifyLink(const QString &email, const QString &token, const QString &kind,
                                 const QString &requestedRedirect)
{
    const QString redirect = safeRedirect(requestedRedirect);
    // The redirect is percent-encoded so that a & or ? in it stays inside redirect_to. All three
    // values go into one arg() call, which fills the markers in a single pass; chained calls could
    // take the %2 of an encoded %2F for a marker.
    const QString link = m_cfg.publicUrl + QStringLiteral("/auth/v1/verify?token=%1&type=%2&redirect_to=%3")
                                               .arg(token, kind, QString::fromUtf8(QUrl::toPercentEncoding(redirect)));
    // Any kind but recovery gets the wording for confirming a sign-up.
    const bool recovery = kind == QLatin1String("recovery");
    writeMail(m_cfg.mailDir, email, kind,
              recovery ? QStringLiteral("Reset your password") : QStringLiteral("Confirm your signup"),
              (recovery ? QStringLiteral("Follow this link to reset the password for your account: %1")
                        : QStringLiteral("Follow this link to confirm your account: %1"))
                  .arg(link),
              link);
}

// Gives back the token in the clear for the mail and stores its hash, which verify() looks up.
// Earlier unused tokens of the same user and kind are marked used first, so only the newest link
// works; other kinds are left alone. Empty when the insert failed.
QString AuthService::issueOneTimeToken(const QString &userId, const QString &kind)
{
    const QByteArray token = randomHex(24);
    m_db.exec(QStringLiteral("UPDATE auth.one_time_tokens SET used_at = now() WHERE user_id = $1::uuid AND kind = $2 AND used_at IS NULL"),
              {userId.toUtf8(), kind.toUtf8()});
    PgResult r = m_db.exec(QStringLiteral("INSERT INTO auth.one_time_tokens (token_hash, user_id, kind) VALUES ($1, $2::uuid, $3)"),
                           {sha256Hex(token), userId.toUtf8(), kind.toUtf8()});
    return r.ok() ? QString::fromLatin1(token) : QString();
}

// Returns the new id, or an empty string with *err set, so err must not be null. It normalises the
// address itself, so an address that signup() has already normalised passes through a second time.
// It opens no transaction; signup() wraps it in one.
QString AuthService::createConfirmedUser(const QString &email, const QString &password, const QJsonObject &metadata, QString *err)
{
    const EmailAddress address = normaliseEmail(email, true);
    if (!address.ok()) {
        *err = QStringLiteral("Unable to validate email address");
        return {};
    }
    const QString hash = hashPassword(password);
    PgResult r = m_db.exec(QStringLiteral(
        "INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data, email_confirmed_at) "
        "VALUES ($1, $2, $3::jsonb, now()) RETURNING id::text"),
        {address.text.toUtf8(), hash.toUtf8(), QJsonDocument(metadata).toJson(QJsonDocument::Compact)});
    if (!r.ok()) {
        *err = r.error().message;
        return {};
    }
    const QString id = r.text(0, 0);
    // full_name wins, then name. Metadata with only a name of Ann gives Ann; with neither the text
    // is empty, and nullif in the insert below stores NULL instead.
    const QString name = metadata.value(QLatin1String("full_name")).toString(metadata.value(QLatin1String("name")).toString());
    // A profile that already exists for this id is left as it is.
    m_db.exec(QStringLiteral("INSERT INTO public.profiles (id, name, role) VALUES ($1, nullif($2, ''), nullif($3, '')) ON CONFLICT (id) DO NOTHING"),
              {id.toUtf8(), name.toUtf8(), metadata.value(QLatin1String("role")).toString().toUtf8()});
    return id;
}

// The cheap checks come first, then the rate limit, then the database and the costly hash. With
// autoconfirm the reply is a session; without it the reply is the bare user record and the session
// has to wait for the mailed link.
HttpReply AuthService::signup(const HttpRequest &req)
{
    const QJsonObject body = bodyObject(req);
    const EmailAddress address = bodyEmail(body, true);
    if (auto refused = emailRefusal(address, true)) return *refused;
    const QString email = address.text;
    const QString password = body.value(QLatin1String("password")).toString();
    const QJsonObject data = body.value(QLatin1String("data")).toObject();
    // size() counts UTF-16 units: abcde has 5 and is refused, abcdef has 6 and passes.
    if (password.size() < 6)
        return authError(422, QStringLiteral("weak_password"), QStringLiteral("Password should be at least 6 characters."));
    // A positive result is the number of seconds to wait. Requests with a bad address or a short
    // password have returned by now and use up no slot.
    if (const int wait = m_guard.takeSignUpSlot(email, req.clientAddress); wait > 0)
        return authError(429, QStringLiteral("over_request_rate_limit"),
                         QStringLiteral("Too many sign-ups. For security purposes, you can only request this after %1 seconds.").arg(wait));
    // Asked before hashing, so a taken address is refused without that cost.
    PgResult existing = m_db.exec(QStringLiteral("SELECT id::text, email_confirmed_at IS NOT NULL FROM auth.users WHERE email = $1"), {email.toUtf8()});
    if (existing.rows() > 0)
        return authError(422, QStringLiteral("user_already_exists"), QStringLiteral("User already registered"));
    // The account, its profile, the first session or the confirmation token stand or fall together.
    PgTransaction tx(m_db);
    QString err;
    // This helper and issueOneTimeToken() write through m_db, on which tx is open, so they must
    // run between here and the commit for their rows to be part of it.
    const QString id = createConfirmedUser(email, password, data, &err);
    if (id.isEmpty()) {
        tx.rollback();
        return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Database error saving new user"));
    }
    if (m_cfg.autoconfirm) {
        const QJsonObject session = newSession(tx, id);
        // newSession() fails tx whenever it returns nothing, so this test also covers an empty
        // session.
        if (!tx.commit()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Database error saving new user"));
        return jsonReply(200, session);
    }
    // The helper above stores the account as confirmed. Taking that back before the commit means
    // no other connection ever sees it confirmed.
    tx.exec(QStringLiteral("UPDATE auth.users SET email_confirmed_at = NULL WHERE id = $1::uuid"), {id.toUtf8()});
    const QString token = issueOneTimeToken(id, QStringLiteral("signup"));
    // Makes the commit below fail, so that no account is left behind whose owner never got a link.
    if (token.isEmpty()) tx.fail(QStringLiteral("no confirmation token"));
    if (!tx.commit()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Database error saving new user"));
    // Mailed only after the commit, so that no link goes out for an account that was rolled back.
    mailVerifyLink(email, token, QStringLiteral("signup"), req.queryValue(QStringLiteral("redirect_to")));
    return jsonReply(200, userJson(id));
}

// The grant type is read from the query string, and what it needs from the JSON body.
HttpReply AuthService::token(const HttpRequest &req)
{
    const QString grant = req.queryValue(QStringLiteral("grant_type"));
    const QJsonObject body = bodyObject(req);
    if (grant == QLatin1String("password")) return passwordGrant(req, body);
    if (grant == QLatin1String("refresh_token")) return refreshGrant(body);
    if (grant == QLatin1String("pkce")) return pkceGrant(body);
    return authError(400, QStringLiteral("unsupported_grant_type"), QStringLiteral("unsupported_grant_type"));
}

// The lock is tested before the lookup and the hash, so a locked-out caller costs neither. Unknown
// address and wrong password give the same answer and both count as a failure.
HttpReply AuthService::passwordGrant(const HttpRequest &req, const QJsonObject &body)
{
    const EmailAddress address = bodyEmail(body, false);
    // With false, an address of bad shape is still looked up, and if no account has it the answer
    // is that for a wrong password.
    if (auto refused = emailRefusal(address, false)) return *refused;
    const QString email = address.text;
    const QString password = body.value(QLatin1String("password")).toString();
    const QString client = req.clientAddress;
    if (m_guard.locked(email, client))
        return authError(429, QStringLiteral("over_request_rate_limit"), QStringLiteral("Request rate limit reached"));
    PgResult r = m_db.exec(QStringLiteral("SELECT id::text, encrypted_password, email_confirmed_at IS NOT NULL FROM auth.users WHERE email = $1"),
                           {email.toUtf8()});
    // A database failure returns before noteFailure(), so it does not count against the caller.
    if (!r.ok()) return authError(503, QStringLiteral("unexpected_failure"), QStringLiteral("Database unavailable"));
    // Anything but one row leaves the hash empty, which checkPassword() refuses. Past that check r
    // therefore has exactly one row, and the reads of row 0 below rely on it.
    const QString hash = r.rows() == 1 ? r.text(0, 1) : QString();
    if (!checkPassword(hash, password)) {
        m_guard.noteFailure(email, client);
        return authError(400, QStringLiteral("invalid_credentials"), QStringLiteral("Invalid login credentials"));
    }
    // Asked after the password check, so only someone who knows the password learns that the
    // address is unconfirmed. PostgreSQL writes true as t in text form.
    if (r.value(0, 2) != "t")
        return authError(400, QStringLiteral("email_not_confirmed"), QStringLiteral("Email not confirmed"));
    m_guard.noteSuccess(email, client);
    const QJsonObject session = newSession(r.text(0, 0));
    if (session.isEmpty()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not create a session"));
    return jsonReply(200, session);
}

// Rotates the token: the one presented is revoked and a new one issued in the same session. If A
// was exchanged for B and A is presented again, its row is found revoked and the session is
// deleted.
HttpReply AuthService::refreshGrant(const QJsonObject &body)
{
    const QByteArray token = body.value(QLatin1String("refresh_token")).toString().toUtf8();
    if (token.isEmpty())
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("refresh_token required"));
    // Revoking the old token, storing the new one and stamping the session are one change.
    PgTransaction tx(m_db);
    // The row lock makes parallel refreshes with one token take turns. The second waits for the
    // first to commit, then reads revoked as true and takes the reuse branch; without FOR UPDATE
    // both could read false and both get a new token.
    PgResult r = tx.exec(QStringLiteral("SELECT id, session_id::text, user_id::text, revoked FROM auth.refresh_tokens WHERE token_hash = $1 FOR UPDATE"),
                         {sha256Hex(token)});
    if (!tx.ok()) return authError(503, QStringLiteral("unexpected_failure"), QStringLiteral("Database unavailable"));
    if (r.rows() != 1) {
        tx.rollback();
        return authError(400, QStringLiteral("refresh_token_not_found"), QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    }
    const QString sessionId = r.text(0, 1);
    const QString userId = r.text(0, 2);
    if (r.value(0, 3) == "t") {
        // A rotated token came back: someone holds a copy. End the whole session.
        tx.exec(QStringLiteral("DELETE FROM auth.sessions WHERE id = $1::uuid"), {sessionId.toUtf8()});
        // Reported only once the deletion is committed. The client gets the same refusal either
        // way.
        if (tx.commit()) m_cfg.endedSessions->noteEnded({sessionId});
        return authError(400, QStringLiteral("refresh_token_already_used"), QStringLiteral("Invalid Refresh Token: Already Used"));
    }
    const QByteArray next = randomUrlToken(24);
    tx.exec(QStringLiteral("UPDATE auth.refresh_tokens SET revoked = true WHERE id = $1"), {r.value(0, 0)});
    tx.exec(QStringLiteral("INSERT INTO auth.refresh_tokens (token_hash, session_id, user_id) VALUES ($1, $2::uuid, $3::uuid)"),
            {sha256Hex(next), sessionId.toUtf8(), userId.toUtf8()});
    tx.exec(QStringLiteral("UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1::uuid"), {sessionId.toUtf8()});
    // sessionFor() is skipped after a failed statement, and an empty session fails tx in turn. The
    // rollback then leaves the old token unrevoked, so the client can try again with it.
    const QJsonObject session = tx.ok() ? sessionFor(userId, sessionId, next) : QJsonObject();
    if (session.isEmpty()) tx.fail(QStringLiteral("no user record"));
    if (!tx.commit()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not refresh the session"));
    return jsonReply(200, session);
}

// Redeems the code that callback() put into the redirect. The hash of the verifier must equal the
// challenge given to authorize(), which ties the redemption to the client that began the flow.
HttpReply AuthService::pkceGrant(const QJsonObject &body)
{
    const QByteArray code = body.value(QLatin1String("auth_code")).toString().toUtf8();
    const QByteArray verifier = body.value(QLatin1String("code_verifier")).toString().toUtf8();
    if (code.isEmpty() || verifier.isEmpty())
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    // Used by both queries below so that they agree on which codes are open. $1 has to be the
    // code's hash in each of them.
    static const QString live = QStringLiteral(
        "auth_code_hash = $1 AND used_at IS NULL AND user_id IS NOT NULL AND created_at > now() - interval '10 minutes'");
    // Checking the code and marking it used are one statement: of parallel redemptions of one
    // code, the first takes the row and the others find it used once that one commits.
    PgTransaction tx(m_db);
    // A wrong verifier matches no row and so leaves the code unused; the right one can still
    // redeem it.
    PgResult r = tx.exec(QStringLiteral("UPDATE auth.flow_state SET used_at = now() WHERE ") + live +
                             QStringLiteral(" AND code_challenge = $2 RETURNING user_id::text"),
                         {sha256Hex(code), base64UrlEncode(sha256(verifier))});
    if (!tx.ok()) return authError(503, QStringLiteral("unexpected_failure"), QStringLiteral("Database unavailable"));
    if (r.rows() != 1) {
        tx.rollback();
        // Only chooses the error text: the code is still open, so the verifier was wrong, or it is
        // unknown, used or too old.
        PgResult open = m_db.exec(QStringLiteral("SELECT 1 FROM auth.flow_state WHERE ") + live, {sha256Hex(code)});
        if (open.rows() == 1)
            return authError(400, QStringLiteral("bad_code_verifier"), QStringLiteral("code challenge does not match previously saved code verifier"));
        return authError(404, QStringLiteral("flow_state_not_found"), QStringLiteral("invalid flow state, no valid flow state found"));
    }
    // In the same transaction as marking the code used, so if no session can be made the code
    // becomes redeemable again.
    const QJsonObject session = newSession(tx, r.text(0, 0));
    if (!tx.commit()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not create a session"));
    return jsonReply(200, session);
}

// Starts a provider sign-in: stores the challenge and the redirect in a flow row and returns a
// form that posts to callback(), with the id of that row as its hidden state field. Works only
// with testIdentityProvider switched on.
HttpReply AuthService::authorize(const HttpRequest &req)
{
    const QString provider = req.queryValue(QStringLiteral("provider"));
    if (!m_cfg.testIdentityProvider || (provider != QLatin1String("google") && provider != QLatin1String("facebook")))
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Unsupported provider: Provider is not enabled"));
    const QString challenge = req.queryValue(QStringLiteral("code_challenge"));
    const QString method = req.queryValue(QStringLiteral("code_challenge_method")).toLower();
    // A SHA-256 digest has 32 bytes, which make 43 characters in unpadded base64url (256 bits at 6
    // a character), so anything shorter cannot be a whole challenge. The method was lowercased
    // above, so S256 passes too.
    if (challenge.size() < 43 || method != QLatin1String("s256"))
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("PKCE flow requires code_challenge and code_challenge_method s256"));
    // Checked and stored now; callback() uses the stored address and takes none from the form.
    const QString redirect = safeRedirect(req.queryValue(QStringLiteral("redirect_to")));
    PgResult r = m_db.exec(QStringLiteral(
        "INSERT INTO auth.flow_state (provider, code_challenge, code_challenge_method, redirect_to) VALUES ($1, $2, 's256', $3) RETURNING id::text"),
        {provider.toUtf8(), challenge.toUtf8(), redirect.toUtf8()});
    if (!r.ok()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not start the sign-in"));
    const QString page = QStringLiteral(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Test identity provider</title></head><body>"
        "<h1>Sign in with %1 (test provider)</h1>"
        "<form method=\"post\" action=\"/auth/v1/callback\">"
        "<input type=\"hidden\" name=\"state\" value=\"%2\">"
        "<label>E-mail <input name=\"email\" type=\"email\" required></label>"
        "<label>Name <input name=\"name\"></label>"
        "<button type=\"submit\">Continue</button></form></body></html>")
                             .arg(htmlEscape(provider), htmlEscape(r.text(0, 0)));
    HttpReply reply;
    reply.status = 200;
    reply.body = page.toUtf8();
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    return reply;
}

// Completes the flow begun by authorize(): finds or creates the account, attaches it to the flow
// row with the hash of a fresh code, and sends the browser to the stored redirect with that code.
// No session is made yet; that waits for pkceGrant().
HttpReply AuthService::callback(const HttpRequest &req)
{
    const QList<QPair<QString, QString>> form =
        req.method == "POST" ? parseQueryString(req.body) : req.query;
    // The first field of a name wins, and a missing one reads as empty.
    auto field = [&form](const char *k) {
        for (const auto &f : form)
            if (f.first == QLatin1String(k)) return f.second;
        return QString();
    };
    const QString state = field("state");
    const EmailAddress address = normaliseEmail(field("email"), true);
    const QString email = address.text;
    // Text that is not a UUID is refused here; in the query below the cast to uuid would turn it
    // into a database error.
    if (!m_cfg.testIdentityProvider || !address.ok() || QUuid::fromString(state).isNull())
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Invalid sign-in request"));
    // Supplies the provider and redirect and turns away finished or stale flows early. It takes no
    // lock, so the update further down decides who really gets the flow.
    PgResult flow = m_db.exec(QStringLiteral(
        "SELECT provider, redirect_to FROM auth.flow_state WHERE id = $1::uuid AND used_at IS NULL AND user_id IS NULL "
        "AND created_at > now() - interval '10 minutes'"), {state.toUtf8()});
    if (flow.rows() != 1)
        return authError(404, QStringLiteral("flow_state_not_found"), QStringLiteral("invalid flow state, no valid flow state found"));
    const QString provider = flow.text(0, 0);
    QString userId;
    // A new account, its profile and the flow's code are one change.
    PgTransaction tx(m_db);
    PgResult u = tx.exec(QStringLiteral("SELECT id::text FROM auth.users WHERE email = $1"), {email.toUtf8()});
    if (u.rows() == 1) {
        userId = u.text(0, 0);
    } else {
        // Reached only for an e-mail without an account. An existing account keeps its metadata
        // and profile; the name from the form is ignored.
        const QString name = field("name");
        QJsonObject meta{{QStringLiteral("full_name"), name}, {QStringLiteral("name"), name}};
        // The casts on $3 are needed because the jsonb_build functions accept any type, which
        // leaves PostgreSQL nothing to infer the parameter's type from.
        PgResult c = tx.exec(QStringLiteral(
            "INSERT INTO auth.users (email, raw_user_meta_data, raw_app_meta_data, email_confirmed_at) "
            "VALUES ($1, $2::jsonb, jsonb_build_object('provider', $3::text, 'providers', jsonb_build_array($3::text)), now()) RETURNING id::text"),
            {email.toUtf8(), QJsonDocument(meta).toJson(QJsonDocument::Compact), provider.toUtf8()});
        if (!tx.ok()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not create the account"));
        userId = c.text(0, 0);
        tx.exec(QStringLiteral("INSERT INTO public.profiles (id, name) VALUES ($1, nullif($2, '')) ON CONFLICT (id) DO NOTHING"),
                  {userId.toUtf8(), name.toUtf8()});
    }
    const QByteArray code = randomUrlToken(24);
    // Only the first callback of a flow gives it a code.
    PgResult claimed = tx.exec(QStringLiteral("UPDATE auth.flow_state SET user_id = $2::uuid, auth_code_hash = $3 "
                                              "WHERE id = $1::uuid AND user_id IS NULL AND used_at IS NULL"),
                               {state.toUtf8(), userId.toUtf8(), sha256Hex(code)});
    // No affected row means another callback took the flow after the read above. Failing tx also
    // undoes an account created a moment ago.
    if (tx.ok() && claimed.affected() != 1) tx.fail(QStringLiteral("the flow was completed already"));
    if (!tx.commit()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not complete the sign-in"));
    // Other query items of the redirect are kept and an old code is replaced: ?x=1&code=old
    // becomes ?x=1 with the new code after it.
    QUrl target(flow.text(0, 1));
    QUrlQuery q(target);
    q.removeAllQueryItems(QStringLiteral("code"));
    q.addQueryItem(QStringLiteral("code"), QString::fromLatin1(code));
    target.setQuery(q);
    return redirectReply(302, target.toString(QUrl::FullyEncoded));
}

// The mailed link opens a session through verify(), and with that session updateUser() can set a
// new password.
HttpReply AuthService::recover(const HttpRequest &req)
{
    const EmailAddress address = bodyEmail(bodyObject(req), false);
    if (auto refused = emailRefusal(address, true)) return *refused;
    const QString email = address.text;
    // The slot is taken before the account is looked up, so the rate limit answers alike for known
    // and unknown addresses.
    if (auto limited = mailRateLimited(QStringLiteral("recovery"), email)) return *limited;
    PgResult u = m_db.exec(QStringLiteral("SELECT id::text FROM auth.users WHERE email = $1"), {email.toUtf8()});
    if (u.rows() == 1) {
        const QString token = issueOneTimeToken(u.text(0, 0), QStringLiteral("recovery"));
        mailVerifyLink(email, token, QStringLiteral("recovery"), req.queryValue(QStringLiteral("redirect_to")));
    }
    // The same answer whether or not the address has an account.
    return jsonReply(200, QJsonObject{});
}

// Sends a fresh confirmation link, which puts earlier unused ones out of use. Only accounts still
// unconfirmed get one; for a confirmed or unknown address nothing is mailed and the reply is the
// same.
HttpReply AuthService::resend(const HttpRequest &req)
{
    const QJsonObject body = bodyObject(req);
    if (body.value(QLatin1String("type")).toString() != QLatin1String("signup"))
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Unsupported resend type"));
    const EmailAddress address = bodyEmail(body, false);
    if (auto refused = emailRefusal(address, true)) return *refused;
    const QString email = address.text;
    if (auto limited = mailRateLimited(QStringLiteral("signup"), email)) return *limited;
    PgResult u = m_db.exec(QStringLiteral("SELECT id::text FROM auth.users WHERE email = $1 AND email_confirmed_at IS NULL"), {email.toUtf8()});
    if (u.rows() == 1) {
        const QString token = issueOneTimeToken(u.text(0, 0), QStringLiteral("signup"));
        mailVerifyLink(email, token, QStringLiteral("signup"), req.queryValue(QStringLiteral("redirect_to")));
    }
    return jsonReply(200, QJsonObject{});
}

// Opened from a mail by a browser, so success and failure alike are answered by a redirect, with
// the result in the fragment for the target page to read.
HttpReply AuthService::verify(const HttpRequest &req)
{
    const QString type = req.queryValue(QStringLiteral("type"));
    const QByteArray token = req.queryValue(QStringLiteral("token")).toUtf8();
    const QString redirect = safeRedirect(req.queryValue(QStringLiteral("redirect_to")));
    // Using the link, confirming the address and opening the session are one change.
    PgTransaction tx(m_db);
    // Finding the token and marking it used are one statement, so a second click on the link finds
    // no row. The kind must match too: a signup token sent as type=recovery is not accepted.
    PgResult r = tx.exec(QStringLiteral(
        "UPDATE auth.one_time_tokens SET used_at = now() WHERE token_hash = $1 AND kind = $2 AND used_at IS NULL "
        "AND created_at > now() - interval '24 hours' RETURNING user_id::text"),
        {sha256Hex(token), type.toUtf8()});
    QJsonObject s;
    if (tx.ok() && !token.isEmpty() && r.rows() == 1) {
        // coalesce keeps the time of an earlier confirmation. A recovery link leaves the
        // confirmation as it was.
        if (type == QLatin1String("signup"))
            tx.exec(QStringLiteral("UPDATE auth.users SET email_confirmed_at = coalesce(email_confirmed_at, now()) WHERE id = $1::uuid"),
                    {r.value(0, 0)});
        s = newSession(tx, r.text(0, 0));
    } else {
        tx.fail(QStringLiteral("no such link"));
    }
    // One test for every failure: a bad or old link, a database error, or a session that could not
    // be made, for which newSession() fails tx. The rollback also undoes the marking, so in the
    // last case the link can be used again.
    if (!tx.commit()) {
        QUrlQuery f;
        f.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
        f.addQueryItem(QStringLiteral("error_code"), QStringLiteral("otp_expired"));
        f.addQueryItem(QStringLiteral("error_description"), QStringLiteral("Email link is invalid or has expired"));
        return redirectReply(303, withFragment(redirect, f));
    }
    QUrlQuery f;
    f.addQueryItem(QStringLiteral("access_token"), s.value(QLatin1String("access_token")).toString());
    // Qt would print the double 1700000000 as 1.7e+09, so it is turned into an integer first.
    // Seconds since 1970 are far below the size where a double loses whole numbers.
    f.addQueryItem(QStringLiteral("expires_at"), QString::number(qint64(s.value(QLatin1String("expires_at")).toDouble())));
    f.addQueryItem(QStringLiteral("expires_in"), QString::number(m_cfg.jwtExpirySecs));
    f.addQueryItem(QStringLiteral("refresh_token"), s.value(QLatin1String("refresh_token")).toString());
    f.addQueryItem(QStringLiteral("token_type"), QStringLiteral("bearer"));
    f.addQueryItem(QStringLiteral("type"), type);
    return redirectReply(303, withFragment(redirect, f));
}

// The scope global ends every session of the user, others ends all but the caller's, and any other
// value or none ends only the caller's.
HttpReply AuthService::logout(const HttpRequest &req)
{
    const CallerCheck who = identifyCaller(req, m_cfg, nowSeconds());
    if (who.sessionEnded) return emptyReply(204);  // already logged out
    if (!who.ok || !who.caller.isUser())
        return authError(401, QStringLiteral("no_authorization"), QStringLiteral("This endpoint requires a valid Bearer token"));
    const QString scope = req.queryValue(QStringLiteral("scope"));
    // The clauses compare the id as text, so a session id that is not a UUID matches nothing
    // instead of failing the cast.
    const QString which = scope == QLatin1String("global")   ? QString()
                          : scope == QLatin1String("others") ? QStringLiteral(" AND id::text <> $2")
                                                             : QStringLiteral(" AND id::text = $2");
    QList<PgParam> params{who.caller.sub.toUtf8()};
    // PostgreSQL wants exactly as many parameters as the statement names. For global there is no
    // $2, so only the user id is passed.
    if (!which.isEmpty()) params.append(who.caller.sessionId.toUtf8());
    PgResult r = m_db.exec(QStringLiteral("DELETE FROM auth.sessions WHERE user_id = $1::uuid") + which + QStringLiteral(" RETURNING id::text"),
                           params);
    if (!r.ok()) return authError(503, QStringLiteral("unexpected_failure"), QStringLiteral("Database unavailable"));
    // The ids come from the rows really deleted, and are passed on only after the delete
    // succeeded.
    m_cfg.endedSessions->noteEnded(idsOf(r));
    return emptyReply(204);
}

// A signed token stays valid until its exp even if its session row is gone, so the row is looked
// up as well before the record is given out.
HttpReply AuthService::user(const HttpRequest &req)
{
    const CallerCheck who = identifyCaller(req, m_cfg, nowSeconds());
    if (who.sessionEnded) return sessionNotFound();
    // A token can pass the check and still not belong to a user; error may then be empty, and the
    // message says no session.
    if (!who.ok || !who.caller.isUser())
        return authError(401, QStringLiteral("bad_jwt"), QStringLiteral("invalid JWT: %1").arg(who.error.isEmpty() ? QStringLiteral("no session") : who.error));
    PgResult s = m_db.exec(QStringLiteral("SELECT 1 FROM auth.sessions WHERE id::text = $1 AND user_id::text = $2"),
                           {who.caller.sessionId.toUtf8(), who.caller.sub.toUtf8()});
    if (s.rows() != 1) return sessionNotFound();
    const QJsonObject u = userJson(who.caller.sub);
    if (u.isEmpty()) return authError(404, QStringLiteral("user_not_found"), QStringLiteral("User not found"));
    return jsonReply(200, u);
}

// A password and data may come in one request. The password is handled first, in a transaction of
// its own, and if it is refused or cannot be stored the method returns before the metadata is
// touched.
HttpReply AuthService::updateUser(const HttpRequest &req)
{
    const CallerCheck who = identifyCaller(req, m_cfg, nowSeconds());
    if (who.sessionEnded) return sessionNotFound();
    if (!who.ok || !who.caller.isUser())
        return authError(401, QStringLiteral("bad_jwt"), QStringLiteral("invalid JWT: %1").arg(who.error.isEmpty() ? QStringLiteral("no session") : who.error));
    PgResult s = m_db.exec(QStringLiteral("SELECT 1 FROM auth.sessions WHERE id::text = $1 AND user_id::text = $2"),
                           {who.caller.sessionId.toUtf8(), who.caller.sub.toUtf8()});
    if (s.rows() != 1) return sessionNotFound();
    const QJsonObject body = bodyObject(req);
    if (body.contains(QLatin1String("password"))) {
        // A password that is not a string, such as null or a number, reads as empty and is refused
        // by the length test.
        const QString password = body.value(QLatin1String("password")).toString();
        if (password.size() < 6)
            return authError(422, QStringLiteral("weak_password"), QStringLiteral("Password should be at least 6 characters."));
        // Hashed before the transaction opens, so that no rows stay locked during the slow work.
        const QByteArray hash = hashPassword(password).toUtf8();
        // The new password, the end of every other session and of open reset links are one change.
        PgTransaction tx(m_db);
        tx.exec(QStringLiteral("UPDATE auth.users SET encrypted_password = $2, updated_at = now() WHERE id = $1::uuid"),
                {who.caller.sub.toUtf8(), hash});
        tx.exec(QStringLiteral("UPDATE auth.one_time_tokens SET used_at = now() WHERE user_id = $1::uuid AND kind = 'recovery' AND used_at IS NULL"),
                {who.caller.sub.toUtf8()});
        // The caller's own session is spared, so whoever changes the password stays signed in here
        // and is signed out elsewhere.
        PgResult ended = tx.exec(QStringLiteral("DELETE FROM auth.sessions WHERE user_id = $1::uuid AND id::text <> $2 RETURNING id::text"),
                                 {who.caller.sub.toUtf8(), who.caller.sessionId.toUtf8()});
        // Collected now but passed on only after the commit, so no session is reported ended when
        // the change was rolled back.
        const QStringList endedIds = idsOf(ended);
        if (!tx.commit()) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Could not change the password"));
        m_cfg.endedSessions->noteEnded(endedIds);
    }
    // The || operator merges at the top level only: stored {a:1, b:2} with {b:3} gives {a:1, b:3},
    // while a nested object is replaced whole. A null is stored as a value and does not remove the
    // key. Data that is not an object is ignored.
    if (body.value(QLatin1String("data")).isObject())
        m_db.exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now() WHERE id = $1::uuid"),
                  {who.caller.sub.toUtf8(), QJsonDocument(body.value(QLatin1String("data")).toObject()).toJson(QJsonDocument::Compact)});
    // Read afresh, so the reply shows what the database now holds and not what was sent.
    return jsonReply(200, userJson(who.caller.sub));
}

} // namespace bc::cloud
