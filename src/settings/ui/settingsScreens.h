// Registers the Settings and Links pages and the dialogs of help and updates with the shell.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::settings {

void registerScreens(shell::ScreenRegistry &screens);

} // namespace bc::settings
