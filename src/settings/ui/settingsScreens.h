// Registers the Settings and Links pages and the dialogs of help and updates with the shell.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::settings {

class SettingsActions;

void registerScreens(shell::ScreenRegistry &screens, SettingsActions &settings, media::SettingsMediaActions &media);

} // namespace bc::settings
