// A byte count as the settings page shows it.
#pragma once

#include <QString>

namespace bc::settings {

// "—" for none, zero or a negative count; "<n> B" under 1024; then KB and MB with one decimal and GB
// with two (units of 1024).
QString formatBytes(qint64 bytes);

} // namespace bc::settings
