/*
 * Sets resource limits on the calling process and reads another process's memory use from Linux's
 * /proc.
 */
#include "core/childLimits.h"

#include <QFile>
#include <QList>
#include <unistd.h>

namespace bc {

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
} // namespace

void applyChildLimits(const ChildLimits &limits)
{
    // The hard limit lies one second above the soft one, which leaves the child time to act on
    // SIGXCPU.
    const rlimit cpu{limits.cpuSeconds, limits.cpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const rlimit file{limits.fileBytes, limits.fileBytes};
    setrlimit(RLIMIT_FSIZE, &file);
    if (kLimitAddressSpace && limits.addressSpace > 0) {
        const rlimit as{limits.addressSpace, limits.addressSpace};
        setrlimit(RLIMIT_AS, &as);
    }
}

qint64 residentBytes(qint64 pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readLine(256).split(' ');
    // The second field counts resident pages: 2560 pages of 4096 bytes give 10485760.
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

} // namespace bc
