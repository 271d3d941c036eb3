// The "Research & AI" panel with a long conversation (400 turns of about 600 characters over eight
// lines), open in a 1024×700 window: building the panel over it (what start-up pays when a conversation
// is already there), one turn added (the common change: only the new bubble is made), and a window
// resize that narrows the panel (every bubble is fitted again). Each time includes the layout and paint that follow.
#include "support/storePorts.h"
#include "evidence/assistantActions.h"
#include "evidence/ui/assistantPanel.h"
#include "media/settingsState.h"
#include "store/aiPanelState.h"
#include "store/services.h"
#include "store/slice.h"
#include "widgetBenchMain.h"

#include <QApplication>
#include <benchmark/benchmark.h>

using namespace bc;
using namespace bc::evidence;

namespace {

constexpr int kTurns = 400;

store::AiMessage turn(int i)
{
    QStringList lines;
    for (int l = 0; l < 8; ++l)
        lines << QStringLiteral("Turn %1, line %2: the femoral component is sized to the anteroposterior dimension.").arg(i).arg(l);
    return {i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), lines.join(QLatin1Char('\n'))};
}

struct Rig {
    store::StoreServices services{bc::test::testStorePorts()};
    AssistantActions assistant{services};
    QWidget window;
    AssistantPanel *panel = nullptr;

    Rig()
    {
        std::vector<store::Rec<store::AiMessage>> turns;
        for (int i = 0; i < kTurns; ++i)
            turns.push_back(store::makeRec(turn(i)));
        services.store.set([&](store::StoreState &s) {
            store::updateSlice<media::SettingsState>(s, [](media::SettingsState &m) { m.apiKey = QStringLiteral("sk-bench"); });
            store::updateSlice<store::AiPanelState>(s, [&](store::AiPanelState &ai) {
                ai.aiMessages = store::makeList(std::move(turns));
                ai.aiPanelOpen = true;
            });
        });
        window.resize(1024, 700);
        window.show();
    }
    void build()
    {
        delete panel;
        panel = new AssistantPanel(AssistantGroups{services.store, services.nav, assistant}, {}, &window);
        panel->setGeometry(window.rect());
        panel->show();
        QApplication::processEvents();
        panel->repaint();
    }
};

void BM_BuildOverLongConversation(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state)
        rig.build();
}
BENCHMARK(BM_BuildOverLongConversation)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AddOneTurn(benchmark::State &state)
{
    Rig rig;
    rig.build();
    int i = kTurns;
    for (auto _ : state) {
        rig.services.store.set([&](store::StoreState &s) {
            store::updateSlice<store::AiPanelState>(s, [&](store::AiPanelState &ai) {
                auto turns = *ai.aiMessages;
                turns.push_back(store::makeRec(turn(i++)));
                ai.aiMessages = store::makeList(std::move(turns));
            });
        });
        QApplication::processEvents();
        rig.panel->repaint();
    }
}
BENCHMARK(BM_AddOneTurn)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ResizeWindow(benchmark::State &state)
{
    Rig rig;
    rig.build();
    bool wide = false;
    for (auto _ : state) {
        wide = !wide;
        rig.window.resize(wide ? 1024 : 440, 700);
        rig.panel->setGeometry(rig.window.rect());
        QApplication::processEvents();
        rig.panel->repaint();
    }
}
BENCHMARK(BM_ResizeWindow)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv) { return bc::bench::runWidgetBenchmarks(argc, argv, {true, {}}); }
