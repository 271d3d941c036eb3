// Schema preparation: the resulting schema, re-opening, healing of vaults left by older or
// interrupted opens, the statement splitter and which failures stop an open.
#include "db/dbTestUtil.h"

#include "core/assets.h"
#include "support/logCapture.h"

#include <QFile>
#include <QJsonDocument>
#include <sqlite3.h>

using namespace bc;
using namespace bc::db;

namespace {

// ---- The data model, as a vault must have it after preparation ---------------------------------

const char *const NOW = "datetime('now')";
// Defaults are compared as SQL text with their quotes. An empty string default is therefore two
// quote characters, which is not the same as having no default.
const char *const EMPTY = "''";

// The table lists below fill these fields by position, so their order cannot change without
// rewriting the lists, and a key column without a default has to spell out nullptr before its pk.
struct Col {
    const char *name;
    const char *type;
    // Stays false for most primary key columns in the model, because SQLite reports NOT NULL only
    // where the declaration says so.
    bool notNull = false;
    // Null means that the column has no default and is printed as none.
    const char *dflt = nullptr;
    // The place within the primary key counted from 1, with 0 for other columns. In
    // surgeon_subspecialties surgeon_id is 1 and subspecialty_id is 2.
    int pk = 0;
};

// One table becomes a heading line, its columns in the order given here, and then its extras,
// which expectedFacts sorts.
struct TableModel {
    const char *name;
    std::vector<Col> cols;
    std::vector<const char *> extras; // index / unique / fk lines as schemaFacts writes them (without indent)
    bool autoincrement = false;
};

// Has to change together with the migrations. Tables stand in byte order, so procedure_steps comes
// before procedures, and columns stand in stored order, which puts one added by ALTER TABLE at the
// end. FreshVaultHasExactlyTheDataModel compares the text line by line, so a misplaced entry fails
// just as a wrong one does.
const std::vector<TableModel> &dataModel()
{
    // Built on the first call and kept for the run, so handing out a reference is fine.
    static const std::vector<TableModel> model = {
        {"_migrations", {{"name", "TEXT", false, nullptr, 1}, {"applied_at", "TEXT", true, NOW}}, {}},
        {"custom_sections",
         {{"id", "TEXT", false, nullptr, 1}, {"name", "TEXT", true}, {"sort_order", "INTEGER", true, "0"},
          {"created_at", "TEXT", true, NOW}, {"evidence", "TEXT", true, "'[]'"}, {"notes", "TEXT", true, EMPTY},
          {"video_links", "TEXT", true, "'[]'"}, {"section_type", "TEXT", true, "'evidence'"}},
         {}},
        {"document_annotations",
         {{"id", "INTEGER", false, nullptr, 1}, {"media_id", "INTEGER", true}, {"type", "TEXT", true},
          {"page", "INTEGER"}, {"anchor", "TEXT", true}, {"color", "TEXT", false, "'#fde047'"},
          {"text", "TEXT", false, EMPTY}, {"created_at", "TEXT", true, NOW}, {"cloud_id", "TEXT"}},
         {"index idx_document_annotations_cloud_id on document_annotations(cloud_id)",
          "index idx_document_annotations_media on document_annotations(media_id)"},
         true},
        {"image_annotations",
         {{"media_id", "INTEGER", false, nullptr, 1}, {"layer_data", "TEXT", true, "'{}'"},
          {"updated_at", "TEXT", false, NOW}},
         {}},
        {"implants",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT", true}, {"surgeon_id", "TEXT", true},
          {"implant_name", "TEXT", true}, {"size", "TEXT"}, {"detail", "TEXT"}, {"sort_order", "INTEGER", false, "0"},
          {"created_at", "TEXT", false, NOW}, {"cloud_id", "TEXT"}},
         {"index idx_implants_proc_surgeon on implants(procedure_id,surgeon_id)",
          "index idx_implants_cloud_id on implants(cloud_id)",
          "fk implants.procedure_id -> procedures(id) on delete CASCADE",
          "fk implants.surgeon_id -> surgeons(id) on delete CASCADE"},
         true},
        {"instruments",
         {{"id", "INTEGER", false, nullptr, 1}, {"name", "TEXT", true}, {"category", "TEXT"}, {"vendor", "TEXT"},
          {"notes", "TEXT"}, {"is_custom", "INTEGER", false, "0"}, {"created_at", "TEXT", false, NOW}},
         {},
         true},
        {"media",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT"}, {"surgeon_id", "TEXT"},
          {"file_name", "TEXT", true}, {"file_path", "TEXT", true}, {"media_type", "TEXT", true}, {"section", "TEXT"},
          {"caption", "TEXT"}, {"created_at", "TEXT", false, NOW}, {"context", "TEXT", false, "'procedure'"},
          {"sort_order", "INTEGER", false, "0"}, {"display_size", "TEXT", false, "'medium'"},
          {"custom_section_id", "TEXT"}, {"storage_path", "TEXT"}, {"cloud_id", "TEXT"}},
         {"index idx_media_procedure on media(procedure_id)", "index idx_media_cloud_id on media(cloud_id)",
          "fk media.procedure_id -> procedures(id) on delete CASCADE",
          "fk media.surgeon_id -> surgeons(id) on delete SET NULL"},
         true},
        {"note_pages",
         {{"id", "TEXT", false, nullptr, 1}, {"section_id", "TEXT", true}, {"title", "TEXT", true, "'Untitled Page'"},
          {"content", "TEXT", true, "'{}'"}, {"sort_order", "INTEGER", true, "0"}, {"created_at", "TEXT", true, NOW},
          {"updated_at", "TEXT", true, NOW}, {"attachments", "TEXT", true, "'[]'"}},
         {"fk note_pages.section_id -> note_sections(id) on delete CASCADE"}},
        {"note_sections",
         {{"id", "TEXT", false, nullptr, 1}, {"name", "TEXT", true, "'New Section'"},
          {"sort_order", "INTEGER", true, "0"}, {"created_at", "TEXT", true, NOW}},
         {}},
        {"or_sessions",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT", true}, {"surgeon_id", "TEXT", true},
          {"started_at", "TEXT", false, NOW}, {"completed_at", "TEXT"}, {"steps_done", "TEXT", false, "'[]'"},
          {"notes", "TEXT", false, EMPTY}},
         {"fk or_sessions.procedure_id -> procedures(id) on delete NO ACTION",
          "fk or_sessions.surgeon_id -> surgeons(id) on delete NO ACTION"},
         true},
        {"procedure_instruments",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT", true}, {"surgeon_id", "TEXT", true},
          {"instrument_id", "INTEGER", true}, {"sort_order", "INTEGER", false, "0"}, {"cloud_id", "TEXT"}},
         {"unique procedure_instruments(procedure_id,surgeon_id,instrument_id)",
          "index idx_procedure_instruments_cloud_id on procedure_instruments(cloud_id)",
          "fk procedure_instruments.procedure_id -> procedures(id) on delete CASCADE",
          "fk procedure_instruments.surgeon_id -> surgeons(id) on delete CASCADE",
          "fk procedure_instruments.instrument_id -> instruments(id) on delete CASCADE"},
         true},
        {"procedure_overrides",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT", true}, {"surgeon_id", "TEXT", true},
          {"setup", "TEXT", false, EMPTY}, {"draping", "TEXT", false, EMPTY}, {"postop", "TEXT", false, EMPTY},
          {"pearls", "TEXT", false, "'[]'"}, {"updated_at", "TEXT", false, NOW},
          {"glove_size", "TEXT", false, EMPTY}, {"gown_size", "TEXT", false, EMPTY}, {"music", "TEXT", false, EMPTY},
          {"suture_preference", "TEXT", false, EMPTY}, {"general_notes", "TEXT", false, EMPTY},
          {"operative_note", "TEXT", false, EMPTY}, {"selected_position", "TEXT", false, EMPTY},
          {"tourniquet", "INTEGER", false, "0"}, {"tourniquet_sterile", "TEXT", false, EMPTY},
          {"xray_preop_notes", "TEXT", false, EMPTY}, {"xray_intraop_notes", "TEXT", false, EMPTY},
          {"xray_postop_notes", "TEXT", false, EMPTY}, {"custom_cpt", "TEXT", false, "'[]'"},
          {"bump_type", "TEXT", false, EMPTY}, {"positioning_extras", "TEXT", false, EMPTY},
          {"fluoroscopy", "TEXT", false, EMPTY}, {"txa_used", "INTEGER", true, "0"},
          {"txa_predose", "INTEGER", true, "0"}, {"txa_enddose", "INTEGER", true, "0"},
          {"table_type", "TEXT", false, EMPTY}, {"imaging_notes", "TEXT", false, EMPTY}},
         {"unique procedure_overrides(procedure_id,surgeon_id)",
          "index idx_overrides_proc_surgeon on procedure_overrides(procedure_id,surgeon_id)",
          "fk procedure_overrides.procedure_id -> procedures(id) on delete CASCADE",
          "fk procedure_overrides.surgeon_id -> surgeons(id) on delete CASCADE"},
         true},
        {"procedure_shared",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT", true}, {"overview", "TEXT", false, EMPTY},
          {"indications", "TEXT", false, EMPTY}, {"anatomy", "TEXT", false, EMPTY},
          {"general_notes", "TEXT", false, EMPTY}, {"updated_at", "TEXT", false, NOW},
          {"contraindications", "TEXT", false, EMPTY}, {"evidence", "TEXT", false, "'[]'"},
          {"evidence_notes", "TEXT", false, EMPTY}, {"video_links", "TEXT", false, "'[]'"}},
         {"unique procedure_shared(procedure_id)",
          "fk procedure_shared.procedure_id -> procedures(id) on delete CASCADE"},
         true},
        {"procedure_steps",
         {{"id", "INTEGER", false, nullptr, 1}, {"procedure_id", "TEXT", true}, {"surgeon_id", "TEXT", true},
          {"step_number", "INTEGER", true}, {"step_text", "TEXT", true}, {"is_critical", "INTEGER", false, "0"},
          {"created_at", "TEXT", false, NOW}, {"comment", "TEXT", false, EMPTY},
          {"is_highlighted", "INTEGER", false, "0"}, {"cloud_id", "TEXT"}, {"cloud_order", "INTEGER"}},
         {"unique procedure_steps(procedure_id,surgeon_id,step_number)",
          "index idx_steps_proc_surgeon on procedure_steps(procedure_id,surgeon_id)",
          "index idx_procedure_steps_cloud_id on procedure_steps(cloud_id)",
          "fk procedure_steps.procedure_id -> procedures(id) on delete CASCADE",
          "fk procedure_steps.surgeon_id -> surgeons(id) on delete CASCADE"},
         true},
        {"procedures",
         {{"id", "TEXT", false, nullptr, 1}, {"subspecialty_id", "TEXT", true}, {"name", "TEXT", true},
          {"cpt_codes", "TEXT"}, {"sort_order", "INTEGER", false, "0"}, {"created_at", "TEXT", false, NOW},
          {"updated_at", "TEXT", false, NOW}, {"body_part", "TEXT", false, EMPTY}},
         {"index idx_procedures_subspecialty on procedures(subspecialty_id)",
          "fk procedures.subspecialty_id -> subspecialties(id) on delete CASCADE"}},
        {"replaced_plans",
         {{"media_id", "INTEGER", false, nullptr, 1}, {"layer_data", "TEXT", true}, {"replaced_at", "TEXT", true, NOW}},
         {}},
        {"settings",
         {{"key", "TEXT", false, nullptr, 1}, {"value", "TEXT", true}, {"updated_at", "TEXT", false, NOW}},
         {}},
        {"subspecialties",
         {{"id", "TEXT", false, nullptr, 1}, {"name", "TEXT", true}, {"sort_order", "INTEGER", false, "0"},
          {"created_at", "TEXT", false, NOW}},
         {}},
        {"surgeon_subspecialties",
         {{"surgeon_id", "TEXT", true, nullptr, 1}, {"subspecialty_id", "TEXT", true, nullptr, 2}},
         {"fk surgeon_subspecialties.surgeon_id -> surgeons(id) on delete CASCADE",
          "fk surgeon_subspecialties.subspecialty_id -> subspecialties(id) on delete CASCADE"}},
        {"surgeons",
         {{"id", "TEXT", false, nullptr, 1}, {"name", "TEXT", true}, {"role", "TEXT", false, "'surgeon'"},
          {"created_at", "TEXT", false, NOW}, {"subspecialty_id", "TEXT"}, {"primary_specialty_id", "TEXT"},
          {"photo_path", "TEXT", false, EMPTY}, {"photo_storage_path", "TEXT", false, EMPTY}},
         {"fk surgeons.subspecialty_id -> subspecialties(id) on delete NO ACTION",
          "fk surgeons.primary_specialty_id -> subspecialties(id) on delete NO ACTION"}},
        {"sync_outbox",
         {{"id", "INTEGER", false, nullptr, 1}, {"user_id", "TEXT", true}, {"entity", "TEXT", true},
          {"op", "TEXT", true}, {"dedupe_key", "TEXT", true}, {"payload", "TEXT", true},
          {"attempts", "INTEGER", true, "0"}, {"last_error", "TEXT"}, {"next_attempt_at", "TEXT", true, NOW},
          {"created_at", "TEXT", true, NOW}},
         {"index idx_sync_outbox_due on sync_outbox(next_attempt_at)",
          "index idx_sync_outbox_dedupe on sync_outbox(dedupe_key)"},
         true},
    };
    return model;
}

// Writes the model in the same text form that schemaFacts gives for a real vault, so the two can
// be compared as strings. The key column of settings becomes "col settings.key TEXT null-ok
// default=none pk=1", indented by two spaces.
QStringList expectedFacts()
{
    QStringList facts;
    for (const TableModel &t : dataModel()) {
        const QString table = QString::fromLatin1(t.name);
        facts << QStringLiteral("table %1").arg(table);
        for (const Col &c : t.cols)
            facts << QStringLiteral("  col %1.%2 %3 %4 default=%5 pk=%6")
                         .arg(table, QString::fromLatin1(c.name), QString::fromLatin1(c.type),
                              c.notNull ? QStringLiteral("NOT NULL") : QStringLiteral("null-ok"),
                              c.dflt ? QString::fromLatin1(c.dflt) : QStringLiteral("none"), QString::number(c.pk));
        QStringList extras;
        for (const char *e : t.extras)
            extras << QStringLiteral("  ") + QString::fromLatin1(e);
        if (t.autoincrement)
            extras << QStringLiteral("  autoincrement %1").arg(table);
        // Lets the model list its extras in any order. Sorted, autoincrement comes first, followed
        // by fk, index and unique lines.
        extras.sort();
        facts << extras;
    }
    return facts;
}

// ---- Helpers --------------------------------------------------------------------------------------

class SchemaTest : public bc::test::VaultTest {
protected:
    // Opens a vault file without preparing it, so that a test can lay down an older or damaged
    // state before prepareDatabase runs.
    Connection openFile(const QString &name)
    {
        Connection c = openConnection(filePath(name));
        c.select(QStringLiteral("PRAGMA journal_mode = WAL"));
        return c;
    }

    // Opens and fully prepares a vault. The default name always leads to the same file in one
    // test: a second call opens it again, and ForeignKeysAreEnforced relies on the name fresh.db.
    Connection freshVault(const QString &name = QStringLiteral("fresh.db"))
    {
        Connection c = openFile(name);
        prepareDatabase(c);
        return c;
    }

    // Runs statements of one migration as an older build did, without recording it.
    static void runStatements(const Connection &c, const QString &name, int count = -1)
    {
        // The splitter hands back statements without their semicolon, which is why one is added
        // when they run.
        const QStringList statements = splitSqlStatements(migrationText(name));
        // A negative count means the whole migration. A positive one must not exceed the number of
        // statements, because at() does not accept an index past the end.
        const int n = count < 0 ? int(statements.size()) : count;
        for (int i = 0; i < n; ++i) {
            // A failing statement is passed over and the next one still runs. This lets a
            // migration be run again over its own results, or on a vault without the rows it
            // refers to.
            try {
                c.execute(statements.at(i) + u';');
            } catch (const SqlError &) {
            }
        }
    }

    // Marks a migration as applied whether or not its statements ran. Both statements can be
    // repeated on the same vault. The table is created here with the columns and default that the
    // data model expects, because prepareDatabase will find it already present.
    static void record(const Connection &c, const QString &name)
    {
        c.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS _migrations (name TEXT PRIMARY KEY, "
                                 "applied_at TEXT NOT NULL DEFAULT (datetime('now')))"));
        c.execute(QStringLiteral("INSERT OR IGNORE INTO _migrations (name) VALUES (?)"), {name});
    }

    // A vault as a build that stopped after the first `applied` migrations left it.
    static void applyPrefix(const Connection &c, int applied)
    {
        // The number counts entries of the list and is not a file number: 002 is not in the list,
        // so file numbers run ahead of the count.
        for (int i = 0; i < applied; ++i) {
            runStatements(c, allMigrations().at(i));
            record(c, allMigrations().at(i));
        }
    }

    // Sorted by name, to be compared directly with sortedAllMigrations.
    static QStringList migrationNames(const Connection &c)
    {
        QStringList names;
        for (const Row &r : c.select(QStringLiteral("SELECT name FROM _migrations ORDER BY name")))
            names << r.text(QStringLiteral("name"));
        return names;
    }

    // Works on a copy, as the list itself is shared. Sorting it here keeps the comparison with
    // migrationNames independent of the order in which migrations run.
    static QStringList sortedAllMigrations()
    {
        QStringList l = allMigrations();
        l.sort();
        return l;
    }

    // Expects a query whose first value is a number. Text that is no number, or no value at all,
    // would come out as 0.
    static qint64 count(const Connection &c, const QString &sql, const QVariantList &params = {})
    {
        return c.scalar(sql, params).toLongLong();
    }
};

} // namespace

// ---- Data model ----------------------------------------------------------------------------------

TEST_F(SchemaTest, FreshVaultHasExactlyTheDataModel)
{
    const Connection c = freshVault();
    // Nothing is sorted here, so the order of tables and columns counts too. The strings are
    // converted so that a mismatch prints as readable lines.
    EXPECT_EQ(bc::test::schemaFacts(c).join(u'\n').toStdString(), expectedFacts().join(u'\n').toStdString());
    EXPECT_EQ(migrationNames(c), sortedAllMigrations());
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM _migrations")), 37);
    // The starter data is not in the list and the inserts of 013 are refused, so a new vault has
    // no procedures.
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM procedures")), 0);
    EXPECT_EQ(c.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
}

TEST_F(SchemaTest, MigrationListAndShippedFiles)
{
    const QStringList &list = allMigrations();
    // Stops the test on a wrong size, as first() and last() need a list that is not empty.
    ASSERT_EQ(list.size(), 37);
    EXPECT_EQ(list.first(), QStringLiteral("001_initial_schema.sql"));
    // The last number is 39 while the list has 37 entries, because 002 and 033 are left out.
    EXPECT_EQ(list.last(), QStringLiteral("039_replaced_plans.sql"));
    for (const QString &name : list)
        EXPECT_FALSE(name.startsWith(QStringLiteral("002_")) || name.startsWith(QStringLiteral("033_"))) << name.toStdString();
    QStringList sorted = list;
    // The three-digit numbers make text order the same as number order.
    sorted.sort();
    EXPECT_EQ(sorted, list) << "the list runs in file-number order";

    const QStringList shipped = assets::list(QStringLiteral("/migrations"));
    EXPECT_EQ(shipped.size(), 40); // 39 SQL files and the README
    // The starter data still ships although no open runs it; tests below read it through
    // migrationText to build old vaults.
    EXPECT_TRUE(shipped.contains(QStringLiteral("/migrations/002_seed_data.sql")));
    EXPECT_TRUE(shipped.contains(QStringLiteral("/migrations/README.md")));
    for (const QString &name : list)
        EXPECT_TRUE(shipped.contains(QStringLiteral("/migrations/") + name)) << name.toStdString();
}

TEST_F(SchemaTest, OpeningAgainAppliesNothingAndChangesNothing)
{
    const Connection c = freshVault();
    // Adds a row of user data, so that an open which rewrote or dropped content would be noticed.
    c.execute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('hand', 'Hand & Wrist')"));
    // Collects the schema text, the migration records with their times, and the user rows, each in
    // a form that compares as plain strings.
    const auto snapshot = [&] {
        QStringList s;
        for (const Row &r : c.select(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")))
            s << r.text(QStringLiteral("name")) + u'|' + r.text(QStringLiteral("sql"));
        for (const Row &r : c.select(QStringLiteral("SELECT name, applied_at FROM _migrations ORDER BY name")))
            s << r.text(QStringLiteral("name")) + u'@' + r.text(QStringLiteral("applied_at"));
        for (const Row &r : c.select(QStringLiteral("SELECT * FROM subspecialties")))
            s << QString::fromUtf8(QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact));
        return s;
    };
    const QStringList before = snapshot();
    // Counts the rows inserted, updated or deleted on this connection. It reveals a write that
    // puts back the same value, which two equal snapshots would hide.
    const int changesBefore = sqlite3_total_changes(c.raw());
    // Starts after the first open, so the warnings of that open are not counted.
    bc::test::LogCapture log;
    prepareDatabase(c);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(sqlite3_total_changes(c.raw()), changesBefore);
    EXPECT_TRUE(log.tagged(QStringLiteral("[migration]")).isEmpty());
}

TEST_F(SchemaTest, FreshVaultSkipsTheTraumaInsertsWithAWarningEach)
{
    bc::test::LogCapture log;
    const Connection c = freshVault();
    // The inserts of 013 refer to a subspecialty that a new vault lacks, so each of its 20 INSERT
    // statements breaks a foreign key and logs one line.
    const QStringList warnings = log.tagged(QStringLiteral("[migration] 013_trauma_body_parts.sql statement failed (may be harmless):"));
    EXPECT_EQ(warnings.size(), 20);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("FOREIGN KEY constraint failed")));
    // The wider tag gives the same 20 lines, so no other migration logged anything.
    EXPECT_EQ(log.tagged(QStringLiteral("[migration]")).size(), 20) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM procedures")), 0);
    // The refused inserts count as harmless, so the migration is still recorded as applied.
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM _migrations WHERE name = '013_trauma_body_parts.sql'")), 1);
}

// ---- Healing -------------------------------------------------------------------------------------

TEST_F(SchemaTest, VaultsLeftAtAnyStageHealToTheSameSchema)
{
    // Sorted, because healing may leave columns in another order than a new vault has them.
    QStringList expected = bc::test::schemaFacts(freshVault());
    expected.sort();
    // The index of a migration equals the number of those before it. Used as a count it stops just
    // short of that migration, and adding 1 includes it. An unknown name gives -1, which would
    // quietly build an emptier vault than the label says, so names must match exactly.
    const auto indexOf = [](const char *name) { return int(allMigrations().indexOf(QString::fromLatin1(name))); };

    // Describes how to build one damaged vault. The steps run in field order: the complete prefix,
    // then the first statements of a broken migration, and last the names recorded without
    // running.
    struct Stage {
        const char *label;
        int applied;              // migrations fully applied and recorded
        const char *partial;      // a migration stopped half-way (not recorded)
        int partialStatements;
        std::vector<const char *> recordedButFailed; // recorded although their statements never ran
    };
    // Stages that stopped inside a migration use its index without adding 1, so it is left
    // unrecorded and prepareDatabase has to run it again over its own partial results. Where a
    // name was recorded but failed, running the list alone cannot repair the vault, as that
    // migration already counts as applied.
    const std::vector<Stage> stages = {
        {"only 001", 1, nullptr, 0, {}},
        {"after 005", indexOf("005_save_fix.sql") + 1, nullptr, 0, {}},
        {"after 013", indexOf("013_trauma_body_parts.sql") + 1, nullptr, 0, {}},
        {"after 029", indexOf("029_storage_path.sql") + 1, nullptr, 0, {}},
        {"after 037", indexOf("037_override_table_type_imaging_notes.sql") + 1, nullptr, 0, {}},
        {"stopped inside 005", indexOf("005_save_fix.sql"), "005_save_fix.sql", 3, {}},
        {"stopped inside 017", indexOf("017_missing_override_columns.sql"), "017_missing_override_columns.sql", 4, {}},
        {"stopped inside 024", indexOf("024_notes.sql"), "024_notes.sql", 1, {}},
        {"stopped inside 036", indexOf("036_document_annotations_cloud_id.sql"), "036_document_annotations_cloud_id.sql", 1, {}},
        {"035 recorded but failed", indexOf("035_sync_outbox.sql"), nullptr, 0, {"035_sync_outbox.sql"}},
        {"037 recorded but failed", indexOf("037_override_table_type_imaging_notes.sql"), nullptr, 0,
         {"037_override_table_type_imaging_notes.sql"}},
        {"029, 030, 031, 036 recorded but failed", indexOf("029_storage_path.sql"), nullptr, 0,
         {"029_storage_path.sql", "030_document_annotations.sql", "031_image_annotations.sql",
          "036_document_annotations_cloud_id.sql"}},
    };
    int n = 0;
    for (const Stage &st : stages) {
        SCOPED_TRACE(st.label);
        // Every stage gets a file of its own, so nothing left by one can help the next to heal.
        const Connection c = openFile(QStringLiteral("stage%1.db").arg(n++));
        applyPrefix(c, st.applied);
        if (st.partial)
            runStatements(c, QString::fromLatin1(st.partial), st.partialStatements);
        // Only the names go into the table. The columns and tables they stand for are absent until
        // prepareDatabase adds them.
        for (const char *name : st.recordedButFailed)
            record(c, QString::fromLatin1(name));
        // Migrations after the recorded-but-failed ones ran normally in that build.
        if (!st.recordedButFailed.empty()) {
            // Starts at the first migration not yet applied. In the last stage that is 029 itself,
            // and the loop passes over 029, 030, 031 and 036 and runs the others. A statement that
            // needs an absent table fails silently in runStatements.
            for (int i = st.applied; i < allMigrations().size(); ++i) {
                const QString name = allMigrations().at(i);
                const bool failed = std::any_of(st.recordedButFailed.begin(), st.recordedButFailed.end(),
                                                [&](const char *f) { return name == QLatin1String(f); });
                if (!failed) {
                    runStatements(c, name);
                    record(c, name);
                }
            }
        }
        prepareDatabase(c);
        // A column a guard added late sits after the columns of later migrations; order aside, the
        // schema is the same.
        QStringList healed = bc::test::schemaFacts(c);
        healed.sort();
        EXPECT_EQ(healed.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
        // After healing each migration is recorded once, including the one that was stopped
        // half-way.
        EXPECT_EQ(migrationNames(c), sortedAllMigrations());
    }
}

TEST_F(SchemaTest, DiskFullStopsTheOpenAndTheMigrationIsNotRecorded)
{
    const Connection c = openFile(QStringLiteral("full.db"));
    c.execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    // Caps the file at 12 pages, which is too few for the whole schema, so SQLite reports a full
    // disk part of the way through. The cap belongs to this connection and is not stored in the
    // file, which is why the same connection raises it later.
    c.select(QStringLiteral("PRAGMA max_page_count = 12"));
    try {
        prepareDatabase(c);
        FAIL() << "expected the open to stop";
    } catch (const SqlError &) {
        FAIL() << "a raw SQL error escaped";
    } catch (const Error &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("database or disk is full"))) << e.what();
    }
    const QStringList recorded = migrationNames(c);
    // Must hold before the list is indexed below. Migrations run in list order, so the first one
    // not recorded sits at the index equal to the number recorded; with all 37 recorded that index
    // would be past the end.
    ASSERT_LT(recorded.size(), 37);
    // Every recorded migration took effect as a whole; the one that failed left nothing behind.
    const QString failed = allMigrations().at(recorded.size());
    EXPECT_FALSE(recorded.contains(failed));

    // Lifts the cap, as if space had been freed, and the second open goes on from the migration
    // that failed.
    c.select(QStringLiteral("PRAGMA max_page_count = 1073741823"));
    bc::test::LogCapture log;
    prepareDatabase(c);
    // Compared without sorting: an open that was interrupted and resumed gives the same column
    // order as one that ran straight through.
    EXPECT_EQ(bc::test::schemaFacts(c), bc::test::schemaFacts(freshVault()));
}

TEST_F(SchemaTest, AnUnexpectedFailureStopsTheOpen)
{
    // A vault whose media table is gone: 003's ALTER TABLE fails with "no such table", which no
    // earlier open can explain, so the open stops instead of recording 003 as applied.
    const Connection c = openFile(QStringLiteral("broken.db"));
    // Only 001 is in place, so 003 is the next migration to run.
    applyPrefix(c, 1);
    c.execute(QStringLiteral("DROP TABLE media"));
    EXPECT_THROW(prepareDatabase(c), Error);
    // 003 must not be recorded, or later opens would take it as applied.
    EXPECT_EQ(migrationNames(c), QStringList{QStringLiteral("001_initial_schema.sql")});
    // The statement before the failing one (the settings table) was rolled back with it.
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'")), 0);
}

TEST_F(SchemaTest, WhichFailuresAreHarmless)
{
    const Connection c = freshVault();
    c.execute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('hand', 'Hand')"));
    // Two procedures share the name A, so the unique index on names in the list below cannot be
    // built.
    c.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('a', 'hand', 'A'), ('b', 'hand', 'A')"));
    // The statement is run for real, so that the error handed to the check is the one SQLite
    // raises.
    struct Case {
        const char *statement;
        bool harmless;
    };
    // Harmless are objects that already exist and rows refused by a constraint. A missing table or
    // a syntax error is not. The unique index also fails with a constraint error, yet it must stop
    // the open, so the error code alone cannot decide and the statement is passed along. OR IGNORE
    // does not cover foreign keys, so the insert for trauma does fail here.
    const Case cases[] = {
        {"ALTER TABLE media ADD COLUMN context TEXT DEFAULT 'procedure'", true},
        {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)", true},
        {"CREATE INDEX idx_media_procedure ON media(procedure_id)", true},
        {"INSERT OR IGNORE INTO procedures (id, subspecialty_id, name) VALUES ('x', 'trauma', 'X')", true},
        {"INSERT INTO subspecialties (id, name) VALUES ('hand', 'Again')", true},
        {"UPDATE procedures SET subspecialty_id = 'nowhere' WHERE id = 'a'", true},
        {"ALTER TABLE no_such_table ADD COLUMN x TEXT", false},
        {"CREATE UNIQUE INDEX idx_names ON procedures(name)", false},
        {"SELEKT 1", false},
        {"INSERT INTO no_such_table VALUES (1)", false},
    };
    for (const Case &k : cases) {
        const QString sql = QString::fromLatin1(k.statement);
        try {
            c.execute(sql);
            // Records the failure without leaving the loop, so the remaining statements are still
            // checked.
            ADD_FAILURE() << "statement did not fail: " << k.statement;
        } catch (const SqlError &e) {
            EXPECT_EQ(isHarmlessMigrationFailure(sql, e), k.harmless) << k.statement << " -> " << e.what();
        }
    }
    // Failures of the file itself are never harmless.
    for (int code : {SQLITE_IOERR_WRITE, SQLITE_FULL, SQLITE_BUSY, SQLITE_CORRUPT, SQLITE_READONLY, SQLITE_NOTADB})
        EXPECT_FALSE(isHarmlessMigrationFailure(QStringLiteral("INSERT INTO x VALUES (1)"),
                                                SqlError(QString::fromUtf8(sqlite3_errstr(code)), code)));
}

// ---- Data migrations -----------------------------------------------------------------------------

TEST_F(SchemaTest, SeededVaultGetsTheTraumaListOnceWithCorrectedCodes)
{
    const Connection c = openFile(QStringLiteral("seeded.db"));
    // Runs 001 first, because the starter data needs its tables. The data is then added without
    // being recorded, and prepareDatabase continues after 001.
    applyPrefix(c, 1);
    runStatements(c, QStringLiteral("002_seed_data.sql")); // the starter data of the earliest builds
    c.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name, cpt_codes) "
                             "VALUES ('custom_knee', 'sports', 'My Knee', '[\"29881\"]')"));
    // Taken after the custom procedure was added, so that row is part of the base count.
    const qint64 before = count(c, QStringLiteral("SELECT COUNT(*) FROM procedures"));
    bc::test::LogCapture log;
    prepareDatabase(c);
    // With the trauma subspecialty present the inserts find their parent rows. The 20 warnings of
    // a new vault therefore do not appear.
    EXPECT_TRUE(log.tagged(QStringLiteral("[migration]")).isEmpty()) << log.lines().join(u'\n').toStdString();

    // The 60 new rows match the 52 in the next check together with the 8 hand procedures further
    // down, which carry no body part.
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM procedures")), before + 60);
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM procedures WHERE subspecialty_id = 'trauma' AND body_part != ''")), 52 + 4);
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT body_part FROM procedures WHERE id = 'femoral_imn'")).toString(),
              QStringLiteral("Femoral Shaft"));
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT body_part FROM procedures WHERE id = 'hip_dhs'")).toString(),
              QStringLiteral("Proximal Femur"));
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM procedures WHERE subspecialty_id = 'hand' AND body_part = '' "
                                      "AND id IN ('scaphoid_trauma', 'perilunate_disl', 'hamate_orif', 'metacarpal_orif', "
                                      "'metacarpal_imscrew', 'bennett_fracture', 'phalangeal_orif', 'mallet_fracture')")),
              8);
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT MAX(sort_order) FROM procedures WHERE subspecialty_id IN ('trauma', 'hand') "
                                      "AND body_part != ''")).toInt(), 295);
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT name FROM subspecialties WHERE id = 'shoulder'")).toString(),
              QStringLiteral("Shoulder & Elbow"));

    // The codes are stored as JSON text and compared as exact strings, so a change in spacing or
    // quoting would fail as well.
    const std::pair<const char *, const char *> fixed[] = {
        {"tib_plat_exfix", "[\"20692\"]"}, {"pilon_staged", "[\"20692\"]"},  {"talus_orif", "[\"28445\"]"},
        {"scapula_orif", "[\"23585\"]"},   {"distal_ulna_orif", "[\"25545\"]"}, {"monteggia", "[\"24635\"]"},
        {"hamate_orif", "[\"25645\"]"},    {"post_mall_orif", "[\"27769\"]"}, {"radial_head_orif", "[\"24665\"]"},
    };
    for (const auto &[id, codes] : fixed)
        EXPECT_EQ(c.scalar(QStringLiteral("SELECT cpt_codes FROM procedures WHERE id = ?"), {QString::fromLatin1(id)}).toString(),
                  QString::fromLatin1(codes)) << id;

    // Running the inserts and the code fixes again changes nothing.
    const int changes = sqlite3_total_changes(c.raw());
    // These run outside any try block, so a statement that fails ends the test. SQLite counts an
    // updated row even if its value stays the same, so on a second run the updates must match no
    // row at all.
    for (const QString &statement : splitSqlStatements(migrationText(QStringLiteral("038_fix_curated_cpt_codes.sql"))))
        c.execute(statement);
    // Only the inserts are repeated. The ALTER TABLE of 013 would fail, as its column exists by
    // now.
    for (const QString &statement : splitSqlStatements(migrationText(QStringLiteral("013_trauma_body_parts.sql"))))
        if (statement.startsWith(QStringLiteral("INSERT")))
            c.execute(statement);
    EXPECT_EQ(sqlite3_total_changes(c.raw()), changes);
}

TEST_F(SchemaTest, CodeFixLeavesAnEditedListAlone)
{
    const Connection c = openFile(QStringLiteral("edited.db"));
    // Stops just before 013, because its inserts need the subspecialties that the starter data
    // brings in on the next line.
    applyPrefix(c, int(allMigrations().indexOf(QStringLiteral("013_trauma_body_parts.sql"))));
    // The starter data is not in the migration list, so applyPrefix never runs it and it has to be
    // added by hand.
    runStatements(c, QStringLiteral("002_seed_data.sql"));
    applyPrefix(c, int(allMigrations().size()) - 1); // up to 037
    c.execute(QStringLiteral("UPDATE procedures SET cpt_codes = '[\"28455\",\"28400\"]' WHERE id = 'talus_orif'"));
    prepareDatabase(c);
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT cpt_codes FROM procedures WHERE id = 'talus_orif'")).toString(),
              QStringLiteral("[\"28455\",\"28400\"]"));
    EXPECT_EQ(c.scalar(QStringLiteral("SELECT cpt_codes FROM procedures WHERE id = 'monteggia'")).toString(),
              QStringLiteral("[\"24635\"]"));
}

TEST_F(SchemaTest, ForeignKeysAreEnforced)
{
    const Connection c = freshVault();
    EXPECT_EQ(c.scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
    c.execute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('hand', 'Hand')"));
    c.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('p', 'hand', 'P')"));
    c.execute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_a', 'A')"));
    c.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text) VALUES ('p', 'dr_a', 1, 'x')"));
    // The session refers to the procedure without a delete rule, which makes SQLite refuse to
    // delete the procedure while this row exists. The step row above has CASCADE instead and goes
    // with its parent.
    c.execute(QStringLiteral("INSERT INTO or_sessions (procedure_id, surgeon_id) VALUES ('p', 'dr_a')"));
    // A case-log row blocks the deletion; once it is gone the cascade removes the steps.
    EXPECT_THROW(c.execute(QStringLiteral("DELETE FROM procedures WHERE id = 'p'")), SqlError);
    c.execute(QStringLiteral("DELETE FROM or_sessions"));
    c.execute(QStringLiteral("DELETE FROM procedures WHERE id = 'p'"));
    EXPECT_EQ(count(c, QStringLiteral("SELECT COUNT(*) FROM procedure_steps")), 0);

    // SQLite keeps foreign key enforcement per connection and not in the file, so a read-only
    // handle on the same vault has to switch it on for itself.
    const Connection readOnly = openConnection(filePath(QStringLiteral("fresh.db")), OpenMode::ReadOnly);
    EXPECT_EQ(readOnly.scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
}

// ---- Statement splitter --------------------------------------------------------------------------

TEST(SplitSqlStatements, QuotesCommentsAndSemicolons)
{
    // An empty expected list means that the text holds no statement at all.
    struct Case {
        const char *label;
        const char *sql;
        std::vector<const char *> expected;
    };
    // Results are trimmed and lose their semicolon. A quote inside a comment must not open a
    // string, or the text after "don't" would be swallowed up to the next quote. A doubled quote
    // keeps the string open, so '''' is a complete string of one quote. When a comment is dropped
    // its line break stays, so the words on either side do not run together.
    const Case cases[] = {
        {"plain", "CREATE TABLE a (x);\nCREATE TABLE b (y);", {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
        {"last statement without semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
        {"semicolon inside a string", "INSERT INTO t VALUES ('a;b');SELECT 1;", {"INSERT INTO t VALUES ('a;b')", "SELECT 1"}},
        {"doubled quote stays inside", "INSERT INTO t VALUES ('it''s; fine');", {"INSERT INTO t VALUES ('it''s; fine')"}},
        {"hyphens inside a string are kept", "INSERT INTO t VALUES ('a -- b');", {"INSERT INTO t VALUES ('a -- b')"}},
        {"comment dropped, line break kept", "SELECT 1 -- one; two\nFROM t;", {"SELECT 1 \nFROM t"}},
        {"comment with a quote", "-- don't split here; really\nSELECT 1;", {"SELECT 1"}},
        {"comment at the end", "SELECT 1; -- trailing", {"SELECT 1"}},
        {"empty statements dropped", ";;  ;\n-- only a comment\n;", {}},
        {"empty string literal", "UPDATE t SET a = '' WHERE b = '''';", {"UPDATE t SET a = '' WHERE b = ''''"}},
        {"single hyphen is not a comment", "SELECT 3 - 1;", {"SELECT 3 - 1"}},
    };
    for (const Case &k : cases) {
        QStringList expected;
        for (const char *e : k.expected)
            expected << QString::fromUtf8(e);
        EXPECT_EQ(splitSqlStatements(QString::fromUtf8(k.sql)), expected) << k.label;
    }
}

TEST(SplitSqlStatements, EveryShippedMigrationSplitsIntoRunnableStatements)
{
    const Connection c = openConnection(QStringLiteral(":memory:"));
    for (const QString &name : allMigrations()) {
        const QStringList statements = splitSqlStatements(migrationText(name));
        for (const QString &s : statements) {
            // Finds comments the splitter failed to drop. It also means that no listed migration
            // may hold two hyphens in a row inside a string.
            EXPECT_FALSE(s.contains(QStringLiteral("--"))) << name.toStdString();
            // sqlite3_complete does not parse the SQL; it checks that the text ends with a
            // semicolon outside any string or comment. A cut inside a string leaves a quote open
            // and fails here. The semicolon is added back because the splitter removed it.
            EXPECT_TRUE(sqlite3_complete((s + u';').toUtf8().constData())) << name.toStdString() << ": " << s.toStdString();
        }
    }
    // The last 20 are the inserts that each log a warning on a new vault, so this sum and that
    // count have to change together.
    EXPECT_EQ(splitSqlStatements(migrationText(QStringLiteral("013_trauma_body_parts.sql"))).size(), 1 + 4 + 20);
}
