/*
 * Holds the state as an immutable snapshot and swaps in a changed copy, staying silent when the
 * copy equals the old one. Listener entries are shared between the registry and a running
 * notification, and held weakly by the unsubscribe function.
 */
#include "store/store.h"

#include <vector>

namespace bc::store {

struct Store::Registry {
    struct Entry {
        Listener fn;
        bool alive = true;
    };
    std::vector<std::shared_ptr<Entry>> entries;
};

Store::Store(StoreState initial, QObject *parent)
    : QObject(parent), state_(std::make_shared<const StoreState>(std::move(initial))),
      registry_(std::make_shared<Registry>())
{
}

Store::~Store() = default;

bool Store::set(const Mutator &mutate)
{
    auto next = std::make_shared<StoreState>(*state_);
    mutate(*next);
    if (*next == *state_)
        return false;
    // These local pointers keep both snapshots alive while listeners run, so one that calls set()
    // itself leaves the references passed to the others valid.
    std::shared_ptr<const StoreState> previous = state_;
    std::shared_ptr<const StoreState> current = std::move(next);
    state_ = current;
    // Listeners added or removed while notifying take effect from the next change.
    const auto entries = registry_->entries;
    for (const auto &e : entries)
        if (e->alive)
            e->fn(*current, *previous);
    emit changed();
    return true;
}

std::function<void()> Store::subscribe(Listener listener)
{
    auto entry = std::make_shared<Registry::Entry>();
    entry->fn = std::move(listener);
    registry_->entries.push_back(entry);
    std::weak_ptr<Registry> weakRegistry = registry_;
    std::weak_ptr<Registry::Entry> weakEntry = entry;
    return [weakRegistry, weakEntry]() {
        auto e = weakEntry.lock();
        if (!e)
            return;
        // Clearing the flag also makes a notification already under way skip this listener.
        e->alive = false;
        if (auto r = weakRegistry.lock())
            std::erase(r->entries, e);
    };
}

} // namespace bc::store
