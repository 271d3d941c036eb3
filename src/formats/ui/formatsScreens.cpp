#include "formats/ui/formatsScreens.h"

#include "shell/ui/screenRegistry.h"

namespace bc::formats {

void registerScreens(shell::ScreenRegistry &screens)
{
    (void)screens;
}

} // namespace bc::formats
