// Object keys, content types and the single-file limit.
#include "media/fileLimits.h"
#include "media/storagePaths.h"

#include "db/dbTestUtil.h"

#include <QRegularExpression>
#include <QSet>

using namespace bc;
using namespace bc::media;

namespace {

// Pins down the text of object keys, the content type guessed from a name and the size limit for
// one file. The key tests run on an open personal vault, because the scope of the open database
// decides how a key begins, and under a fake clock that keeps the time part of the key constant.
// What then tells keys apart is a three-digit counter shared by both key functions, which
// counterOf reads back out of a key. The remaining tests need no vault.
class StorageKeys : public bc::test::VaultTest {
protected:
    void SetUp() override { openPersonalVault(bc::test::kUser); }

    static int counterOf(const QString &key)
    {
        // Expects 13 digits of time, 3 of counter, an underscore and a last segment without a
        // slash. A key of another shape yields -1, which is no valid counter.
        static const QRegularExpression stamp(QStringLiteral("/(\\d{13})(\\d{3})_[^/]*$"));
        const QRegularExpressionMatch m = stamp.match(key);
        return m.hasMatch() ? m.captured(2).toInt() : -1;
    }
};

TEST_F(StorageKeys, OwnerProcedureContextAndNameRule)
{
    // Characters outside the allowed set become one underscore each: the space and the bracket
    // before R give two, the bracket and space after it two more, and ö gives one.
    const QString k = mediaStoragePath(bc::test::kUser, "knee scope", "xray_preop", "Knee (R) röntgen.png");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1/knee_scope/xray_preop/1700000000000\\d{3}_Knee__R__r_ntgen\\.png$")
                                       .arg(bc::test::kUser))
                    .match(k)
                    .hasMatch())
        << k.toStdString();
    // An empty file name falls back to "file" and an empty procedure to "unsorted", so no segment
    // is left empty.
    EXPECT_TRUE(mediaStoragePath(bc::test::kUser, "", "procedure", "").endsWith("_file"));
    EXPECT_TRUE(mediaStoragePath(bc::test::kUser, "", "procedure", "a.pdf").contains("/unsorted/procedure/"));

    const QString photo = surgeonPhotoStoragePath(bc::test::kUser, "dr_smith", "me.jpg");
    EXPECT_TRUE(photo.startsWith(bc::test::kUser + "/surgeon/dr_smith/1700000000000")) << photo.toStdString();

    // Segments from rows cannot add or climb segments.
    const QString hostile = mediaStoragePath("../x", "../p", "../../c", "../n");
    // Four segments are owner, procedure, context and file name. A slash kept from any input would
    // raise the count.
    EXPECT_EQ(hostile.split('/').size(), 4) << hostile.toStdString();
    for (const QString &segment : hostile.split('/'))
        EXPECT_NE(segment, "..");
}

TEST_F(StorageKeys, WorkspaceScopeOwnsTheKeys)
{
    // Reopens the database in workspace scope, after which keys start with the workspace instead
    // of the user passed in.
    db::initDB({db::kScopeWorkspace, "ws-123", bc::test::kUser});
    EXPECT_TRUE(mediaStoragePath(bc::test::kUser, "p", "procedure", "a.png").startsWith("ws/ws-123/p/procedure/"));
    EXPECT_TRUE(surgeonPhotoStoragePath(bc::test::kUser, "dr_a", "a.png").startsWith("ws/ws-123/surgeon/dr_a/"));
}

TEST_F(StorageKeys, SharedCounterKeepsKeysApartAndWraps)
{
    const QString a = mediaStoragePath("u", "p", "c", "a.png");
    const QString b = surgeonPhotoStoragePath("u", "s", "a.png");
    EXPECT_NE(a, b);
    // The modulo covers a first key that happens to draw 999, after which the second gets 000.
    EXPECT_EQ(counterOf(b), (counterOf(a) + 1) % 1000);

    int previous = counterOf(b);
    bool wrapped = false;
    QSet<QString> keys;
    // A thousand draws in a row pass through every counter value once, so the wrap is met wherever
    // the count started.
    for (int i = 0; i < 1000; ++i) {
        const QString k = mediaStoragePath("u", "p", "c", "a.png");
        keys.insert(k);
        const int counter = counterOf(k);
        if (previous == 999) {
            EXPECT_EQ(counter, 0);
            wrapped = true;
        } else {
            EXPECT_EQ(counter, previous + 1);
        }
        previous = counter;
    }
    EXPECT_TRUE(wrapped);
    // One more key with the same name in that millisecond would repeat an earlier one.
    EXPECT_EQ(keys.size(), 1000); // all in one millisecond of the fake clock
}

TEST(StorageKeyText, ExtensionSwapAndContentTypes)
{
    EXPECT_EQ(withKeyExtension("u/p/c/1_a.png", "webp"), "u/p/c/1_a.webp");
    EXPECT_EQ(withKeyExtension("u/p/c/1_clip.MOV", "mp4"), "u/p/c/1_clip.mp4");
    EXPECT_EQ(withKeyExtension("u/p/c/1_file", "jpg"), "u/p/c/1_file.jpg");
    // Only the last extension is replaced; a name without one gets it appended, as above.
    EXPECT_EQ(withKeyExtension("u/p/c/1_a.tar.gz", "webp"), "u/p/c/1_a.tar.webp");

    // Case is ignored. Types outside the table, mp4 among them, fall back to the general binary
    // type.
    const std::pair<QString, QString> types[] = {
        {"a.JPG", "image/jpeg"},     {"a.jpeg", "image/jpeg"},      {"a.png", "image/png"},
        {"a.gif", "image/gif"},      {"a.webp", "image/webp"},      {"a.pdf", "application/pdf"},
        {"a.doc", "application/msword"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.mp4", "application/octet-stream"}, {"noext", "application/octet-stream"}, {"", "application/octet-stream"},
    };
    for (const auto &[name, type] : types)
        EXPECT_EQ(guessContentType(name), type) << name.toStdString();
}

TEST(SingleFileLimit, EdgeAndBothMessages)
{
    // 157286400 is 150 × 1048576, so exactly 150 MB still passes. An unknown size passes as well.
    EXPECT_TRUE(checkSingleFileLimit(157286400, "a.mp4").ok);
    EXPECT_TRUE(checkSingleFileLimit(std::nullopt, "a.mp4").ok);

    // One byte over is refused, though the rounded message shows 150 MB on both sides.
    const FileLimitCheck over = checkSingleFileLimit(157286401, "clip.mp4");
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, QStringLiteral("“clip.mp4” is 150 MB, over the 150 MB limit for a single file. It was not uploaded. "
                                         "Record at 1080p instead of 4K, or trim the clip to something shorter, then try again."));

    // Encoding for transfer turns 3 bytes into 4: 117964800 × 4 / 3 = 157286400, exactly the
    // limit.
    EXPECT_TRUE(checkSingleFileLimit(117964800, "a.mp4", true).ok); // 112.5 MB counts 150 MB
    // 120 MB × 4 / 3 = 160 MB, so a file below the limit on disk is refused once encoded.
    const FileLimitCheck encoded = checkSingleFileLimit(120LL * 1048576, "clip.mp4", true);
    EXPECT_FALSE(encoded.ok);
    EXPECT_EQ(encoded.error, QStringLiteral("“clip.mp4” is 120 MB (160 MB once encoded for transfer), over the 150 MB limit for a "
                                            "single file. It was not uploaded. Record at 1080p instead of 4K, or trim the clip "
                                            "to something shorter, then try again."));
}

} // namespace
