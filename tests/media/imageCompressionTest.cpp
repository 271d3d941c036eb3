// Shrinking pictures before upload, on pictures made at test time.
#include "media/compression.h"

#include "media/testPictures.h"

#include <QBuffer>
#include <QImageReader>
#include <gtest/gtest.h>

using namespace bc::media;
using namespace bc::test;

namespace {

// Decodes the whole picture instead of reading the size from its header. Bytes that cannot be
// decoded give a null image of size 0 x 0, so the comparison fails.
QSize decodedSize(const QByteArray &bytes, const char *format)
{
    QBuffer b;
    b.setData(bytes);
    b.open(QIODevice::ReadOnly);
    QImageReader r(&b, format);
    return r.read().size();
}

class PictureCompression : public ::testing::Test {
protected:
    // The probe outlives the fixture, so a faked answer has to be taken back or it would reach the
    // next test.
    void TearDown() override { setWebpProbe({}); }
    static void probeSays(bool webp)
    {
        // Captured by value, because the probe is called after this function has returned.
        setWebpProbe([webp] { return webp; });
    }
};

// The long side is cut from 2400 to 2048 and the short side follows in proportion: 450 * 2048 /
// 2400 = 384.
TEST_F(PictureCompression, NoisyPngPhotoBecomesSmallerWebpWithinTheLongSide)
{
    probeSays(true);
    const QByteArray png = encodePicture(noisyPhoto(2400, 450), "png");
    ASSERT_GT(png.size(), 2'500'000);

    const CompressionResult r = compressImageForUpload(png, "1712000000000_knee.png");
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(r.ext, "webp");
    EXPECT_EQ(r.contentType, "image/webp");
    EXPECT_EQ(r.kind, "photo");
    EXPECT_EQ(r.from, png.size());
    EXPECT_EQ(r.to, r.bytes.size());
    EXPECT_LT(r.bytes.size(), png.size());
    // A WebP file is a RIFF container: "RIFF", four bytes of length, then "WEBP" at offset 8.
    EXPECT_TRUE(r.bytes.startsWith("RIFF") && r.bytes.mid(8, 4) == "WEBP");
    EXPECT_EQ(decodedSize(r.bytes, "webp"), QSize(2048, 384));
}

TEST_F(PictureCompression, WithoutWebpPhotosBecomeJpegAndScreenshotsStay)
{
    probeSays(false);
    const QByteArray photo = encodePicture(noisyPhoto(1200, 900), "png");
    const CompressionResult p = compressImageForUpload(photo, "a.PNG");
    ASSERT_TRUE(p.changed);
    EXPECT_EQ(p.ext, "jpg");
    EXPECT_EQ(p.contentType, "image/jpeg");
    EXPECT_EQ(decodedSize(p.bytes, "jpeg"), QSize(1200, 900)); // under the limit: size kept

    const QByteArray shot = storedPng(flatScreenshot(1600, 1000));
    // The shot has to be large, so that its being kept comes from the missing WebP encoder and not
    // from a small size.
    ASSERT_GT(shot.size(), 204800);
    const CompressionResult s = compressImageForUpload(shot, "screen.png");
    EXPECT_FALSE(s.changed);
    EXPECT_EQ(s.bytes, shot);
    EXPECT_FALSE(s.ext);
    EXPECT_FALSE(s.contentType);
}

// A screenshot may keep a longer side than a photo, 2560 instead of 2048: 1200 * 2560 / 3000 =
// 1024.
TEST_F(PictureCompression, ScreenshotWithWebpIsKeptSharp)
{
    probeSays(true);
    const QByteArray shot = storedPng(flatScreenshot(3000, 1200));
    const CompressionResult s = compressImageForUpload(shot, "screen.png");
    ASSERT_TRUE(s.changed);
    EXPECT_EQ(s.kind, "screenshot");
    EXPECT_EQ(s.ext, "webp");
    EXPECT_EQ(decodedSize(s.bytes, "webp"), QSize(2560, 1024));
}

TEST_F(PictureCompression, LeftAsTheyAre)
{
    probeSays(true);
    const QByteArray smallJpeg = encodePicture(noisyPhoto(300, 200), "jpeg", 90);
    ASSERT_LT(smallJpeg.size(), 204800);
    const QByteArray garbage = QByteArray(300000, 'x');
    const QByteArray bigPdf = QByteArray(300000, 'p');

    struct Case {
        QByteArray bytes;
        QString name;
    };
    // The broken and the PDF case are 300000 bytes each, so size is not what spares them: one has
    // an image name but cannot be decoded, the other has no image name.
    const Case cases[] = {{smallJpeg, "small.jpg"}, {garbage, "broken.png"}, {bigPdf, "paper.pdf"}, {{}, "empty.png"}};
    for (const Case &c : cases) {
        const CompressionResult r = compressImageForUpload(c.bytes, c.name);
        EXPECT_FALSE(r.changed) << c.name.toStdString();
        EXPECT_EQ(r.bytes, c.bytes) << c.name.toStdString();
        EXPECT_FALSE(r.ext) << c.name.toStdString();
    }
}

// The first answer is kept, so two questions cost one call. Setting a probe has to drop the kept
// answer, or tests with different probes in one process would see each other's.
TEST_F(PictureCompression, ProbeIsAskedOncePerRunAndTheRealOneFindsTheQtPlugin)
{
    int asked = 0;
    setWebpProbe([&asked] {
        ++asked;
        return true;
    });
    EXPECT_TRUE(canEncodeWebp());
    EXPECT_TRUE(canEncodeWebp());
    EXPECT_EQ(asked, 1);
    setWebpProbe({});
    EXPECT_TRUE(canEncodeWebp()); // qt6-image-formats-plugins is part of the set-up
}

// Only the last extension counts, in either case: "x.y.webp" passes, "a.png.mov" does not, and
// "png" without a dot has no extension.
TEST(CompressibleNames, ByExtension)
{
    for (const char *yes : {"a.png", "a.JPG", "a.jpeg", "x.y.webp"})
        EXPECT_TRUE(isCompressibleImage(yes)) << yes;
    for (const char *no : {"a.gif", "a.pdf", "png", "a.png.mov", ""})
        EXPECT_FALSE(isCompressibleImage(no)) << no;
}

} // namespace
