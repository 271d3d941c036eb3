// Whether this account may share cards: a store slice, read from the card-share function each time
// the signed-in account changes. An account that could share once on this device stays a sharer.
#pragma once

#include "store/slice.h"
#include "workspaces/cardShareClient.h"

#include <functional>
#include <memory>

namespace bc::store {
class Store;
}

namespace bc::workspaces {

struct ShareStatus {
    bool enabled = false;
    bool canCreate = false;
    bool paused = false;
    bool sharer = false;
    bool operator==(const ShareStatus &) const = default;
};

// Whether the open card (its override, steps, case cart and implants) holds something to share.
bool openCardHasShareableContent(const store::StoreState &s);

inline ShareStatus shareStatusOf(const store::StoreState &s) { return *store::sliceOf<ShareStatus>(s); }

// Loads the status whenever the signed-in account changes (not in the demo); an answer that arrives
// after the account changed again is dropped. A failure is logged and leaves the status unset.
class ShareStatusLoader {
public:
    using Ask = std::function<QCoro::Task<ShareStatusAnswer>()>;
    ShareStatusLoader(store::Store &store, Ask ask, bool demo);
    ~ShareStatusLoader();
    ShareStatusLoader(const ShareStatusLoader &) = delete;
    ShareStatusLoader &operator=(const ShareStatusLoader &) = delete;

private:
    void accountMaybeChanged();
    store::Store &store_;
    Ask ask_;
    const bool demo_;
    QString account_;
    std::function<void()> unsubscribe_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace bc::workspaces
