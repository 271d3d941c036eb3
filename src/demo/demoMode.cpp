/*
 * Holds the demo flag beside a marker that it has been decided; the compare-and-exchange on the
 * marker lets one caller alone store the flag, and the test setter overwrites both.
 */
#include "demo/demoMode.h"

#include <atomic>

namespace bc::demo {

namespace {
std::atomic<bool> g_demo{false};
std::atomic<bool> g_fixed{false};
} // namespace

bool isDemoMode() { return g_demo.load(std::memory_order_relaxed); }

bool fixDemoMode(const QStringList &arguments)
{
    bool expected = false;
    if (g_fixed.compare_exchange_strong(expected, true))
        g_demo.store(arguments.mid(1).contains(QLatin1String(kDemoSwitch)));
    return isDemoMode();
}

void setDemoModeForTests(bool on)
{
    g_fixed.store(true);
    g_demo.store(on);
}

} // namespace bc::demo
