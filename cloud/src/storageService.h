// Object storage under /storage/v1 for the one media bucket: upload (with x-upsert), download,
// signed addresses, delete by names and copy. Keys belong to an account ("<uid>/…") or to a
// workspace ("ws/<id>/…", active members only); bytes live under the storage folder.
#pragma once

#include "httpTypes.h"

#include <optional>

namespace bc::cloud {

class PgConn;
class PgTransaction;

inline constexpr const char *kMediaBucket = "bramblecrest-media";
// Longest lifetime of a signed address; the program asks for exactly this.
inline constexpr qint64 kMaxSignedUrlSecs = 3600;
// Longest stored header value (a media type with its parameters).
inline constexpr int kMaxStoredHeaderBytes = 256;

// True for types a browser would run as a page or script (HTML, SVG, XML, JavaScript).
bool isActiveContentType(const QByteArray &contentType);
// Why a key is refused, or nothing when its form is acceptable.
std::optional<QString> keyFormError(const QString &key);
// Why an upload's header values cannot be stored and sent back, or nothing when they can.
std::optional<QString> storedHeaderError(const HttpRequest &req);

class StorageService {
public:
    StorageService(PgConn &db, const CloudConfig &cfg) : m_db(db), m_cfg(cfg) {}
    // subPath follows /storage/v1/.
    HttpReply handle(const HttpRequest &req, const QString &subPath);

private:
    HttpReply upload(const Caller &caller, const HttpRequest &req, const QString &bucket, const QString &key);
    HttpReply download(const Caller &caller, const QString &bucket, const QString &key, bool headOnly);
    HttpReply sign(const Caller &caller, const HttpRequest &req, const QString &bucket, const QString &key);
    HttpReply fetchSigned(const HttpRequest &req, const QString &bucket, const QString &key);
    HttpReply remove(const Caller &caller, const HttpRequest &req, const QString &bucket);
    HttpReply copy(const Caller &caller, const HttpRequest &req);
    bool mayUse(const Caller &caller, const QString &key);
    std::optional<HttpReply> overQuota(PgTransaction &tx, const Caller &caller, const QString &bucket, const QString &key, qint64 size);
    QString filePath(const QString &bucket, const QString &key) const;
    HttpReply serveFile(const QString &bucket, const QString &key, bool headOnly);
    bool mayReplace(const Caller &caller, const QString &bucket, const QString &key);
    bool signerMayStillRead(const QJsonObject &claims, const QString &key);

    PgConn &m_db;
    const CloudConfig &m_cfg;
};

HttpReply storageError(int status, const QString &error, const QString &message);

} // namespace bc::cloud
