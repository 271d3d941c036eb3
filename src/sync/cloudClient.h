// The one client of the cloud project (auth, tables, storage, functions) and a narrower second one
// that only sends password-reset mail. Adds the project key and the bearer token to every request,
// the client header to table requests only, refreshes the session ahead of expiry and once after a
// refusal of the token, and turns every error answer into bc::Error with the server's code.
#pragma once

#include "sync/restQuery.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QFuture>
#include <QPromise>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::sync {

inline constexpr const char *APP_VERSION = "1.0.83";
inline constexpr const char *kMediaBucket = "bramblecrest-media";
// The largest answers read from the cloud: a stored object (at most 150 MB is stored), and anything
// else (tables, procedures, functions, sign-in), whose answers the cloud keeps far smaller.
inline constexpr qint64 kMaxCloudObjectBytes = qint64(160) * 1024 * 1024;
inline constexpr qint64 kMaxCloudReplyBytes = qint64(64) * 1024 * 1024;
// The limit for one request's answer: stored objects are read whole, everything else is JSON.
qint64 cloudReplyLimit(const QByteArray &method, const QString &pathAndQuery);

// Checks the project settings: a test build must name its own project with both values, and not
// the production one. Returns the error text, or empty when the settings may be used.
QString checkCloudProject(bool testBuild, const QString &url, const QString &anonKey, const QString &productionUrl);

struct CloudUser {
    QString id;
    QString email;
    QString created_at;
    QString last_sign_in_at;
    QJsonObject user_metadata;
    static CloudUser fromJson(const QJsonObject &o);
    QJsonObject toJson() const;
};

struct CloudSession {
    QString access_token;
    QString refresh_token;
    QString token_type;
    qint64 expires_in = 0;
    qint64 expires_at = 0; // seconds since the epoch
    CloudUser user;
    static std::optional<CloudSession> fromJson(const QJsonObject &o);
    QJsonObject toJson() const;
};

struct CloudResponse {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray &name) const;
    QJsonValue json() const;
    // The total of a count=exact answer ("0-9/42" → 42); -1 when absent.
    qint64 contentRangeTotal() const;
};

struct RestOptions {
    QStringList prefer;   // e.g. "resolution=merge-duplicates", "return=representation", "count=exact"
    bool single = false;  // Accept: application/vnd.pgrst.object+json
};

class CloudClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool persistSession = true;
        bool autoRefresh = true;
        bool restClientHeader = true;
    };
    // Where a persisted session is kept (device storage); load returns an empty object when none.
    struct SessionStore {
        std::function<QJsonObject(const QString &key)> load;
        std::function<void(const QString &key, const QJsonObject &)> save;
        std::function<void(const QString &key)> remove;
    };

    CloudClient(QString url, QString anonKey, Options options, QObject *parent = nullptr);

    const QString &url() const { return url_; }
    bool configured() const { return !url_.isEmpty() && !anonKey_.isEmpty(); }
    // The device-storage key of the persisted session: "sb-<project ref>-auth-token".
    QString storageKey() const;
    void setSessionStore(SessionStore store);
    // Reads the persisted session (if any) into memory.
    void restoreSession();

    std::optional<CloudSession> session() const { return session_; }
    void setSession(std::optional<CloudSession> s);

    // Low-level request to a path under the project ("/rest/v1/...").
    QCoro::Task<CloudResponse> request(QByteArray method, QString pathAndQuery, QByteArray body = {},
                                       QList<QPair<QByteArray, QByteArray>> headers = {});

    // Tables. Non-2xx answers throw bc::Error carrying code, status and details.
    QCoro::Task<CloudResponse> rest(QByteArray method, RestQuery query, QJsonValue body = {}, RestOptions opts = {});
    QCoro::Task<QJsonArray> select(RestQuery query);
    QCoro::Task<QJsonValue> rpc(QString function, QJsonObject args);

    // Auth.
    QCoro::Task<CloudSession> signInWithPassword(QString email, QString password);
    QCoro::Task<CloudSession> refreshSession();
    QCoro::Task<CloudSession> exchangeCodeForSession(QString authCode, QString codeVerifier);
    QCoro::Task<void> signOut();
    QCoro::Task<CloudUser> getUser();
    QCoro::Task<void> resetPasswordForEmail(QString email, QString redirectTo);
    QCoro::Task<void> resendSignup(QString email, QString redirectTo);
    QString authorizeUrl(const QString &provider, const QString &redirectTo, const QString &codeChallenge) const;

    // Storage (bucket bramblecrest-media).
    QCoro::Task<void> upload(QString key, QByteArray bytes, QString contentType, bool upsert = true);
    QCoro::Task<QString> createSignedUrl(QString key, int expiresIn);
    QCoro::Task<QByteArray> download(QString key);
    QCoro::Task<QJsonArray> remove(QStringList keys);
    QCoro::Task<void> copy(QString sourceKey, QString destinationKey);

    // Edge functions: a 2xx answer that carries "error" also counts as an error.
    QCoro::Task<QJsonObject> invokeFunction(QString name, QJsonObject body);

signals:
    void sessionChanged();

private:
    QCoro::Task<CloudResponse> send(QByteArray method, QString pathAndQuery, QByteArray body,
                                    QList<QPair<QByteArray, QByteArray>> headers, bool withSession);
    QCoro::Task<void> refreshIfDue();
    QCoro::Task<CloudSession> tokenRequest(QString grantType, QJsonObject body);
    void persist();

    QString url_;
    QString anonKey_;
    Options options_;
    SessionStore store_;
    std::optional<CloudSession> session_;
    std::optional<QFuture<bool>> refreshing_;
};

// PKCE: a random verifier and its S256 challenge (Base64url without padding).
QString createCodeVerifier();
QString codeChallengeFor(const QString &verifier);

// Object keys are "/"-separated segments with no empty, "." or ".." segment and no leading "/".
// Throws bc::Error for any other key: the network layer would fold dot segments into a different
// key before the server could refuse it.
void requireStorageKey(const QString &key);

// Throws bc::Error for a non-2xx answer, with the server's code and message in whichever of the
// cloud's error shapes it came.
void throwIfError(const CloudResponse &r);

// The shared clients, made from the program settings on first use.
CloudClient &cloudClient();
CloudClient &resetMailClient();

} // namespace bc::sync
