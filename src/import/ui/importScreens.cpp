/*
 * Registers a factory under the import dialog's id; each request opens the wizard with a new
 * ReportSaver over the context's window, or without a parent when the context has none.
 */
#include "import/ui/importScreens.h"

#include "import/ui/importWizard.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

namespace bc::opreport {

void registerScreens(shell::ScreenRegistry &screens)
{
    screens.addDialog(QString::fromLatin1(shell::dialogIds::importOpReport),
                      [](const shell::ScreenContext &c, const shell::DialogRequest &) {
                          openImportWizard(c.services.store, c.services.structure, std::make_unique<ReportSaver>(c.services),
                                           c.window ? c.window->window() : nullptr);
                      });
}

} // namespace bc::opreport
