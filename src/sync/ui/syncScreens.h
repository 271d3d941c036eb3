// Adds the account screens to the shell: sign-in, and the account completion after it.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::sync {

class AuthActions;

// auth outlives the screens.
void registerScreens(shell::ScreenRegistry &screens, AuthActions &auth);

} // namespace bc::sync
