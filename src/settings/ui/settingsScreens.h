// Registers the Settings and Links pages and the dialogs of help and updates with the shell.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::settings {

class LinksActions;
class SettingsActions;

// links: the Links page's actions (none: no Links page).
void registerScreens(shell::ScreenRegistry &screens, SettingsActions &settings, media::SettingsMediaActions &media,
                     LinksActions *links = nullptr);

} // namespace bc::settings
