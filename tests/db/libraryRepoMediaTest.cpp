// Media rows and the unique ids they are stored under: types from file names, the filters and
// orders of the reads, field-map updates that refuse unknown columns, moves and deletions that run
// in one transaction, and the read-only guard.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/annotationRepo.h"
#include "db/mediaRepo.h"

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// Checks the media functions on a personal vault seeded with two procedures and two surgeons. Ids
// are built from the fake clock's milliseconds, so the clock governs ids as well as created_at,
// and tests advance it where order matters. Rows are built by media(), stored by addMedia, changed
// through the function under test and read back. Where a call must fail or change nothing, the
// tests mostly capture the whole table with allMediaRows() before and compare it after, so a
// partial write shows up whatever column it hits.
class MediaRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
        for (const char *sql : {
                 "INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')",
                 "INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'Total Knee')",
                 "INSERT INTO procedures (id, subspecialty_id, name) VALUES ('acl', 'knee', 'ACL Reconstruction')",
                 "INSERT INTO surgeons (id, name) VALUES ('dr_lee', 'Dr Lee')",
                 "INSERT INTO surgeons (id, name) VALUES ('dr_ito', 'Dr Ito')",
             })
            dbExecute(QString::fromLatin1(sql));
    }

    // No media type is set, since addMedia works it out from the file name. For the optional ids,
    // std::nullopt means missing, while an empty QString is a present but empty value, a
    // difference the tests make use of.
    static NewMedia media(const QString &fileName, const OptText &procedureId = QStringLiteral("tka"),
                          const OptText &surgeonId = std::nullopt, const QString &context = QStringLiteral("procedure"))
    {
        NewMedia m;
        m.procedureId = procedureId;
        m.surgeonId = surgeonId;
        m.fileName = fileName;
        m.filePath = QStringLiteral("/data/procedure_media/") + fileName;
        m.context = context;
        return m;
    }

    static NewAnnotation annotation(qint64 mediaId, const QString &type, const OptInt &page)
    {
        NewAnnotation a;
        a.mediaId = mediaId;
        a.type = type;
        a.page = page;
        a.anchor = {{QStringLiteral("page"), page ? QJsonValue(*page) : QJsonValue()}};
        return a;
    }

    static QList<qint64> ids(const QList<MediaItem> &rows)
    {
        QList<qint64> out;
        for (const MediaItem &r : rows)
            out << r.id;
        return out;
    }

    static int count(const QString &table)
    {
        return dbSelect(QStringLiteral("SELECT COUNT(*) AS n FROM %1").arg(table)).value(0).value(QStringLiteral("n")).toInt();
    }

    static Rows allMediaRows() { return dbSelect(QStringLiteral("SELECT * FROM media ORDER BY id")); }

};

} // namespace

// Needs no vault, hence no fixture. The text after the last dot decides, whatever its letter case:
// x.png.pdf is a document and archive.tar.PNG an image. A name without a dot, such as png, or with
// nothing after it falls back to document.
TEST(MediaType, FromTheFileNameExtension)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Scan.JPG", "image"},     {"a.jpeg", "image"},      {"a.png", "image"},      {"a.gif", "image"},
        {"a.webp", "image"},       {"clip.M4V", "video"},    {"a.mp4", "video"},      {"a.mov", "video"},
        {"a.avi", "video"},        {"a.mkv", "video"},       {"a.wmv", "video"},      {"notes", "document"},
        {"plan.pdf", "document"},  {"op.docx", "document"},  {"png", "document"},     {"x.png.pdf", "document"},
        {"archive.tar.PNG", "image"}, {"trailing.", "document"},
    };
    for (const auto &[name, type] : cases)
        EXPECT_EQ(mediaTypeForFileName(QString::fromLatin1(name)), QString::fromLatin1(type)) << name;
}

TEST_F(MediaRepo, UniqueIdsFollowTheClockAndAlwaysIncrease)
{
    // Ids are module-wide: start later than any test before this one has gone.
    fake.set(nextUniqueId() / 1000 + 1000);
    const qint64 first = nextUniqueId();
    // An id is the millisecond times 1000 plus a counter below 1000, so dividing by 1000 gives the
    // time back. 13 digits of milliseconds and 3 of counter make the 16 digits checked next.
    EXPECT_EQ(first / 1000, fake.nowMs());
    EXPECT_EQ(QString::number(first).size(), 16);

    // Many ids in one millisecond (the counter wraps at 1000) and a clock that steps back.
    qint64 last = first;
    for (int i = 0; i < 2500; ++i) {
        // By now more than 1000 ids have been handed out in one millisecond, so they have run
        // ahead of the clock. Moving it back a minute must not make them fall back with it.
        if (i == 1200)
            fake.set(fake.nowMs() - 60'000);
        const qint64 id = nextUniqueId();
        ASSERT_GT(id, last) << "call " << i;
        last = id;
    }
    // Counted from first, not from the clock, which now stands a minute back. 100 seconds is well
    // past the few milliseconds that 2500 ids can use up, so the next id must follow the clock
    // again.
    const qint64 laterMs = first / 1000 + 100'000;
    fake.set(laterMs);
    const qint64 later = nextUniqueId();
    EXPECT_EQ(later / 1000, laterMs);
    EXPECT_GT(later, last);
}

TEST_F(MediaRepo, AddMediaStoresARowUnderAFreshId)
{
    // Empty texts are passed for procedure and section, not missing ones, and both must end up as
    // NULL. Stored as an empty string, the procedure id would name no procedure and break the
    // foreign key.
    NewMedia m = media(QStringLiteral("Scan.JPG"), QString(), QStringLiteral("dr_lee"));
    m.customSectionId = QString();
    const qint64 a = addMedia(m);
    const qint64 b = addMedia(media(QStringLiteral("clip.mp4")));
    EXPECT_GT(b, a) << "two adds in one millisecond";

    const auto row = getMediaById(a);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->procedure_id, std::nullopt) << "an empty procedure id is stored NULL";
    EXPECT_EQ(row->custom_section_id, std::nullopt);
    EXPECT_EQ(row->surgeon_id, QStringLiteral("dr_lee"));
    EXPECT_EQ(row->media_type, QStringLiteral("image"));
    EXPECT_EQ(row->file_name, QStringLiteral("Scan.JPG"));
    EXPECT_EQ(row->file_path, QStringLiteral("/data/procedure_media/Scan.JPG"));
    EXPECT_EQ(row->context, QStringLiteral("procedure"));
    EXPECT_EQ(row->created_at, QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(row->storage_path, std::nullopt);
    EXPECT_EQ(row->display_size, QStringLiteral("medium"));
    EXPECT_EQ(getMediaById(b)->media_type, QStringLiteral("video"));
    EXPECT_EQ(getMediaById(12345), std::nullopt);

    // Media of a custom section has no procedure and here no local path, which reads back as an
    // empty string and not as nullopt. The test creates no section sec_1, yet the add is expected
    // to work, whereas the unknown procedure at the end throws.
    NewMedia s;
    s.customSectionId = QStringLiteral("sec_1");
    s.fileName = QStringLiteral("paper.pdf");
    s.context = QStringLiteral("evidence");
    s.storagePath = QStringLiteral("u1/sec_1/evidence/paper.pdf");
    const auto section = getMediaById(addMedia(s));
    EXPECT_EQ(section->custom_section_id, QStringLiteral("sec_1"));
    EXPECT_EQ(section->procedure_id, std::nullopt);
    EXPECT_EQ(section->storage_path, QStringLiteral("u1/sec_1/evidence/paper.pdf"));
    EXPECT_EQ(section->file_path, QString());

    EXPECT_THROW(addMedia(media(QStringLiteral("x.png"), QStringLiteral("no_such_procedure"))), SqlError);
}

TEST_F(MediaRepo, IdCollisionsAreRetriedThreeTimes)
{
    // With the clock standing still the ids run on by one, so the next ones are known.
    auto occupy = [](qint64 from, int n) {
        for (int i = 0; i < n; ++i)
            dbExecute(QStringLiteral("INSERT INTO media (id, file_name, file_path, media_type) VALUES (?, 'x', '', 'image')"),
                      {from + i});
    };
    // Drawing an id tells where the sequence stands. With probe+1 to probe+3 taken, the first try
    // and two retries collide, and the third retry succeeds with probe+4.
    qint64 probe = nextUniqueId();
    occupy(probe + 1, 3);
    EXPECT_EQ(addMedia(media(QStringLiteral("a.png"))), probe + 4);

    probe = nextUniqueId();
    // One more occupied id uses up the first try and all three retries, so the constraint error
    // itself has to come out and no row may be added.
    occupy(probe + 1, 4);
    const int before = count(QStringLiteral("media"));
    try {
        addMedia(media(QStringLiteral("b.png")));
        FAIL() << "a fourth collision must reach the caller";
    } catch (const SqlError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("UNIQUE constraint failed"))) << e.what();
    }
    EXPECT_EQ(count(QStringLiteral("media")), before);

    // Other failures are not retried.
    int calls = 0;
    // insertWithUniqueId is called directly with a callback that always fails, so its calls can be
    // counted. This message reports no id collision and must end the attempt after one call.
    EXPECT_THROW(insertWithUniqueId([&](qint64) {
                     ++calls;
                     throw Error(QStringLiteral("NOT NULL constraint failed: media.file_name"));
                 }),
                 Error);
    EXPECT_EQ(calls, 1);
    calls = 0;
    // This is a plain Error as well, so the message text and not the exception type marks it as a
    // collision. One try and three retries make 4 calls.
    EXPECT_THROW(insertWithUniqueId([&](qint64) {
                     ++calls;
                     throw Error(QStringLiteral("constraint failed: primary key"));
                 }),
                 Error);
    EXPECT_EQ(calls, 4);
}

TEST_F(MediaRepo, ProcedureReadsFilterBySurgeonAndContextInSortOrder)
{
    const qint64 general = addMedia(media(QStringLiteral("general.png")));
    // Two seconds between adds give these rows different created_at values, which are stored in
    // whole seconds, so the order among equal sort_order values is definite.
    fake.advance(2000);
    const qint64 lee = addMedia(media(QStringLiteral("lee.png"), QStringLiteral("tka"), QStringLiteral("dr_lee")));
    fake.advance(2000);
    const qint64 ito = addMedia(media(QStringLiteral("ito.png"), QStringLiteral("tka"), QStringLiteral("dr_ito")));
    fake.advance(2000);
    const qint64 leeVideo =
        addMedia(media(QStringLiteral("lee.mp4"), QStringLiteral("tka"), QStringLiteral("dr_lee"), QStringLiteral("video")));
    const qint64 other = addMedia(media(QStringLiteral("acl.png"), QStringLiteral("acl")));
    (void)other;
    // sort_order first: the newest picture moves to the front.
    updateMediaMeta(leeVideo, {{QStringLiteral("sort_order"), -1}});

    struct Case {
        const char *name;
        OptText context;
        OptText surgeon;
        QList<qint64> expected;
    };
    // Filtering by surgeon also lets through media without one: general is in dr_lee's list, ito
    // is not. Given both filters a row has to pass each, so the video context with dr_ito finds
    // nothing, as the only video is dr_lee's.
    const Case cases[] = {
        {"all", std::nullopt, std::nullopt, {leeVideo, general, lee, ito}},
        {"surgeon with unowned", std::nullopt, QStringLiteral("dr_lee"), {leeVideo, general, lee}},
        {"context", QStringLiteral("procedure"), std::nullopt, {general, lee, ito}},
        {"both", QStringLiteral("video"), QStringLiteral("dr_ito"), {}},
        {"both match", QStringLiteral("video"), QStringLiteral("dr_lee"), {leeVideo}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ids(getMediaForProcedure(QStringLiteral("tka"), c.context, c.surgeon)), c.expected) << c.name;
}

TEST_F(MediaRepo, UpdateMediaMetaWritesOnlyItsColumnsAndRefusesUnknownOnes)
{
    const qint64 id = addMedia(media(QStringLiteral("a.png"), QStringLiteral("tka"), QStringLiteral("dr_lee")));
    // The six keys here are the ones expected to be editable. An empty file_path stays an empty
    // string, while JSON null for section reads back as nullopt.
    updateMediaMeta(id, {{QStringLiteral("caption"), QStringLiteral("Medial approach")},
                         {QStringLiteral("sort_order"), 3},
                         {QStringLiteral("display_size"), QStringLiteral("large")},
                         {QStringLiteral("storage_path"), QStringLiteral("u/tka/a.png")},
                         {QStringLiteral("file_path"), QString()},
                         {QStringLiteral("section"), QJsonValue::Null}});
    auto row = getMediaById(id);
    EXPECT_EQ(row->caption, QStringLiteral("Medial approach"));
    EXPECT_EQ(row->sort_order, 3);
    EXPECT_EQ(row->display_size, QStringLiteral("large"));
    EXPECT_EQ(row->storage_path, QStringLiteral("u/tka/a.png"));
    EXPECT_EQ(row->file_path, QString());
    EXPECT_EQ(row->section, std::nullopt);

    // Columns of the table that are not editable here change nothing.
    const Rows before = allMediaRows();
    updateMediaMeta(id, {{QStringLiteral("id"), 5}, {QStringLiteral("surgeon_id"), QStringLiteral("dr_ito")}});
    EXPECT_EQ(allMediaRows(), before);

    // A key that is no column at all is refused, and the valid keys beside it are not written.
    for (const QString &bad : {QStringLiteral("bogus"), QStringLiteral("caption = 'x', file_name"),
                               QStringLiteral("procedure_name"), QStringLiteral("Caption")}) {
        try {
            // The bad keys are a made-up name, an SQL fragment that would add a second assignment,
            // a field that reads take from the procedure, and a name wrong only in case. SQLite
            // would accept Caption for caption, so the name check has to be stricter than the
            // database.
            updateMediaMeta(id, {{QStringLiteral("caption"), QStringLiteral("changed")}, {bad, QStringLiteral("x")}});
            FAIL() << "accepted " << bad.toStdString();
        } catch (const Error &e) {
            EXPECT_TRUE(e.message().contains(bad)) << e.what();
        }
        EXPECT_EQ(allMediaRows(), before);
    }
}

TEST_F(MediaRepo, MoveMediaIsAllOrNothing)
{
    const qint64 a = addMedia(media(QStringLiteral("a.png"), QStringLiteral("tka"), QStringLiteral("dr_lee")));
    const qint64 b = addMedia(media(QStringLiteral("b.png")));

    // A move overwrites procedure, surgeon, context and sort order and merges nothing. Picture a
    // starts with dr_lee, and an entry without a surgeon clears that; the entry for b has no sort
    // order and gives 0.
    moveMedia({{a, QStringLiteral("acl"), std::nullopt, QStringLiteral("xray_preop"), 4},
               {b, QStringLiteral("acl"), QStringLiteral("dr_ito"), QStringLiteral("procedure"), std::nullopt}});
    auto ra = getMediaById(a), rb = getMediaById(b);
    EXPECT_EQ(ra->procedure_id, QStringLiteral("acl"));
    EXPECT_EQ(ra->surgeon_id, std::nullopt) << "a missing surgeon is stored NULL";
    EXPECT_EQ(ra->context, QStringLiteral("xray_preop"));
    EXPECT_EQ(ra->sort_order, 4);
    EXPECT_EQ(rb->surgeon_id, QStringLiteral("dr_ito"));
    EXPECT_EQ(rb->sort_order, 0) << "a missing sort order is stored 0";

    // The second entry names a procedure that does not exist: the first one is not kept either.
    const Rows before = allMediaRows();
    // The valid entry stands first, so that there is a change to undo when the second one fails.
    // With the order reversed, unchanged rows would not prove a rollback.
    EXPECT_THROW(moveMedia({{a, QStringLiteral("tka"), std::nullopt, QStringLiteral("procedure"), 1},
                            {b, QStringLiteral("gone"), std::nullopt, QStringLiteral("procedure"), 2}}),
                 SqlError);
    EXPECT_EQ(allMediaRows(), before);
}

TEST_F(MediaRepo, CountMediaUsingFile)
{
    NewMedia m = media(QStringLiteral("a.png"));
    m.storagePath = QStringLiteral("u/tka/a.png");
    addMedia(m);
    addMedia(media(QStringLiteral("a.png"))); // same local file, no cloud copy
    NewMedia cloudOnly = media(QStringLiteral("c.png"));
    cloudOnly.filePath.clear();
    cloudOnly.storagePath = QStringLiteral("u/tka/a.png");
    addMedia(cloudOnly);

    struct Case {
        QString filePath, storagePath;
        int expected;
    };
    // A row counts if either path matches, and only once: the local path gives 2, the cloud path
    // gives 2, and both together 3, not 4. An empty argument matches nothing; otherwise the first
    // case would find cloudOnly, whose local path is empty.
    const Case cases[] = {
        {{}, {}, 0},
        {QStringLiteral("/data/procedure_media/a.png"), {}, 2},
        {{}, QStringLiteral("u/tka/a.png"), 2},
        {QStringLiteral("/data/procedure_media/a.png"), QStringLiteral("u/tka/a.png"), 3},
        {QStringLiteral("/elsewhere.png"), QStringLiteral("u/none"), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(countMediaUsingFile(c.filePath, c.storagePath), c.expected)
            << c.filePath.toStdString() << " | " << c.storagePath.toStdString();

    // With nothing to look for it does not read at all (not even a closed vault).
    closeAllVaults();
    EXPECT_EQ(countMediaUsingFile({}, {}), 0);
}

TEST_F(MediaRepo, DeleteMediaTakesItsAnnotationsWithIt)
{
    const qint64 doc = addMedia(media(QStringLiteral("op.pdf")));
    const qint64 pic = addMedia(media(QStringLiteral("pic.png")));
    addAnnotation(annotation(doc, QStringLiteral("highlight"), 2));
    addAnnotation(annotation(doc, QStringLiteral("note"), 3));
    addAnnotation(annotation(pic, QStringLiteral("note"), std::nullopt));
    saveImageAnnotation(doc, {{QStringLiteral("shapes"), QJsonArray()}});
    saveImageAnnotation(pic, {{QStringLiteral("shapes"), QJsonArray()}});

    deleteMedia(doc);
    EXPECT_EQ(getMediaById(doc), std::nullopt);
    EXPECT_TRUE(getAnnotationsForMedia(doc).isEmpty());
    EXPECT_EQ(getImageAnnotation(doc), std::nullopt);
    EXPECT_EQ(getAnnotationsForMedia(pic).size(), 1) << "other media keep theirs";
    EXPECT_TRUE(getImageAnnotation(pic));
    deleteMedia(doc); // already gone: nothing to do
}

TEST_F(MediaRepo, ADeletionFailingHalfWayLeavesTheVaultAsItWas)
{
    const qint64 doc = addMedia(media(QStringLiteral("op.pdf")));
    addAnnotation(annotation(doc, QStringLiteral("highlight"), 1));
    saveImageAnnotation(doc, {{QStringLiteral("planMediaId"), 9}});
    // The last of the three statements fails.
    dbExecute(QStringLiteral("CREATE TRIGGER refuse_layer_delete BEFORE DELETE ON image_annotations "
                             "BEGIN SELECT RAISE(ABORT, 'layer is locked'); END"));
    const Rows media = allMediaRows();
    const Rows notes = dbSelect(QStringLiteral("SELECT * FROM document_annotations"));

    // RAISE(ABORT) undoes only the statement that failed. The deletes before it stay in force
    // until the transaction is rolled back, so unchanged media and notes show that deleteMedia
    // does roll back.
    EXPECT_THROW(deleteMedia(doc), SqlError);
    EXPECT_EQ(allMediaRows(), media);
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT * FROM document_annotations")), notes);
    EXPECT_TRUE(getImageAnnotation(doc));
}

TEST_F(MediaRepo, LibraryAndUploadQueueReads)
{
    const qint64 a = addMedia(media(QStringLiteral("a.png")));
    fake.advance(1000);
    NewMedia uploaded = media(QStringLiteral("b.png"), QStringLiteral("acl"));
    uploaded.storagePath = QStringLiteral("u/acl/b.png");
    const qint64 b = addMedia(uploaded);
    fake.advance(1000);
    NewMedia cloudOnly = media(QStringLiteral("c.mp4"), std::nullopt);
    cloudOnly.filePath.clear();
    const qint64 c = addMedia(cloudOnly);
    fake.advance(1000);
    NewMedia emptyStorage = media(QStringLiteral("d.png"));
    // An empty storage path has to count as not uploaded, just like a missing one, so d is pending
    // along with a.
    emptyStorage.storagePath = QString();
    const qint64 d = addMedia(emptyStorage);

    const QList<MediaItem> all = getAllMedia();
    EXPECT_EQ(ids(all), (QList<qint64>{d, c, b, a})) << "newest first";
    EXPECT_EQ(all[2].procedure_name, QStringLiteral("ACL Reconstruction"));
    EXPECT_EQ(all[1].procedure_name, std::nullopt);

    // Waiting for upload means having a local path and no storage path: b is already uploaded and
    // c has no local path. The queue runs oldest first, the reverse of the library.
    EXPECT_EQ(ids(getPendingMedia()), (QList<qint64>{a, d}));

    // dr_lee gets a photo without a cloud copy, dr_kim has one that is uploaded, and dr_ito has
    // none, so a single entry is due.
    dbExecute(QStringLiteral("UPDATE surgeons SET photo_path = '/data/photos/lee.jpg' WHERE id = 'dr_lee'"));
    dbExecute(QStringLiteral("INSERT INTO surgeons (id, name, photo_path, photo_storage_path) "
                             "VALUES ('dr_kim', 'Dr Kim', '/data/photos/kim.jpg', 'u/photos/kim.jpg')"));
    const QList<Surgeon> photos = getPendingSurgeonPhotos();
    ASSERT_EQ(photos.size(), 1);
    EXPECT_EQ(photos[0].id, QStringLiteral("dr_lee"));
    EXPECT_EQ(photos[0].name, QStringLiteral("Dr Lee"));
    EXPECT_EQ(photos[0].photo_path, QStringLiteral("/data/photos/lee.jpg"));
}

TEST_F(MediaRepo, WritesAreRefusedWhileReadOnly)
{
    const qint64 id = addMedia(media(QStringLiteral("a.png")));
    int blocked = 0;
    setBlockedWriteHandler([&] { ++blocked; });
    setScopeReadOnly(true);
    const Rows before = allMediaRows();

    const std::function<void()> writes[] = {
        [] { addMedia(media(QStringLiteral("b.png"))); },
        [&] { updateMediaMeta(id, {{QStringLiteral("caption"), QStringLiteral("x")}}); },
        [&] { moveMedia({{id, QStringLiteral("acl"), std::nullopt, std::nullopt, 1}}); },
        [&] { deleteMedia(id); },
    };
    for (const auto &write : writes) {
        try {
            write();
            ADD_FAILURE() << "write passed";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), READ_ONLY_MESSAGE);
        }
    }
    // One report for each of the four writes. A refusal that addMedia retried like an id collision
    // would push the count above 4.
    EXPECT_EQ(blocked, 4);
    EXPECT_EQ(allMediaRows(), before);
    EXPECT_EQ(getMediaForProcedure(QStringLiteral("tka")).size(), 1) << "reads still work";
}
