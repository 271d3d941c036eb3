// Adds the card screen to the shell: the page of a selected procedure.
#pragma once

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::media {
class MoveActions;
class SettingsMediaActions;
} // namespace bc::media

namespace bc::store {
class StoreServices;
}

namespace bc::workspaces {
class PresenceCoordinator;
}

namespace bc::card {

struct CardGroups;

// The groups of the card screen: the services' own, the media actions the program made, and where
// the edit claims go. The galleries open the media preview, and the move dialog when move is given.
CardGroups cardGroups(store::StoreServices &services, media::SettingsMediaActions &media, media::MoveActions *move = nullptr,
                      workspaces::PresenceCoordinator *presence = nullptr);

void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, media::MoveActions &move,
                     workspaces::PresenceCoordinator *presence = nullptr);

} // namespace bc::card
