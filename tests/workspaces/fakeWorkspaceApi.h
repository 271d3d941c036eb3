// A programs backend in memory for widget tests: the programs and members it is given, every call
// recorded, and any operation made to fail with a given message.
#pragma once

#include "core/error.h"
#include "workspaces/workspaceClient.h"

#include <QHash>
#include <QStringList>

namespace bc::test {

// Answers workspace calls from plain public containers: a test fills mine, members, invites and
// activity beforehand and reads calls afterwards. Operations that go through note() are recorded
// first and may then throw, before they touch the containers, so a failed call leaves the data as
// it was. Changes land in the same containers that later lists and lookups read. QCoro tasks start
// at once, so a call is recorded when it is made, while its error reaches whoever awaits the task.
// Reading activity, publications and editors is neither recorded nor made to fail.
class FakeWorkspaceApi final : public workspaces::WorkspaceApi {
public:
    std::vector<workspaces::WorkspaceSummary> mine;
    QHash<QString, QList<workspaces::WorkspaceMember>> members;
    QHash<QString, workspaces::WorkspaceInvite> invites;
    QList<workspaces::WorkspaceActivityEntry> activity;
    QHash<QString, QString> failures; // operation -> message
    QStringList calls;
    workspaces::InviteRedeemResult redeemAnswer{true, {}, QStringLiteral("pending"), QStringLiteral("w-new")};

    QCoro::Task<std::vector<workspaces::WorkspaceSummary>> listMyWorkspaces(QString) override
    {
        note("listMyWorkspaces");
        // A copy: co_return moves from what it is given.
        co_return std::vector<workspaces::WorkspaceSummary>(mine);
    }
    QCoro::Task<QJsonObject> createWorkspace(QString name, QString programName, QString ownerId) override
    {
        note("createWorkspace:" + name + "|" + programName);
        // The id comes from the name, so a test can predict it: "Knee" becomes "w-Knee". Creating
        // the same name again adds a second summary but replaces the member list under that id.
        workspaces::WorkspaceSummary w{"w-" + name, name, programName, ownerId, "owner", "active", "2026-01-01T00:00:00Z"};
        mine.push_back(w);
        members[w.id] = {{ownerId, "owner", "active", {}, {}, "Me", "Surgeon"}};
        co_return QJsonObject{{"id", w.id}, {"name", name}, {"program_name", programName}, {"owner_id", ownerId}};
    }
    QCoro::Task<QList<workspaces::WorkspaceMember>> listMembers(QString ws) override
    {
        note("listMembers:" + ws);
        co_return members.value(ws);
    }
    QCoro::Task<void> approveMember(QString ws, QString user) override
    {
        note("approveMember:" + user);
        // A user who is not in the list changes nothing and raises no error.
        for (auto &m : members[ws])
            if (m.userId == user)
                m.status = "active";
        co_return;
    }
    QCoro::Task<void> rejectMember(QString ws, QString user) override
    {
        note("rejectMember:" + user);
        drop(ws, user);
        co_return;
    }
    QCoro::Task<void> removeMember(QString ws, QString user) override
    {
        note("removeMember:" + user);
        drop(ws, user);
        co_return;
    }
    QCoro::Task<void> setMemberRole(QString ws, QString user, QString role) override
    {
        note("setMemberRole:" + user + ":" + role);
        for (auto &m : members[ws])
            if (m.userId == user)
                m.role = role;
        co_return;
    }
    QCoro::Task<void> removeOwnMembership(QString ws, QString user) override
    {
        note("removeOwnMembership:" + ws);
        drop(ws, user);
        // Leaving takes both sides away: the user's row in the member list and the program in the
        // user's own list.
        std::erase_if(mine, [&](const auto &w) { return w.id == ws; });
        co_return;
    }
    QCoro::Task<std::optional<workspaces::WorkspaceInvite>> getActiveInvite(QString ws) override
    {
        note("getActiveInvite:" + ws);
        if (!invites.contains(ws))
            co_return std::nullopt;
        co_return invites.value(ws);
    }
    QCoro::Task<workspaces::WorkspaceInvite> createInvite(QString ws, QString) override
    {
        note("createInvite:" + ws);
        // The number is padded with 'a' to 32 characters: with no invites held, the token is 31
        // times 'a' and then "1". The size is read before the new entry goes in, so a second
        // invite for the same program ends in "2" and replaces the first.
        invites[ws] = {QStringLiteral("%1").arg(invites.size() + 1, 32, 10, QLatin1Char('a')), "2026-01-01T00:00:00Z"};
        co_return workspaces::WorkspaceInvite(invites[ws]);
    }
    QCoro::Task<void> revokeInvites(QString ws) override
    {
        note("revokeInvites:" + ws);
        invites.remove(ws);
        co_return;
    }
    QCoro::Task<workspaces::InviteRedeemResult> redeemInvite(QString link) override
    {
        // A link that does not parse is answered, not thrown, and leaves no record, so
        // "redeemInvite" in calls shows that the link was well formed.
        if (!workspaces::parseInviteToken(link))
            co_return workspaces::InviteRedeemResult{false, QStringLiteral("invalid_link"), {}, {}};
        note("redeemInvite");
        co_return redeemAnswer;
    }
    QCoro::Task<QList<workspaces::WorkspaceActivityEntry>> recentActivity(QString, int) override
    {
        co_return QList<workspaces::WorkspaceActivityEntry>(activity);
    }
    QCoro::Task<QList<workspaces::PublishedEntity>> myPublishedEntities(QString, QString) override { co_return {}; }
    QCoro::Task<std::optional<workspaces::ProcedureEditor>> procedureEditor(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<void> logActivity(QString, QString actor, workspaces::ActivityInput e) override
    {
        // Written straight to calls, past note(), so an entry in failures has no effect here.
        calls << "logActivity:" + actor + ":" + e.action + ":" + e.entityId + ":" + e.detail;
        co_return;
    }

private:
    // Records the call, then fails it when asked to.
    void note(const QString &call)
    {
        calls << call;
        // The operation is the text before the first colon: "setMemberRole:u2:admin" is looked up
        // in failures as "setMemberRole", whatever its arguments.
        const QString op = call.section(QLatin1Char(':'), 0, 0);
        if (failures.contains(op))
            throw Error(failures.value(op));
    }
    void drop(const QString &ws, const QString &user)
    {
        auto &list = members[ws];
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &m) { return m.userId == user; }), list.end());
    }
};

} // namespace bc::test
