// Surgeon-profile and single-card template files against the stand-in cloud over a throw-away
// PostgreSQL cluster: the pictures of an imported template are uploaded under the account's own
// prefix (and, with the cloud stopped, counted as not yet uploaded while their files stay), the
// pushes an imported profile queues reach sync_surgeons and its specialty links, and a headshot kept
// only in the cloud is read by a signed address for the export.
#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "formats/procedureTemplate.h"
#include "formats/surgeonProfiles.h"
#include "media/mediaStorage.h"
#include "media/mediaTestHost.h"
#include "media/mediaUpload.h"
#include "media/mediaUrl.h"
#include "sync/cloudClient.h"
#include "sync/cloudStorage.h"
#include "sync/pushWriters.h"

#include <QFile>
#include <QJsonArray>
#include <QTcpServer>
#include <QUrl>

using namespace bc;
using namespace bc::formats;
using bc::test::runTask;

namespace {

class CardFilesCloud : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        // A fatal failure here makes the framework skip the test body but still run TearDown,
        // which therefore does not touch the client that was not created.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        account = f->createAccount("cardfiles");
        // The vault is opened under the account's own id, so the user id that the import sees is
        // the one the cloud accepts for this session.
        openPersonalVault(account.id);
        client = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()),
                                                     sync::CloudClient::Options{false, true, true});
        client->setSession(sync::CloudSession::fromJson(account.session));
        // The ports work through the client, so the session is set first and TearDown takes the
        // ports away before the client is destroyed.
        media::setStoragePorts(sync::cloudStoragePorts(*client));
        media::setBucketPorts(sync::cloudBucketPorts(*client));
        // Cleared before and after, so that an address signed during one test is not reused in
        // another.
        media::clearSignedUrlCache();
    }
    void TearDown() override
    {
        media::setStoragePorts({});
        media::setBucketPorts({});
        media::clearSignedUrlCache();
        clearConfigOverrides();
        VaultTest::TearDown();
    }

    // Connects the import to this fixture. The callbacks keep a pointer to it, so the returned
    // ports must not be used beyond the running test.
    TemplatePorts ports()
    {
        TemplatePorts t;
        t.appDataDir = appData.path();
        t.userId = [this] { return std::optional<QString>(account.id); };
        // Records the push instead of sending it; the profile test replays the list later.
        t.enqueue = [this](const QString &e, const QString &op, const QJsonObject &payload) { queued.append({e, op, payload}); };
        t.updateMediaMeta = [](qint64 id, const QJsonObject &changes) { db::updateMediaMeta(id, changes); };
        // The job is taken by value, so it stays in the coroutine's frame while the upload is
        // waiting.
        t.uploadMediaBytes = [](MediaUploadJob job) -> QCoro::Task<bool> {
            media::MediaUploadRequest r;
            r.filePath = job.localPath;
            r.fileName = job.fileName;
            r.procId = job.procedureId;
            r.context = job.context;
            r.userId = job.userId;
            r.updateMediaMeta = [](qint64 id, QJsonObject fields) { db::updateMediaMeta(id, fields); };
            // The request is a local of this coroutine and lives until the awaited upload has
            // finished, so the task can go on using it after being suspended.
            QCoro::Task<bool> uploading = media::uploadMediaBytes(job.mediaId, r);
            co_return co_await uploading;
        };
        t.readMediaAsBase64 = [](db::MediaItem row) { return media::readMediaAsBase64(std::move(row)); };
        return t;
    }

    // One picture entry of a template file, with its bytes as base64 in the way the file carries
    // them. Different colours give pictures with different bytes.
    static TemplateMedia picture(qint64 key, const QString &name, const QColor &colour)
    {
        TemplateMedia m;
        m.export_key = key;
        m.file_name = name;
        m.context = QStringLiteral("procedure");
        m.data = QString::fromLatin1(bc::test::pngBytes(QSize(40, 30), colour).toBase64());
        return m;
    }

    CloudFixture *f = nullptr;
    TestAccount account;
    std::unique_ptr<sync::CloudClient> client;
    bc::test::FolderHost host{appData.path()};
    // The three arguments of one enqueue call, kept in the order they arrived.
    struct Write {
        QString entity;
        QString op;
        QJsonObject payload;
    };
    QList<Write> queued;
};

TEST_F(CardFilesCloud, ImportedPicturesGoUnderTheAccountAndWaitWhileTheCloudIsStopped)
{
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 1});
    db::createProcedure({QStringLiteral("knee_scope"), QStringLiteral("knee"), QStringLiteral("Knee scope"), {}});
    db::createSurgeon({QStringLiteral("dr_lin"), QStringLiteral("Dr Lin")});
    ProcedureTemplateFile file;
    file.procedure_name = QStringLiteral("Knee scope");
    file.media = {picture(1, QStringLiteral("portals.png"), Qt::red), picture(2, QStringLiteral("meniscus.png"), Qt::blue)};
    const TemplateImportOutcome out =
        runTask(importProcedureTemplate(file, QStringLiteral("knee_scope"), QStringLiteral("dr_lin"), ports()));
    EXPECT_EQ(out.restored, 2);
    EXPECT_EQ(out.uploadsFailed, 0);
    for (const db::MediaItem &m : db::getMediaForProcedure(QStringLiteral("knee_scope"))) {
        ASSERT_TRUE(m.storage_path) << m.file_name.toStdString();
        // The object's path is made of the account id, the procedure and the picture's context, in
        // that order.
        EXPECT_TRUE(m.storage_path->startsWith(account.id + QStringLiteral("/knee_scope/procedure/"))) << m.storage_path->toStdString();
        // Reading the object back with the account's own token shows that it really is in the
        // bucket, not just noted in the row.
        const HttpResult read = f->call("GET", QStringLiteral("/storage/v1/object/bramblecrest-media/") + *m.storage_path, {}, account.accessToken);
        EXPECT_EQ(read.status, 200) << m.storage_path->toStdString();
    }

    // The cloud stops answering: a port nothing listens on.
    QTcpServer probe;
    // The system picks a free port; once the probe is closed nothing answers there, so a
    // connection is refused at once instead of running into a timeout.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    sync::CloudClient stopped(QStringLiteral("http://127.0.0.1:%1").arg(port), QString::fromLatin1(f->anonKey()),
                              sync::CloudClient::Options{false, true, true});
    // Same session as the working client, so the address is the one thing that differs.
    stopped.setSession(sync::CloudSession::fromJson(account.session));
    media::setStoragePorts(sync::cloudStoragePorts(stopped));
    media::setBucketPorts(sync::cloudBucketPorts(stopped));
    ProcedureTemplateFile later;
    // One new picture and one that repeats an entry of the first import. The repeat is skipped, so
    // just closure.png is stored and fails to upload: restored 1, skipped 1, failed 1.
    later.media = {picture(3, QStringLiteral("closure.png"), Qt::green), picture(1, QStringLiteral("portals.png"), Qt::red)};
    const TemplateImportOutcome offline =
        runTask(importProcedureTemplate(later, QStringLiteral("knee_scope"), QStringLiteral("dr_lin"), ports()));
    EXPECT_EQ(offline.restored, 1);
    EXPECT_EQ(offline.skipped, 1);
    EXPECT_EQ(offline.uploadsFailed, 1);
    EXPECT_TRUE(templateImportedText(offline).contains(
        QStringLiteral("1 file saved here but not yet uploaded — they will retry on the next sync.")));
    for (const db::MediaItem &m : db::getMediaForProcedure(QStringLiteral("knee_scope")))
        if (m.file_name == QLatin1String("closure.png")) {
            // Either no path or an empty one counts as not uploaded.
            EXPECT_FALSE(m.storage_path.has_value() && !m.storage_path->isEmpty());
            EXPECT_TRUE(QFile::exists(m.file_path)) << m.file_path.toStdString(); // kept for the retry
        }
}

TEST_F(CardFilesCloud, ImportedProfilesReachTheCloudTables)
{
    db::createSubspecialty({QStringLiteral("sub_spine"), QStringLiteral("Spine"), 1});
    // The second surgeon names a specialty that the vault does not have. The surgeon is still
    // imported, but no link for it is expected further down.
    const Json doc = parseJson(R"({"version":1,"type":"surgeon_profiles","surgeons":[
        {"name":"Dr Push","role":"fellow","primary_specialty_id":"sub_spine"},
        {"name":"Dr Elsewhere","primary_specialty_id":"sub_gone"}]})");
    const ProfileImportResult r = runTask(importSurgeonProfiles(doc, ports()));
    ASSERT_EQ(r.added, 2);

    sync::WriterPorts wp;
    wp.client = client.get();
    wp.syncEnabled = [] { return true; };
    wp.workspaceId = [] { return QString(); };
    wp.hasVaultKey = [] { return false; };
    sync::PushWriters writers(wp);
    // The subspecialty was created directly in the vault and its push is made by hand here, ahead
    // of the queue, so that its row is in place when the link to it arrives.
    runTask(writers.dispatch(QStringLiteral("subspecialties"), QStringLiteral("push"),
                             {{"userId", account.id}, {"row", QJsonObject{{"id", "sub_spine"}, {"name", "Spine"}, {"sort_order", 1}}}}));
    // Sent one after the other in the order in which the import queued them.
    for (const Write &w : queued)
        runTask(writers.dispatch(w.entity, w.op, w.payload));

    // Sorting by name fixes the order of the rows, so "Dr Elsewhere" is at index 0 although it
    // comes second in the file.
    const HttpResult surgeons = f->call("GET", QStringLiteral("/rest/v1/sync_surgeons?select=id,name,role&user_id=eq.%1&order=name.asc").arg(account.id),
                                        {}, account.accessToken);
    ASSERT_EQ(surgeons.status, 200) << surgeons.body.toStdString();
    const QJsonArray rows = surgeons.json().toArray();
    ASSERT_EQ(rows.size(), 2) << surgeons.body.toStdString();
    EXPECT_EQ(rows[0].toObject()["name"], QJsonValue("Dr Elsewhere"));
    EXPECT_EQ(rows[1].toObject()["name"], QJsonValue("Dr Push"));
    EXPECT_EQ(rows[1].toObject()["role"], QJsonValue("fellow"));
    const QString pushId = rows[1].toObject()["id"].toString();
    // The ids of the import follow the order of the file, so its first id belongs to the second
    // row of the sorted answer.
    EXPECT_EQ(pushId, r.addedIds[0]);
    const HttpResult links = f->call("GET", QStringLiteral("/rest/v1/sync_surgeon_subspecialties?select=surgeon_id,subspecialty_id&user_id=eq.%1").arg(account.id),
                                     {}, account.accessToken);
    ASSERT_EQ(links.status, 200) << links.body.toStdString();
    const QJsonArray linkRows = links.json().toArray();
    // One link for two surgeons: the unknown specialty produced none.
    ASSERT_EQ(linkRows.size(), 1) << links.body.toStdString();
    EXPECT_EQ(linkRows[0].toObject()["surgeon_id"], QJsonValue(pushId));
    EXPECT_EQ(linkRows[0].toObject()["subspecialty_id"], QJsonValue("sub_spine"));
}

TEST_F(CardFilesCloud, ACloudHeadshotIsReadBySignedAddress)
{
    const QByteArray bytes = bc::test::pngBytes(QSize(24, 24), Qt::darkCyan);
    const QString key = account.id + QStringLiteral("/surgeon/dr_web/1700000000000_face.png");
    // Put straight into the bucket. The surgeon below has no local photo set, so the storage key
    // is the one source the headshot can come from.
    runTask(client->upload(key, bytes, QStringLiteral("image/png")));
    db::Surgeon cloudOnly;
    cloudOnly.id = QStringLiteral("dr_web");
    cloudOnly.name = QStringLiteral("Dr Web");
    cloudOnly.photo_storage_path = key;
    const std::optional<Headshot> shot = runTask(headshotToBase64(cloudOnly, ports()));
    ASSERT_TRUE(shot);
    EXPECT_EQ(QByteArray::fromBase64(shot->photo_data.toLatin1()), bytes);
    // The file name is the last part of the key, with the number at its front kept.
    EXPECT_EQ(shot->photo_file_name, QStringLiteral("1700000000000_face.png"));

    // An object that is not there leaves the headshot out.
    cloudOnly.photo_storage_path = account.id + QStringLiteral("/surgeon/dr_web/missing.png");
    // A failed read gives an empty result and not an error, so an export can go on without the
    // picture.
    EXPECT_FALSE(runTask(headshotToBase64(cloudOnly, ports())));
}

} // namespace
