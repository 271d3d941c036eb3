/*
 * Keeps one table of callbacks for the whole program, keyed by a growing id, and calls them in the
 * order they subscribed. Each subscriber gets a function that erases its own entry; ids are not
 * reused, so a second call removes nothing.
 */
#include "sync/localWrites.h"

#include <map>
#include <memory>

namespace bc::sync {

namespace {
using Listener = std::function<void(const QString &)>;
std::map<quint64, Listener> &listeners()
{
    static std::map<quint64, Listener> all;
    return all;
}
quint64 nextId = 1;
} // namespace

Unsubscribe onLocalWrite(std::function<void(const QString &dedupeKey)> listener)
{
    const quint64 id = nextId++;
    listeners().emplace(id, std::move(listener));
    return [id] { listeners().erase(id); };
}

void notifyLocalWrite(const QString &dedupeKey)
{
    // A copy: a listener may unsubscribe while it is told.
    const auto current = listeners();
    for (const auto &[id, fn] : current)
        fn(dedupeKey);
}

} // namespace bc::sync
