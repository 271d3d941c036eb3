// The one application store: an immutable StoreState snapshot, replaced as a whole by set(). Listeners
// are called synchronously with (new state, previous state) before set() returns, then changed() is
// emitted once. A set() whose result is identical to the current state (same pointers, same values)
// notifies nobody.
#pragma once

#include "store/state.h"

#include <QObject>
#include <functional>
#include <memory>

namespace bc::store {

class Store : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(const StoreState &next, const StoreState &previous)>;
    using Mutator = std::function<void(StoreState &)>;

    explicit Store(StoreState initial = {}, QObject *parent = nullptr);
    ~Store() override;

    // The current state. A reference stays valid until the next set(); keep snapshot() to hold it longer.
    const StoreState &get() const { return *state_; }
    std::shared_ptr<const StoreState> snapshot() const { return state_; }

    // Applies the mutator to a copy of the current state. When the copy differs, it becomes the state
    // and every listener is told. Returns whether the state changed.
    bool set(const Mutator &mutate);

    // Adds a listener; the returned function removes it (safe to call more than once, or after the
    // store is gone, or from inside a listener).
    std::function<void()> subscribe(Listener listener);

signals:
    // Emitted once per change, after the listeners ran.
    void changed();

private:
    struct Registry;
    std::shared_ptr<const StoreState> state_;
    std::shared_ptr<Registry> registry_;
};

} // namespace bc::store
