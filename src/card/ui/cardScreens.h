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

namespace bc::workspaces {
class PresenceCoordinator;
}

namespace bc::card {

struct CardGroups;

// The groups of the card screen: the services' own, the media actions the program made, and where
// the edit claims go.
CardGroups cardGroups(store::StoreServices &services, media::SettingsMediaActions &media,
                      workspaces::PresenceCoordinator *presence = nullptr);

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media,
                     workspaces::PresenceCoordinator *presence = nullptr);

} // namespace bc::card
