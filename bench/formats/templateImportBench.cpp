// Importing a bundle of 500 cards (100 procedures with 5 surgeons each, a picture per procedure)
// into a fresh encrypted vault, signed in with the cloud writes counted; and writing and reading
// the same bundle as file text; and the peak memory of importing several large picked files.
#include "benchStats.h"
#include "vaultBenchMain.h"

#include "core/config.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "formats/templateFiles.h"
#include "formats/templateImport.h"
#include "support/testUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::formats;
using bc::bench::peakResidentMb;
using bc::bench::resetPeakResident;

namespace {

// Times the import of a large bundle into an encrypted vault and the round trip of the same bundle
// through text, then compares the peak memory of two ways to import big files. The bundles and
// files are built once and kept in function-local statics, so repeated runs work on the same
// input. Each import iteration opens a vault under a new user name, so it does not meet what an
// earlier one stored. The imports check their result counts, so a run that falls short is reported
// as an error.
QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Builds a JSON object from key and value pairs, so the nested test data can be written in place.
// Keys are read as Latin-1.
Json object(std::initializer_list<std::pair<const char *, Json>> members)
{
    Json o = Json::object();
    for (const auto &[k, v] : members)
        o.insert(QLatin1String(k), v);
    return o;
}

const TemplateBundle &bundle500()
{
    // The lambda runs on the first call only, and later callers get a reference to the same
    // bundle.
    static const TemplateBundle b = [] {
        TemplateBundle out;
        out.exported_at = isoTimeUtc(1797431833123);
        const QString sentence = QStringLiteral("Supine on a radiolucent table, bump under the ipsilateral hip; ");
        // The eight signature bytes make the data look like a PNG, but the rest is filler and not
        // a picture that could be decoded. The 20008 bytes become 26680 characters of base64.
        const QString png = QString::fromLatin1((QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(20000, 'x')).toBase64());
        for (int p = 0; p < 100; ++p) {
            BundleProcedure proc;
            proc.id = QStringLiteral("proc_%1").arg(p);
            proc.name = QStringLiteral("Procedure %1").arg(p);
            // The 100 procedures share eight specialties: numbers 0 to 3 get 13 procedures each
            // and 4 to 7 get 12.
            proc.subspecialty_id = QStringLiteral("spec_%1").arg(p % 8);
            proc.subspecialty_name = QStringLiteral("Specialty %1").arg(p % 8);
            proc.shared_content = object({{"overview", Json(sentence.repeated(4))}, {"indications", Json(sentence)}});
            // The same five surgeon ids return in every procedure, so the 500 cards belong to only
            // five people.
            for (int s = 0; s < 5; ++s) {
                BundleSurgeonCard card;
                card.surgeon_id = QStringLiteral("dr_%1").arg(s);
                card.surgeon_name = QStringLiteral("Surgeon %1").arg(s);
                Json pearls = Json::array();
                pearls.append(object({{"type", Json("pearl")}, {"text", Json(sentence)}}));
                pearls.append(object({{"type", Json("pitfall")}, {"text", Json(sentence.repeated(2))}}));
                card.override_ = object({{"setup", Json(sentence.repeated(3))},
                                         {"draping", Json(sentence.repeated(2))},
                                         {"music", Json("Jazz")},
                                         {"pearls", pearls},
                                         {"postop", object({{"DVT", Json("Aspirin 81 mg twice daily")}, {"PT", Json("Day 1")}})}});
                // Twelve steps a card, with steps 1, 5 and 9 marked critical as the number 1 and
                // the others as 0.
                for (int i = 0; i < 12; ++i)
                    card.steps.append(object({{"step_number", Json(i + 1)},
                                              {"step_text", Json(QStringLiteral("Step %1: ").arg(i + 1) + sentence)},
                                              {"is_critical", Json(i % 4 == 0 ? 1 : 0)}}));
                for (int i = 0; i < 6; ++i)
                    card.instruments.append(object({{"name", Json(QStringLiteral("Instrument %1").arg(i))}, {"category", Json("Basic")}}));
                for (int i = 0; i < 3; ++i)
                    card.implants.append(object({{"implant_name", Json(QStringLiteral("Implant %1").arg(i))},
                                                 {"size", Json(QString::number(i + 3))},
                                                 {"detail", Json("Cemented")}}));
                proc.surgeon_data.push_back(card);
            }
            TemplateMedia m;
            // Keys start at 1 and differ across the whole bundle, as each procedure has one
            // picture.
            m.export_key = p + 1;
            m.file_name = QStringLiteral("picture_%1.png").arg(p);
            m.context = QStringLiteral("procedure");
            m.data = png;
            proc.media.push_back(m);
            out.procedures.push_back(std::move(proc));
        }
        return out;
    }();
    return b;
}

void BM_Import500CardBundle(benchmark::State &state)
{
    // Sets the key, waits for it and encrypts once, so that the first-use cost stays out of the
    // timed import. The static keeps this to once per process.
    static bool keyed = [] {
        db::setVaultKey(QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d"));
        db::waitForVaultKey();
        db::encryptText(QStringLiteral("warm up"));
        return true;
    }();
    (void)keyed;
    // The text is made and parsed before the loop, so the timing covers the import of a ready
    // document.
    const Json doc = parseJson(bundleText(bundle500()));
    int n = 0;
    qint64 queued = 0;
    qint64 failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives each pass its own user, bench-0, bench-1 and so on, and with it an
        // empty vault.
        const QString user = QStringLiteral("bench-%1").arg(n++);
        db::initDB({db::kScopePersonal, {}, user});
        TemplatePorts ports;
        ports.appDataDir = dataDir().path();
        // Returning a user id makes the import run as signed in. The lambda holds its own copy of
        // the name.
        ports.userId = [user] { return std::optional<QString>(user); };
        // Counts the cloud writes and drops them, so no network time enters the result.
        ports.enqueue = [&queued](const QString &, const QString &, const QJsonObject &) { ++queued; };
        // Reports each upload as done at once. It captures nothing, so the coroutine does not
        // depend on the life of the lambda.
        ports.uploadMediaBytes = [](MediaUploadJob) -> QCoro::Task<bool> { co_return true; };
        ImportOptions options;
        options.awaitMedia = true;
        options.push = QStringLiteral("touched");
        state.ResumeTiming();
        const ImportResult r = test::runTask(importTemplates({doc}, options, ports));
        benchmark::DoNotOptimize(r.imported);
        // The result counts procedures, not cards, hence 100 and not 500. SkipWithError does not
        // leave the loop by itself, so the break is needed.
        if (r.imported + r.updated != 100) {
            state.SkipWithError("the import did not reach every procedure");
            break;
        }
        failed += r.errors.size();
        for (const QString &e : r.errors)
            qWarning("%s", qPrintable(e));
    }
    state.counters["cards"] = 500;
    // An average over the passes started; the lower bound of 1 avoids a division by zero.
    state.counters["queued_per_import"] = double(queued) / double(std::max(n, 1));
    // Procedures refused by the vault (a busy file under heavy load); they are logged.
    state.counters["refused"] = double(failed);
}
BENCHMARK(BM_Import500CardBundle)->Unit(benchmark::kMillisecond)->Iterations(3);

// Covers writing, parsing and reading back, with no vault involved. The byte counter is set anew
// on each pass and does not add up.
void BM_WriteAndRead500CardBundle(benchmark::State &state)
{
    for (auto _ : state) {
        const QByteArray text = bundleText(bundle500());
        const TemplateBundle back = readBundle(parseJson(text));
        benchmark::DoNotOptimize(back.procedures.size());
        state.counters["bytes"] = double(text.size());
    }
}
BENCHMARK(BM_WriteAndRead500CardBundle)->Unit(benchmark::kMillisecond);

// The peak memory of importing four picked bundle files of 40 MB each (one picture apiece), signed
// out: held all at once, as the files were once opened (arg 0), against read one at a time as the
// import reaches them (arg 1). The peak is the process's high-water mark, reset before the run.
QStringList bigBundleFiles()
{
    // Declared before the paths so that the folder exists when they are made and is removed only
    // at exit.
    static QTemporaryDir dir;
    static const QStringList paths = [] {
        QStringList out;
        // 30 MiB of filler plus the signature grows by a third in base64 to 41943052 characters,
        // which gives the 40 MB per file.
        const QString picture = QString::fromLatin1((QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(30 << 20, 'x')).toBase64());
        for (int f = 0; f < 4; ++f) {
            TemplateBundle b;
            BundleProcedure proc;
            proc.name = QStringLiteral("Large procedure %1").arg(f);
            TemplateMedia m;
            // The key can be 1 in every file because each file holds a single picture.
            m.export_key = 1;
            m.file_name = QStringLiteral("large_%1.png").arg(f);
            m.context = QStringLiteral("procedure");
            m.data = picture;
            proc.media.push_back(m);
            b.procedures.push_back(std::move(proc));
            QFile file(dir.filePath(QStringLiteral("large_%1.brcr").arg(f)));
            file.open(QIODevice::WriteOnly);
            file.write(bundleText(b));
            out << file.fileName();
        }
        return out;
    }();
    return paths;
}

void BM_ImportFourLargeFiles(benchmark::State &state)
{
    // The files are written before the loop, as making them needs a lot of memory itself.
    const QStringList paths = bigBundleFiles();
    const bool oneAtATime = state.range(0) == 1;
    int n = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The name holds both the argument and the pass, as in bench-large-1-0, so the two ways of
        // importing never share a vault.
        db::initDB({db::kScopePersonal, {}, QStringLiteral("bench-large-%1-%2").arg(state.range(0)).arg(n++)});
        TemplatePorts ports;
        ports.appDataDir = dataDir().path();
        ImportOptions options;
        options.awaitMedia = true;
        options.push = QStringLiteral("touched");
        // Reset last, after the vault is opened, so the peak starts from the memory in use just
        // before the import.
        resetPeakResident();
        state.ResumeTiming();
        ImportResult r;
        if (oneAtATime) {
            r = test::runTask(importTemplateFiles(paths, options, ports));
        } else {
            // All four parsed documents are in the list before the import begins. The list is then
            // moved, so this function does not keep a second hold on it.
            QList<Json> documents;
            for (const QString &p : paths)
                documents << readTemplateFile(p).document;
            r = test::runTask(importTemplates(std::move(documents), options, ports));
        }
        peak = std::max(peak, peakResidentMb());
        // Each file has one procedure and the vault is new, so all four must count as imported and
        // none as updated.
        if (r.imported != 4) {
            state.SkipWithError("the import did not reach every file");
            break;
        }
    }
    state.counters["peak_rss_mb"] = peak;
}
// Both arguments run in the same process, so without the reset the second could not show a lower
// peak than the first.
BENCHMARK(BM_ImportFourLargeFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
