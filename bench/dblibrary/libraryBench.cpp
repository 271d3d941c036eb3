// Whole-vault reads of the global search, the content index and the libraries over a vault of 5,000
// preference cards (250 procedures x 20 surgeons), signed in, so every clinical text is stored
// encrypted and decrypted on the way out. Two card shapes: "typical" (12 steps, 8 instruments,
// 3 implants, 2 media a card) and "full" (50 steps, 30 instruments, 10 implants, 20 media on every
// card, an upper bound). The vaults are seeded with plain SQL once per run.
#include "core/config.h"
#include "db/libraryRepo.h"
#include "db/query.h"
#include "db/searchRepo.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include "vaultBenchMain.h"

#include <benchmark/benchmark.h>
#include <cstdio>

using namespace bc;
using namespace bc::db;

namespace {

constexpr int kProcedures = 250;
constexpr int kSurgeons = 20;
// 250 * 20 = 5,000 cards, one for every pairing of procedure and surgeon.
constexpr int kCards = kProcedures * kSurgeons;
constexpr int kLibraryInstruments = 600;

// The four counts are per card. The account names the vault and also serves as its key, so two
// shapes must not share one.
struct Shape {
    const char *name;
    const char *account;
    int steps, instruments, implants, media;
};
// A benchmark's argument is an index into this array. Another shape also needs a slot in
// useVault's seeded flags and an Arg in the registration macro.
const Shape kShapes[] = {
    {"typical", "5b1e0c44-0000-4000-8000-000000000001", 12, 8, 3, 2},
    {"full", "5b1e0c44-0000-4000-8000-000000000002", 50, 30, 10, 20},
};

QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Clinical prose of the lengths surgeons write, varied by n.
QString prose(int n, int minSentences = 1, int maxSentences = 4)
{
    // None of these sentences contains a quote or a backslash, which lets seed() paste them into
    // hand-written JSON without escaping.
    static const QStringList sentences = {
        QStringLiteral("Supine on a radiolucent table with a bump under the ipsilateral hip."),
        QStringLiteral("Confirm the implant sizes on the templated films before the patient enters."),
        QStringLiteral("Protect the common peroneal nerve during the lateral release."),
        QStringLiteral("Irrigate with three litres of saline before closure."),
        QStringLiteral("Tourniquet up to 250 mmHg after exsanguination."),
        QStringLiteral("Check rotation against the transepicondylar axis."),
        QStringLiteral("Layered closure with barbed suture, skin staples."),
    };
    // The same n gives the same text on every run. With the default limits, n = 5 gives 1 + 5 % 4
    // = 2 sentences, numbers 5 and 1. Steps of 3 through 7 sentences repeat none until the eighth,
    // which is the first again.
    const int count = minSentences + n % (maxSentences - minSentences + 1);
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << sentences.at((n + 3 * i) % sentences.size());
    return out.join(u' ');
}

QString json(const QJsonArray &a) { return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)); }

// Depends only on its arguments: n = 3 and i = 2 give the title "Outcomes study 3-2" and the year
// 2010 + 5 % 14 = 2015. Years stay within 2010 to 2023.
QJsonArray references(int n, int count)
{
    QJsonArray out;
    for (int i = 0; i < count; ++i)
        out.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("Outcomes study %1-%2").arg(n).arg(i)},
                               {QStringLiteral("journal"), QStringLiteral("J Orthop Res")},
                               {QStringLiteral("year"), 2010 + (n + i) % 14}});
    return out;
}

// Expects an empty vault with its key ready: the ids are fixed and inserted without a conflict
// clause, so a second call on the same vault would collide. Parent rows such as surgeons and
// procedures are written before the rows that name them.
void seed(const Connection &conn, const Shape &shape)
{
    // Only values passed through this are stored encrypted. Names, reference and video lists,
    // captions and the fixed literals go in as plain text.
    auto enc = [](const QString &text) { return encryptValue(text); };
    // A single transaction spares SQLite a commit per statement; the full shape alone writes more
    // than half a million rows.
    withTransaction(conn, [&] {
        conn.execute(QStringLiteral("INSERT INTO subspecialties (id, name, sort_order) VALUES ('knee', 'Knee', 0), "
                                    "('hip', 'Hip', 1), ('shoulder', 'Shoulder & Elbow', 2)"));
        // These must equal the ids inserted just above, since procedures are spread over them by p
        // % 3.
        const char *specialties[] = {"knee", "hip", "shoulder"};
        for (int s = 0; s < kSurgeons; ++s)
            conn.execute(QStringLiteral("INSERT INTO surgeons (id, name) VALUES (?, ?)"),
                         {QStringLiteral("dr_%1").arg(s), QStringLiteral("Dr Surgeon %1").arg(s)});
        // Ids run from 1 to 600, the range the card instruments below draw from. Every third
        // instrument has notes and the others hold NULL.
        for (int i = 0; i < kLibraryInstruments; ++i)
            conn.execute(QStringLiteral("INSERT INTO instruments (id, name, category, vendor, notes) VALUES (?, ?, ?, ?, ?)"),
                         {i + 1, QStringLiteral("Instrument %1").arg(i), QStringLiteral("Tray %1").arg(i % 12),
                          QStringLiteral("Vendor %1").arg(i % 7), i % 3 ? QVariant() : QVariant(prose(i, 1, 1))});
        // Even sections are evidence and odd ones video, but all twenty carry ten references and
        // an empty video list.
        for (int e = 0; e < 20; ++e)
            conn.execute(QStringLiteral("INSERT INTO custom_sections (id, name, sort_order, evidence, notes, video_links, "
                                        "section_type) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                         {QStringLiteral("sec_%1").arg(e), QStringLiteral("Section %1").arg(e), e,
                          json(references(e, 10)), prose(e), QStringLiteral("[]"),
                          e % 2 ? QStringLiteral("video") : QStringLiteral("evidence")});

        // Counts on across all cards because the media id is supplied here and must be unique in
        // the whole table; it reaches 10,000 rows for typical and 100,000 for full.
        qint64 mediaId = 1;
        for (int p = 0; p < kProcedures; ++p) {
            const QString proc = QStringLiteral("proc_%1").arg(p);
            conn.execute(QStringLiteral("INSERT INTO procedures (id, subspecialty_id, name, sort_order) VALUES (?, ?, ?, ?)"),
                         {proc, QString::fromLatin1(specialties[p % 3]), QStringLiteral("Procedure %1").arg(p), p});
            // Each field takes prose from a different offset, so the texts of one procedure differ
            // from each other. The video links reuse the reference generator, so they have the
            // shape of references.
            conn.execute(QStringLiteral("INSERT INTO procedure_shared (procedure_id, overview, indications, "
                                        "contraindications, anatomy, general_notes, evidence, evidence_notes, video_links) "
                                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                         {proc, enc(prose(p, 2, 6)), enc(prose(p + 1)), enc(prose(p + 2)), enc(prose(p + 3, 2, 5)),
                          enc(prose(p + 4)), json(references(p, 8)), enc(prose(p + 5)), json(references(p + 1, 4))});
            for (int s = 0; s < kSurgeons; ++s) {
                const QString surgeon = QStringLiteral("dr_%1").arg(s);
                // A unique number from 0 to 4,999 for the card, used to vary its contents:
                // procedure 2 with surgeon 3 is 43.
                const int n = p * kSurgeons + s;
                // Some columns are fixed literals between the placeholders, so the bound list
                // follows the question marks and not the column list. A new bound column needs its
                // value at the matching place. The operative note is the longest text, at three to
                // eight sentences.
                conn.execute(
                    QStringLiteral("INSERT INTO procedure_overrides (procedure_id, surgeon_id, setup, draping, postop, "
                                   "pearls, glove_size, general_notes, operative_note, selected_position, "
                                   "xray_preop_notes, xray_intraop_notes, xray_postop_notes, custom_cpt, bump_type, "
                                   "positioning_extras, fluoroscopy, table_type, imaging_notes) "
                                   "VALUES (?, ?, ?, ?, ?, ?, '7.5', ?, ?, 'supine', ?, ?, ?, '[\"27447\"]', 'Foam', ?, "
                                   "'Mini C-arm', 'Jackson', ?)"),
                    {proc, surgeon, enc(prose(n, 2, 5)), enc(prose(n + 1)),
                     enc(QStringLiteral("{\"weightbearing\":\"WBAT\",\"dvt\":\"%1\"}").arg(prose(n, 1, 1))),
                     enc(QStringLiteral("[{\"type\":\"pearl\",\"text\":\"%1\"}]").arg(prose(n + 2, 1, 2))),
                     enc(prose(n + 3)), enc(prose(n + 4, 3, 8)), enc(prose(n + 5)), enc(prose(n + 6, 1, 1)),
                     enc(prose(n + 7)), enc(prose(n + 8, 1, 2)), enc(prose(n + 9))});
                // Step numbers start at 1. Steps 1, 6, 11 and so on are critical, and steps 1, 5,
                // 9 and so on have an encrypted comment; the others store an empty one.
                for (int k = 0; k < shape.steps; ++k)
                    conn.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, "
                                                "step_text, is_critical, comment) VALUES (?, ?, ?, ?, ?, ?)"),
                                 {proc, surgeon, k + 1, enc(prose(n + k, 1, 3)), k % 5 == 0 ? 1 : 0,
                                  k % 4 == 0 ? enc(prose(n + k + 1, 1, 1)) : QVariant(QStringLiteral(""))});
                // Card 1 with k = 2 gets (7 + 26) % 600 + 1 = 34. Since 13 shares no factor with
                // 600, a card never lists the same instrument twice, and the added 1 matches ids
                // that start at 1.
                for (int k = 0; k < shape.instruments; ++k)
                    conn.execute(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, instrument_id, "
                                                "sort_order, cloud_id) VALUES (?, ?, ?, ?, ?)"),
                                 {proc, surgeon, (n * 7 + k * 13) % kLibraryInstruments + 1, k,
                                  QStringLiteral("%1__%2__%3").arg(proc, surgeon).arg(k)});
                // All three texts of an implant are encrypted, so each row costs three decryptions
                // if all are read. Sizes cycle from 1 to 8: card 9 with k = 2 gets size 4.
                for (int k = 0; k < shape.implants; ++k)
                    conn.execute(QStringLiteral("INSERT INTO implants (procedure_id, surgeon_id, implant_name, size, "
                                                "detail, sort_order) VALUES (?, ?, ?, ?, ?, ?)"),
                                 {proc, surgeon, enc(QStringLiteral("Component %1").arg(k)),
                                  enc(QStringLiteral("Size %1").arg(1 + (n + k) % 8)), enc(prose(n + k, 1, 1)), k});
                // Only rows are written and no image files are made, so the paths lead nowhere.
                // Every third item, from the first on, is a postoperative X-ray: one of 2 on a
                // typical card and 7 of 20 on a full one.
                for (int k = 0; k < shape.media; ++k)
                    conn.execute(QStringLiteral("INSERT INTO media (id, procedure_id, surgeon_id, file_name, file_path, "
                                                "media_type, caption, context, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                 {mediaId++, proc, surgeon, QStringLiteral("image_%1_%2.png").arg(n).arg(k),
                                  QStringLiteral("/data/procedure_media/image_%1_%2.png").arg(n).arg(k),
                                  QStringLiteral("image"), QStringLiteral("View %1").arg(k),
                                  k % 3 ? QStringLiteral("procedure") : QStringLiteral("xray_postop"), k});
            }
        }
    });
}

// Opens (seeding on first use) the vault of the shape, signed in as its account.
void useVault(int shapeIndex)
{
    // The library enters a benchmark function several times while it settles on an iteration
    // count. Remembering the open shape makes the repeated calls return at once.
    static int current = -1;
    // Flags in memory are enough, because the vaults are seeded at most once per process.
    static bool seeded[2] = {false, false};
    if (current == shapeIndex)
        return;
    const Shape &shape = kShapes[shapeIndex];
    const QString account = QString::fromLatin1(shape.account);
    initDB({kScopePersonal, {}, account});
    // The key has to be ready before seeding, which encrypts as it writes, and before any read, so
    // that waiting for it is never timed.
    setVaultKey(account);
    waitForVaultKey();
    encryptText(QStringLiteral("warm up")); // waits for the key
    current = shapeIndex;
    if (seeded[shapeIndex])
        return;
    QElapsedTimer t;
    t.start();
    seed(getActiveDb(), shape);
    // Moves the seeded pages from the write-ahead log into the main file and empties the log. The
    // reads then start from a settled database, and the file size printed below covers all the
    // data.
    getActiveDb().execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    seeded[shapeIndex] = true;
    // Goes to stderr so it does not mix with benchmark results on standard output. The full shape
    // reports 250,000 steps, 150,000 card instruments, 50,000 implants and 100,000 media.
    std::fprintf(stderr, "seeded %s vault: %d cards, %lld steps, %lld card instruments, %lld implants, %lld media, "
                         "%.1f MB, in %.1f s\n",
                 shape.name, kCards, qint64(kCards) * shape.steps, qint64(kCards) * shape.instruments,
                 qint64(kCards) * shape.implants, qint64(kCards) * shape.media,
                 QFileInfo(getActiveDb().path()).size() / 1048576.0, t.elapsed() / 1000.0);
}

// Accepts anything callable without arguments whose result has a size(). Opening and seeding the
// vault happen before the loop, so only the read is timed.
template <typename Read> void runRead(benchmark::State &state, Read read)
{
    useVault(int(state.range(0)));
    state.SetLabel(kShapes[state.range(0)].name);
    qint64 rows = 0;
    for (auto _ : state) {
        // The result is destroyed at the end of each pass, so the time includes freeing the
        // records as well as building them.
        auto result = read();
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = double(rows);
    // One item is one returned record, so the rates of sweeps with different row counts can be
    // compared.
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_AllProcedureShared(benchmark::State &s) { runRead(s, getAllProcedureShared); }
void BM_AllSteps(benchmark::State &s) { runRead(s, getAllSteps); }
void BM_AllOverridesForSearch(benchmark::State &s) { runRead(s, getAllOverridesForSearch); }
void BM_AllImplantsForSearch(benchmark::State &s) { runRead(s, getAllImplantsForSearch); }
void BM_AllInstrumentsForSearch(benchmark::State &s) { runRead(s, getAllInstrumentsForSearch); }
void BM_AllMediaForSearch(benchmark::State &s) { runRead(s, getAllMediaForSearch); }
void BM_AllEvidenceLibrary(benchmark::State &s) { runRead(s, getAllEvidenceLibrary); }
void BM_AllVideoLibrary(benchmark::State &s) { runRead(s, getAllVideoLibrary); }
void BM_AllCustomSectionEvidence(benchmark::State &s) { runRead(s, getAllCustomSectionEvidence); }

// The six search sweeps one after the other, as a global search index build reads them.
void BM_WholeSearchSweep(benchmark::State &state)
{
    useVault(int(state.range(0)));
    state.SetLabel(kShapes[state.range(0)].name);
    for (auto _ : state) {
        // Each result is a temporary freed at the end of its statement, so at most one sweep's
        // records are held at a time. The six results are not counted, so this benchmark reports
        // no row figure.
        benchmark::DoNotOptimize(getAllProcedureShared());
        benchmark::DoNotOptimize(getAllSteps());
        benchmark::DoNotOptimize(getAllOverridesForSearch());
        benchmark::DoNotOptimize(getAllImplantsForSearch());
        benchmark::DoNotOptimize(getAllInstrumentsForSearch());
        benchmark::DoNotOptimize(getAllMediaForSearch());
    }
}

// The steps sweep's SQL alone (no decryption, no records), to show what the decryption costs.
void BM_AllStepsSqlOnly(benchmark::State &s)
{
    // Returns the raw rows with step_text still encrypted. Set against BM_AllSteps on the same
    // vault, the difference is the cost of decrypting and building records.
    runRead(s, [] {
        return dbSelect(QStringLiteral("SELECT procedure_id, surgeon_id, step_number, step_text, is_critical FROM procedure_steps"));
    });
}

// Registers each benchmark for both shapes, 0 being typical and 1 full. In registration order the
// vault therefore changes between runs, which useVault does outside the timed loops.
#define BC_VAULT_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
BC_VAULT_BENCH(BM_AllProcedureShared);
BC_VAULT_BENCH(BM_AllSteps);
BC_VAULT_BENCH(BM_AllStepsSqlOnly);
BC_VAULT_BENCH(BM_AllOverridesForSearch);
BC_VAULT_BENCH(BM_AllImplantsForSearch);
BC_VAULT_BENCH(BM_AllInstrumentsForSearch);
BC_VAULT_BENCH(BM_AllMediaForSearch);
BC_VAULT_BENCH(BM_AllEvidenceLibrary);
BC_VAULT_BENCH(BM_AllVideoLibrary);
BC_VAULT_BENCH(BM_AllCustomSectionEvidence);
BC_VAULT_BENCH(BM_WholeSearchSweep);

} // namespace

// Asking for the path creates the temporary folder before any benchmark starts, and it stays until
// the process exits.
int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
