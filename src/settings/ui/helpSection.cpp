#include "settings/ui/settingsSections.h"

namespace bc::settings {

QWidget *createHelpSection(const shell::ScreenContext &)
{
    return nullptr;
}

} // namespace bc::settings
