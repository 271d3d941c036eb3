// The picture-shrink engine over fake cloud operations: the new key, the order that keeps a stored copy
// at every moment, skips and failures, stopping, the totals and the status texts.
#include "settings/pictureShrink.h"

#include "core/clock.h"
#include "core/error.h"
#include "support/testUtil.h"

#include <QMap>
#include <QSet>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::settings;
using bc::test::runTask;

namespace {

// Leaving fileName empty takes the last path segment, so u/p/c/3_lost.png gives the name
// 3_lost.png. An empty string passed on purpose counts the same as leaving the argument out.
db::MediaItem cloudRow(qint64 id, const QString &storagePath, const QString &fileName = {})
{
    db::MediaItem m;
    m.id = id;
    m.file_name = fileName.isEmpty() ? storagePath.section(u'/', -1) : fileName;
    m.storage_path = storagePath;
    return m;
}

// A bucket and a vault in memory, with a log of every call in order.
struct FakeCloud {
    // Stored bytes and row paths sit in separate maps, so a test can see a picture uploaded but
    // not yet pointed at, or a row moved while its old object remains.
    QMap<QString, QByteArray> objects;
    QMap<qint64, QString> rowPaths;
    QStringList log;
    // Both upload sets hold the new key, because that is what the engine uploads to. The download
    // and compressor sets hold the old path.
    QSet<QString> refuseUpload;   // answered none
    QSet<QString> throwUpload;    // throws
    QSet<QString> failDownload;   // throws
    QSet<QString> notSmaller;     // the compressor reports no change
    bool failSet = false;
    bool failRemove = false;
    // The first stamp handed out is 100, then 101 and so on, which lets a test write down the
    // expected new key in advance.
    qint64 nextStamp = 100;

    // Only the size of the content matters, so the bytes are all the same letter. The object and
    // its row are added together, so each picture starts out consistent.
    void put(qint64 id, const QString &path, int size)
    {
        objects.insert(path, QByteArray(size, 'x'));
        rowPaths.insert(id, path);
    }

    // The lambdas capture this, so the FakeCloud must outlive the ShrinkOps built from it and any
    // task still running on them. Operations that log do so before checking for a planned failure,
    // so a failed attempt still shows in the log.
    ShrinkOps ops()
    {
        ShrinkOps o;
        o.download = [this](QString path) -> QCoro::Task<QByteArray> {
            log << QStringLiteral("download ") + path;
            // Thrown inside a coroutine, the error reaches the engine when it awaits the task, not
            // when it calls the operation.
            if (failDownload.contains(path))
                throw Error(QStringLiteral("offline"));
            co_return objects.value(path);
        };
        o.compress = [this](QByteArray bytes, QString path) -> QCoro::Task<media::CompressionResult> {
            media::CompressionResult r;
            r.bytes = bytes;
            // A picture that does shrink keeps a quarter of its bytes, so 4000 becomes 1000 and
            // every saving comes out at 75%. It also turns into webp, whatever it was before,
            // which is why the expected keys end in .webp.
            if (!notSmaller.contains(path)) {
                r.bytes = bytes.left(bytes.size() / 4);
                r.changed = true;
                r.ext = QStringLiteral("webp");
                r.contentType = QStringLiteral("image/webp");
            }
            co_return r;
        };
        o.upload = [this](QString path, QByteArray bytes, QString type) -> QCoro::Task<std::optional<QString>> {
            log << QStringLiteral("upload %1 %2").arg(path, type);
            if (throwUpload.contains(path))
                throw Error(QStringLiteral("bucket full"));
            if (refuseUpload.contains(path))
                co_return std::nullopt;
            // Reached only when neither failure set holds the key, so a refused or throwing upload
            // leaves the bucket as it was.
            objects.insert(path, bytes);
            co_return path;
        };
        // Unlike the bucket operations this is a plain call, not a task. With failSet it throws
        // before touching rowPaths, so the row keeps its old path.
        o.setStoragePath = [this](qint64 id, QString path) {
            log << QStringLiteral("set %1 %2").arg(id).arg(path);
            if (failSet)
                throw Error(QStringLiteral("vault is read-only"));
            rowPaths.insert(id, path);
        };
        o.remove = [this](QString path) -> QCoro::Task<void> {
            log << QStringLiteral("remove ") + path;
            // The throw comes before the removal, so the object stays in the bucket when a delete
            // fails.
            if (failRemove)
                throw Error(QStringLiteral("gone"));
            objects.remove(path);
            co_return;
        };
        o.stamp = [this] { return nextStamp++; };
        return o;
    }
};

TEST(PictureShrinkKey, KeepsTheFolderAndTakesTheStampAndExtension)
{
    struct Case {
        QString path, ext;
        qint64 stamp;
        QString expected;
    };
    // The folder is kept up to the last slash, one leading run of digits with its underscore is
    // replaced by the new stamp, and only the last extension is swapped. So a/12_x.y.png with jpg
    // and stamp 3 loses "12_" and ".png" but keeps ".y", giving a/3_x.y.jpg. A path without a
    // folder, or a name without an extension, works too.
    const Case cases[] = {
        {"u1/tka/procedure/1700000000000123_knee.png", "webp", 5, "u1/tka/procedure/5_knee.webp"},
        {"knee.jpg", "jpg", 7, "7_knee.jpg"},
        {"ws/w1/unsorted/xray_preop/photo", "webp", 1, "ws/w1/unsorted/xray_preop/1_photo.webp"},
        {"a/12_x.y.png", "jpg", 3, "a/3_x.y.jpg"},
        {"a/2024scan.png", "webp", 9, "a/9_2024scan.webp"}, // digits without "_" are part of the name
        {"a/1_2_k.png", "webp", 9, "a/9_2_k.webp"},         // one leading stamp only
    };
    for (const Case &c : cases)
        EXPECT_EQ(pictureShrinkKey(c.path, c.ext, c.stamp), c.expected) << c.path.toStdString();
}

TEST(PictureShrink, CloudPicturesAreCompressibleKindsWithAStoragePath)
{
    struct Case {
        std::optional<QString> storagePath;
        bool expected;
    };
    // The extension is matched without regard to case. An empty storage path is turned down just
    // like an absent one.
    const Case cases[] = {
        {QStringLiteral("u/p/c/1_a.PNG"), true}, {QStringLiteral("u/p/c/1_a.jpeg"), true},
        {QStringLiteral("u/p/c/1_a.webp"), true}, {QStringLiteral("u/p/c/1_a.gif"), false},
        {QStringLiteral("u/p/c/1_a.pdf"), false}, {QString(), false}, {std::nullopt, false},
    };
    for (const Case &c : cases) {
        db::MediaItem m;
        // The file name is a png in every case, so the gif and pdf rows can only be turned down
        // because of the storage path.
        m.file_name = QStringLiteral("a.png");
        m.storage_path = c.storagePath;
        EXPECT_EQ(isCloudPicture(m), c.expected) << c.storagePath.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST(PictureShrink, TheSmallerCopyIsStoredAndPointedAtBeforeTheOldOneGoes)
{
    FakeCloud cloud;
    cloud.put(1, QStringLiteral("u/tka/procedure/1700_knee.png"), 4000);
    const ShrinkItemResult r = runTask(shrinkCloudPicture(cloudRow(1, QStringLiteral("u/tka/procedure/1700_knee.png")), cloud.ops()));
    EXPECT_EQ(r.status, ShrinkItemResult::Status::Shrunk);
    EXPECT_EQ(r.from, 4000);
    EXPECT_EQ(r.to, 1000);
    EXPECT_EQ(r.key, QStringLiteral("u/tka/procedure/100_knee.webp"));
    // Comparing the whole log fixes the order. If the old object went before the row was
    // repointed, a failure between the two steps would leave the row pointing at nothing.
    EXPECT_EQ(cloud.log, QStringList({"download u/tka/procedure/1700_knee.png", "upload u/tka/procedure/100_knee.webp image/webp",
                                      "set 1 u/tka/procedure/100_knee.webp", "remove u/tka/procedure/1700_knee.png"}));
    EXPECT_EQ(cloud.objects.keys(), QStringList({"u/tka/procedure/100_knee.webp"}));
}

TEST(PictureShrink, EachFailureLeavesTheRowAndItsOldCopyAlone)
{
    const QString path = QStringLiteral("u/p/c/1_a.png");
    // Follows from the fake: stamp 100, the name without its old "1_", and the webp extension.
    const QString key = QStringLiteral("u/p/c/100_a.webp");
    struct Case {
        const char *what;
        // Sets up one failure on a cloud that already holds the picture. The lambdas below capture
        // path and key by reference, so both must stay in scope while the table is used.
        std::function<void(FakeCloud &)> arrange;
        ShrinkItemResult::Status status;
        QString reason;
    };
    // A download error is reported with "could not read: " in front, while an upload error keeps
    // its own text. The empty download stores an empty array under the same path, so the object
    // still exists for the check further down.
    const Case cases[] = {
        {"not smaller", [&](FakeCloud &c) { c.notSmaller << path; }, ShrinkItemResult::Status::Skipped, "already small enough"},
        {"download fails", [&](FakeCloud &c) { c.failDownload << path; }, ShrinkItemResult::Status::Failed, "could not read: offline"},
        {"empty download", [&](FakeCloud &c) { c.objects[path] = QByteArray(); }, ShrinkItemResult::Status::Failed, "empty download"},
        {"upload refused", [&](FakeCloud &c) { c.refuseUpload << key; }, ShrinkItemResult::Status::Failed, "upload refused"},
        {"upload throws", [&](FakeCloud &c) { c.throwUpload << key; }, ShrinkItemResult::Status::Failed, "bucket full"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new cloud: the stamp starts at 100 again, so the predicted key stays
        // right, and no failure carries over from the case before.
        FakeCloud cloud;
        cloud.put(1, path, 4000);
        c.arrange(cloud);
        const ShrinkItemResult r = runTask(shrinkCloudPicture(cloudRow(1, path), cloud.ops()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(cloud.rowPaths.value(1), path);
        EXPECT_TRUE(cloud.objects.contains(path));
        EXPECT_FALSE(cloud.log.join(u'\n').contains(QStringLiteral("set "))) << cloud.log.join(u'\n').toStdString();
        // Only removal of the old path is ruled out here, since that object is the one the row
        // still points at.
        EXPECT_FALSE(cloud.log.join(u'\n').contains(QStringLiteral("remove ") + path));
    }
    // Not smaller: never re-uploaded at all.
    FakeCloud cloud;
    cloud.put(1, path, 4000);
    cloud.notSmaller << path;
    runTask(shrinkCloudPicture(cloudRow(1, path), cloud.ops()));
    EXPECT_EQ(cloud.log, QStringList({"download u/p/c/1_a.png"}));
}

TEST(PictureShrink, ARowThatCannotBeRepointedKeepsItsOldCopyAndTheNewOneIsRemoved)
{
    FakeCloud cloud;
    cloud.put(1, QStringLiteral("u/p/c/1_a.png"), 4000);
    // The upload succeeds and the repointing then throws, so the bucket holds two copies for a
    // moment. The engine has to remove the new one, because no row refers to it.
    cloud.failSet = true;
    const ShrinkItemResult r = runTask(shrinkCloudPicture(cloudRow(1, QStringLiteral("u/p/c/1_a.png")), cloud.ops()));
    EXPECT_EQ(r.status, ShrinkItemResult::Status::Failed);
    EXPECT_EQ(r.reason, QStringLiteral("vault is read-only"));
    EXPECT_EQ(cloud.objects.keys(), QStringList({"u/p/c/1_a.png"}));
    EXPECT_EQ(cloud.log.last(), QStringLiteral("remove u/p/c/100_a.webp"));
}

TEST(PictureShrink, AFailedDeleteOfTheOldCopyStillCountsAsShrunk)
{
    FakeCloud cloud;
    cloud.put(1, QStringLiteral("u/p/c/1_a.png"), 4000);
    cloud.failRemove = true;
    const ShrinkItemResult r = runTask(shrinkCloudPicture(cloudRow(1, QStringLiteral("u/p/c/1_a.png")), cloud.ops()));
    // The row already points at the smaller copy when the delete fails, so the result stands. What
    // remains is an old object that no row uses.
    EXPECT_EQ(r.status, ShrinkItemResult::Status::Shrunk);
    EXPECT_EQ(cloud.rowPaths.value(1), QStringLiteral("u/p/c/100_a.webp"));
}

TEST(PictureShrink, AStopAfterThreeOfTenLeavesTheOtherSevenUntouched)
{
    FakeCloud cloud;
    QList<db::MediaItem> rows;
    for (int i = 1; i <= 10; ++i) {
        // A single arg call replaces both %1 markers, so picture 2 becomes 2_pic2.jpg.
        const QString path = QStringLiteral("u/p/c/%1_pic%1.jpg").arg(i);
        cloud.put(i, path, 1000);
        rows << cloudRow(i, path);
    }
    ShrinkOps ops = cloud.ops();
    QList<ShrinkTotals> reports;
    ops.onProgress = [&](const ShrinkTotals &t) { reports << t; };
    // Turns true once the third report has arrived, so the engine has to ask again before it
    // starts the fourth picture.
    ops.shouldStop = [&] { return reports.size() == 3; };
    const ShrinkTotals totals = runTask(shrinkCloudPictures(rows, ops));
    EXPECT_TRUE(totals.stopped);
    EXPECT_EQ(totals.done, 3);
    EXPECT_EQ(totals.shrunk, 3);
    EXPECT_EQ(totals.total, 10);
    // Three pictures go from 1000 to 250 bytes each, saving 2250 bytes. Divided by 1024 that is
    // 2.197, shown as 2.2 KB.
    EXPECT_EQ(shrinkSummaryText(totals), QStringLiteral("Stopped. 3 of 10 pictures made smaller, 2.2 KB saved (75%)."));
    for (int i = 4; i <= 10; ++i) {
        const QString path = QStringLiteral("u/p/c/%1_pic%1.jpg").arg(i);
        EXPECT_EQ(cloud.rowPaths.value(i), path);
        EXPECT_TRUE(cloud.objects.contains(path));
    }
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[1].done, 2);
    EXPECT_EQ(reports[1].total, 10);
    EXPECT_EQ(reports[1].current, QStringLiteral("2_pic2.jpg"));
}

TEST(PictureShrink, TotalsCountEachOutcomeOverTheCloudPicturesOnly)
{
    FakeCloud cloud;
    cloud.put(1, QStringLiteral("u/p/c/1_big.png"), 8000);
    cloud.put(2, QStringLiteral("u/p/c/2_small.png"), 100);
    cloud.notSmaller << QStringLiteral("u/p/c/2_small.png");
    cloud.put(3, QStringLiteral("u/p/c/3_lost.png"), 100);
    cloud.failDownload << QStringLiteral("u/p/c/3_lost.png");
    db::MediaItem local; // a picture with no cloud copy is not considered
    local.id = 4;
    local.file_name = QStringLiteral("local.png");
    local.file_path = QStringLiteral("/data/local.png");
    QList<ShrinkTotals> reports;
    ShrinkOps ops = cloud.ops();
    ops.onProgress = [&](const ShrinkTotals &t) { reports << t; };
    // Four rows go in but the total is 3, because the local one has no storage path and is left
    // out before counting.
    const ShrinkTotals totals = runTask(shrinkCloudPictures(
        {cloudRow(1, "u/p/c/1_big.png"), local, cloudRow(2, "u/p/c/2_small.png"), cloudRow(3, "u/p/c/3_lost.png", "")}, ops));
    EXPECT_EQ(totals.total, 3);
    EXPECT_EQ(totals.done, 3);
    EXPECT_EQ(totals.shrunk, 1);
    EXPECT_EQ(totals.skipped, 1);
    EXPECT_EQ(totals.failed, 1);
    // Only the shrunk picture adds to the byte totals. The 100 bytes of the skipped picture and
    // the 100 of the failed one are left out, otherwise the saving would not be 75%.
    EXPECT_EQ(totals.before, 8000);
    EXPECT_EQ(totals.after, 2000);
    EXPECT_FALSE(totals.stopped);
    // The name of the current picture belongs to the progress reports and is cleared in the final
    // totals.
    EXPECT_TRUE(totals.current.isEmpty());
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[2].current, QStringLiteral("3_lost.png"));
    EXPECT_EQ(shrinkProgressText(reports[0]), QStringLiteral("Shrinking 1 of 3…"));
    // The saving is 6000 bytes, or 5.86 KB, shown as 5.9. The failed picture gets a clause of its
    // own, while the skipped one is not mentioned.
    EXPECT_EQ(shrinkSummaryText(totals),
              QStringLiteral("Done. 1 of 3 pictures made smaller, 5.9 KB saved (75%) — 1 could not be read and were left alone."));
}

TEST(PictureShrink, SavingsAndSummaryTexts)
{
    struct Case {
        qint64 before, after;
        qint64 saved;
        int pct;
    };
    // Zero bytes before gives 0% rather than a division by zero, and a result that grew, 100 to
    // 150, counts as no saving instead of a negative one. Percentages are rounded: 667 of 1000 is
    // 66.7, shown as 67.
    const Case cases[] = {{0, 0, 0, 0}, {1000, 333, 667, 67}, {100, 150, 0, 0}, {3, 1, 2, 67}};
    for (const Case &c : cases) {
        ShrinkTotals t;
        t.before = c.before;
        t.after = c.after;
        EXPECT_EQ(shrinkSavings(t).saved, c.saved);
        EXPECT_EQ(shrinkSavings(t).pct, c.pct);
    }
    ShrinkTotals none;
    none.total = 4;
    none.skipped = 4;
    none.done = 4;
    // With nothing shrunk the text drops the part about the saving, and skipped pictures are not
    // reported as failures.
    EXPECT_EQ(shrinkSummaryText(none), QStringLiteral("Done. 0 of 4 pictures made smaller."));
    EXPECT_TRUE(shrinkQuestion(12).startsWith(QStringLiteral("Shrink 12 pictures?\n\nPhotos are made smaller.")));
}

TEST(PictureShrink, TwoPicturesOfOneNameInOneMillisecondGetTwoKeys)
{
    FakeClock frozen{1'700'000'000'000};
    // The clock is installed for the whole program through a pointer to a local, so it has to be
    // reset below before frozen goes out of scope.
    setClock(&frozen);
    FakeCloud cloud;
    cloud.put(1, QStringLiteral("u/p/c/1_knee.png"), 4000);
    cloud.put(2, QStringLiteral("u/p/c/2_knee.png"), 4000);
    ShrinkOps ops = cloud.ops();
    ops.stamp = {}; // the engine's own clock stamp
    runTask(shrinkCloudPictures({cloudRow(1, "u/p/c/1_knee.png"), cloudRow(2, "u/p/c/2_knee.png")}, ops));
    setClock(nullptr);
    EXPECT_EQ(cloud.rowPaths.value(1), QStringLiteral("u/p/c/1700000000000_knee.webp"));
    // Both names reduce to knee in the same folder, and the frozen clock gives the same
    // millisecond twice. The second stamp must therefore move on by one, or the second upload
    // would overwrite the first and both rows would share one object.
    EXPECT_EQ(cloud.rowPaths.value(2), QStringLiteral("u/p/c/1700000000001_knee.webp"));
    EXPECT_EQ(cloud.objects.size(), 2);
}

} // namespace
