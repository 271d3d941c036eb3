// The picture loader: local copy first, then the cloud copy, decoded to size, cached, and answers
// for a source that changed meanwhile dropped; and the bytes a reader shows, by the same two ways.
#include "folderHost.h"

#include "media/mediaSource.h"
#include "media/mediaStorage.h"
#include "media/mediaUrl.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::media;

namespace {

class MediaSourceTest : public ::testing::Test {
protected:
    test::TempAppData appData;
    test::FolderHost host;
    QStringList signedFor;
    QHash<QString, QByteArray> cloud; // storage path -> bytes
    int changes = 0;

    void SetUp() override
    {
        host.root = appData.path();
        Host::setInstance(&host);
        clearPictureCache();
        StoragePorts ports;
        ports.signedUrl = [this](QString path) -> QCoro::Task<QString> {
            signedFor << path;
            if (!cloud.contains(path))
                throw Error(QStringLiteral("Object not found https://cloud.invalid/sign?token=secret"));
            co_return QStringLiteral("https://cloud.invalid/object/%1?token=secret").arg(path);
        };
        ports.fetch = [this](QString url) -> QCoro::Task<std::optional<QByteArray>> {
            const QString path = QUrl(url).path().mid(QStringLiteral("/object/").size());
            co_return cloud.value(path);
        };
        setStoragePorts(ports);
    }
    void TearDown() override
    {
        setStoragePorts({});
        clearPictureCache();
        Host::setInstance(nullptr);
    }
    QString localFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = QDir(appData.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Runs the event loop until the source settles (or a generous time passes).
    static void settle(const MediaSource &source)
    {
        QElapsedTimer t;
        t.start();
        while (source.status() == MediaSource::Status::Loading && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

} // namespace

TEST_F(MediaSourceTest, LocalCopyIsDecodedToSizeAndCached)
{
    const QString path = localFile(QStringLiteral("1_knee.png"), test::pngBytes({800, 400}, Qt::red));
    MediaSource source([this] { ++changes; });
    source.setSource(path, std::nullopt, 100);
    EXPECT_EQ(source.status(), MediaSource::Status::Loading);
    settle(source);
    ASSERT_EQ(source.status(), MediaSource::Status::Ready);
    EXPECT_EQ(source.image().size(), QSize(200, 100));
    EXPECT_TRUE(signedFor.isEmpty());

    // Another screen showing the same picture has it at once.
    MediaSource again([] {});
    again.setSource(path, std::nullopt, 100);
    EXPECT_EQ(again.status(), MediaSource::Status::Ready);
}

TEST_F(MediaSourceTest, CloudCopyIsUsedWhenTheLocalOneIsGoneAndTheAddressIsNeverLogged)
{
    cloud.insert(QStringLiteral("u/tka/case_cart/1_a.png"), test::pngBytes({40, 40}, Qt::blue));
    test::LogCapture log;
    MediaSource source([] {});
    source.setSource(appData.path() + QStringLiteral("/gone.png"), QStringLiteral("u/tka/case_cart/1_a.png"), 512);
    settle(source);
    ASSERT_EQ(source.status(), MediaSource::Status::Ready);
    EXPECT_EQ(source.image().pixelColor(0, 0), QColor(Qt::blue));

    source.setSource(QString(), QStringLiteral("u/missing.png"), 512);
    settle(source);
    EXPECT_EQ(source.status(), MediaSource::Status::Failed);
    EXPECT_FALSE(log.contains(QStringLiteral("token=")));
}

TEST_F(MediaSourceTest, NothingToLoadAndRetryAsksAgain)
{
    MediaSource none([] {});
    none.setSource(QString(), std::nullopt, 512);
    EXPECT_EQ(none.status(), MediaSource::Status::None);

    MediaSource later([] {});
    later.setSource(QString(), QStringLiteral("u/late.png"), 512);
    settle(later);
    EXPECT_EQ(later.status(), MediaSource::Status::Failed);
    cloud.insert(QStringLiteral("u/late.png"), test::pngBytes({10, 10}, Qt::green));
    later.retry();
    settle(later);
    EXPECT_EQ(later.status(), MediaSource::Status::Ready);
    EXPECT_EQ(signedFor, QStringList({"u/late.png", "u/late.png"}));
}

TEST_F(MediaSourceTest, AnAnswerForAnEarlierSourceIsDropped)
{
    const QString first = localFile(QStringLiteral("1_first.png"), test::pngBytes({30, 30}, Qt::red));
    const QString second = localFile(QStringLiteral("1_second.png"), test::pngBytes({30, 30}, Qt::green));
    QList<QColor> shown;
    MediaSource *source = nullptr;
    MediaSource s([&] {
        if (source && source->status() == MediaSource::Status::Ready)
            shown << source->image().pixelColor(0, 0);
    });
    source = &s;
    s.setSource(first, std::nullopt, 64);
    s.setSource(second, std::nullopt, 64);
    settle(s);
    // Let any answer of the first load arrive too.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(shown, QList<QColor>({QColor(Qt::green)}));

    // A source destroyed while loading is never called.
    bool called = false;
    {
        MediaSource gone([&] { called = true; });
        gone.setSource(localFile(QStringLiteral("1_third.png"), test::pngBytes({30, 30}, Qt::blue)), std::nullopt, 64);
        called = false;
    }
    t.restart();
    while (t.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(called);
}

namespace {

// A PNG whose header claims width x height pixels (no picture data follows).
QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    const auto crc32 = [](const QByteArray &data) {
        quint32 c = 0xFFFFFFFFu;
        for (const char ch : data) {
            c ^= quint8(ch);
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    const auto be32 = [](quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    const QByteArray ihdr = QByteArray("IHDR") + be32(width) + be32(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
}

} // namespace

TEST(PictureDecoding, BytesThatAreNotAPictureOrTooLargeGiveNothing)
{
    EXPECT_TRUE(decodePicture("not a picture", 100).isNull());
    EXPECT_TRUE(decodePicture(QByteArray(), 100).isNull());
    // A header claiming more pixels than the budget is refused before any decoding.
    EXPECT_TRUE(decodePicture(pngHeaderClaiming(20000, 20000), 100).isNull());
    // Portrait pictures are scaled by their shorter side; small ones keep their size.
    EXPECT_EQ(decodePicture(test::pngBytes({100, 300}, Qt::red), 50).size(), QSize(50, 150));
    EXPECT_EQ(decodePicture(test::pngBytes({20, 30}, Qt::red), 50).size(), QSize(20, 30));
}

// A reader's bytes: the local copy below the app data folder; else the cloud copy, fetched once and
// then served from the cache; a copy over the limit, or a local path outside the app data folder with
// no cloud copy, gives none.
TEST_F(MediaSourceTest, ReaderBytesComeFromTheLocalCopyElseTheCloudCopyFetchedOnce)
{
    clearSignedUrlCache();
    clearMediaBytesCache();
    db::MediaItem local;
    local.file_name = QStringLiteral("1_paper.pdf");
    local.file_path = localFile(QStringLiteral("1_paper.pdf"), QByteArray("local bytes"));
    local.storage_path = QStringLiteral("u1/tka/evidence/paper.pdf");
    cloud.insert(*local.storage_path, QByteArray("cloud bytes"));
    EXPECT_EQ(test::runTask(readMediaBytes(local, 1024)), std::optional<QByteArray>("local bytes"));
    EXPECT_TRUE(signedFor.isEmpty());

    db::MediaItem uploaded = local;
    uploaded.file_path.clear();
    EXPECT_EQ(test::runTask(readMediaBytes(uploaded, 1024)), std::optional<QByteArray>("cloud bytes"));
    cloud.insert(*uploaded.storage_path, QByteArray("changed"));
    EXPECT_EQ(test::runTask(readMediaBytes(uploaded, 1024)), std::optional<QByteArray>("cloud bytes"));
    EXPECT_EQ(signedFor, QStringList{QStringLiteral("u1/tka/evidence/paper.pdf")});

    clearMediaBytesCache();
    EXPECT_EQ(test::runTask(readMediaBytes(uploaded, 4)), std::nullopt);
    EXPECT_EQ(test::runTask(readMediaBytes(local, 4)), std::nullopt); // the local copy is over the limit too

    QTemporaryDir elsewhere;
    QFile outside(QDir(elsewhere.path()).filePath(QStringLiteral("secret.pdf")));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("not ours");
    outside.close();
    db::MediaItem stray;
    stray.file_name = QStringLiteral("secret.pdf");
    stray.file_path = outside.fileName();
    EXPECT_EQ(test::runTask(readMediaBytes(stray, 1024)), std::nullopt);
    clearMediaBytesCache();
    clearSignedUrlCache();
}
