// Reading the store: selectors (functions of the state that return a field, or a value derived from
// stable fields), memoised selectors for derived collections, and bindSelector, which redraws a widget
// only when its selection changes (pointers by identity, values by value).
#pragma once

#include "store/store.h"

#include <QObject>
#include <QPointer>
#include <optional>
#include <tuple>
#include <type_traits>

namespace bc::store {

template <class Sel> using Selected = std::decay_t<std::invoke_result_t<Sel, const StoreState &>>;

// Calls onChange(selection) now (unless callNow is false) and whenever the selection differs from the
// last one seen. The binding ends with the owner. The selection is always taken from the newest state,
// so a listener that sets the store inside a notification never makes a binding go back to an older
// value. Returns the function that ends the binding early.
template <class Sel, class F>
std::function<void()> bindSelector(QObject *owner, Store &store, Sel select, F onChange, bool callNow = true)
{
    using V = Selected<Sel>;
    auto last = std::make_shared<std::optional<V>>(select(store.get()));
    auto firstCallRunning = std::make_shared<bool>(callNow);
    QPointer<QObject> guard(owner);
    // Subscribed before the first call, so a change made by that call (or by anything it triggers)
    // reaches the binding: after the first call, not inside it.
    auto unsubscribe = store.subscribe(
        [&store, guard, last, firstCallRunning, select, onChange](const StoreState &, const StoreState &) {
            if (!guard || *firstCallRunning)
                return;
            V now = select(store.get());
            if (*last && **last == now)
                return;
            *last = now;
            onChange(now);
        });
    QObject::connect(owner, &QObject::destroyed, &store, [unsubscribe]() { unsubscribe(); });
    if (callNow) {
        onChange(V(**last));
        *firstCallRunning = false;
        V now = select(store.get());
        if (guard && !(**last == now)) {
            *last = now;
            onChange(now);
        }
    }
    return unsubscribe;
}

// A selector for a derived collection: recomputes only when one of its inputs (compared with ==, so
// pointers by identity) changed, and otherwise returns the value it built last time.
//   auto sel = memoSelector([](const StoreState &s) { return std::tuple(s.procedures, s.favorites); },
//                           [](const auto &procedures, const auto &favorites) { ... });
template <class Inputs, class Compute> auto memoSelector(Inputs inputs, Compute compute)
{
    using In = std::decay_t<std::invoke_result_t<Inputs, const StoreState &>>;
    using Out = std::decay_t<decltype(std::apply(compute, std::declval<In>()))>;
    struct Cache {
        std::optional<In> in;
        std::optional<Out> out;
    };
    auto cache = std::make_shared<Cache>();
    return [inputs, compute, cache](const StoreState &s) -> Out {
        In in = inputs(s);
        if (!cache->in || !(*cache->in == in)) {
            cache->out = std::apply(compute, in);
            cache->in = std::move(in);
        }
        return *cache->out;
    };
}

// The whole state, for a view whose refresh reads much of the state, or values beside it (the clock,
// hooks it is given): its binding runs on every change of the state, compared as the store compares.
inline StoreState selectWholeState(const StoreState &s) { return s; }

// ---- Selectors of common derived values -----------------------------------------------------------

// The open procedure, found in procedures by selectedProcId (the list's own element, or null).
Rec<db::Procedure> selectCurrentProcedure(const StoreState &s);
// The active surgeon, found in surgeons by activeSurgeonId (the list's own element, or null).
Rec<db::Surgeon> selectActiveSurgeon(const StoreState &s);

} // namespace bc::store
