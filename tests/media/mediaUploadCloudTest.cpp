// Media uploads against the stand-in cloud over a throw-away PostgreSQL cluster: a row becomes
// cloud-only, a failed upload stays pending with its notice and is sent by the retry, and the upload
// keeps its promises: the key is recorded only in the vault it started in, a file another row uses is
// kept, signed addresses stay out of the log, hostile names stay inside their root, and the demo
// takes the row back.
#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "db/catalogueRepo.h"
#include "demo/demoMode.h"
#include "db/mediaRepo.h"
#include "media/compression.h"
#include "media/mediaRetry.h"
#include "media/mediaStorage.h"
#include "media/mediaTestHost.h"
#include "media/mediaUpload.h"
#include "media/mediaUrl.h"
#include "media/testPictures.h"
#include "support/logCapture.h"
#include "sync/cloudStorage.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

using namespace bc;
using namespace bc::media;
using bc::test::runTask;

namespace {

// Each test gets a new account on the shared cloud, that account's personal vault and a knee
// procedure to hang media on. Uploads run through ports that useCloud() builds over a real client,
// so a test can swap one call and leave the others talking to the server.
class MediaUploadCloud : public bc::test::VaultTest {
protected:
    // The order matters: the configuration overrides need the running cloud's address, the vault
    // needs the account's id, and the ports need a client that already has its session.
    void SetUp() override
    {
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        account = f->createAccount("media");
        openPersonalVault(account.id);
        db::createSubspecialty({"knee", "Knee", 0});
        db::createProcedure({"knee_scope", "knee", "Knee scope", {}});
        client = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()),
                                                     sync::CloudClient::Options{false, true, true});
        client->setSession(sync::CloudSession::fromJson(account.session));
        useCloud();
        // The address cache outlives a single test, so it is emptied here and again in TearDown().
        clearSignedUrlCache();
        // The probe is fixed to yes, so the WebP test does not depend on which image plugins are
        // installed.
        setWebpProbe([] { return true; });
    }
    void TearDown() override
    {
        // The ports were built over *client and some tests put lambdas over their own locals into
        // them, so they are emptied before any of that is destroyed.
        setStoragePorts({});
        setBucketPorts({});
        clearSignedUrlCache();
        setWebpProbe({});
        demo::setDemoModeForTests(false);
        clearConfigOverrides();
        VaultTest::TearDown();
    }

    // Builds both port sets afresh on each call, then lets the caller change them before they are
    // installed. A plain useCloud() therefore also undoes an earlier goOffline() or counting port.
    void useCloud(std::function<void(StoragePorts &, BucketPorts &)> adjust = {})
    {
        StoragePorts p = sync::cloudStoragePorts(*client);
        BucketPorts b = sync::cloudBucketPorts(*client);
        if (adjust)
            adjust(p, b);
        setStoragePorts(p);
        setBucketPorts(b);
    }
    void goOffline()
    {
        // Only the upload call is replaced; signing, downloading and the rest still reach the
        // server.
        useCloud([](StoragePorts &, BucketPorts &b) {
            b.upload = [](QString, QByteArray, QString) -> QCoro::Task<void> {
                throw Error(QStringLiteral("Could not reach the cloud: Connection refused"));
                // Never reached, but it makes the lambda a coroutine, so the error is thrown
                // through the task to whoever awaits it and not at the call itself.
                co_return;
            };
        });
    }

    // A row of the open card with its local copy in the staging folder.
    qint64 addRow(const QString &fileName, const QByteArray &bytes, const QString &context = QStringLiteral("procedure"),
                  const QString &procId = QStringLiteral("knee_scope"), QString path = {})
    {
        // Given a path, the row just points at it and the bytes are ignored; that is how a test
        // makes two rows share one file. Without one, a new file is written, and the end of this
        // block closes it before the row is added.
        if (path.isEmpty()) {
            // The rising stamp keeps two files of the same name apart: the first "a.pdf" of a test
            // is stored as 1712000000001_a.pdf.
            path = appData.path() + "/bramblecrest_media/" + QString::number(++stamp) + "_" + fileName;
            QDir().mkpath(appData.path() + "/bramblecrest_media");
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
        }
        db::NewMedia m;
        m.procedureId = procId;
        m.filePath = path;
        m.fileName = fileName;
        m.context = context;
        return db::addMedia(m);
    }
    // Copies the request out of the row as it stands now. The row must exist, since the optional
    // is dereferenced unchecked, and a request made before an upload still names the local path
    // after the row has lost it.
    MediaUploadRequest requestFor(qint64 id)
    {
        const db::MediaItem row = *db::getMediaById(id);
        MediaUploadRequest r;
        r.filePath = row.file_path;
        r.fileName = row.file_name;
        r.procId = row.procedure_id.value_or(QString());
        r.context = row.context;
        r.userId = account.id;
        // Writes straight to whichever vault is open when the callback runs, which is what the
        // vault switch test relies on.
        r.updateMediaMeta = [](qint64 rowId, QJsonObject fields) { db::updateMediaMeta(rowId, fields); };
        return r;
    }
    RetryPorts retryPorts()
    {
        RetryPorts p;
        p.updateMediaMeta = [](qint64 rowId, QJsonObject fields) { db::updateMediaMeta(rowId, fields); };
        // Counts reloads in place of doing one, so a test can tell whether a retry changed
        // anything.
        p.reloadAfterSync = [this] { ++reloads; };
        return p;
    }
    std::optional<QByteArray> cloudBytes(const QString &key) { return runTask(downloadFromStorage(key)); }

    CloudFixture *f = nullptr;
    TestAccount account;
    std::unique_ptr<sync::CloudClient> client;
    // Built with the fixture, before SetUp() runs, and confined to the vault's own data folder.
    bc::test::FolderHost host{appData.path()};
    QStringList notices;
    int reloads = 0;
    qint64 stamp = 1712000000000;
};

TEST_F(MediaUploadCloud, UploadLeavesTheRowCloudOnly)
{
    const qint64 id = addRow("op note.pdf", "%PDF-1.4 note");
    const QString local = db::getMediaById(id)->file_path;
    const UploadOutcome out = runTask(uploadOrRollback(id, requestFor(id), {[this](QString t) { notices << t; }}));
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(notices.isEmpty());

    const db::MediaItem row = *db::getMediaById(id);
    EXPECT_EQ(row.file_path, "");
    const QString key = row.storage_path.value_or(QString());
    // The key reads owner, procedure, context, file. The file part is 1700000000000, three more
    // digits, then the name with its space turned into an underscore: "op note.pdf" ends as
    // "_op_note.pdf".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1/knee_scope/procedure/1700000000000\\d{3}_op_note\\.pdf$").arg(account.id))
                    .match(key)
                    .hasMatch())
        << key.toStdString();
    // The local copy goes only because the cloud now has the bytes, which the next check reads
    // back through the key.
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(cloudBytes(key), QByteArray("%PDF-1.4 note"));
    EXPECT_TRUE(db::getPendingMedia().isEmpty());
}

TEST_F(MediaUploadCloud, PngPhotoGoesUpAsWebpAndKeepsItsName)
{
    // Noise compresses badly as PNG, so the picture is truly large and the size comparison at the
    // end means something.
    const QByteArray png = bc::test::encodePicture(bc::test::noisyPhoto(1200, 1100), "png");
    ASSERT_GT(png.size(), 2'900'000);
    const qint64 id = addRow("knee.png", png, "xray_preop");
    ASSERT_TRUE(runTask(uploadMediaBytes(id, requestFor(id))));
    const db::MediaItem row = *db::getMediaById(id);
    // The name shown to the user keeps its .png; only the key takes the extension of the bytes
    // that were sent.
    EXPECT_EQ(row.file_name, "knee.png");
    EXPECT_TRUE(row.storage_path->endsWith("_knee.webp")) << row.storage_path->toStdString();
    const std::optional<QByteArray> stored = cloudBytes(*row.storage_path);
    ASSERT_TRUE(stored);
    // A WebP file starts with "RIFF", four bytes of length, then "WEBP" at offset 8, so this
    // checks the content and not just the extension.
    EXPECT_TRUE(stored->startsWith("RIFF") && stored->mid(8, 4) == "WEBP");
    EXPECT_LT(stored->size(), png.size());
}

TEST_F(MediaUploadCloud, FailedUploadStaysPendingWithItsNoticeUntilTheRetry)
{
    goOffline();
    const qint64 id = addRow("clip.pdf", "pdf bytes");
    const QString local = db::getMediaById(id)->file_path;
    const UploadOutcome out = runTask(uploadOrRollback(id, requestFor(id), {[this](QString t) { notices << t; }}));
    EXPECT_FALSE(out.ok);
    // Failing and rolling back are separate outcomes: here the upload failed, yet the row and its
    // file remain for the retry.
    EXPECT_FALSE(out.rolledBack);
    EXPECT_EQ(notices, QStringList{"\"clip.pdf\" is saved on this device but could not reach the cloud — it will retry automatically."});
    EXPECT_TRUE(QFile::exists(local));
    ASSERT_EQ(db::getPendingMedia().size(), 1);

    runTask(retryPendingMediaUploads(account.id, retryPorts()));
    EXPECT_EQ(reloads, 0); // still offline: nothing to reload

    // Back online: fresh ports replace the refusing upload, and the same pending row is sent
    // without being added again.
    useCloud();
    runTask(retryPendingMediaUploads(account.id, retryPorts()));
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(db::getPendingMedia().isEmpty());
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(cloudBytes(*db::getMediaById(id)->storage_path), QByteArray("pdf bytes"));
}

TEST_F(MediaUploadCloud, TheDemoKeepsPicturesOnThisComputerAndUploadsNothing)
{
    demo::setDemoModeForTests(true);
    int uploads = 0;
    // This upload would succeed if called, so the count of zero shows that the demo stops before
    // the port and not that the port failed.
    useCloud([&uploads](StoragePorts &, BucketPorts &b) {
        b.upload = [&uploads](QString, QByteArray, QString) -> QCoro::Task<void> {
            ++uploads;
            co_return;
        };
    });
    const qint64 id = addRow("knee.jpg", "jpeg");
    const QString local = db::getMediaById(id)->file_path;
    const UploadOutcome out = runTask(uploadOrRollback(id, requestFor(id), {[this](QString t) { notices << t; }}));
    // Not ok, not rolled back and no notice: the demo treats a picture that stays local as normal,
    // so the row and its file are left as they were.
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.rolledBack);
    EXPECT_EQ(uploads, 0);
    EXPECT_EQ(notices, QStringList());
    ASSERT_TRUE(db::getMediaById(id));
    EXPECT_EQ(db::getMediaById(id)->file_path, local);
    EXPECT_TRUE(QFile::exists(local));
}

TEST_F(MediaUploadCloud, KeyIsRecordedOnlyInTheVaultTheUploadStartedIn)
{
    const qint64 id = addRow("a.pdf", "left behind");
    const QString local = db::getMediaById(id)->file_path;
    // Taken while the personal vault is open; the upload below ends with a different one open.
    MediaUploadRequest r = requestFor(id);
    QString uploadedKey;
    // The upload really stores the bytes, then opens a workspace vault before returning. This
    // places the switch at the worst moment: after the file has reached the cloud but before its
    // key is written to the row.
    useCloud([&uploadedKey, c = client.get(), userId = account.id](StoragePorts &, BucketPorts &b) {
        b.upload = [&uploadedKey, c, userId](QString key, QByteArray bytes, QString type) -> QCoro::Task<void> {
            uploadedKey = key;
            QCoro::Task<void> up = c->upload(key, bytes, type, true);
            co_await up;
            db::initDB({db::kScopeWorkspace, "ws-elsewhere", userId}); // the user switched meanwhile
        };
    });
    // False although the bytes were sent, because the key could not be recorded in the vault the
    // row belongs to.
    EXPECT_FALSE(runTask(uploadMediaBytes(id, r)));
    // The row lives in the personal vault, so that one is opened again before looking at it.
    db::initDB({db::kScopePersonal, {}, account.id});
    const db::MediaItem row = *db::getMediaById(id);
    EXPECT_EQ(row.file_path, local);
    EXPECT_FALSE(row.storage_path && !row.storage_path->isEmpty());
    EXPECT_TRUE(QFile::exists(local));
    ASSERT_FALSE(uploadedKey.isEmpty());
    EXPECT_EQ(cloudBytes(uploadedKey), std::nullopt); // nobody points at it: removed
}

TEST_F(MediaUploadCloud, FileAnotherRowUsesIsKept)
{
    const qint64 first = addRow("shared.pdf", "shared");
    const QString path = db::getMediaById(first)->file_path;
    // Same path, no new bytes: two rows now depend on one file on disk.
    const qint64 second = addRow("shared.pdf", {}, "positioning", "knee_scope", path);
    // After the first upload the second row still needs the file, so it stays; once the second is
    // sent no row points at it and it is removed.
    ASSERT_TRUE(runTask(uploadMediaBytes(first, requestFor(first))));
    EXPECT_TRUE(QFile::exists(path));
    ASSERT_TRUE(runTask(uploadMediaBytes(second, requestFor(second))));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(MediaUploadCloud, SigningIsSharedAndRenewedAndTheAddressNeverLogged)
{
    bc::test::LogCapture log;
    const qint64 id = addRow("a.pdf", "signed bytes");
    ASSERT_TRUE(runTask(uploadMediaBytes(id, requestFor(id))));
    const db::MediaItem row = *db::getMediaById(id);

    int signs = 0;
    // The real signer is wrapped, not replaced, so the addresses work and each request for one is
    // counted.
    useCloud([&signs](StoragePorts &p, BucketPorts &) {
        const auto sign = p.signedUrl;
        p.signedUrl = [&signs, sign](QString key) {
            ++signs;
            return sign(key);
        };
    });
    // Both calls are made before either is waited for, so the second has to share the first one's
    // request. Two separate requests would leave signs at 2.
    QCoro::Task<std::optional<QString>> a = getSignedUrl(*row.storage_path);
    QCoro::Task<std::optional<QString>> b = getSignedUrl(*row.storage_path);
    const std::optional<QString> first = runTask(std::move(a));
    ASSERT_TRUE(first);
    EXPECT_EQ(runTask(std::move(b)), first);
    EXPECT_EQ(signs, 1);
    // Reading the media takes the cached address too, so the count stays at 1.
    EXPECT_EQ(runTask(readMediaAsBase64(row)), QString::fromLatin1(QByteArray("signed bytes").toBase64()));
    EXPECT_EQ(signs, 1);

    // Moves the fake clock 3541 seconds on, 59 minutes and 1 second, after which the cached
    // address is no longer reused and the next call signs again.
    fake.advance(3541LL * 1000);
    EXPECT_TRUE(runTask(getSignedUrl(*row.storage_path)));
    EXPECT_EQ(signs, 2);

    // A fetch that fails names its address in the error; the log does not carry the token.
    db::MediaItem missing = row;
    // A key under the same owner for which nothing was uploaded, so the read fails and gives no
    // value.
    missing.storage_path = account.id + "/knee_scope/procedure/1_missing.pdf";
    EXPECT_EQ(runTask(readMediaAsBase64(missing)), std::nullopt);
    const QString token = first->section("token=", 1);
    // An empty token is contained in any line, so without this stop the loop below would fail for
    // the wrong reason.
    ASSERT_FALSE(token.isEmpty());
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
        // Passes "token=[hidden]" and fails on "token=" followed by anything else, which also
        // catches tokens other than the first one.
        EXPECT_FALSE(line.contains(QRegularExpression("token=(?!\\[hidden\\])"))) << line.toStdString();
    }
}

TEST_F(MediaUploadCloud, HostileNamesStayInsideTheOwnersKeys)
{
    db::createProcedure({"../..", "knee", "Pulled with a hostile id", {}});
    const QString local = appData.path() + "/bramblecrest_media/7_evil.pdf";
    QDir().mkpath(appData.path() + "/bramblecrest_media");
    QFile file(local);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    file.close();
    // The procedure id, the context and the file name all try to climb out. Joined as they are,
    // they would give 1 + 2 + 3 + 4 = 10 segments; the key must still have its usual four, the
    // first being the account.
    const qint64 id = addRow("../../../evil.pdf", {}, "../../other-user", "../..", local);
    ASSERT_TRUE(runTask(uploadMediaBytes(id, requestFor(id))));
    const QString key = *db::getMediaById(id)->storage_path;
    const QStringList segments = key.split('/');
    ASSERT_EQ(segments.size(), 4) << key.toStdString();
    EXPECT_EQ(segments[0], account.id);
    EXPECT_FALSE(segments.contains(".."));
    EXPECT_EQ(cloudBytes(key), QByteArray("x"));
}

TEST_F(MediaUploadCloud, SurgeonPhotoRetry)
{
    db::createSurgeon({"dr_lee", "Dr Lee"});
    QDir().mkpath(appData.path() + "/surgeon_pictures");
    // The whole local file name is carried into the key, which is why the ending checked below
    // repeats "surgeon_dr_lee_5_me.jpg".
    const QString path = appData.path() + "/surgeon_pictures/surgeon_dr_lee_5_me.jpg";
    QFile photo(path);
    photo.open(QIODevice::WriteOnly);
    photo.write(bc::test::encodePicture(bc::test::noisyPhoto(200, 200), "jpeg"));
    photo.close();
    db::updateSurgeon("dr_lee", QJsonObject{{"photo_path", path}});

    // Photos have their own retry, apart from the media rows, but it follows the same course:
    // send, record the key, drop the local file, reload once.
    runTask(retryPendingSurgeonPhotoUploads(account.id, retryPorts()));
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(db::getPendingSurgeonPhotos().isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    QString key;
    for (const db::Surgeon &s : db::getSurgeons())
        if (s.id == "dr_lee")
            key = s.photo_storage_path;
    EXPECT_TRUE(key.startsWith(account.id + "/surgeon/dr_lee/")) << key.toStdString();
    EXPECT_TRUE(key.endsWith("_surgeon_dr_lee_5_me.jpg"));
    EXPECT_TRUE(cloudBytes(key));
}

} // namespace
