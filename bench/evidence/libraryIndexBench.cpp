// The evidence library's index on the GUI thread for a large library (500 procedures in 10
// specialties, three references each, 50 custom sections): the first draw once the index data has
// arrived, a search keystroke, and every group opened at once; and, apart, the vault read that the
// program runs off the GUI thread (here on a seeded in-memory vault).
#include "support/storePorts.h"
#include "benchStats.h"
#include "db/catalogueRepo.h"
#include "db/sectionRepo.h"
#include "db/vault.h"
#include "evidence/libraryActions.h"
#include "evidence/ui/libraryHome.h"
#include "media/settingsMediaActions.h"
#include "store/services.h"
#include "widgetBenchMain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::evidence;

namespace {

constexpr int kSpecialties = 10;
constexpr int kProcedures = 500;
constexpr int kSections = 50;

QJsonArray threeRefs(int i)
{
    return QJsonArray{QJsonObject{{"title", QStringLiteral("Paper %1 a").arg(i)}, {"level", "Level I"}},
                      QJsonObject{{"title", QStringLiteral("Paper %1 b").arg(i)}, {"level", "RCT"}},
                      QJsonObject{{"title", QStringLiteral("Paper %1 c").arg(i)}}};
}

// The vault and the store: specialties, procedures with shared references, sections.
void seed()
{
    db::initMemoryVault();
    for (int s = 0; s < kSpecialties; ++s)
        db::createSubspecialty({QStringLiteral("sp%1").arg(s), QStringLiteral("Specialty %1").arg(s), s});
    for (int i = 0; i < kProcedures; ++i) {
        const QString id = QStringLiteral("p%1").arg(i);
        db::createProcedure({id, QStringLiteral("sp%1").arg(i % kSpecialties), QStringLiteral("Procedure number %1").arg(i), {}});
        db::SharedContent c;
        c.evidence = threeRefs(i);
        db::upsertSharedContent(id, c);
    }
    for (int i = 0; i < kSections; ++i)
        db::createCustomSection({QStringLiteral("cs_%1").arg(i), QStringLiteral("Reading list %1").arg(i), i * 10, db::SECTION_TYPE_EVIDENCE});
}

template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

struct Harness {
    store::StoreServices services{bc::test::testStorePorts()};
    media::SettingsMediaActions media{services};
    LibraryActions library{services};
    LibraryIndexRead read = readLibraryIndex(LibraryKind::Evidence);
    Harness()
    {
        services.store.set([](store::StoreState &s) {
            s.subspecialties = listOf(db::getSubspecialties());
            s.procedures = listOf(db::getProcedures());
            s.customSections = listOf(db::getCustomSections());
        });
        // The read arrives at once: what is timed is the GUI thread's part.
        library.indexRead = [this](LibraryKind) { return read; };
    }
    LibraryGroups groups()
    {
        LibraryHooks hooks;
        hooks.referenceCounts = [](const QString &) { return ReferenceCounts{2, 1, 0}; };
        return LibraryGroups{services.store, services.nav, services.structure, media, library, {}, hooks};
    }
};

// Every later turn of every run, for the 99th percentile beside the slowest.
std::vector<double> turns;

// Runs the rest of a fill turn by turn: answers the longest turn and the whole, in ms.
std::pair<double, double> drain(LibraryHome &home)
{
    double longest = 0, whole = 0;
    while (home.filling()) {
        QElapsedTimer t;
        t.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        longest = std::max(longest, ms);
        whole += ms;
        turns.push_back(ms);
    }
    return {longest, whole};
}

void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void BM_LibraryIndexFirstShow(benchmark::State &state)
{
    Harness h;
    double longest = 0;
    turns.clear();
    for (auto _ : state) {
        LibraryHome home(LibraryKind::Evidence, h.groups());
        home.resize(1280, 900);
        home.show(); // builds the page and draws the index from the data (its first slice of cards)
        state.PauseTiming();
        longest = std::max(longest, drain(home).first);
        settle();
        state.ResumeTiming();
    }
    state.counters["longest_later_turn_ms"] = longest;
    state.counters["later_turn_p99_ms"] = turns.empty() ? 0.0 : bench::percentile(turns, 0.99);
    turns.clear();
}

void BM_LibraryIndexSearchKeystroke(benchmark::State &state)
{
    Harness h;
    LibraryHome home(LibraryKind::Evidence, h.groups());
    home.resize(1280, 900);
    home.show();
    settle();
    int i = 0;
    for (auto _ : state) {
        home.searchBox()->setText(++i % 2 ? QStringLiteral("number 1") : QStringLiteral("number 12"));
        state.PauseTiming();
        drain(home);
        settle();
        state.ResumeTiming();
    }
}

// Worst case: a group toggle with every other group already open (all 500 cards built in one turn).
void BM_LibraryIndexAllGroupsOpen(benchmark::State &state)
{
    Harness h;
    LibraryHome home(LibraryKind::Evidence, h.groups());
    home.resize(1280, 900);
    home.show();
    settle();
    for (int s = 1; s < kSpecialties; ++s) {
        home.groupToggle(QStringLiteral("Specialty %1").arg(s))->click();
        settle();
    }
    double longest = 0, whole = 0;
    turns.clear();
    for (auto _ : state) {
        home.groupToggle(QStringLiteral("Specialty 0"))->click();
        QCoreApplication::processEvents(); // the redraw with its first slice of cards
        state.PauseTiming();
        const auto [l, w] = drain(home);
        longest = std::max(longest, l);
        whole += w;
        settle();
        state.ResumeTiming();
    }
    state.counters["longest_later_turn_ms"] = longest;
    state.counters["later_turn_p99_ms"] = turns.empty() ? 0.0 : bench::percentile(turns, 0.99);
    state.counters["rest_filled_ms"] = benchmark::Counter(whole, benchmark::Counter::kAvgIterations);
    state.counters["cards"] = double(home.procedureNames().size());
}

void BM_LibraryIndexVaultRead(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readLibraryIndex(LibraryKind::Evidence));
}

} // namespace

BENCHMARK(BM_LibraryIndexFirstShow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexSearchKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexAllGroupsOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryIndexVaultRead)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench::runWidgetBenchmarks(argc, argv, {true, seed});
}
