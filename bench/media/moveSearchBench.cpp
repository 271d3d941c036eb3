// Typing in the move dialog's procedure search over 2,000 procedures (10 surgeons, the chosen one with
// content in 200 of them): one keystroke, from the key to the grouped list rebuilt and painted, on the
// GUI thread; and the ranking alone. Run offscreen:
// QT_QPA_PLATFORM=offscreen.
#include "support/storePorts.h"
#include "media/moveActions.h"
#include "media/moveRanking.h"
#include "media/settingsMediaActions.h"
#include "media/ui/moveItemDialog.h"
#include "store/services.h"
#include "widgets/dialogShell.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QAbstractItemModel>
#include <QTest>
#include <benchmark/benchmark.h>

using namespace bc;

namespace {

// Times the move dialog's procedure search at two depths over the same seeded store: one run sends
// synthetic keys to the real dialog and paints the result, the other calls the ranker directly.
// Both work through the same 23-character query, so the gap between their figures shows roughly
// what the dialog adds to the ranking. The picture being moved, the selected procedure and the
// active surgeon are tied together by the ids p0 and dr0, which have to stay in step wherever they
// are written.
constexpr int kProcedures = 2000;
constexpr int kSurgeons = 10;

store::StoreState seededState()
{
    static const QStringList first = {"Total", "Partial", "Revision", "Open", "Arthroscopic", "Percutaneous", "Primary", "Staged"};
    static const QStringList part = {"Knee", "Hip", "Shoulder", "Ankle", "Elbow", "Wrist", "Spine", "Femur", "Tibia", "Humerus"};
    static const QStringList kind = {"Arthroplasty", "Reconstruction", "Fixation", "Osteotomy", "Debridement", "Repair", "Fusion"};
    store::StoreState st;
    std::vector<store::Rec<db::Subspecialty>> specialties;
    for (int i = 0; i < 20; ++i)
        specialties.push_back(store::makeRec(db::Subspecialty{QStringLiteral("sp%1").arg(i), QStringLiteral("Specialty %1").arg(i), i, {}}));
    std::vector<store::Rec<db::Procedure>> procedures;
    store::FillIndex fill;
    for (int i = 0; i < kProcedures; ++i) {
        db::Procedure p;
        p.id = QStringLiteral("p%1").arg(i);
        // Specialties repeat every 20 procedures and surgeons every 10, so dr0's 200 filled
        // procedures (p0, p10, p20 ...) fall half into sp0 and half into sp10, while dr0's own
        // specialty list holds sp0 alone.
        p.subspecialty_id = QStringLiteral("sp%1").arg(i % 20);
        // Every name twice (i and i + 1000 share it), so the same-name lines are worked out too.
        p.name = QStringLiteral("%1 %2 %3 %4").arg(first[i % first.size()], part[(i / 7) % part.size()], kind[(i / 3) % kind.size()]).arg(i % 1000);
        procedures.push_back(store::makeRec(p));
        fill.bySurgeon[p.id].insert(QStringLiteral("dr%1").arg(i % kSurgeons));
    }
    std::vector<store::Rec<db::Surgeon>> surgeons;
    for (int i = 0; i < kSurgeons; ++i) {
        db::Surgeon s;
        s.id = QStringLiteral("dr%1").arg(i);
        s.name = QStringLiteral("Surgeon %1").arg(i);
        s.subspecialty_ids = {QStringLiteral("sp%1").arg(i)};
        surgeons.push_back(store::makeRec(s));
    }
    // The vectors are moved from here, so nothing below may read them again.
    st.subspecialties = store::makeList(std::move(specialties));
    st.procedures = store::makeList(std::move(procedures));
    st.surgeons = store::makeList(std::move(surgeons));
    st.filledTemplates = store::makeRec(fill);
    st.selectedProcId = QStringLiteral("p0");
    st.activeSurgeonId = QStringLiteral("dr0");
    return st;
}

db::MediaItem picture()
{
    db::MediaItem m;
    m.id = 1;
    m.procedure_id = QStringLiteral("p0");
    m.surgeon_id = QStringLiteral("dr0");
    m.file_name = QStringLiteral("knee.png");
    m.media_type = QStringLiteral("image");
    m.context = QStringLiteral("positioning");
    return m;
}

void BM_MoveSearchKeystroke(benchmark::State &state)
{
    // Declaration order matters: the window is destroyed first, then the move actions, the media
    // actions and the services they were built on.
    store::StoreServices services(bc::test::testStorePorts(), seededState());
    media::SettingsMediaActions mediaActions(services);
    media::MoveActions move(services, mediaActions);
    QWidget window;
    window.resize(1024, 700);
    // Qt does not paint a hidden widget, so without show() the repaint() in the loop would do
    // nothing.
    window.show();
    auto *dialog = media::showMoveItemDialog(&window, {services.store, move}, picture(), {picture()});
    // Work posted by showing the window and dialog is done here, so the first key does not pay for
    // it.
    QApplication::processEvents();
    QLineEdit *box = dialog->searchField();
    const QString query = QStringLiteral("total knee arthroplasty");
    int at = 0;
    for (auto _ : state) {
        if (at == query.size()) {
            // Emptying the box also sets off a search; it is run to its end while the clock is
            // stopped, so the next key is not charged for it.
            state.PauseTiming();
            box->clear();
            QApplication::processEvents();
            at = 0;
            state.ResumeTiming();
        }
        QTest::keyClick(box, query[at].toLatin1());
        ++at;
        // repaint() paints at once, where update() would only post a request that could be merged
        // with others.
        dialog->procedureList()->viewport()->repaint();
        QApplication::processEvents();
    }
    state.counters["rows"] = double(dialog->procedureList()->model()->rowCount());
    dialog->close();
}
// 230 keys are ten passes over the 23 characters, so each query length weighs the same and the row
// count is read with the whole query typed.
BENCHMARK(BM_MoveSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(230);

// The grouping and ranking alone, per typed prefix.
void BM_MoveSearchRankOnly(benchmark::State &state)
{
    const store::StoreState st = seededState();
    media::ProcedureRanker ranker(st.procedures, st.subspecialties, st.surgeons);
    const QString query = QStringLiteral("total knee arthroplasty");
    int at = 1;
    for (auto _ : state) {
        auto groups = ranker.rank({query.left(at), QStringLiteral("dr0"), st.filledTemplates, {QStringLiteral("p0"), QStringLiteral("dr0")}});
        benchmark::DoNotOptimize(groups);
        // The prefix grows from 1 to 23 characters and then starts again at 1; the empty query is
        // not ranked.
        at = at == query.size() ? 1 : at + 1;
    }
}
BENCHMARK(BM_MoveSearchRankOnly)->Unit(benchmark::kMillisecond)->Iterations(230);

} // namespace

int main(int argc, char **argv) { return bench::runWidgetBenchmarks(argc, argv); }
