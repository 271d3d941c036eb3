/*
 * Decides, when the shell reports ready, whether the signed-in account still has a catalogue load
 * to finish, and opens a dialog with the cards left over. setReady makes the immediate checks and
 * starts the coroutine offer, which lists the cards and then checks account and vault again, since
 * both can change during the wait. running_ keeps a second listing from starting meanwhile, and
 * handled_ ends the matter for an account.
 */
#include "demo/ui/catalogResumePrompt.h"

#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "demo/demoMode.h"

namespace bc::demo {

QStringList CatalogResumePorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, accountId, "accountId");
    checkHook(missing, personalScope, "personalScope");
    checkHook(missing, marks.read, "marks.read");
    checkHook(missing, marks.write, "marks.write");
    checkHook(missing, marks.remove, "marks.remove");
    checkHook(missing, listCards, "listCards");
    checkHook(missing, window, "window");
    checkHook(missing, dialog.freshStars, "dialog.freshStars");
    checkHook(missing, dialog.loadedCards, "dialog.loadedCards");
    checkHook(missing, dialog.load, "dialog.load");
    return missing;
}

CatalogResumePrompt::CatalogResumePrompt(CatalogResumePorts ports, QObject *parent) : QObject(parent), ports_(std::move(ports))
{
    requireHooks("CatalogResumePorts", ports_.missingRequired());
}

void CatalogResumePrompt::setReady(bool ready)
{
    if (!ready || running_ || isDemoMode())
        return;
    const store::OptText account = ports_.accountId();
    if (!account || account->isEmpty() || handled_.contains(*account))
        return;
    if (!ports_.personalScope())
        return;
    // Without a mark the account counts as handled, so the mark is not read again for it.
    if (!getCatalogLoadPending(ports_.marks, *account)) {
        handled_.insert(*account);
        return;
    }
    // The coroutine runs on after this handle is destroyed; nobody awaits it, so offer logs a
    // failed listing itself.
    QCoro::Task<void> offering = offer(*account);
    Q_UNUSED(offering);
}

QCoro::Task<void> CatalogResumePrompt::offer(QString account)
{
    // The prompt can be destroyed while the listing is awaited, so self is tested before a member
    // is touched again.
    const QPointer<CatalogResumePrompt> self(this);
    running_ = true;
    QList<ResearchedCard> cards;
    try {
        QCoro::Task<QList<ResearchedCard>> listing = ports_.listCards();
        cards = co_await listing;
    } catch (...) {
        if (self) {
            log::warn("Bramblecrest", QStringLiteral("researched catalog resume skipped: ") + errorText(std::current_exception()));
            running_ = false; // tried again when the shell is next ready
        }
        co_return;
    }
    if (!self)
        co_return;
    running_ = false;
    // Another account, or no longer the personal vault: not now.
    if (ports_.accountId() != account || !ports_.personalScope())
        co_return;
    const store::Rec<store::FillIndex> fill = ports_.dialog.freshStars();
    if (!fill)
        co_return; // tried again later
    // Set only here, so that the exits above leave the account open for another try.
    handled_.insert(account);
    const QSet<QString> have = ports_.dialog.loadedCards(cards, *fill);
    // If a, b and c are listed and a and c are loaded, only b is offered. With nothing left over,
    // the mark is out of date and is cleared.
    QList<ResearchedCard> missing;
    for (const ResearchedCard &c : std::as_const(cards))
        if (!have.contains(c.id))
            missing << c;
    if (missing.isEmpty()) {
        clearCatalogLoadPending(ports_.marks, account);
        co_return;
    }
    QWidget *window = ports_.window();
    if (!window)
        co_return;
    dialog_ = new ResearchedCatalogLoadDialog(window, QStringLiteral("Finish loading your researched cards"),
                                              QStringLiteral("The last load stopped before it finished — the cards it loaded are kept."),
                                              missing, ports_.dialog, QStringLiteral("Later"));
}

} // namespace bc::demo
