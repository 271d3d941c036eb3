/*
 * Hands the shell a factory for the rail overlay; each run makes a parentless LiteratureRail that
 * the caller must take over, and the captured actions must outlive the registration.
 */
#include "evidence/ui/literatureScreens.h"

#include "evidence/literatureActions.h"
#include "evidence/ui/literatureRail.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::evidence {

void registerLiteratureRail(shell::ScreenRegistry &screens, LiteratureActions &actions)
{
    screens.addOverlay(QString::fromLatin1(shell::overlayIds::literatureRail),
                       [&actions](const shell::ScreenContext &c) -> QWidget * {
                           return new LiteratureRail(c.services.store, actions, claudeEvidenceSummary());
                       });
}

} // namespace bc::evidence
