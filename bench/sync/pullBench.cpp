// Pulling 5,000 preference cards (steps, case cart, implants, with their procedures) from the stand-in
// into an empty vault with field encryption on, beside the same rows read over direct libpq; and the
// longest gap of a 1 ms timer on the GUI thread while the pull runs (the pull applies its rows there,
// in short batches; pages are parsed on workers), beside the longest gap of the same timer when idle.
// Starts its own throw-away PostgreSQL cluster and server.
#include "benchCloud.h"
#include "delayProxy.h"
#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "support/testUtil.h"
#include "sync/cloudClient.h"
#include "sync/pullEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

constexpr int kCards = 5000, kSteps = 8, kInstruments = 6, kImplants = 2;

struct Cloud : bc::bench::BenchCloud {

    Cloud() : BenchCloud(QStringLiteral("pullbench"))
    {
        if (!error.isEmpty())
            return;
        const QString u = account.id;
        error = runSql(fixture->dbUrl(),
                       QStringLiteral(
                           "INSERT INTO sync_subspecialties (user_id, id, name, sort_order) VALUES ('%1', 'pbs', 'Bench', 0);"
                           "INSERT INTO sync_surgeons (user_id, id, name, role) VALUES ('%1', 'bs1', 'Dr Bench', 'surgeon');"
                           "INSERT INTO sync_procedures (user_id, id, subspecialty_id, name, cpt_codes, sort_order) "
                           "  SELECT '%1', 'pb' || g, 'pbs', 'Procedure ' || g, '[]', g FROM generate_series(1, %2) g;"
                           "INSERT INTO sync_procedure_steps (user_id, id, procedure_id, surgeon_id, step_number, step_text, is_critical, comment, is_highlighted) "
                           "  SELECT '%1', 'pb' || g || '__bs1__' || k, 'pb' || g, 'bs1', k * 1024, "
                           "  'Incise along the medial border, protect the tendon, step ' || k || ' of card ' || g, (k %% 4 = 0)::int, "
                           "  CASE WHEN k %% 3 = 0 THEN 'Watch the vessels' ELSE '' END, 0 FROM generate_series(1, %2) g, generate_series(1, %3) k;"
                           "INSERT INTO sync_instruments (user_id, id, procedure_id, surgeon_id, name, category, vendor, notes, sort_order) "
                           "  SELECT '%1', 'pb' || g || '__bs1__' || k, 'pb' || g, 'bs1', 'Retractor ' || k, 'Retractors', 'Acme', '', k "
                           "  FROM generate_series(1, %2) g, generate_series(1, %4) k;"
                           "INSERT INTO sync_implants (user_id, id, procedure_id, surgeon_id, implant_name, size, detail, sort_order) "
                           "  SELECT '%1', 'pb' || g || '__bs1__' || k, 'pb' || g, 'bs1', 'Locking plate', (4 + k)::text, 'titanium', k "
                           "  FROM generate_series(1, %2) g, generate_series(1, %5) k;")
                           .arg(u)
                           .arg(kCards)
                           .arg(kSteps)
                           .arg(kInstruments)
                           .arg(kImplants)
                           .replace(QStringLiteral("%%"), QStringLiteral("%")));
    }
};

Cloud &cloud()
{
    static Cloud c;
    return c;
}

// A full pull of the 5,000 cards into a fresh vault. Arg: 0 over loopback, 1 through a proxy that
// adds 25 ms each way (a 50 ms round trip).
void BM_PullCardsThroughStandIn(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    const bool link = state.range(0) != 0;
    std::unique_ptr<bc::bench::DelayProxy> proxy;
    if (link)
        proxy = std::make_unique<bc::bench::DelayProxy>(c.fixture->baseUrl(), 25);
    // The client reaches only the configured cloud: the proxy is that cloud for this run.
    setConfigOverride(cfg::cloudUrl, link ? proxy->url() : c.fixture->baseUrl());
    CloudClient client(link ? proxy->url() : c.fixture->baseUrl(), QString::fromLatin1(c.fixture->anonKey()),
                       CloudClient::Options{false, true, true});
    client.setSession(CloudSession::fromJson(c.account.session));
    // A data folder of its own: every run pulls into an empty vault.
    QTemporaryDir runDir;
    setConfigOverride(cfg::dataDir, runDir.path());
    db::initDB({db::kScopePersonal, {}, c.account.id});
    db::setVaultKey(c.account.id);
    db::waitForVaultKey();
    runTask(db::vaultKeyReady());
    PullPorts ports;
    ports.client = &client;
    ports.syncEnabled = [] { return true; };
    ports.workspaceId = [] { return QString(); };
    auto engine = PullEngine::create(ports);
    qint64 longest = 0;
    int progress = 0, longestAt = 0;
    engine->setSyncStatusCallback([&](const QString &, std::optional<int> p) { progress = p.value_or(progress); });
    for (auto _ : state) {
        engine->resetPullWatermark(c.account.id);
        QElapsedTimer gap;
        gap.start();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 g = gap.restart();
            if (g > longest) {
                longest = g;
                longestAt = progress;
            }
        });
        ticker.start();
        const PullResult r = runTask(engine->pull(c.account.id));
        ticker.stop();
        if (r.error) {
            state.SkipWithError(r.error->toUtf8().constData());
            return;
        }
        // Where the time went: the run's reads (their summed and merged spans, the slowest ones).
        const QJsonArray diag = PullEngine::readPullDiag();
        if (!diag.isEmpty())
            fprintf(stderr, "%s\n", QJsonDocument(diag.last().toObject()).toJson(QJsonDocument::Compact).constData());
    }
    const qint64 steps = db::getActiveDb().scalar(QStringLiteral("SELECT COUNT(*) FROM procedure_steps WHERE surgeon_id = 'bs1'")).toLongLong();
    state.counters["cards"] = kCards;
    state.counters["rtt_ms"] = link ? 50 : 0;
    state.counters["local_steps"] = double(steps);
    state.counters["longest_gui_gap_ms"] = double(longest);
    state.counters["longest_gap_at_progress"] = longestAt;
    db::closeAllVaults();
    setConfigOverride(cfg::cloudUrl, c.fixture->baseUrl());
    setConfigOverride(cfg::dataDir, c.dataDir.path());
}
BENCHMARK(BM_PullCardsThroughStandIn)->ArgName("link")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same 1 ms timer on an idle event loop for 5 s: the longest gap the machine alone causes (on a
// loaded machine the pull's figure cannot fall below it).
void BM_IdleGuiGap(benchmark::State &state)
{
    qint64 longest = 0;
    for (auto _ : state) {
        QElapsedTimer gap;
        gap.start();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
        ticker.start();
        QEventLoop loop;
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    state.counters["longest_idle_gap_ms"] = double(longest);
}
BENCHMARK(BM_IdleGuiGap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same rows read over libpq, one query per table.
void BM_ReadCardsDirectLibpq(benchmark::State &state)
{
    Cloud &c = cloud();
    if (!c.error.isEmpty()) {
        state.SkipWithError(c.error.toUtf8().constData());
        return;
    }
    PGconn *db = PQconnectdb(c.fixture->dbUrl().toUtf8().constData());
    qint64 rows = 0;
    for (auto _ : state) {
        rows = 0;
        for (const char *table : {"sync_procedures", "sync_procedure_steps", "sync_instruments", "sync_implants"}) {
            const QByteArray sql = QStringLiteral("SELECT * FROM public.%1 WHERE user_id = '%2' ORDER BY id").arg(QLatin1String(table), c.account.id).toUtf8();
            PGresult *r = PQexec(db, sql.constData());
            rows += PQntuples(r);
            PQclear(r);
        }
    }
    PQfinish(db);
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_ReadCardsDirectLibpq)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
