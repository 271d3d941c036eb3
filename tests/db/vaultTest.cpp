// Vault files, scope and ownership: which file an account gets, the refusals, scope switching that
// keeps the previous vault on failure, the personal vault beside a workspace, and the peeks.
#include "db/dbTestUtil.h"

#include "support/logCapture.h"

#include "core/config.h"
#include "db/walCheckpoint.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sqlite3.h>

using namespace bc;
using namespace bc::db;

namespace {

// The tests switch vaults with initDB, switchUser and openPersonalVault, then read back the state
// these share: the active and personal connections, the scope and the account. In most scenarios
// kA signs in first and so owns the default file, while kB gets a file named after its id.
// Captured log lines show what the connections cannot, such as a warning or a silent no-op. Peeks
// are checked for leaving that state and the folder untouched, and the last tests cover log
// checkpointing and a held write lock.
const QString kA = QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111");
const QString kB = QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222");
const QString kForeignWarning =
    QStringLiteral("[Bramblecrest] Existing local vault belongs to a different account — starting a separate vault for this sign-in.");

class VaultFiles : public bc::test::VaultTest {
protected:
    // The rows give peekVault something to leave out: dr_c has neither an override nor steps, dr_n
    // has a step but an empty name, and one media row has an empty file name. Dr A has both an
    // override and a step and must still be listed once.
    static void addProcedureWithCard(const Connection &c, const QString &procName)
    {
        c.execute(QStringLiteral("INSERT OR IGNORE INTO subspecialties (id, name) VALUES ('knee', 'Knee')"));
        c.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name) VALUES ('tka', 'knee', ?)"), {procName});
        c.execute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_a', 'Dr A'), ('dr_b', 'Dr B'), "
                                 "('dr_c', 'Dr C'), ('dr_n', '')"));
        c.execute(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id) VALUES ('tka', 'dr_a')"));
        c.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text) "
                                 "VALUES ('tka', 'dr_b', 1, 'x'), ('tka', 'dr_b', 2, 'y'), ('tka', 'dr_a', 1, 'z'), "
                                 "('tka', 'dr_n', 1, 'n')"));
        c.execute(QStringLiteral("INSERT INTO media (procedure_id, file_name, file_path, media_type) VALUES "
                                 "('tka', 'xray.png', '/p/x', 'image'), ('tka', '', '/p/y', 'image')"));
    }
};

} // namespace

TEST_F(VaultFiles, ClaimRules)
{
    struct Case {
        const char *label;
        const char *defaultOwner;   // nullptr: no default file at all; "": unowned
        bool defaultHasContent;
        const char *localKey;       // a key present in local storage (nullptr: none)
        bool storageUnavailable;
        QString account;
        const char *expectedFile;
        bool expectWarning;
    };
    // A marker is a fixed prefix followed by an account id. It speaks for an account only if both
    // parts match, so the table also tries the right prefix with kB's id and kA's id behind a
    // different prefix.
    const QString pullMarkerA = QStringLiteral("bramblecrest_pull_watermark_v1_") + kA;
    const QString backfillMarkerA = QStringLiteral("bramblecrest_full_backfill_v6_") + kA;
    const QString pullMarkerB = QStringLiteral("bramblecrest_pull_watermark_v1_") + kB;
    const QString otherKeyA = QStringLiteral("bramble_last_proc_") + kA;
    // The table keeps bare char pointers into these byte arrays, so they need names that outlive
    // it. Calling constData() on a temporary would leave the pointers dangling.
    const QByteArray a = pullMarkerA.toUtf8(), b = backfillMarkerA.toUtf8(), c = pullMarkerB.toUtf8(), d = otherKeyA.toUtf8();
    const QByteArray ownA = QStringLiteral("bramblecrest_%1.db").arg(kA).toUtf8();
    const QByteArray kAUtf8 = kA.toUtf8(), kBUtf8 = kB.toUtf8();

    // Ownership decides first: kA's file opens for kA, and kB's file sends kA to a separate one.
    // An unowned file is claimed if it is empty or if local storage holds a marker of kA.
    // Otherwise kA gets its own file, and this is the one outcome that logs the warning.
    const Case cases[] = {
        {"brand-new device: A claims the default file", nullptr, false, nullptr, false, kA, "bramblecrest.db", false},
        {"empty unowned default file is claimed", "", false, nullptr, false, kA, "bramblecrest.db", false},
        {"owner opens its own default file", kAUtf8.constData(), true, nullptr, false, kA, "bramblecrest.db", false},
        {"another owner: separate file, no warning", kBUtf8.constData(), true, nullptr, false, kA, ownA.constData(), false},
        {"unowned with content: separate file, warning", "", true, nullptr, false, kA, ownA.constData(), true},
        {"unowned with content, pull marker of A: claimed", "", true, a.constData(), false, kA, "bramblecrest.db", false},
        {"unowned with content, backfill marker of A: claimed", "", true, b.constData(), false, kA, "bramblecrest.db", false},
        {"marker of another account does not count", "", true, c.constData(), false, kA, ownA.constData(), true},
        {"a key with A's id but another prefix does not count", "", true, d.constData(), false, kA, ownA.constData(), true},
        {"unreadable local storage counts as no marker", "", true, a.constData(), true, kA, ownA.constData(), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        QTemporaryDir folder; // each case on a device of its own
        setConfigOverride(cfg::dataDir, folder.path());
        if (k.defaultOwner) {
            const Connection def = openConnection(QDir(folder.path()).filePath(QStringLiteral("bramblecrest.db")));
            prepareDatabase(def);
            // A prepared database still counts as empty, as the second case shows. This single
            // surgeon row is what turns it into one with content.
            if (k.defaultHasContent)
                def.execute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_x', 'X')"));
            if (*k.defaultOwner)
                writeVaultOwner(def, QString::fromUtf8(k.defaultOwner));
        }
        if (k.localKey)
            localStorage().setItem(QString::fromUtf8(k.localKey), QStringLiteral("2024-01-01T00:00:00.000Z"));
        // Storage is switched off only after the marker has been stored, because the last case
        // needs a marker that exists but cannot be read. It is switched on again right after
        // initDB.
        localStorage().setUnavailableForTests(k.storageUnavailable);

        bc::test::LogCapture log;
        initDB({kScopePersonal, {}, k.account});
        localStorage().setUnavailableForTests(false);

        const QString expectedPath = QDir(folder.path()).filePath(QString::fromUtf8(k.expectedFile));
        EXPECT_EQ(getActiveDb().path(), expectedPath);
        // Whichever file was chosen, the account is recorded as its owner, so this holds for
        // claimed and separate files alike.
        EXPECT_EQ(readVaultOwner(getActiveDb()), k.account);
        EXPECT_EQ(log.lines().contains(kForeignWarning), k.expectWarning) << log.lines().join(u'\n').toStdString();
        if (k.defaultOwner && *k.defaultOwner) { // an owned default file never changes hands
            EXPECT_EQ(readVaultOwner(openConnection(QDir(folder.path()).filePath(QStringLiteral("bramblecrest.db")))),
                      QString::fromUtf8(k.defaultOwner));
        }
        // The vaults are closed before QTemporaryDir deletes the folder at the end of the pass.
        // Local storage outlives the folder, so a marker left in it would influence the next case.
        closeAllVaults();
        localStorage().clear();
    }
    // The override still names the last case's folder, which is already deleted, so the fixture's
    // own folder is put back.
    setConfigOverride(cfg::dataDir, appData.path());
}

TEST_F(VaultFiles, SecondAccountNeverSeesTheFirstAccountsData)
{
    initDB({kScopePersonal, {}, kA});
    dbExecute(QStringLiteral("INSERT INTO subspecialties (id, name) VALUES ('hand', 'Hand of A')"));
    // kA claimed the default file above, so kB has to land in a file of its own. Switching back
    // must find kA's row again, which shows that a switch changes files and does not clear data.
    switchUser(kB);
    EXPECT_EQ(getActiveDb().path(), filePath(QStringLiteral("bramblecrest_%1.db").arg(kB)));
    EXPECT_TRUE(dbSelect(QStringLiteral("SELECT * FROM subspecialties")).isEmpty());
    EXPECT_EQ(readVaultOwner(getActiveDb()), kB);
    switchUser(kA);
    EXPECT_EQ(getActiveDb().path(), filePath(QStringLiteral("bramblecrest.db")));
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT name FROM subspecialties")).value(0).text(QStringLiteral("name")),
              QStringLiteral("Hand of A"));
}

TEST_F(VaultFiles, NobodySignedInUsesTheDefaultFileWithoutOwnership)
{
    initDB();
    EXPECT_EQ(getActiveDb().path(), filePath(QStringLiteral("bramblecrest.db")));
    EXPECT_EQ(getActiveScope(), (VaultScope{kScopePersonal, QString()}));
    // No owner was written: the table that would hold one does not even exist.
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT name FROM sqlite_master WHERE name = '_vault_meta'")).size(), 0);
}

TEST_F(VaultFiles, IdsThatCannotNameAFileAreRefused)
{
    struct Case {
        const char *id;
        bool valid;
    };
    // ASCII letters, digits and hyphens pass. The refused ids cover the empty string, path
    // separators, dots, a space, an at sign and a non-ASCII letter. Both URL builders must throw
    // for the same ids that isValidVaultId rejects.
    const Case cases[] = {
        {"3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d", true}, {"ABCdef-012", true}, {"", false},
        {"a@b.example", false}, {"../escape", false}, {"a/b", false}, {"a b", false}, {"ü", false}, {"a.b", false},
    };
    for (const Case &k : cases) {
        const QString id = QString::fromUtf8(k.id);
        EXPECT_EQ(isValidVaultId(id), k.valid) << k.id;
        if (!k.valid) {
            EXPECT_THROW(userVaultUrl(id), Error) << k.id;
            EXPECT_THROW(workspaceVaultUrl(id), Error) << k.id;
        }
    }
    EXPECT_EQ(userVaultUrl(kA), QStringLiteral("sqlite:bramblecrest_%1.db").arg(kA));
    EXPECT_EQ(workspaceVaultUrl(QStringLiteral("w-1")), QStringLiteral("sqlite:ws_w-1.db"));
    // The path step checks the name again, so a URL that did not come from the two builders still
    // cannot climb out of the data folder.
    EXPECT_THROW(vaultFilePath(QStringLiteral("sqlite:../x.db")), Error);
}

TEST_F(VaultFiles, RefusalsAndFailedOpensKeepThePreviousScope)
{
    initDB({kScopePersonal, {}, kA});
    const Connection before = getActiveDb();
    const QString corrupt = filePath(QStringLiteral("ws_broken.db"));
    {
        QFile f(corrupt);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 8192 bytes of 'x' carry no SQLite header, which gives the "file is not a database" error
        // expected below.
        f.write(QByteArray(8192, 'x'));
    }
    // Vaults that open but cannot be prepared: their media table is gone.
    for (const char *name : {"ws_halfway.db", "bramblecrest_halfway.db"}) {
        const Connection halfway = openConnection(filePath(QString::fromLatin1(name)));
        // A connection runs one statement per call, so the migration script has to be split before
        // it is executed.
        for (const QString &statement : splitSqlStatements(migrationText(QStringLiteral("001_initial_schema.sql"))))
            halfway.execute(statement);
        halfway.execute(QStringLiteral("DROP TABLE media"));
        halfway.execute(QStringLiteral("CREATE TABLE _migrations (name TEXT PRIMARY KEY, applied_at TEXT)"));
        // Recording the first migration as applied keeps preparation from running it again. The
        // later ones then start on a schema without media, and 003 is where the workspace vault
        // fails.
        halfway.execute(QStringLiteral("INSERT INTO _migrations (name) VALUES ('001_initial_schema.sql')"));
    }
    struct Case {
        const char *label;
        VaultRequest request;
        const char *message; // nullptr: any message
    };
    // The requests fail at different depths: before a file is named, when the file is read, and
    // during migration. In the last one the trouble lies in the personal vault that has to open
    // beside workspace w-2, and the whole switch must still be given up.
    const Case cases[] = {
        {"workspace without id", {kScopeWorkspace, QString(), kA}, "initDB: workspace scope requires a workspaceId"},
        {"workspace id that cannot name a file", {kScopeWorkspace, QStringLiteral("w.1"), kA}, nullptr},
        {"account id that cannot name a file", {kScopePersonal, QString(), QStringLiteral("a@b.example")}, nullptr},
        {"damaged workspace file", {kScopeWorkspace, QStringLiteral("broken"), kA}, "file is not a database"},
        {"workspace vault that fails to prepare", {kScopeWorkspace, QStringLiteral("halfway"), kA},
         "Migration 003_enhancements.sql failed: no such table: media"},
        {"personal vault of another account that fails to prepare",
         {kScopePersonal, QString(), QStringLiteral("halfway")}, "no such table: media"},
        {"workspace entered by another account whose personal vault fails to prepare",
         {kScopeWorkspace, QStringLiteral("w-2"), QStringLiteral("halfway")}, "no such table: media"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        try {
            initDB(k.request);
            ADD_FAILURE() << "initDB succeeded";
        } catch (const Error &e) {
            if (k.message) {
                EXPECT_TRUE(e.message().contains(QString::fromUtf8(k.message))) << e.what();
            }
        }
        // Scope, both connections and account are checked together because they must change as
        // one. If only some had moved, the next write could go to one account's vault under
        // another account's name.
        EXPECT_EQ(getActiveScope(), (VaultScope{kScopePersonal, QString()}));
        EXPECT_TRUE(getActiveDb() == before);
        EXPECT_TRUE(getPersonalDb() == before);
        EXPECT_EQ(getActiveAccount(), kA);
    }
    EXPECT_FALSE(fileExists(QStringLiteral("bramblecrest_a@b.example.db")));
}

TEST_F(VaultFiles, NothingWorksBeforeTheFirstOpen)
{
    // Each call gets its own try block, so one that wrongly succeeds is reported and the rest
    // still run. Without ADD_FAILURE, a call that does not throw would pass unnoticed.
    for (const auto &call : std::vector<std::function<void()>>{
             [] { dbSelect(QStringLiteral("SELECT 1")); }, [] { dbExecute(QStringLiteral("SELECT 1")); },
             [] { getPersonalDb(); }, [] { getActiveDb(); }}) {
        try {
            call();
            ADD_FAILURE() << "call succeeded";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), QStringLiteral("DB not initialized"));
        }
    }
}

TEST_F(VaultFiles, WorkspaceScopeKeepsThePersonalVaultOpenBesideIt)
{
    initDB({kScopePersonal, {}, kA});
    const Connection personal = getActiveDb();
    bc::test::LogCapture log;
    initDB({kScopeWorkspace, QStringLiteral("w-1"), kA});
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[Bramblecrest] DB scope: workspace (w-1)")));
    EXPECT_EQ(getActiveScope(), (VaultScope{kScopeWorkspace, QStringLiteral("w-1")}));
    EXPECT_EQ(getActiveDb().path(), filePath(QStringLiteral("ws_w-1.db")));
    EXPECT_TRUE(getPersonalDb() == personal);
    // Settings go to the personal vault whatever the scope.
    getPersonalDb().execute(QStringLiteral("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
    // The workspace vault has a settings table too, and dbSelect reads the active vault. An empty
    // result therefore shows that the row went to the personal vault alone.
    EXPECT_TRUE(dbSelect(QStringLiteral("SELECT * FROM settings")).isEmpty());
    // A workspace vault is never claimed.
    EXPECT_TRUE(readVaultOwner(getActiveDb()).isEmpty());

    // Entering a workspace for another account opens that account's personal vault beside it.
    initDB({kScopeWorkspace, QStringLiteral("w-1"), kB});
    // The default file belongs to kA, so kB's personal vault is the file named after kB's id.
    EXPECT_EQ(getPersonalDb().path(), filePath(QStringLiteral("bramblecrest_%1.db").arg(kB)));
    // The rows in _migrations show that the vault opened beside the workspace was fully prepared
    // as well. This number has to be updated whenever a migration is added.
    EXPECT_EQ(getPersonalDb().scalar(QStringLiteral("SELECT COUNT(*) FROM _migrations")).toInt(), 37);

    initDB({kScopePersonal, {}, kB});
    log.clear();
    // The first call leaves the workspace. The second repeats the same request with a cleared log
    // and must still report the scope, whereas switchUser stays silent for an unchanged account.
    initDB({kScopePersonal, {}, kB});
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[Bramblecrest] DB scope: personal")));
}

TEST_F(VaultFiles, SwitchUserReopensOnlyForAnotherAccount)
{
    switchUser(kA);
    const Connection first = getActiveDb();
    bc::test::LogCapture log;
    // An empty log together with an equal connection shows that the repeated call did nothing,
    // instead of closing and reopening the same file.
    switchUser(kA);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(getActiveDb() == first);
    initDB({kScopeWorkspace, QStringLiteral("w-1"), kA});
    switchUser(kA); // same account, vault open: stays in the workspace
    EXPECT_TRUE(getActiveScope().isWorkspace());
    // An empty account differs from kA, so this does reopen: the workspace is left and the scope
    // returns to personal.
    switchUser(QString());
    EXPECT_EQ(getActiveScope(), (VaultScope{kScopePersonal, QString()}));
    EXPECT_TRUE(getActiveAccount().isEmpty());
    EXPECT_EQ(getActiveDb().path(), filePath(QStringLiteral("bramblecrest.db")));
}

TEST_F(VaultFiles, PeekReadsAnotherVaultWithoutOpeningIt)
{
    initDB({kScopeWorkspace, QStringLiteral("w-1"), kA});
    // The card is written while the workspace is active, and the scope then returns to personal,
    // so the peeks below look into a vault that is not the active one.
    addProcedureWithCard(getActiveDb(), QStringLiteral("Total Knee"));
    initDB({kScopePersonal, {}, kA});

    const VaultRequest ws{kScopeWorkspace, QStringLiteral("w-1"), kA};
    // The stored name is "Total Knee", so a hit here shows that the lookup ignores case.
    const PeekVaultResult r = peekVault(ws, QStringLiteral("TOTAL KNEE"));
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.procId, QStringLiteral("tka"));
    EXPECT_EQ(r.surgeons, (QStringList{QStringLiteral("Dr A"), QStringLiteral("Dr B")}));
    // All four step rows count: two of Dr B, one of Dr A and one of the nameless surgeon. The name
    // filter applies to the surgeon list and not to this total.
    EXPECT_EQ(r.steps, 4);
    EXPECT_EQ(r.media, QStringList{QStringLiteral("xray.png")});
    EXPECT_FALSE(peekVault(ws, QStringLiteral("Hip")).exists);
    EXPECT_EQ(peekVaultProcedureNames(ws), QStringList{QStringLiteral("Total Knee")});
    EXPECT_EQ(getActiveScope(), (VaultScope{kScopePersonal, QString()}));

    // The personal vault of an account is found through its ownership; the own vault peeks too.
    addProcedureWithCard(getActiveDb(), QStringLiteral("Mine"));
    EXPECT_EQ(peekVaultProcedureNames({kScopePersonal, {}, kA}), QStringList{QStringLiteral("Mine")});
}

TEST_F(VaultFiles, PeekNeverCreatesAFileAndNeverFails)
{
    initDB({kScopePersonal, {}, kA});
    bc::test::LogCapture log;
    const PeekVaultResult r = peekVault({kScopeWorkspace, QStringLiteral("w-missing"), kA}, QStringLiteral("Total Knee"));
    EXPECT_FALSE(r.exists);
    EXPECT_TRUE(r.procId.isNull());
    // Opening a missing path with SQLite's default flags creates the file, so its absence has to
    // be checked separately from the empty result.
    EXPECT_FALSE(fileExists(QStringLiteral("ws_w-missing.db")));
    // The caller sees only an empty result; this single log line is what tells a failed peek from
    // a vault without the procedure.
    EXPECT_EQ(log.tagged(QStringLiteral("[Bramblecrest] peekVault failed (treating as empty):")).size(), 1);

    EXPECT_TRUE(peekVaultProcedureNames({kScopeWorkspace, QStringLiteral("w-missing"), kA}).isEmpty());
    EXPECT_EQ(log.tagged(QStringLiteral("[Bramblecrest] peekVaultProcedureNames failed:")).size(), 1);
    EXPECT_FALSE(fileExists(QStringLiteral("ws_w-missing.db")));

    // An account that does not own the default file is never shown it, even unowned.
    EXPECT_TRUE(peekVaultProcedureNames({kScopePersonal, {}, kB}).isEmpty());
    EXPECT_FALSE(fileExists(QStringLiteral("bramblecrest_%1.db").arg(kB)));
    // Resolving does not need the file to exist: kB is given its own URL although nothing has been
    // created for it. kA gets the default file by owning it, and an empty account gets it without
    // an ownership test.
    EXPECT_EQ(resolvePersonalVaultUrl(kB), userVaultUrl(kB));
    EXPECT_EQ(resolvePersonalVaultUrl(kA), DEFAULT_VAULT_URL);
    EXPECT_EQ(resolvePersonalVaultUrl(QString()), DEFAULT_VAULT_URL);

    // A file without tables reads as empty.
    openConnection(filePath(QStringLiteral("ws_w-empty.db"))).execute(QStringLiteral("PRAGMA user_version = 1"));
    // Setting user_version makes SQLite write its header, so this file is a real database that
    // merely lacks tables, unlike the missing file above.
    EXPECT_FALSE(peekVault({kScopeWorkspace, QStringLiteral("w-empty"), kA}, QStringLiteral("x")).exists);
}

TEST_F(VaultFiles, ContentCountSkipsMissingTables)
{
    const Connection c = openConnection(QStringLiteral(":memory:"));
    // This connection never went through prepareDatabase. Missing tables must count as no content
    // instead of raising an error, and one row in a single table is enough to change the answer.
    EXPECT_FALSE(vaultHasContent(c));
    c.execute(QStringLiteral("CREATE TABLE surgeons (id TEXT)"));
    EXPECT_FALSE(vaultHasContent(c));
    c.execute(QStringLiteral("INSERT INTO surgeons VALUES ('x')"));
    EXPECT_TRUE(vaultHasContent(c));
    EXPECT_TRUE(readVaultOwner(c).isEmpty());
    // Writing an owner works without any preparation, and a second write replaces the first. The
    // rule that an owned file keeps its owner is therefore not enforced here but by the code that
    // opens vaults.
    writeVaultOwner(c, kA);
    writeVaultOwner(c, kB);
    EXPECT_EQ(readVaultOwner(c), kB);
}

// The write-ahead log of an open vault is never checkpointed inside a commit on the GUI connection
// (that stalls the commit that crosses the limit); a worker with its own connection does it.
TEST_F(VaultFiles, TheLogIsCheckpointedOffTheWritingConnection)
{
    openPersonalVault(kA);
    const Connection gui = getActiveDb();
    EXPECT_EQ(gui.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    // Zero switches off SQLite's own checkpoint at commit time, so without the worker the log
    // would keep growing.
    EXPECT_EQ(gui.scalar(QStringLiteral("PRAGMA wal_autocheckpoint")).toInt(), 0);

    const QString file = filePath(QStringLiteral("bramblecrest.db"));
    const qint64 before = QFileInfo(file).size();
    const int runsBefore = checkpointsRun();
    gui.execute(QStringLiteral("CREATE TABLE filler (body BLOB)"));
    const QByteArray body(64 * 1024, 'x');
    // 96 bodies of 64 KiB make 6 MiB. Each insert is a commit of its own, which gives the page
    // limit many chances to be noticed, where one big transaction would give a single one.
    for (int i = 0; i < 96; ++i) // about 6 MB in separate commits: past the page limit
        gui.execute(QStringLiteral("INSERT INTO filler VALUES (?)"), {body});
    // The worker runs on its own schedule, so the counter and the file size mean something only
    // once it is idle.
    waitForCheckpoints();
    EXPECT_GT(checkpointsRun(), runsBefore);
    // The margin is half of what was written, because commits made after the last checkpoint may
    // still sit in the log.
    EXPECT_GT(QFileInfo(file).size(), before + 3 * 1024 * 1024) << "the log was copied into the file";
    EXPECT_EQ(gui.scalar(QStringLiteral("SELECT COUNT(*) FROM filler")).toInt(), 96);

    // The worker writes nothing of its own (only another connection's commit moves this connection's
    // data_version); once it has copied the whole log, the GUI's next commit starts the log over.
    checkpointOffThread(gui, 1); // every commit asks
    // The first 32 bytes of a -wal file are its header, which holds a checkpoint counter and salt
    // values that change when the log starts over. A file that cannot be opened gives an empty
    // array, which the size check below catches.
    const auto logHeader = [&] {
        QFile wal(file + QStringLiteral("-wal"));
        return wal.open(QIODevice::ReadOnly) ? wal.read(32) : QByteArray();
    };
    const qint64 version = gui.scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
    for (int i = 0; i < 3; ++i) {
        gui.execute(QStringLiteral("INSERT INTO filler VALUES (x'00')"));
        // The wait has to come before the header is read: SQLite restarts the log only after every
        // frame has been copied, so an unfinished checkpoint would let the next commit append and
        // leave the header as it was.
        waitForCheckpoints();
        EXPECT_EQ(gui.scalar(QStringLiteral("PRAGMA data_version")).toLongLong(), version) << "the worker wrote";
        const QByteArray header = logHeader();
        ASSERT_EQ(header.size(), 32);
        gui.execute(QStringLiteral("INSERT INTO filler VALUES (x'01')"));
        EXPECT_NE(logHeader(), header) << "the log was started over";
        waitForCheckpoints();
    }
    // Three rounds of two inserts on top of the 96 rows give 102, so restarting the log lost no
    // commit.
    EXPECT_EQ(gui.scalar(QStringLiteral("SELECT COUNT(*) FROM filler")).toInt(), 102);
}

TEST_F(VaultFiles, AVaultLockedByAnotherConnectionFailsSoonWithAClearError)
{
    openPersonalVault(kA);
    EXPECT_LT(getActiveDb().scalar(QStringLiteral("PRAGMA busy_timeout")).toInt(), 1000) << "the GUI never waits long";
    const Connection other = openConnection(filePath(QStringLiteral("bramblecrest.db")));
    // BEGIN IMMEDIATE takes the write lock at once without changing any data. In WAL mode readers
    // could carry on, but a second writer has to wait and then fails.
    other.execute(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        dbExecute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_x', 'X')"));
        ADD_FAILURE() << "the write went through a held lock";
    } catch (const SqlError &e) {
        // SQLite can report extended variants of a busy error, and the primary code is the same
        // for all of them.
        EXPECT_EQ(e.primaryCode(), SQLITE_BUSY);
        EXPECT_TRUE(errorText(e).startsWith(BUSY_MESSAGE)) << errorText(e).toStdString();
    }
    // Once the lock is released the same insert goes through, so the failed attempt left neither a
    // row nor an open transaction on the GUI connection.
    other.execute(QStringLiteral("ROLLBACK"));
    dbExecute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES ('dr_x', 'X')"));
    EXPECT_EQ(dbSelect(QStringLiteral("SELECT name FROM surgeons WHERE id = 'dr_x'")).size(), 1);
}
