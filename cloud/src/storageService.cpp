/*
 * Keeps uploaded objects in two places, the bytes as files below the storage directory and the
 * owner, type and size as rows of storage.objects, and an object can be read only while both are
 * there. A request enters through handle(), which answers signed downloads on the strength of
 * their token alone and identifies the caller for everything else before it picks the operation.
 * Each operation checks the form of a key and the caller's right to it before it touches the
 * object's row or file. Uploads and copies count the quota and write the row in one transaction,
 * under a lock for the account. Plain and signed downloads both end in serveFile(), which checks
 * no rights itself.
 */
#include "storageService.h"

#include "jwt.h"
#include "pgConn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <cstdio>

namespace bc::cloud {

// The status goes out twice, as the HTTP status and as text in the body, so a 404 carries
// "statusCode": "404".
HttpReply storageError(int status, const QString &error, const QString &message)
{
    return jsonReply(status, QJsonObject{{QStringLiteral("statusCode"), QString::number(status)},
                                         {QStringLiteral("error"), error},
                                         {QStringLiteral("message"), message}});
}

// Decides whether serveFile() sends an object as a download. Searching for parts of the type also
// catches compound ones such as image/svg+xml and application/xhtml+xml.
bool isActiveContentType(const QByteArray &contentType)
{
    // Parameters and case are dropped first, or "Text/JavaScript; charset=utf-8" would miss the
    // exact comparisons below.
    const QByteArray t = contentType.split(';').value(0).trimmed().toLower();
    return t.contains("html") || t.contains("xml") || t.contains("svg") || t == "text/javascript" || t == "application/javascript";
}

// An empty result means the key is well formed, so callers read a set value as the refusal.
// "u1/a.png" passes, "u1//a.png" fails on its empty segment and "u1/../u2/a.png" on its relative
// one. The rights checks split keys at slashes and trust the first segments, which holds only
// because no later segment can climb out of them.
std::optional<QString> keyFormError(const QString &key)
{
    // This limit counts UTF-16 units, while the one for a segment counts UTF-8 bytes: a segment of
    // 100 three-byte characters is short here but is refused below at 300 bytes.
    if (key.isEmpty() || key.size() > 1024) return QStringLiteral("Invalid key");
    if (key.startsWith(QLatin1Char('/'))) return QStringLiteral("Invalid key: absolute keys are not allowed");
    // A NUL would end the C string given to rename() early and so name another file, and a
    // backslash separates directories on Windows.
    for (QChar c : key)
        if (c.unicode() < 0x20 || c == QLatin1Char('\\') || c.unicode() == 0x7f) return QStringLiteral("Invalid key: %1").arg(key);
    // split() keeps empty parts, so a trailing slash is refused too: "u1/dir/" ends in an empty
    // segment.
    for (const QString &seg : key.split(QLatin1Char('/'))) {
        if (seg.isEmpty()) return QStringLiteral("Invalid key: empty segment");
        if (seg == QLatin1String(".") || seg == QLatin1String("..")) return QStringLiteral("Invalid key: relative segment");
        // File systems hold names of at most 255 bytes.
        if (seg.toUtf8().size() > 255) return QStringLiteral("Invalid key: a segment is longer than 255 bytes");
    }
    return std::nullopt;
}

// The right follows from where the key lies, not from who owns the object: user u1 may use
// "u1/a.png" without a query, and "ws/w9/a.png" while an active member of w9. Whether the object
// exists is not looked at, so a write over an existing one needs mayReplace() as well.
bool StorageService::mayUse(const Caller &caller, const QString &key)
{
    if (!caller.isUser() || keyFormError(key)) return false;
    const QStringList segs = key.split(QLatin1Char('/'));
    // Two segments are the least, since a bare "u1" would put a file where the user's directory
    // has to be.
    if (segs.size() >= 2 && segs[0] == caller.sub) return true;
    if (segs.size() >= 3 && segs[0] == QLatin1String("ws")) {
        PgResult r = m_db.exec(QStringLiteral(
            "SELECT 1 FROM public.workspace_members WHERE workspace_id = $1 AND user_id = $2 AND status = 'active'"),
            {segs[1].toUtf8(), caller.sub.toUtf8()});
        return r.rows() == 1;
    }
    return false;
}

// Gives an empty string when the joined path falls outside the bucket's directory. With /data as
// the storage directory, bucket b and key u1/a.png give /data/b/u1/a.png.
QString StorageService::filePath(const QString &bucket, const QString &key) const
{
    const QString root = QDir(m_cfg.storageDir).absoluteFilePath(bucket);
    // The prefix is compared with its closing slash, because /data/b2/x also starts with /data/b.
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + key);
    // The key's form is checked first; this guards the join itself.
    if (!path.startsWith(root + QLatin1Char('/'))) return {};
    return path;
}

HttpReply StorageService::handle(const HttpRequest &req, const QString &subPath)
{
    if (!subPath.startsWith(QLatin1String("object/")))
        return storageError(404, QStringLiteral("not_found"), QStringLiteral("Not found"));
    // Drops "object/", seven characters. The later cuts of 5 and 14 drop "sign/" and
    // "authenticated/" in the same way.
    QString rest = subPath.mid(7);

    // Signed downloads carry their own token and no key.
    if (rest.startsWith(QLatin1String("sign/")) && req.method == "GET") {
        // "b/u1/a.png" splits at its first slash into bucket b and key u1/a.png. With no slash,
        // left(-1) returns the whole text as the bucket, and fetchSigned() refuses the empty key.
        const QString tail = rest.mid(5);
        const int slash = tail.indexOf(QLatin1Char('/'));
        return fetchSigned(req, tail.left(slash), slash < 0 ? QString() : tail.mid(slash + 1));
    }

    // From here on every request needs an identified caller. A bad API key answers 401, any other
    // failed identification 403.
    const CallerCheck who = identifyCaller(req, m_cfg, nowSeconds());
    if (!who.ok)
        return storageError(who.badApiKey ? 401 : 403, QStringLiteral("Unauthorized"),
                            who.badApiKey ? who.error : QStringLiteral("invalid signature: %1").arg(who.error));
    const Caller &caller = who.caller;

    // Must come before the split into bucket and key, which would take "copy" for the name of a
    // bucket.
    if (rest == QLatin1String("copy") && req.method == "POST") return copy(caller, req);
    bool signing = false;
    if (rest.startsWith(QLatin1String("sign/"))) {
        signing = true;
        rest = rest.mid(5);
    } else if (rest.startsWith(QLatin1String("authenticated/"))) {
        rest = rest.mid(14);
    }
    const int slash = rest.indexOf(QLatin1Char('/'));
    const QString bucket = slash < 0 ? rest : rest.left(slash);
    const QString key = slash < 0 ? QString() : rest.mid(slash + 1);
    // Past this point the bucket is a known name, so it can go into file paths without a form
    // check of its own.
    if (bucket != QLatin1String(kMediaBucket))
        return storageError(404, QStringLiteral("Bucket not found"), QStringLiteral("Bucket not found"));
    // A delete names the bucket alone and lists its keys in the body, so it has to branch off
    // before the empty key is refused. A DELETE with a key in the path ends in the 405 below.
    if (key.isEmpty() && req.method == "DELETE") return remove(caller, req, bucket);
    if (auto e = keyFormError(key)) return storageError(400, QStringLiteral("InvalidKey"), *e);
    // Signing and uploading are both POSTs, so the prefix noted above has to be tested first.
    if (signing && req.method == "POST") return sign(caller, req, bucket, key);
    if (req.method == "POST" || req.method == "PUT") return upload(caller, req, bucket, key);
    if (req.method == "GET" || req.method == "HEAD") return download(caller, bucket, key, req.method == "HEAD");
    return storageError(405, QStringLiteral("MethodNotAllowed"), QStringLiteral("Method not allowed"));
}

// The refusals come first, so a rejected upload leaves no directory, row or file behind. The body
// is either in memory or already spooled to a file, and the size is taken from whichever holds it.
HttpReply StorageService::upload(const Caller &caller, const HttpRequest &req, const QString &bucket, const QString &key)
{
    if (!mayUse(caller, key))
        return storageError(403, QStringLiteral("Unauthorized"), QStringLiteral("new row violates row-level security policy"));
    const qint64 size = req.bodyFile.isEmpty() ? req.body.size() : QFileInfo(req.bodyFile).size();
    if (size > m_cfg.maxUploadBytes)
        return storageError(413, QStringLiteral("Payload too large"), QStringLiteral("The object exceeded the maximum allowed size"));
    if (auto e = storedHeaderError(req)) return storageError(400, QStringLiteral("InvalidRequest"), *e);
    // PUT replaces an existing object by itself, while POST needs "x-upsert: true" and otherwise
    // gets a 409.
    const bool upsert = req.method == "PUT" || req.header("x-upsert").toLower() == "true";
    PgResult existing = m_db.exec(QStringLiteral("SELECT id::text FROM storage.objects WHERE bucket_id = $1 AND name = $2"),
                                  {bucket.toUtf8(), key.toUtf8()});
    if (existing.rows() == 1 && !upsert)
        return storageError(409, QStringLiteral("Duplicate"), QStringLiteral("The resource already exists"));
    // mayUse() allowed the place; this asks about the object already lying there, which another
    // member of the workspace may own.
    if (existing.rows() == 1 && !mayReplace(caller, bucket, key))
        return storageError(403, QStringLiteral("Unauthorized"), QStringLiteral("new row violates row-level security policy"));
    const QString path = filePath(bucket, key);
    if (path.isEmpty()) return storageError(400, QStringLiteral("InvalidKey"), QStringLiteral("Invalid key"));
    // Neither rename() nor QSaveFile creates missing parent directories.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray type = req.header("content-type");
    if (type.isEmpty()) type = "application/octet-stream";
    // The object's row and its bytes change together: the row first, the file while the row's
    // transaction is open, and the row is rolled back when the file cannot be put in place.
    PgTransaction tx(m_db);
    // Has to be the transaction's first step: the lock it takes must cover the insert and the
    // commit, or another upload could be counted before this row is visible.
    if (auto refused = overQuota(tx, caller, bucket, key, size)) return *refused;
    // A replaced object keeps its id but gets the caller as its owner, so from then on its bytes
    // count towards the caller's quota.
    PgResult r = tx.exec(QStringLiteral(
        "INSERT INTO storage.objects (bucket_id, name, owner, content_type, size) VALUES ($1, $2, $3, $4, $5::bigint) "
        "ON CONFLICT (bucket_id, name) DO UPDATE SET owner = EXCLUDED.owner, content_type = EXCLUDED.content_type, "
        "size = EXCLUDED.size, updated_at = now() RETURNING id::text"),
        {bucket.toUtf8(), key.toUtf8(), caller.sub.toUtf8(), type, QByteArray::number(size)});
    if (!tx.ok()) return storageError(500, QStringLiteral("InternalError"), tx.error().message);
    bool stored = false;
    // rename() works only within one file system, so the spooled bodies have to lie on the same
    // one as the storage directory; otherwise the move fails and the upload ends in a 500.
    if (!req.bodyFile.isEmpty()) {
        // The body was spooled to disk as it arrived: move it into place in one step.
        stored = ::rename(QFile::encodeName(req.bodyFile).constData(), QFile::encodeName(path).constData()) == 0;
    } else {
        // QSaveFile writes to a temporary file and puts it in place at commit(), so a short write
        // leaves an older object's bytes as they were.
        QSaveFile f(path);
        stored = f.open(QIODevice::WriteOnly) && f.write(req.body) == req.body.size() && f.commit();
    }
    if (!stored) {
        tx.rollback();
        return storageError(500, QStringLiteral("InternalError"), QStringLiteral("Could not store the object"));
    }
    if (!tx.commit()) return storageError(500, QStringLiteral("InternalError"), tx.error().message);
    return jsonReply(200, QJsonObject{{QStringLiteral("Key"), bucket + QLatin1Char('/') + key},
                                      {QStringLiteral("Id"), r.text(0, 0)}});
}

// Callers must have settled the right to read first: download() does it by the caller,
// fetchSigned() by the token.
HttpReply StorageService::serveFile(const QString &bucket, const QString &key, bool headOnly)
{
    PgResult r = m_db.exec(QStringLiteral("SELECT content_type FROM storage.objects WHERE bucket_id = $1 AND name = $2"),
                           {bucket.toUtf8(), key.toUtf8()});
    const QString path = filePath(bucket, key);
    // Opened only to prove that the file can be read and to take its size; the reply carries the
    // path, not this handle.
    QFile f(path);
    if (r.rows() != 1 || path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    HttpReply reply;
    reply.status = 200;
    reply.filePath = path;  // streamed as the reader takes it
    reply.fileSize = f.size();
    reply.headOnly = headOnly;
    // Stored before uploads were checked, a type with a control character is not sent back.
    const QByteArray stored = r.value(0, 0);
    const QByteArray type = stored.isEmpty() || !headerValueIsClean(stored) ? QByteArray("application/octet-stream") : stored;
    reply.setHeader("Content-Type", type);
    // Caches may go on showing a replaced object's old bytes for up to an hour.
    reply.setHeader("Cache-Control", "max-age=3600");
    // An upload must never run as a page of the API's origin: no type guessing, and types a
    // browser would render as a document are downloads.
    reply.setHeader("X-Content-Type-Options", "nosniff");
    if (isActiveContentType(type)) {
        // Only the last segment becomes the file name, percent-encoded so that no character of a
        // key can break the header: "u1/my page.html" gives my%20page.html.
        const QString name = key.section(QLatin1Char('/'), -1);
        reply.setHeader("Content-Disposition", "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(name));
    }
    return reply;
}

HttpReply StorageService::download(const Caller &caller, const QString &bucket, const QString &key, bool headOnly)
{
    // Keys the caller may not use read as absent, like rows hidden by the row rules.
    if (!mayUse(caller, key)) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    return serveFile(bucket, key, headOnly);
}

// Makes a link that works without a login. The token names the bucket and key it was made for, and
// fetchSigned() compares them with the path requested. An object that is absent and one the caller
// may not use get the same answer.
HttpReply StorageService::sign(const Caller &caller, const HttpRequest &req, const QString &bucket, const QString &key)
{
    if (!mayUse(caller, key)) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    PgResult r = m_db.exec(QStringLiteral("SELECT 1 FROM storage.objects WHERE bucket_id = $1 AND name = $2"),
                           {bucket.toUtf8(), key.toUtf8()});
    if (r.rows() != 1) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    // A body that is not JSON, a missing field and a value that is no whole number all come out as
    // 0 and are refused by the next check.
    const qint64 expiresIn = QJsonDocument::fromJson(req.body).object().value(QLatin1String("expiresIn")).toInteger(0);
    if (expiresIn <= 0)
        return storageError(400, QStringLiteral("InvalidRequest"), QStringLiteral("expiresIn must be a positive number of seconds"));
    // Read once, so that both times in the token agree: 60 seconds asked for at 1000 give iat 1000
    // and exp 1060, if the cap is not lower.
    const qint64 now = nowSeconds();
    // Longer lifetimes are cut to the cap, and the signer is named so that a workspace key stops
    // answering once the signer is no longer a member.
    const QByteArray token = signJwt(QJsonObject{{QStringLiteral("url"), bucket + QLatin1Char('/') + key},
                                                 {QStringLiteral("signer"), caller.sub},
                                                 {QStringLiteral("iat"), now},
                                                 {QStringLiteral("exp"), now + std::min(expiresIn, kMaxSignedUrlSecs)}},
                                     m_cfg.jwtSecret);
    // Slashes stay as they are so that the path splits the same way on its return, while a "?" in
    // the key would otherwise start the query. The three texts are filled in by one arg() call,
    // since chained calls could take the %20 of an encoded space for a place marker.
    const QString encodedKey = QString::fromUtf8(QUrl::toPercentEncoding(key, "/"));
    return jsonReply(200, QJsonObject{{QStringLiteral("signedURL"),
                                       QStringLiteral("/object/sign/%1/%2?token=%3").arg(bucket, encodedKey, QString::fromLatin1(token))}});
}

// The token stands in for the caller: its signature and expiry must hold, and its url must equal
// the bucket and key of the path, so a link for u1/a.png does not open u1/b.png. Each refusal
// reads the same and does not tell which check failed.
HttpReply StorageService::fetchSigned(const HttpRequest &req, const QString &bucket, const QString &key)
{
    const JwtCheck jwt = verifyJwt(req.queryValue(QStringLiteral("token")).toUtf8(), m_cfg.jwtSecret, nowSeconds());
    if (!jwt.ok || keyFormError(key) || jwt.claims.value(QLatin1String("url")).toString() != bucket + QLatin1Char('/') + key)
        return storageError(400, QStringLiteral("InvalidSignature"), QStringLiteral("The signature is invalid or has expired"));
    if (!signerMayStillRead(jwt.claims, key))
        return storageError(400, QStringLiteral("InvalidSignature"), QStringLiteral("The signature is invalid or has expired"));
    return serveFile(bucket, key, req.method == "HEAD");
}

// The entries of "prefixes" are compared as whole names, so "u1/dir" does not delete
// "u1/dir/a.png". Keys that are malformed, absent or not the caller's to remove are passed over
// without an error, and the reply lists just the rows that were deleted.
HttpReply StorageService::remove(const Caller &caller, const HttpRequest &req, const QString &bucket)
{
    const QJsonArray names = QJsonDocument::fromJson(req.body).object().value(QLatin1String("prefixes")).toArray();
    // Counts the list as sent, before unusable keys are dropped, so those and repeated keys use up
    // the limit too.
    if (names.size() > m_cfg.usage.storageDeleteMax)
        return storageError(400, QStringLiteral("InvalidRequest"),
                            QStringLiteral("body/prefixes must NOT have more than %1 items").arg(m_cfg.usage.storageDeleteMax));
    // Keys of a form the caller may use at all; the rights on workspace keys are checked by the
    // one statement that deletes them all.
    QJsonArray keys;
    for (const QJsonValue &v : names) {
        const QString key = v.toString();
        const QStringList segs = key.split(QLatin1Char('/'));
        // The same shapes as in mayUse(), but without its membership query, which would otherwise
        // run once for each workspace key.
        if (keyFormError(key) || !((segs.size() >= 2 && segs[0] == caller.sub) || (segs.size() >= 3 && segs[0] == QLatin1String("ws"))))
            continue;
        keys.append(key);
    }
    if (keys.isEmpty() || !caller.isUser()) return jsonReply(200, QJsonArray{});
    // The keys travel as one JSON parameter, so the statement stays the same for any number of
    // them, and a key named twice still deletes one row. A row goes only if it lies in the
    // caller's own or an active workspace's place and may_remove_object agrees. The first column
    // names the file to remove, the second is the entry for the reply.
    PgResult r = m_db.exec(QStringLiteral(
        "DELETE FROM storage.objects o WHERE o.bucket_id = $1 AND o.name IN (SELECT jsonb_array_elements_text($2::jsonb)) "
        "AND (split_part(o.name, '/', 1) = $3 OR (split_part(o.name, '/', 1) = 'ws' AND EXISTS (SELECT 1 FROM public.workspace_members m "
        "WHERE m.workspace_id = split_part(o.name, '/', 2) AND m.user_id = $3 AND m.status = 'active'))) "
        "AND bc.may_remove_object(o.name, o.owner, $3) "
        "RETURNING o.name, json_build_object('name', o.name, 'bucket_id', o.bucket_id, 'id', o.id, 'owner', o.owner, "
        "'created_at', o.created_at, 'updated_at', o.updated_at, 'metadata', json_build_object('mimetype', o.content_type, 'size', o.size))::text"),
        {bucket.toUtf8(), QJsonDocument(keys).toJson(QJsonDocument::Compact), caller.sub.toUtf8()});
    if (!r.ok()) return storageError(500, QStringLiteral("InternalError"), r.error().message);
    QJsonArray removed;
    for (int i = 0; i < r.rows(); ++i) {
        // Driven by the returned rows, not by the request, so the file of a refused key stays. The
        // result is not needed for the reply: without its row the object already reads as absent.
        QFile::remove(filePath(bucket, r.text(i, 0)));
        removed.append(QJsonDocument::fromJson(r.value(i, 1)).object());
    }
    return jsonReply(200, removed);
}

// Refuses, with 413, a write of size bytes under key that would take the caller's stored bytes
// past the quota. Holds a lock for the account until tx ends, so writes of one account at once
// are counted one after the other.
std::optional<HttpReply> StorageService::overQuota(PgTransaction &tx, const Caller &caller, const QString &bucket, const QString &key,
                                                   qint64 size)
{
    // Without the lock, two uploads of 60 bytes against a quota of 100 could both read 0 bytes
    // used and both pass. The key is a hash, so two accounts may share one, which costs them only
    // some waiting.
    tx.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext('bc.storage:' || $1))"), {caller.sub.toUtf8()});
    // The object being replaced is left out, because its old bytes go away. With a quota of 100
    // and 90 used, 30 of them by this key, a new size of 40 makes 60 + 40 = 100 and just fits.
    PgResult used = tx.exec(QStringLiteral(
        "SELECT coalesce(sum(size), 0) FROM storage.objects WHERE owner = $1 AND NOT (bucket_id = $2 AND name = $3)"),
        {caller.sub.toUtf8(), bucket.toUtf8(), key.toUtf8()});
    if (!tx.ok() || used.rows() != 1) return storageError(500, QStringLiteral("InternalError"), tx.error().message);
    const qint64 quota = m_cfg.usage.storageQuotaBytes;
    if (used.value(0, 0).toLongLong() + size <= quota) return std::nullopt;
    // Ends the transaction at once and with it the lock, so the account's waiting writes can go
    // on.
    tx.rollback();
    return storageError(413, QStringLiteral("Payload too large"),
                        QStringLiteral("The account's storage quota of %1 bytes would be exceeded").arg(quota));
}

// Copies within one bucket. The source is judged as a download, where a missing right reads as
// 404, and the destination as an upload, where it is a 403. An existing destination is replaced
// without an upsert header, provided mayReplace() allows it.
HttpReply StorageService::copy(const Caller &caller, const HttpRequest &req)
{
    const QJsonObject body = QJsonDocument::fromJson(req.body).object();
    const QString bucket = body.value(QLatin1String("bucketId")).toString();
    const QString from = body.value(QLatin1String("sourceKey")).toString();
    const QString to = body.value(QLatin1String("destinationKey")).toString();
    if (bucket != QLatin1String(kMediaBucket))
        return storageError(404, QStringLiteral("Bucket not found"), QStringLiteral("Bucket not found"));
    // Fields missing from the body arrive here as empty keys and are refused as invalid.
    if (auto e = keyFormError(from)) return storageError(400, QStringLiteral("InvalidKey"), *e);
    if (auto e = keyFormError(to)) return storageError(400, QStringLiteral("InvalidKey"), *e);
    if (!mayUse(caller, from)) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    if (!mayUse(caller, to) || !mayReplace(caller, bucket, to))
        return storageError(403, QStringLiteral("Unauthorized"), QStringLiteral("new row violates row-level security policy"));
    PgResult src = m_db.exec(QStringLiteral("SELECT content_type, size FROM storage.objects WHERE bucket_id = $1 AND name = $2"),
                             {bucket.toUtf8(), from.toUtf8()});
    const QString fromPath = filePath(bucket, from);
    const QString toPath = filePath(bucket, to);
    // The source is opened before the transaction starts, so a missing one is answered without
    // taking the account's lock.
    QFile in(fromPath);
    if (src.rows() != 1 || !in.open(QIODevice::ReadOnly))
        return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    // The account's other copies and uploads wait until this one is counted.
    PgTransaction tx(m_db);
    if (auto refused = overQuota(tx, caller, bucket, to, src.value(0, 1).toLongLong())) return *refused;
    QDir().mkpath(QFileInfo(toPath).absolutePath());
    // The bytes gather in a temporary file, so a copy that breaks off leaves an existing
    // destination unchanged.
    QSaveFile out(toPath);
    bool copied = out.open(QIODevice::WriteOnly);
    while (copied && !in.atEnd()) {
        // Pieces of 64 KiB keep memory use level whatever the object's size. An empty read before
        // the end means a read error, and without that test the loop would never finish.
        const QByteArray chunk = in.read(64 * 1024);
        copied = !chunk.isEmpty() && out.write(chunk) == chunk.size();
    }
    if (!copied || !out.commit())
        return storageError(500, QStringLiteral("InternalError"), QStringLiteral("Could not store the object"));
    // The copy belongs to the caller, whoever owns the source. A type that may not be sent as a
    // header is stored empty, which serveFile() turns into application/octet-stream.
    tx.exec(QStringLiteral(
        "INSERT INTO storage.objects (bucket_id, name, owner, content_type, size) VALUES ($1, $2, $3, $4, $5::bigint) "
        "ON CONFLICT (bucket_id, name) DO UPDATE SET owner = EXCLUDED.owner, content_type = EXCLUDED.content_type, "
        "size = EXCLUDED.size, updated_at = now()"),
        {bucket.toUtf8(), to.toUtf8(), caller.sub.toUtf8(), headerValueIsClean(src.value(0, 0)) ? src.value(0, 0) : QByteArray(),
         src.value(0, 1)});
    if (!tx.ok() || !tx.commit()) return storageError(500, QStringLiteral("InternalError"), tx.error().message);
    return jsonReply(200, QJsonObject{{QStringLiteral("Key"), bucket + QLatin1Char('/') + to}});
}

// An empty result means that both headers are acceptable. upload() asks before it writes anything,
// because the type is later repeated in the headers of every download.
std::optional<QString> storedHeaderError(const HttpRequest &req)
{
    // The type is kept and sent back with every download; the cache rule is sent by the program.
    for (const char *name : {"content-type", "cache-control"}) {
        const QByteArray value = req.header(name);
        if (!headerValueIsClean(value))
            return QStringLiteral("The %1 header holds a control character").arg(QString::fromLatin1(name));
        if (value.size() > kMaxStoredHeaderBytes)
            return QStringLiteral("The %1 header is longer than %2 bytes").arg(QString::fromLatin1(name)).arg(kMaxStoredHeaderBytes);
    }
    return std::nullopt;
}

// A key with no object yet passes, since there is nothing to replace, and a failed query refuses.
// This does not cover the right to the place itself, so callers ask mayUse() too.
bool StorageService::mayReplace(const Caller &caller, const QString &bucket, const QString &key)
{
    // An existing object is replaced only by whoever may remove it.
    PgResult r = m_db.exec(QStringLiteral("SELECT bc.may_remove_object(name, owner, $3) FROM storage.objects WHERE bucket_id = $1 AND name = $2"),
                           {bucket.toUtf8(), key.toUtf8(), caller.sub.toUtf8()});
    // "t" is how PostgreSQL writes true as text.
    return r.ok() && (r.rows() == 0 || r.value(0, 0) == "t");
}

// Membership can end while a token is still valid, so it is looked up again at each signed
// download: a link to ws/w9/a.png signed by u1 stops working once u1 is no longer active in w9,
// whatever its exp says.
bool StorageService::signerMayStillRead(const QJsonObject &claims, const QString &key)
{
    const QStringList segs = key.split(QLatin1Char('/'));
    // Other keys lie in a user's own place, where the right rests on the id in the key and cannot
    // lapse like a membership.
    if (segs.value(0) != QLatin1String("ws")) return true;
    const QString signer = claims.value(QLatin1String("signer")).toString();
    // A workspace token that names no signer is refused, as there is nobody whose membership could
    // be checked.
    if (signer.isEmpty() || segs.size() < 3) return false;
    PgResult r = m_db.exec(QStringLiteral(
        "SELECT 1 FROM public.workspace_members WHERE workspace_id = $1 AND user_id = $2 AND status = 'active'"),
        {segs[1].toUtf8(), signer.toUtf8()});
    return r.rows() == 1;
}

} // namespace bc::cloud
