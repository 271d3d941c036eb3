#include "formats/ui/formatsScreens.h"

#include "formats/ui/cardExportModal.h"
#include "formats/ui/printChecklistModal.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"

#include <QWidget>

namespace bc::formats {

void registerScreens(shell::ScreenRegistry &screens)
{
    screens.addDialog(QString::fromLatin1(shell::dialogIds::cardExport),
                      [](const shell::ScreenContext &c, const shell::DialogRequest &request) {
                          if (!c.window)
                              return;
                          new CardExportModal(c.window->window(), c.services.store, programCardExportDeps(), request.procId,
                                              request.surgeonId);
                      });
    screens.addDialog(QString::fromLatin1(shell::dialogIds::print),
                      [](const shell::ScreenContext &c, const shell::DialogRequest &request) {
                          if (!c.window)
                              return;
                          QWidget *window = c.window->window();
                          new PrintChecklistModal(window, c.services.store, programChecklistDeps(window), request.procId,
                                                  request.surgeonId);
                      });
}

} // namespace bc::formats
