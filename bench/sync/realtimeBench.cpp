// Realtime delivery on a throw-away PostgreSQL cluster with bramblecrest-cloud on loopback: the
// time from one device's write (the request sent) to the moment another device's personal feed asks
// for its debounced pull. With no pull in the last 2 s the debounce is 500 ms; the counter
// over_debounce_ms is what delivery adds on top of it (target: at most 50 ms).
#include "benchCloud.h"
#include "cloud/cloudFixture.h"
#include "sync/cloudClient.h"
#include "sync/realtime.h"

#include "core/config.h"
#include "support/testUtil.h"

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
    const TestAccount account = f.createAccount(QStringLiteral("rtbench"));
    CloudClient client(f.baseUrl(), QString::fromLatin1(f.anonKey()), CloudClient::Options{false, true, true});
    client.setSession(CloudSession::fromJson(account.session));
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
        const HttpResult r = f.call("POST", QStringLiteral("/rest/v1/sync_procedures"), QJsonDocument(row).toJson(QJsonDocument::Compact),
                                    account.accessToken);
        if (r.status >= 300 || !spinUntil([&] { return pulls > before; }, 10000)) {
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
}
BENCHMARK(BM_ChangeToOtherDevicesPull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
