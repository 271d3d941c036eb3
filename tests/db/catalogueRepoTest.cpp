// Catalogue repositories on a real vault file: specialties, procedures, shared content and surgeons,
// their orders and defaults, the encrypted shared texts, the deletions with their dependants (all or
// nothing), field-map updates that refuse unknown columns, the read-only guard, and the same code on
// the in-memory demo vault.
#include "db/dbTestUtil.h"

#include "core/clock.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "support/logCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using bc::test::kUser;

using namespace bc;
using namespace bc::db;

namespace {


// The table and the condition go into the SQL as text, since a table name cannot be bound, so
// callers write them as literals in the test and quote values themselves. Only params are bound.
// The default condition, 1, is true for each row and so counts the whole table.
int countRows(const Connection &conn, const QString &table, const QString &where = QStringLiteral("1"),
              const QVariantList &params = {})
{
    return conn.scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), params).toInt();
}

// Every row of every table, as text: two dumps are equal when the vault did not change.
QStringList vaultDump(const Connection &conn)
{
    // Names sorted, then rows by rowid, give a fixed order, so a plain list comparison is enough.
    // The rows are taken as stored, without going through the repository readers, so encrypted
    // columns appear in their stored form.
    QStringList out;
    // SQLite's own bookkeeping tables, such as sqlite_sequence, are left out. A table that a test
    // creates itself is included, so history_log and pinned are part of the dumps taken after they
    // exist.
    const Rows tables = conn.select(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const Row &t : tables) {
        const QString name = t.text(QStringLiteral("name"));
        for (const Row &r : conn.select(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(name)))
            out << name + QStringLiteral(": ") + QString::fromUtf8(QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact));
    }
    return out;
}

// Each test gets its own fixture object, and SetUp opens the personal vault for kUser before the
// body runs. A test that needs another vault switches from there, with initDB or with
// closeAllVaults followed by initMemoryVault.
class CatalogueRepo : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        openPersonalVault(kUser);
    }

    // Looked up again on each call, so it follows the vault that is active at that moment. A
    // Connection kept in a variable stays with the vault it came from, which the workspace test
    // relies on.
    static Connection db() { return getActiveDb(); }

    // A specialty with a procedure, a surgeon with a full card for it, a media row with both kinds of
    // annotation, and a case-log row.
    static void seedProcedure(const QString &specialty, const QString &procedure, const QString &surgeon)
    {
        // Creating an existing id throws, so the specialty is made only when it is missing. That
        // lets several calls share one specialty, as tka and uka do under knee.
        if (!getActiveDb().scalar(QStringLiteral("SELECT 1 FROM subspecialties WHERE id = ?"), {specialty}).isValid())
            createSubspecialty({specialty, specialty.toUpper(), 10});
        // The surgeon comes after the specialty because a surgeon naming a missing specialty is
        // refused. An existing surgeon keeps the specialty of the first call: dr_a seeded under
        // knee and then used under hip still belongs to knee only.
        if (!getActiveDb().scalar(QStringLiteral("SELECT 1 FROM surgeons WHERE id = ?"), {surgeon}).isValid())
            createSurgeon({surgeon, QStringLiteral("Dr ") + surgeon, QStringLiteral("surgeon"), specialty});
        // There is no existence check here, so each call on the same vault needs a new procedure
        // id; a repeated one throws SqlError. The remaining rows all refer to this one and have to
        // follow it.
        createProcedure({procedure, specialty, procedure.toUpper(), {QStringLiteral("27447")}});
        SharedContent shared;
        shared.overview = QStringLiteral("Overview of ") + procedure;
        upsertSharedContent(procedure, shared);
        ProcedureOverride card;
        card.setup = QStringLiteral("Supine");
        upsertOverride(procedure, surgeon, card);
        ProcedureStep step;
        step.step_text = QStringLiteral("Incision");
        // The same step is passed twice, so a seeded card has two rows in procedure_steps but one
        // in each of the other tables. The row counts in the deletion tests depend on this.
        upsertSteps(procedure, surgeon, {step, step});
        // The name is the same for each card, and the instrument library keeps a single row for it
        // however many procedures are seeded. That is why a deletion test can expect exactly one
        // row in instruments.
        addInstrumentToProcedure(procedure, surgeon, QStringLiteral("Hohmann retractor"));
        Implant implant;
        implant.implant_name = QStringLiteral("Tibial tray");
        addImplant(procedure, surgeon, implant);
        // The id is drawn before the insert so that both annotation rows can point at the media
        // row. Neither annotation table is given a procedure or surgeon here, so their rows can
        // only be traced through media_id.
        const qint64 mediaId = nextUniqueId();
        dbExecute(QStringLiteral("INSERT INTO media (id, procedure_id, surgeon_id, file_name, file_path, media_type) "
                                 "VALUES (?, ?, ?, 'x.png', '/tmp/x.png', 'image')"),
                  {mediaId, procedure, surgeon});
        dbExecute(QStringLiteral("INSERT INTO document_annotations (media_id, type, anchor) VALUES (?, 'note', '{}')"),
                  {mediaId});
        dbExecute(QStringLiteral("INSERT INTO image_annotations (media_id, layer_data) VALUES (?, '{}')"), {mediaId});
        dbExecute(QStringLiteral("INSERT INTO or_sessions (procedure_id, surgeon_id) VALUES (?, ?)"), {procedure, surgeon});
    }

};

} // namespace

// ---- Specialties and procedures -------------------------------------------------------------------

TEST_F(CatalogueRepo, SpecialtiesAndProceduresInTheirOrder)
{
    // Created as 30, 10, 20, so neither the creation order nor the alphabet gives the order
    // expected below; only sort_order does.
    createSubspecialty({QStringLiteral("spine"), QStringLiteral("Spine"), 30});
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 10});
    createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 20});
    renameSubspecialty(QStringLiteral("hip"), QStringLiteral("Hip & Pelvis"));
    // Only the listed ids change. Hip keeps its 20, so the values become spine 5, hip 20 and knee
    // 50, and the list reads spine, hip, knee.
    batchUpdateSubspecialtySortOrder({{QStringLiteral("spine"), 5}, {QStringLiteral("knee"), 50}});

    QStringList order;
    for (const Subspecialty &s : getSubspecialties())
        order << s.id + u'=' + s.name;
    EXPECT_EQ(order, (QStringList{"spine=Spine", "hip=Hip & Pelvis", "knee=Knee"}));

    createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("Total Knee"),
                     {QStringLiteral("27447"), QStringLiteral("27446")}});
    createProcedure({QStringLiteral("uka"), QStringLiteral("knee"), QStringLiteral("Unicompartmental"), {}});
    createProcedure({QStringLiteral("tha"), QStringLiteral("hip"), QStringLiteral("Total Hip"), {}});
    createProcedure({QStringLiteral("acdf"), QStringLiteral("spine"), QStringLiteral("ACDF"), {}});
    // Swaps the two against their creation order, so uka with 1 has to be listed before tka with
    // 2.
    batchUpdateProcedureSortOrder({{QStringLiteral("tka"), 2}, {QStringLiteral("uka"), 1}});
    // A procedure whose specialty row is missing is not listed.
    db().execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
    db().execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('orphan', 'gone', 'Orphan')"));
    db().execute(QStringLiteral("PRAGMA foreign_keys = ON"));

    QStringList listed;
    for (const Procedure &p : getProcedures())
        listed << p.id + u'/' + p.subspecialty_name.value_or(QStringLiteral("-"));
    // The specialty's order comes first and the procedure's own order counts only within it. Both
    // knee procedures come last because knee is at 50, although their own values are just 1 and 2.
    EXPECT_EQ(listed, (QStringList{"acdf/Spine", "tha/Hip & Pelvis", "uka/Knee", "tka/Knee"}));

    const std::optional<Procedure> tka = getProcedureById(QStringLiteral("tka"));
    ASSERT_TRUE(tka);
    // The codes are kept as compact JSON text in the order given. A procedure without codes holds
    // an empty array, not an empty string, so a reader can parse the column in both cases.
    EXPECT_EQ(tka->cpt_codes, QStringLiteral("[\"27447\",\"27446\"]"));
    EXPECT_EQ(tka->sort_order, 2);
    EXPECT_EQ(getProcedureById(QStringLiteral("uka"))->cpt_codes, QStringLiteral("[]"));
    EXPECT_EQ(getProcedureById(QStringLiteral("nope")), std::nullopt);

    // The faked clock moves on 60,000 ms, from 22:13:20 to 22:14:20. Without this step created_at
    // and updated_at would be equal, and the check could not tell whether the update had touched
    // the right one.
    fake.advance(60'000);
    renameProcedure(QStringLiteral("tka"), QStringLiteral("Total Knee Arthroplasty"));
    updateProcedureBodyPart(QStringLiteral("tka"), QStringLiteral("Knee"));
    const Procedure renamed = *getProcedureById(QStringLiteral("tka"));
    EXPECT_EQ(renamed.name, QStringLiteral("Total Knee Arthroplasty"));
    EXPECT_EQ(renamed.updated_at, QStringLiteral("2023-11-14 22:14:20"));
    EXPECT_EQ(renamed.created_at, QStringLiteral("2023-11-14 22:13:20"));
    EXPECT_EQ(renamed.body_part, QStringLiteral("Knee"));
}

TEST_F(CatalogueRepo, MovingAProcedureGoesToTheEndOfTheTarget)
{
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    createSubspecialty({QStringLiteral("empty"), QStringLiteral("Empty"), 1});
    createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 2});
    createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    createProcedure({QStringLiteral("tha"), QStringLiteral("hip"), QStringLiteral("THA"), {}});
    createProcedure({QStringLiteral("resurf"), QStringLiteral("hip"), QStringLiteral("Resurfacing"), {}});
    // The row created last gets the smaller value, so the test tells the largest sort_order in the
    // target (30) from that of the newest row (20).
    batchUpdateProcedureSortOrder({{QStringLiteral("tha"), 30}, {QStringLiteral("resurf"), 20}});

    // The cases run on the same procedure without a reset, so their order matters. A target
    // without procedures gives 10. Hip's largest value is 30, so the move gives 40, and the next
    // one gives 50. The step is 10 each time.
    struct Case {
        const char *target;
        qint64 expected;
    } cases[] = {{"empty", 10}, {"hip", 40}, {"hip", 50} /* again: its own 40 is now the largest */};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        moveProcedureToSubspecialty(QStringLiteral("tka"), QString::fromLatin1(c.target));
        const Procedure p = *getProcedureById(QStringLiteral("tka"));
        EXPECT_EQ(p.subspecialty_id, QString::fromLatin1(c.target));
        EXPECT_EQ(p.sort_order, c.expected);
    }
}

TEST_F(CatalogueRepo, CreatesFailOnDuplicatesAndMissingSpecialties)
{
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    createSurgeon({QStringLiteral("dr_a"), QStringLiteral("A")});

    // Each case breaks one constraint and is valid otherwise. The last one uses a new surgeon id,
    // so only the specialty is wrong; a surgeon row written before the refusal and not taken back
    // would show up in the dump.
    const std::pair<const char *, std::function<void()>> cases[] = {
        {"duplicate specialty", [] { createSubspecialty({QStringLiteral("knee"), QStringLiteral("Again"), 1}); }},
        {"duplicate procedure", [] { createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("X"), {}}); }},
        {"missing specialty", [] { createProcedure({QStringLiteral("thr"), QStringLiteral("hip"), QStringLiteral("THR"), {}}); }},
        {"duplicate surgeon", [] { createSurgeon({QStringLiteral("dr_a"), QStringLiteral("Again")}); }},
        {"surgeon with a missing specialty",
         [] { createSurgeon({QStringLiteral("dr_b"), QStringLiteral("B"), QStringLiteral("surgeon"), QStringLiteral("hip")}); }},
    };
    // One dump serves all the cases, because each refused create must leave the vault exactly as
    // it was for the next.
    const QStringList before = vaultDump(db());
    for (const auto &[name, run] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(run(), SqlError);
        EXPECT_EQ(vaultDump(db()), before);
    }
}

// ---- Deletions ------------------------------------------------------------------------------------

TEST_F(CatalogueRepo, DeletingASpecialtyTakesItsProceduresAndKeepsItsSurgeons)
{
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    seedProcedure(QStringLiteral("knee"), QStringLiteral("uka"), QStringLiteral("dr_a"));
    // The third seed reuses dr_a, who was created under knee, so one surgeon has cards in both
    // specialties. The deletion must remove the cards under knee and keep the one under hip.
    seedProcedure(QStringLiteral("hip"), QStringLiteral("tha"), QStringLiteral("dr_a"));
    // After these two calls knee is held in three places: the surgeon's own subspecialty_id, the
    // primary specialty and one of two links. Deleting knee has to clear the first two and drop
    // only its own link, leaving hip.
    setSurgeonSubspecialties(QStringLiteral("dr_a"), {QStringLiteral("knee"), QStringLiteral("hip")});
    setPrimarySurgeonSpecialty(QStringLiteral("dr_a"), QStringLiteral("knee"));
    // A vault of an earlier build still has its history table.
    db().execute(QStringLiteral("CREATE TABLE history_log (id INTEGER PRIMARY KEY, procedure_id TEXT)"));
    // This table declares no foreign key, so no cascade can reach its rows and the deletion has to
    // remove them itself. The tka row must go and the tha row must stay.
    db().execute(QStringLiteral("INSERT INTO history_log (procedure_id) VALUES ('tka'), ('tha')"));

    deleteSubspecialty(QStringLiteral("knee"));

    const QList<Surgeon> surgeons = getSurgeons();
    ASSERT_EQ(surgeons.size(), 1);
    EXPECT_EQ(surgeons[0].subspecialty_id, std::nullopt);
    EXPECT_EQ(surgeons[0].primary_specialty_id, std::nullopt);
    EXPECT_EQ(surgeons[0].subspecialty_ids, QStringList{QStringLiteral("hip")});
    EXPECT_EQ(getSubspecialties().size(), 1);

    // The dependent tables name the procedure in procedure_id, while procedures itself uses id.
    // The loop therefore chooses between two conditions for both the removed and the kept rows.
    const QString gone = QStringLiteral("procedure_id IN ('tka', 'uka')");
    for (const char *table : {"procedures", "procedure_steps", "procedure_overrides", "procedure_instruments", "implants",
                              "procedure_shared", "media", "or_sessions", "history_log"}) {
        SCOPED_TRACE(table);
        const QString where = QLatin1String(table) == QLatin1String("procedures") ? QStringLiteral("id IN ('tka', 'uka')") : gone;
        EXPECT_EQ(countRows(db(), QLatin1String(table), where), 0);
        const QString kept = QLatin1String(table) == QLatin1String("procedures") ? QStringLiteral("id = 'tha'")
                                                                                 : QStringLiteral("procedure_id = 'tha'");
        // At least one, not exactly one, because the seeded card for tha has two steps and one row
        // in each other table.
        EXPECT_GE(countRows(db(), QLatin1String(table), kept), 1) << "the other specialty keeps its rows";
    }
    // Only the remaining media row keeps annotations; the library instrument stays for other cards.
    EXPECT_EQ(countRows(db(), QStringLiteral("document_annotations")), 1);
    EXPECT_EQ(countRows(db(), QStringLiteral("image_annotations")), 1);
    EXPECT_EQ(countRows(db(), QStringLiteral("instruments")), 1);
}

// Two procedures of the same specialty and surgeon are seeded and one is deleted, so each table
// must lose the rows of tka and keep those of uka. The case-log table is among the tables checked.
TEST_F(CatalogueRepo, DeletingAProcedureRemovesItsCaseLogFirst)
{
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    seedProcedure(QStringLiteral("knee"), QStringLiteral("uka"), QStringLiteral("dr_a"));

    deleteProcedure(QStringLiteral("tka"));

    EXPECT_EQ(getProcedureById(QStringLiteral("tka")), std::nullopt);
    for (const char *table : {"procedure_steps", "procedure_overrides", "procedure_instruments", "implants",
                              "procedure_shared", "media", "or_sessions"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(countRows(db(), QLatin1String(table), QStringLiteral("procedure_id = 'tka'")), 0);
        // Two steps are seeded for each card and one row elsewhere, so 2 is expected for
        // procedure_steps and 1 for the rest. Going through std::string compares the characters;
        // two char pointers would be compared by address.
        EXPECT_EQ(countRows(db(), QLatin1String(table), QStringLiteral("procedure_id = 'uka'")), table == std::string("procedure_steps") ? 2 : 1);
    }
    EXPECT_EQ(countRows(db(), QStringLiteral("document_annotations")), 1);
    EXPECT_EQ(countRows(db(), QStringLiteral("image_annotations")), 1);
    // The surgeon belongs to no single procedure and must survive the deletion.
    EXPECT_EQ(getSurgeons().size(), 1);
}

// A second surgeon has a step and a case-log row for the same procedure, so the test shows that
// rows are chosen by surgeon and not by procedure.
TEST_F(CatalogueRepo, DeletingASurgeonTakesEverythingOfTheirs)
{
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    createSurgeon({QStringLiteral("dr_b"), QStringLiteral("Dr B"), QStringLiteral("surgeon"), QStringLiteral("knee")});
    ProcedureStep step;
    step.step_text = QStringLiteral("B's step");
    upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_b"), {step});
    dbExecute(QStringLiteral("INSERT INTO or_sessions (procedure_id, surgeon_id) VALUES ('tka', 'dr_b')"));

    deleteSurgeon(QStringLiteral("dr_a"));

    // The link table is included because creating a surgeon with a specialty also writes a link
    // row. The procedure_shared table is absent because it has no surgeon; the last check of this
    // test covers it.
    for (const char *table : {"surgeon_subspecialties", "procedure_steps", "procedure_overrides", "procedure_instruments",
                              "implants", "media", "or_sessions"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(countRows(db(), QLatin1String(table), QStringLiteral("surgeon_id = 'dr_a'")), 0);
    }
    // Only dr_a had a media row, so no annotation may remain. The annotations carry no surgeon id
    // and must go along with the media row they point at.
    EXPECT_EQ(countRows(db(), QStringLiteral("document_annotations")), 0);
    EXPECT_EQ(countRows(db(), QStringLiteral("image_annotations")), 0);
    ASSERT_EQ(getSurgeons().size(), 1);
    EXPECT_EQ(getSteps(QStringLiteral("tka"), QStringLiteral("dr_b")).size(), 1);
    EXPECT_EQ(countRows(db(), QStringLiteral("or_sessions"), QStringLiteral("surgeon_id = 'dr_b'")), 1);
    EXPECT_TRUE(getSharedContent(QStringLiteral("tka"))) << "shared content is nobody's";
}

TEST_F(CatalogueRepo, DeletingAWorkspaceSurgeonLeavesThePersonalCaseLog)
{
    // The same surgeon id in the personal vault, with case-log history there.
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    // Taken before the switch and kept, so the personal vault can still be read after the
    // workspace vault becomes the active one.
    const Connection personal = getPersonalDb();

    initDB({kScopeWorkspace, QStringLiteral("ws-1"), kUser});
    // The rest of the test means something only with two separate vaults, so it stops here if they
    // are the same. Seeding the same ids a second time would also fail in a single vault.
    ASSERT_FALSE(getActiveDb() == personal);
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    const QStringList personalBefore = vaultDump(personal);

    deleteSurgeon(QStringLiteral("dr_a"));

    EXPECT_EQ(countRows(getActiveDb(), QStringLiteral("surgeons")), 0);
    EXPECT_EQ(countRows(getActiveDb(), QStringLiteral("or_sessions")), 0);
    EXPECT_EQ(vaultDump(personal), personalBefore);
    // The equal dumps show only that nothing changed. This check shows that there was a case-log
    // row to lose in the first place.
    EXPECT_EQ(countRows(personal, QStringLiteral("or_sessions"), QStringLiteral("surgeon_id = 'dr_a'")), 1);
}

TEST_F(CatalogueRepo, ADeletionRefusedHalfWayLeavesTheVaultAsItWas)
{
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    seedProcedure(QStringLiteral("knee"), QStringLiteral("uka"), QStringLiteral("dr_a"));
    // With a primary specialty set, deleting knee also has to change the surgeon's row. The
    // rollback must therefore restore an updated row as well as the deleted ones.
    setPrimarySurgeonSpecialty(QStringLiteral("dr_a"), QStringLiteral("knee"));
    // Rows that still point at the record being deleted, through plain references: the last
    // statement of each deletion is refused by the foreign key after the dependants are gone.
    db().execute(QStringLiteral("CREATE TABLE pinned (surgeon_id TEXT REFERENCES surgeons(id), "
                                "procedure_id TEXT REFERENCES procedures(id), "
                                "subspecialty_id TEXT REFERENCES subspecialties(id))"));
    // One row holds on to all three records, so the three deletions can run one after another on
    // the same data.
    db().execute(QStringLiteral("INSERT INTO pinned VALUES ('dr_a', 'tka', 'knee')"));

    const std::pair<const char *, std::function<void()>> cases[] = {
        {"surgeon", [] { deleteSurgeon(QStringLiteral("dr_a")); }},
        {"procedure", [] { deleteProcedure(QStringLiteral("tka")); }},
        {"specialty", [] { deleteSubspecialty(QStringLiteral("knee")); }},
    };
    // Taken once for the three cases: each failed deletion must put everything back, or the next
    // comparison fails too.
    const QStringList before = vaultDump(db());
    for (const auto &[name, run] : cases) {
        SCOPED_TRACE(name);
        // Written out instead of using EXPECT_THROW because the message matters: only a foreign
        // key error shows that the refusal came from the pinned row and not from some other SQL
        // failure.
        try {
            run();
            ADD_FAILURE() << "the deletion was not refused";
        } catch (const SqlError &e) {
            EXPECT_TRUE(e.message().contains(QLatin1String("FOREIGN KEY"))) << e.what();
        }
        EXPECT_EQ(vaultDump(db()), before);
    }
}

// ---- Shared content -------------------------------------------------------------------------------

TEST_F(CatalogueRepo, SharedContentRoundTripsEncrypted)
{
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    // A procedure without a row gives no value at all, which callers can tell apart from content
    // whose fields are all empty.
    EXPECT_EQ(getSharedContent(QStringLiteral("tka")), std::nullopt);

    // The key has to be ready before the save, hence the wait. Without a key the texts are stored
    // plain, as the next test shows, and the prefix check below would fail.
    setVaultKey(kUser);
    waitForVaultKey();
    SharedContent in;
    in.overview = QStringLiteral("Replace the worn joint surfaces.");
    in.indications = QStringLiteral("End-stage osteoarthritis");
    in.contraindications = QStringLiteral("Active infection");
    in.anatomy = QStringLiteral("Medial parapatellar approach");
    in.general_notes = QStringLiteral("Tourniquet up before incision");
    in.evidence_notes = QStringLiteral("Registry data at 15 years");
    in.evidence = QJsonArray{QJsonObject{{"title", "Outcomes"}, {"year", "2019"}}};
    in.video_links = QJsonArray{QJsonObject{{"url", "https://example.org/v"}, {"title", "Approach"}}};
    upsertSharedContent(QStringLiteral("tka"), in);

    // Read with plain SQL, because getSharedContent returns the texts already decrypted and could
    // not show how they are stored.
    const Row stored = db().select(QStringLiteral("SELECT * FROM procedure_shared"))[0];
    for (const QString &c : SHARED_ENC_FIELDS) {
        SCOPED_TRACE(c.toStdString());
        EXPECT_TRUE(stored.text(c).startsWith(ENC_PREFIX));
    }
    // The two lists are stored as readable compact JSON even with a key set. The keys come out as
    // title, then year, because QJsonObject keeps its keys sorted.
    EXPECT_EQ(stored.text(QStringLiteral("evidence")), QStringLiteral("[{\"title\":\"Outcomes\",\"year\":\"2019\"}]"));
    EXPECT_EQ(stored.text(QStringLiteral("updated_at")), QStringLiteral("2023-11-14 22:13:20"));

    const SharedContent out = *getSharedContent(QStringLiteral("tka"));
    EXPECT_EQ(out.overview, in.overview);
    EXPECT_EQ(out.indications, in.indications);
    EXPECT_EQ(out.contraindications, in.contraindications);
    EXPECT_EQ(out.anatomy, in.anatomy);
    EXPECT_EQ(out.general_notes, in.general_notes);
    EXPECT_EQ(out.evidence_notes, in.evidence_notes);
    EXPECT_EQ(out.evidence, in.evidence);
    EXPECT_EQ(out.video_links, in.video_links);
    EXPECT_EQ(*getSharedContentFull(QStringLiteral("tka")), out);

    // Signed out: every encrypted text reads as the locked placeholder; a save of it is refused.
    setVaultKey(QString());
    const SharedContent locked = *getSharedContent(QStringLiteral("tka"));
    for (const QString &text : {locked.overview, locked.indications, locked.contraindications, locked.anatomy,
                                locked.general_notes, locked.evidence_notes})
        EXPECT_EQ(text, LOCKED_PLACEHOLDER);
    EXPECT_EQ(locked.evidence, in.evidence) << "the lists stay plain";
    // Saving what was read while locked would replace the real encrypted texts with placeholders.
    // The save must fail with exactly PLACEHOLDER_REFUSAL and leave the stored row untouched, so
    // the texts can be read again once the key is back.
    const QStringList before = vaultDump(db());
    try {
        upsertSharedContent(QStringLiteral("tka"), locked);
        ADD_FAILURE() << "a placeholder was written";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), PLACEHOLDER_REFUSAL);
    }
    EXPECT_EQ(vaultDump(db()), before);
}

// No vault key is set in this test, so the text columns hold plain text and can be compared
// directly.
TEST_F(CatalogueRepo, SharedContentWriteReplacesTheWholeRow)
{
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    SharedContent full;
    full.overview = QStringLiteral("o");
    full.indications = QStringLiteral("i");
    full.contraindications = QStringLiteral("c");
    full.anatomy = QStringLiteral("a");
    full.general_notes = QStringLiteral("g");
    full.evidence_notes = QStringLiteral("e");
    full.evidence = QJsonArray{QJsonObject{{"title", "t"}}};
    full.video_links = QJsonArray{QJsonObject{{"url", "u"}}};
    upsertSharedContent(QStringLiteral("tka"), full);

    // 5,000 ms later the second save must stamp 22:13:25 over the first save's 22:13:20.
    fake.advance(5'000);
    SharedContent onlyOverview;
    onlyOverview.overview = QStringLiteral("new overview");
    upsertSharedContent(QStringLiteral("tka"), onlyOverview);

    EXPECT_EQ(countRows(db(), QStringLiteral("procedure_shared")), 1);
    const Row stored = db().select(QStringLiteral("SELECT * FROM procedure_shared"))[0];
    EXPECT_EQ(stored.text(QStringLiteral("overview")), QStringLiteral("new overview"));
    // Fields left out of the second save are emptied and do not keep their earlier text. A caller
    // that wants to change one field must therefore read the content first and send all of it
    // back.
    for (const char *c : {"indications", "contraindications", "anatomy", "general_notes", "evidence_notes"})
        EXPECT_EQ(stored.value(QLatin1String(c)), QVariant(QStringLiteral(""))) << c;
    EXPECT_EQ(stored.text(QStringLiteral("evidence")), QStringLiteral("[]"));
    EXPECT_EQ(stored.text(QStringLiteral("video_links")), QStringLiteral("[]"));
    EXPECT_EQ(stored.text(QStringLiteral("updated_at")), QStringLiteral("2023-11-14 22:13:25"));
}

// An absent list is treated as an empty one, but text that is not valid JSON is an error. Reading
// broken text as an empty list would let the next whole-row save wipe the stored text.
TEST_F(CatalogueRepo, SharedContentListsReadStrictly)
{
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});

    struct Case {
        const char *name;
        QVariant evidence;
        QVariant videoLinks;
        bool fails;
    } cases[] = {
        {"empty texts read as []", QStringLiteral(""), QStringLiteral(""), false},
        {"NULL reads as []", QVariant(), QVariant(), false},
        {"broken evidence", QStringLiteral("[{\"title\":"), QStringLiteral("[]"), true},
        {"broken video links", QStringLiteral("[]"), QStringLiteral("not json"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        db().execute(QStringLiteral("DELETE FROM procedure_shared"));
        // Inserted with plain SQL because a save through the repository writes valid JSON and
        // could not produce these states. The NULL evidence_notes is there for the last check of
        // the loop, where it must read as an empty string.
        db().execute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, evidence_notes, evidence, video_links) "
                                    "VALUES ('tka', NULL, ?, ?)"),
                     {c.evidence, c.videoLinks});
        if (c.fails) {
            // Both readers must fail in the same way, so neither one hides a broken list from its
            // caller.
            EXPECT_THROW(getSharedContent(QStringLiteral("tka")), Error);
            EXPECT_THROW(getSharedContentFull(QStringLiteral("tka")), Error);
            continue;
        }
        const SharedContent s = *getSharedContentFull(QStringLiteral("tka"));
        EXPECT_EQ(s.evidence, QJsonArray());
        EXPECT_EQ(s.video_links, QJsonArray());
        EXPECT_EQ(s.evidence_notes, QStringLiteral(""));
    }
}

// ---- Surgeons -------------------------------------------------------------------------------------

TEST_F(CatalogueRepo, SurgeonsWithTheirSpecialties)
{
    createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 1});
    createSubspecialty({QStringLiteral("spine"), QStringLiteral("Spine"), 2});
    createSurgeon({QStringLiteral("dr_zed"), QStringLiteral("Zed"), QStringLiteral("surgeon"), QStringLiteral("knee")});
    // Created second but expected first in the list, so getSurgeons does not use creation order.
    // From here on index 0 is Amy and index 1 is Zed. Amy has no specialty, which must give an
    // empty list and two unset fields.
    createSurgeon({QStringLiteral("dr_amy"), QStringLiteral("Amy"), QStringLiteral("fellow")});

    QList<Surgeon> s = getSurgeons();
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s[0].id, QStringLiteral("dr_amy"));
    EXPECT_EQ(s[0].role, QStringLiteral("fellow"));
    EXPECT_EQ(s[0].subspecialty_ids, QStringList());
    EXPECT_EQ(s[0].primary_specialty_id, std::nullopt);
    EXPECT_EQ(s[0].subspecialty_id, std::nullopt);
    EXPECT_EQ(s[1].subspecialty_id, QStringLiteral("knee"));
    // Passing one specialty to createSurgeon fills the column and also writes a link, so the list
    // already holds knee without a call to setSurgeonSubspecialties.
    EXPECT_EQ(s[1].subspecialty_ids, QStringList{QStringLiteral("knee")});
    EXPECT_EQ(s[1].role, QStringLiteral("surgeon"));

    // Links come back in the order they were written, duplicates once.
    setSurgeonSubspecialties(QStringLiteral("dr_zed"),
                             {QStringLiteral("spine"), QStringLiteral("knee"), QStringLiteral("spine")});
    setPrimarySurgeonSpecialty(QStringLiteral("dr_zed"), QStringLiteral("spine"));
    s = getSurgeons();
    // The call replaces the earlier links and keeps the first place of a repeated id: spine, knee,
    // spine becomes spine, knee.
    EXPECT_EQ(s[1].subspecialty_ids, (QStringList{QStringLiteral("spine"), QStringLiteral("knee")}));
    EXPECT_EQ(s[1].primary_specialty_id, QStringLiteral("spine"));

    setPrimarySurgeonSpecialty(QStringLiteral("dr_zed"), QString());
    // A null QString clears the primary specialty. The column is queried directly to make sure it
    // holds SQL NULL and not an empty string, which would not name an existing specialty.
    EXPECT_TRUE(db().scalar(QStringLiteral("SELECT primary_specialty_id IS NULL FROM surgeons WHERE id = 'dr_zed'")).toBool());
    setSurgeonSubspecialties(QStringLiteral("dr_zed"), {});
    EXPECT_EQ(getSurgeons()[1].subspecialty_ids, QStringList());

    // A link to a specialty that does not exist is refused with the links left as they were.
    setSurgeonSubspecialties(QStringLiteral("dr_zed"), {QStringLiteral("hip")});
    // Knee exists and wrist does not, so the failure comes from the second link. The old link to
    // hip must be back afterwards and the link to knee must not remain, so the replacement has to
    // succeed or fail as a whole.
    EXPECT_THROW(setSurgeonSubspecialties(QStringLiteral("dr_zed"), {QStringLiteral("knee"), QStringLiteral("wrist")}),
                 SqlError);
    EXPECT_EQ(getSurgeons()[1].subspecialty_ids, QStringList{QStringLiteral("hip")});
}

TEST_F(CatalogueRepo, UpdateSurgeonSetsKnownColumnsOnly)
{
    createSurgeon({QStringLiteral("dr_a"), QStringLiteral("A")});
    // The keys of the map are column names, and columns that are not named keep their values.
    updateSurgeon(QStringLiteral("dr_a"), QJsonObject{{"name", "Dr Adams"},
                                                      {"photo_path", "/data/a.jpg"},
                                                      {"photo_storage_path", "u/surgeon/dr_a/1_a.jpg"},
                                                      {"role", "pa"}});
    Surgeon a = getSurgeons()[0];
    EXPECT_EQ(a.name, QStringLiteral("Dr Adams"));
    EXPECT_EQ(a.role, QStringLiteral("pa"));
    EXPECT_EQ(a.photo_path, QStringLiteral("/data/a.jpg"));
    EXPECT_EQ(a.photo_storage_path, QStringLiteral("u/surgeon/dr_a/1_a.jpg"));

    const QStringList before = vaultDump(db());
    // A column name cannot be a bound parameter, so a key may only reach the statement if it is a
    // known column. The list has an unknown name, a Surgeon field that is kept in the link table,
    // two pieces of SQL and an empty key.
    const char *refused[] = {"nickname", "subspecialty_ids", "name = 'x', role", "name; DROP TABLE surgeons; --", ""};
    for (const char *key : refused) {
        SCOPED_TRACE(key);
        // Each map also carries a valid name, so the unchanged dump shows that one bad key refuses
        // the whole update and the good columns are not written either.
        EXPECT_THROW(updateSurgeon(QStringLiteral("dr_a"), QJsonObject{{"name", "Changed"}, {QLatin1String(key), "x"}}),
                     Error);
        EXPECT_EQ(vaultDump(db()), before);
    }
    // With no column to set, the call must neither throw nor change anything.
    updateSurgeon(QStringLiteral("dr_a"), QJsonObject());
    EXPECT_EQ(vaultDump(db()), before);
}

// ---- Read-only guard ------------------------------------------------------------------------------

TEST_F(CatalogueRepo, EveryWriteIsRefusedWhileReadOnly)
{
    // Seeded before the flag is set, because the seeding itself writes through the same
    // repositories.
    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_a"));
    setScopeReadOnly(true);
    int blocked = 0;
    // Counts the notifications of blocked writes. The counter is handed to expectReadOnlyRefusals
    // together with the calls.
    setBlockedWriteHandler([&] { ++blocked; });

    // The arguments would be accepted on a writable vault, with new ids for the creates and
    // existing ones for the rest, so a refusal can only come from the guard. A new write function
    // in the repository needs an entry here to be covered.
    const bc::test::NamedWrites refusals = {
        {"createSubspecialty", [] { createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 0}); }},
        {"renameSubspecialty", [] { renameSubspecialty(QStringLiteral("knee"), QStringLiteral("K")); }},
        {"batchUpdateSubspecialtySortOrder", [] { batchUpdateSubspecialtySortOrder({{QStringLiteral("knee"), 3}}); }},
        {"deleteSubspecialty", [] { deleteSubspecialty(QStringLiteral("knee")); }},
        {"createProcedure", [] { createProcedure({QStringLiteral("uka"), QStringLiteral("knee"), QStringLiteral("U"), {}}); }},
        {"renameProcedure", [] { renameProcedure(QStringLiteral("tka"), QStringLiteral("T")); }},
        {"updateProcedureBodyPart", [] { updateProcedureBodyPart(QStringLiteral("tka"), QStringLiteral("Knee")); }},
        {"moveProcedureToSubspecialty", [] { moveProcedureToSubspecialty(QStringLiteral("tka"), QStringLiteral("knee")); }},
        {"batchUpdateProcedureSortOrder", [] { batchUpdateProcedureSortOrder({{QStringLiteral("tka"), 3}}); }},
        {"deleteProcedure", [] { deleteProcedure(QStringLiteral("tka")); }},
        {"upsertSharedContent", [] { upsertSharedContent(QStringLiteral("tka"), SharedContent{}); }},
        {"createSurgeon", [] { createSurgeon({QStringLiteral("dr_b"), QStringLiteral("B")}); }},
        {"updateSurgeon", [] { updateSurgeon(QStringLiteral("dr_a"), QJsonObject{{"name", "X"}}); }},
        {"setSurgeonSubspecialties", [] { setSurgeonSubspecialties(QStringLiteral("dr_a"), {}); }},
        {"setPrimarySurgeonSpecialty", [] { setPrimarySurgeonSpecialty(QStringLiteral("dr_a"), QStringLiteral("knee")); }},
        {"deleteSurgeon", [] { deleteSurgeon(QStringLiteral("dr_a")); }},
    };
    const QStringList before = vaultDump(db());
    bc::test::expectReadOnlyRefusals(refusals, blocked);
    EXPECT_EQ(vaultDump(db()), before);
}

// ---- Demo mode ------------------------------------------------------------------------------------

TEST_F(CatalogueRepo, TheInMemoryVaultRunsTheSameRepositories)
{
    // Taken from the file vault that SetUp opened, so it has to be read before that vault is
    // closed.
    const QStringList fileSchema = bc::test::schemaFacts(getActiveDb());
    closeAllVaults();
    // Removed only after closing, since the files are in use until then. With them gone, a
    // database file found at the end of the test must have been written by the in-memory vault.
    for (const char *f : {"bramblecrest.db", "bramblecrest.db-wal", "bramblecrest.db-shm"})
        QFile::remove(filePath(QLatin1String(f)));

    initMemoryVault();
    EXPECT_EQ(getActiveScope(), VaultScope{});
    EXPECT_EQ(getActiveAccount(), QString());
    // There is only one vault in this mode, so the personal and the active connection are the
    // same.
    EXPECT_EQ(getPersonalDb(), getActiveDb());
    QStringList memorySchema = bc::test::schemaFacts(getActiveDb());
    // The two vaults may differ in _vault_meta, so it is left out of the comparison. From the
    // memory side only the bare table entry is dropped, so a further fact about that table there
    // would still make the lists differ.
    memorySchema.removeAll(QStringLiteral("table _vault_meta"));
    QStringList expected = fileSchema;
    expected.removeIf([](const QString &f) { return f.contains(QLatin1String("_vault_meta")); });
    EXPECT_EQ(memorySchema, expected);

    seedProcedure(QStringLiteral("knee"), QStringLiteral("tka"), QStringLiteral("dr_alpha"));
    EXPECT_EQ(getProcedures().size(), 1);
    EXPECT_EQ(getOverride(QStringLiteral("tka"), QStringLiteral("dr_alpha"))->setup, QStringLiteral("Supine"));
    EXPECT_EQ(getSteps(QStringLiteral("tka"), QStringLiteral("dr_alpha")).size(), 2);
    deleteSurgeon(QStringLiteral("dr_alpha"));
    EXPECT_EQ(getSurgeons().size(), 0);
    // The filter matches .db anywhere in a name, so it also catches the -wal and -shm files beside
    // a database.
    EXPECT_TRUE(QDir(appData.path()).entryList(QDir::Files).filter(QStringLiteral(".db")).isEmpty())
        << "nothing is written to disk";

    // A fresh in-memory vault starts empty.
    closeAllVaults();
    // An in-memory SQLite database ends with its connection. Deleting the surgeon did not delete
    // the procedure tka, so the count of 0 shows that the content is really new.
    initMemoryVault();
    EXPECT_EQ(getProcedures().size(), 0);
}
