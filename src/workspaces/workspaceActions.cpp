/*
 * Carries out the account's program operations between the cloud API and the store. Reads put the
 * program list and the open program's roster into the WorkspacesState slice, while creating,
 * joining and leaving call the API first and then reload the list. Opening or leaving a vault goes
 * through the lifecycle, which must be set beforehand. Because answers arrive after other things
 * may have happened, the reads that write to the store first check that this object still exists
 * and that the account or program is still the one asked about. Consent and offered invites are
 * handled locally.
 */
#include "workspaces/workspaceActions.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log.h"
#include "db/settingsRepo.h"
#include "store/devicePrefs.h"
#include "store/services.h"
#include "store/startup.h"
#include "workspaces/workspacesState.h"

#include <QDateTime>
#include <QFuture>
#include <QPromise>
#include <QUrl>
#include <qcoro/qcorofuture.h>

namespace bc::workspaces {

namespace {

const QString kSignInFirst = QStringLiteral("Sign in first.");

// Callers dereference activeWorkspaceId after this check, so both the scope and a non-empty id are
// required.
bool inProgram(const store::StoreState &st)
{
    return st.activeScope == QLatin1String("workspace") && st.activeWorkspaceId && !st.activeWorkspaceId->isEmpty();
}

// Compares the records by value, not by pointer: a new read makes new records even when nothing
// changed. Order counts, so the same programs in another order are a difference.
bool sameRows(const std::vector<store::Rec<WorkspaceSummary>> &a, const std::vector<store::Rec<WorkspaceSummary>> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) { return *x == *y; });
}

// An equal roster leaves the stored record in place, so its identity changes only with its
// content.
void storeMembers(store::StoreServices &s, QHash<QString, store::WorkspaceMemberInfo> members)
{
    s.store.set([&](store::StoreState &st) {
        updateSlice<WorkspacesState>(st, [&](WorkspacesState &w) {
            if (*w.workspaceMembers != members)
                w.workspaceMembers = store::makeRec(std::move(members));
        });
    });
}

} // namespace

// The task and label are parameters, not captures, because parameters are moved into the coroutine
// frame and live until it ends, while the lambda object is gone after this statement. Dropping the
// returned QCoro task does not stop the coroutine.
void runDetached(QCoro::Task<void> task, QString what)
{
    [](QCoro::Task<void> t, QString label) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
            bc::logCaught(label);
        }
    }(std::move(task), std::move(what));
}

// These three functions are public members, so a caller can replace the defaults with its own
// sources after construction.
WorkspaceActions::WorkspaceActions(store::StoreServices &services, WorkspaceApi &api, bool demo)
    : s_(services), api_(api), demo_(demo)
{
    readConsent = [] { return db::getSetting(QString::fromLatin1(kSharingConsentSetting)); };
    writeConsent = [](const QString &at) { db::setSetting(QString::fromLatin1(kSharingConsentSetting), at); };
    readScopeDiag = [] { return store::readScopeDiag(); };
}

// The outcome is judged in three steps: a refusal text is passed on as it came, a matching state
// is a success, and a switch that ended elsewhere is explained from the diagnostics. A blank
// program name is told as "The program vault". Without a lifecycle, done runs before this function
// returns.
void WorkspaceActions::switchVault(std::optional<QString> workspaceId, QString name,
                                   std::function<void(std::optional<QString> failure)> done)
{
    const QString subject = !workspaceId ? QStringLiteral("Your vault")
                                         : (name.trimmed().isEmpty() ? QStringLiteral("The program vault") : name);
    auto finish = [done](std::optional<QString> failure) {
        if (done)
            done(std::move(failure));
    };
    if (!lifecycle_) {
        finish(subject + QStringLiteral(" could not open."));
        return;
    }
    store::ScopeRequest r;
    r.kind = workspaceId ? QStringLiteral("workspace") : QStringLiteral("personal");
    r.workspaceId = workspaceId;
    r.name = workspaceId ? name : QString();
    // The callback captures this and may run after the actions are destroyed. alive_ dies with
    // them, so the weak pointer expires first and the callback returns without calling done.
    const std::weak_ptr<int> alive = alive_;
    try {
        lifecycle_->setActiveScope(r, [this, alive, workspaceId, subject, finish](const store::OptText &refused) {
            if (alive.expired())
                return;
            if (refused) {
                finish(*refused);
                return;
            }
            const auto &st = s_.state();
            // No refusal does not yet mean that the program opened, so the state must show the
            // workspace scope with this very id. The personal vault needs no such check.
            if (!workspaceId || (st.activeScope == QLatin1String("workspace") && st.activeWorkspaceId == workspaceId)) {
                finish(std::nullopt);
                return;
            }
            // The detail of the newest failed stage the switch recorded.
            QString detail;
            const QJsonArray diag = readScopeDiag ? readScopeDiag() : QJsonArray();
            // The entries are oldest first, so walking back from the end finds the latest failure.
            // Entries of other stages are skipped.
            for (qsizetype i = diag.size() - 1; i >= 0; --i) {
                const QJsonObject e = diag.at(i).toObject();
                if (e.value(QStringLiteral("stage")).toString() == QLatin1String("failed")) {
                    detail = e.value(QStringLiteral("detail")).toString().trimmed();
                    break;
                }
            }
            // For a program named "Hand" and the detail "no key", the text is "Hand could not
            // open: no key", an empty line, then the note about the user's own vault. Without a
            // detail the first part ends at "could not open."
            finish((detail.isEmpty() ? subject + QStringLiteral(" could not open.")
                                     : subject + QStringLiteral(" could not open: ") + detail) +
                   QStringLiteral("\n\nYour own vault is still open."));
        });
    } catch (...) {
        finish(errorText(std::current_exception(), subject + QStringLiteral(" could not open.")));
    }
}

WorkspaceActions::~WorkspaceActions() = default;

// An empty id counts as signed out. Inside a coroutine the error reaches the caller when it awaits
// the task.
QString WorkspaceActions::requireUserId() const
{
    const std::optional<QString> uid = s_.userId();
    if (!uid || uid->isEmpty())
        throw Error(kSignInFirst, QStringLiteral("NOT_SIGNED_IN"));
    return *uid;
}

// Drops the error text, so the caller cannot tell a failed read from an account without programs.
// Use refreshWorkspaces when the difference matters.
QCoro::Task<store::List<WorkspaceSummary>> WorkspaceActions::loadWorkspaces()
{
    QCoro::Task<std::pair<store::List<WorkspaceSummary>, store::OptText>> reading = readWorkspaces();
    const auto [list, error] = co_await reading;
    co_return list;
}

// Signed out, demo and a failed read all continue to the store update with an empty list, so rows
// from before do not remain. A failure is returned as text beside that list instead of being
// raised.
QCoro::Task<std::pair<store::List<WorkspaceSummary>, store::OptText>> WorkspaceActions::readWorkspaces()
{
    const std::optional<QString> uid = s_.userId();
    store::List<WorkspaceSummary> list = store::emptyList<WorkspaceSummary>();
    store::OptText error;
    if (uid && !uid->isEmpty() && !demo_) {
        // Taken before the await, because afterwards even reading a member needs proof that the
        // object still exists. An expired pointer ends the read before the store is touched.
        const std::weak_ptr<int> alive = alive_;
        try {
            QCoro::Task<std::vector<WorkspaceSummary>> reading = api_.listMyWorkspaces(*uid);
            std::vector<WorkspaceSummary> rows = co_await reading;
            if (alive.expired())
                co_return std::pair(list, error);
            std::vector<store::Rec<WorkspaceSummary>> recs;
            for (WorkspaceSummary &w : rows)
                recs.push_back(store::makeRec(std::move(w)));
            list = store::makeList(std::move(recs));
        } catch (...) {
            error = errorText(std::current_exception());
            log::warn("Bramblecrest", QStringLiteral("loadWorkspaces failed: ") + *error);
            if (alive.expired())
                co_return std::pair(list, error);
        }
        // An answer for an account that signed out meanwhile is dropped.
        if (s_.userId() != uid)
            co_return std::pair(store::emptyList<WorkspaceSummary>(), error);
    }
    s_.store.set([&](store::StoreState &st) {
        updateSlice<WorkspacesState>(st, [&](WorkspacesState &w) {
            if (sameRows(*w.workspaces, *list))
                return;
            w.workspaces = list;
        });
    });
    // Returns the stored list rather than the new one: when the rows were equal, the caller gets
    // the object the store already holds.
    co_return std::pair(sliceOf<WorkspacesState>(s_.state())->workspaces, error);
}

// The object, its life pointer and done are passed as parameters so that they stay in the
// coroutine frame. If the actions are destroyed before the answer, done is not called.
void WorkspaceActions::refreshWorkspaces(std::function<void(store::List<WorkspaceSummary>, store::OptText)> done)
{
    [](WorkspaceActions *self, std::weak_ptr<int> alive,
       std::function<void(store::List<WorkspaceSummary>, store::OptText)> then) -> QCoro::Task<void> {
        QCoro::Task<std::pair<store::List<WorkspaceSummary>, store::OptText>> reading = self->readWorkspaces();
        const auto [list, error] = co_await reading;
        if (!alive.expired() && then)
            then(list, error);
    }(this, alive_, std::move(done));
}

QCoro::Task<void> WorkspaceActions::loadWorkspaceMembers()
{
    // Counted up before the early return as well, so leaving a program also outdates a read still
    // on its way. If read 1 is waiting when read 2 starts, membersSeq_ is 2, and the answer to
    // read 1 finds 1 against 2 and is dropped.
    const quint64 seq = ++membersSeq_;
    const auto held = s_.snapshot();
    if (!inProgram(*held) || demo_) {
        storeMembers(s_, {});
        co_return;
    }
    const QString ws = *held->activeWorkspaceId;
    const std::weak_ptr<int> alive = alive_;
    QHash<QString, store::WorkspaceMemberInfo> roster;
    try {
        QCoro::Task<QList<WorkspaceMember>> reading = api_.listMembers(ws);
        const QList<WorkspaceMember> members = co_await reading;
        // Members with another status, such as a request still to be approved, stay out of the
        // roster.
        for (const WorkspaceMember &m : members)
            if (m.status == QLatin1String("active"))
                roster.insert(m.userId, store::WorkspaceMemberInfo{m.name, m.clinicalRole});
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("loadWorkspaceMembers failed: ") + errorText(std::current_exception()));
        // A failure stores an empty roster rather than leaving the names from an earlier read.
        roster.clear();
    }
    // A newer read, or another vault opened meanwhile, wins.
    if (alive.expired() || seq != membersSeq_ || s_.state().activeWorkspaceId != std::optional<QString>(ws))
        co_return;
    storeMembers(s_, std::move(roster));
}

// The user is checked before the API is called, so nothing is created when signed out. A failed
// reload afterwards does not fail the call, since loadWorkspaces turns it into an empty list.
QCoro::Task<QJsonObject> WorkspaceActions::createWorkspace(QString name, QString programName)
{
    const QString uid = requireUserId();
    QCoro::Task<QJsonObject> creating = api_.createWorkspace(name.trimmed(), programName.trimmed(), uid);
    const QJsonObject row = co_await creating;
    QCoro::Task<store::List<WorkspaceSummary>> loading = loadWorkspaces();
    co_await loading;
    co_return row;
}

// A refused invite comes back in the result with ok false and leaves the stored list as it is; an
// exception from the API passes through to the caller.
QCoro::Task<InviteRedeemResult> WorkspaceActions::joinWorkspaceByInvite(QString linkOrToken)
{
    QCoro::Task<InviteRedeemResult> redeeming = api_.redeemInvite(linkOrToken);
    const InviteRedeemResult result = co_await redeeming;
    if (result.ok) {
        QCoro::Task<store::List<WorkspaceSummary>> loading = loadWorkspaces();
        co_await loading;
    }
    co_return result;
}

// The order matters: the membership is removed only after the personal vault is confirmed open, so
// a failed switch leaves the user a member. A program that is not open needs no switch and no
// lifecycle.
QCoro::Task<void> WorkspaceActions::leaveWorkspace(QString workspaceId)
{
    const QString uid = requireUserId();
    const auto held = s_.snapshot();
    if (inProgram(*held) && *held->activeWorkspaceId == workspaceId) {
        if (!lifecycle_)
            throw Error(QStringLiteral("Your own vault could not be opened, so the program was not left."));
        // Turns the callback of setActiveScope into something that can be awaited. QPromise can be
        // moved but not copied, while the callback must be copyable, hence the shared pointer. If
        // the callback runs at once, the result waits in the promise's shared state until the
        // future is awaited.
        auto promise = std::make_shared<QPromise<store::OptText>>();
        promise->start();
        store::ScopeRequest personal;
        personal.kind = QStringLiteral("personal");
        lifecycle_->setActiveScope(personal, [promise](const store::OptText &error) {
            promise->addResult(error);
            promise->finish();
        });
        QFuture<store::OptText> switching = promise->future();
        const store::OptText refused = co_await switching;
        if (refused)
            throw Error(*refused);
        // A switch can end without a refusal and still not be in the personal scope, so the state
        // decides.
        if (s_.state().activeScope != QLatin1String("personal"))
            throw Error(QStringLiteral("Your own vault could not be opened, so the program was not left."));
    }
    QCoro::Task<void> removing = api_.removeOwnMembership(workspaceId, uid);
    co_await removing;
    QCoro::Task<store::List<WorkspaceSummary>> loading = loadWorkspaces();
    co_await loading;
}

// The program and user are read now, so a vault switch after this call does not move the entry to
// another program.
void WorkspaceActions::logWorkspaceActivity(const ActivityInput &entry)
{
    const auto held = s_.snapshot();
    const std::optional<QString> uid = s_.userId();
    if (!inProgram(*held) || !uid || uid->isEmpty() || demo_)
        return;
    runDetached(api_.logActivity(*held->activeWorkspaceId, *uid, entry), QStringLiteral("Could not log the program activity"));
}

// Unlike logWorkspaceActivity it takes the program as an argument, because the dialog can manage
// one that is not open. The arguments are taken by value since the task runs on after its caller
// has finished.
QCoro::Task<void> WorkspaceActions::logFor(QString workspaceId, ActivityInput entry)
{
    const std::optional<QString> uid = s_.userId();
    if (!uid || demo_)
        co_return;
    QCoro::Task<void> logging = api_.logActivity(workspaceId, *uid, entry);
    co_await logging;
}

QCoro::Task<ProgramDetail> WorkspaceActions::loadProgramDetail(QString workspaceId, bool manager)
{
    // All three start before the first is awaited.
    QCoro::Task<QList<WorkspaceMember>> members = api_.listMembers(workspaceId);
    // Stays empty for someone who is not a manager, so the API is not asked for an invite and the
    // detail has none.
    std::optional<QCoro::Task<std::optional<WorkspaceInvite>>> invite;
    if (manager)
        invite.emplace(api_.getActiveInvite(workspaceId));
    QCoro::Task<QList<WorkspaceActivityEntry>> activity = api_.recentActivity(workspaceId, 20);
    ProgramDetail detail;
    // A failure is held back until all started reads have been awaited. If both the members and
    // the invite fail, the members' error is the one raised.
    std::exception_ptr failure;
    try {
        detail.members = co_await members;
    } catch (...) {
        failure = std::current_exception();
    }
    if (invite) {
        try {
            detail.invite = co_await *invite;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    try {
        detail.activity = co_await activity;
    } catch (...) {
        detail.activity.clear();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return detail;
}

// The API call is awaited first, so a failure reaches the caller and nothing is logged. The log
// entry then runs detached: its failure goes to the log and does not turn an approval that went
// through into an error. Declining, changing a role and removing work the same way.
QCoro::Task<void> WorkspaceActions::approveMember(QString workspaceId, WorkspaceMember member)
{
    QCoro::Task<void> changing = api_.approveMember(workspaceId, member.userId);
    co_await changing;
    runDetached(logFor(workspaceId, {QStringLiteral("member"), member.userId, QStringLiteral("approved"), member.name}),
                QStringLiteral("Could not log the approval"));
}

QCoro::Task<void> WorkspaceActions::declineMember(QString workspaceId, WorkspaceMember member)
{
    QCoro::Task<void> changing = api_.rejectMember(workspaceId, member.userId);
    co_await changing;
    runDetached(logFor(workspaceId, {QStringLiteral("member"), member.userId, QStringLiteral("declined"), member.name}),
                QStringLiteral("Could not log the declined request"));
}

QCoro::Task<void> WorkspaceActions::setMemberRole(QString workspaceId, WorkspaceMember member, QString role)
{
    QCoro::Task<void> changing = api_.setMemberRole(workspaceId, member.userId, role);
    co_await changing;
    // Any role other than "admin" is logged as "made member", so a new role would need its own
    // wording here.
    const QString action = role == QLatin1String("admin") ? QStringLiteral("made admin") : QStringLiteral("made member");
    runDetached(logFor(workspaceId, {QStringLiteral("member"), member.userId, action, member.name}),
                QStringLiteral("Could not log the role change"));
}

QCoro::Task<void> WorkspaceActions::removeMember(QString workspaceId, WorkspaceMember member)
{
    QCoro::Task<void> changing = api_.removeMember(workspaceId, member.userId);
    co_await changing;
    runDetached(logFor(workspaceId, {QStringLiteral("member"), member.userId, QStringLiteral("removed"), member.name}),
                QStringLiteral("Could not log the removal"));
}

// The invite is created in the signed-in user's name, so a signed-out caller gets the error before
// the API is reached.
QCoro::Task<WorkspaceInvite> WorkspaceActions::createInvite(QString workspaceId)
{
    const QString uid = requireUserId();
    QCoro::Task<WorkspaceInvite> creating = api_.createInvite(workspaceId, uid);
    co_return co_await creating;
}

QCoro::Task<void> WorkspaceActions::revokeInvites(QString workspaceId)
{
    QCoro::Task<void> revoking = api_.revokeInvites(workspaceId);
    co_await revoking;
}

// A blank value and a failed read both count as no consent, so in doubt the user is asked again.
std::optional<QString> WorkspaceActions::sharingConsentAt() const
{
    try {
        std::optional<QString> at = readConsent ? readConsent() : std::nullopt;
        if (at && at->trimmed().isEmpty())
            return std::nullopt;
        return at;
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the sharing consent"));
        return std::nullopt;
    }
}

// The time is returned even when the write failed, so a returned value does not prove that the
// setting was stored; sharingConsentAt reads it back.
QString WorkspaceActions::recordSharingConsent()
{
    // UTC with milliseconds, so the text does not depend on the device's time zone: 0 ms gives
    // 1970-01-01T00:00:00.000Z.
    const QString at = QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
    try {
        if (writeConsent)
            writeConsent(at);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not record the sharing consent"));
    }
    return at;
}

bool WorkspaceActions::isJoinLink(const QString &url)
{
    const QUrl u(url.trimmed());
    if (u.scheme().compare(QLatin1String(bc::kDeepLinkScheme), Qt::CaseInsensitive) != 0)
        return false;
    QString where = u.host() + u.path();
    where.remove(QLatin1Char('/'));
    return where.compare(QLatin1String("join"), Qt::CaseInsensitive) == 0;
}

// A later link replaces one not yet taken. Other links, and those longer than 4096 characters
// before trimming, are ignored without a message.
void WorkspaceActions::offerInvite(const QString &url)
{
    if (!isJoinLink(url) || url.size() > 4096)
        return;
    // Shown as the web page's invite link when it holds a token; as it came otherwise (refused when sent).
    const std::optional<QString> token = parseInviteToken(url);
    offered_ = token ? workspaceInviteLink(*token) : url.trimmed();
    // Called after the invite is kept, so the listener can take it right away.
    if (inviteListener_)
        inviteListener_();
}

// The exchange empties the slot in the same step, so a second call gives none until another link
// is offered.
std::optional<QString> WorkspaceActions::takeOfferedInvite() { return std::exchange(offered_, std::nullopt); }

void WorkspaceAccount::loadWorkspaces(std::function<void(store::List<WorkspaceSummary>, store::OptText)> done)
{
    actions_.refreshWorkspaces(std::move(done));
}

// The port returns nothing to wait on, so the read runs detached and its result shows up in the
// store.
void WorkspaceAccount::loadWorkspaceMembers()
{
    runDetached(actions_.loadWorkspaceMembers(), QStringLiteral("Could not read the program's members"));
}

} // namespace bc::workspaces
