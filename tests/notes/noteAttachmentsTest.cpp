// Attaching a file (a staged copy as it is, bytes uploaded under the page) with each refusal, and
// finding a copy to open, where a path that came from another device is never opened outside the
// app's media folders.
#include "core/clock.h"
#include "core/error.h"
#include "notes/noteAttachments.h"
#include "support/testUtil.h"
#include "sync/cloudTables.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::notes;

namespace {

// Runs the attach to its end and hands back the error text. An empty string means nothing was
// thrown, so a refusal that fails to happen shows up as a mismatch with the expected message.
QString attachError(shell::PickedFile picked, AttachOptions options)
{
    try {
        test::runTask(createNoteAttachment(std::move(picked), std::move(options)));
    } catch (const std::exception &e) {
        return bc::errorText(e);
    }
    return {};
}

} // namespace

TEST(CreateNoteAttachment, AStagedCopyIsAttachedByItsPathWithoutUpload)
{
    // The clock is fixed because both the id and the upload time are derived from it:
    // 1700000000123 ms gives att_1700000000123 and 22:13:20.123Z.
    FakeClock clock{1'700'000'000'123};
    setClock(&clock);
    int uploads = 0;
    // The user slot is empty here, the same state that refuses an upload in the next test, so a
    // staged copy must attach without a signed-in user. The counter is captured by reference to
    // catch an unexpected upload call.
    AttachOptions options{"np_1", std::nullopt, [&](QString, QByteArray, QString) -> QCoro::Task<std::optional<QString>> {
                              ++uploads;
                              co_return QStringLiteral("never");
                          }};
    // The picked file has both a path and bytes; the path wins and is stored unchanged.
    const NoteAttachment att =
        test::runTask(createNoteAttachment({"op note.pdf", "/data/bramblecrest_media/1_op note.pdf", QByteArray("%PDF")}, options));
    EXPECT_EQ(att.id, "att_1700000000123");
    EXPECT_EQ(att.fileName, "op note.pdf");
    EXPECT_EQ(att.filePath, "/data/bramblecrest_media/1_op note.pdf");
    EXPECT_EQ(att.uploadedAt, "2023-11-14T22:13:20.123Z");
    EXPECT_FALSE(att.storagePath);
    EXPECT_EQ(uploads, 0);
    // The global clock points at a local of this test, so it has to be reset before the function
    // returns or later tests would read a dead object.
    setClock(nullptr);
}

TEST(CreateNoteAttachment, BytesAreUploadedUnderThePageOrRefusedWithTheirMessage)
{
    QString sentKey, sentType;
    // Captured by reference in the upload below, so changing it later changes the outcome of the
    // next upload without building a new function.
    std::optional<QString> answer = QStringLiteral("stored-key");
    UploadFn upload = [&](QString key, QByteArray, QString type) -> QCoro::Task<std::optional<QString>> {
        sentKey = key;
        sentType = type;
        co_return answer;
    };
    const shell::PickedFile withBytes{"plan.docx", {}, QByteArray("PK..")};
    // Neither a path nor bytes: there is nothing to attach.
    EXPECT_EQ(attachError({"plan.docx", {}, std::nullopt}, {"np_1", "user-1", upload}), "Could not read that file.");
    // An empty byte array is refused just like absent bytes, even with a user signed in.
    EXPECT_EQ(attachError({"plan.docx", {}, QByteArray()}, {"np_1", "user-1", upload}), "Could not read that file.");
    EXPECT_EQ(attachError(withBytes, {"np_1", std::nullopt, upload}), "Sign in before attaching a file.");
    // Shows that the three refusals above came before any upload call. It has to stand ahead of
    // the successful attach, which fills sentKey.
    EXPECT_TRUE(sentKey.isEmpty());

    const NoteAttachment att = test::runTask(createNoteAttachment(withBytes, {"np_1", "user-1", upload}));
    // The attachment keeps the key the upload returned, not the one it was asked to use. Its local
    // path stays empty because no staged copy exists.
    EXPECT_EQ(att.storagePath.value_or(""), "stored-key");
    EXPECT_EQ(att.filePath, "");
    // The key runs user, page, note_attachment, then a name ending in the original file name. The
    // part between the prefix and "_plan.docx" is left unchecked.
    EXPECT_TRUE(sentKey.startsWith("user-1/np_1/note_attachment/")) << sentKey.toStdString();
    EXPECT_TRUE(sentKey.endsWith("_plan.docx")) << sentKey.toStdString();
    // The caller passes no content type, so this one has to be worked out by the attach itself.
    EXPECT_EQ(sentType, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");

    // From here the upload answers with no key, which must surface as an error rather than as an
    // attachment that has nothing behind it.
    answer.reset();
    EXPECT_EQ(attachError(withBytes, {"np_1", "user-1", upload}), "That file could not be uploaded — it was not attached.");
}

TEST(ResolveAttachmentSource, PrefersTheLocalCopyInsideTheMediaFoldersThenTheCloud)
{
    test::TempAppData data;
    const QString media = data.path() + "/bramblecrest_media";
    QDir().mkpath(media);
    const QString local = media + "/1_op.pdf";
    // The file is really written so that the cases can tell a present copy from a missing one;
    // 2_gone.pdf is never created.
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF");
    f.close();

    // The signed address contains the key, so each expected value also proves which key was
    // signed.
    auto sign = [](QString key) -> QCoro::Task<std::optional<QString>> { co_return "https://signed.test/" + key; };
    ResolveOptions options;
    options.sign = sign;
    options.mediaFolders = {media};
    // Options are captured by reference: the changes to exists and isDesktop further down apply to
    // later calls of this same lambda.
    auto resolve = [&](NoteAttachment att) { return test::runTask(resolveAttachmentSource(att, options)); };

    const QString fileUrl = QUrl::fromLocalFile(local).toString();
    // An expected nullopt means there is nothing to open. The ".." case begins with the media
    // folder as plain text yet climbs two levels, to beside the data folder, so comparing prefixes
    // without resolving the path would let it through. A foreign path falls back to the cloud key
    // if there is one, while a web address is returned as it is.
    struct Case {
        const char *what;
        NoteAttachment att;
        std::optional<QString> expected;
    } cases[] = {
        {"local only", {"att_1", "op.pdf", "", local, std::nullopt}, fileUrl},
        {"local and cloud, file there", {"att_1", "op.pdf", "", local, "k/1"}, fileUrl},
        {"local gone, cloud kept", {"att_1", "op.pdf", "", media + "/2_gone.pdf", "k/2"}, "https://signed.test/k/2"},
        {"path from elsewhere", {"att_1", "op.pdf", "", "/etc/passwd", "k/3"}, "https://signed.test/k/3"},
        {"path from elsewhere, no cloud", {"att_1", "op.pdf", "", "/etc/passwd", std::nullopt}, std::nullopt},
        {"escape by ..", {"att_1", "op.pdf", "", media + "/../../x.pdf", std::nullopt}, std::nullopt},
        {"web address", {"att_1", "op.pdf", "", "https://files.test/op.pdf", std::nullopt}, "https://files.test/op.pdf"},
        {"nothing", {"att_1", "op.pdf", "", "", std::nullopt}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(resolve(c.att), c.expected) << c.what;

    // A failed existence check counts as the file being there.
    options.exists = [](const QString &) -> bool { throw bc::Error("no access"); };
    EXPECT_EQ(resolve({"att_1", "op.pdf", "", local, "k/1"}), fileUrl);
    // Outside the desktop the local path is not used.
    options.isDesktop = false;
    // The throwing check is still set, so the switch from the file address to the signed one comes
    // from isDesktop alone.
    EXPECT_EQ(resolve({"att_1", "op.pdf", "", local, "k/1"}), "https://signed.test/k/1");
}

// A pull of a page edited on another device: this device's own files stay listed, the cloud's
// entries come in one per id, and no entry brings a path from the other device.
TEST(PulledNotePage, KeepsLocalEntriesAndTakesNoPathFromTheCloud)
{
    // The conversion is reached through the table's own entry. The assertion below covers both a
    // missing table and an empty function before the call.
    const sync::CloudTable *table = sync::cloudTableOfEntity("note_pages");
    ASSERT_TRUE(table && table->local.toLocal);
    // The first entry exists only on this device and has no storage path; the second is also known
    // to the cloud, under the same storage path.
    const QString local = R"([{"id":"att_1","fileName":"mine.pdf","filePath":"/here/bramblecrest_media/1_mine.pdf"},
                             {"id":"att_2","fileName":"both.pdf","filePath":"/here/bramblecrest_media/2_both.pdf","storagePath":"u/np/note_attachment/2_both.pdf"}])";
    const db::Row stored{{"id", "np_1"}, {"attachments", local}};
    // The cloud sends attachments as a JSON array, while the local row holds them as text. att_2
    // overlaps the stored row under a different path, and att_3 is new here.
    const QJsonObject cloud{{"id", "np_1"}, {"section_id", "ns_1"}, {"title", "T"}, {"content", "{}"}, {"sort_order", 10},
                            {"attachments", QJsonArray{
                                QJsonObject{{"id", "att_2"}, {"fileName", "both.pdf"}, {"filePath", "C:/other/2_both.pdf"},
                                            {"storagePath", "u/np/note_attachment/2_both.pdf"}},
                                QJsonObject{{"id", "att_3"}, {"fileName", "web.docx"}, {"filePath", "/etc/passwd"},
                                            {"storagePath", "u/np/note_attachment/3_web.docx"}}}}};
    QString merged;
    // The stored row is passed along because the local entries and paths can only come from there.
    // If no attachments column came back, merged would stay empty and the size check would stop
    // the test.
    for (const auto &[column, value] : table->local.toLocal(cloud, &stored))
        if (column == "attachments")
            merged = value.toString();
    const QList<NoteAttachment> list = attachmentsFromText(merged);
    // Two local and two cloud entries with att_2 in common make three. This is an assertion
    // because the lines below index into the list.
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].id, "att_1");
    EXPECT_EQ(list[0].filePath, "/here/bramblecrest_media/1_mine.pdf");
    EXPECT_EQ(list[1].id, "att_2");
    EXPECT_EQ(list[1].filePath, "/here/bramblecrest_media/2_both.pdf"); // this device's own path, not the cloud's
    EXPECT_EQ(list[2].id, "att_3");
    // The foreign path is blanked but the storage path is kept, which leaves the entry with the
    // cloud as its only source.
    EXPECT_EQ(list[2].filePath, "");
    EXPECT_EQ(list[2].storagePath.value_or(""), "u/np/note_attachment/3_web.docx");
}
