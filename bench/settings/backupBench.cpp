// Backing up a 5,000-card vault (1,000 procedures x 5 surgeons, 50 steps each, encrypted fields) with
// recent edits still in the write-ahead log, and the restore's check and copy of that backup. Both run
// on a worker in the program; this times the work itself.
#include "db/vault.h"
#include "settings/vaultBackup.h"
#include "store/cardVaultSeed.h"
#include "vaultBenchMain.h"

#include "core/localStorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

const QString kAccount = QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111");

QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

// The seeded vault's path; the last 2,000 step edits stay in the log.
QString seededVault()
{
    static const QString path = [] {
        db::initDB({db::kScopePersonal, {}, kAccount});
        db::setVaultKey(kAccount);
        db::waitForVaultKey();
        db::encryptText(QStringLiteral("warm up"));
        bench::seedCardVault();
        const db::Connection conn = db::getActiveDb();
        db::withTransaction(conn, [&] {
            conn.execute(QStringLiteral("UPDATE procedure_steps SET comment = 'edited' WHERE rowid % 125 = 0"));
        });
        std::fprintf(stderr, "Log after the edits: %.1f MB\n", QFileInfo(conn.path() + QStringLiteral("-wal")).size() / 1e6);
        return conn.path();
    }();
    return path;
}

void BM_BackUpVault(benchmark::State &state)
{
    const QString source = seededVault();
    const QString dest = QDir(dataDir().path()).filePath(QStringLiteral("backup.db"));
    for (auto _ : state)
        settings::backupDatabase(source, dest);
    state.counters["vault_mb"] = double(QFileInfo(source).size() + QFileInfo(source + QStringLiteral("-wal")).size()) / 1e6;
    state.counters["backup_mb"] = double(QFileInfo(dest).size()) / 1e6;
}
BENCHMARK(BM_BackUpVault)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CheckAndStageRestore(benchmark::State &state)
{
    const QString source = seededVault();
    const QString backup = QDir(dataDir().path()).filePath(QStringLiteral("restore-source.db"));
    settings::backupDatabase(source, backup);
    const QString vault = QDir(dataDir().path()).filePath(QStringLiteral("target.db"));
    for (auto _ : state) {
        if (settings::backupProblem(backup, kAccount))
            state.SkipWithError("the backup was refused");
        const QString staged = settings::stageRestore(backup, vault);
        state.PauseTiming();
        QFile::remove(staged);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CheckAndStageRestore)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
