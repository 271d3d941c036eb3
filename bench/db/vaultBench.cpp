// Vault costs: preparing a fresh vault file (every migration and guard), and encrypting and
// decrypting the clinical fields of 10,000 preference-card rows, beside raw OpenSSL AES-256-GCM on
// the same bytes, so the cost of the stored text form (UTF-8, Base64, rows) shows as a ratio.
#include "core/config.h"
#include "core/localStorage.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"

#include <QElapsedTimer>
#include <qcoro/qcorotask.h>
#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include "vaultBenchMain.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace bc;
using namespace bc::db;

namespace {

// Every throughput figure in this file counts these rows, not their fields, so the encrypted-text
// and raw OpenSSL benchmarks can be compared directly.
constexpr int kRows = 10000;

QTemporaryDir &dataDir()
{
    // Created on first use and deleted with its contents when statics are destroyed at exit, so
    // the vaults need no cleanup of their own.
    static QTemporaryDir dir;
    return dir;
}

// Card text of the lengths surgeons write: short fields, a few long paragraphs, JSON lists.
db::Rows cardRows()
{
    // Built once and then shared by reference, so each benchmark works on identical text and pays
    // for building it outside its timed loop.
    static const db::Rows rows = [] {
        const QString sentence = QStringLiteral("Supine on a radiolucent table, bump under the ipsilateral hip; ");
        db::Rows out;
        out.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            db::Row r;
            r.set(QStringLiteral("id"), i + 1);
            int n = 0;
            for (const QString &c : OVERRIDE_ENC_FIELDS) {
                // The length varies by row and by field: row 0 gives its first four fields 1, 4, 7
                // and 2 repeats, and row 1 gives them 2, 5, 8 and 3.
                const int repeats = 1 + (i + 3 * n++) % 8; // 64 to 512 characters
                QString text = sentence.repeated(repeats) + QString::number(i);
                if (c == QLatin1String("pearls"))
                    text = QStringLiteral("[{\"type\":\"pearl\",\"text\":\"%1\"}]").arg(text);
                r.set(c, text);
            }
            r.set(QStringLiteral("music"), QStringLiteral("Jazz"));
            out.append(r);
        }
        return out;
    }();
    return rows;
}

void ensureKey()
{
    // The static initialiser runs once per process, so later calls cost nothing but also do not
    // put this key back if another benchmark has set a different one. The data folder is set
    // before the key, because a device's salt belongs to its folder.
    static bool done = [] {
        setConfigOverride(cfg::dataDir, dataDir().path());
        setVaultKey(QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d"));
        waitForVaultKey();
        encryptText(QStringLiteral("warm up")); // waits for the key
        return true;
    }();
    (void)done;
}

void BM_PrepareFreshVault(benchmark::State &state)
{
    // Restarts at 0 whenever the library calls this function again to settle on an iteration
    // count, so file names recur. That only works because each iteration deletes its files; a
    // leftover would be opened as an already migrated vault.
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = QDir(dataDir().path()).filePath(QStringLiteral("fresh_%1.db").arg(n++));
        state.ResumeTiming();
        {
            // The inner block ends the connection's lifetime before the files are removed, and it
            // does so while the clock is still running.
            const Connection conn = openConnection(path);
            prepareDatabase(conn);
        }
        state.PauseTiming();
        // The write-ahead log and shared-memory companions must go with the database, or SQLite
        // could find them beside the next file of the same name.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareFreshVault)->Unit(benchmark::kMillisecond);

void BM_EncryptCardRows(benchmark::State &state)
{
    ensureKey();
    const db::Rows &rows = cardRows();
    for (auto _ : state) {
        for (const db::Row &r : rows)
            benchmark::DoNotOptimize(encryptFields(r, OVERRIDE_ENC_FIELDS));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EncryptCardRows)->Unit(benchmark::kMillisecond);

void BM_DecryptCardRows(benchmark::State &state)
{
    ensureKey();
    // Sealed here, outside the timed loop and under whatever key is current, so decryption does
    // not depend on the encrypt benchmark having run first.
    db::Rows sealed;
    for (const db::Row &r : cardRows())
        sealed.append(encryptFields(r, OVERRIDE_ENC_FIELDS));
    for (auto _ : state)
        for (const db::Row &r : sealed)
            benchmark::DoNotOptimize(decryptFields(r, OVERRIDE_ENC_FIELDS));
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DecryptCardRows)->Unit(benchmark::kMillisecond);

// ---- The first sign-in on a device whose vault holds 5,000 plain cards ---------------------------
// The pass that seals them runs in batches on the GUI thread: its total time and its longest turn.
void BM_FirstSealOfAVault(benchmark::State &state)
{
    constexpr int kProcedures = 500, kSurgeons = 10, kSteps = 8;
    // Static because each repetition enters the function afresh; the count carries on, so the
    // repetitions use device_0, device_1 and device_2. It is raised when the folder is named, so
    // the ids written into device_0 start with r1.
    static int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // An earlier benchmark or repetition may have left a key set. It is dropped, and open
        // vaults are closed, before the data folder moves to the new device.
        setVaultKey(QString());
        closeAllVaults();
        // A device of its own each run: its data folder, its salt, its vault.
        const QString device = QDir(dataDir().path()).filePath(QStringLiteral("device_%1").arg(run++));
        QDir().mkpath(device);
        setConfigOverride(cfg::dataDir, device);
        const QString account = QStringLiteral("5e1f2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");
        initDB({kScopePersonal, {}, account});
        {
            const Connection conn = getActiveDb();
            // One transaction covers all 45,000 card and step rows; otherwise SQLite would commit
            // after every INSERT and seeding would take far longer.
            Transaction tx(conn);
            conn.execute(QStringLiteral("INSERT OR IGNORE INTO subspecialties (id, name, sort_order) VALUES ('knee', 'Knee', 0)"));
            for (int s = 0; s < kSurgeons; ++s)
                conn.execute(QStringLiteral("INSERT OR IGNORE INTO surgeons (id, name) VALUES (?, ?)"), {QStringLiteral("r%1_s%2").arg(run).arg(s), QStringLiteral("Dr %1").arg(s)});
            const db::Rows &rows = cardRows();
            for (int p = 0; p < kProcedures; ++p) {
                const QString proc = QStringLiteral("r%1_p%2").arg(run).arg(p);
                conn.execute(QStringLiteral("INSERT OR IGNORE INTO procedures (id, subspecialty_id, name) VALUES (?, 'knee', ?)"), {proc, proc});
                for (int s = 0; s < kSurgeons; ++s) {
                    // Procedure 2 with surgeon 3 takes row 23. The last index is 499 * 10 + 9 =
                    // 4999, so no card text is used twice.
                    const db::Row &r = rows.at((p * kSurgeons + s) % rows.size());
                    QVariantList params{proc, QStringLiteral("r%1_s%2").arg(run).arg(s)};
                    for (const QString &c : OVERRIDE_ENC_FIELDS)
                        params << r.value(c);
                    // Column names cannot be bound, so they are spliced in, with one extra
                    // placeholder per field: three fields would give five question marks. The
                    // values were appended by looping over the same list, which keeps columns and
                    // parameters in step.
                    conn.execute(QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id, %1) VALUES (?, ?%2)")
                                     .arg(OVERRIDE_ENC_FIELDS.join(u','), QStringLiteral(", ?").repeated(OVERRIDE_ENC_FIELDS.size())),
                                 params);
                    for (int n = 1; n <= kSteps; ++n)
                        conn.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text) "
                                                    "VALUES (?, ?, ?, ?)"),
                                     {proc, QStringLiteral("r%1_s%2").arg(run).arg(s), n, r.value(QStringLiteral("setup"))});
                }
            }
            tx.commit();
        }
        // The key arrives only after the plain rows are committed, which is what gives the pass
        // something to seal. Waiting for it here keeps that delay out of the measured time.
        setVaultKey(account);
        waitForVaultKey();
        state.ResumeTiming();
        QElapsedTimer total;
        total.start();
        bool finished = false;
        // The coroutine reaches finished through the lambda's captures, which live in the closure
        // object. The lambda therefore has to be a named local that outlives the coroutine, not a
        // temporary called on the spot.
        auto pass = [&]() -> QCoro::Task<void> {
            QCoro::Task<void> sealing = encryptExistingPlaintextData();
            co_await sealing;
            finished = true;
        };
        auto task = pass();
        qint64 longest = 0;
        // The pass continues on this thread's event loop, so it advances only while events are
        // processed here. Each call counts as one turn, and the longest one shows how long the
        // interface would stay unresponsive.
        while (!finished) {
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longest = std::max(longest, turn.nsecsElapsed());
        }
        state.counters["total_ms"] = double(total.elapsed());
        state.counters["longest_turn_ms"] = double(longest) / 1e6;
        // 500 * 10 cards, each with its own row and 8 step rows, make 45,000.
        state.counters["rows"] = double(kProcedures * kSurgeons * (1 + kSteps));
    }
    // Leaves no vault open on the last device and returns to the shared folder for whatever
    // benchmark runs next.
    closeAllVaults();
    setConfigOverride(cfg::dataDir, dataDir().path());
}
// One iteration per run, because a vault can be sealed for the first time only once; the three
// repetitions each seed a new device.
BENCHMARK(BM_FirstSealOfAVault)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// ---- Raw OpenSSL on the same plaintext bytes: one AES-256-GCM seal per field, fresh IV each ------

struct Raw {
    std::vector<QByteArray> plain;  // UTF-8 of every encrypted field of every row
    std::vector<QByteArray> ivs;
    std::vector<QByteArray> sealed; // ciphertext followed by the tag
    unsigned char key[32];
    // Fetched once and reused with a single context, so the per-field cost leaves out algorithm
    // lookup and context allocation.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();

    // The key must exist and the vectors must have their final size before the first seal. Sealing
    // everything here gives the decrypt benchmark valid input even when it runs alone.
    Raw()
    {
        RAND_bytes(key, sizeof key);
        for (const db::Row &r : cardRows())
            for (const QString &c : OVERRIDE_ENC_FIELDS)
                plain.push_back(r.text(c).toUtf8());
        ivs.resize(plain.size(), QByteArray(12, 0));
        sealed.resize(plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            seal(i);
    }

    // GCM ciphertext is as long as its plaintext, so 100 bytes become 116 with the tag. The output
    // buffer is overwritten on each call.
    void seal(size_t i)
    {
        QByteArray &iv = ivs[i];
        // The IVs start as implicitly shared copies of one array; the non-const data() detaches
        // this one, so the write leaves the others alone. GCM needs a new IV for every message
        // under the same key.
        RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), 12);
        const QByteArray &p = plain[i];
        QByteArray &out = sealed[i];
        out.resize(p.size() + 16);
        auto *o = reinterpret_cast<unsigned char *>(out.data());
        int len = 0, fin = 0;
        EVP_EncryptInit_ex2(ctx, cipher, key, reinterpret_cast<const unsigned char *>(iv.constData()), nullptr);
        EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char *>(p.constData()), int(p.size()));
        EVP_EncryptFinal_ex(ctx, o + len, &fin);
        // The tag exists only after the final call. GCM writes no bytes there, so the tag lands
        // directly behind the ciphertext.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + len + fin);
    }

    // Returns true only if the tag matches. The plaintext is written to out before that check, so
    // out means nothing when the result is false.
    bool open(size_t i, QByteArray &out)
    {
        const QByteArray &s = sealed[i];
        const int ctLen = int(s.size()) - 16;
        out.resize(ctLen);
        auto *o = reinterpret_cast<unsigned char *>(out.data());
        int len = 0, fin = 0;
        EVP_DecryptInit_ex2(ctx, cipher, key, reinterpret_cast<const unsigned char *>(ivs[i].constData()), nullptr);
        EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char *>(s.constData()), ctLen);
        // The expected tag has to be set before the final call, which compares it. The cast is
        // there because the control function takes a non-const pointer even for input.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char *>(s.constData() + ctLen));
        return EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
    }
};

Raw &raw()
{
    // The first raw benchmark to run pays for building and sealing the data, before its timed loop
    // begins.
    static Raw r;
    return r;
}

void BM_RawOpenSslEncrypt(benchmark::State &state)
{
    Raw &r = raw();
    // The input is already UTF-8 and the output stays binary, so text conversion, Base64 and row
    // handling are absent from this time.
    for (auto _ : state)
        for (size_t i = 0; i < r.plain.size(); ++i)
            r.seal(i);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawOpenSslEncrypt)->Unit(benchmark::kMillisecond);

void BM_RawOpenSslDecrypt(benchmark::State &state)
{
    Raw &r = raw();
    QByteArray out;
    for (auto _ : state)
        for (size_t i = 0; i < r.plain.size(); ++i)
            benchmark::DoNotOptimize(r.open(i, out));
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawOpenSslDecrypt)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
