// The programs client against the stand-in cloud over a throw-away PostgreSQL cluster, with several
// accounts: creating (the server makes the creator the owner), asking to join with an invite, what a
// pending member can read, managers-only invites, the roster the backend keeps, which member changes
// the row rules let through for which role, the activity log and the newest editor of a procedure.
#include "cloud/cloudFixture.h"
#include "support/testUtil.h"

#include "core/config.h"
#include "core/error.h"
#include "sync/cloudClient.h"
#include "workspaces/workspaceClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using bc::test::runTask;

namespace {

// api keeps the raw client pointer, so client is declared first and outlives it. Both live on the
// heap, so returning or moving an Account leaves that pointer valid.
struct Account {
    TestAccount cloud;
    std::unique_ptr<sync::CloudClient> client;
    std::unique_ptr<WorkspaceClient> api;
    QString id() const { return cloud.id; }
};

// What a call came to: "done", the cloud's error code, or "0 rows" for a change nothing was made by.
template <class F> QString outcomeOf(F &&call)
{
    try {
        call();
        return QStringLiteral("done");
    } catch (const Error &e) {
        // The client's own code for a change that matched no row gets a readable form; a server
        // code such as 42501 passes through unchanged, and an exception of another type escapes to
        // fail the test.
        if (e.code() == QLatin1String("NO_ROWS"))
            return QStringLiteral("0 rows");
        return e.code();
    }
}

// The tests share one cloud, so accounts and programs from earlier tests may still be there; tag
// keeps names apart. A test sets owner before it calls statusOf, which reads with the owner's
// token.
class WorkspaceCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        // Id128 prints 32 hex digits without braces or dashes, and the first 6 are kept: 3fa85c
        // gives a program called Hand 3fa85c.
        tag = QUuid::createUuid().toString(QUuid::Id128).left(6);
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        setConfigOverride(cfg::productOrigin, QStringLiteral("https://site.example.test"));
    }
    void TearDown() override { clearConfigOverrides(); }

    // A null name leaves the profile as createAccount left it, while an empty clinical role is
    // still written. Passing {} for the name therefore gives the account without a name that the
    // roster check needs.
    Account account(const QString &prefix, const QString &name, const QString &clinicalRole)
    {
        Account a;
        a.cloud = f->createAccount(prefix);
        a.client = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()),
                                                      sync::CloudClient::Options{false, true, true});
        a.client->setSession(sync::CloudSession::fromJson(a.cloud.session));
        a.api = std::make_unique<WorkspaceClient>(a.client.get());
        if (!name.isNull()) {
            // The account edits its own profile with its own token. The check is an EXPECT because
            // a fatal assertion can't be used in a function that returns a value.
            const HttpResult r = f->call("PATCH", "/rest/v1/profiles?id=eq." + a.id(),
                                         QJsonDocument(QJsonObject{{"name", name}, {"role", clinicalRole}}).toJson(), a.cloud.accessToken);
            EXPECT_LT(r.status, 300) << r.body.toStdString();
        }
        return a;
    }
    // runSql answers with the error text, empty on success. A fatal failure here leaves this
    // helper, not the calling test, which runs on.
    void sql(const QString &text) const { ASSERT_EQ(runSql(f->dbUrl(), text), QString()); }
    // Writes the membership straight into the database, so a test can start from any role and
    // status without the invite and approval steps.
    void member(const QString &ws, const Account &a, const QString &role, const QString &status) const
    {
        sql(QStringLiteral("INSERT INTO workspace_members (workspace_id, user_id, role, status, joined_at) VALUES ('%1', '%2', '%3', '%4', now())")
                .arg(ws, a.id(), role, status));
    }
    // Gives status and role as one string, such as active/member. The owner's token is used so the
    // answer doesn't depend on what the account in question may read; gone means the owner was
    // shown no row.
    QString statusOf(const QString &ws, const Account &a) const
    {
        const HttpResult r = f->call("GET", QStringLiteral("/rest/v1/workspace_members?select=status,role&workspace_id=eq.%1&user_id=eq.%2").arg(ws, a.id()),
                                     {}, owner.cloud.accessToken);
        const QJsonArray rows = r.json().toArray();
        return rows.isEmpty() ? QStringLiteral("gone") : rows[0].toObject().value("status").toString() + "/" + rows[0].toObject().value("role").toString();
    }

    CloudFixture *f = nullptr;
    QString tag;
    Account owner;
};

} // namespace

// The steps build on each other: joiner and late both stay pending, and the roster at the end
// counts on the two of them.
TEST_F(WorkspaceCloud, CreatingMakesTheOwnerAndAnInviteMakesAPendingMemberWhoCannotReadTheProgram)
{
    owner = account("wsc-owner", "Dr Owner", "Surgeon");
    Account joiner = account("wsc-joiner", "Jo", "Scrub nurse");

    const QJsonObject row = runTask(owner.api->createWorkspace("Hand " + tag, "St Elm", owner.id()));
    const QString ws = row.value("id").toString();
    ASSERT_FALSE(ws.isEmpty());
    EXPECT_EQ(row.value("owner_id").toString(), owner.id());
    const std::vector<WorkspaceSummary> mine = runTask(owner.api->listMyWorkspaces(owner.id()));
    const auto it = std::find_if(mine.begin(), mine.end(), [&](const WorkspaceSummary &w) { return w.id == ws; });
    ASSERT_NE(it, mine.end());
    EXPECT_EQ(it->role, "owner");
    EXPECT_EQ(it->status, "active");
    EXPECT_EQ(it->name, "Hand " + tag);
    EXPECT_EQ(it->program_name, "St Elm");

    const WorkspaceInvite first = runTask(owner.api->createInvite(ws, owner.id()));
    EXPECT_GE(first.token.size(), 16);
    // The token travels inside a full link here and bare further down, so redeemInvite has to
    // accept both forms.
    const InviteRedeemResult joined = runTask(joiner.api->redeemInvite(workspaceInviteLink(first.token)));
    EXPECT_TRUE(joined.ok);
    EXPECT_EQ(joined.status, "pending");
    EXPECT_EQ(joined.workspace_id, ws);

    // The pending member's read rule hides the program's row.
    const std::vector<WorkspaceSummary> theirs = runTask(joiner.api->listMyWorkspaces(joiner.id()));
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].id, ws);
    EXPECT_EQ(theirs[0].name, "Pending workspace");
    EXPECT_EQ(theirs[0].status, "pending");

    // Invites are the managers': a pending member sees none and cannot make one.
    EXPECT_EQ(runTask(joiner.api->getActiveInvite(ws)), std::nullopt);
    // 42501 is PostgreSQL's insufficient privilege. Row rules filter a read silently, hence the
    // nullopt above, but refuse an insert with an error.
    EXPECT_EQ(outcomeOf([&] { runTask(joiner.api->createInvite(ws, joiner.id())); }), "42501");

    // A replaced link stops working; the new one works.
    const WorkspaceInvite second = runTask(owner.api->createInvite(ws, owner.id()));
    EXPECT_NE(second.token, first.token);
    EXPECT_EQ(runTask(owner.api->getActiveInvite(ws))->token, second.token);
    Account late = account("wsc-late", {}, {});
    // A dead token comes back as a result with ok false, not as an exception, so no outcomeOf is
    // needed.
    const InviteRedeemResult stale = runTask(late.api->redeemInvite(first.token));
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(inviteMessage(stale.error), "This invite link is no longer valid. Ask the workspace admin for a new one.");
    EXPECT_TRUE(runTask(late.api->redeemInvite(second.token)).ok);
    // Revoking ends the invite but not the memberships made through it: both pending members are
    // still in the roster below.
    runTask(owner.api->revokeInvites(ws));
    EXPECT_EQ(runTask(owner.api->getActiveInvite(ws)), std::nullopt);

    // Text that holds no token never reaches the cloud.
    const InviteRedeemResult bad = runTask(late.api->redeemInvite("https://site.example.test/join"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "invalid_link");

    // The backend's roster: names and clinical roles, "Unnamed member" for an account without one.
    const QList<WorkspaceMember> members = runTask(owner.api->listMembers(ws));
    QStringList seen;
    for (const WorkspaceMember &m : members)
        seen << QStringLiteral("%1|%2|%3|%4").arg(m.name, m.clinicalRole, m.role, m.status);
    // Sorted so the comparison doesn't depend on the order the server lists members in. The empty
    // second field in the last expected entry is the clinical role that was not set.
    seen.sort();
    EXPECT_EQ(seen, QStringList({"Dr Owner|Surgeon|owner|active", "Jo|Scrub nurse|member|pending", "Unnamed member||member|pending"}));
    // The pending member may not list them.
    EXPECT_EQ(outcomeOf([&] { runTask(joiner.api->listMembers(ws)); }), "42501");
}

// The cases run in order against one program, so moving or removing one changes what later ones
// find.
TEST_F(WorkspaceCloud, MemberChangesGoThroughOnlyForTheRolesTheRowRulesAllow)
{
    owner = account("wsr-owner", "Owner", "Surgeon");
    Account admin = account("wsr-admin", "Admin", "PA");
    Account plain = account("wsr-member", "Member", "Nurse");
    Account other = account("wsr-other", "Other", "Nurse");
    Account asking = account("wsr-asking", "Asking", "");
    const QString ws = runTask(owner.api->createWorkspace("Rules " + tag, "", owner.id())).value("id").toString();
    member(ws, admin, "admin", "active");
    member(ws, plain, "member", "active");
    member(ws, other, "member", "active");
    member(ws, asking, "member", "pending");

    // outcome is what the actor is told, after is the target's row as the owner then reads it;
    // gone stands for no row.
    struct Case {
        const char *what;
        Account *actor;
        std::function<void(WorkspaceApi &)> call;
        QString outcome;
        Account *target;
        QString after;
    };
    // A change the rules filter out comes to 0 rows, and one they refuse comes to 42501. State
    // carries over: asking stays pending through the member's attempt and turns active when the
    // admin approves; plain goes member, admin, member and then leaves; other is removed by the
    // owner, so the second removal finds 0 rows.
    const std::vector<Case> cases = {
        {"a member approves a request", &plain, [&](WorkspaceApi &a) { runTask(a.approveMember(ws, asking.id())); }, "0 rows", &asking, "pending/member"},
        {"a member removes another", &plain, [&](WorkspaceApi &a) { runTask(a.removeMember(ws, other.id())); }, "0 rows", &other, "active/member"},
        {"an admin makes a member admin", &admin, [&](WorkspaceApi &a) { runTask(a.setMemberRole(ws, plain.id(), "admin")); }, "42501", &plain, "active/member"},
        {"an admin removes an active member", &admin, [&](WorkspaceApi &a) { runTask(a.removeMember(ws, other.id())); }, "0 rows", &other, "active/member"},
        {"an admin approves a request", &admin, [&](WorkspaceApi &a) { runTask(a.approveMember(ws, asking.id())); }, "done", &asking, "active/member"},
        {"the owner approves it again", &owner, [&](WorkspaceApi &a) { runTask(a.approveMember(ws, asking.id())); }, "done", &asking, "active/member"},
        {"the owner changes their own row", &owner, [&](WorkspaceApi &a) { runTask(a.setMemberRole(ws, owner.id(), "member")); }, "42501", &owner, "active/owner"},
        {"an admin removes the owner", &admin, [&](WorkspaceApi &a) { runTask(a.removeMember(ws, owner.id())); }, "0 rows", &owner, "active/owner"},
        {"the owner makes a member admin", &owner, [&](WorkspaceApi &a) { runTask(a.setMemberRole(ws, plain.id(), "admin")); }, "done", &plain, "active/admin"},
        {"the owner makes them member again", &owner, [&](WorkspaceApi &a) { runTask(a.setMemberRole(ws, plain.id(), "member")); }, "done", &plain, "active/member"},
        {"the owner removes a member", &owner, [&](WorkspaceApi &a) { runTask(a.removeMember(ws, other.id())); }, "done", &other, "gone"},
        {"a second removal finds nothing", &owner, [&](WorkspaceApi &a) { runTask(a.removeMember(ws, other.id())); }, "0 rows", &other, "gone"},
        {"a member leaves", &plain, [&](WorkspaceApi &a) { runTask(a.removeOwnMembership(ws, plain.id())); }, "done", &plain, "gone"},
    };
    for (const Case &c : cases) {
        // Both sides are compared, so a call that reports success without changing the row fails,
        // as does a refusal that changed it.
        EXPECT_EQ(outcomeOf([&] { c.call(*c.actor->api); }), c.outcome) << c.what;
        EXPECT_EQ(statusOf(ws, *c.target), c.after) << c.what;
    }

    // A request declined by one admin while another acts on it: the second is told, not shown as done.
    Account again = account("wsr-again", "Again", "");
    member(ws, again, "member", "pending");
    EXPECT_EQ(outcomeOf([&] { runTask(admin.api->rejectMember(ws, again.id())); }), "done");
    try {
        // The admin's decline has already removed the row, so this one matches nothing and must
        // throw; returning normally reaches ADD_FAILURE.
        runTask(owner.api->rejectMember(ws, again.id()));
        ADD_FAILURE() << "a decline of a request already gone went through";
    } catch (const Error &e) {
        EXPECT_EQ(errorText(e), "That did not go through — this membership changed meanwhile.");
    }
}

TEST_F(WorkspaceCloud, ActivityNamesTheCallerAndTheNewestEditorIsTheServers)
{
    owner = account("wsa-owner", "Owner", "Surgeon");
    Account plain = account("wsa-member", "Member", "Nurse");
    const QString ws = runTask(owner.api->createWorkspace("Activity " + tag, "", owner.id())).value("id").toString();
    member(ws, plain, "member", "active");

    runTask(plain.api->logActivity(ws, plain.id(), {"procedure", "tka-" + tag, "published", "TKA (1)"}));
    runTask(plain.api->logActivity(ws, plain.id(), {"procedure", "tka-" + tag, "published", "TKA (3)"}));
    runTask(owner.api->logActivity(ws, owner.id(), {"member", plain.id(), "made admin", "Member"}));
    // Writing as somebody else is refused by the rules and only logged: the caller goes on.
    runTask(plain.api->logActivity(ws, owner.id(), {"procedure", "x", "deleted", "forged"}));

    const QList<WorkspaceActivityEntry> recent = runTask(plain.api->recentActivity(ws, 20));
    // Three entries, not four: the one written under the owner's id was refused. The newest comes
    // first, so index 1 is the second publish, TKA (3).
    ASSERT_EQ(recent.size(), 3);
    EXPECT_EQ(recent[0].action, "made admin");
    EXPECT_EQ(recent[0].actorId, owner.id());
    EXPECT_EQ(recent[1].detail, "TKA (3)");
    EXPECT_EQ(recent[1].actorId, plain.id());
    EXPECT_FALSE(recent[1].at.isEmpty());
    EXPECT_EQ(runTask(plain.api->recentActivity(ws, 1)).size(), 1);

    // Two publishes of one procedure collapse into a single entity carrying the later label. The
    // owner's sole entry is about a member, so their list is empty.
    const QList<PublishedEntity> mine = runTask(plain.api->myPublishedEntities(ws, plain.id()));
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].label, "TKA (3)");
    EXPECT_TRUE(runTask(owner.api->myPublishedEntities(ws, owner.id())).isEmpty());

    // Rows written by the member carry the server's editor stamp; the newest wins over the six tables.
    const QString proc = "proc-" + tag;
    // The row claims the owner as last editor but is sent with the member's token; the check below
    // expects the member, so the claim has to be overridden by the server.
    const HttpResult made = f->call("POST", "/rest/v1/ws_procedures",
                                    QJsonDocument(QJsonObject{{"workspace_id", ws}, {"id", proc}, {"subspecialty_id", "sp"}, {"name", "TKA"},
                                                              {"cpt_codes", "[]"}, {"sort_order", 0}, {"last_editor_id", owner.id()}})
                                        .toJson(),
                                    plain.cloud.accessToken);
    ASSERT_LT(made.status, 300) << made.body.toStdString();
    std::optional<ProcedureEditor> editor = runTask(owner.api->procedureEditor(ws, proc));
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(editor->editorId, plain.id());
    // Written later, by the owner and to another table, so the newest stamp for the procedure is
    // now the owner's although the member wrote the procedure row.
    const HttpResult step = f->call("POST", "/rest/v1/ws_procedure_steps",
                                    QJsonDocument(QJsonObject{{"workspace_id", ws}, {"id", proc + "__s__1"}, {"procedure_id", proc}, {"surgeon_id", "s"},
                                                              {"step_number", 1}, {"step_text", "Incise"}})
                                        .toJson(),
                                    owner.cloud.accessToken);
    ASSERT_LT(step.status, 300) << step.body.toStdString();
    editor = runTask(plain.api->procedureEditor(ws, proc));
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(editor->editorId, owner.id());
    // An unknown procedure gives nullopt, not an error.
    EXPECT_EQ(runTask(plain.api->procedureEditor(ws, "no-such-" + tag)), std::nullopt);
}
