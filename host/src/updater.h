// The updater bridge: reads the update manifest at the configured endpoint, offers a newer version,
// and downloads its package only if its minisign signature verifies with the configured public key and
// the version it was signed as is the one on offer.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::host {

struct UpdateOffer {
    QString version;
    QString date;
    QString notes;
    QString url;       // package address for this platform
    QString signature; // Base64 of the minisign signature file
    bool available = false;
};

// The platform key used in the manifest ("linux-x86_64").
QString updatePlatformKey();

// Reads a manifest {version, notes, pub_date, platforms{<key>{url, signature}}}; the offer is
// available when its version is newer than currentVersion and this platform has a package.
std::optional<UpdateOffer> parseUpdateManifest(const QJsonObject &manifest, const QString &currentVersion);

// Verifies a minisign signature (Base64 of the .sig file text) of data with a public key (Base64 of
// the two-line key file text). Legacy ("Ed") and pre-hashed ("ED") signatures, and the trusted comment's
// global signature, are checked. When it verifies and trustedComment is given, it receives the signed
// trusted comment.
bool verifyMinisign(const QByteArray &data, const QString &signatureBase64, const QString &publicKeyBase64,
                    QByteArray *trustedComment = nullptr);

// The version a signature's trusted comment names: its "version:" field, or else the version in the
// package name of its "file:" field ("file:bramblecrest_1.0.84_amd64.deb" names 1.0.84). Empty when it
// names none.
QString signedVersion(const QByteArray &trustedComment);

// Why a verified package may not be installed, or empty when it may: the version it was signed as must
// be the version on offer and newer than the running program, so an old signed package offered under
// a new version number is refused.
QString signedVersionProblem(const QByteArray &trustedComment, const QString &offeredVersion,
                             const QString &runningVersion);

// The largest update manifest read: a manifest is a few KB of JSON.
inline constexpr qint64 kMaxUpdateManifestBytes = 1024 * 1024;

// The largest package the updater downloads.
inline constexpr qint64 kMaxUpdatePackageBytes = qint64(512) * 1024 * 1024;

class UpdaterBridge {
public:
    // Fetches the manifest; nullopt when there is nothing newer. Throws bc::Error on failure.
    QCoro::Task<std::optional<UpdateOffer>> check();
    // Downloads the package (at most kMaxUpdatePackageBytes) with progress (received, total or -1),
    // verifies it and stores it under the app data folder's "updates" folder, both on a worker. Returns
    // the stored file's path. Throws on a bad signature, and then stores nothing.
    QCoro::Task<QString> download(UpdateOffer offer, std::function<void(qint64, qint64)> progress);
};

} // namespace bc::host
