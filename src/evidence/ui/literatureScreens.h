// Registers the literature rail with the shell.
#pragma once

#include "evidence/literatureSearch.h"

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::evidence {

class LiteratureActions;

// The rail offers Gemini and Claude summaries; Claude's go through the program's call to the model.
void registerLiteratureRail(shell::ScreenRegistry &screens, LiteratureActions &actions);

} // namespace bc::evidence
