// The whole-vault search sweeps: which fields each returns, every encrypted column decrypted with
// the key and read as the locked placeholder without it, old plain text read as it is, card JSON
// parsed as a card read parses it; and the same repositories on the in-memory demo vault.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/mediaRepo.h"
#include "db/notesRepo.h"
#include "db/searchRepo.h"
#include "db/sectionRepo.h"
#include "support/logCapture.h"

#include <QJsonArray>
#include <QJsonObject>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// Clinical text of one card, by table and column.
const QString kOverview = QStringLiteral("Arthroplasty for end-stage tricompartmental arthritis");
// The texts of the card differ from one another, so a sweep that mixed up two columns would fail
// the comparison instead of passing by chance.
const QString kIndications = QStringLiteral("Pain despite conservative care");
const QString kContra = QStringLiteral("Active infection");
const QString kAnatomy = QStringLiteral("Medial parapatellar approach");
const QString kSharedNotes = QStringLiteral("Tourniquet per surgeon");
const QString kSetup = QStringLiteral("Supine, leg holder, lateral post");
const QString kDraping = QStringLiteral("Extremity drape, stockinette");
const QString kOpNote = QStringLiteral("Cemented posterior-stabilised components");
const QString kPreop = QStringLiteral("Standing long-leg films");
const QString kIntraop = QStringLiteral("None");
const QString kPostopXray = QStringLiteral("AP and lateral in recovery");
const QString kExtras = QStringLiteral("Foot bump at 90 degrees");
// Postop and pearls are stored as JSON text and come back parsed, so the tests check them apart
// from the flat list of texts.
const QString kPostop = QStringLiteral("{\"weightbearing\":\"WBAT\",\"dvt\":\"Aspirin 81 mg BID\"}");
const QString kPearls = QStringLiteral("[{\"type\":\"pearl\",\"text\":\"Balance flexion first\"}]");
const QString kStep1 = QStringLiteral("Time-out and antibiotics");
const QString kStep2 = QStringLiteral("Distal femoral cut at 5 degrees valgus");
const QString kImplantName = QStringLiteral("PS femur");
const QString kImplantSize = QStringLiteral("Size 5");
const QString kImplantDetail = QStringLiteral("Cemented");

// The tests combine three helpers: seed writes one card, sweptTexts flattens what the sweeps
// return, and expectedTexts gives the same list from the constants. What varies is when the key is
// set or cleared around seed.
class SearchRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        // No key is set here. Whether seed stores encrypted or plain text depends on what the test
        // does before calling it.
        openPersonalVault(kUser);
    }

    // One card of clinical text, stored through the vault's encryption (plain while no key is set).
    static void seed()
    {
        // The same call serves both cases, so the encrypted and the plain tests share one set of
        // inserts.
        auto enc = [](const QString &text) { return encryptValue(text); };
        // Parents come before the rows that name them: the subspecialty before its procedures, and
        // procedures, surgeon and instruments before the card rows further down. Instrument 12
        // gets no category, vendor or notes, which supplies the null case.
        for (const char *sql : {
                 "INSERT INTO subspecialties (id, name) VALUES ('knee', 'Knee')",
                 "INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', 'Total Knee')",
                 "INSERT INTO procedures (id, subspecialty_id, name) VALUES ('acl', 'knee', 'ACL')",
                 "INSERT INTO surgeons (id, name) VALUES ('dr_lee', 'Dr Lee')",
                 "INSERT INTO instruments (id, name, category, vendor, notes) VALUES (11, 'Saw', 'Power', 'Acme', 'Two blades')",
                 "INSERT INTO instruments (id, name) VALUES (12, 'Retractor')",
             })
            dbExecute(QString::fromLatin1(sql));
        dbExecute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, overview, indications, contraindications, "
                                 "anatomy, general_notes) VALUES ('tka', ?, ?, ?, ?, ?)"),
                  {enc(kOverview), enc(kIndications), enc(kContra), enc(kAnatomy), enc(kSharedNotes)});
        // Nine columns are bound through enc. Fluoroscopy, table type, bump type, position and
        // custom_cpt are literals in the SQL, so they are plain text even with a key and must stay
        // readable when the vault is locked.
        dbExecute(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id, setup, draping, operative_note, "
                                 "xray_preop_notes, xray_intraop_notes, xray_postop_notes, positioning_extras, fluoroscopy, "
                                 "table_type, bump_type, selected_position, postop, pearls, custom_cpt) "
                                 "VALUES ('tka', 'dr_lee', ?, ?, ?, ?, ?, ?, ?, 'Mini C-arm', 'Jackson', 'Foam', 'supine', "
                                 "?, ?, '[\"27447\"]')"),
                  {enc(kSetup), enc(kDraping), enc(kOpNote), enc(kPreop), enc(kIntraop), enc(kPostopXray), enc(kExtras),
                   enc(kPostop), enc(kPearls)});
        // Only step 2 is critical, so a flag that was ignored or attached to the wrong step shows
        // up.
        dbExecute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text, is_critical) "
                                 "VALUES ('tka', 'dr_lee', 1, ?, 0), ('tka', 'dr_lee', 2, ?, 1)"),
                  {enc(kStep1), enc(kStep2)});
        dbExecute(QStringLiteral("INSERT INTO implants (id, procedure_id, surgeon_id, implant_name, size, detail) "
                                 "VALUES (21, 'tka', 'dr_lee', ?, ?, ?)"),
                  {enc(kImplantName), enc(kImplantSize), enc(kImplantDetail)});
        // The two links belong to different procedures, so the instrument sweep has to reach
        // beyond a single card to return both.
        dbExecute(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, instrument_id, sort_order) "
                                 "VALUES ('tka', 'dr_lee', 11, 0), ('acl', 'dr_lee', 12, 0)"));
        dbExecute(QStringLiteral("INSERT INTO media (id, procedure_id, file_name, file_path, media_type, caption, context) "
                                 "VALUES (31, 'tka', 'xray.png', '/d/xray.png', 'image', 'Post-op AP', 'xray_postop')"));
        // This item belongs to a custom section and has no procedure. seed does not create sec_1;
        // the demo test adds it later, and then this row is the one counted for it.
        dbExecute(QStringLiteral("INSERT INTO media (id, custom_section_id, file_name, file_path, media_type, context) "
                                 "VALUES (32, 'sec_1', 'paper.pdf', '', 'document', 'evidence')"));
    }

    // Every clinical text as the sweeps return it.
    static QStringList sweptTexts()
    {
        // The order of appending is part of the contract with expectedTexts: 5 shared fields, 7
        // override fields, 2 steps and 3 implant fields, 17 texts in all.
        QStringList out;
        for (const SharedContent &s : getAllProcedureShared())
            out << s.overview << s.indications << s.contraindications << s.anatomy << s.general_notes;
        for (const ProcedureOverride &o : getAllOverridesForSearch())
            out << o.setup << o.draping << o.operative_note << o.xray_preop_notes << o.xray_intraop_notes
                << o.xray_postop_notes << o.positioning_extras;
        QList<ProcedureStep> steps = getAllSteps();
        // The sweep's row order is not relied on. Sorting by step number is enough because the
        // seeded steps belong to one card.
        std::sort(steps.begin(), steps.end(), [](const auto &a, const auto &b) { return a.step_number < b.step_number; });
        for (const ProcedureStep &s : steps)
            out << s.step_text;
        // Size and detail are optional. A missing value becomes an empty string here, which keeps
        // the list at its full length and matches neither the expected text nor the placeholder.
        for (const Implant &i : getAllImplantsForSearch())
            out << i.implant_name << i.size.value_or(QString()) << i.detail.value_or(QString());
        return out;
    }

    // Must list the constants in the order in which sweptTexts appends the columns, because the
    // tests compare the two lists element by element. A text column added to one has to be added
    // to the other.
    static QStringList expectedTexts()
    {
        return {kOverview, kIndications, kContra, kAnatomy, kSharedNotes, kSetup, kDraping, kOpNote, kPreop, kIntraop,
                kPostopXray, kExtras, kStep1, kStep2, kImplantName, kImplantSize, kImplantDetail};
    }

};

} // namespace

TEST_F(SearchRepo, SweepsReturnTheirFieldsDecrypted)
{
    setVaultKey(kUser);
    // seed has to come after this wait, or the inserts could not count on the key for encryption.
    waitForVaultKey();
    seed();
    // Checks the stored value first. Without this, the comparison below would also hold if seed
    // had written plain text, and it would say nothing about decryption.
    ASSERT_TRUE(isEncryptedValue(dbSelect(QStringLiteral("SELECT setup FROM procedure_overrides")).value(0).value(QStringLiteral("setup"))));
    EXPECT_EQ(sweptTexts(), expectedTexts());

    // The seed holds a single override row, so the first entry is the whole result. If there were
    // none, value(0) would give a default card and the checks would fail without a crash.
    const ProcedureOverride card = getAllOverridesForSearch().value(0);
    EXPECT_EQ(card.procedure_id, QStringLiteral("tka"));
    EXPECT_EQ(card.surgeon_id, QStringLiteral("dr_lee"));
    EXPECT_EQ(card.fluoroscopy, QStringLiteral("Mini C-arm"));
    EXPECT_EQ(card.table_type, QStringLiteral("Jackson"));
    EXPECT_EQ(card.bump_type, QStringLiteral("Foam"));
    EXPECT_EQ(card.selected_position, QStringLiteral("supine"));
    // Looking up a key shows that the decrypted text was parsed into an object and not handed over
    // as a string.
    EXPECT_EQ(card.postop.value(QStringLiteral("dvt")).toString(), QStringLiteral("Aspirin 81 mg BID"));
    EXPECT_EQ(card.pearls, (QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("pearl")},
                                                   {QStringLiteral("text"), QStringLiteral("Balance flexion first")}}}));
    EXPECT_EQ(card.custom_cpt, QJsonArray{QStringLiteral("27447")});

    QList<ProcedureStep> steps = getAllSteps();
    std::sort(steps.begin(), steps.end(), [](const auto &a, const auto &b) { return a.step_number < b.step_number; });
    // An assertion that stops the test, since the lines below index into the list.
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[1].procedure_id, QStringLiteral("tka"));
    EXPECT_EQ(steps[1].surgeon_id, QStringLiteral("dr_lee"));
    EXPECT_TRUE(steps[1].is_critical);
    EXPECT_FALSE(steps[0].is_critical);

    const QList<Implant> implants = getAllImplantsForSearch();
    ASSERT_EQ(implants.size(), 1);
    EXPECT_EQ(implants[0].id, 21);
    EXPECT_EQ(implants[0].surgeon_id, QStringLiteral("dr_lee"));

    QList<CardInstrument> instruments = getAllInstrumentsForSearch();
    // Ordered by id to make the indexes below stable: 11 is the saw with its fields filled in, 12
    // the retractor without them.
    std::sort(instruments.begin(), instruments.end(), [](const auto &a, const auto &b) { return a.instrument_id < b.instrument_id; });
    ASSERT_EQ(instruments.size(), 2);
    EXPECT_EQ(instruments[0].procedure_id, QStringLiteral("tka"));
    EXPECT_EQ(instruments[0].instrument_id, 11);
    EXPECT_EQ(instruments[0].name, QStringLiteral("Saw"));
    EXPECT_EQ(instruments[0].category, QStringLiteral("Power"));
    EXPECT_EQ(instruments[0].vendor, QStringLiteral("Acme"));
    EXPECT_EQ(instruments[0].notes, QStringLiteral("Two blades"));
    // A NULL category arrives as an empty optional, so callers can tell it from an empty string.
    EXPECT_EQ(instruments[1].category, std::nullopt);

    QList<MediaItem> media = getAllMediaForSearch();
    // After sorting, index 0 is item 31 of the procedure and index 1 is item 32 of the custom
    // section. One sweep returns both kinds.
    std::sort(media.begin(), media.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    ASSERT_EQ(media.size(), 2);
    EXPECT_EQ(media[0].procedure_id, QStringLiteral("tka"));
    EXPECT_EQ(media[0].caption, QStringLiteral("Post-op AP"));
    EXPECT_EQ(media[0].context, QStringLiteral("xray_postop"));
    EXPECT_EQ(media[0].media_type, QStringLiteral("image"));
    EXPECT_EQ(media[1].custom_section_id, QStringLiteral("sec_1"));
    EXPECT_EQ(media[1].file_name, QStringLiteral("paper.pdf"));
}

TEST_F(SearchRepo, EveryEncryptedColumnReadsLockedWithoutTheKey)
{
    setVaultKey(kUser);
    waitForVaultKey();
    seed();
    // The key is removed only after seeding, so the rows are encrypted and the reads have nothing
    // to decrypt them with.
    setVaultKey(QString());
    const QStringList texts = sweptTexts();
    // The loop below would pass on an empty list, so the count of 17 is checked as well.
    EXPECT_EQ(texts.size(), expectedTexts().size());
    for (const QString &t : texts)
        EXPECT_EQ(t, LOCKED_PLACEHOLDER);
    // Unreadable postop and pearls read as empty, with the card read's warning.
    bc::test::LogCapture log;
    // The sweep is read again after the capture has started, since the one inside sweptTexts ran
    // before it and its warnings are not in this log.
    const ProcedureOverride card = getAllOverridesForSearch().value(0);
    // A locked value does not parse as JSON, so the card carries an empty object here. Code that
    // sees one cannot conclude that nothing is stored.
    EXPECT_EQ(card.postop, QJsonObject());
    EXPECT_EQ(card.pearls, QJsonArray());
    EXPECT_TRUE(log.contains(QStringLiteral("Unreadable postop JSON")));
    EXPECT_EQ(card.custom_cpt, QJsonArray{QStringLiteral("27447")}) << "plain JSON columns stay readable";
}

TEST_F(SearchRepo, PlainTextFromBeforeEncryptionReadsAsItIs)
{
    seed(); // no key: stored as plain text
    // Setting the key after the insert leaves plain rows in a vault that now has a key. Reads must
    // pass such values through unchanged and not treat them as failed decryption.
    setVaultKey(kUser);
    waitForVaultKey();
    EXPECT_EQ(sweptTexts(), expectedTexts());
}

TEST_F(SearchRepo, TheDemoVaultRunsTheSameRepositoriesInMemory)
{
    // The personal vault from SetUp is closed first, so the calls below work on the memory vault.
    // The file list is taken after closing, which keeps any effect of the close itself out of the
    // comparison.
    closeAllVaults();
    const QStringList filesBefore = QDir(appData.path()).entryList(QDir::Files);
    initMemoryVault();
    // No key is set in this test, so the texts are stored plain and read back the same way.
    seed();
    EXPECT_EQ(sweptTexts(), expectedTexts());

    // The id matches the section named by media item 32, which seed has already inserted. The
    // count of 1 comes from that row; item 31 belongs to a procedure and is left out.
    createCustomSection({QStringLiteral("sec_1"), QStringLiteral("Reading"), 0, SECTION_TYPE_EVIDENCE});
    EXPECT_EQ(getCustomSectionMediaCounts(), (QList<SectionMediaCount>{{QStringLiteral("sec_1"), 1}}));
    createNoteSection({QStringLiteral("n"), QStringLiteral("Notes"), 0});
    createNotePage({QStringLiteral("p"), QStringLiteral("n"), QStringLiteral("Page"), 0});
    EXPECT_EQ(getAllNotePages().size(), 1);
    // Item 31 goes and item 32 stays, so one remains. Deleting works on the memory vault just as
    // inserting does.
    deleteMedia(31);
    EXPECT_EQ(getAllMediaForSearch().size(), 1);

    EXPECT_EQ(QDir(appData.path()).entryList(QDir::Files), filesBefore) << "nothing written to disk";
}
