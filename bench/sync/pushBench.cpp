// Pushing preference cards through the push writers to the stand-in (each card's step list, case cart
// and implants as whole-list pushes, with their removed-elsewhere checks and retiring) beside the same
// rows written over direct libpq, one multi-row upsert per list; outbox entries drained per second
// over a vault; and a first sign-in's backfill of whole cards drained from the outbox, row by row and
// in runs, over loopback and through a proxy that adds 25 ms each way (a 50 ms round trip). Starts
// its own throw-away PostgreSQL cluster and server.
#include "benchCloud.h"
#include "benchStats.h"
#include "delayProxy.h"
#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "db/outbox.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "store/outboxPort.h"
#include "support/testUtil.h"
#include "sync/cloudClient.h"
#include "sync/outboxDrain.h"
#include "sync/pushWriters.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <vector>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// 16 rows per card in all, so 500 cards make 8,000 rows.
constexpr int kSteps = 8, kInstruments = 6, kImplants = 2;

struct Cloud : bc::bench::BenchCloud {
    // Used by the direct libpq benchmark. It stays null when the base class failed to set up,
    // which the destructor allows for.
    PGconn *db = nullptr;

    Cloud() : BenchCloud(QStringLiteral("pushbench"))
    {
        if (!error.isEmpty())
            return;
        db = PQconnectdb(fixture->dbUrl().toUtf8().constData());
        // A failed connection still gives an object that holds the error text and must be
        // released, so it is kept for the destructor to finish.
        if (PQstatus(db) != CONNECTION_OK)
            error = QString::fromUtf8(PQerrorMessage(db));
    }
    ~Cloud()
    {
        if (db)
            PQfinish(db);
    }
    // The ports point at the shared client without owning it; that holds because the Cloud object
    // is static. Sync is on, the workspace is empty and no vault key is reported. BM_BackfillDrain
    // swaps in its own client.
    WriterPorts ports()
    {
        WriterPorts p;
        p.client = client.get();
        p.syncEnabled = [] { return true; };
        p.workspaceId = [] { return QString(); };
        p.hasVaultKey = [] { return false; };
        return p;
    }
};

Cloud &cloud()
{
    // Every benchmark here shares this one account and database, so each gives its procedure ids a
    // prefix of its own: bp, dp, dr or bf.
    static Cloud c;
    return c;
}

// The card number is part of the text, so no two cards have the same steps. Of the eight steps, 0,
// 3 and 6 carry a comment, and 0 and 4 are critical.
QJsonArray steps(int card)
{
    QJsonArray out;
    for (int i = 0; i < kSteps; ++i)
        out.append(QJsonObject{{"step_text", QStringLiteral("Incise along the medial border, protect the tendon, step %1 of card %2").arg(i).arg(card)},
                               {"comment", i % 3 == 0 ? "Watch the vessels" : ""},
                               {"is_critical", i % 4 == 0 ? 1 : 0},
                               {"is_highlighted", 0}});
    return out;
}

QJsonArray instruments()
{
    QJsonArray out;
    for (int i = 0; i < kInstruments; ++i)
        out.append(QJsonObject{{"name", QStringLiteral("Retractor %1").arg(i)}, {"category", "Retractors"}, {"vendor", "Acme"},
                               {"notes", ""}, {"sort_order", i}});
    return out;
}

// The sizes are "4" and "5", sent as text; the direct libpq benchmark writes the same values.
QJsonArray implants()
{
    QJsonArray out;
    for (int i = 0; i < kImplants; ++i)
        out.append(QJsonObject{{"implant_name", "Locking plate"}, {"size", QString::number(4 + i)}, {"detail", "titanium"}, {"sort_order", i}});
    return out;
}

// Arg: cards. Each card is three whole-list pushes.
void BM_PushCardsThroughWriters(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    PushWriters writers(c.ports());
    const int cards = int(state.range(0));
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < cards; ++i) {
            // The round keeps the iterations of one run apart: card 7 of round 1 is "bp1-7", in
            // round 2 "bp2-7".
            const QString proc = QStringLiteral("bp%1-%2").arg(round).arg(i);
            // runTask returns only when the push has finished, so the three lists of a card and
            // the cards themselves go strictly one after another, as the direct libpq version also
            // does.
            runTask(writers.pushSteps(proc, "bs1", steps(i)));
            runTask(writers.pushInstruments(proc, "bs1", instruments()));
            runTask(writers.pushImplants(proc, "bs1", implants()));
        }
    }
    state.SetItemsProcessed(state.iterations() * cards);
    // Rows per iteration: 500 cards give 500 * 16 = 8,000.
    state.counters["rows"] = double(cards) * (kSteps + kInstruments + kImplants);
}
BENCHMARK(BM_PushCardsThroughWriters)->ArgName("cards")->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same rows, one INSERT … ON CONFLICT per list over libpq.
void BM_PushCardsDirectLibpq(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    const int cards = int(state.range(0));
    const QString uid = c.account.id;
    int round = 0;
    // Sends one statement with all values as text, leaving the parameter types to the server. The
    // pointers refer into values, so that vector must stay unchanged until PQexecParams returns.
    auto run = [&](const QString &sql, const std::vector<QByteArray> &values) {
        std::vector<const char *> params;
        for (const QByteArray &v : values)
            params.push_back(v.constData());
        PGresult *r = PQexecParams(c.db, sql.toUtf8().constData(), int(params.size()), nullptr, params.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    };
    // Builds one statement for a whole list. Placeholder numbers run on across the rows: eight
    // steps of 11 columns use $1 to $88. Each row must list its values in the order of cols, since
    // nothing else ties a value to its column.
    auto upsert = [&](const QString &table, const QStringList &cols, const std::vector<std::vector<QByteArray>> &rows) {
        QStringList tuples, updates;
        std::vector<QByteArray> values;
        int n = 0;
        for (const auto &row : rows) {
            QStringList ps;
            for (const QByteArray &v : row) {
                ps << QStringLiteral("$%1").arg(++n);
                values.push_back(v);
            }
            tuples << "(" + ps.join(',') + ")";
        }
        // Skips the first two columns, user_id and id, which form the conflict key. They must
        // therefore come first in every column list.
        for (const QString &col : cols.mid(2))
            updates << QStringLiteral("%1 = EXCLUDED.%1").arg(col);
        return run(QStringLiteral("INSERT INTO public.%1 (%2) VALUES %3 ON CONFLICT (user_id, id) DO UPDATE SET %4")
                       .arg(table, cols.join(','), tuples.join(','), updates.join(',')),
                   values);
    };
    for (auto _ : state) {
        ++round;
        // One timestamp serves every row of the round.
        const QByteArray now = cloudTimestamp(QDateTime::currentMSecsSinceEpoch()).toUtf8();
        for (int i = 0; i < cards; ++i) {
            const QString card = QStringLiteral("dp%1-%2__bs1").arg(round).arg(i);
            // The part before the first "__" is the procedure: "dp1-7__bs1" gives "dp1-7". Row ids
            // add the position to the whole string, as in "dp1-7__bs1__0".
            const QByteArray proc = card.section("__", 0, 0).toUtf8();
            std::vector<std::vector<QByteArray>> s, in, im;
            for (int k = 0; k < kSteps; ++k) {
                const QJsonObject st = steps(i)[k].toObject();
                // The values follow the column list given to upsert below. Step numbers run from
                // 1024 for the first step to 8192 for the eighth.
                s.push_back({uid.toUtf8(), (card + "__" + QString::number(k)).toUtf8(), proc, "bs1", QByteArray::number((k + 1) * 1024),
                             st.value("step_text").toString().toUtf8(), QByteArray::number(st.value("is_critical").toInt()),
                             st.value("comment").toString().toUtf8(), "0", "false", now});
            }
            for (int k = 0; k < kInstruments; ++k)
                in.push_back({uid.toUtf8(), (card + "__" + QString::number(k)).toUtf8(), proc, "bs1", QStringLiteral("Retractor %1").arg(k).toUtf8(),
                              "Retractors", "Acme", "", QByteArray::number(k), "false", now});
            for (int k = 0; k < kImplants; ++k)
                im.push_back({uid.toUtf8(), (card + "__" + QString::number(k)).toUtf8(), proc, "bs1", "Locking plate",
                              QByteArray::number(4 + k), "titanium", QByteArray::number(k), "false", now});
            // A failed list stops the chain, so the connection's error message below still belongs
            // to that list. There is no surrounding transaction: each statement commits on its
            // own.
            const bool ok =
                upsert("sync_procedure_steps", {"user_id", "id", "procedure_id", "surgeon_id", "step_number", "step_text", "is_critical", "comment", "is_highlighted", "deleted", "updated_at"}, s) &&
                upsert("sync_instruments", {"user_id", "id", "procedure_id", "surgeon_id", "name", "category", "vendor", "notes", "sort_order", "deleted", "updated_at"}, in) &&
                upsert("sync_implants", {"user_id", "id", "procedure_id", "surgeon_id", "implant_name", "size", "detail", "sort_order", "deleted", "updated_at"}, im);
            if (!ok) {
                state.SkipWithError(PQerrorMessage(c.db));
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * cards);
}
BENCHMARK(BM_PushCardsDirectLibpq)->ArgName("cards")->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Arg: entries queued (procedure pushes), drained by passes over the personal vault.
void BM_OutboxDrainRate(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    // The outbox lives in the vault, so the vault must be open before entries are stored.
    db::initDB({db::kScopePersonal, {}, c.account.id});
    auto writers = std::make_shared<PushWriters>(c.ports());
    DrainPorts ports;
    ports.syncEnabled = [] { return true; };
    ports.accountId = [&c] { return c.account.id; };
    // The callbacks share ownership of the writers, so these live as long as the drain can call
    // them.
    ports.hasWriter = [writers](const QString &e, const QString &o) { return writers->hasWriter(e, o); };
    // The arguments are taken by value because a coroutine can outlast the call that started it;
    // references could dangle once it suspends.
    ports.write = [writers](QString e, QString o, QJsonObject p) -> QCoro::Task<void> {
        QCoro::Task<void> writing = writers->dispatch(e, o, p);
        co_await writing;
    };
    auto drain = OutboxDrain::create(ports);
    const int entries = int(state.range(0));
    int round = 0;
    for (auto _ : state) {
        // Filling the queue is left out of the time; only the draining is measured.
        state.PauseTiming();
        ++round;
        for (int i = 0; i < entries; ++i)
            store::storeOutboxEntry("procedures", "push",
                                    {{"userId", c.account.id},
                                     {"row", QJsonObject{{"id", QStringLiteral("dr%1-%2").arg(round).arg(i)}, {"name", "Knee arthroscopy"}}}});
        state.ResumeTiming();
        // One pass need not empty the queue, so passes repeat until nothing is pending.
        while (db::getOutboxPendingCount() > 0)
            runTask(drain->runOutboxTick());
    }
    state.SetItemsProcessed(state.iterations() * entries);
    db::closeAllVaults();
}
BENCHMARK(BM_OutboxDrainRate)->ArgName("entries")->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: cards; link (0 loopback, 1 a 50 ms round trip); runs (0 every row alone, 1 runs of rows
// together); import (0 the backfill's insert-only entries, 1 an import's pushes). The entries of each
// card (procedure, card fields, steps, case cart, implants, queued card by card as the backfill plan and
// an import do) drained from the outbox by passes; the longest gap of a 1 ms timer on the GUI thread
// meanwhile.
void BM_BackfillDrain(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    const int cards = int(state.range(0));
    const bool link = state.range(1) != 0;
    const bool runs = state.range(2) != 0;
    const bool import = state.range(3) != 0;
    // Both the entries and the choice of writer go by this operation name, so it decides which
    // path of the writers is measured.
    const char *op = import ? "push" : "insertMissing";
    // Declared before the client, so it is destroyed after it and the client never outlives the
    // link it talks through.
    std::unique_ptr<bc::bench::DelayProxy> proxy;
    if (link)
        proxy = std::make_unique<bc::bench::DelayProxy>(c.fixture->baseUrl(), 25);
    // The client reaches only the configured cloud: the proxy is that cloud for this run.
    setConfigOverride(cfg::cloudUrl, link ? proxy->url() : c.fixture->baseUrl());
    CloudClient client(link ? proxy->url() : c.fixture->baseUrl(), QString::fromLatin1(c.fixture->anonKey()),
                       CloudClient::Options{false, true, true});
    // This client is new and has no session yet; it takes over the one of the account already
    // signed in.
    client.setSession(CloudSession::fromJson(c.account.session));
    db::initDB({db::kScopePersonal, {}, c.account.id});
    WriterPorts wp = c.ports();
    // The writers must use the client made here, as the shared one does not go through the proxy.
    wp.client = &client;
    auto writers = std::make_shared<PushWriters>(wp);
    int singles = 0, runCount = 0;
    DrainPorts ports;
    ports.syncEnabled = [] { return true; };
    ports.accountId = [&c] { return c.account.id; };
    ports.hasWriter = [writers](const QString &e, const QString &o) { return writers->hasWriter(e, o); };
    // Counts each entry written alone, so the result shows how the drain split its work between
    // single writes and runs.
    ports.write = [writers, &singles](QString e, QString o, QJsonObject p) -> QCoro::Task<void> {
        ++singles;
        QCoro::Task<void> writing = writers->dispatch(e, o, p);
        co_await writing;
    };
    // The run callbacks are set only when runs are asked for; otherwise the drain is given nothing
    // but the single write.
    if (runs) {
        ports.canWriteMany = [writers](const QString &e, const QString &o) { return writers->canWriteMany(e, o); };
        ports.writeMany = [writers, &runCount](QString e, QString o, QList<QJsonObject> p) -> QCoro::Task<std::vector<std::optional<bc::Error>>> {
            // Counts calls, not rows: a run of many entries adds one.
            ++runCount;
            QCoro::Task<std::vector<std::optional<bc::Error>>> writing = writers->dispatchMany(e, o, p);
            co_return co_await writing;
        };
    }
    auto drain = OutboxDrain::create(ports);
    // Static, so it keeps counting across the argument sets. The id holds link and import but not
    // runs, so without this the first two sets would use the same ids, and insert-only entries
    // would meet rows that already exist.
    static int round = 0;
    qint64 longest = 0;
    // Processor time of this thread between two ticks. The wall-clock gap also grows when the
    // system runs something else; this figure grows only with work done here.
    double longestCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        // All entries are queued in one transaction: five per card, so 25,000 for 5,000 cards.
        db::withTransaction(db::getActiveDb(), [&] {
            // The backfill queues card by card; an import queues table by table, as its push does.
            const int tables = 5;
            // An import makes five passes over the cards and queues one table in each; a backfill
            // makes one pass and queues all five tables per card. Either way 500 cards give 2,500
            // entries, only in a different order.
            for (int pass = 0; pass < (import ? tables : 1); ++pass)
            for (int i = 0; i < cards; ++i) {
                const QString proc = QStringLiteral("bf%1-%2-%3-%4").arg(round).arg(link).arg(import).arg(i);
                const QJsonObject card{{"userId", c.account.id}, {"procedureId", proc}, {"surgeonId", "bs1"}};
                // Works on a copy of the common fields, so one entry's list does not end up in the
                // next entry.
                auto with = [&](const char *key, const QJsonValue &v) {
                    QJsonObject p = card;
                    p.insert(QLatin1String(key), v);
                    return p;
                };
                // True for every table in a backfill, and in an import only for the table whose
                // turn this pass is.
                auto table = [&](int t) { return !import || pass == t; };
                if (table(0))
                    store::storeOutboxEntry("procedures", op,
                                            {{"userId", c.account.id}, {"row", QJsonObject{{"id", proc}, {"name", "Knee"}, {"subspecialty_id", "bfs"}}}});
                if (table(1))
                    store::storeOutboxEntry("implants", op, with("implants", implants()));
                if (table(2))
                    store::storeOutboxEntry("instruments", op, with("instruments", instruments()));
                if (table(3))
                    store::storeOutboxEntry("procedure_steps", op, with("steps", steps(i)));
                if (table(4))
                    store::storeOutboxEntry("procedure_overrides", op,
                                            with("fields", QJsonObject{{"setup", QStringLiteral("Supine, arm table, tourniquet %1").arg(i)}}));
            }
        });
        state.ResumeTiming();
        QElapsedTimer gap;
        gap.start();
        double cpuAt = bc::bench::threadCpuMs();
        // Declared after gap and cpuAt, which its handler uses by reference, so it is destroyed
        // before them.
        QTimer ticker;
        ticker.setInterval(1);
        // A tick can only run when the thread is back in its event loop. Work that holds the
        // thread for 40 ms therefore shows up as a gap of at least 40 ms.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, gap.restart());
            const double now = bc::bench::threadCpuMs();
            longestCpu = std::max(longestCpu, now - cpuAt);
            cpuAt = now;
        });
        ticker.start();
        // The count before each pass is compared with the count after it. If a pass leaves it
        // unchanged, the benchmark stops with an error instead of looping forever.
        int left = db::getOutboxPendingCount();
        while (left > 0) {
            runTask(drain->runOutboxTick());
            const int now = db::getOutboxPendingCount();
            if (now == left) {
                state.SkipWithError("a pass sent nothing");
                return;
            }
            left = now;
        }
        ticker.stop();
    }
    state.counters["cards"] = cards;
    state.counters["rtt_ms"] = link ? 50 : 0;
    state.counters["row_writes"] = singles;
    // With runs off this stays 0 and row_writes holds every call.
    state.counters["run_writes"] = runCount;
    state.counters["longest_gui_gap_ms"] = double(longest);
    state.counters["longest_gui_work_ms"] = longestCpu;
    db::closeAllVaults();
    // The override still names the proxy when one was used, and the proxy ends with this function,
    // so the direct address is put back for later benchmarks.
    setConfigOverride(cfg::cloudUrl, c.fixture->baseUrl());
}
// Each set follows the order of the names, which is also the order in which range(0) to range(3)
// are read. The 5,000-card sets use runs only, and single rows over the slow link are limited to
// 100 cards.
BENCHMARK(BM_BackfillDrain)
    ->ArgNames({"cards", "link", "runs", "import"})
    ->Args({500, 0, 0, 0})
    ->Args({500, 0, 1, 0})
    ->Args({5000, 0, 1, 0})
    ->Args({100, 1, 0, 0})
    ->Args({500, 1, 1, 0})
    ->Args({5000, 1, 1, 0})
    ->Args({500, 0, 0, 1})
    ->Args({500, 0, 1, 1})
    ->Args({100, 1, 0, 1})
    ->Args({100, 1, 1, 1})
    ->Args({500, 1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
