#include "settings/ui/settingsSections.h"

namespace bc::settings {

QWidget *createAboutSection(const shell::ScreenContext &)
{
    return nullptr;
}

} // namespace bc::settings
