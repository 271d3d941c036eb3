// Search Everywhere on a large vault.
// - Keystroke: one global search per typed prefix over an in-memory corpus of 20,000 cards (2,000
//   procedures x 10 surgeons; setup, draping, operative note, x-ray notes, post-op plan, pearls,
//   20 steps, implants and instruments each), on the calling thread: the work the query worker does
//   for one keystroke. Counters: p50 and p99 ms.
// - Search Everywhere keystroke: the same keystrokes through the store's runGlobalSearch with the
//   corpus attached, as the window runs them: the GUI thread's time to start each run and to store
//   its answer, and the time until the answer has landed in the store.
// - Corpus build: the sweeps of a 5,000-card vault file read and prepared, as the worker does when a
//   vault opens (its own read-only connection).
#include "support/storePorts.h"
#include "benchStats.h"
#include "db/vault.h"
#include "store/cardVaultSeed.h"
#include "vaultBenchMain.h"

#include "catalogue/globalSearch.h"
#include "catalogue/searchCorpus.h"
#include "db/vault.h"
#include "store/services.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTemporaryDir>
#include <algorithm>
#include <random>
#include <thread>
#include <QFile>
#include <malloc.h>

using namespace bc;
using namespace bc::catalogue;

namespace {

const QStringList &vocabulary()
{
    static const QStringList words = [] {
        QStringList w = QStringLiteral(
            "medial lateral parapatellar arthrotomy tourniquet femoral tibial patella capsule retractor drill guide "
            "cement implant trial component alignment rod saw cut resection balance gap flexion extension ligament "
            "release osteophyte tendon quadriceps suture closure drain dressing irrigation fluoroscopy bump table "
            "supine lateral prone beach chair arm holder antibiotic anesthesia block spinal general screw plate nail "
            "reduction clamp k-wire pin sleeve reamer broach stem head liner cup acetabular shell augment insert "
            "polyethylene tray keel lug posterior anterior distal proximal valgus varus rotation sizing")
                            .split(QLatin1Char(' '));
        std::mt19937 rng(7);
        const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
        for (int i = 0; i < 3000; ++i) { // rarer words: names, brands, jargon
            QString x;
            const int len = 4 + int(rng() % 7);
            for (int k = 0; k < len; ++k)
                x += letters[int(rng() % 26)];
            w << x;
        }
        return w;
    }();
    return words;
}

QString sentence(std::mt19937 &rng, int words)
{
    const QStringList &v = vocabulary();
    QStringList out;
    for (int i = 0; i < words; ++i) {
        // Common surgical words three times out of four.
        const int common = 110;
        out << v[int(rng() % 4 == 0 ? rng() % v.size() : rng() % common)];
    }
    return out.join(QLatin1Char(' '));
}

GlobalSearchCorpus largeCorpus(int procedures, int surgeons)
{
    std::mt19937 rng(42);
    GlobalSearchCorpus c;
    std::vector<store::Rec<db::Procedure>> procs;
    std::vector<store::Rec<db::Surgeon>> docs;
    for (int s = 0; s < surgeons; ++s) {
        db::Surgeon d;
        d.id = QStringLiteral("dr_%1").arg(s);
        d.name = QStringLiteral("Surgeon %1 %2").arg(s).arg(sentence(rng, 1));
        docs.push_back(store::makeRec(d));
    }
    for (int p = 0; p < procedures; ++p) {
        db::Procedure proc;
        proc.id = QStringLiteral("proc_%1").arg(p);
        proc.name = QStringLiteral("Procedure %1 %2").arg(p).arg(sentence(rng, 3));
        proc.subspecialty_id = QStringLiteral("knee");
        procs.push_back(store::makeRec(proc));
        db::SharedContent shared;
        shared.procedure_id = proc.id;
        shared.overview = QStringLiteral("<p>") + sentence(rng, 60) + QStringLiteral("</p>");
        shared.indications = sentence(rng, 20);
        c.shared.push_back(shared);
        for (int s = 0; s < surgeons; ++s) {
            const QString sid = docs[size_t(s)]->id;
            db::ProcedureOverride card;
            card.procedure_id = proc.id;
            card.surgeon_id = sid;
            card.setup = QStringLiteral("<p>") + sentence(rng, 30) + QStringLiteral("</p>");
            card.draping = sentence(rng, 15);
            card.operative_note = QStringLiteral("<p>") + sentence(rng, 120) + QStringLiteral("</p>");
            card.xray_intraop_notes = sentence(rng, 15);
            card.postop = QJsonObject{{"dvt", sentence(rng, 6)}, {"wound", sentence(rng, 6)}, {"rehab", sentence(rng, 12)}};
            for (int k = 0; k < 5; ++k)
                card.pearls.append(QJsonObject{{"type", k % 2 ? "pitfall" : "pearl"}, {"text", sentence(rng, 14)}});
            c.overrides.push_back(card);
            for (int k = 0; k < 20; ++k) {
                db::ProcedureStep step;
                step.procedure_id = proc.id;
                step.surgeon_id = sid;
                step.step_number = k + 1;
                step.step_text = sentence(rng, 12);
                c.steps.push_back(step);
            }
            for (int k = 0; k < 4; ++k) {
                db::Implant i;
                i.id = qint64(c.implants.size() + 1);
                i.procedure_id = proc.id;
                i.surgeon_id = sid;
                i.implant_name = sentence(rng, 3);
                i.size = QStringLiteral("%1").arg(k + 1);
                c.implants.push_back(i);
            }
            for (int k = 0; k < 8; ++k) {
                db::CardInstrument i;
                i.procedure_id = proc.id;
                i.surgeon_id = sid;
                i.instrument_id = k + 1;
                i.name = sentence(rng, 2);
                i.category = sentence(rng, 1);
                c.instruments.push_back(i);
            }
        }
    }
    c.procedures = store::makeList(std::move(procs));
    c.surgeons = store::makeList(std::move(docs));
    c.subspecialties = store::makeList(std::vector<store::Rec<db::Subspecialty>>{
        store::makeRec(db::Subspecialty{QStringLiteral("knee"), QStringLiteral("Knee"), 0, {}})});
    return c;
}

using bc::bench::percentile;

const GlobalSearchCorpus &benchCorpus()
{
    static const GlobalSearchCorpus corpus = largeCorpus(2000, 10);
    return corpus;
}

const std::shared_ptr<SearchIndex> &benchIndex()
{
    static const std::shared_ptr<SearchIndex> index = SearchIndex::build(benchCorpus());
    return index;
}

const QStringList &keystrokes()
{
    static const QStringList keys = [] {
        QStringList out;
        for (const QString &typed : {QStringLiteral("medial parapatellar arthrotomy"), QStringLiteral("tka cement"),
                                    QStringLiteral("procedure 1234"), QStringLiteral("xqzv")})
            for (int n = 1; n <= typed.size(); ++n)
                if (!typed.left(n).endsWith(QLatin1Char(' ')))
                    out << typed.left(n);
        return out;
    }();
    return keys;
}

void BM_GlobalSearchKeystroke(benchmark::State &state)
{
    const GlobalSearchCorpus &corpus = benchCorpus();
    const std::shared_ptr<SearchIndex> &index = benchIndex();
    const QStringList &keys = keystrokes();
    SearchListCache cache;
    std::vector<double> ms, shortMs, longMs, noHitMs;
    size_t hits = 0;
    int k = 0;
    for (auto _ : state) {
        const QString &query = keys[k++ % keys.size()];
        QElapsedTimer t;
        t.start();
        const GlobalSearchResults r = index->search(query, corpus, &cache);
        const double took = double(t.nsecsElapsed()) / 1e6;
        ms.push_back(took);
        (query.size() <= 2 ? shortMs : longMs).push_back(took);
        if (r.procedures.empty())
            noHitMs.push_back(took);
        hits += r.procedures.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    // One or two letters typed (tens of thousands of hits) against three or more, and queries with no hit.
    state.counters["p99_1to2_ms"] = percentile(shortMs, 0.99);
    state.counters["p99_3plus_ms"] = percentile(longMs, 0.99);
    state.counters["p50_3plus_ms"] = percentile(longMs, 0.50);
    state.counters["p99_nohit_ms"] = noHitMs.empty() ? 0.0 : percentile(noHitMs, 0.99);
    state.counters["hits_per_query"] = double(hits) / double(ms.size());
}
BENCHMARK(BM_GlobalSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(300);

// One keystroke of Search Everywhere as the window runs it: runGlobalSearch on the GUI thread, the
// query on the corpus's worker, the answer stored from the event loop. Each keystroke waits for its
// answer before the next one is typed.
void BM_SearchEverywhereKeystroke(benchmark::State &state)
{
    db::initDB({db::kScopePersonal, {}, {}});
    const GlobalSearchCorpus &corpus = benchCorpus();
    store::StoreState initial;
    initial.procedures = corpus.procedures;
    initial.surgeons = corpus.surgeons;
    initial.subspecialties = corpus.subspecialties;
    store::StoreServices services(bc::test::testStorePorts(), initial);
    SearchActions search(services);
    SearchCorpus searchCorpus(services, search);
    searchCorpus.waitForWorker();
    // The benchmark's corpus in place of the (empty) vault's; a copy, as the worker's snapshots are.
    searchCorpus.adopt(std::make_shared<SearchIndex>(*benchIndex()));
    QCoreApplication::processEvents();
    const QStringList &keys = keystrokes();
    std::vector<double> startMs, landMs, answerMs;
    int k = 0;
    for (auto _ : state) {
        const QString &query = keys[k++ % keys.size()];
        QElapsedTimer t;
        t.start();
        search.runGlobalSearch(query);
        startMs.push_back(double(t.nsecsElapsed()) / 1e6);
        // The event loop until the answer is stored; the turn that stores it is the landing.
        for (;;) {
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents();
            if (!store::sliceOf<SearchState>(services.state())->globalSearchLoading) {
                landMs.push_back(double(turn.nsecsElapsed()) / 1e6);
                break;
            }
            QThread::usleep(50);
        }
        answerMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::vector<double> gui = startMs;
    gui.insert(gui.end(), landMs.begin(), landMs.end());
    state.counters["gui_start_p50_ms"] = percentile(startMs, 0.50);
    state.counters["gui_start_p99_ms"] = percentile(startMs, 0.99);
    state.counters["gui_land_p50_ms"] = percentile(landMs, 0.50);
    state.counters["gui_land_p99_ms"] = percentile(landMs, 0.99);
    state.counters["gui_max_ms"] = *std::max_element(gui.begin(), gui.end());
    state.counters["answer_p50_ms"] = percentile(answerMs, 0.50);
    state.counters["answer_p99_ms"] = percentile(answerMs, 0.99);
}
BENCHMARK(BM_SearchEverywhereKeystroke)->Unit(benchmark::kMillisecond)->Iterations(300);

// One query again and again: a word that no text holds, and a word that a few thousand texts hold.
void BM_GlobalSearchOneQuery(benchmark::State &state)
{
    const GlobalSearchCorpus &corpus = benchCorpus();
    const std::shared_ptr<SearchIndex> &index = benchIndex();
    const QString query = state.range(0) == 0 ? QStringLiteral("xqzv") : QStringLiteral("tourniquet");
    size_t hits = 0;
    for (auto _ : state) {
        const GlobalSearchResults r = index->search(query, corpus);
        hits = r.procedures.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["hits"] = double(hits);
}
BENCHMARK(BM_GlobalSearchOneQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// The vault of the 5,000-card seed, seeded once.
void openSeededVault()
{
    db::initDB({db::kScopePersonal, {}, {}});
    static bool seeded = false;
    if (!seeded) {
        bench::seedCardVault();
        seeded = true;
    }
}

void BM_BuildCorpusFromVault(benchmark::State &state)
{
    openSeededVault();
    const QString path = db::getActiveDb().path();
    for (auto _ : state) {
        // As the worker does: its own read-only connection to the vault file.
        db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
        std::shared_ptr<SearchIndex> index = SearchCorpus::readIndex();
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_BuildCorpusFromVault)->Unit(benchmark::kMillisecond)->Iterations(3);

// The memory of the corpus of a 5,000-card vault with 50 steps per card, filled on a worker thread
// as the program does: the resident size at its peak during the fill (above the start), once filled
// with the corpus held, and the heap the corpus holds (in all and per card).
long statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    return 0;
}

void BM_CorpusMemory(benchmark::State &state)
{
    openSeededVault();
    const QString path = db::getActiveDb().path();
    double peakMb = 0, heldMb = 0, heapMb = 0;
    for (auto _ : state) {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5"); // the peak starts again from here
        clear.close();
        const long startKb = statusKb("VmRSS:");
        std::shared_ptr<SearchIndex> index;
        std::thread worker([&] {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            index = SearchCorpus::readIndex();
        });
        worker.join();
        peakMb = double(statusKb("VmHWM:") - startKb) / 1024.0;
        heldMb = double(statusKb("VmRSS:") - startKb) / 1024.0;
        benchmark::DoNotOptimize(index);
        index.reset();
        malloc_trim(0);
        // The heap the corpus holds, read on this thread (the allocator's counts cover its arena only).
        const size_t heapBefore = mallinfo2().uordblks;
        {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            index = SearchCorpus::readIndex();
        }
        heapMb = double(mallinfo2().uordblks - heapBefore) / 1e6;
        index.reset();
        malloc_trim(0);
    }
    state.counters["fill_peak_mb"] = peakMb;
    state.counters["held_rss_mb"] = heldMb;
    state.counters["corpus_heap_mb"] = heapMb;
    state.counters["heap_per_card_kb"] = heapMb * 1000.0 / double(bench::kProcedures * bench::kSurgeons);
}
BENCHMARK(BM_CorpusMemory)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    return bc::bench::runVaultBenchmarks(argc, argv, dir.path());
}
