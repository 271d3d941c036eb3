/*
 * Keeps the sharing rights of the signed-in account in a store slice. Store notifications are
 * compared with the last account seen; a different one queues a reset of the slice and then a
 * request, whose answer load() writes back. The alive flag, shared with queued calls and running
 * loads, and the account remembered at the start decide whether a late answer still counts.
 */
#include "workspaces/shareStatus.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "store/store.h"
#include "workspaces/shareCard.h"

#include <QJsonArray>

namespace bc::workspaces {

namespace {

QString accountOf(const store::StoreState &s) { return s.isAuthenticated && s.authUser ? s.authUser->id : QString(); }

QString senderKey(const QString &userId) { return QStringLiteral("brcr_share_sender_") + userId; }

QCoro::Task<void> load(store::Store &store, ShareStatusLoader::Ask ask, QString account, std::shared_ptr<bool> alive)
{
    try {
        QCoro::Task<ShareStatusAnswer> asking = ask();
        const ShareStatusAnswer a = co_await asking;
        // The alive flag is tested first, so the store is not touched once the loader is gone. An
        // answer asked for account A that arrives while B is signed in ends here.
        if (!*alive || accountOf(store.get()) != account)
            co_return;
        bool sharer = a.canCreate;
        // A storage failure does not lose the answer: it is logged, and sharer then equals
        // canCreate.
        try {
            if (a.canCreate)
                localStorage().setItem(senderKey(account), QStringLiteral("1"));
            else
                sharer = localStorage().getItem(senderKey(account)) == QStringLiteral("1");
        } catch (...) {
            bc::logCaught(QStringLiteral("[Bramblecrest] share sender flag"));
        }
        const ShareStatus status{a.enabled, a.canCreate, a.paused, sharer};
        store.set([&](store::StoreState &s) { store::setSlice<ShareStatus>(s, status); });
    } catch (...) {
        bc::logCaught(QStringLiteral("[Bramblecrest] Share status failed:"));
    }
}

} // namespace

bool openCardHasShareableContent(const store::StoreState &s)
{
    QJsonArray steps;
    for (const auto &r : *s.steps)
        steps.append(db::toJson(*r));
    QJsonArray instruments;
    for (const auto &r : *s.instruments)
        instruments.append(QJsonObject{{QStringLiteral("name"), r->name}});
    QJsonArray implants;
    for (const auto &r : *s.implants)
        implants.append(db::toJson(*r));
    return cardHasShareableContent(s.override ? db::toJson(*s.override) : QJsonObject(), steps, instruments, implants);
}

ShareStatusLoader::ShareStatusLoader(store::Store &store, Ask ask, bool demo) : store_(store), ask_(std::move(ask)), demo_(demo)
{
    unsubscribe_ = store_.subscribe([this](const store::StoreState &, const store::StoreState &) { accountMaybeChanged(); });
    accountMaybeChanged();
}

// Queued calls have the store as their context, not the loader, so Qt does not cancel them when
// the loader dies; the alive flag stops them.
ShareStatusLoader::~ShareStatusLoader()
{
    *alive_ = false;
    if (unsubscribe_)
        unsubscribe_();
}

void ShareStatusLoader::accountMaybeChanged()
{
    const QString account = accountOf(store_.get());
    if (account == account_)
        return;
    // Set before the call is queued, so more notifications for this account return above. Going
    // from A to B and back to A in one turn queues two calls, and the one for B finds another
    // account_ and does nothing.
    account_ = account;
    // Not from inside the store's own notification: the next turn of the event loop clears the
    // previous account's status and asks for this one's.
    QMetaObject::invokeMethod(
        &store_,
        [this, account, alive = alive_] {
            if (!*alive || account != account_)
                return;
            store_.set([](store::StoreState &s) { store::setSlice<ShareStatus>(s, ShareStatus{}); });
            if (account.isEmpty() || demo_ || !ask_)
                return;
            QCoro::Task<void> loading = load(store_, ask_, account, alive_);
            Q_UNUSED(loading);
        },
        Qt::QueuedConnection);
}

} // namespace bc::workspaces
