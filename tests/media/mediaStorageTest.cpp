// Storage helpers over fake storage ports: signed addresses (one request per path, the cache and its
// expiry on the fake clock), uploads with their logs, and the transfer helpers, which keep to the
// data folder whatever names they are given.
#include "media/mediaStorage.h"

#include "media/compression.h"
#include "media/mediaTestHost.h"
#include "media/mediaUrl.h"
#include "media/testPictures.h"

#include "core/clock.h"
#include "core/error.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::media;
using bc::test::runTask;

namespace {

// A file that cannot be opened reads as empty, so a comparison with expected bytes fails instead
// of stopping the run.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Upload {
    QString key;
    QByteArray bytes;
    QString type;
};

// Puts fakes behind both sets of storage ports. Uploads land in objects, and fetch and download
// read from there, so a test can seed a cloud copy or look at what was sent without a network.
class StorageHelpers : public ::testing::Test {
protected:
    bc::test::TempAppData appData;
    // Takes the folder's path, so it has to be declared after appData: members are built in the
    // order they are declared.
    bc::test::FolderHost host{appData.path()};
    FakeClock clock{1'700'000'000'000};
    // Counts signing requests and is also written into each address, so a renewed address differs
    // from the one before.
    int signs = 0;
    bool signFails = false;
    QList<Upload> uploads;
    QHash<QString, QByteArray> objects;

    void SetUp() override
    {
        setClock(&clock);
        clearSignedUrlCache();
        StoragePorts p;
        p.signedUrl = [this](QString key) -> QCoro::Task<QString> {
            // Counted before the pause, so a request counts even if it fails. The 20 ms pause
            // keeps the first request open long enough for a second call to overlap it.
            ++signs;
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            // The error text carries a token on purpose, so that the log checks have something to
            // catch.
            if (signFails)
                throw Error(QStringLiteral("refused https://cloud.test/storage/v1/object/sign/x?token=SECRET123"));
            co_return QStringLiteral("https://cloud.test/storage/v1/object/sign/%1?token=SECRET%2").arg(key).arg(signs);
        };
        p.fetch = [this](QString url) -> QCoro::Task<std::optional<QByteArray>> {
            // Takes the key back out of the address: ".../sign/u/p/c/1_a.png?token=SECRET1" gives
            // "u/p/c/1_a.png".
            const QString key = url.section(QStringLiteral("/sign/"), 1).section(u'?', 0, 0);
            if (!objects.contains(key))
                throw Error(QStringLiteral("Error transferring %1 - server replied: Not Found").arg(url));
            co_return objects.value(key);
        };
        setStoragePorts(p);
        BucketPorts b;
        b.upload = [this](QString key, QByteArray bytes, QString type) -> QCoro::Task<void> {
            // Any key containing "offline" fails before it is recorded, with credentials in the
            // message for the log checks.
            if (key.contains(QLatin1String("offline")))
                throw Error(QStringLiteral("Could not reach the cloud: Bearer abc.def token=XYZ"));
            uploads.append({key, bytes, type});
            objects.insert(key, bytes);
            co_return;
        };
        b.download = [this](QString key) -> QCoro::Task<QByteArray> {
            if (!objects.contains(key))
                throw Error(QStringLiteral("Object not found"));
            co_return objects.value(key);
        };
        setBucketPorts(b);
    }
    // Ports, address cache, probe and clock outlive a single test. The clock is a member of this
    // fixture, so leaving it installed would keep a pointer to a destroyed object.
    void TearDown() override
    {
        setStoragePorts({});
        setBucketPorts({});
        clearSignedUrlCache();
        setWebpProbe({});
        setClock(nullptr);
    }
    // Creates the parent folders too and returns the full path, ready for use as a row's
    // file_path.
    QString appFile(const QString &relative, const QByteArray &bytes)
    {
        const QString path = QDir(appData.path()).filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
};

TEST_F(StorageHelpers, SignedAddressIsSharedCachedAndRenewedAfterExpiry)
{
    // QCoro tasks start when they are called, so both requests are under way before either is
    // awaited. One signing has to serve both.
    QCoro::Task<std::optional<QString>> first = getSignedUrl("u/p/c/1_a.png");
    QCoro::Task<std::optional<QString>> second = getSignedUrl("u/p/c/1_a.png");
    const std::optional<QString> a = runTask(std::move(first));
    const std::optional<QString> b = runTask(std::move(second));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(signs, 1);

    // The clock counts milliseconds. At 3540 s the cached address is still given out; one second
    // later, at 3541 s, a new one is requested.
    clock.advance(3540 * 1000); // 60 s before the hour: still good
    EXPECT_EQ(runTask(getSignedUrl("u/p/c/1_a.png")), a);
    EXPECT_EQ(signs, 1);
    clock.advance(1000);
    const std::optional<QString> renewed = runTask(getSignedUrl("u/p/c/1_a.png"));
    EXPECT_EQ(signs, 2);
    EXPECT_NE(renewed, a);

    // An empty path gives nothing and costs no request.
    EXPECT_EQ(runTask(getSignedUrl("")), std::nullopt);
    EXPECT_EQ(signs, 2);
}

TEST_F(StorageHelpers, FailedSigningIsNotCachedAndKeepsTheTokenOutOfTheLog)
{
    bc::test::LogCapture log;
    signFails = true;
    EXPECT_EQ(runTask(getSignedUrl("u/p/c/1_a.png")), std::nullopt);
    signFails = false;
    EXPECT_TRUE(runTask(getSignedUrl("u/p/c/1_a.png")));
    // The second call had to sign again, which shows that the failure was not remembered as an
    // answer.
    EXPECT_EQ(signs, 2);
    EXPECT_TRUE(log.contains("[BrambleStorage] signed url failed:"));
    EXPECT_FALSE(log.contains("SECRET"));
}

TEST_F(StorageHelpers, UploadSendsTheSmallerEncodingUnderItsExtensionAndLogsIt)
{
    setWebpProbe([] { return true; });
    bc::test::LogCapture log;
    // Noise compresses badly as PNG, which makes the file large enough for the check below and
    // leaves the other encoding room to be smaller.
    const QByteArray png = bc::test::encodePicture(bc::test::noisyPhoto(1800, 1200), "png");
    ASSERT_GT(png.size(), 4194304);
    // The returned key can differ from the one passed in, so a caller has to keep the returned one
    // to find the object again.
    EXPECT_EQ(runTask(uploadToStorage("u/p/c/1000_knee.png", png)), "u/p/c/1000_knee.webp");
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0].type, "image/webp");
    // The size is logged in whole units of 1048576 bytes: 6300000 bytes are 6.008 of them and show
    // as 6.
    EXPECT_TRUE(log.contains(QStringLiteral("[BrambleStorage] photo %1 MB → ").arg(std::lround(png.size() / 1048576.0))))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains("% smaller)"));

    // Without compression, or for other files, the bytes and key stay; the type is guessed.
    EXPECT_EQ(runTask(uploadToStorage("u/p/c/1001_knee.png", png, {}, {false, {}})), "u/p/c/1001_knee.png");
    EXPECT_EQ(uploads[1].type, "image/png");
    EXPECT_EQ(runTask(uploadToStorage("u/p/c/1002_clip.mp4", "tiny video")), "u/p/c/1002_clip.mp4");
    EXPECT_EQ(uploads[2].type, "application/octet-stream");
    EXPECT_EQ(uploads[2].bytes, "tiny video");
    EXPECT_TRUE(log.contains("[BrambleStorage] video uploaded as-is: "));

    // Empty bytes are refused. A failure in the port comes back as nullopt as well, so callers see
    // no exception.
    EXPECT_EQ(runTask(uploadToStorage("u/p/c/1003_a.pdf", QByteArray())), std::nullopt);
    EXPECT_EQ(runTask(uploadToStorage("u/offline/c/1004_a.pdf", "pdf")), std::nullopt);
    EXPECT_TRUE(log.contains("[BrambleStorage] upload failed:"));
    EXPECT_FALSE(log.contains("abc.def"));
    EXPECT_FALSE(log.contains("XYZ"));
}

TEST_F(StorageHelpers, StrictBase64)
{
    bc::test::LogCapture log;
    EXPECT_EQ(base64ToBytes("aGVsbG8="), QByteArray("hello"));
    EXPECT_EQ(base64ToBytes("aGk="), QByteArray("hi"));
    // In turn: nothing at all, missing padding, a space, a trailing newline, characters outside
    // the alphabet, data after the padding, and padding inside a group.
    for (const char *bad : {"", "aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "!!!!", "aGVsbG8=aGVs", "aGV=bG8="})
        EXPECT_EQ(base64ToBytes(QString::fromLatin1(bad)), std::nullopt) << bad;
    // Decoded in pieces (as large pictures are), the same text gives the same answer.
    EXPECT_EQ(base64ToBytes("aGVsbG8=", 4), QByteArray("hello"));
    // Cut into fours, "aGVsbG8=aGVs" becomes "aGVs", "bG8=" and "aGVs", each valid by itself.
    // Padding therefore has to be refused in every piece but the last, or the answer would depend
    // on the piece size.
    for (const char *bad : {"aGVsbG8=aGVs", "aGV=bG8=", "aGVs!!!!"})
        EXPECT_EQ(base64ToBytes(QString::fromLatin1(bad), 4), std::nullopt) << bad;
    EXPECT_EQ(base64ToBytes(QStringLiteral("aGVsbG8é")), std::nullopt);
    EXPECT_TRUE(log.contains("base64ToBytes failed:"));
}

TEST_F(StorageHelpers, SavedAndCopiedFilesStayInTheDataFolder)
{
    const QString root = appData.path();
    // Both the folder and the file name try to climb out. The file must still land below
    // procedure_media, with its content intact.
    const std::optional<QString> saved = runTask(saveBase64ToAppData("aGVsbG8=", "procedure_media/../../..", "../../evil.txt"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->startsWith(root + "/procedure_media/"));
    EXPECT_EQ(readAll(*saved), "hello");
    EXPECT_EQ(runTask(saveBase64ToAppData("not base64!", "imports", "a.txt")), std::nullopt);
    // Text that fails to decode must not leave an empty or partial file behind.
    EXPECT_FALSE(QFile::exists(root + "/imports/a.txt"));

    db::MediaItem local;
    local.file_path = appFile("bramblecrest_media/1_a.pdf", "local bytes");
    local.file_name = "1_a.pdf";
    const auto copied = runTask(copyMediaFile(local, "procedure_media", "borrowed_1_abcd.pdf"));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->filePath, root + "/procedure_media/borrowed_1_abcd.pdf");

    // A row pointing outside the data folder (a hostile pull) is never read locally: the cloud copy
    // is fetched instead, or nothing.
    QTemporaryDir outside;
    QFile secret(outside.filePath("secret.txt"));
    secret.open(QIODevice::WriteOnly);
    secret.write("do not copy");
    secret.close();
    db::MediaItem hostile;
    hostile.file_path = secret.fileName();
    hostile.storage_path = "u/p/c/2_b.pdf";
    objects.insert("u/p/c/2_b.pdf", "cloud bytes");
    // The bytes tell which source was used: "cloud bytes" can only come from the bucket, never
    // from the outside file. The target folder and name try to climb out as well.
    const auto fromCloud = runTask(copyMediaFile(hostile, "../..", "../b.pdf"));
    ASSERT_TRUE(fromCloud);
    EXPECT_TRUE(fromCloud->filePath.startsWith(root + "/"));
    EXPECT_EQ(readAll(fromCloud->filePath), "cloud bytes");
    // With no cloud copy left there is nothing to fall back on, so the result is nullopt rather
    // than the outside file.
    hostile.storage_path.reset();
    EXPECT_EQ(runTask(copyMediaFile(hostile, "x", "c.pdf")), std::nullopt);
    EXPECT_EQ(runTask(readFileAsBase64(secret.fileName())), std::nullopt);
}

TEST_F(StorageHelpers, RowsReadLocallyElseFromTheCloud)
{
    db::MediaItem row;
    row.file_path = appFile("bramblecrest_media/1_clip.mp4", "video");
    // A stored path that lost its separator still finds the file.
    row.file_path.replace("/bramblecrest_media", "bramblecrest_media");
    // A local copy gives a file address and a cloud copy a signed one, so callers get a usable
    // source either way.
    EXPECT_EQ(runTask(resolveVideoSrc(row)), QUrl::fromLocalFile(appData.path() + "/bramblecrest_media/1_clip.mp4").toString());
    EXPECT_EQ(runTask(readMediaAsBase64(row)), QString::fromLatin1(QByteArray("video").toBase64()));

    db::MediaItem cloudOnly;
    cloudOnly.storage_path = "u/p/video/2_clip.mp4";
    objects.insert("u/p/video/2_clip.mp4", "cloud video");
    // Only the beginning is compared, because the token at the end changes with the number of
    // signings.
    EXPECT_TRUE(runTask(resolveVideoSrc(cloudOnly)).startsWith("https://cloud.test/storage/v1/object/sign/u/p/video/2_clip.mp4"));
    EXPECT_EQ(runTask(readMediaAsBase64(cloudOnly)), QString::fromLatin1(QByteArray("cloud video").toBase64()));

    bc::test::LogCapture log;
    // The signing fake accepts any key, so a missing object shows only when its bytes are asked
    // for. The fetch error quotes the full address, and its token must not reach the log.
    cloudOnly.storage_path = "u/p/video/3_gone.mp4";
    EXPECT_EQ(runTask(readMediaAsBase64(cloudOnly)), std::nullopt);
    EXPECT_TRUE(log.contains("readMediaAsBase64: storage fetch failed:"));
    EXPECT_FALSE(log.contains("SECRET"));
    // A row with neither copy gives an empty string here, while readMediaAsBase64 reports failure
    // as nullopt.
    EXPECT_EQ(runTask(resolveVideoSrc(db::MediaItem{})), QString());
}

} // namespace
