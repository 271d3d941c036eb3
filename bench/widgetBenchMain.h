// The entry shared by the widget benchmarks: offscreen unless another platform is asked for, an
// application object, a quiet log, the light theme when asked, what the benchmarks need first (a
// seeded vault), then every registered benchmark; open vaults are closed at the end.
#pragma once

#include "core/theme.h"
#include "db/vault.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <functional>

namespace bc::bench {

inline void quietWidgetLog(QtMsgType, const QMessageLogContext &, const QString &) {}

struct WidgetBenchSetup {
    bool lightTheme = false;
    std::function<void()> prepare;
};

inline int runWidgetBenchmarks(int argc, char **argv, const WidgetBenchSetup &setup = {})
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(quietWidgetLog);
    if (setup.lightTheme) {
        app.setPalette(theme::palette(theme::Mode::Light));
        app.setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }
    if (setup.prepare)
        setup.prepare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    db::closeAllVaults();
    return 0;
}

} // namespace bc::bench
