// Registers the shell's own content screens: the procedures landing page, the favourites page and
// the first-case gate.
#pragma once

#include "shell/ui/firstCase.h"
#include "shell/ui/screenRegistry.h"

namespace bc::shell {

void registerLandingScreens(ScreenRegistry &screens, FirstCaseHooks firstCase = {});

// Opens a card as the landing and favourites pages do: the procedure with the surgeon (none: the
// store's choice), then the procedures screen.
void openCardFrom(const ScreenContext &context, const QString &procId, const store::OptText &surgeonId);

} // namespace bc::shell
