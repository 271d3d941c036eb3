// Custom sections and the library reads: ordering and type filters, content with strict JSON lists,
// deletion with the section's media in one transaction, media counts, and the evidence notes that
// are decrypted on the way out.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/libraryRepo.h"
#include "db/mediaRepo.h"
#include "db/sectionRepo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// Passed to the save functions as a JSON array and, in the library test, written as text by direct
// SQL. Both routes must give back an equal array.
const QJsonArray kEvidence{QJsonObject{{QStringLiteral("title"), QStringLiteral("Graft choice in ACL reconstruction")},
                                       {QStringLiteral("pmid"), QStringLiteral("12345678")}}};
const QJsonArray kVideos{QJsonObject{{QStringLiteral("url"), QStringLiteral("https://video.example/acl")},
                                     {QStringLiteral("title"), QStringLiteral("Portal placement")}}};

// The procedures exist for the library and count tests, which join or group by them. The section
// tests start with no custom sections and add their own through create.
class SectionRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
        dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')"));
        dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('hip', 'Hip')"));
        // Two procedures fall under knee and one under hip, so a library entry with the wrong
        // subspecialty can be noticed. tka is given no shared content in these tests, which makes
        // it the case of a procedure the library leaves out.
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('acl', 'knee', 'ACL Reconstruction')"));
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tha', 'hip', 'Total Hip')"));
        dbExecute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'Total Knee')"));
    }

    // Static, so the captureless lambdas in the read-only test can use it. Defaults to an evidence
    // section with sort order 0; video sections have to name their type.
    static void create(const QString &id, const QString &name, qint64 sortOrder = 0,
                       const QString &type = SECTION_TYPE_EVIDENCE)
    {
        createCustomSection({id, name, sortOrder, type});
    }

    // Records a media row for a section and returns its id. The procedure is left unset, which is
    // what keeps these rows out of the counts per procedure. The path is only text here, and no
    // file is created.
    static qint64 fileUnder(const QString &sectionId, const QString &context, const QString &name)
    {
        NewMedia m;
        m.customSectionId = sectionId;
        m.fileName = name;
        m.filePath = QStringLiteral("/data/") + name;
        m.context = context;
        return addMedia(m);
    }

    // Returns the rows of a table for before-and-after comparison, so a test can show that nothing
    // changed without naming columns.
    static Rows table(const QString &name) { return bc::test::tableRows(name); }

};

} // namespace

TEST_F(SectionRepo, CreateListRename)
{
    // Creation times and sort orders disagree on purpose: sec_b has 2 at 22:13:20, sec_v 0 at :21,
    // sec_a 0 at :22 and sec_c 2 at :23. Sorting by sort order and then by creation time gives v,
    // a, b, c.
    create(QStringLiteral("sec_b"), QStringLiteral("Biologics"), 2);
    fake.advance(1000);
    create(QStringLiteral("sec_v"), QStringLiteral("Technique videos"), 0, SECTION_TYPE_VIDEO);
    fake.advance(1000);
    // Sort order and type are left out so that the checks on sec_a further down test the struct's
    // defaults.
    NewCustomSection defaults;
    defaults.id = QStringLiteral("sec_a");
    defaults.name = QStringLiteral("Anatomy");
    createCustomSection(defaults);
    fake.advance(1000);
    create(QStringLiteral("sec_c"), QStringLiteral("Cartilage"), 2);

    EXPECT_EQ(bc::test::idsOf(getCustomSections()), (QStringList{QStringLiteral("sec_v"), QStringLiteral("sec_a"),
                                                     QStringLiteral("sec_b"), QStringLiteral("sec_c")}));
    // With a type given, the list is filtered and keeps the same relative order; without one, both
    // types are returned.
    EXPECT_EQ(bc::test::idsOf(getCustomSections(SECTION_TYPE_EVIDENCE)),
              (QStringList{QStringLiteral("sec_a"), QStringLiteral("sec_b"), QStringLiteral("sec_c")}));
    EXPECT_EQ(bc::test::idsOf(getCustomSections(SECTION_TYPE_VIDEO)), QStringList{QStringLiteral("sec_v")});

    // Index 1 is sec_a in the order established above.
    const CustomSection a = getCustomSections().at(1);
    EXPECT_EQ(a.sort_order, 0);
    EXPECT_EQ(a.section_type, SECTION_TYPE_EVIDENCE);
    // In the listing, evidence is the stored JSON text, while getCustomSectionContent returns it
    // as a parsed array.
    EXPECT_EQ(a.evidence, QStringLiteral("[]"));
    EXPECT_EQ(a.notes, QString());
    EXPECT_EQ(a.created_at, QStringLiteral("2023-11-14 22:13:22"));

    renameCustomSection(QStringLiteral("sec_a"), QStringLiteral("Surgical anatomy"));
    // The renamed section is still at index 1, because the name plays no part in the ordering.
    EXPECT_EQ(getCustomSections().at(1).name, QStringLiteral("Surgical anatomy"));

    EXPECT_THROW(create(QStringLiteral("sec_a"), QStringLiteral("Again")), SqlError) << "duplicate id";
}

TEST_F(SectionRepo, ContentRoundTripsAndUnknownSectionsReadEmpty)
{
    // An unknown id gives empty content and no error. A new section reads the same, as checked
    // below, so the content alone does not tell whether a section exists.
    EXPECT_EQ(getCustomSectionContent(QStringLiteral("nope")), CustomSectionContent{});
    EXPECT_EQ(getVideoCustomSectionContent(QStringLiteral("nope")), VideoSectionContent{});

    create(QStringLiteral("sec_e"), QStringLiteral("Evidence"));
    create(QStringLiteral("sec_v"), QStringLiteral("Videos"), 1, SECTION_TYPE_VIDEO);
    EXPECT_EQ(getCustomSectionContent(QStringLiteral("sec_e")), CustomSectionContent{});

    saveCustomSectionContent(QStringLiteral("sec_e"), {kEvidence, QStringLiteral("Prefer BTB in athletes")});
    EXPECT_EQ(getCustomSectionContent(QStringLiteral("sec_e")),
              (CustomSectionContent{kEvidence, QStringLiteral("Prefer BTB in athletes")}));
    saveVideoCustomSectionContent(QStringLiteral("sec_v"), {kVideos});
    EXPECT_EQ(getVideoCustomSectionContent(QStringLiteral("sec_v")).videoLinks, kVideos);

    // An empty stored list reads as [].
    dbExecute(QStringLiteral("UPDATE custom_sections SET evidence = '', video_links = ''"));
    // An empty string counts as "no list yet" and is accepted. Text that is present but damaged is
    // a different case and makes the read throw, as the next test shows.
    EXPECT_EQ(getCustomSectionContent(QStringLiteral("sec_e")).evidence, QJsonArray());
    EXPECT_EQ(getVideoCustomSectionContent(QStringLiteral("sec_v")).videoLinks, QJsonArray());
}

TEST_F(SectionRepo, ADamagedListFailsTheReadInsteadOfReadingEmpty)
{
    create(QStringLiteral("sec_e"), QStringLiteral("Evidence"));
    create(QStringLiteral("sec_v"), QStringLiteral("Videos"), 1, SECTION_TYPE_VIDEO);
    // Two kinds of damage: '[' is not complete JSON, while '{}' is valid JSON but an object where
    // a list is expected. Both must be refused.
    dbExecute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, evidence, video_links) VALUES ('acl', '[', '{}')"));
    // There is no WHERE clause, so both sections get both bad values. Whichever section a read
    // picks, it meets one of them.
    dbExecute(QStringLiteral("UPDATE custom_sections SET evidence = '[{\"title\":', video_links = '{\"url\":1}'"));

    // Covers the reads of a single section as well as the sweeps over the library. In a sweep, one
    // damaged row fails the whole call; it is not skipped.
    const std::pair<const char *, std::function<void()>> reads[] = {
        {"section content", [] { getCustomSectionContent(QStringLiteral("sec_e")); }},
        {"video section content", [] { getVideoCustomSectionContent(QStringLiteral("sec_v")); }},
        {"evidence library", [] { getAllEvidenceLibrary(); }},
        {"video library", [] { getAllVideoLibrary(); }},
        {"section evidence", [] { getAllCustomSectionEvidence(); }},
        {"section videos", [] { getAllCustomSectionVideoLinks(); }},
    };
    for (const auto &[name, read] : reads) {
        try {
            read();
            ADD_FAILURE() << name << " read a damaged list";
        } catch (const Error &e) {
            // The common prefix shows that the error comes from parsing the list and not from a
            // failed query. A silent empty list would be worse than an error, since saving it back
            // would overwrite the stored text.
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Unreadable "))) << name << ": " << e.what();
        }
    }
}

TEST_F(SectionRepo, DeletingASectionTakesItsMediaAlongInOneTransaction)
{
    create(QStringLiteral("sec_1"), QStringLiteral("One"));
    create(QStringLiteral("sec_2"), QStringLiteral("Two"));
    fileUnder(QStringLiteral("sec_1"), QStringLiteral("evidence"), QStringLiteral("a.pdf"));
    // A different context from the first file, so the delete has to go by section and not by one
    // kind of media.
    fileUnder(QStringLiteral("sec_1"), QStringLiteral("evidence_img"), QStringLiteral("b.png"));
    const qint64 kept = fileUnder(QStringLiteral("sec_2"), QStringLiteral("evidence"), QStringLiteral("c.pdf"));

    // A failure at the second statement keeps the media deleted by the first.
    dbExecute(QStringLiteral("CREATE TRIGGER refuse_section_delete BEFORE DELETE ON custom_sections "
                             "BEGIN SELECT RAISE(ABORT, 'section is locked'); END"));
    // The snapshot is taken while the trigger is in place but before the delete, so it holds all
    // three files.
    const Rows media = table(QStringLiteral("media"));
    // The trigger aborts the delete on custom_sections, after the section's media have been
    // removed. If the two statements ran without a shared transaction, the media would be gone and
    // the section still there.
    EXPECT_THROW(deleteCustomSection(QStringLiteral("sec_1")), SqlError);
    EXPECT_EQ(table(QStringLiteral("media")), media);
    // The trigger has to go before the same delete can succeed.
    dbExecute(QStringLiteral("DROP TRIGGER refuse_section_delete"));

    deleteCustomSection(QStringLiteral("sec_1"));
    EXPECT_EQ(bc::test::idsOf(getCustomSections()), QStringList{QStringLiteral("sec_2")});
    const Rows left = table(QStringLiteral("media"));
    ASSERT_EQ(left.size(), 1);
    // The remaining row is identified by id, since a count of one would also fit if the wrong file
    // had survived.
    EXPECT_EQ(left[0].value(QStringLiteral("id")).toLongLong(), kept);
}

TEST_F(SectionRepo, SectionMediaAndCounts)
{
    create(QStringLiteral("sec_1"), QStringLiteral("One"));
    create(QStringLiteral("sec_2"), QStringLiteral("Two"));
    // The advances give a, b and c distinct times of 22:13:20, :21 and :22. Without them the
    // newest-first order would have nothing to sort by but a tie.
    const qint64 a = fileUnder(QStringLiteral("sec_1"), QStringLiteral("evidence"), QStringLiteral("a.pdf"));
    fake.advance(1000);
    const qint64 b = fileUnder(QStringLiteral("sec_1"), QStringLiteral("video"), QStringLiteral("b.mp4"));
    fake.advance(1000);
    const qint64 c = fileUnder(QStringLiteral("sec_1"), QStringLiteral("evidence"), QStringLiteral("c.pdf"));
    fileUnder(QStringLiteral("sec_2"), QStringLiteral("video"), QStringLiteral("d.mp4"));
    // The first element spells out std::pair and so fixes the type; the rest can be plain braces.
    // The rows give acl two videos and tha one video plus one item of another context, which the
    // count for "video" must leave out.
    for (const auto &[proc, context] : {std::pair{"acl", "video"}, {"acl", "video"}, {"tha", "video"}, {"tha", "procedure"}}) {
        NewMedia m;
        m.procedureId = QString::fromLatin1(proc);
        m.context = QString::fromLatin1(context);
        // The four rows share one file name. acl is still counted twice, so the count goes by rows
        // and not by distinct files.
        m.fileName = QStringLiteral("v.mp4");
        addMedia(m);
    }

    QList<qint64> got;
    for (const MediaItem &m : getMediaForCustomSection(QStringLiteral("sec_1")))
        got << m.id;
    EXPECT_EQ(got, (QList<qint64>{c, b, a})) << "newest first";
    got.clear();
    for (const MediaItem &m : getMediaForCustomSection(QStringLiteral("sec_1"), QStringLiteral("evidence")))
        got << m.id;
    // With a context given, b drops out because it was filed as a video, and the remaining two
    // stay newest first.
    EXPECT_EQ(got, (QList<qint64>{c, a}));

    // Two section files also have the context "video", b.mp4 and d.mp4. Counting them would add an
    // entry or raise a number here.
    EXPECT_EQ(getMediaCountsByContext(QStringLiteral("video")),
              (QList<ProcedureMediaCount>{{QStringLiteral("acl"), 2}, {QStringLiteral("tha"), 1}}))
        << "section media have no procedure and are not counted";
    // Counts per section ignore the context: sec_1 has two evidence files and one video, which
    // makes 3.
    EXPECT_EQ(getCustomSectionMediaCounts(),
              (QList<SectionMediaCount>{{QStringLiteral("sec_1"), 3}, {QStringLiteral("sec_2"), 1}}));
}

TEST_F(SectionRepo, LibraryReadsJoinTheProcedureAndDecryptTheNotes)
{
    setVaultKey(kUser);
    waitForVaultKey();
    const QString notes = QStringLiteral("Level I evidence favours hamstring autograft in adolescents");
    // Direct SQL writes the row as it is stored: the notes are encrypted with the key set above,
    // while the evidence and video lists stay plain JSON.
    dbExecute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, evidence, evidence_notes, video_links) "
                             "VALUES ('acl', ?, ?, ?)"),
              {QString::fromUtf8(QJsonDocument(kEvidence).toJson()), encryptText(notes),
               QString::fromUtf8(QJsonDocument(kVideos).toJson())});
    // The sparse case: an empty string for the evidence, NULL for the notes and an empty list for
    // the videos. The row is still listed, with empty values.
    dbExecute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, evidence, evidence_notes, video_links) "
                             "VALUES ('tha', '', NULL, '[]')"));
    // tka has no shared content and is not listed.
    create(QStringLiteral("sec_e"), QStringLiteral("Evidence"));
    saveCustomSectionContent(QStringLiteral("sec_e"), {kEvidence, QStringLiteral("My notes")});
    create(QStringLiteral("sec_v"), QStringLiteral("Videos"), 1, SECTION_TYPE_VIDEO);
    saveVideoCustomSectionContent(QStringLiteral("sec_v"), {kVideos});

    const QList<EvidenceLibraryEntry> evidence = getAllEvidenceLibrary();
    // Two entries, for acl and tha. The listing follows the shared rows, so a procedure without
    // one adds nothing.
    ASSERT_EQ(evidence.size(), 2);
    // Comparing the whole entry checks the decrypted notes together with the name and
    // subspecialty, which are joined in from the procedures table.
    EXPECT_EQ(evidence[0], (EvidenceLibraryEntry{QStringLiteral("acl"), kEvidence, notes,
                                                 QStringLiteral("ACL Reconstruction"), QStringLiteral("knee")}));
    EXPECT_EQ(evidence[1], (EvidenceLibraryEntry{QStringLiteral("tha"), {}, {}, QStringLiteral("Total Hip"),
                                                 QStringLiteral("hip")}));
    const QList<VideoLibraryEntry> videos = getAllVideoLibrary();
    ASSERT_EQ(videos.size(), 2);
    EXPECT_EQ(videos[0], (VideoLibraryEntry{QStringLiteral("acl"), kVideos, QStringLiteral("ACL Reconstruction"),
                                            QStringLiteral("knee")}));
    // tha appears here although its video list is empty, so callers must be ready for entries
    // without links.
    EXPECT_EQ(videos[1].video_links, QJsonArray());

    // The video section is absent from this result, and the evidence section is absent from the
    // next one.
    EXPECT_EQ(getAllCustomSectionEvidence(),
              (QList<CustomSectionEvidence>{{QStringLiteral("sec_e"), QStringLiteral("Evidence"), kEvidence,
                                             QStringLiteral("My notes")}}));
    EXPECT_EQ(getAllCustomSectionVideoLinks(),
              (QList<CustomSectionVideoLinks>{{QStringLiteral("sec_v"), QStringLiteral("Videos"), kVideos}}));

    // Without the key the entry is still returned and only its notes are replaced by the
    // placeholder, so the library can be browsed while locked.
    setVaultKey(QString());
    EXPECT_EQ(getAllEvidenceLibrary().at(0).evidence_notes, LOCKED_PLACEHOLDER);
}

TEST_F(SectionRepo, WritesAreRefusedWhileReadOnly)
{
    create(QStringLiteral("sec_1"), QStringLiteral("One"));
    // The media row gives the refused section delete something to lose. Its first statement
    // removes media, so a guard that acted too late would show up in that table.
    fileUnder(QStringLiteral("sec_1"), QStringLiteral("evidence"), QStringLiteral("a.pdf"));
    // Raised after the setup rows, which would be refused otherwise.
    setScopeReadOnly(true);
    const Rows sections = table(QStringLiteral("custom_sections"));
    const Rows media = table(QStringLiteral("media"));

    // The writes aim at the existing sec_1 or at an unused id, so they would succeed if the guard
    // were down.
    const std::function<void()> writes[] = {
        [] { create(QStringLiteral("sec_2"), QStringLiteral("Two")); },
        [] { renameCustomSection(QStringLiteral("sec_1"), QStringLiteral("x")); },
        [] { deleteCustomSection(QStringLiteral("sec_1")); },
        [] { saveCustomSectionContent(QStringLiteral("sec_1"), {kEvidence, QStringLiteral("x")}); },
        [] { saveVideoCustomSectionContent(QStringLiteral("sec_1"), {kVideos}); },
    };
    for (const auto &write : writes) {
        try {
            write();
            // Reached when a write does not throw. The failure is recorded and the loop goes on,
            // so one run reports each write that got through.
            ADD_FAILURE() << "write passed";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), READ_ONLY_MESSAGE);
        }
    }
    // Both tables are compared with their snapshots, because a write could change rows and still
    // end in the expected error.
    EXPECT_EQ(table(QStringLiteral("custom_sections")), sections);
    EXPECT_EQ(table(QStringLiteral("media")), media);
}
