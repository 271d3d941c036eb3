// Local media paths: the repair of stored paths, the segment rules, and that no name taken from a
// row, an import or a pull can place a file outside the data folder.
#include "media/mediaPaths.h"

#include "core/error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc::media;

// The folder name counts only when a slash follows it. A separator goes in if another character
// stands directly before it, so "datafolderbramblecrest_media/" is split, while a path that starts
// with the folder name stays as it is.
TEST(MediaPaths, RepairInsertsTheLostSeparatorOnlyBeforeTheFolder)
{
    struct Case {
        QString stored;
        QString repaired;
    };
    const Case cases[] = {
        {"/home/u/data/datafolderbramblecrest_media/1_a.png", "/home/u/data/datafolder/bramblecrest_media/1_a.png"},
        {"/home/u/data/bramblecrest_media/1_a.png", "/home/u/data/bramblecrest_media/1_a.png"},
        {"bramblecrest_media/1_a.png", "bramblecrest_media/1_a.png"},
        // first occurrence only
        {"/dxbramblecrest_media/ybramblecrest_media/1.png", "/dx/bramblecrest_media/ybramblecrest_media/1.png"},
        // a file named after the folder is not a folder
        {"/d/bramblecrest_media/1_mybramblecrest_media.png", "/d/bramblecrest_media/1_mybramblecrest_media.png"},
        {"/d/procedure_media/knee/positioning/1_a.png", "/d/procedure_media/knee/positioning/1_a.png"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(repairMediaPath(c.stored), c.repaired) << c.stored.toStdString();
    // No path stays no path, distinct from the empty string, which comes back empty.
    EXPECT_EQ(repairMediaPath(std::optional<QString>()), std::nullopt);
}

// Two rules side by side. A segment keeps spaces, brackets, dots and accented letters, and
// replaces slashes, backslashes and control characters. A folder name also replaces those kept
// characters, so "(R).png" becomes "_R__png". Names that would mean a folder step, "." and "..",
// become "file" as a segment but underscores as a folder.
TEST(MediaPaths, SegmentRules)
{
    struct Case {
        QString in;
        QString segment;
        QString folder;
    };
    const Case cases[] = {
        {"knee_arthroscopy", "knee_arthroscopy", "knee_arthroscopy"},
        {"stepimg_1dtlchkfkb1_0", "stepimg_1dtlchkfkb1_0", "stepimg_1dtlchkfkb1_0"},
        {"Knee Scope (R).png", "Knee Scope (R).png", "Knee_Scope__R__png"},
        {"../../etc", ".._.._etc", "______etc"},
        {"a\\b", "a_b", "a_b"},
        {QStringLiteral("a\nb\u0001c"), "a_b_c", "a_b_c"},
        {"..", "file", "__"},
        {".", "file", "_"},
        {"", "file", "unsorted"},
        {QStringLiteral("épaule"), QStringLiteral("épaule"), "_paule"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(safeSegment(c.in), c.segment) << c.in.toStdString();
        EXPECT_EQ(procFolderName(c.in), c.folder) << c.in.toStdString();
    }
}

TEST(MediaPaths, InsideFolderResolvesDotsAndLinks)
{
    QTemporaryDir tmp;
    const QString root = tmp.filePath("data");
    QDir().mkpath(root + "/bramblecrest_media");
    QTemporaryDir elsewhere;
    // A link inside the data folder that leads out of it, for the check on out/secret.txt below.
    ASSERT_TRUE(QFile::link(elsewhere.path(), root + "/bramblecrest_media/out"));

    EXPECT_TRUE(isInsideFolder(root + "/bramblecrest_media/1_a.png", root));
    // A relative path is taken from the root, and its folders need not exist yet.
    EXPECT_TRUE(isInsideFolder("bramblecrest_media/new/1_a.png", root));
    EXPECT_FALSE(isInsideFolder(root, root));
    // "data2" begins with "data", so comparing the bare text without a closing separator would
    // wrongly accept it.
    EXPECT_FALSE(isInsideFolder(root + "/../data2/x", root));
    EXPECT_FALSE(isInsideFolder(root + "/bramblecrest_media/../../x", root));
    // The text of this path lies inside the root; only following the link shows that it does not.
    // The file itself does not exist, so its parent folder has to be resolved.
    EXPECT_FALSE(isInsideFolder(root + "/bramblecrest_media/out/secret.txt", root));
    EXPECT_FALSE(isInsideFolder("", root));
}

TEST(MediaPaths, LayoutKeepsRealNamesAndHostileOnesInside)
{
    QTemporaryDir tmp;
    const LocalMediaLayout layout{tmp.path()};
    const QString root = tmp.path();

    // Building a path only joins text; no file is created in this test.
    EXPECT_EQ(layout.cardFile("knee_scope", "positioning", 1712000000000, "Knee view.png"),
              root + "/procedure_media/knee_scope/positioning/1712000000000_Knee view.png");
    EXPECT_EQ(layout.cardFile("", "xray_preop", 5, "a.png"), root + "/procedure_media/unsorted/xray_preop/5_a.png");
    EXPECT_EQ(layout.stepImageFile("p", 5, "a.png"), root + "/procedure_media/p/step_images/5_a.png");
    // Copied files lie directly in procedure_media, with the prefix, stamp, id and extension
    // joined into one name.
    EXPECT_EQ(layout.copiedFile("imported", 5, "a1b2", "jpg"), root + "/procedure_media/imported_5_a1b2.jpg");
    EXPECT_EQ(layout.stagedFile(5, "clip.mov"), root + "/bramblecrest_media/5_clip.mov");
    // Photo names follow the stricter rule but keep the dot of the extension: "my photo (1).jpg"
    // becomes "my_photo__1_.jpg".
    EXPECT_EQ(layout.surgeonPhotoFile("dr_smith", 5, "my photo (1).jpg"),
              root + "/surgeon_pictures/surgeon_dr_smith_5_my_photo__1_.jpg");

    // Each text is put into every name parameter of a call at once, including the extension of
    // copiedFile, so no parameter can rely on another being well formed.
    const QString hostile[] = {"../../../etc/passwd", "..", "/abs/path", "a/../../b", QStringLiteral("x\\..\\..\\y")};
    for (const QString &h : hostile) {
        const QString paths[] = {layout.cardFile(h, h, 1, h), layout.stagedFile(1, h), layout.surgeonPhotoFile(h, 1, h),
                                 layout.copiedFile(h, 1, h, h)};
        for (const QString &p : paths) {
            EXPECT_TRUE(isInsideFolder(p, root)) << p.toStdString();
        }
    }


}
