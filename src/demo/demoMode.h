// Whether this run of the program is the demo: started with --demo. The flag is fixed once, at start,
// before anything reads it, and every "in the demo" branch of the program asks this one function.
#pragma once

#include <QStringList>

namespace bc::demo {

inline constexpr char kDemoSwitch[] = "--demo";

// True exactly when the program was started with --demo.
bool isDemoMode();
// Reads the switch from the program's arguments (the first one is the program) and fixes the flag for
// the process. Only the first call decides; later calls change nothing. Answers the flag.
bool fixDemoMode(const QStringList &arguments);
// For tests that check a demo branch: sets the flag whatever was fixed before.
void setDemoModeForTests(bool on);

} // namespace bc::demo
