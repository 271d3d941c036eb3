// The program's upload port over a store: a failed upload's notice reaches the store, the retries run
// one at a time (a request during a run runs once more after it, never the same row twice), and the
// media actions upload surgeon photos through the storage helpers.
#include "store/cardFixture.h"

#include "support/fakePorts.h"

#include "db/mediaRepo.h"
#include "media/mediaRetry.h"
#include "media/mediaStorage.h"
#include "media/mediaTestHost.h"
#include "media/mediaUpload.h"
#include "media/mediaUrl.h"
#include "media/settingsMediaActions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <qcoro/qcorotimer.h>

using namespace bc;
using namespace bc::media;

namespace bc::test {

// Joins the real MediaUploads and SettingsMediaActions to the card fixture's store and replaces
// only the bucket's upload. That upload notes the keys it was given in sent, and reloads counts
// the runs that changed something.
class MediaUploadsWiring : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        host = std::make_unique<FolderHost>(appData.path());
        media = std::make_unique<SettingsMediaActions>(*services);
        // Uploads keeps to the services, the media actions and the backfills handed in here, so
        // those are built first.
        uploads = std::make_unique<MediaUploads>(*services, *media, backfills, [this] { ++reloads; });
        BucketPorts p;
        p.upload = [this](QString key, QByteArray, QString) -> QCoro::Task<void> {
            // The pause keeps an upload under way long enough for a test to ask for another retry.
            // The offline flag is read after it, so the flag's value at that moment decides the
            // outcome.
            co_await QCoro::sleepFor(std::chrono::milliseconds(30));
            if (offline)
                throw Error(QStringLiteral("offline"));
            sent << key;
        };
        setBucketPorts(p);
    }
    void TearDown() override
    {
        // The port's lambda uses this fixture, so it goes first; then the objects are released in
        // the reverse of the order in which they were built.
        setBucketPorts({});
        uploads.reset();
        media.reset();
        host.reset();
        CardStoreTest::TearDown();
    }
    // Adds a row with a local file and an empty storage path, which is what makes it pending.
    qint64 pendingRow(const QString &name)
    {
        const QString path = appData.path() + "/bramblecrest_media/1_" + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("bytes");
        return db::addMedia({.procedureId = QStringLiteral("tka"), .customSectionId = {}, .surgeonId = {}, .filePath = path,
                             .fileName = name, .storagePath = {}});
    }
    // Runs the event loop until done() holds (a generous bound; nothing here is timed).
    static bool settle(const std::function<bool()> &done)
    {
        QElapsedTimer t;
        t.start();
        // Each pass handles events for up to 20 ms and the whole wait ends after 20 seconds; the
        // result tells whether the condition held or time ran out.
        while (!done() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    std::unique_ptr<FolderHost> host;
    std::unique_ptr<SettingsMediaActions> media;
    FakeUploads backfills;
    std::unique_ptr<MediaUploads> uploads;
    QStringList sent;
    bool offline = false;
    int reloads = 0;
};

TEST_F(MediaUploadsWiring, FailedUploadNoticeReachesTheStore)
{
    offline = true;
    const qint64 id = pendingRow("a.pdf");
    MediaUploadRequest r;
    r.filePath = db::getMediaById(id)->file_path;
    r.fileName = "a.pdf";
    r.userId = kUser;
    r.updateMediaMeta = [this](qint64 rowId, QJsonObject fields) { media->updateMediaMeta(rowId, fields); };
    // No notice callback is passed, unlike in the cloud tests, so the message can only reach the
    // store through the program's own wiring.
    const UploadOutcome out = runTask(uploadOrRollback(id, r));
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.rolledBack);
    ASSERT_TRUE(state().uploadNotice);
    EXPECT_EQ(state().uploadNotice->message,
              "\"a.pdf\" is saved on this device but could not reach the cloud — it will retry automatically.");
    EXPECT_TRUE(db::getMediaById(id));
}

TEST_F(MediaUploadsWiring, RetriesRunOneAtATimeAndOnceMoreWhenAskedMeanwhile)
{
    const qint64 first = pendingRow("a.pdf");
    // Starts the first run, which is still inside the upload's pause when the next lines execute.
    uploads->retryMedia();
    const qint64 second = pendingRow("b.pdf"); // arrives while the first run uploads
    // Two requests during one run add a single further run, not two.
    uploads->retryMedia();
    uploads->retryMedia();
    // Waits for both conditions, since the last row can stop being pending before its run reports
    // the reload. Two runs give two reloads, and two keys show that neither row was sent twice.
    ASSERT_TRUE(settle([&] { return db::getPendingMedia().isEmpty() && reloads == 2; }));
    EXPECT_EQ(sent.size(), 2);
    EXPECT_EQ(reloads, 2);
    EXPECT_FALSE(db::getMediaById(first)->storage_path->isEmpty());
    EXPECT_FALSE(db::getMediaById(second)->storage_path->isEmpty());
    // The store recorded the upload: its push is queued.
    EXPECT_FALSE(queued(QStringLiteral("media")).isEmpty());

    // Without a signed-in user the retry must leave the new row alone, so it is still the one
    // pending row after the events are handled.
    services->store.set([](store::StoreState &s) { s.authUser = nullptr; });
    pendingRow("c.pdf");
    uploads->retryMedia();
    QCoreApplication::processEvents();
    EXPECT_EQ(db::getPendingMedia().size(), 1); // signed out: nothing is sent
}

TEST_F(MediaUploadsWiring, SurgeonPhotoUploadGoesThroughStorage)
{
    const QString local = appData.path() + "/surgeon_pictures/surgeon_dr_a_1_me.jpg";
    QDir().mkpath(QFileInfo(local).path());
    QFile f(local);
    f.open(QIODevice::WriteOnly);
    f.write("jpeg");
    f.close();
    // Points the media actions at the folders under this test's data directory, where the photo
    // was just written.
    media->mediaRoots = [this] { return mediaFolders(appData.path()); };
    runTask(media->updateSurgeonPhoto("dr_a", local, PickedPhoto{"me.jpg", "jpeg"}));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].startsWith(kUser + "/surgeon/dr_a/")) << sent[0].toStdString();
    EXPECT_TRUE(sent[0].endsWith("_me.jpg"));
    EXPECT_FALSE(QFile::exists(local));
}

} // namespace bc::test
