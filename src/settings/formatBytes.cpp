/*
 * Picks the largest unit that fits a byte count and writes it with fixed decimals.
 */
#include "settings/formatBytes.h"

namespace bc::settings {

QString formatBytes(qint64 bytes)
{
    if (bytes <= 0)
        return QStringLiteral("—");
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    // Floating point keeps the fraction: 1536 / 1024.0 gives "1.5 KB".
    const double b = double(bytes);
    if (bytes < 1048576)
        return QStringLiteral("%1 KB").arg(b / 1024.0, 0, 'f', 1);
    if (bytes < 1073741824)
        return QStringLiteral("%1 MB").arg(b / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(b / 1073741824.0, 0, 'f', 2);
}

} // namespace bc::settings
