// Whether the device is online, as the system's network information tells it. A system that cannot
// tell (no backend, unknown reachability) counts as online, so nothing is held back on a guess.
#pragma once

#include <functional>

namespace bc::store {

bool systemOnline();
// Calls changed on the GUI thread each time the system's answer changes.
void watchSystemOnline(std::function<void(bool online)> changed);

} // namespace bc::store
