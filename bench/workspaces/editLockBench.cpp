// Claim-to-lock latency between two members of one program on the stand-in cloud: the time from
// member A claiming a field (the presence update sent) to member B's lock on that field naming A,
// and from A's release to B's lock freeing. Both go through the server's presence state and diff.
#include "sync/benchCloud.h"
#include "workspaces/twoMembers.h"
#include "support/testUtil.h"
#include "workspaces/editLock.h"

#include <QElapsedTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace bc;

namespace {

void BM_ClaimToLock(benchmark::State &state)
{
    CloudFixture &f = CloudFixture::shared();
    if (!f.ok()) {
        state.SkipWithError(f.error().toUtf8().constData());
        return;
    }
    test::TempAppData appData;
    test::TwoMembers m(f);
    if (!m.error.isEmpty()) {
        state.SkipWithError(m.error.toUtf8().constData());
        return;
    }
    m.a.presence->setCard("procedure", "tka");
    m.b.presence->setCard("procedure", "tka");
    std::vector<double> claims;
    std::vector<double> releases;
    int n = 0;
    for (auto _ : state) {
        const QString field = QStringLiteral("shared:indications%1").arg(n++);
        workspaces::EditLock aLock(m.a.store, m.a.presence.get(), "procedure", "tka", field);
        workspaces::EditLock bLock(m.b.store, m.b.presence.get(), "procedure", "tka", field);
        QElapsedTimer t;
        t.start();
        aLock.claim();
        if (!test::spinUntil([&] { return bLock.lockedBy().has_value(); }, 10000, 1)) {
            state.SkipWithError("the claim did not arrive");
            return;
        }
        const double claimMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        aLock.release();
        if (!test::spinUntil([&] { return !bLock.lockedBy(); }, 10000, 1)) {
            state.SkipWithError("the release did not arrive");
            return;
        }
        releases.push_back(double(t.nsecsElapsed()) / 1e6);
        claims.push_back(claimMs);
        state.SetIterationTime(claimMs / 1000.0);
    }
    std::sort(claims.begin(), claims.end());
    std::sort(releases.begin(), releases.end());
    state.counters["claim_ms_median"] = claims[claims.size() / 2];
    state.counters["claim_ms_max"] = claims.back();
    state.counters["release_ms_median"] = releases[releases.size() / 2];
    state.counters["release_ms_max"] = releases.back();
}
BENCHMARK(BM_ClaimToLock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

} // namespace

int main(int argc, char **argv) { return bc::bench::runCloudBenches(argc, argv); }
