// Adds the card screen to the shell: the page of a selected procedure.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::card {

void registerScreens(shell::ScreenRegistry &screens);

} // namespace bc::card
