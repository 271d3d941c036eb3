// Search Everywhere's state: a slice of the store's state (store/slice.h), read with
// sliceOf<SearchState> and set by the search actions only.
#pragma once

#include "store/slice.h"

#include <QString>
#include <memory>

namespace bc {
struct GlobalSearchResults; // result buckets, catalogue/searchActions.h
}

namespace bc::catalogue {

struct GlobalSearchFilters {
    bool procedures = true;
    bool surgeons = true;
    bool videos = true;
    bool notes = true;
    bool evidence = true;
    bool operator==(const GlobalSearchFilters &) const = default;
};

struct SearchState {
    bool globalSearchOpen = false;
    QString globalSearchQuery;
    std::shared_ptr<const GlobalSearchResults> globalSearchResults;
    bool globalSearchLoading = false;
    GlobalSearchFilters globalSearchFilters;
    bool operator==(const SearchState &) const = default;
};

} // namespace bc::catalogue
