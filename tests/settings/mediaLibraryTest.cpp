// The media library's logic: context labels and groups, preview kinds, the shown names and lines, the
// filters and the list model, and the actions over a real vault file (the worker's read, local sizes,
// renaming and deleting a row of no open card, and the shrink's delete that spares a shared object).
#include "store/cardFixture.h"

#include "db/mediaRepo.h"
#include "media/mediaStorage.h"
#include "settings/mediaLibrary.h"
#include "settings/mediaLibraryActions.h"

#include <QDir>
#include <QFile>

using namespace bc;
using namespace bc::settings;
using bc::test::runTask;

namespace {

// Builds a row in memory, with no vault behind it. The procedure id is derived from the name, so
// "TKA" gives "p_TKA", and an empty name leaves both fields unset, which is how a file of no
// procedure looks. Leaving out the size stands for a row with no known local copy.
MediaLibraryRow row(qint64 id, const QString &fileName, const QString &context, const QString &procName = {},
                    std::optional<qint64> size = std::nullopt)
{
    MediaLibraryRow r;
    r.item.id = id;
    r.item.file_name = fileName;
    r.item.context = context;
    if (!procName.isEmpty()) {
        r.item.procedure_id = QStringLiteral("p_") + procName;
        r.item.procedure_name = procName;
    }
    r.localSize = size;
    return r;
}

TEST(MediaLibrary, ContextLabelsGroupEveryStepPicture)
{
    // A context starting with stepimg_ carries its own ids and is matched by pattern, while
    // note_attachment has no label and comes back unchanged.
    const std::pair<QString, QString> cases[] = {
        {"steps_reference", "Procedure Steps"}, {"stepimg_ab12_3", "Step Pictures"}, {"step_pictures", "Step Pictures"},
        {"position", "Positioning"},            {"positioning", "Positioning"},      {"draping", "Draping / Setup"},
        {"xray_preop", "X-Ray (Pre-op)"},       {"xray_intraop", "X-Ray (Intra-op)"}, {"xray_postop", "X-Ray (Post-op)"},
        {"evidence", "Evidence"},               {"video", "Video"},                  {"technique_guide", "Technique Guide"},
        {"postop_imaging", "Post-Op Imaging"},  {"procedure", "General"},            {"note_attachment", "note_attachment"},
    };
    for (const auto &[context, label] : cases)
        EXPECT_EQ(mediaContextLabel(context), label) << context.toStdString();
    // Thirteen is the fifteen cases above less stepimg_ab12_3 and note_attachment, so a label
    // added to the table needs a case here and a new count.
    EXPECT_EQ(MEDIA_CONTEXT_LABELS().size(), 13);
    // The group is the key that the type filter compares, so differing stepimg_ contexts have to
    // collapse into one value.
    EXPECT_EQ(mediaContextGroup(QStringLiteral("stepimg_ab12_3")), QStringLiteral("step_pictures"));
}

TEST(MediaLibrary, KindComesFromTheLastExtensionInAnyCase)
{
    // Only the part after the last dot decides: a.png.pdf is a Pdf and a.pdf.txt is Other. A bare
    // "pdf" has no dot and so no extension, and .doc shares the Docx kind.
    const std::pair<QString, MediaKind> cases[] = {
        {"a.pdf", MediaKind::Pdf},    {"a.PDF", MediaKind::Pdf},     {"a.doc", MediaKind::Docx},  {"a.Docx", MediaKind::Docx},
        {"a.jpg", MediaKind::Image},  {"a.JPEG", MediaKind::Image},  {"a.png", MediaKind::Image}, {"a.gif", MediaKind::Image},
        {"a.webp", MediaKind::Image}, {"a.mp4", MediaKind::Video},   {"a.MOV", MediaKind::Video}, {"a.avi", MediaKind::Video},
        {"a.mkv", MediaKind::Video},  {"a.webm", MediaKind::Video},  {"a.pdf.txt", MediaKind::Other},
        {"a.png.pdf", MediaKind::Pdf}, {"pdf", MediaKind::Other},    {"a.m4v", MediaKind::Other}, {"", MediaKind::Other},
    };
    for (const auto &[name, kind] : cases)
        EXPECT_EQ(mediaKindOf(name), kind) << name.toStdString();
}

TEST(MediaLibrary, ShownNameAndDetailLine)
{
    // The stamp is a leading run of digits with its underscore, and it is taken off once:
    // 12_34_x.png keeps its 34_. Digits further in, as in knee_12.png, belong to the name.
    EXPECT_EQ(cleanMediaName(QStringLiteral("1700000000000_knee.png")), QStringLiteral("knee.png"));
    EXPECT_EQ(cleanMediaName(QStringLiteral("knee_12.png")), QStringLiteral("knee_12.png"));
    EXPECT_EQ(cleanMediaName(QStringLiteral("12_34_x.png")), QStringLiteral("34_x.png"));

    // Sizes are divided by 1024, so 2048 bytes read as 2.0 KB.
    EXPECT_EQ(mediaDetailLine(row(1, "a.png", "stepimg_x_1", "TKA", 2048)), QStringLiteral("TKA · Step Pictures · 2.0 KB"));
    // With no procedure name the line falls back to the id, and an empty context becomes a dash. A
    // missing size drops its part together with the separator.
    MediaLibraryRow idOnly = row(2, "a.png", "");
    idOnly.item.procedure_id = QStringLiteral("proc_9");
    EXPECT_EQ(mediaDetailLine(idOnly), QStringLiteral("proc_9 · —"));
    EXPECT_EQ(mediaDetailLine(row(3, "a.png", "custom_ctx")), QStringLiteral("— · custom_ctx"));
}

TEST(MediaLibrary, FiltersMatchNameOrProcedureAndTheContextGroup)
{
    // Rows 1 and 5 both contain 1700, but in row 1 it is the stamp and in row 5 it follows the
    // stamp 1704_. Row 3 can match "knee" only through its procedure, since its file name is
    // step.png.
    const QList<MediaLibraryRow> rows = {
        row(1, "1700_Knee-Xray.png", "xray_preop", "Total Knee"),
        row(2, "1701_consent.pdf", "procedure", "Hip Scope"),
        row(3, "1702_step.png", "stepimg_a_1", "Total Knee"),
        row(4, "1703_step2.png", "stepimg_b_2", "ACL"),
        row(5, "1704_1700.png", "procedure"),
    };
    struct Case {
        MediaFilter filter;
        QList<qint64> ids;
    };
    const Case cases[] = {
        {{}, {1, 2, 3, 4, 5}},
        {{"knee", ""}, {1, 3}},          // procedure name or file name, any case
        {{"CONSENT", ""}, {2}},
        {{"", "step_pictures"}, {3, 4}}, // every per-step context
        {{"knee", "step_pictures"}, {3}},
        {{"1700", ""}, {5}},             // the stamp removed from the name is not searched
        {{"nothing", ""}, {}},
    };
    // One model serves all the cases, so each new filter has to start again from the full rows. If
    // it narrowed the rows already shown, CONSENT would find nothing after knee.
    MediaLibraryModel model;
    model.setRows(rows);
    for (const Case &c : cases) {
        // The ids are collected twice, through the free function and through the model, so that
        // the two cannot drift apart.
        QList<qint64> viaFunction, viaModel;
        for (const MediaLibraryRow &r : rows)
            if (mediaRowMatches(r, c.filter))
                viaFunction << r.item.id;
        model.setFilter(c.filter);
        for (int i = 0; i < model.rowCount(); ++i)
            viaModel << model.index(i).data(MediaLibraryModel::IdRole).toLongLong();
        EXPECT_EQ(viaFunction, c.ids) << c.filter.search.toStdString() << "/" << c.filter.group.toStdString();
        EXPECT_EQ(viaModel, c.ids) << c.filter.search.toStdString() << "/" << c.filter.group.toStdString();
    }
    // Rows 3 and 4 share one option, as do rows 2 and 5, so five rows give three options. They
    // come sorted, not in row order: xray_preop is the first row's context yet stands last.
    const auto options = mediaTypeOptions(rows);
    ASSERT_EQ(options.size(), 3);
    EXPECT_EQ(options[0], std::make_pair(QStringLiteral("procedure"), QStringLiteral("General")));
    EXPECT_EQ(options[1], std::make_pair(QStringLiteral("step_pictures"), QStringLiteral("Step Pictures")));
    EXPECT_EQ(options[2], std::make_pair(QStringLiteral("xray_preop"), QStringLiteral("X-Ray (Pre-op)")));
}

TEST(MediaLibrary, ModelKeepsTheFilterThroughRenamesAndRemovals)
{
    MediaLibraryModel model;
    // Only row 1 has a size, so the total is 10; rows without one add nothing.
    model.setRows({row(1, "1_a.pdf", "procedure", "TKA", 10), row(2, "2_b.png", "procedure", "TKA"), row(3, "3_c.pdf", "video", "")});
    EXPECT_EQ(model.totalBytes(), 10);
    model.setFilter({"pdf", ""});
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index(0).data(MediaLibraryModel::NameRole).toString(), QStringLiteral("a.pdf"));
    EXPECT_TRUE(model.index(0).data(MediaLibraryModel::DownloadRole).toBool() == false); // no copy anywhere

    // The filter is applied again after a rename, so a hidden row can appear and a shown one can
    // drop out. The shown rows go from 1 and 3 to 1, 2 and 3, then to 2 and 3.
    model.renameRow(2, QStringLiteral("2_b.pdf")); // now matches
    EXPECT_EQ(model.rowCount(), 3);
    model.renameRow(1, QStringLiteral("a.png")); // no longer matches
    EXPECT_EQ(model.rowCount(), 2);
    model.removeRow(3);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.shownRow(0)->item.id, 2);
    // Row 1 is hidden by the filter but still held: rows() counts it, while shownIndexOf gives -1
    // for it.
    EXPECT_EQ(model.rows().size(), 2);
    EXPECT_EQ(model.shownIndexOf(2), 0);
    EXPECT_EQ(model.shownIndexOf(1), -1);
}

class MediaLibraryActionsTest : public bc::test::CardStoreTest {
public:
    // Inserts straight through the repository, without the store's actions. An empty proc leaves
    // procedureId unset instead of storing an empty string.
    qint64 add(const QString &proc, const QString &name, const QString &filePath, const store::OptText &storagePath = {})
    {
        db::NewMedia m;
        if (!proc.isEmpty())
            m.procedureId = proc;
        m.fileName = name;
        m.filePath = filePath;
        m.storagePath = storagePath;
        const qint64 id = db::addMedia(m);
        // Without this step rows added in a row would share one time, and newest first would not
        // settle their order.
        clock.advance(1000); // created_at follows the clock
        return id;
    }
    // Writes size bytes below the data folder and returns the full path. The file is closed when f
    // goes out of scope, so the bytes are on disk before a caller has its size read.
    QString writeFile(const QString &relative, int size)
    {
        const QString path = QDir(appData.path()).filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
        return path;
    }
};

TEST_F(MediaLibraryActionsTest, LoadsEveryRowNewestFirstWithNamesAndLocalSizes)
{
    const qint64 a = add(QStringLiteral("tka"), QStringLiteral("1_a.png"), writeFile(QStringLiteral("procedure_media/tka/procedure/1_a.png"), 1500));
    const qint64 b = add(QString(), QStringLiteral("2_b.pdf"), QDir(appData.path()).filePath(QStringLiteral("bramblecrest_media/missing.pdf")));
    const qint64 c = add(QStringLiteral("uka"), QStringLiteral("3_c.png"), QStringLiteral("/etc/hostname")); // outside the data folder
    settings::MediaLibraryActions actions(*services);
    const auto prepared = runTask(actions.loadAll());
    ASSERT_TRUE(prepared);
    const QList<MediaLibraryRow> *rows = &prepared->rows;
    // The texts run parallel to the rows, so texts[2] belongs to the oldest row, a. Its 1500 bytes
    // are 1.46 KB, shown as 1.5.
    ASSERT_EQ(prepared->texts.size(), 3u);
    EXPECT_EQ(prepared->texts[2].detail, QStringLiteral("TKA · General · 1.5 KB"));
    ASSERT_EQ(rows->size(), 3);
    EXPECT_EQ((*rows)[0].item.id, c);
    // add() was given only the id "uka"; the name is looked up during the load.
    EXPECT_EQ((*rows)[0].item.procedure_name, QStringLiteral("UKA"));
    EXPECT_FALSE((*rows)[0].localSize);
    EXPECT_EQ((*rows)[1].item.id, b);
    EXPECT_FALSE((*rows)[1].localSize);
    EXPECT_EQ((*rows)[2].item.id, a);
    EXPECT_EQ((*rows)[2].localSize, 1500);
}

TEST_F(MediaLibraryActionsTest, RenamesAndDeletesARowOfNoOpenCard)
{
    const qint64 id = add(QStringLiteral("uka"), QStringLiteral("1_a.png"), writeFile(QStringLiteral("bramblecrest_media/1_a.png"), 10));
    settings::MediaLibraryActions actions(*services);
    EXPECT_TRUE(actions.rename(id, QStringLiteral("knee.png")).ok());
    EXPECT_EQ(db::getMediaById(id)->file_name, QStringLiteral("knee.png"));
    EXPECT_TRUE(actions.remove(id).ok());
    EXPECT_FALSE(db::getMediaById(id));
}

TEST_F(MediaLibraryActionsTest, TheShrinkRepointsTheRowAndSparesAnObjectAnotherRowStillNames)
{
    QStringList removed;
    media::BucketPorts ports;
    ports.remove = [&](QStringList keys) -> QCoro::Task<void> {
        removed << keys;
        co_return;
    };
    media::setBucketPorts(ports);
    const QString shared = QStringLiteral("u/tka/procedure/1_a.png");
    const qint64 first = add(QStringLiteral("tka"), QStringLiteral("1_a.png"), QString(), shared);
    add(QStringLiteral("uka"), QStringLiteral("1_a.png"), QString(), shared); // a copy naming the same object
    settings::MediaLibraryActions actions(*services);
    settings::ShrinkOps ops = actions.shrinkOps();
    // The row is repointed before the old object is removed, which leaves the second row as the
    // one still naming the shared key.
    ops.setStoragePath(first, QStringLiteral("u/tka/procedure/9_a.webp"));
    runTask(ops.remove(shared));
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_EQ(db::getMediaById(first)->storage_path, QStringLiteral("u/tka/procedure/9_a.webp"));

    const QString own = QStringLiteral("u/tka/procedure/2_b.png");
    const qint64 second = add(QStringLiteral("tka"), QStringLiteral("2_b.png"), QString(), own);
    // Here no other row names the key once this one is repointed, so the delete goes through. In
    // the opposite order the row itself would still be naming it.
    ops.setStoragePath(second, QStringLiteral("u/tka/procedure/9_b.webp"));
    runTask(ops.remove(own));
    EXPECT_EQ(removed, QStringList({own}));
    // The installed lambda refers to the local list removed, so it has to be replaced before the
    // test returns.
    media::setBucketPorts({});
}

} // namespace
