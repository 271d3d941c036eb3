// The catalogue's screens in the shell: the Surgeons view (the page of surgeons and the preference
// sheet).
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::catalogue {

void registerScreens(shell::ScreenRegistry &screens);

} // namespace bc::catalogue
