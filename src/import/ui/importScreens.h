// Adds the operative-report import wizard to the shell (the rail's "Import Op Report").
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::opreport {

void registerScreens(shell::ScreenRegistry &screens);

} // namespace bc::opreport
