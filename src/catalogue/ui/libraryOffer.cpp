#include "catalogue/ui/libraryOffer.h"

#include "catalogue/ui/libraryPrompt.h"
#include "store/keys.h"
#include "store/selectors.h"
#include "store/services.h"

namespace bc::catalogue {

bool libraryPromptDue(const store::StoreState &st)
{
    if (st.loading || st.dbError || !st.procedures || !st.procedures->empty())
        return false;
    if (!st.isAuthenticated || !st.cloudSyncEnabled)
        return true;
    return st.lastSyncedAt && st.syncStatus != QLatin1String("syncing");
}

LibraryPromptOffer::LibraryPromptOffer(QWidget *window, store::StoreServices &s) : window_(window), s_(s)
{
    unsubscribe_ = store::bindSelector(
        this, s_.store, [](const store::StoreState &st) { return std::pair(libraryPromptDue(st), store::keys::vaultTag(st)); },
        [this](const auto &) {
            // Never from inside a store change: the prompt's own actions change the store.
            if (!settled_ || checkPosted_ || prompt_ || offeredEpoch_ == s_.epoch())
                return;
            checkPosted_ = true;
            QMetaObject::invokeMethod(this, [this] { check(); }, Qt::QueuedConnection);
        },
        false);
}

LibraryPromptOffer::~LibraryPromptOffer()
{
    unsubscribe_();
    if (prompt_)
        prompt_->close();
}

void LibraryPromptOffer::setPromptsSettled(bool settled)
{
    settled_ = settled;
    if (settled) {
        check();
    } else if (prompt_ && prompt_->state() == ProcedureLibraryPrompt::State::Ask) {
        // A gating screen came to the front (a sign-out, a vault switch): the question steps aside
        // unanswered and is asked again once the shell is back with the vault still empty.
        prompt_->close();
        prompt_ = nullptr;
        offeredEpoch_ = -1;
    }
}

void LibraryPromptOffer::check()
{
    checkPosted_ = false;
    if (!settled_ || prompt_ || !window_ || offeredEpoch_ == s_.epoch() || !s_.vaultOpen() ||
        !libraryPromptDue(s_.state()))
        return;
    offeredEpoch_ = s_.epoch();
    prompt_ = new ProcedureLibraryPrompt(window_, s_.fill, [] {}, libraryLoader(s_));
}

} // namespace bc::catalogue
