// The store's program actions on a real vault and the stand-in cloud: leaving the open program opens
// the personal vault before the membership ends at the server; the account's programs and the open
// program's roster reach the store; nothing is asked of the cloud without an account.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "cloud/cloudFixture.h"
#include "db/dbTestUtil.h"

#include "core/config.h"
#include "core/error.h"
#include "store/keys.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/cloudClient.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"

#include <QJsonDocument>
#include <QUuid>

using namespace bc;
using namespace bc::workspaces;
using bc::test::runTask;

namespace {

// The real client, with every call noted together with the vault that was open at that moment.
class NotingApi final : public WorkspaceApi {
public:
    // Both references are borrowed. Methods that call note leave an entry; the others, such as
    // approveMember, pass straight through, so their absence from the journal proves nothing.
    NotingApi(WorkspaceApi &inner, QStringList &journal) : inner_(inner), journal_(journal) {}
    QCoro::Task<std::vector<WorkspaceSummary>> listMyWorkspaces(QString u) override
    {
        // Noted first, so an attempt that fails offline is in the journal as well.
        note("listMyWorkspaces");
        if (offline)
            return unreachable();
        return inner_.listMyWorkspaces(u);
    }
    bool offline = false;
    QCoro::Task<QJsonObject> createWorkspace(QString n, QString p, QString o) override { note("createWorkspace"); return inner_.createWorkspace(n, p, o); }
    QCoro::Task<QList<WorkspaceMember>> listMembers(QString w) override { note("listMembers"); return inner_.listMembers(w); }
    QCoro::Task<void> approveMember(QString w, QString u) override { return inner_.approveMember(w, u); }
    QCoro::Task<void> rejectMember(QString w, QString u) override { return inner_.rejectMember(w, u); }
    QCoro::Task<void> removeMember(QString w, QString u) override { return inner_.removeMember(w, u); }
    QCoro::Task<void> setMemberRole(QString w, QString u, QString r) override { return inner_.setMemberRole(w, u, r); }
    QCoro::Task<void> removeOwnMembership(QString w, QString u) override { note("removeOwnMembership"); return inner_.removeOwnMembership(w, u); }
    QCoro::Task<std::optional<WorkspaceInvite>> getActiveInvite(QString w) override { return inner_.getActiveInvite(w); }
    QCoro::Task<WorkspaceInvite> createInvite(QString w, QString c) override { return inner_.createInvite(w, c); }
    QCoro::Task<void> revokeInvites(QString w) override { return inner_.revokeInvites(w); }
    QCoro::Task<InviteRedeemResult> redeemInvite(QString l) override { note("redeemInvite"); return inner_.redeemInvite(l); }
    QCoro::Task<QList<WorkspaceActivityEntry>> recentActivity(QString w, int n) override { return inner_.recentActivity(w, n); }
    QCoro::Task<QList<PublishedEntity>> myPublishedEntities(QString w, QString u) override { return inner_.myPublishedEntities(w, u); }
    QCoro::Task<std::optional<ProcedureEditor>> procedureEditor(QString w, QString p) override { return inner_.procedureEditor(w, p); }
    QCoro::Task<void> logActivity(QString w, QString a, ActivityInput e) override { note("logActivity:" + e.action); return inner_.logActivity(w, a, e); }

private:
    // The co_return after the throw is never reached but makes this a coroutine: the error then
    // arrives through the returned task when it is awaited, as a failed request's would, rather
    // than being thrown out of the call itself.
    static QCoro::Task<std::vector<WorkspaceSummary>> unreachable()
    {
        throw Error(QStringLiteral("Could not reach the cloud"));
        co_return {};
    }
    // The scope is read at the moment of the call, giving entries such as
    // removeOwnMembership@personal.
    void note(const QString &what) { journal_ << what + "@" + db::getActiveScope().kind; }
    WorkspaceApi &inner_;
    QStringList &journal_;
};

// Wires the store, actions and lifecycle over a real vault, with the vault opener and the user's
// client writing to one journal, so a test can compare the order of vault openings and cloud
// calls.
class WorkspaceStore : public bc::test::VaultTest {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        tag = QUuid::createUuid().toString(QUuid::Id128).left(6);
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        // The owner works through ownerApi, which is not wrapped, so the journal holds the user's
        // calls and not the owner's.
        owner = f->createAccount("wsl-owner");
        user = f->createAccount("wsl-user");
        f->call("PATCH", "/rest/v1/profiles?id=eq." + user.id, QJsonDocument(QJsonObject{{"name", "Lee"}, {"role", "Nurse"}}).toJson(), user.accessToken);
        ownerClient = clientFor(owner);
        userClient = clientFor(user);
        ownerApi = std::make_unique<WorkspaceClient>(ownerClient.get());
        realApi = std::make_unique<WorkspaceClient>(userClient.get());
        api = std::make_unique<NotingApi>(*realApi, journal);
        openPersonalVault(user.id);
        store::StoreState initial;
        initial.isAuthenticated = true;
        initial.authUser = store::makeRec(store::AuthUser{user.id, user.email, QStringLiteral("Lee"), {}});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        actions = std::make_unique<WorkspaceActions>(*services, *api);
        account = std::make_unique<WorkspaceAccount>(store::noCloudAccount(), *actions);
        store::LifecyclePorts p = bc::test::testLifecyclePorts();
        p.initDB = [this](const db::VaultRequest &r) {
            journal << "initDB:" + r.kind;
            // Workspace vaults alone can be made to fail; the personal one still opens, which the
            // fall-back after a failed switch depends on.
            if (r.kind == QLatin1String("workspace") && brokenVault)
                throw Error(QStringLiteral("file is not a database"));
            db::initDB(r);
        };
        p.account = account.get();
        // The lifecycle is told it is online throughout; the unreachable cloud is played by the
        // offline switch of the API wrapper.
        p.isOnline = [] { return true; };
        p.readLocal = [this](const QString &k) -> store::OptText { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        p.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        p.removeLocal = [this](const QString &k) { local.remove(k); };
        p.recordScopeDiag = [this](const QString &stage, const QString &detail) {
            diag.append(QJsonObject{{"stage", stage}, {"detail", detail}, {"at", ""}});
        };
        life = std::make_unique<store::AppLifecycle>(*services, p);
        // The lifecycle needs the account, which is built on the actions, and the actions need the
        // lifecycle; setting it afterwards closes the circle.
        actions->setLifecycle(life.get());
        actions->readScopeDiag = [this] { return diag; };
    }
    void TearDown() override
    {
        // Taken down in reverse order of building, because the later objects were built on the
        // earlier ones, and before the base class does its own tear-down.
        life.reset();
        account.reset();
        actions.reset();
        services.reset();
        clearConfigOverrides();
        VaultTest::TearDown();
    }
    std::unique_ptr<sync::CloudClient> clientFor(const TestAccount &a) const
    {
        auto c = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()), sync::CloudClient::Options{false, true, true});
        c->setSession(sync::CloudSession::fromJson(a.session));
        return c;
    }
    // Waits (on the event loop) until the condition holds; false after a generous time.
    static bool waitFor(const std::function<bool()> &done)
    {
        QElapsedTimer t;
        t.start();
        // Processing events, instead of sleeping, lets the replies and tasks on this thread go on;
        // a round lasts up to about 20 ms.
        while (!done() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asked once more, so a condition met in the last round before the limit still counts.
        return done();
    }
    // Read with the owner's token, so that gone means the row is gone rather than hidden from a
    // user who has left.
    QString memberStatus(const QString &ws) const
    {
        const HttpResult r = f->call("GET", QStringLiteral("/rest/v1/workspace_members?select=status&workspace_id=eq.%1&user_id=eq.%2").arg(ws, user.id),
                                     {}, owner.accessToken);
        const QJsonArray rows = r.json().toArray();
        return rows.isEmpty() ? QStringLiteral("gone") : rows[0].toObject().value("status").toString();
    }
    const WorkspacesState &slice() const { return *store::sliceOf<WorkspacesState>(services->state()); }

    CloudFixture *f = nullptr;
    QString tag;
    TestAccount owner, user;
    std::unique_ptr<sync::CloudClient> ownerClient, userClient;
    std::unique_ptr<WorkspaceClient> ownerApi, realApi;
    std::unique_ptr<NotingApi> api;
    QStringList journal;
    QHash<QString, QString> local;
    QJsonArray diag;
    bool brokenVault = false;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<WorkspaceActions> actions;
    std::unique_ptr<WorkspaceAccount> account;
    std::unique_ptr<store::AppLifecycle> life;
};

} // namespace

TEST_F(WorkspaceStore, JoiningListsTheProgramAndLeavingTheOpenOneOpensThePersonalVaultFirst)
{
    const QString ws = runTask(ownerApi->createWorkspace("Leave " + tag, "", owner.id)).value("id").toString();
    const WorkspaceInvite invite = runTask(ownerApi->createInvite(ws, owner.id));
    const InviteRedeemResult joined = runTask(actions->joinWorkspaceByInvite(invite.token));
    ASSERT_TRUE(joined.ok);
    ASSERT_EQ(slice().workspaces->size(), 1u);
    EXPECT_EQ(slice().workspaces->front()->name, "Pending workspace");
    // Approval happens at the server without going through the store; the reload below turns the
    // name from Pending workspace into the real one, now readable.
    runTask(ownerApi->approveMember(ws, user.id));
    runTask(actions->loadWorkspaces());
    ASSERT_EQ(slice().workspaces->size(), 1u);
    EXPECT_EQ(slice().workspaces->front()->name, "Leave " + tag);
    EXPECT_EQ(slice().workspaces->front()->status, "active");

    // Opening the program reads its roster into the store.
    store::ScopeRequest r;
    r.kind = QStringLiteral("workspace");
    r.workspaceId = ws;
    r.name = "Leave " + tag;
    life->setActiveScope(r);
    // The switch is not over when setActiveScope returns. The cleared flag says that it ended, not
    // where, hence the check of activeScope after it.
    ASSERT_TRUE(waitFor([&] { return !services->state().scopeSwitching; }));
    ASSERT_EQ(services->state().activeScope, "workspace");
    ASSERT_TRUE(waitFor([&] { return slice().workspaceMembers->contains(user.id); }));
    EXPECT_EQ(slice().workspaceMembers->value(user.id).name, "Lee");
    EXPECT_EQ(slice().workspaceMembers->value(user.id).clinicalRole, "Nurse");
    EXPECT_TRUE(slice().workspaceMembers->contains(owner.id));

    // A deletion inside the program is logged with this user as actor.
    actions->logWorkspaceActivity({"procedure", "p-" + tag, "deleted", "TKA"});
    // The log call is not awaited, so the test asks the server, as the owner, until the entry
    // shows up.
    ASSERT_TRUE(waitFor([&] { return !runTask(ownerApi->recentActivity(ws, 5)).isEmpty(); }));
    const QList<WorkspaceActivityEntry> recent = runTask(ownerApi->recentActivity(ws, 5));
    EXPECT_EQ(recent[0].actorId, user.id);
    EXPECT_EQ(recent[0].detail, "TKA");

    // Drops the entries from joining and opening, so the positions below concern the leave alone.
    journal.clear();
    runTask(actions->leaveWorkspace(ws));
    EXPECT_EQ(services->state().activeScope, "personal");
    EXPECT_EQ(memberStatus(ws), "gone");
    // The personal vault was open before the server heard of the leave; the list was read after.
    const qsizetype opened = journal.indexOf(QStringLiteral("initDB:personal"));
    const qsizetype removed = journal.indexOf(QStringLiteral("removeOwnMembership@personal"));
    // indexOf gives -1 for a missing entry, and -1 would pass the less-than check below, so
    // presence is asserted first.
    ASSERT_GE(opened, 0) << journal.join(", ").toStdString();
    ASSERT_GE(removed, 0) << journal.join(", ").toStdString();
    EXPECT_LT(opened, removed);
    // The list may be read more than once, so the last reading counts. With the entries
    // initDB:personal, listMyWorkspaces@personal, removeOwnMembership@personal,
    // listMyWorkspaces@personal, the positions are 0, 2 and 3, and both comparisons hold.
    EXPECT_GT(journal.lastIndexOf(QStringLiteral("listMyWorkspaces@personal")), removed);
    EXPECT_TRUE(slice().workspaces->empty());
    ASSERT_TRUE(waitFor([&] { return slice().workspaceMembers->isEmpty(); }));
}

TEST_F(WorkspaceStore, WithoutAnAccountNothingIsAskedAndActionsSaySignInFirst)
{
    // Signs out in the store alone; the client keeps its session, so the refusals below come from
    // the actions and not from the cloud.
    services->store.set([](store::StoreState &st) {
        st.isAuthenticated = false;
        st.authUser = nullptr;
    });
    EXPECT_TRUE(runTask(actions->loadWorkspaces())->empty());
    try {
        runTask(actions->createWorkspace("X", ""));
        ADD_FAILURE() << "created without an account";
    } catch (const Error &e) {
        EXPECT_EQ(errorText(e), "Sign in first.");
    }
    try {
        runTask(actions->leaveWorkspace("w"));
        ADD_FAILURE() << "left without an account";
    } catch (const Error &e) {
        EXPECT_EQ(errorText(e), "Sign in first.");
    }
    // Unlike the two actions above, logging without an account throws nothing; it just does not
    // reach the API, as the empty journal shows.
    actions->logWorkspaceActivity({"procedure", "p", "deleted", "TKA"});
    EXPECT_TRUE(journal.isEmpty()) << journal.join(", ").toStdString();

    // Consent: none recorded, then recorded once in the personal vault.
    EXPECT_EQ(actions->sharingConsentAt(), std::nullopt);
    // The user is still signed out here, so recording consent does not need an account.
    const QString at = actions->recordSharingConsent();
    EXPECT_EQ(actions->sharingConsentAt(), at);
}

TEST_F(WorkspaceStore, AProgramThatCannotOpenIsToldWithTheFailedStageAndThePersonalVaultStaysOpen)
{
    // told is the failure text the callback should receive, with nullopt for a vault that opened.
    struct Case {
        const char *what;
        std::optional<QString> workspace;
        QString name;
        bool broken;
        std::optional<QString> told;
    };
    // The order counts: the first broken case starts from the open program w-ok, so finding the
    // personal scope afterwards shows a real fall-back. With an empty name the message starts with
    // The program vault instead.
    const std::vector<Case> cases = {
        {"the personal vault", std::nullopt, "", false, std::nullopt},
        {"a program that opens", QStringLiteral("w-ok"), "Hand", false, std::nullopt},
        {"a program whose vault is broken", QStringLiteral("w-bad"), "Hand", true,
         QStringLiteral("Hand could not open: file is not a database\n\nYour own vault is still open.")},
        {"a nameless one", QStringLiteral("w-bad"), "", true,
         QStringLiteral("The program vault could not open: file is not a database\n\nYour own vault is still open.")},
    };
    for (const Case &c : cases) {
        brokenVault = c.broken;
        // Two layers: the outer is empty until the callback has run, the inner is empty when the
        // vault opened. A single optional couldn't tell waiting from success.
        std::optional<std::optional<QString>> told;
        actions->switchVault(c.workspace, c.name, [&](std::optional<QString> failure) { told = failure; });
        ASSERT_TRUE(waitFor([&] { return told.has_value(); })) << c.what;
        EXPECT_EQ(*told, c.told) << c.what;
        if (c.broken) {
            EXPECT_EQ(services->state().activeScope, "personal") << c.what;
        }
    }
    // Without any failed stage in the diagnostics the message says only that it could not open.
    actions->readScopeDiag = [] { return QJsonArray(); };
    std::optional<std::optional<QString>> told;
    // brokenVault is still true from the last case, so this open fails as well.
    actions->switchVault(QStringLiteral("w-bad"), "Spine", [&](std::optional<QString> failure) { told = failure; });
    ASSERT_TRUE(waitFor([&] { return told.has_value(); }));
    EXPECT_EQ(*told, QStringLiteral("Spine could not open.\n\nYour own vault is still open."));
}

TEST_F(WorkspaceStore, TheSavedProgramIsKeptWhileTheListCannotBeReadAndDroppedOnceItIsGone)
{
    const QString key = QString::fromLatin1(store::keys::kActiveScope);
    // The tag makes an id the user has no membership in, such as w-gone-3fa85c.
    local.insert(key, QStringLiteral("{\"kind\":\"workspace\",\"workspaceId\":\"w-gone-%1\",\"name\":\"Old\"}").arg(tag));
    api->offline = true;
    std::optional<store::OptText> answered;
    life->restoreLastScope([&](const store::OptText &error) { answered = error; });
    ASSERT_TRUE(waitFor([&] { return answered.has_value(); }));
    // An unreadable list says nothing about whether the program still exists, so the error is
    // passed on and the saved key is kept for a later start.
    EXPECT_TRUE(answered->has_value());
    EXPECT_TRUE(local.contains(key)) << "an offline start forgets the open program";
    EXPECT_EQ(services->state().activeScope, "personal");

    api->offline = false;
    // Cleared, or the wait below would end at once on the first answer.
    answered.reset();
    life->restoreLastScope([&](const store::OptText &error) { answered = error; });
    ASSERT_TRUE(waitFor([&] { return answered.has_value(); }));
    // This time the list was read and lacks the program: the saved key is dropped without an
    // error, since nothing failed.
    EXPECT_FALSE(answered->has_value());
    EXPECT_FALSE(local.contains(key));
}
