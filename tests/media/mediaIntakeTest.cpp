// Files entering the program: picker staging, bytes written for pastes and plans, dropped files and
// their rejections, and the upload's notices.
#include "folderHost.h"

#include "core/clock.h"
#include "media/mediaIntake.h"
#include "media/mediaExport.h"
#include "store/scriptedDialogs.h"
#include "support/testUtil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::media;

namespace {

// The content and path are fillers; the sorting test looks at the name alone.
DroppedFile dropped(const QString &name) { return DroppedFile{name, QByteArray("x"), QStringLiteral("/d/") + name}; }

QStringList names(const QList<DroppedFile> &files)
{
    QStringList out;
    for (const DroppedFile &f : files)
        out << f.fileName;
    return out;
}

// Runs the intake code against real folders: the app data folder stands behind the host, and
// picked files start outside it. Host and clock are installed process-wide, so SetUp and TearDown
// have to stay paired.
class MediaIntake : public ::testing::Test {
protected:
    test::TempAppData appData;
    QTemporaryDir outside; // the user's own files
    test::FolderHost host;
    // Milliseconds. This value is the prefix of the stamped names expected below, and it does not
    // move by itself.
    FakeClock clock{1'700'000'000'123};
    test::ScriptedDialogs dialogs;

    void SetUp() override
    {
        // The root comes before the host is installed, because FolderHost checks the paths it
        // writes against it.
        host.root = appData.path();
        Host::setInstance(&host);
        setClock(&clock);
    }
    void TearDown() override
    {
        // The fixture's members die after TearDown, so the global pointers are cleared here while
        // they still point at live objects.
        setClock(nullptr);
        Host::setInstance(nullptr);
    }
    // Writes with QFile directly, since FolderHost::writeFile throws for paths outside the app
    // data folder. The file is closed, and so flushed, when f goes out of scope, before the caller
    // uses the path.
    QString outsideFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = QDir(outside.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
};

} // namespace

TEST(DropSortingTest, RejectionsAreOneTextPerDrop)
{
    struct Case {
        QStringList files;
        QStringList accept;
        bool multiple;
        QStringList kept;
        QString rejection;
    };
    // Refused extensions are lowercased and named once, so "a.TXT" and "b.txt" give a single
    // ".txt". A file without an extension is not named: README alone becomes "that file", and
    // beside others it goes unmentioned. With multiple off, the surplus b.png is left out without
    // a rejection. Accept entries match in any case, and an empty accept list takes everything.
    const QList<Case> cases = {
        {{"notes.txt", "scan.tiff"}, IMAGE_EXTENSIONS, true, {}, "Can't add .txt, .tiff here."},
        {{"README"}, IMAGE_EXTENSIONS, true, {}, "Can't add that file here."},
        {{"README", "a.TXT", "b.txt"}, IMAGE_EXTENSIONS, true, {}, "Can't add .txt here."},
        {{"Knee.PNG", "notes.txt", "hip.jpg"}, IMAGE_EXTENSIONS, true, {"Knee.PNG", "hip.jpg"}, "Can't add .txt here."},
        {{"a.png", "b.png"}, IMAGE_EXTENSIONS, false, {"a.png"}, ""},
        {{"paper.pdf"}, {".PDF", "doc"}, true, {"paper.pdf"}, ""},
        {{"anything", "x.bin"}, {}, true, {"anything", "x.bin"}, ""},
    };
    for (const Case &c : cases) {
        QList<DroppedFile> files;
        for (const QString &n : c.files)
            files << dropped(n);
        const DropSorting sorted = sortDroppedFiles(files, c.accept, c.multiple);
        // Compared as a list, so the order of the drop has to survive the sorting too.
        EXPECT_EQ(names(sorted.accepted), c.kept) << c.files.join(',').toStdString();
        EXPECT_EQ(sorted.rejection, c.rejection) << c.files.join(',').toStdString();
    }
    EXPECT_EQ(rejectionNotice(QStringLiteral("Can't add .txt, .tiff here."), IMAGE_EXTENSIONS),
              QStringLiteral("Can't add .txt, .tiff here. This area accepts .png, .jpg, .jpeg, .webp, .gif."));
}

TEST(IntakeListsTest, AcceptStringsKindsAndNotices)
{
    EXPECT_EQ(acceptExtensions(DOCUMENT_ACCEPT), DOCUMENT_EXTENSIONS);
    EXPECT_EQ(acceptExtensions(VIDEO_ACCEPT), VIDEO_EXTENSIONS);
    // Entries are trimmed, lowercased and lose their dot, and the empty ones after the trailing
    // commas are skipped.
    EXPECT_EQ(pickerFilter(QStringLiteral("Video Files"), QStringLiteral(" .MP4, .mov,,")).extensions,
              QStringList({"mp4", "mov"}));
    EXPECT_EQ(classifyFileKind(QStringLiteral("a.PPTX")), FileKind::Presentation);
    EXPECT_EQ(classifyFileKind(QStringLiteral("clip.m4v")), FileKind::Video);
    // A bare "pdf" is a name without an extension, so it does not count as a document.
    EXPECT_EQ(classifyFileKind(QStringLiteral("pdf")), FileKind::Other);
    EXPECT_EQ(fileIconFor(QStringLiteral("a.docx")), FileIcon::Document);
    EXPECT_EQ(fileIconFor(QStringLiteral("a.gif")), FileIcon::Picture);

    // The stamp and its underscore are cut from the shown name, and the share is rounded: 0.426
    // gives 43%.
    EXPECT_EQ(uploadProgressNotice(QStringLiteral("1700000000000_clip.mov"), 0.426),
              QStringLiteral("Making \"clip.mov\" smaller — 43%"));
    // A share of 1.0 means the shrinking is done, so the text changes to the upload.
    EXPECT_EQ(uploadProgressNotice(QStringLiteral("1700000000000_clip.mov"), 1.0), QStringLiteral("Uploading \"clip.mov\"…"));
    // Nothing is left of "123_" once the stamp is cut, so "video" stands in for the name.
    EXPECT_EQ(uploadProgressNotice(QStringLiteral("123_"), 0.0), QStringLiteral("Making \"video\" smaller — 0%"));
}

TEST_F(MediaIntake, GalleryPickIsCopiedIntoItsPlaceUnderAStampedName)
{
    // FolderHost answers the open dialog with this list, so the pick needs no user.
    host.toOpen = {outsideFile(QStringLiteral("knee.png"), "picture")};
    const std::optional<StagedFile> staged =
        test::runTask(pickMediaFile(MediaAccept::Image, QStringLiteral("case_cart"), QStringLiteral("tka")));
    ASSERT_TRUE(staged);
    // Here the stamped name is also the reported file name, unlike the video and document picks
    // below.
    EXPECT_EQ(staged->fileName, QStringLiteral("1700000000123_knee.png"));
    EXPECT_EQ(staged->filePath, appData.path() + QStringLiteral("/procedure_media/tka/case_cart/1700000000123_knee.png"));
    EXPECT_EQ(staged->bytes, QByteArray("picture"));
    EXPECT_EQ(host.openFilters.last().first().name, QStringLiteral("Images"));

    // An empty list is what a dismissed dialog answers. No file is staged, but the dialog was
    // shown, so its filter is still recorded.
    host.toOpen.clear();
    EXPECT_FALSE(test::runTask(pickMediaFile(MediaAccept::Document, QStringLiteral("case_cart"), QStringLiteral("tka"))));
    EXPECT_EQ(host.openFilters.last().first().name, QStringLiteral("Files"));
}

// These picks report the user's own file name, while the copy itself goes into bramblecrest_media.
TEST_F(MediaIntake, DocumentAndVideoPicksAreStagedUnderTheirOwnNames)
{
    host.toOpen = {outsideFile(QStringLiteral("clip.mov"), "video")};
    const auto video = test::runTask(pickVideoFile());
    ASSERT_TRUE(video);
    EXPECT_EQ(video->fileName, QStringLiteral("clip.mov"));
    EXPECT_TRUE(video->filePath.startsWith(appData.path() + QStringLiteral("/bramblecrest_media/")));
    EXPECT_TRUE(QFileInfo::exists(video->filePath));
    EXPECT_EQ(host.openFilters.last().first().name, QStringLiteral("Video Files"));
    EXPECT_EQ(host.openFilters.last().first().extensions, VIDEO_EXTENSIONS);

    host.toOpen = {outsideFile(QStringLiteral("paper.pdf"), "pdf")};
    const auto doc = test::runTask(pickDocumentFile());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->fileName, QStringLiteral("paper.pdf"));
    EXPECT_EQ(host.openFilters.last().first().name, QStringLiteral("Documents & Images"));
}

TEST_F(MediaIntake, WrittenBytesStayInsideTheDataFolderWhateverTheIds)
{
    const StagedFile a = saveFileToAppData("png", QStringLiteral("paste.png"), QStringLiteral("implant"), QStringLiteral("../../etc"));
    // The id passes the strict folder rule: each of the six characters in "../../" becomes an
    // underscore, giving "______etc".
    EXPECT_EQ(a.filePath, appData.path() + QStringLiteral("/procedure_media/______etc/implant/1700000000123_paste.png"));
    // A second write in the same millisecond gets the next stamp instead of replacing the first.
    const StagedFile b = saveFileToAppData("png2", QStringLiteral("paste.png"), QStringLiteral("implant"), QStringLiteral("../../etc"));
    EXPECT_EQ(b.fileName, QStringLiteral("1700000000124_paste.png"));
    // Contexts and names from rows are one segment each.
    const StagedFile c = saveFileToAppData("x", QStringLiteral("../x.png"), QStringLiteral(".."), QString());
    // The context ".." falls back to "file", the empty id to "unsorted", and the slash in the name
    // becomes an underscore. The stamp is 123 again, because only a name already taken in the same
    // folder moves it on.
    EXPECT_EQ(c.filePath, appData.path() + QStringLiteral("/procedure_media/unsorted/file/1700000000123_.._x.png"));
    // Reading the first file back proves that the second write, "png2", did not land on it.
    QFile written(a.filePath);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("png"));

    const auto drop = stageBytesInMediaFolder(QStringLiteral("scan.pdf"), "pdf");
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->fileName, QStringLiteral("scan.pdf"));
    // The stamp is in the path only; the reported name stays as dropped.
    EXPECT_EQ(drop->filePath, appData.path() + QStringLiteral("/bramblecrest_media/1700000000123_scan.pdf"));
    // Empty content is not staged and gives no value.
    EXPECT_FALSE(stageBytesInMediaFolder(QStringLiteral("empty.pdf"), QByteArray()));
}

TEST_F(MediaIntake, DroppedFileBytesComeFromTheHostOrItsRefusal)
{
    host.dropped.insert(QStringLiteral("/d/a.png"), CommandResult::successBytes("abc"));
    // The host may answer with raw bytes or with a JSON array of byte values; 104 and 105 are "h"
    // and "i".
    host.dropped.insert(QStringLiteral("/d/b.png"), CommandResult::success(QJsonArray{104, 105}));
    host.dropped.insert(QStringLiteral("/d/folder"),
                        CommandResult::failure(QStringLiteral("Folders cannot be dropped — drop the files inside it.")));
    EXPECT_EQ(test::runTask(readDroppedFile(QStringLiteral("/d/a.png"))), QByteArray("abc"));
    EXPECT_EQ(test::runTask(readDroppedFile(QStringLiteral("/d/b.png"))), QByteArray("hi"));
    // Caught by hand because the text matters: the host's failure message has to arrive unchanged
    // in the Error.
    try {
        test::runTask(readDroppedFile(QStringLiteral("/d/folder")));
        ADD_FAILURE() << "a refused drop must throw";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Folders cannot be dropped — drop the files inside it."));
    }
}

TEST_F(MediaIntake, OpeningGoesThroughTheShellGateAndARefusalIsOnlyLogged)
{
    openWithSystem(QString());
    // The lost separator is repaired before the shell sees the path. The single entry expected
    // below also shows that the empty path was never passed on.
    openWithSystem(QStringLiteral("/data/foobramblecrest_media/1_a.pdf"));
    EXPECT_EQ(host.opened, QStringList({"/data/foo/bramblecrest_media/1_a.pdf"}));
    // From here FolderHost::openExternal throws, and openWithSystem has to keep that from its
    // caller.
    host.refuseOpen = true;
    EXPECT_NO_THROW(openWithSystem(QStringLiteral("/etc/passwd")));
}

TEST_F(MediaIntake, SavingACopyTellsOnlyAboutMissingAndFailedCopies)
{
    // The item has neither a file at its path nor a storage path, so there is no copy to save
    // from.
    db::MediaItem gone;
    gone.file_name = QStringLiteral("1_knee.png");
    gone.file_path = appData.path() + QStringLiteral("/procedure_media/tka/case_cart/1_knee.png"); // no such file
    const SaveToDiskResult missing = test::runTask(saveMediaToDisk(gone));
    EXPECT_EQ(missing.status, SaveToDiskStatus::Missing);
    EXPECT_EQ(saveToDiskMessage(missing), QStringLiteral("This file has no copy left to save on this device or in the cloud."));
    EXPECT_EQ(saveToDiskMessage({SaveToDiskStatus::Failed, QStringLiteral("disk full")}),
              QStringLiteral("That file could not be saved: disk full"));
    // Not saved and saved both give no message; of the four statuses tested, only Missing and
    // Failed have a text.
    EXPECT_FALSE(saveToDiskMessage({SaveToDiskStatus::NotSaved, {}}));
    EXPECT_FALSE(saveToDiskMessage({SaveToDiskStatus::Ok, {}}));
}
