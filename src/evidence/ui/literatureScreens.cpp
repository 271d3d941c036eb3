#include "evidence/ui/literatureScreens.h"

#include "evidence/ui/literatureRail.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::evidence {

void registerLiteratureRail(shell::ScreenRegistry &screens, LiteratureActions &actions, ClaudeSummary claude)
{
    screens.addOverlay(QString::fromLatin1(shell::overlayIds::literatureRail),
                       [&actions, claude](const shell::ScreenContext &c) -> QWidget * {
                           return new LiteratureRail(c.services.store, actions, claude);
                       });
}

} // namespace bc::evidence
