/*
 * Turns workspace requests into table queries and remote procedure calls on the cloud client, and
 * the JSON answers into plain structs. Data takes one path: a method builds a query, awaits the
 * client, and hands the rows to the mappers, which read fields through text() so that absent
 * values become empty strings. Member changes share changeMember, which treats an answer without
 * rows as a failure, and createInvite has to finish revokeInvites before it inserts. The only
 * state is the client pointer. The methods are coroutines that take ids and other strings by
 * value, so these stay alive in the coroutine frame while a request is pending.
 */
#include "workspaces/workspaceClient.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log.h"
#include "sync/cloudClient.h"
#include "workspaces/procedureEditorRead.h"

#include <QCollator>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <cmath>

namespace bc::workspaces {

const QHash<QString, QString> INVITE_MESSAGES = {
    {QStringLiteral("invalid_link"), QStringLiteral("That does not look like a valid invite link.")},
    {QStringLiteral("invalid_or_revoked"),
     QStringLiteral("This invite link is no longer valid. Ask the workspace admin for a new one.")},
    {QStringLiteral("not_signed_in"), QStringLiteral("Sign in before opening an invite link.")},
    {QStringLiteral("unknown"), QStringLiteral("Could not join the workspace. Please try again.")},
};

QString inviteMessage(const QString &code)
{
    // The inner lookup supplies the fallback, so a code the table doesn't know still yields a
    // sentence to show; the "unknown" entry has to stay in the table for that to hold.
    return INVITE_MESSAGES.value(code, INVITE_MESSAGES.value(QStringLiteral("unknown")));
}

std::optional<QString> parseInviteToken(const QString &text)
{
    QString t = text.trimmed();
    // The size limit comes before URL parsing and pattern matching, so a huge paste is dropped
    // cheaply.
    if (t.isEmpty() || t.size() > 4096)
        return std::nullopt;
    // A bare code also parses as a URL, but without a scheme, so it counts as relative and falls
    // through to the pattern below. A link pasted without its scheme takes the same path and
    // yields nothing.
    const QUrl url(t, QUrl::StrictMode);
    if (url.isValid() && !url.isRelative()) {
        // A link carries the token as its "invite" value, whatever the server made it; the server
        // decides whether it is one.
        const QUrlQuery query(url);
        // Full decoding undoes the percent encoding done by workspaceInviteLink, so a token with
        // reserved characters survives the round trip. Here "%2B" becomes "+".
        t = query.queryItemValue(QStringLiteral("invite"), QUrl::FullyDecoded).trimmed();
        // A link with a missing or blank invite value is rejected here; its full text is never
        // tried as a bare code.
        if (t.isEmpty())
            return std::nullopt;
        return t;
    }
    // A pasted bare code: hexadecimal, at least 16 characters. Anything else is not sent.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{16,256}$"));
    if (hex.match(t).hasMatch())
        return t;
    return std::nullopt;
}

QString workspaceInviteLink(const QString &token)
{
    QString origin = config(cfg::productOrigin);
    // Trailing slashes are stripped so that a configured origin with or without them gives a
    // single slash before "join".
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin + QStringLiteral("/join?invite=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
}

QString activityAge(const QString &at, qint64 nowMs)
{
    // Text without a UTC offset is read as local time; with "Z" or an offset it names the same
    // instant everywhere.
    QDateTime t = QDateTime::fromString(at.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid())
        return {};
    // A time ahead of nowMs, as when two clocks disagree, is clamped to zero and reads as "just
    // now" instead of a negative age.
    const double seconds = std::max<double>(0, double(nowMs - t.toMSecsSinceEpoch()) / 1000.0);
    if (seconds < 60)
        return QStringLiteral("just now");
    // Each unit is rounded from the seconds, not from the smaller unit's rounded value, and the
    // rounded number picks the branch. 90 seconds give 1.5, shown as "2m ago"; 3576 seconds give
    // 59.6 minutes, which round to 60, fail the test and become "1h ago".
    const qint64 minutes = std::llround(seconds / 60.0);
    if (minutes < 60)
        return QStringLiteral("%1m ago").arg(minutes);
    const qint64 hours = std::llround(seconds / 3600.0);
    if (hours < 24)
        return QStringLiteral("%1h ago").arg(hours);
    // The day count can't be zero: reaching this line takes at least 23.5 hours, which is 0.98
    // days and rounds to 1.
    return QStringLiteral("%1d ago").arg(std::llround(seconds / 86400.0));
}

void sortByName(std::vector<WorkspaceSummary> &list)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Digit runs compare as numbers, so "Unit 2" sorts before "Unit 10".
    collator.setNumericMode(true);
    // Names that differ only in case compare as equal, and the stable sort keeps those in the
    // order they arrived.
    std::stable_sort(list.begin(), list.end(),
                     [&collator](const WorkspaceSummary &a, const WorkspaceSummary &b) { return collator.compare(a.name, b.name) < 0; });
}

namespace {

QString text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    // Accepts ids sent as JSON numbers too. The fixed format without decimals keeps 1234567 as
    // "1234567", where the default format would give "1.23457e+06".
    if (v.isDouble())
        return QString::number(v.toDouble(), 'f', 0);
    // Null, missing, boolean and nested values all end here as an empty string, so callers can't
    // tell them apart.
    return {};
}

// Logs the failure of an operation and raises it again (call inside a catch block).
[[noreturn]] void raise(const char *operation, std::exception_ptr error)
{
    log::warn("BrambleWorkspaces", QStringLiteral("%1 failed: %2").arg(QLatin1String(operation), errorText(error)));
    // Rethrowing the captured exception keeps its type and content, so callers can still recognise
    // a specific failure such as kMembershipChanged. As this never returns, the coroutines need no
    // co_return after calling it.
    std::rethrow_exception(error);
}

QString nowIso()
{
    return QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

WorkspaceSummary summaryFromRow(const QJsonObject &row)
{
    WorkspaceSummary s;
    const QJsonObject ws = row.value(QStringLiteral("workspaces")).toObject();
    // The joined workspace may come back as something other than an object, such as null. The
    // membership row then still gives a usable summary, with a placeholder name and empty program
    // and owner.
    const bool readable = row.value(QStringLiteral("workspaces")).isObject();
    // The id falls back to the membership's own workspace_id, both when the join is absent and
    // when it carries no id, so the entry can still be addressed.
    s.id = readable && !text(ws, "id").isEmpty() ? text(ws, "id") : text(row, "workspace_id");
    s.name = readable ? text(ws, "name") : QStringLiteral("Pending workspace");
    s.program_name = readable ? text(ws, "program_name") : QString();
    s.owner_id = readable ? text(ws, "owner_id") : QString();
    s.role = text(row, "role");
    s.status = text(row, "status");
    s.joined_at = text(row, "joined_at");
    return s;
}

WorkspaceMember memberFromRow(const QJsonObject &row)
{
    WorkspaceMember m;
    m.userId = text(row, "user_id");
    m.role = text(row, "role");
    m.status = text(row, "status");
    m.requestedAt = text(row, "requested_at");
    m.joinedAt = text(row, "joined_at");
    // Trimming is used for the blank test alone; a name with surrounding spaces is kept as sent.
    m.name = text(row, "name").trimmed().isEmpty() ? QStringLiteral("Unnamed member") : text(row, "name");
    m.clinicalRole = text(row, "clinical_role");
    return m;
}

WorkspaceActivityEntry activityFromRow(const QJsonObject &row)
{
    // The values are matched to the struct's fields by position and are all strings, so reordering
    // either side would still compile and silently swap fields.
    return WorkspaceActivityEntry{text(row, "id"),     text(row, "entity"), text(row, "entity_id"), text(row, "action"),
                                  text(row, "detail"), text(row, "at"),     text(row, "actor_id")};
}

QList<PublishedEntity> publishedFromRows(const QJsonArray &rows)
{
    QList<PublishedEntity> out;
    QSet<QString> seen;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        // The separator keeps pairs apart that would otherwise join to the same text: "ab" with
        // "c" and "a" with "bc".
        const QString key = text(r, "entity") + QStringLiteral("::") + text(r, "entity_id");
        // The first row seen for a key wins, so the newest is kept only if the input is sorted
        // newest first; this function doesn't sort.
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out << PublishedEntity{text(r, "entity"), text(r, "entity_id"), text(r, "detail"), text(r, "at")};
    }
    return out;
}

// The pointer isn't owned, so a client passed to the constructor has to outlive the calls made
// through it.
sync::CloudClient &WorkspaceClient::client() { return client_ ? *client_ : sync::cloudClient(); }

QCoro::Task<std::vector<WorkspaceSummary>> WorkspaceClient::listMyWorkspaces(QString userId)
{
    // Without a user there is nothing to list, so no request is sent and the result is empty, not
    // a failure.
    if (userId.isEmpty())
        co_return {};
    try {
        sync::RestQuery q(QStringLiteral("workspace_members"));
        q.select(QStringLiteral("workspace_id,role,status,joined_at,workspaces(id,name,program_name,owner_id)"))
            .eq(QStringLiteral("user_id"), userId)
            .neq(QStringLiteral("status"), QStringLiteral("removed"));
        QCoro::Task<QJsonArray> reading = client().select(std::move(q));
        const QJsonArray rows = co_await reading;
        std::vector<WorkspaceSummary> out;
        for (const QJsonValue &v : rows) {
            WorkspaceSummary s = summaryFromRow(v.toObject());
            // Repeats the query's own condition on the mapped rows, so a removed membership stays
            // out of the list even if the answer contains one.
            if (s.status != QLatin1String("removed"))
                out.push_back(std::move(s));
        }
        sortByName(out);
        co_return out;
    } catch (...) {
        raise("listMyWorkspaces", std::current_exception());
    }
}

QCoro::Task<QJsonObject> WorkspaceClient::createWorkspace(QString name, QString programName, QString ownerId)
{
    try {
        sync::RestQuery q(QStringLiteral("workspaces"));
        q.select(QStringLiteral("*"));
        // Asking for the representation makes the server send back the inserted row, including
        // values it filled in itself. The options end in true and the answer is read as one
        // object, whereas changeMember passes false and reads an array.
        QCoro::Task<sync::CloudResponse> sending =
            client().rest("POST", std::move(q),
                          QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("program_name"), programName},
                                      {QStringLiteral("owner_id"), ownerId}},
                          sync::RestOptions{{QStringLiteral("return=representation")}, true});
        const sync::CloudResponse r = co_await sending;
        // An answer that isn't a JSON object becomes an empty object here, not an exception.
        co_return r.json().toObject();
    } catch (...) {
        raise("createWorkspace", std::current_exception());
    }
}

QCoro::Task<QList<WorkspaceMember>> WorkspaceClient::listMembers(QString workspaceId)
{
    try {
        QCoro::Task<QJsonValue> calling =
            client().rpc(QStringLiteral("ws_list_members"), QJsonObject{{QStringLiteral("p_workspace"), workspaceId}});
        const QJsonValue answer = co_await calling;
        QList<WorkspaceMember> out;
        // An answer that isn't an array counts as no members. Removed members are dropped here
        // because the call passes no status condition.
        for (const QJsonValue &v : answer.toArray()) {
            WorkspaceMember m = memberFromRow(v.toObject());
            if (m.status != QLatin1String("removed"))
                out << m;
        }
        co_return out;
    } catch (...) {
        raise("listMembers", std::current_exception());
    }
}

// Asks for the changed rows: the row rules let a change that is not allowed (or whose row another
// manager already changed) succeed with nothing changed, which must not read as done.
QCoro::Task<void> WorkspaceClient::changeMember(const char *operation, QByteArray method, QString workspaceId,
                                                QString userId, QJsonObject body)
{
    // The operation name is held as a bare pointer across the await, so callers have to pass a
    // string literal or other text that outlives the task.
    try {
        sync::RestQuery q(QStringLiteral("workspace_members"));
        // Both conditions are needed to pin the change to one membership; with the workspace
        // alone, a PATCH or DELETE would address its whole roster.
        q.select(QStringLiteral("workspace_id,user_id")).eq(QStringLiteral("workspace_id"), workspaceId).eq(QStringLiteral("user_id"), userId);
        // An empty body is sent as a null value, which is how the deletions call this; a PATCH
        // needs at least one field.
        QCoro::Task<sync::CloudResponse> sending =
            client().rest(method, std::move(q), body.isEmpty() ? QJsonValue() : QJsonValue(body),
                          sync::RestOptions{{QStringLiteral("return=representation")}, false});
        const sync::CloudResponse r = co_await sending;
        // Thrown inside the try block on purpose of order: the catch below logs it under the
        // operation's name before it reaches the caller.
        if (r.json().toArray().isEmpty())
            throw Error(kMembershipChanged, QStringLiteral("NO_ROWS"));
    } catch (...) {
        raise(operation, std::current_exception());
    }
}

QCoro::Task<void> WorkspaceClient::approveMember(QString workspaceId, QString userId)
{
    // The joining time is set in the same request as the status, so a membership doesn't become
    // active without it. The time comes from this machine's clock in UTC, not from the server.
    QCoro::Task<void> changing =
        changeMember("approveMember", "PATCH", workspaceId, userId,
                     QJsonObject{{QStringLiteral("status"), QStringLiteral("active")}, {QStringLiteral("joined_at"), nowIso()}});
    co_await changing;
}

QCoro::Task<void> WorkspaceClient::rejectMember(QString workspaceId, QString userId)
{
    // Rejecting deletes the row instead of marking it, exactly as removeMember does; the two
    // differ in the name that is logged.
    QCoro::Task<void> changing = changeMember("rejectMember", "DELETE", workspaceId, userId, {});
    co_await changing;
}

QCoro::Task<void> WorkspaceClient::removeMember(QString workspaceId, QString userId)
{
    QCoro::Task<void> changing = changeMember("removeMember", "DELETE", workspaceId, userId, {});
    co_await changing;
}

QCoro::Task<void> WorkspaceClient::setMemberRole(QString workspaceId, QString userId, QString role)
{
    // The role is passed on as given, with no check against a list of known roles here.
    QCoro::Task<void> changing =
        changeMember("setMemberRole", "PATCH", workspaceId, userId, QJsonObject{{QStringLiteral("role"), role}});
    co_await changing;
}

QCoro::Task<void> WorkspaceClient::removeOwnMembership(QString workspaceId, QString userId)
{
    try {
        sync::RestQuery q(QStringLiteral("workspace_members"));
        q.eq(QStringLiteral("workspace_id"), workspaceId).eq(QStringLiteral("user_id"), userId);
        // Unlike changeMember, this asks for no rows back and ignores the answer, so leaving a
        // workspace one is no longer in counts as success.
        QCoro::Task<sync::CloudResponse> sending = client().rest("DELETE", std::move(q));
        co_await sending;
    } catch (...) {
        raise("removeOwnMembership", std::current_exception());
    }
}

QCoro::Task<std::optional<WorkspaceInvite>> WorkspaceClient::getActiveInvite(QString workspaceId)
{
    try {
        sync::RestQuery q(QStringLiteral("workspace_invites"));
        // If several invites are unrevoked, the descending order with a limit of one picks the
        // latest.
        q.select(QStringLiteral("token,created_at"))
            .eq(QStringLiteral("workspace_id"), workspaceId)
            .eq(QStringLiteral("revoked"), QStringLiteral("false"))
            .order(QStringLiteral("created_at"), false)
            .limit(1);
        QCoro::Task<QJsonArray> reading = client().select(std::move(q));
        const QJsonArray rows = co_await reading;
        if (rows.isEmpty())
            co_return std::nullopt;
        const QJsonObject r = rows.first().toObject();
        co_return WorkspaceInvite{text(r, "token"), text(r, "created_at")};
    } catch (...) {
        raise("getActiveInvite", std::current_exception());
    }
}

QCoro::Task<WorkspaceInvite> WorkspaceClient::createInvite(QString workspaceId, QString creatorId)
{
    try {
        // Revoking has to finish before the insert; run afterwards, it would match the new invite
        // as well and revoke it. The two are separate requests, so if the insert fails the old
        // links are already dead and the workspace has no active invite.
        QCoro::Task<void> revoking = revokeInvites(workspaceId);
        co_await revoking;
        sync::RestQuery q(QStringLiteral("workspace_invites"));
        q.select(QStringLiteral("token,created_at"));
        QCoro::Task<sync::CloudResponse> sending =
            client().rest("POST", std::move(q),
                          QJsonObject{{QStringLiteral("workspace_id"), workspaceId}, {QStringLiteral("created_by"), creatorId}},
                          sync::RestOptions{{QStringLiteral("return=representation")}, true});
        const sync::CloudResponse r = co_await sending;
        const QJsonObject row = r.json().toObject();
        co_return WorkspaceInvite{text(row, "token"), text(row, "created_at")};
    } catch (...) {
        raise("createInvite", std::current_exception());
    }
}

QCoro::Task<void> WorkspaceClient::revokeInvites(QString workspaceId)
{
    try {
        sync::RestQuery q(QStringLiteral("workspace_invites"));
        // Limits the update to invites still in force. Finding none is not an error, which lets
        // createInvite call this for a workspace that never had one.
        q.eq(QStringLiteral("workspace_id"), workspaceId).eq(QStringLiteral("revoked"), QStringLiteral("false"));
        QCoro::Task<sync::CloudResponse> sending = client().rest("PATCH", std::move(q), QJsonObject{{QStringLiteral("revoked"), true}});
        co_await sending;
    } catch (...) {
        raise("revokeInvites", std::current_exception());
    }
}

QCoro::Task<InviteRedeemResult> WorkspaceClient::redeemInvite(QString linkOrToken)
{
    // Text without a usable token is answered locally with "invalid_link", so no request is made
    // and nothing is logged.
    const std::optional<QString> token = parseInviteToken(linkOrToken);
    if (!token)
        co_return InviteRedeemResult{false, QStringLiteral("invalid_link"), {}, {}};
    try {
        QCoro::Task<QJsonValue> calling =
            client().rpc(QStringLiteral("redeem_workspace_invite"), QJsonObject{{QStringLiteral("p_token"), *token}});
        const QJsonValue answer = co_await calling;
        // The procedure's answer may be a single object or an array holding it. An empty array
        // gives an undefined first element, which turns into an empty object and is reported as
        // "unknown" below.
        const QJsonObject o = answer.isArray() ? answer.toArray().first().toObject() : answer.toObject();
        if (o.isEmpty())
            co_return InviteRedeemResult{false, QStringLiteral("unknown"), {}, {}};
        InviteRedeemResult r;
        r.ok = o.value(QStringLiteral("ok")).toBool();
        r.error = text(o, "error");
        // Ensures that a refused redemption carries a code that inviteMessage can look up.
        // Refusals come back in the result, while a failed request is raised as an exception.
        if (!r.ok && r.error.isEmpty())
            r.error = QStringLiteral("unknown");
        r.status = text(o, "status");
        r.workspace_id = text(o, "workspace_id");
        co_return r;
    } catch (...) {
        raise("redeemInvite", std::current_exception());
    }
}

QCoro::Task<QList<WorkspaceActivityEntry>> WorkspaceClient::recentActivity(QString workspaceId, int limit)
{
    try {
        sync::RestQuery q(QStringLiteral("workspace_activity"));
        // The limit is forced into 1 to 1000: a request for 0 asks for one row, and one for 5000
        // asks for 1000.
        q.select(QStringLiteral("id,entity,entity_id,action,detail,at,actor_id"))
            .eq(QStringLiteral("workspace_id"), workspaceId)
            .order(QStringLiteral("at"), false)
            .limit(std::clamp(limit, 1, 1000));
        QCoro::Task<QJsonArray> reading = client().select(std::move(q));
        const QJsonArray rows = co_await reading;
        QList<WorkspaceActivityEntry> out;
        for (const QJsonValue &v : rows)
            out << activityFromRow(v.toObject());
        co_return out;
    } catch (...) {
        raise("recentActivity", std::current_exception());
    }
}

QCoro::Task<QList<PublishedEntity>> WorkspaceClient::myPublishedEntities(QString workspaceId, QString userId)
{
    if (workspaceId.isEmpty() || userId.isEmpty())
        co_return {};
    try {
        sync::RestQuery q(QStringLiteral("workspace_activity"));
        // The descending order is what lets publishedFromRows keep the newest row per entity. The
        // limit counts log rows before duplicates are dropped, so 1000 rows about 10 entities give
        // 10 results.
        q.select(QStringLiteral("id,entity,entity_id,action,detail,at,actor_id"))
            .eq(QStringLiteral("workspace_id"), workspaceId)
            .eq(QStringLiteral("actor_id"), userId)
            .eq(QStringLiteral("action"), QStringLiteral("published"))
            .order(QStringLiteral("at"), false)
            .limit(1000);
        QCoro::Task<QJsonArray> reading = client().select(std::move(q));
        const QJsonArray rows = co_await reading;
        co_return publishedFromRows(rows);
    } catch (...) {
        raise("myPublishedEntities", std::current_exception());
    }
}

QCoro::Task<std::optional<ProcedureEditor>> WorkspaceClient::procedureEditor(QString workspaceId, QString procedureId)
{
    try {
        QCoro::Task<std::optional<ProcedureEditor>> reading = readProcedureEditor(client(), workspaceId, procedureId);
        co_return co_await reading;
    } catch (...) {
        // A failed read ends in the same empty result as a lookup that found no editor, so the
        // caller can't tell the two apart except through the log.
        log::warn("BrambleWorkspaces", QStringLiteral("procedureEditor failed: ") + errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<void> WorkspaceClient::logActivity(QString workspaceId, QString actorId, ActivityInput entry)
{
    try {
        sync::RestQuery q(QStringLiteral("workspace_activity"));
        // The row carries no time or id of its own, so these are left to the backend.
        QCoro::Task<sync::CloudResponse> sending =
            client().rest("POST", std::move(q),
                          QJsonObject{{QStringLiteral("workspace_id"), workspaceId},
                                      {QStringLiteral("actor_id"), actorId},
                                      {QStringLiteral("entity"), entry.entity},
                                      {QStringLiteral("entity_id"), entry.entityId},
                                      {QStringLiteral("action"), entry.action},
                                      {QStringLiteral("detail"), entry.detail}});
        co_await sending;
    } catch (...) {
        // The exception stops here, so an action that has already succeeded isn't reported as
        // failed because its log entry couldn't be written.
        log::warn("BrambleWorkspaces", QStringLiteral("logActivity failed: ") + errorText(std::current_exception()));
    }
}

} // namespace bc::workspaces
