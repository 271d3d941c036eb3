// Update manifests, version order and the package signature check.
#include "updater.h"

#include "core/versions.h"

#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sodium.h>

using namespace bc::host;

namespace {

// A fresh key pair that writes key and signature files in the form verifyMinisign reads. The id is
// the same fixed value in each object, so two signers differ in their key bytes alone, and a
// foreign signature has to be turned down by the cryptography, not by an id mismatch.
struct Keys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    QByteArray id = QByteArray::fromHex("0102030405060708");
    Keys()
    {
        // Must run before the key pair is made. It returns 1 when the library is already
        // initialised, so only a negative result is an error.
        if (sodium_init() < 0)
            throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }
    QString publicKeyFile() const
    {
        // The key line is 2 + 8 + 32 = 42 bytes in base64. The whole file is then encoded once
        // more, so a reader has two layers to undo.
        const QByteArray line = (QByteArray("Ed") + id + QByteArray(reinterpret_cast<const char *>(pk), 32)).toBase64();
        return QString::fromLatin1(("untrusted comment: minisign public key 0102030405060708\n" + line + "\n").toBase64());
    }
    // Signs the data itself, or its hash when prehashed is set, then signs that signature together
    // with the trusted comment. The four-line file comes back base64-encoded as a whole.
    QString sign(const QByteArray &data, bool prehashed, const QByteArray &trusted = "timestamp:1 file:pkg") const
    {
        QByteArray msg = data;
        if (prehashed) {
            // The resize sets the hash length, since msg.size() is passed as the output size
            // below. Without it "package bytes" would ask for a 13-byte hash. The input is still
            // read whole from data.
            msg.resize(crypto_generichash_BYTES_MAX);
            crypto_generichash(reinterpret_cast<unsigned char *>(msg.data()), msg.size(),
                               reinterpret_cast<const unsigned char *>(data.constData()), data.size(), nullptr, 0);
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(msg.constData()), msg.size(), sk);
        const QByteArray sigBytes(reinterpret_cast<const char *>(sig), 64);
        unsigned char global[64];
        // The second signature covers the 64 signature bytes followed by the trusted comment,
        // which ties the comment to this one signature.
        const QByteArray g = sigBytes + trusted;
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char *>(g.constData()), g.size(), sk);
        const QByteArray file = "untrusted comment: signature\n" +
                                (QByteArray(prehashed ? "ED" : "Ed") + id + sigBytes).toBase64() + "\ntrusted comment: " +
                                trusted + "\n" + QByteArray(reinterpret_cast<const char *>(global), 64).toBase64() + "\n";
        return QString::fromLatin1(file.toBase64());
    }
};

} // namespace

TEST(Updater, VersionOrder)
{
    // Parts compare as numbers, so 41 beats 4. A missing part counts as zero (1.0 equals 1.0.0),
    // and so does one that is not a number (1.x.2 equals 1.0.2).
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {{"1.0.41", "1.0.4", 1}, {"1.0.4", "1.0.41", -1}, {"1.0.83", "1.0.83", 0},
                 {"1.0", "1.0.0", 0},     {"1.x.2", "1.0.2", 0},  {"2", "1.9.9", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(bc::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(Updater, ManifestOffersOnlyNewerVersionsForThisPlatform)
{
    // The entry is keyed by the platform the test runs on, so the offer is found wherever it is
    // built.
    const QJsonObject platforms{{updatePlatformKey(), QJsonObject{{"url", "https://x/pkg"}, {"signature", "c2ln"}}}};
    auto newer = parseUpdateManifest({{"version", "1.0.84"}, {"platforms", platforms}}, "1.0.83");
    ASSERT_TRUE(newer.has_value());
    EXPECT_TRUE(newer->available);
    // The running version itself is no offer, and neither is a newer one without an entry for this
    // platform, as the next line checks.
    EXPECT_FALSE(parseUpdateManifest({{"version", "1.0.83"}, {"platforms", platforms}}, "1.0.83").has_value());
    EXPECT_FALSE(parseUpdateManifest({{"version", "1.0.90"}, {"platforms", QJsonObject{}}}, "1.0.83").has_value());
}

TEST(Updater, SignatureCheck)
{
    Keys keys, other;
    const QByteArray pkg = "package bytes";
    EXPECT_TRUE(verifyMinisign(pkg, keys.sign(pkg, true), keys.publicKeyFile()));
    EXPECT_TRUE(verifyMinisign(pkg, keys.sign(pkg, false), keys.publicKeyFile()));
    EXPECT_FALSE(verifyMinisign(pkg + "x", keys.sign(pkg, true), keys.publicKeyFile()));
    EXPECT_FALSE(verifyMinisign(pkg, other.sign(pkg, true), keys.publicKeyFile()));
    // A trusted comment changed after signing fails the global signature.
    QByteArray file = QByteArray::fromBase64(keys.sign(pkg, true).toLatin1());
    // The package signature stays intact and still matches, so the changed comment is the one
    // thing left to reject.
    file.replace("file:pkg", "file:evil");
    EXPECT_FALSE(verifyMinisign(pkg, QString::fromLatin1(file.toBase64()), keys.publicKeyFile()));
    EXPECT_FALSE(verifyMinisign(pkg, "", keys.publicKeyFile()));
    EXPECT_FALSE(verifyMinisign(pkg, keys.sign(pkg, true), ""));
}

TEST(Updater, SignedVersionMustBeTheOfferedOneAndNewer)
{
    // The running version is 1.0.83 in each row. The signed version has to equal the offered one
    // and be newer than the running one: a package signed as 1.0.40 cannot pass as 99.0.0, and
    // 1.0.83 offered as 1.0.83 is refused too.
    struct Case {
        const char *name;
        QByteArray trusted;
        const char *offered;
        bool accepted;
    } cases[] = {
        {"file name matches", "timestamp:1765000000\tfile:bramblecrest_1.0.84_amd64.deb", "1.0.84", true},
        {"version field matches", "timestamp:1 version:v1.0.84 file:pkg", "1.0.84", true},
        {"old package offered as newer", "timestamp:1\tfile:bramblecrest_1.0.40_amd64.deb", "99.0.0", false},
        {"signed newer than offered", "timestamp:1\tfile:bramblecrest_1.0.90_amd64.deb", "1.0.84", false},
        {"same as running", "timestamp:1\tfile:bramblecrest_1.0.83_amd64.deb", "1.0.83", false},
        {"no version signed", "timestamp:1 file:pkg", "1.0.84", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString problem = signedVersionProblem(c.trusted, c.offered, "1.0.83");
        // An empty problem text means accepted; otherwise the text gives the reason and is printed
        // on a mismatch.
        EXPECT_EQ(problem.isEmpty(), c.accepted) << problem.toStdString();
    }
    // Hyphens may enclose the version as well as underscores, and the digits in x86_64 must not be
    // taken for it.
    EXPECT_EQ(signedVersion("timestamp:1\tfile:bramblecrest-2.1.0-x86_64.AppImage"), "2.1.0");

    // The trusted comment handed back is the one the key signed.
    Keys keys;
    QByteArray trusted;
    ASSERT_TRUE(verifyMinisign("pkg", keys.sign("pkg", true, "timestamp:1\tfile:bramblecrest_1.0.84_amd64.deb"),
                               keys.publicKeyFile(), &trusted));
    EXPECT_EQ(signedVersion(trusted), "1.0.84");
}
