// Cloud costs on a throw-away PostgreSQL cluster with bramblecrest-cloud on loopback: rows per
// second upserted through the cloud client in 1,000-row batches (the whole-list push), beside a
// direct INSERT … ON CONFLICT of the same rows over libpq on the same database, with the ratio;
// and realtime latency from a commit to the subscriber's change event.
#include "cloud/cloudFixture.h"
#include "sync/cloudClient.h"
#include "sync/cloudTables.h"

#include "core/config.h"
#include "support/testUtil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <map>
#include <vector>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// Times the same 1,000-row upsert over two routes into one table, then the delay from a committed
// update to the event a subscriber receives. All benchmarks share one static Cloud, which holds
// the signed-in client and a direct libpq connection, and each checks its error first. The upsert
// benchmarks take their rows from stepRows under different card ids, so neither touches the
// other's rows. RatioReporter collects the rates as runs are reported, and main prints the
// comparison once all of them are done.
constexpr int kBatch = 1000;
// The order matters to BM_UpsertDirectLibpq: placeholders and values both follow it, and the
// update list skips the first two names because they are the conflict key.
const QStringList kColumns = {"user_id", "id", "procedure_id", "surgeon_id", "step_number", "step_text",
                              "is_critical", "comment", "is_highlighted", "deleted", "updated_at"};

// The cluster, the server, one signed-in account and a superuser connection to the same database.
struct Cloud {
    CloudFixture *fixture = nullptr;
    TestAccount account;
    std::unique_ptr<CloudClient> client;
    // Owned here and closed in the destructor; it stays null when the fixture did not start.
    PGconn *db = nullptr;
    QString error;

    Cloud()
    {
        fixture = &CloudFixture::shared();
        if (!fixture->ok()) {
            error = fixture->error();
            return;
        }
        setConfigOverride(cfg::cloudUrl, fixture->baseUrl());
        account = fixture->createAccount(QStringLiteral("bench"));
        client = std::make_unique<CloudClient>(fixture->baseUrl(), QString::fromLatin1(fixture->anonKey()),
                                               CloudClient::Options{false, true, true});
        client->setSession(CloudSession::fromJson(account.session));
        db = PQconnectdb(fixture->dbUrl().toUtf8().constData());
        // PQconnectdb returns an object even when connecting fails, so the status has to be asked
        // for, and the failed object still needs PQfinish.
        if (PQstatus(db) != CONNECTION_OK)
            error = QString::fromUtf8(PQerrorMessage(db));
        else if (!client->session())
            error = QStringLiteral("no session for the bench account");
    }
    ~Cloud()
    {
        if (db)
            PQfinish(db);
    }
};

Cloud &cloud()
{
    // Built by the first benchmark that asks and shared by the rest, so the cluster and the
    // account are set up once.
    static Cloud c;
    return c;
}

// A card's step list as the push sends it: 1,000 rows of ordinary length.
QJsonArray stepRows(const QString &uid, const QString &card)
{
    // A card id is the procedure and the surgeon joined by two underscores: "bp1__bs1" gives "bp1"
    // and "bs1".
    const QString proc = card.section(QStringLiteral("__"), 0, 0);
    const QString surgeon = card.section(QStringLiteral("__"), 1, 1);
    QJsonArray rows;
    for (int i = 0; i < kBatch; ++i) {
        // The index is padded to four digits, as in "bp1__bs1__0042", which covers 0 to 999 and
        // makes the ids sort in step order.
        rows.append(withScopeKey({{"id", QStringLiteral("%1__%2").arg(card).arg(i, 4, 10, QLatin1Char('0'))},
                                  {"procedure_id", proc},
                                  {"surgeon_id", surgeon},
                                  {"step_number", (i + 1) * 1000},
                                  {"step_text", QStringLiteral("Incise the capsule along the medial border, protect the tendon, step %1").arg(i)},
                                  {"is_critical", i % 7 == 0 ? 1 : 0},
                                  {"comment", i % 3 == 0 ? QStringLiteral("Watch the vessels") : QString()},
                                  {"is_highlighted", 0},
                                  {"deleted", false},
                                  {"updated_at", cloudTimestamp(QDateTime::currentMSecsSinceEpoch())}},
                                 {}, uid));
    }
    return rows;
}

void BM_UpsertThroughCloudClient(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    // The rows are built once, outside the timed loop. The first batch inserts them and later ones
    // update the same 1,000 rows, so the table does not grow with the iteration count.
    const QJsonArray rows = stepRows(c.account.id, QStringLiteral("bp1__bs1"));
    RestQuery q(QStringLiteral("sync_procedure_steps"));
    q.onConflict({QStringLiteral("user_id"), QStringLiteral("id")});
    for (auto _ : state) {
        const CloudResponse r = runTask(c.client->rest("POST", q, rows, RestOptions{{QStringLiteral("resolution=merge-duplicates")}, false}));
        if (r.status != 201) {
            state.SkipWithError("upsert refused");
            return;
        }
    }
    // This produces the items_per_second counter that RatioReporter reads; without it the ratio
    // would not be printed.
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time makes the rate count the wait for the server, which this thread's CPU time would leave
// out.
BENCHMARK(BM_UpsertThroughCloudClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Arg 1: the table's triggers run (server time stamp and change feed), as on the cloud path;
// arg 0: they are switched off for this connection, to show what they cost.
void BM_UpsertDirectLibpq(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    // In the replica role PostgreSQL does not fire ordinary triggers. The setting belongs to this
    // connection alone, so the server's own connections keep theirs.
    PQclear(PQexec(c.db, state.range(0) ? "SET session_replication_role = origin" : "SET session_replication_role = replica"));
    // One statement of 1,000 rows, values as parameters, the same conflict target and columns.
    QStringList tuples, updates;
    // Numbers the placeholders across the whole statement: the first row takes $1 to $11, the
    // second $12 to $22. The 1,000 rows end at $11000, within the protocol's limit of 65,535
    // parameters.
    int n = 0;
    for (int i = 0; i < kBatch; ++i) {
        QStringList params;
        for (int k = 0; k < kColumns.size(); ++k)
            params << QStringLiteral("$%1").arg(++n);
        tuples << QLatin1Char('(') + params.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    for (const QString &col : kColumns.mid(2))
        updates << QStringLiteral("%1 = EXCLUDED.%1").arg(col);
    const QString sql = QStringLiteral("INSERT INTO public.sync_procedure_steps (%1) VALUES %2 ON CONFLICT (user_id, id) DO UPDATE SET %3")
                            .arg(kColumns.join(QLatin1Char(',')), tuples.join(QLatin1Char(',')), updates.join(QLatin1Char(',')));
    // A statement name can be prepared only once per connection, so the flag also spans the runs
    // with and without triggers.
    static bool prepared = false; // the function runs more than once while the iteration count is found
    if (!prepared) {
        PGresult *prep = PQprepare(c.db, "bench_upsert", sql.toUtf8().constData(), n, nullptr);
        prepared = PQresultStatus(prep) == PGRES_COMMAND_OK;
        PQclear(prep);
        if (!prepared) {
            state.SkipWithError(PQerrorMessage(c.db));
            return;
        }
    }
    std::vector<QByteArray> values;
    for (const QJsonValue &v : stepRows(c.account.id, QStringLiteral("bp2__bs1"))) {
        const QJsonObject row = v.toObject();
        for (const QString &col : kColumns) {
            const QJsonValue x = row.value(col);
            // Parameters travel as text, so booleans and numbers are spelled out. An empty string
            // still has a non-null pointer and reaches the table as '', not as NULL.
            values.push_back(x.isBool() ? QByteArray(x.toBool() ? "true" : "false")
                             : x.isDouble() ? QByteArray::number(x.toInteger())
                                            : x.toString().toUtf8());
        }
    }
    // These pointers lead into the byte arrays in values, so values must stay alive and unchanged
    // until the last execution.
    std::vector<const char *> params;
    for (const QByteArray &v : values)
        params.push_back(v.constData());
    for (auto _ : state) {
        PGresult *r = PQexecPrepared(c.db, "bench_upsert", n, params.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            state.SkipWithError(PQerrorMessage(c.db));
            return;
        }
    }
    // BM_RealtimeCommitToEvent updates over this same connection and needs the change feed's
    // triggers to fire.
    PQclear(PQexec(c.db, "SET session_replication_role = origin"));
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpsertDirectLibpq)->ArgName("triggers")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Commit (an UPDATE in its own transaction over libpq) to the change event on the owner's channel.
void BM_RealtimeCommitToEvent(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    const QString uid = c.account.id;
    // Puts the row "rt" in place, since the timed UPDATE raises an event only if it finds a row to
    // change.
    runTask(c.client->rest("POST", RestQuery(QStringLiteral("sync_procedures")).onConflict({QStringLiteral("user_id"), QStringLiteral("id")}),
                           withScopeKey({{"id", "rt"}, {"name", "Knee"}, {"deleted", false}}, {}, uid),
                           RestOptions{{QStringLiteral("resolution=merge-duplicates")}, false}));
    RealtimeTestClient rt;
    if (!rt.open(c.fixture->baseUrl(), c.fixture->anonKey())) {
        state.SkipWithError("realtime socket did not open");
        return;
    }
    const QJsonObject join{
        {"config", QJsonObject{{"postgres_changes", QJsonArray{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", "sync_procedures"},
                                                                          {"filter", "user_id=eq." + uid}}}}}},
        {"access_token", c.client->session()->access_token}};
    // The channel has to be joined before the first update, because a change committed earlier
    // would not reach this subscriber.
    if (rt.join(QStringLiteral("realtime:brcr-sync-") + uid, join).value("payload").toObject().value("status").toString() != "ok") {
        state.SkipWithError("join refused");
        return;
    }
    const QByteArray uidBytes = uid.toUtf8();
    // Passes over replies and other frames and accepts only a change to the row "rt". Each
    // iteration waits for its event before the next update, so the id is enough to pair them.
    auto isChange = [](const QJsonObject &fr) {
        const QJsonObject data = fr.value("payload").toObject().value("data").toObject();
        return fr.value("event").toString() == "postgres_changes" && data.value("record").toObject().value("id").toString() == "rt";
    };
    int i = 0;
    std::vector<double> latencies;
    for (auto _ : state) {
        // A new number each time, so every UPDATE really changes the name.
        const QByteArray name = QByteArray::number(++i);
        const char *params[] = {name.constData(), uidBytes.constData()};
        PGresult *r = PQexecParams(c.db, "UPDATE public.sync_procedures SET name = $1 WHERE user_id = $2 AND id = 'rt'", 2, nullptr, params,
                                   nullptr, nullptr, 0);
        // The clock starts when PQexecParams has returned, which for a single statement is after
        // its commit. The time of the UPDATE itself is left out.
        QElapsedTimer sinceCommit;
        sinceCommit.start();
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok || rt.waitFor(isChange, 5000).isEmpty()) {
            state.SkipWithError("no change event");
            return;
        }
        latencies.push_back(double(sinceCommit.nsecsElapsed()) / 1e9);
        // The library expects seconds here, while the counters below are converted to
        // microseconds.
        state.SetIterationTime(latencies.back());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2] * 1e6;
        // With 200 samples this is index 198. The integer division keeps the index below the size
        // for any non-empty list.
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
    }
}
BENCHMARK(BM_RealtimeCommitToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The console report, plus the rows-per-second ratio of the two upsert paths.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour is used only when stdout is a terminal, so output sent to a file carries no escape
    // codes.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const auto it = r.counters.find("items_per_second");
            // Runs that failed or set no item count are left out; a later run of the same name
            // replaces the earlier rate.
            if (it != r.counters.end() && !r.error_occurred)
                rates[r.benchmark_name()] = it->second.value;
        }
    }
    void printRatio() const
    {
        double cloudRate = 0, directRate = 0;
        for (const auto &[name, rate] : rates) {
            // rfind with position 0 tests for a prefix, which is needed because the library adds
            // suffixes for options such as the minimum time.
            if (name.rfind("BM_UpsertThroughCloudClient", 0) == 0)
                cloudRate = rate;
            if (name.rfind("BM_UpsertDirectLibpq/triggers:1", 0) == 0)
                directRate = rate;
        }
        // Both rates are needed, so a run filtered down to one upsert path prints no ratio. For
        // example, 100,000 rows/s direct against 50,000 through the client prints 2.00.
        if (cloudRate > 0 && directRate > 0)
            std::printf("\nUpsert, 1,000-row batches: through the cloud client %.0f rows/s, direct libpq (triggers on) %.0f rows/s, "
                        "direct / cloud = %.2f\n",
                        cloudRate, directRate, directRate / cloudRate);
    }

private:
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The rates are complete only after RunSpecifiedBenchmarks has returned.
    reporter.printRatio();
    CloudFixture::shared().stop();
    benchmark::Shutdown();
    return 0;
}
