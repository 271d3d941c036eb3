// Publishing into a program against the stand-in cloud over a throw-away PostgreSQL cluster, with
// two accounts in one program: the pictures are uploaded under the program's prefix (the key policy
// lets a member write there), the video reference is copied inside the bucket from the member's own
// key, the activity names the publisher, the store comes back to "My Vault", and the program's
// existing card read through the table peek gives the surgeon conflict.
#include "cloud/cloudFixture.h"
#include "media/folderHost.h"
#include "support/storePorts.h"
#include "support/testUtil.h"

#include "core/config.h"
#include "core/error.h"
#include "db/catalogueRepo.h"
#include "formats/json.h"
#include "db/cardRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "media/mediaStorage.h"
#include "media/mediaUpload.h"
#include "media/mediaUrl.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "sync/cloudClient.h"
#include "sync/cloudStorage.h"
#include "workspaces/copyPorts.h"
#include "workspaces/copyToScope.h"
#include "workspaces/workspaceClient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using bc::test::runTask;

namespace {

// Runs the copy code against a live cloud and local vault files, signed in as an ordinary member.
// SetUp creates two accounts and a fresh program, then installs the client's storage ports and
// opens the publisher's personal vault. The tests fill that vault, call the copy, inspect or
// import code through ports(), and check the outcome in the local vaults and over HTTP. The member
// open stands for the store's active scope: switchScope changes it together with the database, and
// the peek and activity ports read it. TearDown has to undo the process-wide ports, host and
// config overrides.
class CopyCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        owner = f->createAccount(QStringLiteral("copy-owner"));
        publisher = f->createAccount(QStringLiteral("copy-member"));
        ASSERT_FALSE(owner.id.isEmpty());
        ASSERT_FALSE(publisher.id.isEmpty());
        // The cloud fixture is shared, so each test gets a program of its own: the id ends in the
        // first 8 of the 32 hex digits of a new UUID. Rows and files left by one test then don't
        // show up in the counts of another.
        workspaceId = QStringLiteral("ws-copy-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        sql(QStringLiteral("INSERT INTO workspaces (id, name, program_name, owner_id) VALUES ('%1', 'Hand Fellowship', '', '%2')")
                .arg(workspaceId, owner.id));
        // Both accounts are active members, the publisher with the plain member role. ON CONFLICT
        // DO NOTHING lets the insert pass when a membership row is already there.
        for (const auto &[who, role] : {std::pair(owner.id, "owner"), std::pair(publisher.id, "member")})
            sql(QStringLiteral("INSERT INTO workspace_members (workspace_id, user_id, role, status, joined_at) VALUES ('%1', '%2', '%3', 'active', now()) ON CONFLICT DO NOTHING")
                    .arg(workspaceId, who, QString::fromLatin1(role)));
        client = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()),
                                                     sync::CloudClient::Options{false, true, true});
        // The client acts as the publisher from here on, so uploads and copies are judged by a
        // member's rights and not by the owner's.
        client->setSession(sync::CloudSession::fromJson(publisher.session));
        api = std::make_unique<WorkspaceClient>(client.get());
        host.root = appData.path();
        Host::setInstance(&host);
        media::setStoragePorts(sync::cloudStoragePorts(*client));
        media::setBucketPorts(sync::cloudBucketPorts(*client));
        // The vault opened here and the scope in open must name the same place, since ports()
        // reports open as the current scope without asking the database.
        db::initDB({db::kScopePersonal, {}, publisher.id});
        open.kind = QStringLiteral("personal");
    }

    void TearDown() override
    {
        // The ports were built on this fixture's client and the host is a member of it, so the
        // global settings are cleared before the fixture is destroyed.
        media::setStoragePorts({});
        media::setBucketPorts({});
        Host::setInstance(nullptr);
        db::closeAllVaults();
        clearConfigOverrides();
    }

    // An empty string from runSql means success. ASSERT_EQ returns from this helper only, so the
    // caller's next line still runs after a failed statement, although the test is marked as
    // failed.
    void sql(const QString &text) const { ASSERT_EQ(runSql(f->dbUrl(), text), QString()); }

    // The lambdas capture this and read the fixture's members when they are called, so a scope
    // change made during a copy is seen by the calls that follow it. The ports must not be used
    // after the fixture is gone.
    CopyPorts ports()
    {
        CopyPorts p;
        p.currentScope = [this] { return open; };
        p.switchScope = [this](store::ScopeRequest r) -> QCoro::Task<void> {
            // A workspace request must carry its id, because the optional is dereferenced
            // unchecked. For another kind the id is ignored and the publisher's personal vault is
            // opened.
            if (r.kind == QLatin1String("workspace"))
                db::initDB({db::kScopeWorkspace, *r.workspaceId, publisher.id});
            else
                db::initDB({db::kScopePersonal, {}, publisher.id});
            // Set after the vault has been opened, so if initDB throws, open still names the
            // previous scope.
            open = r;
            co_return;
        };
        p.keyReady = []() -> QCoro::Task<bool> { co_return true; };
        p.templates = [this] {
            formats::TemplatePorts t;
            t.appDataDir = appData.path();
            t.userId = [this] { return std::optional<QString>(publisher.id); };
            t.updateMediaMeta = [](qint64 id, const QJsonObject &changes) { db::updateMediaMeta(id, changes); };
            // The job is taken by value and the request is a local of the coroutine, so both stay
            // alive while the upload is awaited. The media details that the upload reports are
            // written to whichever vault is open at that moment.
            t.uploadMediaBytes = [](formats::MediaUploadJob job) -> QCoro::Task<bool> {
                media::MediaUploadRequest r;
                r.filePath = job.localPath;
                r.fileName = job.fileName;
                r.procId = job.procedureId;
                r.context = job.context;
                r.userId = job.userId;
                r.updateMediaMeta = [](qint64 id, QJsonObject fields) { db::updateMediaMeta(id, fields); };
                QCoro::Task<bool> uploading = media::uploadMediaBytes(job.mediaId, r);
                co_return co_await uploading;
            };
            t.copyStorageObject = [this](QString from, QString to) -> QCoro::Task<void> {
                QCoro::Task<void> copying = client->copy(from, to);
                co_await copying;
            };
            t.peekPage = cloudPeekPage(*client);
            t.scope = [this] {
                // The personal vault has no workspace id and is reported with an empty string.
                return formats::PeekScope{open.kind, open.workspaceId.value_or(QString())};
            };
            return t;
        };
        // Entries are sent only while a workspace is open, so the copy has to log before it
        // switches back. The tasks are kept in logged because this port returns nothing that could
        // be awaited; the test finishes them itself.
        p.logActivity = [this](const ActivityInput &a) {
            if (open.kind == QLatin1String("workspace"))
                logged.push_back(api->logActivity(*open.workspaceId, publisher.id, a));
        };
        return p;
    }

    CopyTarget program() const { return {QStringLiteral("workspace"), workspaceId, QStringLiteral("Hand Fellowship"), QStringLiteral("Hand Fellowship")}; }

    QString picture(const QString &name)
    {
        const QString path = QDir(appData.path()).filePath(QStringLiteral("procedure_media/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        // The file holds the 8-byte PNG signature followed by its own name, so the two pictures
        // differ in content: incision.png comes to 20 bytes and closure.png to 19.
        file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + name.toUtf8());
        return path;
    }

    CloudFixture *f = nullptr;
    TestAccount owner;
    TestAccount publisher;
    QString workspaceId;
    std::unique_ptr<sync::CloudClient> client;
    // Holds a bare pointer to client. Being declared after it, this member is destroyed first.
    std::unique_ptr<WorkspaceClient> api;
    std::vector<QCoro::Task<void>> logged;
    store::ScopeRequest open;
    test::TempAppData appData;
    // The file bridge the uploads read the pictures through.
    test::FolderHost host;
};

TEST_F(CopyCloud, publishUploadsUnderTheProgramAndRecordsThePublisher)
{
    db::createSubspecialty({QStringLiteral("hand"), QStringLiteral("Hand"), 1});
    db::createProcedure({QStringLiteral("ctr"), QStringLiteral("hand"), QStringLiteral("Carpal Tunnel Release"), {}});
    db::createSurgeon({QStringLiteral("dr_avery"), QStringLiteral("Dr Avery")});
    db::ProcedureOverride card;
    card.setup = QStringLiteral("Hand table, tourniquet on the arm");
    db::upsertOverride(QStringLiteral("ctr"), QStringLiteral("dr_avery"), card);
    for (const QString &name : {QStringLiteral("incision.png"), QStringLiteral("closure.png")}) {
        db::NewMedia m;
        m.procedureId = QStringLiteral("ctr");
        m.fileName = name;
        m.filePath = picture(name);
        db::addMedia(m);
    }
    // A video already in the member's own storage travels as a reference.
    const QString videoKey = QStringLiteral("%1/ctr/video/1_release.mp4").arg(publisher.id);
    runTask(client->upload(videoKey, QByteArray(64, 'v'), QStringLiteral("video/mp4")));
    db::NewMedia video;
    video.procedureId = QStringLiteral("ctr");
    video.fileName = QStringLiteral("release.mp4");
    video.context = QStringLiteral("video");
    video.storagePath = videoKey;
    const qint64 videoId = db::addMedia(video);
    // The new row was given no media type above, so it is marked as a video directly in the table.
    db::getActiveDb().execute(QStringLiteral("UPDATE media SET media_type = 'video' WHERE id = ?"), {videoId});

    const CopyResult r =
        runTask(copyProcedureToScope(QStringLiteral("ctr"), program(), std::nullopt, QStringLiteral("replace"), std::nullopt, ports()));
    // The activity row is read back over HTTP further down, so the pending requests must have
    // finished by then.
    for (auto &t : logged)
        runTask(std::move(t));
    // Two pictures and one video make 3. The video counts among the copied media and again in
    // videosCopied.
    EXPECT_EQ(r.mediaCopied, 3);
    EXPECT_EQ(r.mediaFailed, 0);
    EXPECT_EQ(r.videosCopied, 1);
    EXPECT_EQ(open.kind, QStringLiteral("personal"));
    EXPECT_EQ(db::getActiveScope().kind, db::kScopePersonal);

    // Every copied file of the program points under ws/<id>/ and can be read there by the owner.
    db::initDB({db::kScopeWorkspace, workspaceId, publisher.id});
    // The copy has already returned to the personal vault, so the program's vault is opened by
    // hand for this read and closed again by the switch on the next line.
    const QList<db::MediaItem> copied = db::getMediaForProcedure(QStringLiteral("ctr"));
    db::initDB({db::kScopePersonal, {}, publisher.id});
    ASSERT_EQ(copied.size(), 3);
    for (const db::MediaItem &m : copied) {
        ASSERT_TRUE(m.storage_path) << m.file_name.toStdString();
        EXPECT_TRUE(m.storage_path->startsWith(QStringLiteral("ws/%1/").arg(workspaceId))) << m.storage_path->toStdString();
        // The owner's token is used on purpose: a file that only its uploader could read would be
        // of no use to the program.
        const HttpResult read = f->call("GET", QStringLiteral("/storage/v1/object/bramblecrest-media/") + *m.storage_path, {}, owner.accessToken);
        EXPECT_EQ(read.status, 200) << m.storage_path->toStdString();
    }

    const HttpResult activity = f->call("GET", QStringLiteral("/rest/v1/workspace_activity?select=actor_id,entity,action,detail&workspace_id=eq.") + workspaceId,
                                        {}, owner.accessToken);
    const QJsonArray rows = activity.json().toArray();
    ASSERT_EQ(rows.size(), 1) << activity.body.toStdString();
    EXPECT_EQ(rows[0].toObject().value("actor_id").toString(), publisher.id);
    EXPECT_EQ(rows[0].toObject().value("action").toString(), QStringLiteral("published"));
    EXPECT_EQ(rows[0].toObject().value("detail").toString(), QStringLiteral("Carpal Tunnel Release (3 files)"));
}

// The program's rows have other ids than the local ones (p-ctr for ctr, s-avery for dr_avery), and
// the procedure's name is in lower case. The conflict can therefore be found only by comparing
// names, without regard to case for the procedure. The setups "Supine, arm board" and "Lateral"
// differ, which gives the one field; neither card has a photo.
TEST_F(CopyCloud, theProgramsCardReadThroughThePeekGivesTheConflict)
{
    db::createSubspecialty({QStringLiteral("hand"), QStringLiteral("Hand"), 1});
    db::createProcedure({QStringLiteral("ctr"), QStringLiteral("hand"), QStringLiteral("Carpal Tunnel Release"), {}});
    db::createSurgeon({QStringLiteral("dr_avery"), QStringLiteral("Dr Avery")});
    db::ProcedureOverride card;
    card.setup = QStringLiteral("Supine, arm board");
    db::upsertOverride(QStringLiteral("ctr"), QStringLiteral("dr_avery"), card);
    // The owner's card in the program says otherwise.
    sql(QStringLiteral("INSERT INTO ws_procedures (workspace_id, id, name, subspecialty_id) VALUES ('%1', 'p-ctr', 'carpal tunnel release', 'hand')")
            .arg(workspaceId));
    sql(QStringLiteral("INSERT INTO ws_surgeons (workspace_id, id, name) VALUES ('%1', 's-avery', 'Dr Avery')").arg(workspaceId));
    sql(QStringLiteral("INSERT INTO ws_procedure_overrides (workspace_id, id, procedure_id, surgeon_id, setup) VALUES ('%1', 'o1', 'p-ctr', 's-avery', 'Lateral')")
            .arg(workspaceId));
    const QList<SurgeonConflict> conflicts = runTask(inspectSurgeonConflicts(program(), QStringLiteral("ctr"), QStringLiteral("Carpal Tunnel Release"),
                                                                             {QStringLiteral("dr_avery")}, ports()));
    ASSERT_EQ(conflicts.size(), 1);
    EXPECT_EQ(conflicts[0].name, QStringLiteral("Dr Avery"));
    EXPECT_EQ(conflicts[0].fields, QStringList{QStringLiteral("setup")});
    EXPECT_FALSE(conflicts[0].photoConflict);
}

// The program's template ports with the cloud: an import on a device that lacks a specialty takes the
// cloud's id for it (so the next sync brings no second one), and an import that pushes everything runs
// the account's full backfill.
TEST_F(CopyCloud, theProgramsTemplatePortsTakeTheCloudsSpecialtyAndRunTheFullBackfill)
{
    sql(QStringLiteral("INSERT INTO sync_subspecialties (user_id, id, name, sort_order) VALUES ('%1', 'sub_cloud_hand', 'Hand', 0)")
            .arg(publisher.id));
    store::StoreState signedIn;
    signedIn.isAuthenticated = true;
    signedIn.authUser = store::makeRec(store::AuthUser{publisher.id, QStringLiteral("p@example.com"), QStringLiteral("P"), {}});
    store::StoreServices services(bc::test::testStorePorts(), signedIn);
    media::SettingsMediaActions media(services);
    QStringList backfilled;
    // The callback stands in for the full backfill and just records the user id it is given, so
    // the test sees that it was asked for once and for the right account.
    formats::TemplatePorts ports = templatePorts(services, media, nullptr, TemplateReach::cloud(*client, [&](QString userId) -> QCoro::Task<void> {
                                                     backfilled << userId;
                                                     co_return;
                                                 }));
    // Replaced so that the import works in the test's temporary folder.
    ports.appDataDir = appData.path();

    formats::BundleProcedure procedure;
    procedure.name = QStringLiteral("Trigger Finger Release");
    procedure.subspecialty_name = QStringLiteral("hand");
    formats::TemplateBundle bundle;
    bundle.procedures.push_back(procedure);
    formats::ImportOptions options;
    options.awaitMedia = true;
    // The bundle is turned into text and parsed again, so the import gets what it would get from a
    // file.
    runTask(formats::importTemplates({formats::parseJson(formats::bundleText(bundle))}, options, ports));

    QStringList specialties;
    for (const db::Subspecialty &s : db::getSubspecialties())
        specialties << s.id + u':' + s.name;
    // The bundle says "hand" and the cloud "Hand". One entry with the cloud's id and spelling
    // shows that the names were matched without regard to case and that no second specialty was
    // made.
    EXPECT_EQ(specialties, QStringList{QStringLiteral("sub_cloud_hand:Hand")});
    EXPECT_EQ(backfilled, QStringList{publisher.id});
}

} // namespace
