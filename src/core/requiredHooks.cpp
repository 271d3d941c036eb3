/*
 * Writes the missing hooks to stderr, flushed because abort() need not flush streams, then aborts;
 * an empty list returns at once.
 */
#include "core/requiredHooks.h"

#include <cstdio>
#include <cstdlib>

namespace bc {

void requireHooks(const char *owner, const QStringList &missing)
{
    if (missing.isEmpty())
        return;
    std::fprintf(stderr, "[Bramblecrest] programming fault: %s is missing required hooks: %s\n", owner,
                 qPrintable(missing.join(QStringLiteral(", "))));
    std::fflush(stderr);
    std::abort();
}

} // namespace bc
