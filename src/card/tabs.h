// The card screen's tabs, in their order.
#pragma once

#include <QString>
#include <QStringList>

namespace bc::card {

// Tab keys in display order.
QStringList cardTabKeys();

} // namespace bc::card
