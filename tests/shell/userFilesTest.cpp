// The user's files (pickers, staging, the size guard, media copies and addresses, photos) against a
// host whose file bridge works in a temporary app data folder.
#include "core/appFiles.h"
#include "media/fileLimits.h"
#include "media/mediaExport.h"
#include "media/mediaUrl.h"
#include "shell/filePickers.h"
#include "shell/photoPickers.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/localStorage.h"
#include "store/scriptedDialogs.h"
#include "support/logCapture.h"
#include "support/testUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace bc::shell;
using namespace bc::media;
using bc::fileNameOf;
using bc::stageFile;

// Does real file work on real paths, while the two dialogs are scripted: they return what the test
// has set and note what they were asked.
class FolderHost : public bc::Host {
public:
    QString root;
    // The paths the next open dialog returns; an empty list stands for a cancelled dialog.
    QStringList toOpen;
    // The path the next save dialog returns; an empty string stands for a cancelled dialog.
    QString saveTo;
    // One entry for each open dialog: the filters it was given and whether several files were
    // allowed.
    QList<QPair<QList<bc::FileFilter>, bool>> openCalls;
    QStringList saveDefaults;

    QString appDataDir() const override { return root; }
    QByteArray readFile(const QString &path) override
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw bc::Error(QStringLiteral("Could not read %1").arg(path));
        return f.readAll();
    }
    void writeFile(const QString &path, const QByteArray &bytes) override
    {
        // WriteOnly empties an existing file first, so a shorter text leaves nothing of the old
        // one behind.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    }
    void removePath(const QString &path) override { QFile::remove(path); }
    // mkpath creates missing parents as well and accepts a folder that already exists.
    void makeDir(const QString &path) override { QDir().mkpath(path); }
    bool exists(const QString &path) override { return QFileInfo::exists(path); }
    void copyFile(const QString &from, const QString &to) override
    {
        // QFile::copy refuses to overwrite, so the target goes first. Without this, picking a
        // second profile photo with the same extension would throw.
        QFile::remove(to);
        if (!QFile::copy(from, to))
            throw bc::Error(QStringLiteral("Could not copy %1").arg(from));
    }
    QStringList openFiles(const QString &, const QList<bc::FileFilter> &filters, bool multiple) override
    {
        openCalls.append({filters, multiple});
        return toOpen;
    }
    QString saveFile(const QString &, const QString &defaultName, const QList<bc::FileFilter> &) override
    {
        saveDefaults << defaultName;
        return saveTo;
    }
};

// Keeps two folders apart: appData is the app's own, outside is where the user's files lie. Many
// tests turn on which of the two a path belongs to.
class FileHelpers : public ::testing::Test {
protected:
    bc::test::TempAppData appData;
    QTemporaryDir outside; // the user's own files
    FolderHost host;
    // Stands still unless moved, so the time in staged and photo file names is known in advance.
    bc::FakeClock clock{1'700'000'000'123};
    bc::test::ScriptedDialogs dialogs;

    void SetUp() override
    {
        // The host and clock are installed as plain pointers to members of this fixture, so
        // TearDown has to take them out again before the members are destroyed.
        host.root = appData.path();
        bc::Host::setInstance(&host);
        bc::setClock(&clock);
    }
    void TearDown() override
    {
        bc::setClock(nullptr);
        bc::Host::setInstance(nullptr);
        // Drops the storage lambdas too, since some hold references to locals of the test that has
        // just ended.
        setStoragePorts({});
    }
    QString userFile(const QString &name, const QByteArray &bytes = "data")
    {
        // The file is closed when f goes out of scope, so its bytes are on disk before the caller
        // uses the path.
        const QString path = outside.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // A sparse file of the given size (nothing written).
    QString bigFile(const QString &name, qint64 size)
    {
        const QString path = outside.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // Only the length matters to the size guard, so the file is stretched to it without
        // writing 150 MB or more of data.
        f.resize(size);
        return path;
    }
};

TEST(FileLimit, MessagesAndBoundary)
{
    // An unknown size is let through; the guard refuses only what it knows to be too big.
    EXPECT_TRUE(checkSingleFileLimit(std::nullopt, QStringLiteral("a")).ok);
    // The limit is 150 × 1048576 = 157286400 bytes and is itself allowed; one byte more is
    // refused. The message rounds that size, so it also reads 150 MB.
    EXPECT_TRUE(checkSingleFileLimit(157286400, QStringLiteral("a")).ok);
    const FileLimitCheck over = checkSingleFileLimit(157286401, QStringLiteral("clip.mov"));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, QStringLiteral("“clip.mov” is 150 MB, over the 150 MB limit for a single file. It was not uploaded. "
                                         "Record at 1080p instead of 4K, or trim the clip to something shorter, then try again."));
    // With the third argument true, the encoded size is held against the limit. Encoding adds a
    // third: 120 MB becomes 160 MB, over 150, though the plain size would pass.
    const FileLimitCheck encoded = checkSingleFileLimit(120 * 1048576, QStringLiteral("b.mp4"), true);
    EXPECT_FALSE(encoded.ok);
    EXPECT_TRUE(encoded.error.startsWith(QStringLiteral("“b.mp4” is 120 MB (160 MB once encoded for transfer), over")));
}

TEST_F(FileHelpers, StagedNamesStayApartWithinOneMillisecond)
{
    const QString a = userFile(QStringLiteral("scan.png"), "first");
    // One folder cannot hold two files called scan.png, so the second needs a folder of its own.
    QTemporaryDir other;
    const QString bPath = other.filePath(QStringLiteral("scan.png"));
    QFile b(bPath);
    b.open(QIODevice::WriteOnly);
    b.write("second");
    // Closing flushes the buffered bytes; staging an open file could copy it empty.
    b.close();
    const QString first = stageFile(a, QStringLiteral("scan.png"));
    const QString second = stageFile(bPath, QStringLiteral("scan.png"));
    // The first name is the plain pattern of clock time, underscore and file name. The clock does
    // not move between the calls, so the second file would get the same name and overwrite the
    // first if staging did not look for a free one.
    EXPECT_EQ(first, QDir(appData.path()).filePath(QStringLiteral("bramblecrest_media/1700000000123_scan.png")));
    EXPECT_NE(first, second);
    EXPECT_EQ(host.readFile(first), QByteArray("first"));
    EXPECT_EQ(host.readFile(second), QByteArray("second"));
}

TEST_F(FileHelpers, PickStagesReadsAndNamesFromBackslashPaths)
{
    const QString path = userFile(QStringLiteral("guide.pdf"), "pdf!");
    host.toOpen = {path};
    const QList<PickedFile> picked =
        pickFiles({.extensions = {QStringLiteral("pdf")}, .filterName = QStringLiteral("Guides"), .withBytes = true});
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked[0].fileName, QStringLiteral("guide.pdf"));
    // The path handed out is the staged copy, so later steps do not depend on the user's original
    // staying where it was.
    EXPECT_TRUE(picked[0].localPath.startsWith(appData.path() + QStringLiteral("/bramblecrest_media/")));
    EXPECT_EQ(picked[0].bytes, QByteArray("pdf!"));
    ASSERT_EQ(host.openCalls.size(), 1);
    EXPECT_EQ(host.openCalls[0].first.at(0).name, QStringLiteral("Guides"));
    // Choosing several files has to be asked for; the default is one.
    EXPECT_FALSE(host.openCalls[0].second);

    // Backslashes count as separators on every platform, so a Windows path gives its last part
    // elsewhere too.
    EXPECT_EQ(fileNameOf(QStringLiteral("C:\\Users\\a\\op note.docx")), QStringLiteral("op note.docx"));

    // A cancelled dialog gives an empty list, not an error.
    host.toOpen = {};
    EXPECT_TRUE(pickFiles({}).isEmpty());
    EXPECT_TRUE(host.openCalls.last().first.isEmpty()) << "no extensions: no filter";
}

TEST_F(FileHelpers, OversizedFilesAreRefusedBeforeAnyCopy)
{
    // One byte over the limit, the smallest size that is refused.
    const QString big1 = bigFile(QStringLiteral("a.mov"), 157286401);
    const QString big2 = bigFile(QStringLiteral("b.mov"), 200 * 1048576);
    const QString small = userFile(QStringLiteral("c.jpg"));
    host.toOpen = {big1, big2};
    EXPECT_TRUE(pickFiles({.extensions = {}, .multiple = true}).isEmpty());
    // One message for each refused file, so the user learns about both and not just the first.
    EXPECT_EQ(dialogs.calls.size(), 2);
    EXPECT_TRUE(dialogs.calls[0].startsWith(QStringLiteral("message|File too large|“a.mov” is 150 MB")));

    // A file that is too large drops out alone; the rest of the selection is still staged.
    host.toOpen = {big1, small};
    const QList<PickedFile> some = pickFiles({.extensions = {}, .multiple = true});
    ASSERT_EQ(some.size(), 1);
    EXPECT_EQ(some[0].fileName, QStringLiteral("c.jpg"));

    host.toOpen = {big1};
    EXPECT_TRUE(pickFiles({}).isEmpty());
    EXPECT_FALSE(QDir(appData.path() + QStringLiteral("/bramblecrest_media")).entryList(QDir::Files).contains(QStringLiteral("a.mov")));
    // Counts the folder after all three picks. A single file shows that the guard runs before the
    // copy, because a large file copied first and refused later would still lie here.
    const QStringList staged = QDir(appData.path() + QStringLiteral("/bramblecrest_media")).entryList(QDir::Files);
    EXPECT_EQ(staged.size(), 1) << "only the small file was copied";
}

TEST_F(FileHelpers, UnreadableSizePassesWithAWarning)
{
    bc::test::LogCapture log;
    // A size that cannot be read gives no value plus a log line, and the guard's false below means
    // "not refused". A failed size check therefore does not block the upload.
    EXPECT_EQ(getLocalFileSize(outside.filePath(QStringLiteral("missing"))), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("[BrambleUpload] could not read file size, allowing upload:")));
    EXPECT_FALSE(guardFileSize(std::nullopt, QStringLiteral("x")));
}

TEST_F(FileHelpers, SaveFileAsWritesTextOrBytes)
{
    host.saveTo = outside.filePath(QStringLiteral("out.txt"));
    // Text that is present but empty still wins over the bytes. What decides is whether the
    // optional holds a value, not whether the text has any characters.
    EXPECT_TRUE(saveFileAs({.suggestedName = QStringLiteral("card.txt"), .text = QString(), .bytes = "bytes", .extensions = {}}));
    EXPECT_EQ(host.readFile(host.saveTo), QByteArray()) << "empty text is written as text";
    EXPECT_EQ(host.saveDefaults.last(), QStringLiteral("card.txt"));
    // Only with no text at all are the bytes written.
    EXPECT_TRUE(saveFileAs({.suggestedName = QStringLiteral("a.bin"), .text = std::nullopt, .bytes = "bytes", .extensions = {}}));
    EXPECT_EQ(host.readFile(host.saveTo), QByteArray("bytes"));
    host.saveTo.clear();
    // A cancelled dialog is reported as false and nothing is written.
    EXPECT_FALSE(saveFileAs({.suggestedName = QStringLiteral("a.bin"), .text = std::nullopt, .bytes = "bytes", .extensions = {}}));
    host.saveTo = outside.filePath(QStringLiteral("no/such/folder/x"));
    EXPECT_THROW(saveFileAs({.suggestedName = {}, .text = std::nullopt, .bytes = "x", .extensions = {}}), bc::Error);
}

TEST_F(FileHelpers, ExportUsesTheLocalCopyOnlyBelowTheAppDataFolderElseTheCloud)
{
    // The host's writeFile does not create folders, so this one has to exist first.
    QDir(appData.path()).mkpath(QStringLiteral("procedure_media"));
    const QString local = appData.path() + QStringLiteral("/procedure_media/x.jpg");
    host.writeFile(local, "local");
    const QString foreign = userFile(QStringLiteral("secret.txt"), "not ours");
    // Records each key that is signed, so the test can prove that a local copy is exported without
    // asking the cloud.
    QStringList signedKeys;
    setStoragePorts({[&](QString key) -> QCoro::Task<QString> {
                         signedKeys << key;
                         co_return QStringLiteral("http://127.0.0.1:1/signed/") + key;
                     },
                     [](QString url) -> QCoro::Task<std::optional<QByteArray>> {
                         // No value stands for a failed download, chosen here by the end of the
                         // address, which carries the storage key.
                         if (url.endsWith(QLatin1String("missing")))
                             co_return std::nullopt;
                         co_return QByteArray("cloud");
                     }});
    host.saveTo = outside.filePath(QStringLiteral("copy.jpg"));
    // Both sources are given and the local copy wins, so the export also works offline.
    EXPECT_TRUE(bc::test::runTask(exportMedia({.sourcePath = local, .storagePath = QStringLiteral("u/k"), .suggestedName = "x.jpg"})));
    EXPECT_EQ(host.readFile(host.saveTo), QByteArray("local"));
    EXPECT_TRUE(signedKeys.isEmpty());

    // The foreign file exists and could be read, so it is its place outside the app data folder
    // that sends the export to the cloud.
    EXPECT_TRUE(bc::test::runTask(exportMedia({.sourcePath = foreign, .storagePath = QStringLiteral("u/k"), .suggestedName = {}})));
    EXPECT_EQ(host.readFile(host.saveTo), QByteArray("cloud")) << "a path outside the app data folder is not read";

    // With no local path and a failed download there is nothing to write, so the result is false.
    // The same goes for the next call, which names no source at all.
    EXPECT_FALSE(bc::test::runTask(exportMedia({.sourcePath = {}, .storagePath = QStringLiteral("u/missing"), .suggestedName = {}})));
    EXPECT_FALSE(bc::test::runTask(exportMedia({})));
    host.saveTo.clear();
    EXPECT_FALSE(bc::test::runTask(exportMedia({.sourcePath = local, .storagePath = {}, .suggestedName = {}})));
}

TEST_F(FileHelpers, ResolveMediaUrlTrustsOnlyPathsBelowTheAppDataFolder)
{
    const QString local = appData.path() + QStringLiteral("/bramblecrest_media/1_a.jpg");
    QDir(appData.path()).mkpath(QStringLiteral("bramblecrest_media"));
    host.writeFile(local, "img");
    // Only the signing port is filled in; resolving an address needs no download.
    setStoragePorts({[](QString key) -> QCoro::Task<QString> {
                         if (key == QLatin1String("bad"))
                             throw bc::Error(QStringLiteral("sign failed"));
                         co_return QStringLiteral("http://127.0.0.1:1/s/") + key;
                     },
                     {}});
    bc::db::MediaItem row;
    EXPECT_EQ(bc::test::runTask(resolveMediaUrl(std::nullopt)), std::nullopt);
    row.file_path = local;
    // A local file comes back as a file URL, not a bare path, so callers can use both kinds of
    // result alike.
    EXPECT_EQ(bc::test::runTask(resolveMediaUrl(row)), QUrl::fromLocalFile(local).toString());
    // The text begins with the app data folder, but ".." leads out of it. The path must be
    // resolved before it is compared; a plain prefix test would accept it. The row then falls back
    // to its storage key.
    row.file_path = appData.path() + QStringLiteral("/../outside.jpg");
    row.storage_path = QStringLiteral("u/p.jpg");
    EXPECT_EQ(bc::test::runTask(resolveMediaUrl(row)), QStringLiteral("http://127.0.0.1:1/s/u/p.jpg"));
    row.file_path = userFile(QStringLiteral("elsewhere.jpg"));
    row.storage_path = QStringLiteral("bad");
    // The local path is outside and signing throws, yet the caller gets no value and no exception,
    // so one bad row cannot break a whole list.
    EXPECT_EQ(bc::test::runTask(resolveMediaUrl(row)), std::nullopt);
}

TEST_F(FileHelpers, ProfilePhotoReplacesItsExtensionAndSurgeonPhotosAreGuarded)
{
    host.toOpen = {userFile(QStringLiteral("me.PNG"), "one")};
    const auto first = pickProfilePhoto();
    ASSERT_TRUE(first);
    // The file name is fixed and only the extension comes from the picked file, in lower case:
    // "me.PNG" becomes "profile_photo.png".
    EXPECT_EQ(*first, appData.path() + QStringLiteral("/user_profile/profile_photo.png"));
    host.toOpen = {userFile(QStringLiteral("me2.png"), "two")};
    // The same extension gives the same path, so only the contents show that the photo changed.
    // Anything that caches by path will not notice.
    EXPECT_EQ(pickProfilePhoto(), first);
    EXPECT_EQ(host.readFile(*first), QByteArray("two"));
    host.toOpen = {userFile(QStringLiteral("me.jpeg"), "three")};
    const auto third = pickProfilePhoto();
    EXPECT_EQ(*third, appData.path() + QStringLiteral("/user_profile/profile_photo.jpeg"));
    EXPECT_TRUE(QFile::exists(*first)) << "another extension leaves the old file beside it";
    // The stored path follows the latest pick, and it alone tells which of the two files is
    // current.
    EXPECT_EQ(bc::localStorage().getItem(PROFILE_PHOTO_PATH_KEY), third);
    ASSERT_EQ(host.openCalls.last().first.size(), 1);
    EXPECT_EQ(host.openCalls.last().first[0].name, QStringLiteral("Images"));

    const QString outsidePath = userFile(QStringLiteral("not-ours.png"));
    // Plants a path that a pick would not have stored, to show that removal checks the folder
    // before it deletes.
    bc::localStorage().setItem(PROFILE_PHOTO_PATH_KEY, outsidePath);
    removeProfilePhoto();
    EXPECT_TRUE(QFile::exists(outsidePath)) << "a stored path outside the app data folder is never deleted";
    bc::localStorage().setItem(PROFILE_PHOTO_PATH_KEY, *third);
    // Removal must clear the stored picture data as well as the path, or the old photo could still
    // be shown from the data.
    bc::localStorage().setItem(PROFILE_PHOTO_DATA_KEY, QStringLiteral("data:image/png;base64,AA=="));
    removeProfilePhoto();
    EXPECT_FALSE(QFile::exists(*third)) << "Remove Photo deletes the file";
    EXPECT_EQ(bc::localStorage().getItem(PROFILE_PHOTO_PATH_KEY), std::nullopt);
    EXPECT_EQ(bc::localStorage().getItem(PROFILE_PHOTO_DATA_KEY), std::nullopt);

    host.toOpen = {userFile(QStringLiteral("face"), "pic")};
    const auto surgeon = pickSurgeonPhoto(QStringLiteral("s-1"));
    ASSERT_TRUE(surgeon);
    // Built from the surgeon's id and the clock time, with .jpg supplied because the picked file
    // "face" has no extension.
    EXPECT_EQ(surgeon->fileName, QStringLiteral("s-1_1700000000123.jpg"));
    EXPECT_EQ(surgeon->photoPath, appData.path() + QStringLiteral("/surgeon_pictures/s-1_1700000000123.jpg"));
    EXPECT_EQ(surgeon->bytes, QByteArray("pic"));
    // One byte over the limit: the size guard covers surgeon photos too, and a refusal gives no
    // value, just as the cancelled dialog below does.
    host.toOpen = {bigFile(QStringLiteral("huge.png"), 157286401)};
    EXPECT_FALSE(pickSurgeonPhoto(QStringLiteral("s-1")));
    host.toOpen = {};
    EXPECT_FALSE(pickSurgeonPhoto(QStringLiteral("s-1")));
    EXPECT_FALSE(pickProfilePhoto());
}

} // namespace
