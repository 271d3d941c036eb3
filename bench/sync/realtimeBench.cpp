// Realtime delivery on a throw-away PostgreSQL cluster with bramblecrest-cloud on loopback: the
// time from one device's write (the request sent) to the moment another device's personal feed asks
// for its debounced pull. With no pull in the last 2 s the debounce is 500 ms; the counter
// over_debounce_ms is what delivery adds on top of it (target: at most 50 ms). Arg link: 0 over
// loopback, 1 with both devices behind a proxy that adds 25 ms each way (the write then goes through
// the writing device's client, across the link).
#include "benchCloud.h"
#include "delayProxy.h"
#include "cloud/cloudFixture.h"
#include "sync/cloudClient.h"
#include "sync/realtime.h"

#include "core/config.h"
#include "support/testUtil.h"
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

bool spinUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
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
    feeds.startPersonalRealtime(account.id, [&](const QString &, ChangeBatch) {
        ++pulls;
        pulledAt = QDateTime::currentMSecsSinceEpoch();
    });
    if (!spinUntil([&] { return feeds.live() && pulls == 1; }, 15000)) {
        state.SkipWithError("the feed did not join");
        return;
    }
    std::vector<double> over;
    for (auto _ : state) {
        spinUntil([] { return false; }, 2100); // no pull in the last 2 s: the debounce is 500 ms
        const int before = pulls;
        const QJsonObject row{{"user_id", account.id}, {"id", QUuid::createUuid().toString(QUuid::Id128)}, {"name", "Bench"}};
        const qint64 sent = QDateTime::currentMSecsSinceEpoch();
        int status = 0;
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
        if (status >= 300 || !spinUntil([&] { return pulls > before; }, 10000)) {
            state.SkipWithError("the change did not arrive");
            return;
        }
        const double ms = double(pulledAt - sent);
        state.SetIterationTime(ms / 1000.0);
        over.push_back(ms - 500.0);
    }
    std::sort(over.begin(), over.end());
    state.counters["over_debounce_ms_median"] = over[over.size() / 2];
    state.counters["over_debounce_ms_max"] = over.back();
    setConfigOverride(cfg::cloudUrl, f.baseUrl());
}
BENCHMARK(BM_ChangeToOtherDevicesPull)->ArgName("link")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
