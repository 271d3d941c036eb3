#include "settings/ui/settingsSections.h"

namespace bc::settings {

QWidget *createMediaLibrarySection(const shell::ScreenContext &)
{
    return nullptr;
}

} // namespace bc::settings
