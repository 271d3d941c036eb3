#include "sync/ui/syncScreens.h"

#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "sync/ui/signInScreen.h"

namespace bc::sync {

void registerScreens(shell::ScreenRegistry &screens, AuthActions &auth)
{
    screens.addGate(shell::Gate::SignIn, [&auth](const shell::ScreenContext &) -> QWidget * { return new SignInScreen(auth); });
    screens.addGate(shell::Gate::AccountCompletion, [](const shell::ScreenContext &c) -> QWidget * {
        // Without the start-up there is no account to complete: the shell's own page stands in.
        return c.lifecycle ? new CompleteProfileScreen(c.services.store, *c.lifecycle) : nullptr;
    });
}

} // namespace bc::sync
