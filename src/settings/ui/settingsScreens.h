// Registers the Settings and Links pages and the dialogs of help and updates with the shell.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::settings {

class LinksActions;

void registerScreens(shell::ScreenRegistry &screens, LinksActions *links = nullptr);

} // namespace bc::settings
