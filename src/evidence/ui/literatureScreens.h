// Registers the literature rail with the shell.
#pragma once

#include "evidence/literatureSearch.h"

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::evidence {

class LiteratureActions;

// claude: the Claude summary (none: the rail offers Gemini only).
void registerLiteratureRail(shell::ScreenRegistry &screens, LiteratureActions &actions, ClaudeSummary claude = {});

} // namespace bc::evidence
