// Settings and media actions: the synced settings and their preference pushes, media of the open
// card with its outbox entries, and the deletion rules for local files and cloud objects.
#include "cardFixture.h"

#include "support/fakePorts.h"

#include "db/annotationRepo.h"
#include "db/mediaRepo.h"
#include "db/settingsRepo.h"
#include "media/settingsMediaActions.h"
#include "media/settingsState.h"

#include <QDir>
#include <QFile>

using namespace bc;
using namespace bc::store;
using namespace bc::media;

namespace bc::test {

// Adds the media actions to the card fixture. The tests act through media and then look in three
// places: the store's state, the rows in the database and the entries waiting in the outbox.
class SettingsMediaTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        // The actions are built on *services, so the base has to be set up first; TearDown goes
        // the other way round and drops them before the base takes its services down.
        media = std::make_unique<SettingsMediaActions>(*services);
        media->mediaRoots = [this] { return mediaFolders(appData.path()); };
    }
    void TearDown() override
    {
        media.reset();
        CardStoreTest::TearDown();
    }
    // A file of the given size-one content, created with its folders.
    QString makeFile(const QString &relative)
    {
        const QString path = QDir(appData.path()).filePath(relative);
        // Opening a file for writing does not create missing folders, so they are made first.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return path;
    }
    // Inserts through the database layer and not through the actions. Such a row queues no outbox
    // entry and does not appear in the store's list until the media are loaded, so a test sees
    // just the entries that its own action queued.
    qint64 addRow(const QString &filePath, const OptText &storagePath = std::nullopt)
    {
        const db::NewMedia m{.procedureId = QStringLiteral("tka"),
                             .customSectionId = std::nullopt,
                             .surgeonId = QStringLiteral("dr_a"),
                             .filePath = filePath,
                             .fileName = QFileInfo(filePath).fileName(),
                             .storagePath = storagePath};
        return db::addMedia(m);
    }
    // Gives each entry as operation and id, such as "delete:7". The id is read as a string from
    // the top level of the payload; where there is none the second half stays empty, which is why
    // an added picture shows up as "push:".
    QStringList queuedKeys(const QString &entity)
    {
        QStringList out;
        for (const db::OutboxRow &r : queued(entity))
            out << r.op + u':' + payload(r).value(QStringLiteral("id")).toString();
        return out;
    }

    std::unique_ptr<SettingsMediaActions> media;
};

TEST_F(SettingsMediaTest, SyncedSettingsArePushedToTheAccount)
{
    // One save has three effects, checked in turn: the slice in the store, the settings table, and
    // a single preferences entry whose key is the setting's name behind "bramblecrest_setting_".
    media->saveApiKey(QStringLiteral("sk-secret"));
    EXPECT_EQ(sliceOf<SettingsState>(state())->apiKey, QStringLiteral("sk-secret"));
    EXPECT_EQ(db::getSetting(QStringLiteral("anthropic_api_key")), QStringLiteral("sk-secret"));
    const auto rows = queued(QStringLiteral("preferences"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(payload(rows[0]).value(QStringLiteral("key")).toString(), QStringLiteral("bramblecrest_setting_anthropic_api_key"));

    // These two are written straight to the database, so the store learns of them through the load
    // calls that follow.
    db::setSetting(QStringLiteral("oe_email"), QStringLiteral("a@b.c"));
    db::setSetting(QStringLiteral("gemini_api_key"), QString());
    media->loadOECredentials();
    media->loadGeminiKey();
    EXPECT_EQ(sliceOf<SettingsState>(state())->oeEmail, QStringLiteral("a@b.c"));
    EXPECT_EQ(sliceOf<SettingsState>(state())->geminiKey, QString());
}

TEST_F(SettingsMediaTest, AFailedSettingPushIsLoggedWithoutTheValue)
{
    test::FakeOutbox outbox;
    outbox.enqueueError.emplace(QStringLiteral("queue full"));
    // From here on the services queue into this fake, whose enqueue fails with "queue full".
    services->ports.outbox = &outbox;
    LogCapture logs;
    media->saveGeminiKey(QStringLiteral("gm-secret"));
    // The failure concerns the push alone: the new value still stands in the store. The log line
    // names the setting and the cause, but must not carry the value.
    EXPECT_EQ(sliceOf<SettingsState>(state())->geminiKey, QStringLiteral("gm-secret"));
    EXPECT_TRUE(logs.contains(QStringLiteral("Could not sync setting gemini_api_key: queue full")));
    EXPECT_FALSE(logs.contains(QStringLiteral("gm-secret")));
}

TEST_F(SettingsMediaTest, NotSignedInNothingIsPushed)
{
    // The pushes depend on authUser. The same two calls queue an entry each when a user is
    // present, as the neighbouring tests show; without one both queues stay empty.
    services->store.set([](StoreState &s) { s.authUser = nullptr; });
    media->saveApiKey(QStringLiteral("k"));
    open();
    media->addMedia({makeFile(QStringLiteral("procedure_media/tka/procedure/1_a.png")), QStringLiteral("a.png")});
    EXPECT_TRUE(queued(QStringLiteral("preferences")).isEmpty());
    EXPECT_TRUE(queued(QStringLiteral("media")).isEmpty());
}

TEST_F(SettingsMediaTest, MediaOfTheOpenCard)
{
    open();
    // The call passes just a path and a file name. The surgeon dr_a found on the new row comes
    // from the card that is open, so the card has to be opened first.
    const qint64 id =
        media->addMedia({makeFile(QStringLiteral("procedure_media/tka/procedure/1_a.png")), QStringLiteral("a.png")});
    ASSERT_EQ(state().media->size(), 1u);
    EXPECT_EQ(state().media->front()->id, id);
    EXPECT_EQ(state().media->front()->surgeon_id, QStringLiteral("dr_a"));
    EXPECT_EQ(queuedKeys(QStringLiteral("media")), QStringList{QStringLiteral("push:")});

    media->updateMediaMeta(id, QJsonObject{{"caption", "Lateral view"}});
    EXPECT_EQ(state().media->front()->caption, QStringLiteral("Lateral view"));
    EXPECT_EQ(db::getMediaById(id)->caption, QStringLiteral("Lateral view"));

    // The try form reports an unknown column in its result and in the notice, so the caller needs
    // no catch.
    const ActionResult bad = media->tryUpdateMediaMeta(id, QJsonObject{{"no_such_column", 1}});
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(notice().startsWith(QStringLiteral("Couldn't save: ")));

    // The annotated picture's own id goes into annotatedImageIds and the planMediaId inside the
    // annotation into planImageIds. Deleting the annotation has to empty both lists.
    EXPECT_TRUE(media->saveImageAnnotation(id, QJsonObject{{"planMediaId", 42}}));
    EXPECT_EQ(*state().annotatedImageIds, std::vector<qint64>{id});
    EXPECT_EQ(*state().planImageIds, std::vector<qint64>{42});
    EXPECT_TRUE(media->deleteImageAnnotation(id));
    EXPECT_TRUE(state().annotatedImageIds->empty());
    EXPECT_TRUE(state().planImageIds->empty());
    QStringList ops;
    for (const db::OutboxRow &r : queued(QStringLiteral("image_annotations")))
        ops << r.op + u':' + QString::number(qint64(payload(r).value(QStringLiteral("mediaId")).toDouble()));
    EXPECT_EQ(ops, (QStringList{QStringLiteral("push:%1").arg(id), QStringLiteral("delete:%1").arg(id)}));
}

TEST_F(SettingsMediaTest, ReadOnlyVaultRefusesAMediaWrite)
{
    open();
    // Set after the card is open, so it is the write of the picture that meets the read-only
    // vault.
    db::setScopeReadOnly(true);
    qint64 id = 0;
    const ActionResult r = media->tryAddMedia({QStringLiteral("/x/a.png"), QStringLiteral("a.png")}, &id);
    // The result holds the bare message; the "Couldn't save: " in front of it belongs to the
    // notice.
    EXPECT_EQ(r.error, db::READ_ONLY_MESSAGE);
    EXPECT_EQ(notice(), QStringLiteral("Couldn't save: ") + db::READ_ONLY_MESSAGE);
    EXPECT_TRUE(state().media->empty());
}

TEST_F(SettingsMediaTest, SharedLocalFileGoesWithItsLastRow)
{
    open();
    const QString file = makeFile(QStringLiteral("procedure_media/tka/procedure/1_a.png"));
    const qint64 first = addRow(file, QStringLiteral("u/tka/a.png"));
    const qint64 second = addRow(file, QStringLiteral("u/tka/a.png"));

    // Both rows name the same local file and the same cloud object. After this deletion one row
    // still uses them, so just the row goes; the second deletion finds no user left and takes the
    // file and the object too.
    media->deleteMedia(first);
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(queuedKeys(QStringLiteral("media_objects")), QStringList{}) << "the object is still used";

    media->deleteMedia(second);
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(queuedKeys(QStringLiteral("media_objects")), QStringList{QStringLiteral("delete:u/tka/a.png")});
    // The rows queue a deletion each, two in all, while the object they shared is queued for
    // deletion once.
    EXPECT_EQ(queuedKeys(QStringLiteral("media")),
              (QStringList{QStringLiteral("delete:%1").arg(first), QStringLiteral("delete:%1").arg(second)}));
}

TEST_F(SettingsMediaTest, FilesOutsideTheMediaFoldersAreNeverRemoved)
{
    open();
    // Each path fails a different shortcut: being in the app data folder is not enough, nor is a
    // folder name that begins with procedure_media, nor a path that begins with the right folder
    // but leads out of it again.
    const QString kept[] = {
        makeFile(QStringLiteral("notes.txt")),                                       // app data, not media
        makeFile(QStringLiteral("procedure_media_old/x.png")),                       // a folder that only starts alike
        QDir(appData.path()).filePath(QStringLiteral("procedure_media/../outside.png")), // climbs out
    };
    // This is the file the third path leads to: procedure_media/../outside.png resolves to
    // outside.png in the app data folder.
    makeFile(QStringLiteral("outside.png"));
    // Makes the procedure_media folder exist. Without it the path with ".." could not be resolved
    // and the existence check would fail whatever the deletion did.
    makeFile(QStringLiteral("procedure_media/tka/procedure/1_a.png"));
    for (const QString &path : kept) {
        const qint64 id = addRow(path);
        media->deleteMedia(id);
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        EXPECT_FALSE(db::getMediaById(id)) << "the row itself goes";
    }
}

TEST_F(SettingsMediaTest, AnXrayMovesWithItsPlanAndOneUndoPutsBothBack)
{
    open();
    const qint64 xray = addRow(QStringLiteral("/x/xray.png"));
    const qint64 plan = addRow(QStringLiteral("/x/plan.png"));
    const qint64 other = addRow(QStringLiteral("/x/other.png"));
    // planMediaId ties the plan to the x-ray. This link is why the move below, which names the
    // x-ray alone, takes two pictures along.
    db::saveImageAnnotation(xray, QJsonObject{{"planMediaId", plan}});
    db::NewMedia there;
    there.procedureId = QStringLiteral("uka");
    there.surgeonId = QStringLiteral("dr_b");
    there.filePath = QStringLiteral("/x/there.png");
    there.fileName = QStringLiteral("there.png");
    const qint64 existing = db::addMedia(there);
    // Gives the destination a highest sort order of 5, from which the places of the moved rows
    // follow.
    db::updateMediaMeta(existing, QJsonObject{{"sort_order", 5}});
    // The rows were added behind the store's back, so its list is loaded here; it shows the three
    // of this card and not the one filed under uka.
    media->loadMedia(QStringLiteral("tka"));
    ASSERT_EQ(state().media->size(), 3u);

    const MediaDestination to{QStringLiteral("uka"), QStringLiteral("dr_b"), QStringLiteral("procedure")};
    EXPECT_TRUE(media->moveMedia({xray}, to,
                                                  {[](int n) { return QStringLiteral("Moved %1").arg(n); }, true}));
    // The text function receives the number of rows moved, not of rows picked: one id was picked,
    // but the plan counts too.
    EXPECT_EQ(notice(), QStringLiteral("Moved 2"));
    for (qint64 id : {xray, plan}) {
        const auto row = db::getMediaById(id);
        EXPECT_EQ(row->procedure_id, QStringLiteral("uka"));
        EXPECT_EQ(row->surgeon_id, QStringLiteral("dr_b"));
    }
    // The numbering goes on from the destination's 5 in order, so the x-ray gets 6 and its plan 7.
    EXPECT_EQ(db::getMediaById(xray)->sort_order, 6) << "after the highest already there";
    EXPECT_EQ(db::getMediaById(plan)->sort_order, 7);
    ASSERT_EQ(state().media->size(), 1u);
    EXPECT_EQ(state().media->front()->id, other);

    // A single undo has to restore the procedure and the surgeon on both rows and bring them back
    // into the open card's list.
    services->undo.undo();
    EXPECT_EQ(notice(), QStringLiteral("Undone: Move 2 pictures"));
    for (qint64 id : {xray, plan}) {
        const auto row = db::getMediaById(id);
        EXPECT_EQ(row->procedure_id, QStringLiteral("tka"));
        EXPECT_EQ(row->surgeon_id, QStringLiteral("dr_a"));
    }
    EXPECT_EQ(state().media->size(), 3u);

    // Nothing would change: no move, no entry.
    const MediaDestination same{QStringLiteral("tka"), QStringLiteral("dr_a"), QStringLiteral("procedure")};
    EXPECT_FALSE(media->moveMedia({other}, same));
}

TEST_F(SettingsMediaTest, SurgeonPhotoUploadKeepsOnlyTheCloudCopy)
{
    const QString file = makeFile(QStringLiteral("surgeon_pictures/surgeon_dr_a_1_me.png"));
    // The parameters are taken by value because a coroutine keeps them in its own frame;
    // references could dangle once it is suspended. The returned string is what ends up as the
    // surgeon's photo_storage_path.
    media->uploadSurgeonPhoto = [](QString userId, QString surgeonId, PickedPhoto photo) -> QCoro::Task<QString> {
        co_return userId + QStringLiteral("/surgeon/") + surgeonId + u'/' + photo.fileName;
    };
    runTask(media->updateSurgeonPhoto(QStringLiteral("dr_a"), file, PickedPhoto{QStringLiteral("me.png"), "png"}));
    // The search result is dereferenced without a check for the end, so dr_a has to be among the
    // fixture's surgeons.
    const db::Surgeon stored = *std::find_if(state().surgeons->begin(), state().surgeons->end(),
                                             [](const auto &s) { return s->id == QLatin1String("dr_a"); })->get();
    EXPECT_EQ(stored.photo_storage_path, kUser + QStringLiteral("/surgeon/dr_a/me.png"));
    // After the upload the local path is emptied and the file deleted, which leaves the storage
    // path as the way to the photo.
    EXPECT_EQ(stored.photo_path, QString());
    EXPECT_FALSE(QFile::exists(file));
    const auto rows = queued(QStringLiteral("media"));
    ASSERT_EQ(rows.size(), 1);
    // A photo travels in the media queue under an id made from "surgeon_photo_" and the surgeon's
    // id, nested in the payload's row object. That is why queuedKeys is not used here.
    EXPECT_EQ(payload(rows[0]).value(QStringLiteral("row")).toObject().value(QStringLiteral("id")).toString(),
              QStringLiteral("surgeon_photo_dr_a"));
}

TEST_F(SettingsMediaTest, FailedSurgeonPhotoUploadStaysOnTheDevice)
{
    const QString file = makeFile(QStringLiteral("surgeon_pictures/surgeon_dr_a_1_me.png"));
    media->uploadSurgeonPhoto = [](QString, QString, PickedPhoto) -> QCoro::Task<QString> {
        throw bc::Error(QStringLiteral("offline"));
        // This line is not reached, but it makes the lambda a coroutine. Without it the exception
        // would leave the call itself instead of arriving through the task when it is awaited.
        co_return QString();
    };
    runTask(media->updateSurgeonPhoto(QStringLiteral("dr_a"), file, PickedPhoto{QStringLiteral("me.png"), "png"}));
    EXPECT_EQ(state().uploadNotice->message,
              QStringLiteral("\"me.png\" is saved on this device but could not reach the cloud — it will retry automatically."));
    // The reverse of a successful upload: the file and the local path have to stay, since they are
    // the sole copy, and no media entry is queued for a photo that has no cloud object.
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(db::getSurgeons().front().photo_path, file);
    EXPECT_TRUE(queued(QStringLiteral("media")).isEmpty());
}

// Walks through the rules for whose card a row is filed under. A result without a surgeon means
// the row is shared. The third argument holds the ids picked, and the flag that follows is true in
// the cases with one pick and false in those with two.
TEST(MediaSurgeonFor, FilingRules)
{
    db::MediaItem own;
    own.id = 1;
    own.surgeon_id = QStringLiteral("dr_a");
    db::MediaItem shared;
    shared.id = 2;
    const QStringList listed = {QStringLiteral("dr_a"), QStringLiteral("dr_b")};
    EXPECT_EQ(mediaSurgeonFor(shared, QStringLiteral("dr_b"), {2}, true, listed), QStringLiteral("dr_b"))
        << "the one picked row takes the chosen surgeon";
    // A single picked row takes the choice even when the choice is no surgeon, so dr_a's row
    // becomes shared.
    EXPECT_EQ(mediaSurgeonFor(own, std::nullopt, {1}, true, listed), std::nullopt);
    // With several rows picked, a shared row stays shared although dr_b was chosen.
    EXPECT_EQ(mediaSurgeonFor(shared, QStringLiteral("dr_b"), {1, 2}, false, listed), std::nullopt);
    // With several rows picked and no surgeon chosen, a row keeps its own surgeon, provided that
    // surgeon is listed.
    EXPECT_EQ(mediaSurgeonFor(own, std::nullopt, {1, 2}, false, listed), QStringLiteral("dr_a"));
    // The row's own surgeon dr_a is listed here; it is the chosen dr_c who is not. The row does
    // not fall back to dr_a.
    EXPECT_EQ(mediaSurgeonFor(own, QStringLiteral("dr_c"), {1, 2}, false, listed), std::nullopt)
        << "a surgeon not listed there files the row as shared";
}

} // namespace bc::test
