/*
 * Moves media between the local disk, the cloud bucket and the callers, as raw bytes, Base64 text
 * or addresses. Readers prefer the row's local copy under the app data folder and fall back to the
 * cloud. Bucket calls go through replaceable ports, and a port that is not set is handled like a
 * failed call. Signed addresses are cached and concurrent requests for one path share a single
 * signing. File work, compression and large conversions run through offThread, and most failures
 * end in a log line and an empty result instead of an exception.
 */
#include "media/mediaStorage.h"

#include "core/appFiles.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "media/compression.h"
#include "media/mediaPaths.h"
#include "media/mediaUrl.h"
#include "media/offThread.h"

#include <qcoro/qcorofuture.h>
#include "media/storagePaths.h"

#include <QCache>
#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QRegularExpression>
#include <QUrl>
#include <cmath>
#include <memory>

namespace bc::media {

namespace {

// Taken off each address's lifetime, so that one handed out from the cache still has about a
// minute left. An address asked for with 3600 s is reused for 3540 s.
constexpr qint64 kSignedUrlMarginMs = 60000;
constexpr int kSignedUrlCacheBound = 4096;

void storageWarn(const QString &what, const QString &message)
{
    // The message is masked here, so failures of cloud calls should be logged through this
    // function and not directly.
    log::warn("BrambleStorage", what + u' ' + withoutSecrets(message));
}

bool isVideoKey(const QString &path)
{
    return isVideoFileName(QFileInfo(path).fileName());
}

// "12 MB" or "340 kB": MB when the input was over 4 MiB.
QString sizeText(qint64 bytes, bool megabytes)
{
    const double v = megabytes ? double(bytes) / 1048576.0 : double(bytes) / 1024.0;
    return QString::number(std::lround(v)) + (megabytes ? QStringLiteral(" MB") : QStringLiteral(" kB"));
}

void logShrunk(const QString &kind, qint64 from, qint64 to)
{
    // The original size picks the unit for both figures. From 8388608 to 1048576 bytes it logs "8
    // MB → 1 MB (88% smaller)". The original size must not be zero, as it is the divisor.
    const bool mb = from > 4194304;
    const long percent = std::lround((1.0 - double(to) / double(from)) * 100.0);
    log::info("BrambleStorage", QStringLiteral("%1 %2 → %3 (%4% smaller)")
                                    .arg(kind, sizeText(from, mb), sizeText(to, mb), QString::number(percent)));
}

// onProgress as the encoder calls it (on its thread), handed to the GUI thread.
std::function<void(double)> onGuiThread(std::function<void(double)> onProgress)
{
    // No callback stays no callback, so the encoder is not given a wrapper that does nothing.
    if (!onProgress)
        return {};
    return [onProgress = std::move(onProgress)](double p) {
        // Queued on the application object, so the encoder goes on without waiting. The callback
        // is copied into the event because that event can outlive the encoding.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [onProgress, p] { onProgress(p); }, Qt::QueuedConnection);
    };
}

CompressionResult compressForUpload(const QString &path, const QByteArray &bytes, const std::function<void(double)> &onProgress)
{
    // The key's file name decides between the two encoders, not the content. Only the video branch
    // reports progress.
    if (isVideoKey(path)) {
        VideoCompressOptions o;
        o.onProgress = onProgress;
        return compressVideoForUpload(bytes, QFileInfo(path).fileName(), o);
    }
    return compressImageForUpload(bytes, QFileInfo(path).fileName());
}

BucketPorts &bucketPortsInUse()
{
    static BucketPorts ports;
    return ports;
}

// ---- Signed addresses ---------------------------------------------------------------------------

using SignedAnswer = std::optional<QString>;

// The expiry already has the margin taken off, so it can be compared with the clock directly.
struct SignedEntry {
    QString url;
    qint64 expiresAtMs = 0;
};

// There is no lock around these maps, so they must be used from one thread only. A path is in
// inFlight from the start of its signing until its answer is ready.
struct SigningState {
    QHash<QString, SignedEntry> cache;
    QHash<QString, std::shared_ptr<QPromise<SignedAnswer>>> inFlight;
};

SigningState &signing()
{
    static SigningState s;
    return s;
}

void rememberSigned(const QString &path, const QString &url, qint64 expiresAtMs)
{
    QHash<QString, SignedEntry> &cache = signing().cache;
    // Makes room before inserting, so the cache never grows beyond the bound. Expired entries go
    // first; if all are still valid the whole cache is emptied, which costs no more than signing
    // again.
    if (cache.size() >= kSignedUrlCacheBound) {
        const qint64 now = clock().nowMs();
        for (auto it = cache.begin(); it != cache.end();)
            it = it->expiresAtMs < now ? cache.erase(it) : std::next(it);
        if (cache.size() >= kSignedUrlCacheBound)
            cache.clear();
    }
    cache.insert(path, SignedEntry{url, expiresAtMs});
}

// Signs path and hands the answer to everyone waiting on the promise. Runs detached: a caller that
// stops waiting does not stop the others' answer.
QCoro::Task<void> signInto(QString path, int expirySeconds, std::shared_ptr<QPromise<SignedAnswer>> promise)
{
    SignedAnswer answer;
    // Taken before the request, so that the time spent waiting for the answer counts against the
    // address's lifetime and not on top of it.
    const qint64 signedAt = clock().nowMs();
    try {
        const StoragePorts &ports = storagePorts();
        if (!ports.signedUrl)
            throw Error(QStringLiteral("no cloud storage"));
        QCoro::Task<QString> signingUrl = ports.signedUrl(path);
        const QString url = co_await signingUrl;
        if (url.isEmpty())
            throw Error(QStringLiteral("no address"));
        answer = url;
        // The ports sign for an hour: a longer expiry asked for is kept no longer than that.
        rememberSigned(path, url, signedAt + qint64(std::min(expirySeconds, 3600)) * 1000 - kSignedUrlMarginMs);
    } catch (...) {
        // The answer stays empty and still reaches the promise below, so no waiting caller hangs.
        // Failures are not cached, so the next request signs again.
        storageWarn(QStringLiteral("signed url failed:"), errorText(std::current_exception()));
    }
    // After clearSignedUrlCache a newer signing of the same path may hold this slot; comparing the
    // promise keeps this one from removing it.
    if (signing().inFlight.value(path) == promise)
        signing().inFlight.remove(path);
    // The path has already left inFlight, so a caller that asks again on hearing a failure starts
    // a new signing instead of joining this finished one.
    promise->addResult(answer);
    promise->finish();
}

// The cached address of path (into cached), else the answer of the signing under way for it, started
// here when there is none.
QFuture<SignedAnswer> cachedOrPending(const QString &path, int expirySeconds, std::optional<QString> *cached)
{
    SigningState &s = signing();
    if (auto it = s.cache.find(path); it != s.cache.end()) {
        // On a hit the future returned is an empty one, so the caller has to look at cached before
        // awaiting.
        if (clock().nowMs() <= it->expiresAtMs) {
            *cached = it->url;
            return {};
        }
        s.cache.erase(it);
    }
    // Whoever joins gets the address signed for the first caller; a different expiry asked for
    // here has no effect.
    if (const auto pending = s.inFlight.value(path))
        return pending->future();
    auto promise = std::make_shared<QPromise<SignedAnswer>>();
    promise->start();
    // Must come before signInto, which runs at once and may finish without suspending. Inserted
    // later, the finished promise would stay in the map and be handed out from then on.
    s.inFlight.insert(path, promise);
    QCoro::Task<void> detached = signInto(path, expirySeconds, promise);
    Q_UNUSED(detached);
    return promise->future();
}

// ---- Files --------------------------------------------------------------------------------------

// <app data>/<folder>/<fileName>, every segment made safe and the result checked to stay inside.
QString appDataTarget(const QString &folder, const QString &fileName)
{
    const QString root = appDataFolder();
    QStringList segments;
    // Both kinds of slash separate segments and empty ones are dropped, so "a\b//c" gives a, b and
    // c, each cleaned on its own.
    for (const QString &s : QString(folder).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts))
        segments << safeSegment(s);
    segments << safeSegment(fileName);
    const QString target = QDir(root).filePath(segments.join(u'/'));
    // Checks the joined path as a whole, after the segments were cleaned one by one. It throws, so
    // callers need this function inside their try block.
    if (!isInsideFolder(target, root))
        throw Error(QStringLiteral("Not inside the data folder: %1").arg(fileName));
    return target;
}

QCoro::Task<bool> writeAppFile(QString target, QByteArray bytes)
{
    Host *host = &fileHost();
    QFuture<WorkerResult<bool>> writing = offThread([host, target, bytes] {
        // The folder may not exist yet, so it is made before the file is written.
        host->makeDir(QFileInfo(target).path());
        host->writeFile(target, bytes);
        return true;
    });
    WorkerResult<bool> written = co_await writing;
    // An error on the worker is carried back as text and thrown again here. The function therefore
    // returns true or throws, never false.
    if (!written.value)
        throw Error(written.error);
    co_return true;
}

// The row's local copy when it lies below the app data folder and exists (path repaired), else empty.
QString localCopyOf(const db::MediaItem &row)
{
    const QString path = repairMediaPath(row.file_path);
    // A file outside the app data folder counts as no local copy, and the callers then turn to the
    // cloud.
    if (path.isEmpty() || !isUnderAppData(path) || !QFileInfo(path).isFile())
        return {};
    return path;
}

} // namespace

void setBucketPorts(BucketPorts ports) { bucketPortsInUse() = std::move(ports); }

const BucketPorts &bucketPorts() { return bucketPortsInUse(); }

QString withoutSecrets(QString text)
{
    // Keeps the name and hides the value up to the next &, space or quote: "token=abc&x=1" becomes
    // "token=[hidden]&x=1".
    static const QRegularExpression token(QStringLiteral("((?:access_|refresh_)?token=)[^&\\s\"']+"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral("(Bearer\\s+)\\S+"), QRegularExpression::CaseInsensitiveOption);
    text.replace(token, QStringLiteral("\\1[hidden]"));
    text.replace(bearer, QStringLiteral("\\1[hidden]"));
    return text;
}

QCoro::Task<std::optional<QString>> uploadToStorage(QString path, QByteArray bytes, QString contentType,
                                                    StorageUploadOptions options)
{
    if (bytes.isEmpty())
        co_return std::nullopt;
    // Key, type and body start as the caller's and are replaced together, only when compression
    // really changed the bytes. They must keep matching each other.
    QString key = path;
    QString type = contentType.isEmpty() ? guessContentType(path) : contentType;
    QByteArray body = bytes;
    if (options.compress) {
        const std::function<void(double)> progress = onGuiThread(options.onProgress);
        QFuture<WorkerResult<CompressionResult>> shrinking =
            offThread([path, bytes, progress] { return compressForUpload(path, bytes, progress); });
        WorkerResult<CompressionResult> shrunk = co_await shrinking;
        // Compression is an optional saving: when it fails, the original bytes are uploaded under
        // the original key.
        if (!shrunk.value) {
            storageWarn(QStringLiteral("compression failed, uploading as-is:"), shrunk.error);
        } else if (shrunk.value->changed && shrunk.value->ext) {
            // A new format brings a new extension, so the key returned can differ from the path
            // passed in. Callers must record the returned one.
            const CompressionResult &c = *shrunk.value;
            key = withKeyExtension(path, *c.ext);
            type = c.contentType.value_or(guessContentType(key));
            body = c.bytes;
            logShrunk(c.kind.value_or(QStringLiteral("video")), c.from.value_or(bytes.size()), c.to.value_or(body.size()));
        } else if (isVideoKey(path) && shrunk.value->reason) {
            log::info("BrambleStorage", QStringLiteral("video uploaded as-is: ") + *shrunk.value->reason);
        }
    }
    try {
        const BucketPorts &ports = bucketPorts();
        // Thrown inside the try block, so a missing port takes the same way out as a failed
        // upload: a log line and no key.
        if (!ports.upload)
            throw Error(QStringLiteral("no cloud storage"));
        QCoro::Task<void> sending = ports.upload(key, body, type);
        co_await sending;
    } catch (...) {
        storageWarn(QStringLiteral("upload failed:"), errorText(std::current_exception()));
        co_return std::nullopt;
    }
    co_return key;
}

QCoro::Task<std::optional<QString>> getSignedUrl(QString path, int expirySeconds)
{
    if (path.isEmpty())
        co_return std::nullopt;
    // Filled only on a cache hit. Otherwise this call waits on a future that other callers may
    // share.
    std::optional<QString> cached;
    QFuture<SignedAnswer> answer = cachedOrPending(path, expirySeconds, &cached);
    if (cached)
        co_return cached;
    const SignedAnswer result = co_await answer;
    co_return result;
}

void clearSignedUrlCache()
{
    // Callers already waiting still get their answer, since signInto holds its promise itself.
    // Requests made from now on start a new signing.
    signing().cache.clear();
    signing().inFlight.clear();
}

QCoro::Task<std::optional<QByteArray>> downloadFromStorage(QString path)
{
    if (path.isEmpty())
        co_return std::nullopt;
    try {
        const BucketPorts &ports = bucketPorts();
        if (!ports.download)
            throw Error(QStringLiteral("no cloud storage"));
        QCoro::Task<QByteArray> downloading = ports.download(path);
        QByteArray bytes = co_await downloading;
        // An object of zero bytes comes back as an empty array, which is distinct from the missing
        // value that stands for a failure.
        co_return bytes;
    } catch (...) {
        storageWarn(QStringLiteral("download failed:"), errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<void> deleteFromStorage(QString path)
{
    // Without a path there is nothing to delete. The caller is not told about a failure either, so
    // cleaning up with this function cannot break the work around it.
    if (path.isEmpty())
        co_return;
    try {
        const BucketPorts &ports = bucketPorts();
        if (!ports.remove)
            throw Error(QStringLiteral("no cloud storage"));
        QCoro::Task<void> removing = ports.remove({path});
        co_await removing;
    } catch (...) {
        storageWarn(QStringLiteral("delete failed:"), errorText(std::current_exception()));
    }
}

QCoro::Task<std::optional<QString>> copyStorageObject(QString fromPath, QString toPath)
{
    try {
        const BucketPorts &ports = bucketPorts();
        if (!ports.copy)
            throw Error(QStringLiteral("no cloud storage"));
        QCoro::Task<void> copying = ports.copy(fromPath, toPath);
        co_await copying;
        // The result is turned round compared with the other calls: no value means that the copy
        // succeeded, and a text is the error.
        co_return std::nullopt;
    } catch (const std::exception &e) {
        storageWarn(QStringLiteral("copy failed:"), errorText(e));
        co_return errorText(e, QStringLiteral("copy failed"));
    } catch (...) {
        bc::logCaught(QStringLiteral("copy failed"));
    }
    co_return QStringLiteral("copy failed");
}

QCoro::Task<QString> resolveVideoSrc(db::MediaItem row)
{
    // A file on disk needs no signing and no network, so it comes first. The result is an empty
    // string when neither copy can be reached.
    const QString local = localCopyOf(row);
    if (!local.isEmpty())
        co_return QUrl::fromLocalFile(local).toString();
    const std::optional<QString> url = co_await getSignedUrl(row.storage_path.value_or(QString()));
    co_return url.value_or(QString());
}

QCoro::Task<std::optional<QString>> readFileAsBase64(QString path)
{
    if (path.isEmpty())
        co_return std::nullopt;
    try {
        Host *host = &fileHost();
        const QString repaired = repairMediaPath(path);
        // Reading and encoding both happen on the worker. Base64 is plain ASCII, so the Latin-1
        // conversion loses nothing.
        QFuture<WorkerResult<QString>> reading =
            offThread([host, repaired] { return QString::fromLatin1(host->readFile(repaired).toBase64()); });
        WorkerResult<QString> read = co_await reading;
        if (!read.value)
            throw Error(read.error);
        co_return std::move(*read.value);
    } catch (...) {
        log::warn("BrambleStorage", QStringLiteral("readFileAsBase64 failed: ") + errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

std::optional<QByteArray> base64ToBytes(const QString &text)
{
    // A piece of 3145728 characters decodes to 2359296 bytes.
    return base64ToBytes(text, 3 << 20);
}

std::optional<QByteArray> base64ToBytes(const QString &text, qsizetype chunkChars)
{
    const auto refuse = [] {
        log::warn("BrambleStorage", QStringLiteral("base64ToBytes failed: not Base64 text"));
        return std::nullopt;
    };
    if (text.isEmpty())
        return std::nullopt;
    // Padded Base64 comes in groups of four characters, so text with its padding left off, or of
    // any other uneven length, is refused here.
    if (text.size() % 4 != 0)
        return refuse();
    // Decoded a piece at a time, so that a large picture costs its bytes and one piece besides the
    // text, never a second full copy of the text. Padding may only close the last piece.
    chunkChars = std::max<qsizetype>(4, chunkChars - chunkChars % 4);
    QByteArray out;
    // Four characters give at most three bytes, so this is enough for the whole result; padding
    // only makes it shorter.
    out.reserve(text.size() / 4 * 3);
    // Each piece is a multiple of four characters, so no group is split. With chunkChars 10,
    // rounded down to 8, a text of 12 characters is decoded as 8 and then 4.
    for (qsizetype at = 0; at < text.size(); at += chunkChars) {
        const QStringView piece = QStringView(text).mid(at, chunkChars);
        const bool last = at + piece.size() == text.size();
        QByteArray latin(piece.size(), Qt::Uninitialized);
        for (qsizetype i = 0; i < piece.size(); ++i) {
            const char16_t c = piece[i].unicode();
            // Tested before narrowing to char, where a character beyond ASCII could turn into a
            // valid one. Padding before the last piece means that two texts were run together or
            // the text is damaged.
            if (c >= 0x80 || (c == u'=' && !last))
                return refuse();
            latin[i] = char(c);
        }
        // With this option a foreign character ends the decoding with an error; the default would
        // skip it and return wrong bytes.
        auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return refuse();
        out += *decoded;
    }
    return out;
}

QCoro::Task<std::optional<QString>> readMediaAsBase64(db::MediaItem row)
{
    const QString local = localCopyOf(row);
    if (!local.isEmpty()) {
        Host *host = &fileHost();
        QFuture<WorkerResult<QString>> reading =
            offThread([host, local] { return QString::fromLatin1(host->readFile(local).toBase64()); });
        WorkerResult<QString> read = co_await reading;
        // When the local read fails, control falls through to the cloud copy.
        if (read.value)
            co_return std::move(*read.value);
    }
    const QString storagePath = row.storage_path.value_or(QString());
    if (storagePath.isEmpty())
        co_return std::nullopt;
    try {
        const std::optional<QString> url = co_await getSignedUrl(storagePath);
        const StoragePorts &ports = storagePorts();
        if (!url || !ports.fetch)
            co_return std::nullopt;
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(*url);
        const std::optional<QByteArray> body = co_await fetching;
        if (!body)
            co_return std::nullopt;
        // Encoded on a worker as well, since the body can be large. If that fails, the value is
        // missing and is passed on as such.
        QFuture<WorkerResult<QString>> encoding = offThread([bytes = *body] { return QString::fromLatin1(bytes.toBase64()); });
        WorkerResult<QString> encoded = co_await encoding;
        co_return encoded.value;
    } catch (...) {
        storageWarn(QStringLiteral("readMediaAsBase64: storage fetch failed:"), errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> saveBase64ToAppData(QString base64, QString folder, QString fileName)
{
    try {
        // Worked out first, so that an unusable name is refused before any decoding is done.
        const QString target = appDataTarget(folder, fileName);
        QFuture<WorkerResult<std::optional<QByteArray>>> decoding = offThread([base64] { return base64ToBytes(base64); });
        WorkerResult<std::optional<QByteArray>> decoded = co_await decoding;
        // Two layers: the outer value is missing when the worker threw, the inner one when
        // base64ToBytes refused the text.
        if (!decoded.value || !*decoded.value)
            throw Error(QStringLiteral("not Base64 text"));
        co_await writeAppFile(target, **decoded.value);
        co_return target;
    } catch (...) {
        log::warn("BrambleStorage", QStringLiteral("saveBase64ToAppData failed: ") + errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<CopiedMedia>> copyMediaFile(db::MediaItem row, QString folder, QString fileName)
{
    QString target;
    try {
        // Resolved before either source is tried, because both ways of copying write to the same
        // target.
        target = appDataTarget(folder, fileName);
    } catch (...) {
        log::warn("BrambleStorage", QStringLiteral("copyMediaFile failed: ") + errorText(std::current_exception()));
        co_return std::nullopt;
    }
    // The local file is copied directly, without passing its bytes through this function. Only if
    // that fails is the cloud copy downloaded and written out.
    const QString local = localCopyOf(row);
    if (!local.isEmpty()) {
        Host *host = &fileHost();
        QFuture<WorkerResult<bool>> copying = offThread([host, local, target] {
            host->makeDir(QFileInfo(target).path());
            host->copyFile(local, target);
            return true;
        });
        WorkerResult<bool> copied = co_await copying;
        if (copied.value)
            co_return CopiedMedia{target};
        log::warn("BrambleStorage", QStringLiteral("copyMediaFile: local copy failed, trying the cloud copy: ") + copied.error);
    }
    // A row without a cloud key passes an empty path, which yields no value without a network
    // call.
    const std::optional<QByteArray> bytes = co_await downloadFromStorage(row.storage_path.value_or(QString()));
    if (!bytes) {
        log::warn("BrambleStorage", QStringLiteral("copyMediaFile failed: no local or cloud copy of ") + row.file_name);
        co_return std::nullopt;
    }
    try {
        co_await writeAppFile(target, *bytes);
        co_return CopiedMedia{target};
    } catch (...) {
        log::warn("BrambleStorage", QStringLiteral("copyMediaFile failed: ") + errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

namespace {

// Cloud copies fetched for viewers, by object key; the cost is in KB.
QCache<QString, QByteArray> &fetchedCopies()
{
    static QCache<QString, QByteArray> cache(96 * 1024);
    return cache;
}

} // namespace

QCoro::Task<std::optional<QByteArray>> readMediaBytes(db::MediaItem row, qint64 limit)
{
    const QString local = localCopyOf(row);
    if (!local.isEmpty()) {
        // The size is checked on the opened file before reading, so a file over the limit never
        // fills memory. Such a file counts as unreadable and the cloud copy is tried next.
        QFuture<WorkerResult<QByteArray>> reading = offThread([local, limit] {
            QFile f(local);
            if (!f.open(QIODevice::ReadOnly))
                throw Error(f.errorString());
            if (f.size() > limit)
                throw Error(QStringLiteral("too big to show"));
            return f.readAll();
        });
        WorkerResult<QByteArray> read = co_await reading;
        if (read.value)
            co_return std::move(*read.value);
        storageWarn(QStringLiteral("readMediaBytes: the local copy could not be read:"), read.error);
    }
    const QString storagePath = row.storage_path.value_or(QString());
    if (storagePath.isEmpty())
        co_return std::nullopt;
    if (const QByteArray *cached = fetchedCopies().object(storagePath))
        co_return *cached;
    try {
        const std::optional<QString> url = co_await getSignedUrl(storagePath);
        const StoragePorts &ports = storagePorts();
        if (!url || !ports.fetch)
            co_return std::nullopt;
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(*url);
        std::optional<QByteArray> body = co_await fetching;
        // A body over the limit is refused and not cached.
        if (!body || body->size() > limit)
            co_return std::nullopt;
        // The cost is in KB and at least 1, so 5 MiB counts as 5120. The cache owns its own copy
        // and may drop it at once if it is too large; the caller's bytes are not affected.
        fetchedCopies().insert(storagePath, new QByteArray(*body), int(std::max<qint64>(1, body->size() / 1024)));
        co_return body;
    } catch (...) {
        storageWarn(QStringLiteral("readMediaBytes: storage fetch failed:"), errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

void clearMediaBytesCache() { fetchedCopies().clear(); }

} // namespace bc::media
