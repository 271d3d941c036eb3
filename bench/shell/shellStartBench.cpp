// Start to the first painted shell on a vault of 5,000 cards (1,000 procedures x 5 surgeons, 50 steps
// each) for a remembered account: the store and its start-up (vault open, lists, last card), the root
// with sidebar, top bar and card screen, and the main window until its first paint; then the resident
// memory with the shell up. As in the program, the initial cloud
// pull answers on a later turn of the event loop (a network answer never lands inside the start call).
// Arguments: whether the search corpus fills beside the start, as the program does; and whether the
// store runs as the program's does (the content-fill index read on its worker, a first pull that
// brought nothing new) or reads the fill index here and reloads after the pull.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "core/config.h"
#include "db/vault.h"
#include "cardVaultSeed.h"
#include "mainWindow.h"

#include "catalogue/searchCorpus.h"
#include "db/vaultCrypto.h"
#include "shell/ui/app.h"
#include "store/services.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

const QString kAccount = QStringLiteral("3f1c2a9e-5b7d-4e21-9c0a-8d6f1e2b3c4d");

double residentMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// A pull that answers on the next turn of the event loop.
class NextTurnPull final : public store::PullPort {
public:
    explicit NextTurnPull(bool changed) : changed_(changed) {}
    void pullAll(const QString &, std::function<void(store::PullOutcome)> done) override
    {
        QTimer::singleShot(0, [done, changed = changed_] {
            store::PullOutcome outcome;
            outcome.changed = changed;
            done(outcome);
        });
    }
    bool isPullRunning() override { return false; }
    void requestPullStop() override {}
    void resetPullWatermark() override {}
    void setSyncStatusCallback(std::function<void(const QString &, std::optional<int>)>) override {}

private:
    bool changed_;
};

store::LifecyclePorts remembered(bool pullChanged)
{
    static test::FakeSession session = [] {
        test::FakeSession s;
        s.account = store::AccountInfo{kAccount, QStringLiteral("a@b.c"), {}, {}, {}};
        s.signedIn = true;
        s.log.quiet = {QStringLiteral("readStoredSession"), QStringLiteral("readPendingShareToken")};
        return s;
    }();
    static test::FakeCloudAccount account = [] {
        test::FakeCloudAccount a;
        a.profile = QJsonObject{{"name", "A"}, {"role", "Attending"}, {"terms_agreed_at", "x"},
                                {"disclaimer_agreed_at", "x"}, {"onboarded_at", "x"}};
        a.log.quiet = {QStringLiteral("readProfile")};
        return a;
    }();
    static NextTurnPull changing(true), unchanged(false);
    store::LifecyclePorts p = bc::test::testLifecyclePorts();
    p.session = &session;
    p.account = &account;
    p.pull = pullChanged ? &changing : &unchanged;
    return p;
}

void BM_StartToFirstPaintedShell(benchmark::State &state)
{
    std::vector<double> ms;
    bool shell = true;
    double rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db::closeAllVaults();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        {
            store::StoreServices services{bc::test::testStorePorts()};
            catalogue::SearchActions search(services);
            const bool asProgram = state.range(1) != 0;
            services.fill.setReadOnWorker(asProgram);
            std::optional<catalogue::SearchCorpus> corpus;
            if (state.range(0))
                corpus.emplace(services, search);
            store::AppLifecycle life(services, remembered(!asProgram));
            host::MainWindow window(host::WindowConfig{});
            shell::AppHooks hooks = bc::test::testAppHooks(services);
            hooks.applyTheme = [&window](theme::Mode m) { window.setThemeMode(m); };
            auto *root = new shell::App(services, search, &life, hooks);
            window.setContent(root);
            QEventLoop loop;
            QObject::connect(&window, &host::MainWindow::firstPaint, &loop, &QEventLoop::quit);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            root->start();
            window.show();
            loop.exec();
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            shell = shell && root->gate() == shell::Gate::Shell && services.state().loadedProcKey.has_value();
            state.PauseTiming();
            rss = std::max(rss, residentMb());
            delete window.takeCentralWidget();
            if (corpus)
                corpus->waitForWorker();
            services.fill.waitForWorker();
            state.ResumeTiming();
        }
    }
    if (!shell)
        state.SkipWithError("the shell with the last card was not shown");
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["rss_mb"] = rss;
}
// Argument 1: with the search corpus filling beside the start, as in the program.
BENCHMARK(BM_StartToFirstPaintedShell)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    return bench::runWidgetBenchmarks(argc, argv, {false, [&dir] {
        setConfigOverride(cfg::dataDir, dir.path());
        db::initDB({db::kScopePersonal, {}, kAccount});
        db::setVaultKey(kAccount);
        db::waitForVaultKey();
        db::encryptText(QStringLiteral("warm up")); // waits for the key
        bench::seedCardVault();
        db::closeAllVaults();
    }});
}
