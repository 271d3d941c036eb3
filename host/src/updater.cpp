/*
 * Finds, fetches and checks a new release. check() reads the manifest, and parseUpdateManifest()
 * turns it into an offer only when it names a newer version and an address for this platform.
 * download() takes that offer, fetches the package and hands it to a worker thread, which checks
 * the signature, then the version in the signed comment, and only then writes the file. Both
 * coroutines report failure by throwing Error, while the worker returns its reason as text.
 */
#include "updater.h"

#include "core/config.h"
#include "core/error.h"
#include "core/network.h"
#include "core/versions.h"

#include <QDir>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>
#include <sodium.h>

namespace bc::host {

QString updatePlatformKey()
{
    // Every processor other than arm64 gets the x86_64 key, so a further architecture needs its
    // own case here.
    const QString arch = QSysInfo::currentCpuArchitecture() == QLatin1String("arm64") ? QStringLiteral("aarch64")
                                                                                       : QStringLiteral("x86_64");
    return QStringLiteral("linux-") + arch;
}

std::optional<UpdateOffer> parseUpdateManifest(const QJsonObject &manifest, const QString &currentVersion)
{
    UpdateOffer o;
    // Absent or wrongly typed fields read as empty strings, so a malformed manifest ends as "no
    // update" and not as an error. A leading v is dropped: v1.4.0 becomes 1.4.0.
    o.version = manifest.value(QStringLiteral("version")).toString();
    if (o.version.startsWith(QLatin1Char('v')))
        o.version.remove(0, 1);
    o.notes = manifest.value(QStringLiteral("notes")).toString();
    o.date = manifest.value(QStringLiteral("pub_date")).toString();
    const QJsonObject platform =
        manifest.value(QStringLiteral("platforms")).toObject().value(updatePlatformKey()).toObject();
    o.url = platform.value(QStringLiteral("url")).toString();
    o.signature = platform.value(QStringLiteral("signature")).toString();
    // An empty signature is not refused here; verifyMinisign() rejects it later for having too few
    // lines.
    if (o.version.isEmpty() || compareVersions(o.version, currentVersion) <= 0 || o.url.isEmpty())
        return std::nullopt;
    o.available = true;
    return o;
}

namespace {
QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> out;
    // A final line end yields one more empty entry, which is why callers test for a minimum number
    // of lines and not an exact one.
    for (QByteArray l : text.split('\n')) {
        if (l.endsWith('\r'))
            l.chop(1);
        out << l;
    }
    return out;
}
} // namespace

// Checks two signatures made with the same key: one over the package, one over the first signature
// together with the trusted comment. trustedComment is written only when both hold, so after a
// false result it must not be used.
bool verifyMinisign(const QByteArray &data, const QString &signatureBase64, const QString &publicKeyBase64,
                    QByteArray *trustedComment)
{
    // A negative result means failure; calling it again after a successful start is allowed and
    // returns 1.
    if (sodium_init() < 0)
        return false;
    const QList<QByteArray> keyLines = lines(QByteArray::fromBase64(publicKeyBase64.toLatin1()));
    const QList<QByteArray> sigLines = lines(QByteArray::fromBase64(signatureBase64.toLatin1()));
    if (keyLines.size() < 2 || sigLines.size() < 4)
        return false;
    const QByteArray key = QByteArray::fromBase64(keyLines[1].trimmed());
    const QByteArray sig = QByteArray::fromBase64(sigLines[1].trimmed());
    // Key: 2 bytes of algorithm, 8 of key id and 32 of public key make 42. Signature: the same 10
    // bytes in front of 64 make 74. The offsets of 10 below rest on these sizes.
    if (key.size() != 42 || sig.size() != 74 || key.left(2) != "Ed")
        return false;
    if (key.mid(2, 8) != sig.mid(2, 8))
        return false; // signed with another key
    const auto *pk = reinterpret_cast<const unsigned char *>(key.constData() + 10);
    const auto *s = reinterpret_cast<const unsigned char *>(sig.constData() + 10);
    QByteArray message;
    // The case of the second letter matters: ED signs the 64-byte BLAKE2b hash of the package, Ed
    // signs the package itself.
    if (sig.left(2) == "ED") {
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(reinterpret_cast<unsigned char *>(message.data()), message.size(),
                           reinterpret_cast<const unsigned char *>(data.constData()), data.size(), nullptr, 0);
    } else if (sig.left(2) == "Ed") {
        message = data;
    } else {
        return false;
    }
    if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char *>(message.constData()), message.size(), pk) != 0)
        return false;
    const QByteArray prefix = "trusted comment: ";
    if (!sigLines[2].startsWith(prefix))
        return false;
    const QByteArray trusted = sigLines[2].mid(prefix.size());
    const QByteArray global = QByteArray::fromBase64(sigLines[3].trimmed());
    if (global.size() != 64)
        return false;
    // Covering the first signature ties the comment to this package; a comment taken from another
    // release's signature fails here.
    const QByteArray signedGlobal = sig.mid(10, 64) + trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(global.constData()),
                                    reinterpret_cast<const unsigned char *>(signedGlobal.constData()),
                                    signedGlobal.size(), pk) != 0)
        return false;
    if (trustedComment)
        *trustedComment = trusted;
    return true;
}

// Gives the version named in the comment, or an empty string. A version: field wins wherever it
// stands; otherwise the first file: field holding a dotted number decides.
QString signedVersion(const QByteArray &trustedComment)
{
    static const QRegularExpression fieldSplit(QStringLiteral("[\\t ]+"));
    static const QRegularExpression dotted(QStringLiteral("(?:^|[^0-9.])v?([0-9]+(?:\\.[0-9]+)+)(?![0-9])"));
    const QStringList fields = QString::fromUtf8(trustedComment).split(fieldSplit, Qt::SkipEmptyParts);
    for (const QString &f : fields) {
        if (f.startsWith(QLatin1String("version:"))) {
            QString v = f.mid(8);
            if (v.startsWith(QLatin1Char('v')))
                v.remove(0, 1);
            return v;
        }
    }
    for (const QString &f : fields) {
        if (f.startsWith(QLatin1String("file:"))) {
            // For file:bramblecrest_1.4.2_x86_64.AppImage this gives 1.4.2. At least one dot is
            // required, so the 86 and 64 of the architecture cannot be taken for a version.
            const QRegularExpressionMatch m = dotted.match(f.mid(5));
            if (m.hasMatch())
                return m.captured(1);
        }
    }
    return QString();
}

// Returns an empty string when the version is acceptable. The manifest itself is unsigned here, so
// its version counts only if the signed comment agrees: an offer of 1.5.0 with a package signed as
// 1.4.0 is refused.
QString signedVersionProblem(const QByteArray &trustedComment, const QString &offeredVersion,
                             const QString &runningVersion)
{
    const QString version = signedVersion(trustedComment);
    if (version.isEmpty())
        return QStringLiteral("The update's signature does not say which version it is; it was not installed.");
    if (compareVersions(version, offeredVersion) != 0)
        return QStringLiteral("The update package was signed as version %1, not the offered %2; it was not installed.")
            .arg(version, offeredVersion);
    if (compareVersions(version, runningVersion) <= 0)
        return QStringLiteral("The update package is version %1, not newer than this version (%2); it was not installed.")
            .arg(version, runningVersion);
    return QString();
}

QCoro::Task<std::optional<UpdateOffer>> UpdaterBridge::check()
{
    QNetworkRequest req{QUrl(config(cfg::updateUrl))};
    req.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply> reply(sharedNetwork().get(req));
    collectReplyBody(reply.get(), kMaxUpdateManifestBytes);
    auto replyAwaiter = qCoro(reply.get());
    QCoro::Task<bool> finished = replyAwaiter.waitForFinished();
    co_await finished;
    // Tested before the general error so that an oversized reply gets its own message even if it
    // also carries a network error.
    if (replyTooLarge(reply.get()))
        throw Error(QStringLiteral("The update manifest is larger than %1 and was not read.")
                        .arg(replyLimitText(kMaxUpdateManifestBytes)));
    if (reply->error() != QNetworkReply::NoError)
        throw Error(QStringLiteral("Could not fetch the update manifest: %1").arg(replyErrorText(reply.get())));
    const QJsonDocument doc = QJsonDocument::fromJson(collectedBody(reply.get()));
    if (!doc.isObject())
        throw Error(QStringLiteral("The update manifest is not valid JSON"));
    // An empty result means there is nothing newer to install; failures have already been thrown
    // above.
    co_return parseUpdateManifest(doc.object(), QString::fromLatin1(kProductVersion));
}

namespace {
// Checks the package against its signature and writes it under the "updates" folder; runs on a worker.
// Answers the stored file's path, or an empty path and the reason.
std::pair<QString, QString> verifyAndStage(const QByteArray &bytes, const QString &signature, const QString &key,
                                           const QString &offeredVersion, const QString &dir, const QString &fileName)
{
    QByteArray trusted;
    if (!verifyMinisign(bytes, signature, key, &trusted))
        return {QString(), QStringLiteral("The update's signature does not match; it was not installed.")};
    // The comment may be read only now, after verifyMinisign() has confirmed it.
    const QString versionProblem = signedVersionProblem(trusted, offeredVersion, QString::fromLatin1(kProductVersion));
    if (!versionProblem.isEmpty())
        return {QString(), versionProblem};
    QDir().mkpath(dir);
    QString name = fileName;
    // Removing slashes keeps the file inside dir, and the next test replaces names such as ".." or
    // hidden ones with a fixed name.
    name.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")));
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name = QStringLiteral("bramblecrest-update");
    // QSaveFile writes to a temporary file and renames it on commit(), so a failed write leaves no
    // partial package under the final name.
    QSaveFile f(dir + QLatin1Char('/') + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return {QString(), QStringLiteral("The update could not be saved: %1").arg(f.errorString())};
    return {f.fileName(), QString()};
}
} // namespace

// The offer and the callback are taken by value because the coroutine is suspended while the
// caller's own objects may go away.
QCoro::Task<QString> UpdaterBridge::download(UpdateOffer offer, std::function<void(qint64, qint64)> progress)
{
    const QString key = config(cfg::updatePubkey);
    // Stops before any traffic, since a package could not be checked without the key.
    if (key.isEmpty())
        throw Error(QStringLiteral("Updates cannot be verified: no update signing key is configured."));
    const QUrl url(offer.url);
    if (url.scheme() != QLatin1String("https") && !url.host().startsWith(QLatin1String("127.")))
        throw Error(QStringLiteral("The update package address is not secure."));
    std::unique_ptr<QNetworkReply> reply(sharedNetwork().get(QNetworkRequest(url)));
    // A package larger than any release is cut off rather than held in memory.
    QNetworkReply *r = reply.get();
    collectReplyBody(r, kMaxUpdatePackageBytes);
    // With the reply as context, the callback cannot run after the reply is gone. Progress goes
    // quiet once the size limit is passed.
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [r, progress](qint64 received, qint64 total) {
        if (progress && !replyTooLarge(r))
            progress(received, total);
    });
    auto replyAwaiter = qCoro(r);
    QCoro::Task<bool> finished = replyAwaiter.waitForFinished(std::chrono::minutes(30));
    co_await finished;
    if (replyTooLarge(r))
        throw Error(QStringLiteral("The update package is larger than %1 and was not downloaded.")
                        .arg(replyLimitText(kMaxUpdatePackageBytes)));
    if (reply->error() != QNetworkReply::NoError)
        throw Error(QStringLiteral("The update could not be downloaded: %1").arg(replyErrorText(reply.get())));
    const QByteArray bytes = collectedBody(r);
    // The body has been taken out, so the reply can go before the long check starts.
    reply.reset();
    // Hashing and writing a package of a few hundred megabytes stays off the GUI thread.
    QFuture<std::pair<QString, QString>> staging = QtConcurrent::run(
        verifyAndStage, bytes, offer.signature, key, offer.version, appDataDir() + QStringLiteral("/updates"), url.fileName());
    // Suspends without blocking the GUI thread; an empty path marks failure, and the worker's
    // reason becomes the thrown Error.
    const std::pair<QString, QString> staged = co_await staging;
    if (staged.first.isEmpty())
        throw Error(staged.second);
    co_return staged.first;
}

} // namespace bc::host
