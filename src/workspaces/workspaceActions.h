// The store's workspace actions: the account's programs and the open program's roster, creating,
// joining and leaving a program, the member and invite operations of the Shared Programs dialog, the
// activity log, the sharing consent kept in the personal vault, and an invite handed to the program by
// a link that waits until the user asks to join.
#pragma once

#include "store/cloudPorts.h"
#include "workspaces/workspaceClient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <functional>
#include <memory>
#include <optional>

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::workspaces {

// The personal vault setting holding when the user accepted the sharing consent (ISO time).
inline constexpr const char *kSharingConsentSetting = "workspace_sharing_consent_at";

// What the program detail shows, read in one go.
inline const QString kCouldNotOpenTitle = QStringLiteral("Could not open vault");

struct ProgramDetail {
    QList<WorkspaceMember> members;
    std::optional<WorkspaceInvite> invite;
    QList<WorkspaceActivityEntry> activity;
};

class WorkspaceActions {
public:
    // demo: nothing reaches the cloud (no programs).
    WorkspaceActions(store::StoreServices &services, WorkspaceApi &api, bool demo = false);
    ~WorkspaceActions();
    WorkspaceActions(const WorkspaceActions &) = delete;
    WorkspaceActions &operator=(const WorkspaceActions &) = delete;

    // The scope switches that leaving needs (none: leaving an open program fails).
    void setLifecycle(store::AppLifecycle *lifecycle) { lifecycle_ = lifecycle; }
    store::AppLifecycle *lifecycle() const { return lifecycle_; }
    store::StoreServices &services() const { return s_; }
    bool demo() const { return demo_; }

    // The consent setting of the personal vault (default: the vault's settings).
    std::function<std::optional<QString>()> readConsent;
    std::function<void(const QString &at)> writeConsent;

    // ---- Store actions ------------------------------------------------------------------------------
    // [] without a signed-in user or in the demo; else the account's programs, stored. A failure is
    // logged and gives [].
    QCoro::Task<store::List<WorkspaceSummary>> loadWorkspaces();
    // loadWorkspaces in the background; done (when given) gets the list, or the error of a failed read.
    void refreshWorkspaces(std::function<void(store::List<WorkspaceSummary>, store::OptText error)> done = {});
    // The open program's active members into the store (an empty map outside a program or on failure).
    QCoro::Task<void> loadWorkspaceMembers();
    QCoro::Task<QJsonObject> createWorkspace(QString name, QString programName);
    QCoro::Task<InviteRedeemResult> joinWorkspaceByInvite(QString linkOrToken);
    // Switches to the personal vault first when that program is open, then ends the membership.
    QCoro::Task<void> leaveWorkspace(QString workspaceId);
    // The signed-in user's id; raises "Sign in first." without one.
    QString requireUserId() const;
    // Logs an activity of the open program with this user as actor, in the background; nothing outside
    // a program or without a user.
    void logWorkspaceActivity(const ActivityInput &entry);

    // Opens the personal vault (no workspaceId) or a program. done gets the text to tell the user when
    // the program did not open (none when it did, or for the personal vault), said as a message
    // titled kCouldNotOpenTitle.
    void switchVault(std::optional<QString> workspaceId, QString name, std::function<void(std::optional<QString> failure)> done);
    // The scope-switch diagnostics ({stage, detail, at}, oldest first; default: the device's ring).
    std::function<QJsonArray()> readScopeDiag;

    // ---- The Shared Programs dialog ----------------------------------------------------------------
    // Members and, for a manager, the open invite; the recent changes (a failure of those gives []).
    // Raises when the members or the invite cannot be read.
    QCoro::Task<ProgramDetail> loadProgramDetail(QString workspaceId, bool manager);
    // Each logs its activity for the program (in the background) once it went through.
    QCoro::Task<void> approveMember(QString workspaceId, WorkspaceMember member);
    QCoro::Task<void> declineMember(QString workspaceId, WorkspaceMember member);
    QCoro::Task<void> setMemberRole(QString workspaceId, WorkspaceMember member, QString role);
    QCoro::Task<void> removeMember(QString workspaceId, WorkspaceMember member);
    QCoro::Task<WorkspaceInvite> createInvite(QString workspaceId);
    QCoro::Task<void> revokeInvites(QString workspaceId);

    // The recorded consent time (none: not recorded, or the read failed).
    std::optional<QString> sharingConsentAt() const;
    // Records the consent now; a failed write is logged. Returns the time recorded.
    QString recordSharingConsent();

    // ---- Invites handed over by a link ---------------------------------------------------------------
    // True for "bramblecrest://join?invite=<token>".
    static bool isJoinLink(const QString &url);
    // Keeps the link's invite for the join form and tells the listener; nothing is redeemed.
    void offerInvite(const QString &url);
    // The invite link waiting for the join form, taken once.
    std::optional<QString> takeOfferedInvite();
    bool hasOfferedInvite() const { return offered_.has_value(); }
    // One listener at a time (the newest); owner names it so that only its owner removes it.
    void onInviteOffered(const void *owner, std::function<void()> listener)
    {
        inviteOwner_ = owner;
        inviteListener_ = std::move(listener);
    }
    void dropInviteListener(const void *owner)
    {
        if (owner == inviteOwner_) {
            inviteOwner_ = nullptr;
            inviteListener_ = {};
        }
    }

    WorkspaceApi &api() const { return api_; }

private:
    QCoro::Task<void> logFor(QString workspaceId, ActivityInput entry);
    // The account's programs, stored, and the error of a read that failed.
    QCoro::Task<std::pair<store::List<WorkspaceSummary>, store::OptText>> readWorkspaces();

    store::StoreServices &s_;
    WorkspaceApi &api_;
    const bool demo_;
    store::AppLifecycle *lifecycle_ = nullptr;
    std::optional<QString> offered_;
    std::function<void()> inviteListener_;
    const void *inviteOwner_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    quint64 membersSeq_ = 0;
};

// The account port the start-up and the scope switch reach: the profile from profiles, the programs
// and the roster from the workspace actions.
class WorkspaceAccount final : public store::CloudAccountPort {
public:
    WorkspaceAccount(store::CloudAccountPort &profiles, WorkspaceActions &actions) : profiles_(profiles), actions_(actions) {}
    std::optional<QJsonObject> readProfile(const QString &userId) override { return profiles_.readProfile(userId); }
    void updateProfile(const QString &userId, const QJsonObject &fields) override { profiles_.updateProfile(userId, fields); }
    void loadWorkspaces(std::function<void(store::List<WorkspaceSummary>, store::OptText)> done) override;
    void loadWorkspaceMembers() override;

private:
    store::CloudAccountPort &profiles_;
    WorkspaceActions &actions_;
};

// Runs a task in the background; a failure is logged under what.
void runDetached(QCoro::Task<void> task, QString what);

} // namespace bc::workspaces
