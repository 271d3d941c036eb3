// Publishing one procedure with 200 steps and 20 pictures of 2 MB from the personal vault into a
// program, in encrypted vaults: the build in the origin, the switch, the import with its (instant)
// uploads and the way back. This is the vault part of a publish; the network is not in it.
#include "vaultBenchMain.h"

#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "support/testUtil.h"
#include "workspaces/copyToScope.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::workspaces;

namespace {

// Created on the first call, which main makes before any benchmark runs, and shared by the vaults
// and the picture files. As a static it is deleted at process exit, after runVaultBenchmarks has
// closed the vaults.
QTemporaryDir &dataDir()
{
    static QTemporaryDir dir;
    return dir;
}

// A task that is finished at once, for a port that must return one although its work is already
// done.
QCoro::Task<void> settled() { co_return; }

// Opens the user's personal vault and fills it. The order matters: the procedure names the
// subspecialty, and the card, steps and pictures name both the procedure and the surgeon.
void seed(const QString &user)
{
    db::initDB({db::kScopePersonal, {}, user});
    db::createSubspecialty({QStringLiteral("joints"), QStringLiteral("Joints"), 1});
    db::createProcedure({QStringLiteral("tka"), QStringLiteral("joints"), QStringLiteral("Total Knee"), {}});
    db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("Alice Adams")});
    db::ProcedureOverride card;
    card.setup = QStringLiteral("Supine on a radiolucent table, bump under the ipsilateral hip.");
    db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), card);
    QList<db::ProcedureStep> steps;
    for (int i = 0; i < 200; ++i) {
        db::ProcedureStep s;
        s.step_text = QStringLiteral("Step %1: expose, protect the neurovascular bundle and check the cut.").arg(i + 1);
        steps << s;
    }
    db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), steps);
    const QString folder = QDir(dataDir().path()).filePath(QStringLiteral("procedure_media"));
    QDir().mkpath(folder);
    for (int i = 0; i < 20; ++i) {
        // All users share this folder, so the user is part of the name on disk, as in
        // bench-0_xray_3.png. The file name kept in the media row leaves it out.
        const QString path = QDir(folder).filePath(QStringLiteral("%1_xray_%2.png").arg(user).arg(i));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // A PNG signature followed by 2 MiB of one letter, 'a' to 't', so no two pictures of a
        // user have the same bytes. The length 8 is explicit because the signature is raw bytes,
        // not text.
        f.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2 * 1024 * 1024, char('a' + i)));
        db::NewMedia m;
        m.procedureId = QStringLiteral("tka");
        m.surgeonId = QStringLiteral("dr_a");
        m.fileName = QStringLiteral("xray_%1.png").arg(i);
        m.filePath = path;
        db::addMedia(m);
    }
}

void BM_PublishProcedure200Steps20Pictures(benchmark::State &state)
{
    // Runs once per process. The key is set and waited for, and one text encrypted, before the
    // first timed round, so that this first-use cost stays out of the result.
    static bool keyed = [] {
        db::setVaultKey(QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d"));
        db::waitForVaultKey();
        db::encryptText(QStringLiteral("warm up"));
        return true;
    }();
    (void)keyed;
    int n = 0;
    qint64 uploads = 0;
    qint64 longestTurnNs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // n rises here and is read again for the target, so user bench-0 publishes into wsbench1.
        // New names each round mean that no round finds the copy of an earlier one.
        const QString user = QStringLiteral("bench-%1").arg(n++);
        seed(user);
        store::ScopeRequest open;
        CopyPorts p;
        p.currentScope = [&open] { return open; };
        // The switch opens the other vault before open changes, so currentScope never names a
        // scope whose vault is not open yet. workspaceId is read only for a workspace request.
        p.switchScope = [&open, user](store::ScopeRequest r) {
            if (r.kind == QLatin1String("workspace"))
                db::initDB({db::kScopeWorkspace, *r.workspaceId, user});
            else
                db::initDB({db::kScopePersonal, {}, user});
            open = r;
            return settled();
        };
        p.keyReady = []() -> QCoro::Task<bool> { co_return true; };
        p.templates = [user, &uploads] {
            formats::TemplatePorts t;
            t.appDataDir = dataDir().path();
            t.userId = [user] { return std::optional<QString>(user); };
            t.enqueue = [](const QString &, const QString &, const QJsonObject &) {};
            // Each upload succeeds at once and is only counted.
            t.uploadMediaBytes = [&uploads](formats::MediaUploadJob) -> QCoro::Task<bool> {
                ++uploads;
                co_return true;
            };
            return t;
        };
        const CopyTarget target{QStringLiteral("workspace"), QStringLiteral("wsbench%1").arg(n), QStringLiteral("Ortho"),
                                QStringLiteral("Ortho")};
        state.ResumeTiming();
        // The longest turn of the event loop while the publish runs: a zero timer fires once per turn,
        // so the gap between two of its calls is what one turn held the (GUI) thread.
        QElapsedTimer clock;
        clock.start();
        // Starting from 0 makes the first gap count from the clock's start. Calls at 4 ms and 19
        // ms give gaps of 4 and 15, and 15 is kept. The maximum runs over all rounds.
        qint64 last = 0;
        QTimer probe;
        probe.setInterval(0);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longestTurnNs = std::max(longestTurnNs, now - last);
            last = now;
        });
        probe.start();
        const CopyResult r = test::runTask(
            copyProcedureToScope(QStringLiteral("tka"), target, std::nullopt, QStringLiteral("replace"), std::nullopt, p));
        probe.stop();
        benchmark::DoNotOptimize(r.mediaCopied);
        // Must match the number of pictures that seed adds.
        if (r.mediaCopied != 20) {
            state.SkipWithError("not every picture was carried");
            break;
        }
    }
    // Three rounds of 20 uploads give 60 / 3 = 20.
    state.counters["uploads_per_publish"] = double(uploads) / double(std::max(n, 1));
    state.counters["longest_turn_ms"] = double(longestTurnNs) / 1e6;
}
BENCHMARK(BM_PublishProcedure200Steps20Pictures)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) { return bc::bench::runVaultBenchmarks(argc, argv, dataDir().path()); }
