// Backing up the personal vault while its newest rows are only in the write-ahead log, and restoring:
// a good backup, files that are no vault (nothing changes), and an account whose personal vault is its
// own file beside the default one.
#include "support/settingsPorts.h"
#include "support/storePorts.h"
#include "db/dbTestUtil.h"

#include "db/catalogueRepo.h"
#include "settings/settingsActions.h"
#include "settings/vaultBackup.h"
#include "store/services.h"

#include <QCryptographicHash>
#include <QFileInfo>

using namespace bc;
using namespace bc::test;

namespace {

const QString kOther = QStringLiteral("bbbbbbbb-2222-4222-8222-222222222222");

QByteArray digest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

QStringList procedureNames(const QString &path)
{
    QStringList out;
    const db::Connection conn = db::openConnection(path, db::OpenMode::ReadOnly);
    for (const db::Row &r : conn.select(QStringLiteral("SELECT name FROM procedures ORDER BY name")))
        out << r.text(QStringLiteral("name"));
    return out;
}

class VaultBackupTest : public VaultTest {
protected:
    void signIn(const QString &userId)
    {
        openPersonalVault(userId);
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{userId, QStringLiteral("a@b.c"), QStringLiteral("A"), {}});
        initial.isAuthenticated = true;
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        actions = std::make_unique<settings::SettingsActions>(*services, bc::test::testSettingsPorts());
    }

    void addProcedure(const QString &id, const QString &name)
    {
        db::createProcedure({id, QStringLiteral("knee"), name, {}});
    }

    void seed()
    {
        db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
        addProcedure(QStringLiteral("tka"), QStringLiteral("TKA"));
    }

    void TearDown() override
    {
        actions.reset();
        services.reset();
        VaultTest::TearDown();
    }

    QString backupPath() const { return filePath(QStringLiteral("backups/Bramblecrest_Backup.db")); }
    // Files of the data folder that a restore must not leave behind.
    QStringList leftovers() const
    {
        return QDir(appData.path()).entryList({QStringLiteral("*.restore-*"), QStringLiteral("*.part-*")}, QDir::Files);
    }

    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<settings::SettingsActions> actions;
};

} // namespace

TEST(BackupName, DateInUtc)
{
    // 2024-01-01 23:30 UTC is already the 2nd east of Greenwich; the name keeps the UTC date.
    EXPECT_EQ(settings::defaultBackupName(1704151800000), "Bramblecrest_Backup_2024-01-01.db");
}

TEST_F(VaultBackupTest, BackupHoldsRowsStillInTheWriteAheadLog)
{
    signIn(kUser);
    seed();
    const QString vault = actions->personalVaultPath();
    EXPECT_EQ(QFileInfo(vault).fileName(), "bramblecrest.db");
    ASSERT_GT(QFileInfo(vault + QStringLiteral("-wal")).size(), 0);
    // The main file alone does not hold the rows yet: a plain copy of it would lose them.
    const QString plain = filePath(QStringLiteral("plain-copy.db"));
    ASSERT_TRUE(QFile::copy(vault, plain));
    bool plainHasRows = false;
    try {
        plainHasRows = procedureNames(plain).contains(QStringLiteral("TKA"));
    } catch (const bc::Error &) {
        // Not even the tables are in the main file yet.
    }
    EXPECT_FALSE(plainHasRows);

    QDir().mkpath(QFileInfo(backupPath()).path());
    runTask(actions->backUpTo(backupPath()));
    EXPECT_EQ(procedureNames(backupPath()), QStringList{"TKA"});
    EXPECT_FALSE(QFileInfo::exists(backupPath() + QStringLiteral("-wal")));
    EXPECT_EQ(settings::backupProblem(backupPath(), kUser), std::nullopt);
    EXPECT_TRUE(QDir(QFileInfo(backupPath()).path()).entryList({QStringLiteral("*.part-*")}).isEmpty());

    // Never over a vault file of the data folder: the vault stays as it was.
    const QByteArray vaultBefore = digest(vault);
    EXPECT_THROW(runTask(actions->backUpTo(vault)), bc::Error);
    EXPECT_THROW(runTask(actions->backUpTo(filePath(QStringLiteral("ws_abc.db")))), bc::Error);
    EXPECT_EQ(digest(vault), vaultBefore);
    EXPECT_EQ(db::getProcedures().size(), 1);
    // A folder that cannot be written to: the failure says why and leaves no part file.
    EXPECT_THROW(runTask(actions->backUpTo(filePath(QStringLiteral("missing/folder/b.db")))), bc::Error);
}

TEST_F(VaultBackupTest, RestoreReplacesTheVaultAndRefusesVaultWorkUntilRestart)
{
    signIn(kUser);
    seed();
    QDir().mkpath(QFileInfo(backupPath()).path());
    runTask(actions->backUpTo(backupPath()));
    addProcedure(QStringLiteral("uka"), QStringLiteral("UKA"));
    const QString vault = actions->personalVaultPath();

    runTask(actions->restoreFrom(backupPath()));

    EXPECT_TRUE(db::vaultsClosedUntilRestart());
    EXPECT_EQ(procedureNames(vault), QStringList{"TKA"});
    EXPECT_FALSE(QFileInfo::exists(vault + QStringLiteral("-wal")) && QFileInfo(vault + QStringLiteral("-wal")).size() > 0);
    EXPECT_TRUE(leftovers().isEmpty());
    // Nothing of this run reads or writes a vault any more, and no vault opens again.
    try {
        addProcedure(QStringLiteral("thr"), QStringLiteral("THR"));
        ADD_FAILURE() << "a write after the restore went through";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.message(), settings::kRestartAfterRestore);
    }
    EXPECT_THROW(db::initDB({db::kScopePersonal, {}, kUser}), bc::Error);
    EXPECT_EQ(procedureNames(vault), QStringList{"TKA"});
}

TEST_F(VaultBackupTest, FilesThatAreNoBackupOfThisAccountChangeNothing)
{
    signIn(kUser);
    seed();
    const QString vault = actions->personalVaultPath();

    const QString text = filePath(QStringLiteral("notes.db"));
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("just some notes, not a database\n");
    }
    const QString foreignSqlite = filePath(QStringLiteral("other-app.db"));
    db::openConnection(foreignSqlite).execute(QStringLiteral("CREATE TABLE t (x)"));
    const QString damaged = filePath(QStringLiteral("damaged.db"));
    {
        QFile f(damaged);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("SQLite format 3\0", 16) + QByteArray(4096, '\x7f'));
    }
    // Another account's backup: its own vault file, owned by it.
    const QString othersBackup = filePath(QStringLiteral("others.db"));
    {
        const db::Connection c = db::openConnection(othersBackup);
        c.execute(QStringLiteral("CREATE TABLE _migrations (name TEXT)"));
        db::writeVaultOwner(c, kOther);
    }

    const struct Case {
        QString file;
        QString reason;
    } cases[] = {
        {text, "this file is not a Bramblecrest backup"},
        {foreignSqlite, "this file is not a Bramblecrest backup"},
        {damaged, "the backup file"}, // damaged, or could not be read
        {othersBackup, "this backup belongs to another account"},
        {filePath(QStringLiteral("absent.db")), "the file could not be opened"},
    };
    for (const Case &c : cases) {
        const QByteArray before = digest(vault);
        try {
            runTask(actions->restoreFrom(c.file));
            ADD_FAILURE() << "restored " << c.file.toStdString();
        } catch (const bc::Error &e) {
            EXPECT_TRUE(e.message().startsWith(c.reason)) << e.message().toStdString();
        }
        EXPECT_FALSE(db::vaultsClosedUntilRestart()) << c.file.toStdString();
        EXPECT_EQ(digest(vault), before) << c.file.toStdString();
        EXPECT_TRUE(leftovers().isEmpty()) << c.file.toStdString();
    }
    // The vault still takes writes.
    addProcedure(QStringLiteral("uka"), QStringLiteral("UKA"));
    EXPECT_EQ(db::getProcedures().size(), 2);
}

TEST_F(VaultBackupTest, AccountWithItsOwnVaultFileLeavesTheDefaultFileAlone)
{
    // The default file belongs to another account that has data in it.
    openPersonalVault(kOther);
    seed();
    db::closeAllVaults();
    const QString defaultFile = filePath(QStringLiteral("bramblecrest.db"));

    signIn(kUser);
    const QString vault = actions->personalVaultPath();
    ASSERT_EQ(QFileInfo(vault).fileName(), QStringLiteral("bramblecrest_%1.db").arg(kUser));
    db::createSubspecialty({QStringLiteral("hip"), QStringLiteral("Hip"), 0});
    db::createProcedure({QStringLiteral("thr"), QStringLiteral("hip"), QStringLiteral("THR"), {}});
    QDir().mkpath(QFileInfo(backupPath()).path());
    runTask(actions->backUpTo(backupPath()));
    db::createProcedure({QStringLiteral("hr"), QStringLiteral("hip"), QStringLiteral("Hip resurfacing"), {}});
    const QByteArray defaultBefore = digest(defaultFile);
    const qint64 defaultWal = QFileInfo(defaultFile + QStringLiteral("-wal")).size();

    runTask(actions->restoreFrom(backupPath()));

    EXPECT_EQ(procedureNames(vault), QStringList{"THR"});
    EXPECT_EQ(digest(defaultFile), defaultBefore);
    EXPECT_EQ(QFileInfo(defaultFile + QStringLiteral("-wal")).size(), defaultWal);
    EXPECT_EQ(procedureNames(defaultFile), QStringList{"TKA"});
}
