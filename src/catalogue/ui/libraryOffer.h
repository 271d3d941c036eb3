// When the library prompt offers itself. Nothing asks for it at start-up, so it offers itself once per
// open vault, when the shell is shown (no sign-in or account form in front of it), the start-up prompts
// have settled and the vault holds no procedure yet.
#pragma once

#include "catalogue/ui/libraryPrompt.h"
#include "store/state.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace bc::store {
class StoreServices;
}

namespace bc::catalogue {

// The vault is read and holds no procedure. Signed in with cloud sync on, a sync must have finished
// first, so a vault whose procedures are still on their way from the cloud does not count as empty.
bool libraryPromptDue(const store::StoreState &st);

class LibraryPromptOffer : public QObject {
public:
    LibraryPromptOffer(QWidget *window, store::StoreServices &s);
    ~LibraryPromptOffer() override;
    LibraryPromptOffer(const LibraryPromptOffer &) = delete;
    LibraryPromptOffer &operator=(const LibraryPromptOffer &) = delete;

    // Whether the shell is shown and the start-up prompts (tour, update offer, What's New) have settled;
    // none is open then. Unsettled, a question not yet answered closes.
    void setPromptsSettled(bool settled);
    // The prompt while it is shown.
    ProcedureLibraryPrompt *prompt() const { return prompt_; }

private:
    void check();

    QPointer<QWidget> window_;
    store::StoreServices &s_;
    std::function<void()> unsubscribe_;
    QPointer<ProcedureLibraryPrompt> prompt_;
    bool settled_ = false;
    bool checkPosted_ = false;
    int offeredEpoch_ = -1;
};

} // namespace bc::catalogue
