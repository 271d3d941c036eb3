#include "catalogue/ui/catalogueScreens.h"

#include "catalogue/surgeonSheet.h"
#include "catalogue/ui/surgeonsView.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::catalogue {

void registerScreens(shell::ScreenRegistry &screens)
{
    screens.addPage(shell::ShellContent::Surgeons, [](const shell::ScreenContext &c) -> QWidget * {
        store::StoreServices &s = c.services;
        return new SurgeonsView(SurgeonsGroups{s.store, s.nav, s.structure}, storeSheetRepository(s));
    });
}

} // namespace bc::catalogue
