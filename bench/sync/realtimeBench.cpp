// Realtime delivery on a throw-away PostgreSQL cluster with bramblecrest-cloud on loopback: the
// time from one device's write (the request sent) to the moment another device's personal feed asks
// for its debounced pull. With no pull in the last 2 s the debounce is 500 ms; the counter
// over_debounce_ms is what delivery adds on top of it (target: at most 50 ms). Arg link: 0 over
// loopback, 1 with both devices behind a proxy that adds 25 ms each way (the write then goes through
// the writing device's client, across the link). BM_StepEditSeenOnOtherDevice goes on to the end:
// one step written by device A, device B's feed asking for its pull, and B's pull storing the step in
// its vault (target: 1.5 s with the 500 ms debounce).
#include "benchCloud.h"
#include "delayProxy.h"
#include "cloud/cloudFixture.h"
#include "sync/cloudClient.h"
#include "sync/pullEngine.h"
#include "db/cardRepo.h"
#include "db/vault.h"
#include "sync/realtime.h"

#include "core/config.h"
#include "support/testUtil.h"

#include <QTemporaryDir>
#include "sync/restQuery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace bc;
using namespace bc::sync;

namespace {

// Tests pred about once a millisecond until it holds or the time is up. The nested event loop
// keeps this thread's sockets and timers running meanwhile. pred is tested before the deadline, so
// a condition that has just come true still counts. With a predicate that is always false this is
// a plain wait during which events still flow.
bool spinUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        // exec() returns only on quit, so this timer ends the round even when no other event
        // arrives.
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void BM_ChangeToOtherDevicesPull(benchmark::State &state)
{
    CloudFixture &f = CloudFixture::shared();
    if (!f.ok()) {
        state.SkipWithError(f.error().toUtf8().constData());
        return;
    }
    test::TempAppData appData;
    const bool link = state.range(0) != 0;
    // Declared before the clients and the feed, so it is destroyed after them and the link
    // outlives its users.
    std::unique_ptr<bc::bench::DelayProxy> proxy;
    if (link)
        proxy = std::make_unique<bc::bench::DelayProxy>(f.baseUrl(), 25);
    const QString url = link ? proxy->url() : f.baseUrl();
    setConfigOverride(cfg::cloudUrl, url);
    const TestAccount account = f.createAccount(link ? QStringLiteral("rtbenchlink") : QStringLiteral("rtbench"));
    CloudClient client(url, QString::fromLatin1(f.anonKey()), CloudClient::Options{false, true, true});
    client.setSession(CloudSession::fromJson(account.session));
    CloudClient writer(url, QString::fromLatin1(f.anonKey()), CloudClient::Options{false, true, true});
    writer.setSession(CloudSession::fromJson(account.session));
    RealtimePorts ports;
    ports.client = &client;
    ports.apiKey = QString::fromLatin1(f.anonKey());
    RealtimeFeeds feeds(ports);
    int pulls = 0;
    qint64 pulledAt = 0;
    // The callback only counts and stamps the request and pulls nothing, so the measured time ends
    // where a pull would begin. The stamp uses the same clock as sent below, which makes the two
    // comparable.
    feeds.startPersonalRealtime(account.id, [&](const QString &, ChangeBatch) {
        ++pulls;
        pulledAt = QDateTime::currentMSecsSinceEpoch();
    });
    // Joining brings one pull request of its own. It is waited for here so that the first round
    // does not take it for the answer to its write.
    if (!spinUntil([&] { return feeds.live() && pulls == 1; }, 15000)) {
        state.SkipWithError("the feed did not join");
        return;
    }
    std::vector<double> over;
    for (auto _ : state) {
        spinUntil([] { return false; }, 2100); // no pull in the last 2 s: the debounce is 500 ms
        // Read after the quiet wait, so a late request from the round before is already in the
        // count.
        const int before = pulls;
        // A fresh id each round makes every write a new row, never a repeat of an earlier one.
        const QJsonObject row{{"user_id", account.id}, {"id", QUuid::createUuid().toString(QUuid::Id128)}, {"name", "Bench"}};
        const qint64 sent = QDateTime::currentMSecsSinceEpoch();
        int status = 0;
        // Both branches end in an HTTP-like status so that one check serves them. The client
        // reports failure by throwing, which becomes 500, and a normal return becomes 201.
        if (link) {
            try {
                test::runTask(writer.rest("POST", RestQuery(QStringLiteral("sync_procedures")), row));
                status = 201;
            } catch (const std::exception &) {
                status = 500;
            }
        } else {
            status = f.call("POST", QStringLiteral("/rest/v1/sync_procedures"), QJsonDocument(row).toJson(QJsonDocument::Compact),
                            account.accessToken)
                         .status;
        }
        // A refused write ends the run at once, without waiting ten seconds for a change that
        // cannot come.
        if (status >= 300 || !spinUntil([&] { return pulls > before; }, 10000)) {
            state.SkipWithError("the change did not arrive");
            return;
        }
        // If the request comes 530 ms after sent, the round counts as 0.530 s and 30 ms go into
        // over.
        const double ms = double(pulledAt - sent);
        state.SetIterationTime(ms / 1000.0);
        over.push_back(ms - 500.0);
    }
    std::sort(over.begin(), over.end());
    // With 12 rounds this is over[6], the upper of the two middle values.
    state.counters["over_debounce_ms_median"] = over[over.size() / 2];
    state.counters["over_debounce_ms_max"] = over.back();
    // The proxy ends with this function, so its address must not stay configured.
    setConfigOverride(cfg::cloudUrl, f.baseUrl());
}
// The iteration count is fixed because each round also idles for 2.1 s that manual time leaves
// out: 12 rounds take over 25 s per argument.
BENCHMARK(BM_ChangeToOtherDevicesPull)->ArgName("link")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

void BM_StepEditSeenOnOtherDevice(benchmark::State &state)
{
    CloudFixture &f = CloudFixture::shared();
    if (!f.ok()) {
        state.SkipWithError(f.error().toUtf8().constData());
        return;
    }
    const bool link = state.range(0) != 0;
    std::unique_ptr<bc::bench::DelayProxy> proxy;
    if (link)
        proxy = std::make_unique<bc::bench::DelayProxy>(f.baseUrl(), 25);
    const QString url = link ? proxy->url() : f.baseUrl();
    setConfigOverride(cfg::cloudUrl, url);
    const TestAccount account = f.createAccount(link ? QStringLiteral("seenbenchlink") : QStringLiteral("seenbench"));
    CloudClient client(url, QString::fromLatin1(f.anonKey()), CloudClient::Options{false, true, true});
    client.setSession(CloudSession::fromJson(account.session));
    CloudClient writer(url, QString::fromLatin1(f.anonKey()), CloudClient::Options{false, true, true});
    writer.setSession(CloudSession::fromJson(account.session));
    auto write = [&](const QString &table, const QJsonObject &row) {
        test::runTask(writer.rest("POST", RestQuery(table), row));
    };
    // Device B: its own data folder and vault, pulled once so that later pulls bring only changes.
    QTemporaryDir deviceB;
    setConfigOverride(cfg::dataDir, deviceB.path());
    // The data folder is overridden first, so that this vault opens in device B's folder.
    db::initDB({db::kScopePersonal, {}, account.id});
    // Parents go first: the procedure names subspecialty sb, and the steps written later name p1
    // and s1. All three rows exist before the first pull.
    write(QStringLiteral("sync_subspecialties"), {{"user_id", account.id}, {"id", "sb"}, {"name", "Bench"}, {"sort_order", 0}});
    write(QStringLiteral("sync_surgeons"), {{"user_id", account.id}, {"id", "s1"}, {"name", "Dr Bench"}, {"role", "surgeon"}});
    write(QStringLiteral("sync_procedures"),
          {{"user_id", account.id}, {"id", "p1"}, {"subspecialty_id", "sb"}, {"name", "Bench"}, {"cpt_codes", "[]"}, {"sort_order", 1}});
    PullPorts pullPorts;
    pullPorts.client = &client;
    pullPorts.syncEnabled = [] { return true; };
    pullPorts.workspaceId = [] { return QString(); };
    auto engine = PullEngine::create(pullPorts);
    if (const PullResult first = test::runTask(engine->pull(account.id)); first.error) {
        state.SkipWithError(first.error->toUtf8().constData());
        return;
    }
    RealtimePorts ports;
    ports.client = &client;
    ports.apiKey = QString::fromLatin1(f.anonKey());
    RealtimeFeeds feeds(ports);
    int asked = 0;
    // The request is only counted. The loop below runs the pull itself, so that its cost can be
    // told apart from the delivery.
    feeds.startPersonalRealtime(account.id, [&](const QString &, ChangeBatch) { ++asked; });
    if (!spinUntil([&] { return feeds.live() && asked == 1; }, 15000)) {
        state.SkipWithError("the feed did not join");
        return;
    }
    std::vector<double> pullMs;
    int k = 0;
    for (auto _ : state) {
        spinUntil([] { return false; }, 2100); // no pull in the last 2 s: the debounce is 500 ms
        const int before = asked;
        // k keeps the rounds apart: the third writes id p1__s1__3, step number 3072 and a text
        // ending in 3. The rising step number makes the newest step the last one, which the check
        // on steps.back() relies on.
        ++k;
        const QString text = QStringLiteral("Edited on device A, %1").arg(k);
        QElapsedTimer seen;
        // Started before the write, so the write's own round trip is part of the result.
        seen.start();
        write(QStringLiteral("sync_procedure_steps"), {{"user_id", account.id}, {"id", QStringLiteral("p1__s1__%1").arg(k)},
                                                       {"procedure_id", "p1"}, {"surgeon_id", "s1"}, {"step_number", k * 1024},
                                                       {"step_text", text}, {"is_critical", 0}, {"comment", ""}, {"is_highlighted", 0}});
        if (!spinUntil([&] { return asked > before; }, 10000)) {
            state.SkipWithError("the change did not arrive");
            return;
        }
        // Splits the round in two. If the request comes at 560 ms and the step is read back at 600
        // ms, the round is 0.600 s and the pull 40 ms.
        const qint64 askedAt = seen.elapsed();
        const PullResult r = test::runTask(engine->pull(account.id));
        const QList<db::ProcedureStep> steps = db::getSteps(QStringLiteral("p1"), QStringLiteral("s1"));
        // A pull without an error is not enough: the text of this very round must be read back
        // from the vault.
        if (r.error || steps.isEmpty() || steps.back().step_text != text) {
            state.SkipWithError("device B did not store the edit");
            return;
        }
        pullMs.push_back(double(seen.elapsed() - askedAt));
        state.SetIterationTime(double(seen.elapsed()) / 1000.0);
    }
    std::sort(pullMs.begin(), pullMs.end());
    state.counters["pull_ms_median"] = pullMs[pullMs.size() / 2];
    state.counters["pull_ms_max"] = pullMs.back();
    // The vaults are closed while their folder still exists, since deviceB deletes it on leaving
    // the function. The override is then cleared so that nothing opens a vault there afterwards.
    db::closeAllVaults();
    setConfigOverride(cfg::dataDir, QString());
    setConfigOverride(cfg::cloudUrl, f.baseUrl());
}
BENCHMARK(BM_StepEditSeenOnOtherDevice)->ArgName("link")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
