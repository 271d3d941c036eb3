// Document annotations written through the actions: vault first, then the outbox entries with the
// media row's cloud id, and a viewer's undo history that follows re-made ids.
#include "store/cardFixture.h"

#include "db/annotationRepo.h"
#include "db/mediaRepo.h"
#include "media/documentAnnotations.h"

using namespace bc;
using namespace bc::media;

namespace bc::test {

// Runs the annotation actions against the card store fixture's database and checks both ends of a
// write: the row in the vault and the entry queued in the outbox. A media row with a fixed cloud
// id is set up first, because queued pushes name the media by that id. The last two tests put an
// AnnotationHistory on top of the same actions. The history does not watch the actions, so a test
// makes the change and then records it before calling undo or redo.
class DocumentAnnotationsTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        actions = std::make_unique<DocumentAnnotationActions>(*services);
        const db::NewMedia m{.procedureId = QStringLiteral("tka"),
                             .customSectionId = std::nullopt,
                             .surgeonId = QStringLiteral("dr_a"),
                             .filePath = QStringLiteral("/x/paper.pdf"),
                             .fileName = QStringLiteral("paper.pdf"),
                             .storagePath = QStringLiteral("u/paper.pdf")};
        mediaId = db::addMedia(m);
        // The cloud id is written straight into the row after addMedia; ops() later reads it back
        // out of the queued pushes as cloudMediaId.
        db::dbExecute(QStringLiteral("UPDATE media SET cloud_id = 'cloud-media-1' WHERE id = ?"), {mediaId});
    }
    void TearDown() override
    {
        actions.reset();
        CardStoreTest::TearDown();
    }
    // The page, point and colour are fixed so that tests can compare against them; only the text
    // varies, and it is empty by default.
    AnnotationValues note(const QString &text = {})
    {
        return {mediaId, QStringLiteral("note"), 2, pointAnchor({0.25, 0.5}), ANNOTATION_COLORS[1], text};
    }
    // Flattens each queued annotation entry to "op:id". A push shows the cloud id of its media,
    // any other op the id in its payload, so one add reads "push:cloud-media-1".
    QStringList ops()
    {
        QStringList out;
        for (const db::OutboxRow &r : queued(QStringLiteral("document_annotations"))) {
            const QJsonObject p = payload(r);
            out << r.op + u':' +
                       (r.op == QLatin1String("push") ? p.value(QStringLiteral("row")).toObject().value(QStringLiteral("cloudMediaId")).toString()
                                                      : p.value(QStringLiteral("id")).toString());
        }
        return out;
    }

    std::unique_ptr<DocumentAnnotationActions> actions;
    qint64 mediaId = 0;
};

TEST_F(DocumentAnnotationsTest, WritesGoToTheVaultThenTheOutbox)
{
    const qint64 id = actions->add(note(QStringLiteral("check screw length")));
    const auto row = db::getAnnotationById(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->page, 2);
    EXPECT_EQ(anchorPoint(parseAnchor(row->anchor)), QPointF(0.25, 0.5));
    actions->update(id, {{QStringLiteral("text"), QStringLiteral("changed")}});
    EXPECT_EQ(db::getAnnotationById(id)->text, QStringLiteral("changed"));
    actions->remove(id);
    EXPECT_FALSE(db::getAnnotationById(id).has_value());
    const QString local = QString::number(id);
    // The second push of the same row waits under the first one's outbox key.
    EXPECT_EQ(ops(), (QStringList{QStringLiteral("push:cloud-media-1"), QStringLiteral("delete:") + local}));
}

TEST_F(DocumentAnnotationsTest, ACloudOnlyRowIsDeletedByItsCloudId)
{
    // Inserted by SQL rather than through add(), so the row has a cloud id but no push in the
    // outbox. The delete must then carry cloud-abc and not the local id 77.
    db::dbExecute(QStringLiteral("INSERT INTO document_annotations (id, media_id, type, page, anchor, color, text, created_at, cloud_id)"
                                 " VALUES (77, ?, 'highlight', 1, '{\"x\":0.1,\"y\":0.1,\"w\":0.2,\"h\":0.1}', '#fde047', '', '2026-01-01', 'cloud-abc')"),
                  {mediaId});
    ASSERT_EQ(actions->list(mediaId).size(), 1);
    actions->remove(77);
    EXPECT_EQ(ops(), QStringList{QStringLiteral("delete:cloud-abc")});
    EXPECT_TRUE(actions->list(mediaId).isEmpty());
}

TEST_F(DocumentAnnotationsTest, NothingIsQueuedWithoutASignedInUser)
{
    // Signs the user out in the store while the vault stays open: add and remove still run on
    // local rows, and the outbox must stay empty.
    services->store.set([](store::StoreState &s) {
        s.authUser = {};
        s.isAuthenticated = false;
    });
    const qint64 id = actions->add(note());
    actions->remove(id);
    EXPECT_TRUE(ops().isEmpty());
}

TEST_F(DocumentAnnotationsTest, UndoOfADeletedNoteRestoresItUnderANewIdAndRedoDeletesThatOne)
{
    AnnotationHistory history(*actions);
    const qint64 id = actions->add(note(QStringLiteral("keep")));
    history.recordAdd(id, note(QStringLiteral("keep")));
    // The row is copied before remove(), since recordDelete needs its values to build the note
    // again.
    const db::DocumentAnnotation before = *db::getAnnotationById(id);
    actions->remove(id);
    history.recordDelete(before);

    ASSERT_TRUE(history.undo()); // the note comes back
    const auto restored = actions->list(mediaId);
    ASSERT_EQ(restored.size(), 1);
    EXPECT_NE(restored[0].id, id);
    EXPECT_EQ(restored[0].text, QStringLiteral("keep"));
    EXPECT_EQ(restored[0].page, 2);

    ASSERT_TRUE(history.redo()); // the restored note goes again
    EXPECT_TRUE(actions->list(mediaId).isEmpty());

    // Two steps are on the stack, add and delete. The first undo makes the note once more, under
    // yet another id, and the second must follow that id to delete it.
    ASSERT_TRUE(history.undo());
    ASSERT_TRUE(history.undo()); // the add is undone: the latest id of the note is deleted
    EXPECT_TRUE(actions->list(mediaId).isEmpty());
    EXPECT_FALSE(history.canUndo());
    // Redoes the add alone; the delete step is still waiting to be redone, so one note is left.
    ASSERT_TRUE(history.redo());
    EXPECT_EQ(actions->list(mediaId).size(), 1);
}

TEST_F(DocumentAnnotationsTest, UpdatesUndoToTheirBeforeValuesAndANewStepClearsRedo)
{
    AnnotationHistory history(*actions);
    const qint64 id = actions->add(note());
    actions->update(id, {{QStringLiteral("anchor"), pointAnchor({0.9, 0.9})}});
    // The values before the change come first, then those after it; undo writes the first set
    // back.
    history.recordUpdate(id, {{QStringLiteral("anchor"), pointAnchor({0.25, 0.5})}}, {{QStringLiteral("anchor"), pointAnchor({0.9, 0.9})}});
    ASSERT_TRUE(history.undo());
    EXPECT_EQ(anchorPoint(parseAnchor(db::getAnnotationById(id)->anchor)), QPointF(0.25, 0.5));
    EXPECT_TRUE(history.canRedo());
    history.recordAdd(actions->add(note()), note());
    EXPECT_FALSE(history.canRedo());
}

} // namespace bc::test
