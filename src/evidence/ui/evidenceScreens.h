// The evidence subsystem's screens, added to the shell at start-up.
#pragma once

#include <functional>

namespace bc::shell {
class ScreenRegistry;
} // namespace bc::shell

namespace bc::evidence {

class AssistantActions;

// The "Research & AI" panel behind the top bar's "AI". In the demo it shows the note with its
// sign-up link (openSignUp) instead of the chat.
void registerAssistantPanel(shell::ScreenRegistry &screens, AssistantActions &assistant, bool demo,
                            std::function<void()> openSignUp);

} // namespace bc::evidence
