// Accounts and sessions under /auth/v1: sign-up, password, refresh-token (rotating) and PKCE
// grants, the test identity-provider page, confirmation and recovery mail, verify links,
// logout and the user record. Passwords are argon2id hashes; tokens are stored as SHA-256.
#pragma once

#include "httpTypes.h"

#include <optional>

#include <QHash>

namespace bc::cloud {

class PgTransaction;
class SignInGuard;

class PgConn;

class AuthService {
public:
    AuthService(PgConn &db, const CloudConfig &cfg, SignInGuard &guard) : m_db(db), m_cfg(cfg), m_guard(guard) {}
    // subPath follows /auth/v1/.
    HttpReply handle(const HttpRequest &req, const QString &subPath);
    // Creates a confirmed account directly (seeding); answers the user id or an error text.
    QString createConfirmedUser(const QString &email, const QString &password, const QJsonObject &metadata, QString *err);

private:
    HttpReply signup(const HttpRequest &req);
    HttpReply token(const HttpRequest &req);
    HttpReply passwordGrant(const HttpRequest &req, const QJsonObject &body);
    HttpReply refreshGrant(const QJsonObject &body);
    HttpReply pkceGrant(const QJsonObject &body);
    HttpReply authorize(const HttpRequest &req);
    HttpReply callback(const HttpRequest &req);
    HttpReply recover(const HttpRequest &req);
    HttpReply resend(const HttpRequest &req);
    HttpReply verify(const HttpRequest &req);
    HttpReply logout(const HttpRequest &req);
    HttpReply user(const HttpRequest &req);
    HttpReply updateUser(const HttpRequest &req);

    // Opens a session for the user inside tx and answers the session JSON (or empty on failure).
    QJsonObject newSession(PgTransaction &tx, const QString &userId);
    // newSession in a transaction of its own.
    QJsonObject newSession(const QString &userId);
    QString hashPassword(const QString &password);
    bool checkPassword(const QString &hash, const QString &password);
    // The rate-limit answer when the address had a mail of this kind within the interval.
    std::optional<HttpReply> mailRateLimited(const QString &kind, const QString &email);
    QJsonObject sessionFor(const QString &userId, const QString &sessionId, const QByteArray &refreshToken);
    QJsonObject userJson(const QString &userId);
    QString safeRedirect(const QString &requested) const;
    QString issueOneTimeToken(const QString &userId, const QString &kind);
    // Writes the confirmation ("signup") or password-reset ("recovery") mail with its one-time link.
    void mailVerifyLink(const QString &email, const QString &token, const QString &kind, const QString &requestedRedirect);

    PgConn &m_db;
    const CloudConfig &m_cfg;
    SignInGuard &m_guard;
};

HttpReply authError(int status, const QString &errorCode, const QString &msg);

} // namespace bc::cloud
