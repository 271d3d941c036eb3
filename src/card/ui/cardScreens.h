// Adds the card screen to the shell: the page of a selected procedure.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::store {
class StoreServices;
}

namespace bc::card {

struct CardGroups;

// The groups of the card screen: the services' own, and the media actions the program made.
CardGroups cardGroups(store::StoreServices &services, media::SettingsMediaActions &media);

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media);

} // namespace bc::card
