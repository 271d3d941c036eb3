#include "card/tabs.h"

namespace bc::card {

QStringList cardTabKeys()
{
    return {};
}

} // namespace bc::card
