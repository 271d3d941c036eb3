// A subsystem's own slice of the store's state: a plain record declared in the subsystem's folder, held
// in the one store beside the common fields. Only the files that read the record include its header,
// so changing it rebuilds that subsystem alone.
//
//   struct NotesState { OptText openPageId; bool operator==(const NotesState &) const = default; };
//   services.store.set([&](StoreState &s) { updateSlice<NotesState>(s, [&](NotesState &n) { n.openPageId = id; }); });
//   bindSelector(this, services.store, [](const StoreState &s) { return sliceOf<NotesState>(s); }, ...);
#pragma once

#include "store/state.h"

namespace bc::store {

// The slice of type T: the value last set, or a default-made T when none was set. The pointer stays the
// same until the slice is set again, so selectors compare it by identity.
template <class T> Rec<T> sliceOf(const StoreState &s)
{
    if (s.slices.items) {
        const auto it = s.slices.items->find(std::type_index(typeid(T)));
        if (it != s.slices.items->end())
            return std::static_pointer_cast<const T>(it->second);
    }
    return emptyRec<T>();
}

// Replaces the slice of type T (inside a Store::set mutator). Setting an equal value keeps the old
// slice, so nothing is told of a change that did not happen.
template <class T> void setSlice(StoreState &s, T value)
{
    const Rec<T> old = sliceOf<T>(s);
    if (*old == value)
        return;
    auto items = s.slices.items ? std::make_shared<std::map<std::type_index, std::shared_ptr<const void>>>(*s.slices.items)
                                : std::make_shared<std::map<std::type_index, std::shared_ptr<const void>>>();
    (*items)[std::type_index(typeid(T))] = std::make_shared<const T>(std::move(value));
    s.slices.items = std::move(items);
}

// Edits a copy of the slice of type T and sets it.
template <class T, class F> void updateSlice(StoreState &s, F edit)
{
    T copy = *sliceOf<T>(s);
    edit(copy);
    setSlice<T>(s, std::move(copy));
}

} // namespace bc::store
