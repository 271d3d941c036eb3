// Adds the card screen to the shell: the page of a selected procedure.
#pragma once

#include "card/ui/cardScreen.h"

#include <functional>

namespace bc::shell {
class ScreenRegistry;
struct ScreenContext;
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
using CardScreenShareHooks = CardScreen::ShareHooks;

// The groups of the card screen: the services' own, the media actions the program made, and where
// the edit claims go. The galleries open the media preview, and the move dialog when move is given.
CardGroups cardGroups(store::StoreServices &services, media::SettingsMediaActions &media, media::MoveActions *move = nullptr,
                      workspaces::PresenceCoordinator *presence = nullptr);

// share (none: no Share button) gives the card screen's Share button its inputs and action.
void registerScreens(shell::ScreenRegistry &screens, media::SettingsMediaActions &media, media::MoveActions &move,
                     workspaces::PresenceCoordinator *presence = nullptr,
                     std::function<CardScreenShareHooks(const shell::ScreenContext &)> share = {});

} // namespace bc::card
