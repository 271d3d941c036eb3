/*
 * Registers the assistant panel as an overlay that the shell builds through a factory; the factory
 * holds the assistant by reference, so that object must outlive the registration, while the demo
 * flag and sign-up callback are copied into it.
 */
#include "evidence/ui/evidenceScreens.h"

#include "evidence/assistantActions.h"
#include "evidence/ui/assistantPanel.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::evidence {

void registerAssistantPanel(shell::ScreenRegistry &screens, AssistantActions &assistant, bool demo,
                            std::function<void()> openSignUp)
{
    screens.addOverlay(QString::fromLatin1(shell::overlayIds::aiAssistant),
                       [&assistant, demo, openSignUp](const shell::ScreenContext &c) -> QWidget * {
                           store::StoreServices &s = c.services;
                           return new AssistantPanel(AssistantGroups{s.store, s.nav, assistant}, AssistantPanelHooks{demo, openSignUp});
                       });
}

} // namespace bc::evidence
