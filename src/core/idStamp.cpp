#include "core/idStamp.h"

#include "core/clock.h"

#include <algorithm>
#include <mutex>

namespace bc {

namespace {

std::mutex g_mutex;
qint64 g_last = 0;

} // namespace

qint64 nextIdStamp(const std::function<bool(qint64 stamp)> &taken)
{
    const qint64 now = clock().nowMs();
    // taken() may read the vault: it runs outside the lock, and the stamp is claimed again after it.
    qint64 stamp = 0;
    {
        std::lock_guard lock(g_mutex);
        stamp = std::max(now, g_last + 1);
        g_last = stamp;
    }
    if (!taken)
        return stamp;
    while (taken(stamp)) {
        std::lock_guard lock(g_mutex);
        stamp = std::max(stamp, g_last) + 1;
        g_last = stamp;
    }
    return stamp;
}

QString stampedId(const QString &prefix, const std::function<bool(const QString &id)> &exists)
{
    if (!exists)
        return prefix + QString::number(nextIdStamp());
    return prefix + QString::number(nextIdStamp([&](qint64 stamp) { return exists(prefix + QString::number(stamp)); }));
}

void restartIdStamps()
{
    std::lock_guard lock(g_mutex);
    g_last = 0;
}

} // namespace bc
