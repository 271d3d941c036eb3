// The catalogue's screens in the shell: the Surgeons view (the page of surgeons and the preference
// sheet) and the sidebar's surgeons panel.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}
namespace bc::media {
class SettingsMediaActions;
}

namespace bc::catalogue {

// media: stores a surgeon photo picked in the sidebar (none: the photos are not buttons).
void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions *media = nullptr);

} // namespace bc::catalogue
