// The cloud records that describe programs (shared workspaces) themselves: the workspace rows, their
// members, the invite links and the activity log, with the two remote procedures the backend offers
// for them. WorkspaceApi is the boundary the store actions use; WorkspaceClient speaks it over the
// cloud client's table requests, and tests fake it.
#pragma once

#include "store/state.h"
#include "workspaces/lastEdited.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::sync {
class CloudClient;
}

namespace bc::workspaces {

using store::WorkspaceSummary;

struct WorkspaceMember {
    QString userId;
    QString role;
    QString status;
    QString requestedAt;
    QString joinedAt;
    QString name;
    QString clinicalRole;
    bool operator==(const WorkspaceMember &) const = default;
};

struct WorkspaceActivityEntry {
    QString id;
    QString entity;
    QString entityId;
    QString action;
    QString detail;
    QString at;
    QString actorId;
    bool operator==(const WorkspaceActivityEntry &) const = default;
};

struct InviteRedeemResult {
    bool ok = false;
    QString error; // the code when not ok
    QString status; // "pending" or "active"
    QString workspace_id;
};

struct WorkspaceInvite {
    QString token;
    QString created_at;
};

// One entity this user published into a program, newest first, once per entity.
struct PublishedEntity {
    QString entity;
    QString entityId;
    QString label;
    QString at;
};

struct ActivityInput {
    QString entity;
    QString entityId;
    QString action;
    QString detail;
};

// The texts of the redeem error codes; any other code reads as "unknown".
extern const QHash<QString, QString> INVITE_MESSAGES;
QString inviteMessage(const QString &code);

// The invite token in a pasted link or a bare token; none when there is none (a bare token is 16 or
// more hexadecimal characters).
std::optional<QString> parseInviteToken(const QString &text);
// The product's web page that redeems a token: "<origin>/join?invite=<token>".
QString workspaceInviteLink(const QString &token);
// The age of an activity row as the program's recent changes show it: "just now", then the nearest
// whole minutes, hours or days ("5m ago", "2h ago", "3d ago"); empty for an unreadable time.
QString activityAge(const QString &at, qint64 nowMs);
// Sorts in place by name, in the user's locale order.
void sortByName(std::vector<WorkspaceSummary> &list);

// A member change that found nothing to change: another manager acted first, or the row rules hid it.
inline const QString kMembershipChanged = QStringLiteral("That did not go through — this membership changed meanwhile.");

class WorkspaceApi {
public:
    virtual ~WorkspaceApi() = default;
    virtual QCoro::Task<std::vector<WorkspaceSummary>> listMyWorkspaces(QString userId) = 0;
    virtual QCoro::Task<QJsonObject> createWorkspace(QString name, QString programName, QString ownerId) = 0;
    virtual QCoro::Task<QList<WorkspaceMember>> listMembers(QString workspaceId) = 0;
    // The four member changes below fail with kMembershipChanged when no row was changed.
    virtual QCoro::Task<void> approveMember(QString workspaceId, QString userId) = 0;
    virtual QCoro::Task<void> rejectMember(QString workspaceId, QString userId) = 0;
    virtual QCoro::Task<void> removeMember(QString workspaceId, QString userId) = 0;
    virtual QCoro::Task<void> setMemberRole(QString workspaceId, QString userId, QString role) = 0;
    virtual QCoro::Task<void> removeOwnMembership(QString workspaceId, QString userId) = 0;
    virtual QCoro::Task<std::optional<WorkspaceInvite>> getActiveInvite(QString workspaceId) = 0;
    virtual QCoro::Task<WorkspaceInvite> createInvite(QString workspaceId, QString creatorId) = 0;
    virtual QCoro::Task<void> revokeInvites(QString workspaceId) = 0;
    virtual QCoro::Task<InviteRedeemResult> redeemInvite(QString linkOrToken) = 0;
    virtual QCoro::Task<QList<WorkspaceActivityEntry>> recentActivity(QString workspaceId, int limit = 50) = 0;
    virtual QCoro::Task<QList<PublishedEntity>> myPublishedEntities(QString workspaceId, QString userId) = 0;
    virtual QCoro::Task<std::optional<ProcedureEditor>> procedureEditor(QString workspaceId, QString procedureId) = 0;
    // Never fails its caller: a failure is logged.
    virtual QCoro::Task<void> logActivity(QString workspaceId, QString actorId, ActivityInput entry) = 0;
};

// Every operation logs a failure as "[BrambleWorkspaces] <operation> failed: <message>" and raises it
// again; logActivity and procedureEditor only log.
class WorkspaceClient final : public WorkspaceApi {
public:
    // client: null for the program's shared cloud client.
    explicit WorkspaceClient(sync::CloudClient *client = nullptr) : client_(client) {}

    QCoro::Task<std::vector<WorkspaceSummary>> listMyWorkspaces(QString userId) override;
    QCoro::Task<QJsonObject> createWorkspace(QString name, QString programName, QString ownerId) override;
    QCoro::Task<QList<WorkspaceMember>> listMembers(QString workspaceId) override;
    QCoro::Task<void> approveMember(QString workspaceId, QString userId) override;
    QCoro::Task<void> rejectMember(QString workspaceId, QString userId) override;
    QCoro::Task<void> removeMember(QString workspaceId, QString userId) override;
    QCoro::Task<void> setMemberRole(QString workspaceId, QString userId, QString role) override;
    QCoro::Task<void> removeOwnMembership(QString workspaceId, QString userId) override;
    QCoro::Task<std::optional<WorkspaceInvite>> getActiveInvite(QString workspaceId) override;
    QCoro::Task<WorkspaceInvite> createInvite(QString workspaceId, QString creatorId) override;
    QCoro::Task<void> revokeInvites(QString workspaceId) override;
    QCoro::Task<InviteRedeemResult> redeemInvite(QString linkOrToken) override;
    QCoro::Task<QList<WorkspaceActivityEntry>> recentActivity(QString workspaceId, int limit = 50) override;
    QCoro::Task<QList<PublishedEntity>> myPublishedEntities(QString workspaceId, QString userId) override;
    QCoro::Task<std::optional<ProcedureEditor>> procedureEditor(QString workspaceId, QString procedureId) override;
    QCoro::Task<void> logActivity(QString workspaceId, QString actorId, ActivityInput entry) override;

private:
    sync::CloudClient &client();
    QCoro::Task<void> changeMember(const char *operation, QByteArray method, QString workspaceId, QString userId,
                                   QJsonObject body);

    sync::CloudClient *client_;
};

// Row mappers, shared with tests.
WorkspaceSummary summaryFromRow(const QJsonObject &row);
WorkspaceMember memberFromRow(const QJsonObject &row);
WorkspaceActivityEntry activityFromRow(const QJsonObject &row);
// Newest-first rows reduced to one per (entity, entity_id), the newest kept.
QList<PublishedEntity> publishedFromRows(const QJsonArray &rows);

} // namespace bc::workspaces
