// Reading one full preference card from a vault of 5,000 cards, as the card screen does when a card
// is opened: the procedure's shared content, the card row, 50 steps, 30 case-cart instruments, 10
// implants and 20 media rows, with the clinical text encrypted on disk and decrypted on read (a
// signed-in user). Each read also on its own, the same read signed out (no decryption), and
// saves of a 50-step list for comparison. Media rows are read through getMediaForProcedure.
//
// The vault: 1,000 procedures in 10 specialties, 5 surgeons with a card for every procedure, a
// library of 600 instruments. Seeding takes a few seconds and is not timed.
#include "core/config.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include "vaultBenchMain.h"

#include <benchmark/benchmark.h>
#include <cstdio>

using namespace bc;
using namespace bc::db;

namespace {

constexpr int kSpecialties = 10;
constexpr int kProcedures = 1000;
constexpr int kSurgeons = 5;
constexpr int kCards = kProcedures * kSurgeons;
constexpr int kSteps = 50;
constexpr int kInstruments = 30;
constexpr int kImplants = 10;
constexpr int kMedia = 20;
constexpr int kLibrary = 600;

const QString kAccount = QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");

QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString procedureId(int p) { return QStringLiteral("proc_%1").arg(p, 4, 10, QLatin1Char('0')); }
QString surgeonId(int s) { return QStringLiteral("dr_%1").arg(QChar(u'a' + s)); }

// The card with index i (spread over the vault so that consecutive reads touch different pages).
std::pair<QString, QString> card(qint64 i)
{
    const int c = int((i * 7919) % kCards);
    return {procedureId(c / kSurgeons), surgeonId(c % kSurgeons)};
}

ProcedureOverride sampleCard(int i)
{
    const QString para = QStringLiteral("Supine on a radiolucent table, bump under the ipsilateral hip; ");
    ProcedureOverride c;
    c.setup = para.repeated(3) + QString::number(i);
    c.draping = para.repeated(2);
    c.postop = QJsonObject{{"weightbearing", "WBAT"}, {"dvt", "Aspirin 81 mg twice daily for 6 weeks"},
                           {"followup", "2 weeks wound check"}};
    c.pearls = QJsonArray{QJsonObject{{"type", "pearl"}, {"text", para}}, QJsonObject{{"type", "pitfall"}, {"text", para}}};
    c.general_notes = para.repeated(4);
    c.operative_note = QStringLiteral("<p>") + para.repeated(12) + QStringLiteral("</p>");
    c.xray_preop_notes = para;
    c.positioning_extras = para;
    c.music = QStringLiteral("Jazz");
    c.glove_size = QStringLiteral("7.5");
    c.custom_cpt = QJsonArray{QJsonObject{{"code", "27447"}}};
    c.tourniquet = 1;
    return c;
}

void seedVault()
{
    QElapsedTimer timer;
    timer.start();
    for (int s = 0; s < kSpecialties; ++s)
        createSubspecialty({QStringLiteral("spec_%1").arg(s), QStringLiteral("Specialty %1").arg(s), s * 10});
    for (int s = 0; s < kSurgeons; ++s)
        createSurgeon({surgeonId(s), QStringLiteral("Surgeon %1").arg(s)});

    const Connection conn = getActiveDb();
    // Encrypted list texts, made once and reused: decryption costs the same for every copy.
    QStringList stepTexts, comments, implantTexts;
    for (int i = 0; i < kSteps; ++i) {
        stepTexts << encryptText(QStringLiteral("Step %1: expose, protect the neurovascular bundle, then proceed with "
                                                "the planned cut using the cutting guide").arg(i + 1));
        comments << (i % 3 ? QString() : encryptText(QStringLiteral("Check alignment with the rod")));
    }
    for (int i = 0; i < kImplants; ++i)
        implantTexts << encryptText(QStringLiteral("Implant component %1").arg(i));
    const QString implantSize = encryptText(QStringLiteral("Size 5"));
    const QString implantDetail = encryptText(QStringLiteral("Cemented, posterior stabilised"));

    withTransaction(conn, [&] {
        for (int i = 0; i < kLibrary; ++i)
            conn.execute(QStringLiteral("INSERT INTO instruments (name, category, is_custom) VALUES (?, ?, 0)"),
                         {QStringLiteral("Instrument %1").arg(i), QStringLiteral("Category %1").arg(i % 12)});
        qint64 mediaId = 1'700'000'000'000'000;
        for (int p = 0; p < kProcedures; ++p) {
            const QString proc = procedureId(p);
            createProcedure({proc, QStringLiteral("spec_%1").arg(p % kSpecialties), QStringLiteral("Procedure %1").arg(p),
                             {QStringLiteral("27447")}});
            SharedContent shared;
            shared.overview = QStringLiteral("Overview of procedure %1. ").arg(p).repeated(6);
            shared.indications = QStringLiteral("Indications text. ").repeated(5);
            shared.anatomy = QStringLiteral("Anatomy text. ").repeated(8);
            shared.evidence = QJsonArray{QJsonObject{{"title", "A study"}, {"year", "2020"}}};
            upsertSharedContent(proc, shared);
            for (int s = 0; s < kSurgeons; ++s) {
                const QString surgeon = surgeonId(s);
                const QString prefix = proc + QStringLiteral("__") + surgeon + QStringLiteral("__");
                upsertOverride(proc, surgeon, sampleCard(p));
                for (int i = 0; i < kSteps; ++i)
                    conn.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, "
                                                "step_text, is_critical, comment, is_highlighted, cloud_id, cloud_order) "
                                                "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)"),
                                 {proc, surgeon, i + 1, stepTexts[i], i % 10 == 0 ? 1 : 0, comments[i],
                                  prefix + QString::number(i), (i + 1) * 1000});
                for (int i = 0; i < kInstruments; ++i)
                    conn.execute(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, "
                                                "instrument_id, sort_order, cloud_id) VALUES (?, ?, ?, ?, ?)"),
                                 {proc, surgeon, 1 + (p * 7 + s * 3 + i * 13) % kLibrary, i,
                                  prefix + QStringLiteral("i") + QString::number(i)});
                for (int i = 0; i < kImplants; ++i)
                    conn.execute(QStringLiteral("INSERT INTO implants (procedure_id, surgeon_id, implant_name, size, "
                                                "detail, sort_order, cloud_id) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                                 {proc, surgeon, implantTexts[i], implantSize, implantDetail, i,
                                  prefix + QStringLiteral("m") + QString::number(i)});
                // Media rows belong to the media repository; seeded here with plain inserts.
                for (int i = 0; i < kMedia; ++i)
                    conn.execute(QStringLiteral("INSERT INTO media (id, procedure_id, surgeon_id, file_name, file_path, "
                                                "media_type, caption, context, sort_order, storage_path) "
                                                "VALUES (?, ?, ?, ?, ?, 'image', ?, ?, ?, ?)"),
                                 {++mediaId, proc, surgeon, QStringLiteral("picture_%1.jpg").arg(i),
                                  QStringLiteral("/data/procedure_media/%1/procedure/%2_picture_%3.jpg").arg(proc).arg(mediaId).arg(i),
                                  QStringLiteral("Caption %1").arg(i), i < 10 ? QStringLiteral("procedure") : QStringLiteral("positioning"),
                                  i, QStringLiteral("%1/%2/procedure/%3_picture.jpg").arg(kAccount, proc).arg(mediaId)});
            }
        }
    });
    conn.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::fprintf(stderr, "Seeded %d cards in %.1f s; vault file %.1f MB\n", kCards, timer.elapsed() / 1000.0,
                 QFileInfo(conn.path()).size() / 1e6);
}

void ensureVault()
{
    static bool done = [] {
        initDB({kScopePersonal, {}, kAccount});
        setVaultKey(kAccount);
        waitForVaultKey();
        encryptText(QStringLiteral("warm up")); // waits for the key
        seedVault();
        return true;
    }();
    (void)done;
}

// Everything the card screen reads to show one card.
struct FullCard {
    std::optional<SharedContent> shared;
    std::optional<ProcedureOverride> card;
    QList<ProcedureStep> steps;
    QList<CardInstrument> instruments;
    QList<Implant> implants;
    QList<MediaItem> media;
};

FullCard readFullCard(const QString &proc, const QString &surgeon)
{
    FullCard c;
    c.shared = getSharedContent(proc);
    c.card = getOverride(proc, surgeon);
    c.steps = getSteps(proc, surgeon);
    c.instruments = getInstrumentsForProcedure(proc, surgeon);
    c.implants = getImplants(proc, surgeon);
    c.media = getMediaForProcedure(proc, std::nullopt, surgeon);
    return c;
}

void BM_ReadFullCard(benchmark::State &state)
{
    ensureVault();
    {
        const FullCard check = readFullCard(procedureId(0), surgeonId(0));
        if (!check.shared || !check.card || check.steps.size() != kSteps || check.instruments.size() != kInstruments
            || check.implants.size() != kImplants || check.media.size() != kMedia
            || check.steps.first().step_text.startsWith(ENC_PREFIX)) {
            state.SkipWithError("the seeded card does not read back whole");
            return;
        }
    }
    // Arg 0: a different card each time (pages mostly outside SQLite's cache); 1: the same card again.
    const bool same = state.range(0) == 1;
    state.SetLabel(same ? "same card" : "card after card");
    qint64 i = 0;
    for (auto _ : state) {
        const auto [proc, surgeon] = card(same ? 0 : i++);
        benchmark::DoNotOptimize(readFullCard(proc, surgeon));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFullCard)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The reads one by one: 0 shared content, 1 card row, 2 steps, 3 instruments, 4 implants, 5 media;
// 6 the steps' SQL alone (no decryption, no records), the share of the statement in 2.
void BM_ReadCardPart(benchmark::State &state)
{
    ensureVault();
    static const char *names[] = {"shared", "card", "steps", "instruments", "implants", "media", "steps SQL only"};
    state.SetLabel(names[state.range(0)]);
    qint64 i = 0;
    for (auto _ : state) {
        const auto [proc, surgeon] = card(i++);
        switch (state.range(0)) {
        case 0: benchmark::DoNotOptimize(getSharedContent(proc)); break;
        case 1: benchmark::DoNotOptimize(getOverride(proc, surgeon)); break;
        case 2: benchmark::DoNotOptimize(getSteps(proc, surgeon)); break;
        case 3: benchmark::DoNotOptimize(getInstrumentsForProcedure(proc, surgeon)); break;
        case 4: benchmark::DoNotOptimize(getImplants(proc, surgeon)); break;
        case 5: benchmark::DoNotOptimize(getMediaForProcedure(proc, std::nullopt, surgeon)); break;
        default:
            benchmark::DoNotOptimize(dbSelect(QStringLiteral("SELECT * FROM procedure_steps WHERE procedure_id = ? AND "
                                                             "surgeon_id = ? ORDER BY step_number, id"),
                                              {proc, surgeon}));
            break;
        }
    }
}
BENCHMARK(BM_ReadCardPart)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// The read with the key dropped: encrypted texts become the locked placeholder, no AES work.
void BM_ReadFullCardSignedOut(benchmark::State &state)
{
    ensureVault();
    setVaultKey(QString());
    qint64 i = 0;
    for (auto _ : state) {
        const auto [proc, surgeon] = card(i++);
        benchmark::DoNotOptimize(readFullCard(proc, surgeon));
    }
    setVaultKey(kAccount);
    waitForVaultKey();
    encryptText(QStringLiteral("warm up"));
}
BENCHMARK(BM_ReadFullCardSignedOut)->Unit(benchmark::kMicrosecond);

// Saving one card's 50 steps (one transaction): range(0) = 0 the list as read (nothing changed), 1 one
// step's text edited (a keystroke in a step), 2 the list reversed and back (every row renumbered), 3 a
// list of new steps without ids (one delete, one 50-row insert).
void BM_WriteFiftySteps(benchmark::State &state)
{
    ensureVault();
    const auto [proc, surgeon] = card(42);
    const QList<ProcedureStep> steps = getSteps(proc, surgeon);
    QList<ProcedureStep> reversed(steps.rbegin(), steps.rend());
    QList<ProcedureStep> fresh = steps;
    for (ProcedureStep &s : fresh)
        s.id = 0;
    QList<ProcedureStep> edited = steps;
    const QString text = edited[20].step_text;
    qint64 n = 0;
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            upsertSteps(proc, surgeon, steps, {.cloudIds = true});
            break;
        case 1:
            edited[20].step_text = text + QString(QChar(char16_t(u'a' + n % 26)));
            upsertSteps(proc, surgeon, edited, {.cloudIds = true});
            break;
        case 2:
            upsertSteps(proc, surgeon, n % 2 ? steps : reversed, {.cloudIds = true});
            break;
        default:
            upsertSteps(proc, surgeon, fresh, {.cloudIds = true});
        }
        ++n;
    }
    upsertSteps(proc, surgeon, steps, {.cloudIds = true});
}
BENCHMARK(BM_WriteFiftySteps)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
