// The root's start-up prompts of updates and release notes: the update check after each sign-in, the
// update offer, and What's New with the releases not seen on this device.
#pragma once

#include "settings/releaseNotes.h"

#include <functional>

namespace bc::shell {
class App;
struct AppHooks;
} // namespace bc::shell

namespace bc::settings {

// Fills the root's update and What's New hooks. root gives the root once it exists; its window holds
// the dialogs, and it hears when the offer is dismissed and when What's New closes.
void fillUpdateHooks(shell::AppHooks &hooks, std::function<shell::App *()> root,
                     SeenVersionStore seen = deviceSeenVersionStore());

} // namespace bc::settings
