// Boundaries the program must plug in. A hook struct lists its required members; the consumer checks
// them once when it is built, and a missing one is a programming fault that stops the program at
// start in every build, never a feature that quietly does nothing.
#pragma once

#include <QStringList>

namespace bc {

// Stops the program when names is not empty, naming the struct and its missing members.
void requireHooks(const char *owner, const QStringList &missing);

// Adds name to missing when the hook (a std::function or a pointer) is empty.
template <class Hook> void checkHook(QStringList &missing, const Hook &hook, const char *name)
{
    if (!hook)
        missing << QLatin1String(name);
}

} // namespace bc
