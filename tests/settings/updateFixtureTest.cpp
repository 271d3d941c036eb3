// The update check and download through the desktop host against a loopback update server: a signed
// manifest and package give an offer and a staged file; one flipped byte in the package, or a
// manifest that does not read, is refused and stages nothing.
#include "desktopHost.h"

#include "core/config.h"
#include "core/error.h"
#include "settings/releaseNotes.h"
#include "support/fixtureHttpServer.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sodium.h>

using namespace bc;

namespace {

// A minisign key pair made for the test, signing as minisign does (pre-hashed, with a trusted comment).
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Eight bytes that name the key. The same id goes into the public key and into each signature,
    // which lets a verifier tell whether the two belong together.
    QByteArray id = QByteArray::fromHex("a1b2c3d4e5f60718");
    SigningKey()
    {
        // Needed before any other libsodium call. It returns 1 when the library was already
        // initialised, so only a negative value is a failure.
        if (sodium_init() < 0)
            throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }
    // The key line holds 2 + 8 + 32 = 42 bytes: the algorithm "Ed", the id and the key. The whole
    // two-line file is then encoded in base64 once more, so that it fits into a single
    // configuration value.
    QString publicKeyFile() const
    {
        const QByteArray line = (QByteArray("Ed") + id + QByteArray(reinterpret_cast<const char *>(pk), 32)).toBase64();
        return QString::fromLatin1(("untrusted comment: minisign public key A1B2C3D4E5F60718\n" + line + "\n").toBase64());
    }
    // Makes two signatures. The first covers the hash of the data; the second covers the first
    // together with the trusted comment, so that the comment, with the file name in it, cannot be
    // changed without being noticed.
    QString sign(const QByteArray &data,
                 const QByteArray &trusted = "timestamp:1765000000\tfile:bramblecrest_1.0.84_amd64.deb") const
    {
        // The pre-hashed form signs a 64-byte BLAKE2b hash instead of the data; "ED" in the
        // signature line marks it, while the public key keeps "Ed".
        QByteArray hash(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), hash.size(),
                           reinterpret_cast<const unsigned char *>(data.constData()), data.size(), nullptr, 0);
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(hash.constData()), hash.size(), sk);
        const QByteArray sigBytes(reinterpret_cast<const char *>(sig), 64);
        unsigned char global[64];
        const QByteArray g = sigBytes + trusted;
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char *>(g.constData()), g.size(), sk);
        // Four lines: an untrusted comment, 2 + 8 + 64 = 74 bytes in base64, the trusted comment
        // and the second signature.
        const QByteArray file = "untrusted comment: signature from minisign secret key\n" +
                                (QByteArray("ED") + id + sigBytes).toBase64() + "\ntrusted comment: " + trusted + "\n" +
                                QByteArray(reinterpret_cast<const char *>(global), 64).toBase64() + "\n";
        return QString::fromLatin1(file.toBase64());
    }
};

// Keeps what was signed (package) apart from what is sent (served), so a test can alter the one
// without the other. The handler reads the members at each request, so changes made after SetUp()
// still take effect.
class UpdateServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        package = QByteArray(300000, '\0');
        // A repeatable pattern that starts 0, 131, 11 and repeats every 251 bytes.
        for (int i = 0; i < package.size(); ++i)
            package[i] = char((i * 131) % 251);
        served = package;
        signature = key.sign(package);
        server.setHandler([this](const test::FixtureRequest &r) {
            if (r.path == "/updates/latest.json")
                return test::FixtureResponse::json(200, manifest());
            if (r.path == "/pkg/bramblecrest_1.0.84_amd64.deb") {
                test::FixtureResponse p;
                p.body = served;
                p.headers = {{"Content-Type", "application/octet-stream"}};
                return p;
            }
            return test::FixtureResponse::json(404, "{}");
        });
        setConfigOverride(cfg::updateUrl, server.url("/updates/latest.json").toString());
        setConfigOverride(cfg::updatePubkey, key.publicKeyFile());
        Host::setInstance(&host);
    }
    // The host is a member of the fixture, so the global pointer to it is cleared before it is
    // destroyed.
    void TearDown() override
    {
        Host::setInstance(nullptr);
        clearConfigOverrides();
    }
    // Built anew for each request from the current signature and version. A non-empty manifestText
    // replaces it whole. The platform key comes from the host, so the entry fits whichever system
    // runs the test.
    QByteArray manifest() const
    {
        if (!manifestText.isEmpty())
            return manifestText;
        const QJsonObject platform{{"url", server.url("/pkg/bramblecrest_1.0.84_amd64.deb").toString()}, {"signature", signature}};
        return QJsonDocument(QJsonObject{{"version", offeredVersion},
                                         {"notes", "Faster start."},
                                         {"pub_date", "2026-12-01T10:00:00Z"},
                                         {"platforms", QJsonObject{{host::updatePlatformKey(), platform}}}})
            .toJson();
    }
    // The staged file has the same name as the last part of the package's address.
    QString stagedFile() const { return appDataDir() + QStringLiteral("/updates/bramblecrest_1.0.84_amd64.deb"); }

    // Declared first, so the temporary data directory is set up before the host is created and
    // outlives it.
    test::TempAppData data;
    test::FixtureHttpServer server;
    SigningKey key;
    QByteArray package, served, manifestText;
    QString signature;
    QString offeredVersion = QStringLiteral("1.0.84");
    host::DesktopHost host{QStringList()};
};

} // namespace

TEST_F(UpdateServer, SignedPackageIsOfferedAndStaged)
{
    // The check has to come first: a download works on the offer that the check found.
    const std::optional<QJsonObject> offer = test::runTask(settings::checkForUpdate());
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->value("version").toString(), "1.0.84");
    EXPECT_TRUE(offer->value("available").toBool());

    // Starting at -1 keeps "never called" apart from a first report of 0 bytes.
    qint64 lastReceived = -1, lastTotal = 0;
    const QString path = test::runTask(host.downloadAndInstallUpdate([&](qint64 received, qint64 total) {
        EXPECT_GE(received, lastReceived) << "running totals";
        lastReceived = received;
        lastTotal = total;
    }));
    // Both paths are cleaned so that a difference in separators alone does not fail the test.
    EXPECT_EQ(QDir::cleanPath(path), QDir::cleanPath(stagedFile()));
    QFile staged(path);
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_EQ(staged.readAll(), package);
    EXPECT_EQ(lastReceived, package.size());
    EXPECT_EQ(lastTotal, package.size());
}

TEST_F(UpdateServer, OneFlippedByteIsRefusedAndNothingIsStaged)
{
    // Flips the lowest bit of one byte. The signature was made over package, which stays as it
    // was, and the manifest is untouched, so the offer still comes and only the download can
    // notice.
    served[12345] = char(served[12345] ^ 0x01);
    ASSERT_TRUE(test::runTask(settings::checkForUpdate()).has_value());
    try {
        test::runTask(host.downloadAndInstallUpdate({}));
        FAIL() << "a package that does not match its signature must be refused";
    } catch (const Error &e) {
        EXPECT_TRUE(e.message().contains("signature")) << e.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(stagedFile()));
    // Looks at the whole folder, so a partial file under another name would be found too.
    EXPECT_TRUE(QDir(appDataDir() + QStringLiteral("/updates")).entryList(QDir::Files).isEmpty());
}

TEST_F(UpdateServer, AnOldSignedPackageOfferedAsNewerIsRefused)
{
    // The signature is valid for these very bytes, so the refusal has to come from comparing the
    // version in the signed file name, 1.0.40, with the 99.0.0 that the manifest claims.
    signature = key.sign(package, "timestamp:1700000000\tfile:bramblecrest_1.0.40_amd64.deb");
    offeredVersion = QStringLiteral("99.0.0");
    const std::optional<QJsonObject> offer = test::runTask(settings::checkForUpdate());
    ASSERT_TRUE(offer.has_value());
    // The check alone accepts the claimed version; the signed name is compared only when the
    // package is downloaded.
    EXPECT_EQ(offer->value("version").toString(), "99.0.0");
    try {
        test::runTask(host.downloadAndInstallUpdate({}));
        FAIL() << "a package signed as an older version must be refused";
    } catch (const Error &e) {
        EXPECT_TRUE(e.message().contains("signed as version 1.0.40")) << e.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(stagedFile()));
}

TEST_F(UpdateServer, AManifestPastTheLimitIsCutOff)
{
    server.setHandler([this](const test::FixtureRequest &) {
        test::FixtureResponse endless = test::FixtureResponse::json(200, R"({"version":"1.0.84","notes":")");
        // The reply starts as proper JSON and then runs to 64 times the limit, so the reader has
        // to stop by size before it ever gets to parsing.
        endless.streamBytes = 64 * host::kMaxUpdateManifestBytes;
        return endless;
    });
    test::LogCapture log;
    EXPECT_FALSE(test::runTask(settings::checkForUpdate()).has_value());
    EXPECT_TRUE(log.contains("Update check failed: The update manifest is larger than 1 MB and was not read."));
}

TEST_F(UpdateServer, NothingNewerOrAManifestThatDoesNotReadGivesNoOffer)
{
    // Both cases give no offer, and logged tells them apart: an equal version is an ordinary
    // answer and stays silent, while text that is not JSON is reported as a failed check.
    struct Case {
        const char *name;
        QByteArray manifest;
        bool logged;
    } cases[] = {
        {"same version", R"({"version":"1.0.83","platforms":{}})", false},
        {"not JSON", "<html>gateway</html>", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Served by manifest() from the next request on, in place of the generated one.
        manifestText = c.manifest;
        test::LogCapture log;
        EXPECT_FALSE(test::runTask(settings::checkForUpdate()).has_value());
        EXPECT_EQ(log.contains("[Bramblecrest] Update check failed:"), c.logged);
    }
    // A download without an offer stages nothing.
    EXPECT_THROW(test::runTask(host.downloadAndInstallUpdate({})), Error);
    // The last check gave no offer, so the download throws before anything is written.
    EXPECT_FALSE(QFile::exists(stagedFile()));
}
