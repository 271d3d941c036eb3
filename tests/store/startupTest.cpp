// Start-up, sign-in and sign-out, vault switching and list loading, on a real vault with the sync
// machinery, the sign-in session and the workspace client replaced by fakes that record their calls.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "cardFixture.h"

#include "support/fakePorts.h"

#include "db/vaultCrypto.h"
#include "store/aiPanelState.h"
#include "store/keys.h"
#include "store/startup.h"

#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <sys/stat.h>

using namespace bc;
using namespace bc::store;
using bc::test::CardStoreTest;
using bc::test::kUser;

namespace {

const QString kWs = QStringLiteral("ws-1");

// Runs a lifecycle against fakes that share one journal, so a test can check the order of calls
// across different ports. The constructor gives the fakes their default answers, makeLifecycle
// wires them to a new store, and a test then changes a fake, acts, and reads the calls through
// take() or matching(). Time moves by clock.advance, and a pull stays open until finishPull unless
// the test says otherwise.
class Lifecycle : public CardStoreTest {
public:
    Lifecycle()
    {
        // The cloud's fakes record in the one journal; the listeners and reads are not followed.
        journal.quiet = {"pendingCount",     "onPendingCountChange", "onAuthProblem",       "onRemovedElsewhere",
                         "drainSoon",        "isPullRunning",        "onOwnWriteEcho",      "onRealtimeLiveness",
                         "mergeChanges",     "reloadForChanges",     "trackEditingPresence", "readSyncedSettings",
                         "pkceVerifierPending", "readPendingShareToken"};
        for (test::FakePort *fake :
             std::initializer_list<test::FakePort *>{&outbox, &feeds, &pull, &uploads, &session, &account, &fieldKey})
            fake->journal = &journal;
        // The start-up test expects this number back as syncPendingCount.
        outbox.pending = 4;
        // Joins the ids of two batches with a comma, so "b" and "c" become "b,c".
        feeds.mergeRule = [](const ChangeBatch &a, const ChangeBatch &b) {
            return ChangeBatch{{{"ids", a.data.value("ids").toString() + "," + b.data.value("ids").toString()}}};
        };
        uploads.backfillFinishes = true;
        // One setting with a value and one that is empty: the backfill in the start-up test queues
        // the first and passes over the second.
        uploads.syncedSettings = {{"gemini_api_key", "g-1"}, {"oe_email", ""}};
        session.account = AccountInfo{kUser, "a@b.c", QStringLiteral("2020-01-01T00:00:00Z"), QStringLiteral("2023-01-01T00:00:00Z"), {}};
        session.signedIn = true;
        session.verifierPending = true;
        account.profile = QJsonObject{{"name", "Dr A"},
                                      {"role", "surgeon"},
                                      {"terms_agreed_at", "2023-01-01T00:00:00Z"},
                                      {"disclaimer_agreed_at", "2023-01-01T00:00:00Z"},
                                      {"onboarded_at", "2023-01-02T00:00:00Z"}};
    }

    void SetUp() override
    {
        CardStoreTest::SetUp();
        local.clear();
        // The base has already built services of its own; this call replaces them with services on
        // the fakes, not signed in. Tests that need a user call it again with true.
        makeLifecycle(false);
    }
    void TearDown() override
    {
        // The lifecycle was built on *services, so it has to go before the base takes them down.
        life.reset();
        CardStoreTest::TearDown();
    }

    // A fresh store (signed in or not) and its lifecycle on the fakes below.
    void makeLifecycle(bool signedIn)
    {
        // The lifecycle goes first because it refers to the services and still takes its hook off
        // them when it is destroyed.
        life.reset();
        services.reset();
        StorePorts ports = bc::test::testStorePorts();
        ports.cardIo = faultyIo();
        // Notes the request and keeps the push without running it; a test runs it by its key when
        // it wants to. A second push under the same key replaces the first.
        ports.schedulePush = [this](const QString &key, std::function<void()> push) {
            rec << "schedulePush:" + key;
            scheduled.insert(key, std::move(push));
        };
        ports.outbox = &outbox;
        ports.feeds = &feeds;
        // A key that was not stored gives no value, which differs from a stored empty text. The
        // second argument is ignored, so there is one set of preferences whoever the user is.
        ports.readAccountPref = [this](const QString &key, const OptText &) -> OptText {
            return prefs.contains(key) ? OptText(prefs.value(key)) : std::nullopt;
        };
        ports.writeAccountPref = [this](const QString &key, const QString &value, const OptText &) { prefs.insert(key, value); };
        ports.readCloudSyncSwitch = [] { return true; };
        ports.setVaultReadOnly = [this](bool ro) { rec << QStringLiteral("readOnly:%1").arg(ro); };
        StoreState initial;
        if (signedIn) {
            initial.isAuthenticated = true;
            initial.authUser = makeRec(AuthUser{kUser, "a@b.c", "A", "surgeon"});
        }
        services = std::make_unique<StoreServices>(ports, initial);
        life = std::make_unique<AppLifecycle>(*services, fakePorts());
    }

    LifecyclePorts fakePorts()
    {
        LifecyclePorts p = bc::test::testLifecyclePorts();
        // Makes a hook that just records its name. The inner lambda takes what by copy, as it runs
        // long after note has returned.
        auto note = [this](const QString &what) { return [this, what] { rec << what; }; };
        // Opens nothing: the fixture's database stays the active one. The call is recorded before
        // the throw, so a failed attempt is visible in the journal too. A personal vault has no
        // workspace id, which leaves the middle part empty, as in "initDB:personal::" and the
        // user.
        p.initDB = [this](const db::VaultRequest &r) {
            rec << QStringLiteral("initDB:%1:%2:%3").arg(r.kind, r.workspaceId, r.userId);
            if (failInitFor.contains(r.kind))
                throw bc::Error(QStringLiteral("cannot open %1 vault").arg(r.kind));
        };
        p.switchUser = [this](const QString &u) { rec << "switchUser:" + u; };
        p.fieldKey = &fieldKey;
        // Reads the real table unless failLists is set, and records the attempt in both cases.
        p.getProcedures = [this] {
            rec << "getProcedures";
            if (failLists)
                throw bc::Error("disk I/O error");
            return db::getProcedures();
        };
        p.pull = &pull;
        p.uploads = &uploads;
        p.session = &session;
        p.account = &account;
        // Reads the flag at each call, so a test can go offline in the middle of a run.
        p.isOnline = [this] { return isOnline; };
        p.onConnectivity = [this](auto) { rec << "onConnectivity"; };
        p.recordScopeDiag = [this](const QString &e, const QString &d) { diags << (d.isEmpty() ? e : e + " " + d); };
        p.readLocal = [this](const QString &k) -> OptText { return local.contains(k) ? OptText(local.value(k)) : std::nullopt; };
        p.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        p.removeLocal = [this](const QString &k) { local.remove(k); };
        p.claimPrefs = [this](const QString &u) { rec << "claimPrefs:" + u; };
        // One slot serves every user id. An empty slot means that no profile was kept on the
        // device.
        p.cachedProfile = [this](const QString &) { return cached; };
        p.cacheProfile = [this](const QString &, const QJsonObject &row) { cached = row; };
        // Keeps the callback so that a test can hand over links later, as if they had arrived
        // while the program was running.
        p.listenDeepLinks = [this](auto cb) {
            rec << "listenDeepLinks";
            deepLink = std::move(cb);
        };
        p.registerScheme = note("registerScheme");
        p.deepLinksAtStart = [this] {
            rec << "deepLinksAtStart";
            return startLinks;
        };
        p.loadSettings = note("loadSettings");
        p.markWideRefresh = note("markWideRefresh");
        return p;
    }

    // Ends the pull that is open. The default outcome is a success; a test passes its own to
    // report a failure.
    void finishPull(PullOutcome o = {}) { pull.finish(o); }
    void saveWorkspaceScope()
    {
        // Puts a saved workspace where the lifecycle looks for one at its next start.
        local.insert(keys::kActiveScope, QStringLiteral(R"({"kind":"workspace","workspaceId":"ws-1","name":"Ward"})"));
    }
    static Rec<WorkspaceSummary> workspace(const QString &id, const QString &status)
    {
        WorkspaceSummary w;
        w.id = id;
        w.name = "Ward";
        w.status = status;
        return makeRec(w);
    }
    // Calls recorded since the last take, in order.
    QStringList take() { return std::exchange(rec, {}); }
    // Looks at the journal without emptying it, so earlier calls keep matching until the next
    // take().
    QStringList matching(const QString &prefix) const
    {
        QStringList out;
        for (const QString &c : rec)
            if (c.startsWith(prefix))
                out << c;
        return out;
    }

    std::unique_ptr<AppLifecycle> life;
    test::CallLog journal;
    // A second name for the journal's own list. The fakes and the lambda hooks therefore write to
    // the same place, and take() empties it for both. References are bound in the order of
    // declaration, so each one stands below the member it names.
    QStringList &rec = journal.calls;
    test::FakeOutbox outbox;
    test::FakeChangeFeed feeds;
    test::FakePull pull;
    test::FakeUploads uploads;
    test::FakeSession session;
    test::FakeCloudAccount account;
    test::FakeFieldKey fieldKey;
    QStringList diags;
    QHash<QString, QString> local;
    QHash<QString, QString> prefs;
    QHash<QString, std::function<void()>> scheduled;
    QSet<QString> failInitFor;
    bool failLists = false;
    bool &isOnline = account.reachable; // offline: the profile read fails too
    // This and the references below give fields of the fakes short names; setting one changes the
    // fake directly and works on a lifecycle that is already running.
    bool &storedSession = session.signedIn;
    bool &sessionUnreadable = session.unreadable;
    bool &verifierPending = session.verifierPending;
    bool &pullFinishesAtOnce = pull.finishesAtOnce;
    int &pullStopsAfterMs = pull.stopsAfterMs; // < 0: a pull asked to stop goes on
    std::function<void(const QString &, std::optional<int>)> &syncStatus = pull.statusListener;
    std::function<void(const QStringList &)> deepLink;
    QStringList startLinks;
    std::optional<QJsonObject> &profileRow = account.profile;
    std::optional<QJsonObject> cached;
    OptText &profileWriteError = account.updateError;
    QList<QJsonObject> &profileWrites = account.writes;
    std::vector<Rec<WorkspaceSummary>> &workspaces = account.workspaces;
    test::LogCapture logs;
};

} // namespace

// ---- Start-up -------------------------------------------------------------------------------------

TEST_F(Lifecycle, StartUpRunsItsStepsInOrderAndDoesNotWaitForThePull)
{
    // uka is deliberately not the first procedure: without a usable preference the selection falls
    // back to tka, so finding uka selected shows that the preference was read.
    prefs.insert(keys::kLastProc, "uka");
    prefs.insert(keys::kLastSurgeon, "dr_b");
    life->initApp();

    // The whole list is compared, so a step that is missing, added or out of place fails the test.
    // The pull comes last and has only been started at this point.
    EXPECT_EQ(take(), QStringList({
                          // sync listeners and the outbox drain
                          "setSyncStatusCallback", "onConnectivity", "startOutboxTicker",
                          // deep links
                          "listenDeepLinks", "registerScheme", "deepLinksAtStart",
                          // the remembered session
                          "readStoredSession", "claimPrefs:" + kUser, "readProfile:" + kUser, "deriveFieldKey:" + kUser,
                          // the vault for the user, the plaintext pass, connectivity, scope data
                          "initDB:personal::" + kUser, "encryptExisting", "onConnectivity", "readOnly:0", "getProcedures",
                          // settings, then the restored-session chain in the background
                          "loadSettings", "pullAll:" + kUser}));
    // No pull has finished yet, but loading is already over and the lists and the card are there
    // to use.
    EXPECT_FALSE(state().loading);
    EXPECT_TRUE(state().isAuthenticated);
    EXPECT_EQ(state().syncPendingCount, 4);
    EXPECT_EQ(state().procedures->size(), 2u);
    // The last selection is restored and its card is read.
    EXPECT_EQ(state().selectedProcId, "uka");
    EXPECT_EQ(state().activeSurgeonId, "dr_b");
    ASSERT_TRUE(state().loadedProcKey);
    EXPECT_EQ(state().loadedProcKey->procId, "uka");

    finishPull();
    // What waits for the pull: the lists are read again, the one-time backfills run, failed
    // uploads are tried again, and the change feed starts at the end. Just the Gemini key is
    // queued, because the other synced setting is empty.
    EXPECT_EQ(take(), QStringList({"getProcedures", "pushFullBackfill:" + kUser, "enqueue:preferences:insertMissing:"
                                                                                   "bramblecrest_setting_gemini_api_key",
                                   "retryMedia", "retryPhotos", "startPersonalRealtime:" + kUser}));
    // These marks are kept per user on the device, and the second start below finds them and skips
    // both backfills.
    EXPECT_EQ(local.value("bramblecrest_full_backfill_v6_" + kUser), "1");
    EXPECT_EQ(local.value("bramblecrest_setting_backfill_v1_" + kUser), "1");
    EXPECT_TRUE(logs.contains("store reloaded after pull"));

    // A second start neither registers the listeners again nor repeats the one-time backfills.
    life->initApp();
    finishPull();
    const QStringList again = take();
    EXPECT_FALSE(again.contains("startOutboxTicker"));
    EXPECT_FALSE(again.contains("pushFullBackfill:" + kUser));
}

TEST_F(Lifecycle, AFailedInitialPullEndsTheChainButStillStartsTheChangeFeed)
{
    life->initApp();
    take();
    finishPull(PullOutcome{false, QStringLiteral("timeout")});
    // After a failed pull the lists are not read again, and neither the backfills nor the retries
    // run. The feed alone remains of the chain.
    EXPECT_EQ(take(), QStringList({"startPersonalRealtime:" + kUser}));
    EXPECT_TRUE(logs.contains("[Bramblecrest] Initial pull failed: timeout"));
}

TEST_F(Lifecycle, AVaultThatCannotOpenStopsStartUpWithItsError)
{
    failInitFor << db::kScopePersonal;
    life->initApp();
    EXPECT_FALSE(state().loading);
    // The vault's own message reaches the state unchanged and loading ends, so the error is what
    // remains to be shown. The two checks on the journal below make sure that nothing was read or
    // pulled after the failure.
    EXPECT_EQ(state().dbError, "cannot open personal vault");
    EXPECT_TRUE(state()._syncCallbackRegistered); // listeners stay for the retry
    EXPECT_TRUE(matching("pullAll").isEmpty());
    EXPECT_TRUE(matching("getProcedures").isEmpty());
    EXPECT_TRUE(logs.contains("[Bramblecrest] DB init failed: cannot open personal vault"));
}

TEST_F(Lifecycle, SessionRestoreFollowsRememberMeAndSurvivesBeingOffline)
{
    // The first five fields set the scene and the rest are expected. An empty vaultUser means the
    // personal vault is opened without a user, and an empty userName covers both no user at all
    // and a user whose profile is not known.
    struct Case {
        const char *name;
        OptText remember;
        bool stored, unreadable, online, hasCache;
        bool signedIn, signedOutLocally;
        QString vaultUser;
        QString userName;
    };
    const QJsonObject cachedRow{{"name", "Dr Cached"}, {"role", "surgeon"}, {"terms_agreed_at", "x"}, {"disclaimer_agreed_at", "x"}};
    // A missing choice counts as remembered; "0" alone leads to a local sign-out. An unreadable
    // session store leaves the user signed out but does not trigger that sign-out, so the stored
    // session is not thrown away. Being offline keeps the user signed in, with the cached name if
    // there is one.
    const std::vector<Case> cases = {
        {"remembered", QStringLiteral("1"), true, false, true, false, true, false, kUser, "Dr A"},
        {"never asked", std::nullopt, true, false, true, false, true, false, kUser, "Dr A"},
        {"not remembered", QStringLiteral("0"), true, false, true, false, false, true, "", ""},
        {"no stored session", QStringLiteral("1"), false, false, true, false, false, false, "", ""},
        {"session store unreadable", QStringLiteral("1"), true, true, true, false, false, false, "", ""},
        {"offline, profile cached", QStringLiteral("1"), true, false, false, true, true, false, kUser, "Dr Cached"},
        {"offline, nothing cached", QStringLiteral("1"), true, false, false, false, true, false, kUser, ""},
    };
    for (const Case &c : cases) {
        local.clear();
        if (c.remember)
            local.insert("bramblecrest_remember_me", *c.remember);
        storedSession = c.stored;
        sessionUnreadable = c.unreadable;
        isOnline = c.online;
        cached = c.hasCache ? std::optional(cachedRow) : std::nullopt;
        // Each case needs a new store, or the user signed in by the case before would still be
        // there. The take() after it drops the calls of the set-up.
        makeLifecycle(false);
        take();
        life->initApp();
        EXPECT_EQ(state().isAuthenticated, c.signedIn) << c.name;
        EXPECT_EQ(rec.contains("signOutLocal"), c.signedOutLocally) << c.name;
        EXPECT_EQ(matching("initDB:"), QStringList({"initDB:personal::" + c.vaultUser})) << c.name;
        // The name is empty both without a user and for a user without a profile, which is why
        // isAuthenticated has its own check above.
        EXPECT_EQ(state().authUser ? state().authUser->name : QString(), c.userName) << c.name;
        // A profile that could not be fetched is not taken as a missing one.
        EXPECT_FALSE(state().needsProfile) << c.name;
        EXPECT_EQ(state().dbError, std::nullopt) << c.name;
    }
    // The log capture lasts for the whole test, so the line left by the fifth case can be looked
    // for after the loop.
    EXPECT_TRUE(logs.contains("[Bramblecrest] Session restore failed (offline?): session store unreadable"));
}

TEST_F(Lifecycle, TheProfileReadLastIsKeptForAStartWithoutNetworkUntilSignOut)
{
    // Stands for one run of the program: the old lifecycle and its store are dropped and new ones
    // start on the same device, with what the earlier run left behind.
    auto start = [this] {
        life.reset();
        StorePorts cloud = bc::test::testStorePorts();
        cloud.outbox = &outbox;
        cloud.feeds = &feeds;
        services = std::make_unique<StoreServices>(cloud, StoreState{});
        LifecyclePorts p = fakePorts();
        // With both hooks empty the lifecycle keeps the profile by its own means, which is what
        // this test is about; the other tests use the fixture's single slot.
        p.cachedProfile = nullptr;
        p.cacheProfile = nullptr;
        life = std::make_unique<AppLifecycle>(*services, p);
        life->initApp();
    };
    start();
    isOnline = false;
    // The profile cannot be read from the cloud now, so the name and role seen below come from the
    // copy kept by the first start.
    start();
    EXPECT_TRUE(state().isAuthenticated);
    EXPECT_EQ(state().authUser->name, "Dr A");
    EXPECT_EQ(state().authUser->role, "surgeon");
    life->logout();
    start();
    // Signing out removed the kept copy. Still offline, this start has an account but no name for
    // it.
    EXPECT_EQ(state().authUser->name, "");
}

TEST_F(Lifecycle, SavedWorkspaceIsReopenedOnlyWhileItIsAnActiveWorkspace)
{
    struct Case {
        const char *name;
        std::vector<Rec<WorkspaceSummary>> listed;
        bool reopened;
    };
    const std::vector<Case> cases = {
        {"listed and active", {workspace("ws-0", "active"), workspace(kWs, "active")}, true},
        {"no longer listed", {workspace("ws-0", "active")}, false},
        {"listed but left", {workspace(kWs, "removed")}, false},
    };
    // Lets each start run through in one go, with no finishPull in the loop.
    pullFinishesAtOnce = true;
    for (const Case &c : cases) {
        local.clear();
        saveWorkspaceScope();
        workspaces = c.listed;
        makeLifecycle(false);
        take();
        life->initApp();
        EXPECT_TRUE(rec.contains("loadWorkspaces")) << c.name;
        // Reopening takes both things: the saved id has to be in the list, and its status has to
        // be active. A workspace that is listed as removed counts like one that is gone.
        EXPECT_EQ(rec.contains("initDB:workspace:ws-1:" + kUser), c.reopened) << c.name;
        EXPECT_EQ(state().activeScope, c.reopened ? "workspace" : "personal") << c.name;
        EXPECT_EQ(state().activeWorkspaceName, c.reopened ? "Ward" : "") << c.name;
        // A saved scope that cannot be reopened is also deleted from the device, so the next start
        // does not try it again.
        EXPECT_EQ(local.contains(keys::kActiveScope), c.reopened) << c.name;
        EXPECT_FALSE(state().scopeSwitching) << c.name;
    }
}

TEST_F(Lifecycle, ADeepLinkCompletesASignInOnlyWhenItIsTheCallbackAndOneIsWaiting)
{
    const QString good = QStringLiteral("bramblecrest://auth/callback?code=abc123");
    struct Case {
        QString url;
        bool pending;
        bool completes;
    };
    // The scheme, the host and the path have to match as a whole, with nothing before, after or in
    // between. The code has to be there and must not be empty, while further parameters such as
    // state do no harm. The second case has the right link but no sign-in waiting for it.
    const std::vector<Case> cases = {
        {good, true, true},
        {good, false, false},
        {"bramblecrest://auth/callback?code=abc123&state=s", true, true},
        {"bramblecrestx://auth/callback?code=abc123", true, false},
        {"https://evil.example/auth/callback?code=abc123", true, false},
        {"bramblecrest://auth.evil/callback?code=abc123", true, false},
        {"bramblecrest://auth/callback/more?code=abc123", true, false},
        {"bramblecrest://evil@auth/callback?code=abc123", true, false},
        {"bramblecrest://auth/callback?state=only", true, false},
        {"bramblecrest://auth/callback?code=", true, false},
        {"xbramblecrest://auth/callback?code=abc123", true, false},
    };
    for (const Case &c : cases) {
        verifierPending = c.pending;
        // The first link is no callback in any of the cases. It has to be passed over without
        // keeping the second one from being looked at.
        startLinks = {QStringLiteral("bramblecrest://other"), c.url};
        makeLifecycle(false);
        take();
        life->initApp();
        EXPECT_EQ(rec.contains("completeOAuthLogin:" + c.url), c.completes) << c.url.toStdString();
        EXPECT_EQ(matching("completeOAuthLogin").size(), c.completes ? 1 : 0) << c.url.toStdString();
    }
    // Links handed over while running take the same path.
    verifierPending = true;
    take();
    // deepLink is the callback that the lifecycle of the last round registered. Of the two links
    // handed over here the first completes a sign-in and the second, with its longer path, is
    // logged and ignored.
    deepLink({"bramblecrest://auth/callback?code=later"});
    deepLink({"bramblecrest://auth/callbackx?code=later"});
    EXPECT_EQ(matching("completeOAuthLogin"), QStringList({"completeOAuthLogin:bramblecrest://auth/callback?code=later"}));
    EXPECT_TRUE(logs.contains("ignored a link that is not a sign-in callback"));
}

TEST_F(Lifecycle, SyncedTurnsIdleThreeSecondsAfterTheLastSynced)
{
    life->initApp();
    syncStatus("syncing", 40);
    EXPECT_EQ(state().syncProgress, 40);
    syncStatus("synced", 100);
    EXPECT_EQ(state().syncStatus, "synced");
    // The 100 passed with "synced" is not shown: progress belongs to a running sync and is cleared
    // when it ends.
    EXPECT_EQ(state().syncProgress, std::nullopt);
    EXPECT_EQ(state().lastSyncedAt, clock.nowMs());
    // At 2000 ms the second "synced" starts the wait anew, so idle is due at 5000 and not at 3000.
    // The steps after it stop at 4999, still synced, and then at 5000.
    clock.advance(2000);
    syncStatus("synced", std::nullopt); // restarts the wait
    clock.advance(2999);
    EXPECT_EQ(state().syncStatus, "synced");
    clock.advance(1);
    EXPECT_EQ(state().syncStatus, "idle");
    // A pull that starts meanwhile is not shown idle by an old timer.
    syncStatus("synced", std::nullopt);
    syncStatus("syncing", 5);
    clock.advance(5000);
    EXPECT_EQ(state().syncStatus, "syncing");
}

// ---- Switching ------------------------------------------------------------------------------------

TEST_F(Lifecycle, ASwitchWaitsForARunningPullAndIsRefusedWhenItWillNotStop)
{
    // stopsAfterMs tells the fake how long a pull goes on after it was asked to stop, and error is
    // the expected answer to the switch.
    struct Case {
        const char *name;
        int stopsAfterMs;
        OptText error;
    };
    // The limit is 20 seconds. 19900 lies just inside it, and a negative value makes the fake
    // ignore the request to stop.
    const std::vector<Case> cases = {
        {"stops in time", 19900, std::nullopt},
        {"will not stop", -1, AppLifecycle::kRefusedText},
    };
    for (const Case &c : cases) {
        makeLifecycle(true);
        life->loadScopeData();
        // The fake does not finish by itself, so this pull is still open when the switch is asked
        // for.
        life->pullForScope(kUser); // a scoped pull of the personal vault is running
        ASSERT_TRUE(state()._scopePullInFlight);
        pullStopsAfterMs = c.stopsAfterMs;
        diags.clear();
        take();
        bool answered = false;
        OptText error;
        ScopeRequest r;
        r.kind = "workspace";
        r.workspaceId = kWs;
        r.name = "Ward";
        r.transient = true;
        // The answer comes through the callback at some later time. answered is kept apart from
        // error because a successful switch answers with no error text.
        life->setActiveScope(r, [&](const OptText &e) {
            answered = true;
            error = e;
        });
        EXPECT_FALSE(answered) << c.name;
        EXPECT_TRUE(state().scopeSwitching) << c.name;
        EXPECT_TRUE(state().loading) << c.name;
        // One millisecond before the first case's pull stops, neither case may have answered.
        clock.advance(19899);
        EXPECT_FALSE(answered) << c.name;
        // Brings the time to 20000 ms. The first case has had its pull stop at 19900 and goes on
        // to open the vault; the second reaches the limit and is refused.
        clock.advance(101);
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_FALSE(state().scopeSwitching) << c.name;
        EXPECT_FALSE(state().loading) << c.name;
        EXPECT_EQ(rec.contains("requestPullStop"), true) << c.name;
        // A refused switch must leave everything as it was: no vault opened, the personal scope
        // still active in the store and in the database, and the transient mark not set.
        if (c.error) {
            EXPECT_TRUE(matching("initDB").isEmpty()) << c.name;
            EXPECT_EQ(state().activeScope, "personal") << c.name;
            EXPECT_EQ(db::getActiveScope().kind, db::kScopePersonal) << c.name;
            EXPECT_FALSE(state().scopeTransient) << c.name;
            // The card the leave cleared is read again.
            EXPECT_TRUE(state().contentKey) << c.name;
            EXPECT_TRUE(rec.contains("markWideRefresh")) << c.name;
            EXPECT_EQ(diags.last(), "refused a sync did not stop within 20s") << c.name;
            EXPECT_TRUE(logs.contains("scope switch aborted — a sync is still running")) << c.name;
        } else {
            EXPECT_EQ(matching("initDB"), QStringList({"initDB:workspace:ws-1:" + kUser})) << c.name;
            EXPECT_EQ(state().activeScope, "workspace") << c.name;
            EXPECT_TRUE(state().scopeTransient) << c.name;
            // The full trail of a switch that had to wait. The pull is stopped before the new
            // vault is opened, so no sync writes into a vault that is being exchanged.
            EXPECT_EQ(diags, QStringList({"start workspace ws-1 pullInFlight=true transient", "stopping-sync",
                                          "sync-stopped", "open-db", "open-db-done", "load-data", "done workspace"}))
                << c.name;
            // A copy's vault starts no change feed and no pull.
            EXPECT_TRUE(matching("startWorkspaceRealtime").isEmpty()) << c.name;
            EXPECT_TRUE(matching("pullAll").isEmpty()) << c.name;
        }
        // The refused case leaves the fake's pull open; it is ended here so that the next round
        // starts without one.
        finishPull();
    }
}

TEST_F(Lifecycle, AFailedSwitchFallsBackToThePersonalVaultAndRefusesNothingAfterwards)
{
    makeLifecycle(true);
    saveWorkspaceScope();
    failInitFor << db::kScopeWorkspace;
    ScopeRequest r;
    r.kind = "workspace";
    r.workspaceId = kWs;
    r.transient = true;
    // Starts with a text that the lifecycle would not produce, so an empty error afterwards proves
    // that the callback was called.
    OptText error = QStringLiteral("not answered");
    life->setActiveScope(r, [&](const OptText &e) { error = e; });
    // Falling back counts as an answer without an error: the caller learns of the failure from the
    // state and the log.
    EXPECT_EQ(error, std::nullopt);
    // The workspace is tried first and the personal vault opened after it failed. Just the
    // workspace kind is set to fail, so the second attempt succeeds.
    EXPECT_EQ(matching("initDB"), QStringList({"initDB:workspace:ws-1:" + kUser, "initDB:personal::" + kUser}));
    EXPECT_EQ(state().activeScope, "personal");
    EXPECT_FALSE(state().scopeTransient);
    EXPECT_FALSE(state().scopeSwitching);
    // The saved workspace is removed, or the next start would run into the same failure.
    EXPECT_FALSE(local.contains(keys::kActiveScope));
    EXPECT_TRUE(logs.contains("[Bramblecrest] Scope switch failed, falling back to personal vault: cannot open workspace vault"));
    // The open card takes edits again.
    EXPECT_TRUE(services->card.cardWritable(state().selectedProcId, state().activeSurgeonId, {CardSlice::Override}));
}

TEST_F(Lifecycle, ANonTransientSwitchStoresTheScopeStartsTheFeedAndPulls)
{
    makeLifecycle(true);
    pullFinishesAtOnce = true;
    ScopeRequest r;
    r.kind = "workspace";
    r.workspaceId = kWs;
    r.name = "Ward";
    life->setActiveScope(r);
    // QJsonObject keeps its keys sorted, which gives the fixed order kind, name, workspaceId
    // whatever order they were set in.
    EXPECT_EQ(local.value(keys::kActiveScope), R"({"kind":"workspace","name":"Ward","workspaceId":"ws-1"})");
    EXPECT_EQ(matching("startWorkspaceRealtime"), QStringList({"startWorkspaceRealtime:ws-1"}));
    EXPECT_EQ(matching("pullAll"), QStringList({"pullAll:" + kUser}));
    EXPECT_TRUE(rec.contains("forceRetryNow")); // the pull after a switch forces the outbox
    // The same scope again changes nothing; a workspace without an id is refused.
    take();
    // The journal was emptied just before, so the empty list below shows that neither this call
    // nor the one without an id reached a port.
    life->setActiveScope(r);
    r.workspaceId.reset();
    life->setActiveScope(r);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_TRUE(logs.contains("setActiveScope: workspace scope needs a workspaceId"));
}

TEST_F(Lifecycle, ScopedPullsRunOneAtATimeWithOneMergedRerun)
{
    makeLifecycle(true);
    // The first batch starts a pull at once. The next two arrive while it runs and are merged into
    // one waiting batch, so three batches lead to two pulls and not three.
    life->onRealtimeChanges(kUser, ChangeBatch{{{"ids", "a"}}});
    life->onRealtimeChanges(kUser, ChangeBatch{{{"ids", "b"}}});
    life->onRealtimeChanges(kUser, ChangeBatch{{{"ids", "c"}}});
    EXPECT_EQ(matching("pullAll").size(), 1);
    finishPull();
    EXPECT_EQ(matching("pullAll").size(), 2); // the one queued re-run
    finishPull();
    // The re-run has used up the waiting batch, so its end starts nothing more and the in-flight
    // mark is cleared.
    EXPECT_EQ(matching("pullAll").size(), 2);
    EXPECT_FALSE(state()._scopePullInFlight);

    // Dropped while switching; offline marks the wide refresh instead.
    take();
    // The mark is set by hand to stand for a switch under way. The change that arrives meanwhile
    // leaves no trace in the journal.
    services->store.set([](StoreState &s) { s.scopeSwitching = true; });
    life->onRealtimeChanges(kUser, {});
    services->store.set([](StoreState &s) { s.scopeSwitching = false; });
    isOnline = false;
    // Without a network no pull is started. The wide refresh is marked instead, and it is the sole
    // call left in the journal from both changes.
    life->onRealtimeChanges(kUser, {});
    EXPECT_EQ(take(), QStringList({"markWideRefresh"}));
}

// ---- Lists and selection ----------------------------------------------------------------------------

TEST_F(Lifecycle, ScopeDataFallsBackToTheFirstProcedureAndShowsAFailedListEmpty)
{
    makeLifecycle(true);
    // Names a procedure that does not exist, while the surgeon beside it does. The procedure falls
    // back to tka, the first in the list, and dr_b is still used.
    prefs.insert(keys::kLastProc, "gone");
    prefs.insert(keys::kLastSurgeon, "dr_b");
    life->loadScopeData();
    EXPECT_EQ(state().selectedProcId, "tka");
    EXPECT_EQ(state().activeSurgeonId, "dr_b");

    failLists = true;
    // A failed read while a vault is being loaded gives an empty list and no selection. Compare
    // readLists further down, which leaves the list alone when its read fails.
    life->loadScopeData();
    EXPECT_TRUE(state().procedures->empty());
    EXPECT_EQ(state().selectedProcId, std::nullopt);
    EXPECT_TRUE(logs.contains("[Bramblecrest] getProcedures failed: disk I/O error"));

    // A re-read after a pull keeps the previous list when its read fails.
    failLists = false;
    life->loadScopeData();
    // Holds on to the list as it was, to be compared after the failing read.
    const auto before = state().procedures;
    failLists = true;
    // The names of the lists that failed come back to the caller, so a failure is reported
    // although the state looks unchanged.
    const ReadListsResult r = life->readLists(kScopeLists);
    EXPECT_EQ(r.failed, QStringList({"procedures"}));
    EXPECT_EQ(state().procedures, before);
    EXPECT_TRUE(logs.contains("[BrambleSync] reload of procedures failed: disk I/O error"));
}

TEST_F(Lifecycle, ReloadAfterSyncLeavesAProcedureRemovedElsewhere)
{
    makeLifecycle(true);
    life->loadScopeData();
    // Removes the open procedure directly in the database, as a sync would, so the store still
    // shows it until the reload.
    db::dbExecute(QStringLiteral("DELETE FROM procedures WHERE id = 'tka'"));
    life->reloadAfterSync();
    EXPECT_EQ(state().procedures->size(), 1u);
    // The selection moves on as a user's choice does: remembered, on its default tab.
    EXPECT_EQ(state().selectedProcId, "uka");
    EXPECT_EQ(state().loadedProcKey->procId, "uka");
    // Writes the remembered selection at once instead of waiting for the usual delay to pass.
    life->flushSelectionPrefs();
    EXPECT_EQ(prefs.value(keys::kLastProc), "uka");
    EXPECT_EQ(state().lastSyncedAt, clock.nowMs());
}

TEST_F(Lifecycle, PickCardSurgeonFollowsItsPreferenceOrder)
{
    // Builds a surgeon from an id and the specialties covered. An empty list fits every procedure,
    // as the cases with "any" show.
    auto surgeon = [](const char *id, QStringList specialties) {
        db::Surgeon s;
        s.id = id;
        s.subspecialty_ids = specialties;
        return makeRec(s);
    };
    // For the knee procedure knee1, any and knee2 are eligible; for the wrist procedure just any
    // is. The order matters, because the first match wins.
    const std::vector<Rec<db::Surgeon>> all = {surgeon("hip_only", {"hip"}), surgeon("knee1", {"knee"}),
                                               surgeon("any", {}), surgeon("knee2", {"knee", "hip"})};
    db::Procedure tka;
    tka.id = "tka";
    tka.subspecialty_id = "knee";
    db::Procedure wrist;
    wrist.id = "wr";
    wrist.subspecialty_id = "wrist";
    FillIndex filled;
    // Just one card is filled in, by knee2 for tka, so wrist has no cards at all.
    filled.bySurgeon.insert("tka", {"knee2"});
    struct Case {
        const char *name;
        std::vector<Rec<db::Surgeon>> surgeons;
        const db::Procedure *proc;
        OptText current, requested, expected;
    };
    // A requested surgeon who is in the list wins even when not eligible. Next comes the first
    // eligible one with a card: knee2 is picked over knee1, although knee1 is current and stands
    // earlier. After that come the current one, if eligible, and the first eligible one. When
    // nobody is eligible the requested id is returned as it is, even the unknown "x", and failing
    // that the current one.
    const std::vector<Case> cases = {
        {"requested, not eligible, still wins", all, &tka, "knee1", "hip_only", "hip_only"},
        {"requested but unknown", all, &tka, "knee1", "nobody", "knee2"},
        {"first eligible with a card", all, &tka, "knee1", std::nullopt, "knee2"},
        {"no cards: current when eligible", all, &wrist, "any", std::nullopt, "any"},
        {"no cards, current not eligible: first eligible", all, &wrist, "hip_only", std::nullopt, "any"},
        {"none eligible: requested", {all[0]}, &wrist, "hip_only", "x", "x"},
        {"none eligible: current", {all[0]}, &wrist, "hip_only", std::nullopt, "hip_only"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pickCardSurgeon(c.surgeons, *c.proc, filled, c.current, c.requested), c.expected) << c.name;
}

TEST_F(Lifecycle, SelectingACardRemembersItAndPushesThePreferenceInThePersonalVault)
{
    makeLifecycle(true);
    life->loadScopeData();
    take();
    life->setSelectedProc(QStringLiteral("uka"), QStringLiteral("dr_b"), QStringLiteral("Steps"));
    EXPECT_EQ(state().selectedProcId, "uka");
    EXPECT_EQ(state().activeSurgeonId, "dr_b");
    EXPECT_EQ(state().activeTab, "Steps");
    EXPECT_EQ(state().loadedProcKey->procId, "uka");
    // The device keeps the choice a moment after the last change.
    EXPECT_NE(prefs.value(keys::kLastProc), "uka");
    // The write waits for kSelectionWriteMs without a further change, so just before this the old
    // value is still stored.
    clock.advance(AppLifecycle::kSelectionWriteMs);
    EXPECT_EQ(prefs.value(keys::kLastProc), "uka");
    EXPECT_EQ(prefs.value(keys::kLastSurgeon), "dr_b");
    // The fixture keeps scheduled pushes without running them, so this one is run by hand to see
    // which entry it queues.
    scheduled.value(keys::kPushLastProc)();
    EXPECT_TRUE(rec.contains("enqueue:preferences:push:bramble_last_proc"));

    life->setSurgeon(QStringLiteral("dr_a"));
    clock.advance(AppLifecycle::kSelectionWriteMs);
    EXPECT_EQ(state().activeSurgeonId, "dr_a");
    EXPECT_EQ(state().loadedProcKey->surgeonId, "dr_a");
    EXPECT_EQ(prefs.value(keys::kLastSurgeon), "dr_a");

    // In a workspace the choice is kept per vault and not pushed.
    services->store.set([](StoreState &s) {
        s.activeScope = "workspace";
        s.activeWorkspaceId = "ws-1";
    });
    // Forgets the pushes of the personal vault, so that the check at the end speaks for the choice
    // made in the workspace alone.
    scheduled.clear();
    life->setSelectedProc(QStringLiteral("tka"));
    // A vault left before the write still gets its own value.
    services->store.set([](StoreState &s) {
        s.activeScope = "personal";
        s.activeWorkspaceId.reset();
    });
    // The workspace's choice has not been written yet when the scope changes back. It must go to
    // the workspace's own key, with _ws_ws-1 at its end, and leave the personal value at uka.
    life->loadScopeData();
    EXPECT_EQ(prefs.value(QStringLiteral("bramble_last_proc_ws_ws-1")), "tka");
    EXPECT_EQ(prefs.value(keys::kLastProc), "uka");
    EXPECT_TRUE(scheduled.isEmpty());
}

TEST_F(Lifecycle, StructureActionsAndTheCatalogueRefreshGoThroughTheSelectionAndTheListReads)
{
    makeLifecycle(true);
    life->loadScopeData();
    ASSERT_EQ(state().filledTemplatesFor, keys::vaultTag(state()));
    // A new procedure is opened as a selection: it is loaded and remembered like a user's choice.
    const QString id = services->structure.addProcedure(QStringLiteral("Patellar Tendon Repair"), QStringLiteral("knee"));
    // addProcedure is called on the structure part and not on the lifecycle, yet the new card is
    // selected, loaded and remembered after the delay. That shows the two are connected.
    EXPECT_EQ(state().selectedProcId, id);
    EXPECT_EQ(state().loadedProcKey->procId, id);
    clock.advance(AppLifecycle::kSelectionWriteMs);
    EXPECT_EQ(prefs.value(keys::kLastProc), id);

    // Deleting the open procedure moves on to the first one left, again as a selection.
    services->structure.deleteProcedure(id);
    EXPECT_EQ(state().selectedProcId, "tka");
    EXPECT_EQ(state().loadedProcKey->procId, "tka");
    clock.advance(AppLifecycle::kSelectionWriteMs);
    EXPECT_EQ(prefs.value(keys::kLastProc), "tka");

    // The catalogue refresh re-reads the lists through the start-up's reads.
    db::createProcedure({QStringLiteral("acl"), QStringLiteral("knee"), QStringLiteral("ACL Reconstruction"), {}});
    // The new row was put straight into the database, so the store can show it after a fresh read
    // alone. Emptying the journal makes sure that the getProcedures seen below belongs to the
    // refresh.
    take();
    services->fill.refreshCatalog();
    EXPECT_TRUE(rec.contains("getProcedures"));
    EXPECT_TRUE(std::any_of(state().procedures->begin(), state().procedures->end(),
                            [](const auto &p) { return p->id == QLatin1String("acl"); }));

    // With the lifecycle gone the hook goes with it.
    life.reset();
    // The services outlive the lifecycle here. A hook left behind would call into an object that
    // no longer exists.
    EXPECT_FALSE(services->fill.reloadLists);
}

TEST_F(Lifecycle, OnlyTheNewestOfTwoQuickSelectionsProceeds)
{
    makeLifecycle(true);
    // The ports are handed over at construction, so a changed one needs a new lifecycle; the old
    // one goes first.
    life.reset();
    LifecyclePorts p = fakePorts();
    std::vector<std::function<void()>> waiting;
    // Keeps each continuation instead of calling it, so the test decides in which order the two
    // selections go on. The limit of 800 ms is what the lifecycle passes in.
    p.waitForFillIndex = [&](qint64 maxMs, std::function<void()> done) {
        EXPECT_EQ(maxMs, 800);
        waiting.push_back(std::move(done));
    };
    life = std::make_unique<AppLifecycle>(*services, p);
    life->setSelectedProc(QStringLiteral("uka"));
    life->setSelectedProc(QStringLiteral("tka"));
    ASSERT_EQ(waiting.size(), 2u);
    // The newer selection goes on first. When the older one follows, it has to notice that it was
    // overtaken, or uka would replace tka.
    waiting[1]();
    waiting[0]();
    EXPECT_EQ(state().selectedProcId, "tka");
}

// ---- Sign-in and sign-out ---------------------------------------------------------------------------

TEST_F(Lifecycle, AfterLoginOpensTheUsersVaultThenSyncsInTheBackground)
{
    // afterLogin expects the account to be in the store already, so it is applied first and the
    // calls this makes are dropped.
    life->applyAuthSession(AccountInfo{kUser, "a@b.c", {}, {}, {}});
    take();
    EXPECT_TRUE(life->afterLogin(kUser));
    // Signing in uses switchUser where a start uses initDB. The lists and settings are read before
    // the pull starts, and the sync listeners are registered here because no start-up ran before.
    EXPECT_EQ(take(), QStringList({"switchUser:" + kUser, "claimPrefs:" + kUser, "getProcedures", "loadSettings",
                                   "purgeForeignRows:" + kUser, "resetAuthProblem", "encryptExisting",
                                   "setSyncStatusCallback", "onConnectivity", "startOutboxTicker", "pullAll:" + kUser}));
    // The change feed waits for the first pull to end, as it does at start-up.
    finishPull();
    EXPECT_TRUE(rec.contains("startPersonalRealtime:" + kUser));
}

TEST_F(Lifecycle, LogoutClearsTheAccountAndTheSavedScope)
{
    makeLifecycle(true);
    life->loadScopeData();
    saveWorkspaceScope();
    // Fills the assistant's panel as if a question had been asked and its reply were still on the
    // way, in conversation number 3.
    services->store.set([](StoreState &s) {
        updateSlice<AiPanelState>(s, [](AiPanelState &ai) {
            ai.aiMessages = makeList(std::vector<Rec<AiMessage>>{makeRec(AiMessage{"user", "Which approach?"})});
            ai.aiLoading = true;
            ai.aiConversation = 3;
        });
    });
    take();
    life->logout();
    // The feeds are stopped before the session ends, and the account's field key is dropped last.
    EXPECT_EQ(take(), QStringList({"stopPersonalRealtime", "stopWorkspaceRealtime", "readOnly:0", "signOutLocal",
                                   "dropFieldKey"}));
    // The assistant's conversation goes, and a reply still on its way finds a newer one.
    const auto ai = sliceOf<AiPanelState>(state());
    EXPECT_TRUE(ai->aiMessages->empty());
    EXPECT_FALSE(ai->aiLoading);
    // Going from 3 to 4 makes a late reply to conversation 3 recognisable as out of date.
    EXPECT_EQ(ai->aiConversation, 4u);
    EXPECT_FALSE(state().isAuthenticated);
    EXPECT_EQ(state().authUser, nullptr);
    EXPECT_TRUE(state().procedures->empty());
    EXPECT_EQ(state().selectedProcId, std::nullopt);
    EXPECT_FALSE(local.contains(keys::kActiveScope));
}

TEST_F(Lifecycle, WhatWasReadWhileTheKeyWasDerivedIsReadAgainOnceItIsReady)
{
    life->initApp();
    finishPull();
    // The fake stores the callback it was given when the key was asked for. Calling it stands for
    // the moment when the key is ready.
    ASSERT_TRUE(fieldKey.ready);
    take();
    fieldKey.ready();
    const QStringList again = take();
    // The sealed settings and the lists and open card of the vault, read again.
    EXPECT_TRUE(again.contains("loadSettings")) << again.join(", ").toStdString();
    EXPECT_TRUE(again.contains("getProcedures")) << again.join(", ").toStdString();

    // A key that lands after sign-out reads nothing.
    const std::function<void()> late = fieldKey.ready;
    // late was copied beforehand, so it can still be called after sign-out, whatever the fake does
    // with its own callback.
    life->logout();
    take();
    late();
    EXPECT_EQ(take(), QStringList());
}

TEST_F(Lifecycle, ARestoredSessionDerivesTheAccountsKeyAndSealsTextWrittenBeforeIt)
{
    db::ProcedureStep step;
    step.step_text = QStringLiteral("Written before sign-in");
    // No key exists at this point, so the text goes into the table as it is.
    db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), {step});
    LifecyclePorts p = fakePorts();
    // An empty hook makes the lifecycle use the vault's real key derivation instead of the fake
    // one.
    p.fieldKey = nullptr; // the vault's own
    life.reset();
    life = std::make_unique<AppLifecycle>(*services, p);
    life->initApp();
    // Reads the raw column by SQL. getSteps would return the opened text and could not show
    // whether the stored form is sealed.
    const auto stored = [] { return db::getActiveDb().scalar(QStringLiteral("SELECT step_text FROM procedure_steps")).toString(); };
    // The key is derived off this thread; the pass seals the text once it is ready.
    for (int i = 0; i < 1000 && !stored().startsWith(db::ENC_PREFIX); ++i) {
        // The pass needs this thread's event loop to make progress, so events are processed while
        // waiting. The loop ends as soon as the sealed text is seen; a thousand rounds with 5 ms
        // of sleep each give it at least five seconds.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    EXPECT_TRUE(db::hasVaultKey());
    EXPECT_FALSE(db::isVaultKeyPending());
    EXPECT_TRUE(stored().startsWith(db::ENC_PREFIX)) << stored().toStdString();
    // The same row read through the repository comes back as plain text, so sealing has not
    // changed what the user sees.
    EXPECT_EQ(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a")).value(0).step_text,
              QStringLiteral("Written before sign-in"));
    life->logout();
    EXPECT_FALSE(db::hasVaultKey());
    // The pass notices the key is gone at its next turn and ends.
    for (int i = 0; i < 40; ++i) {
        // Gives the pass its next turns while the fixture still exists, so that it does not run on
        // into the tear-down.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
}

TEST(LifecyclePortsCheck, ALifecycleWithoutARequiredPortStopsTheProgram)
{
    // With this style the dying statement runs in a freshly started copy of the test program
    // instead of a plain fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *missing : {"pull", "uploads", "session", "account", "loadSettings"}) {
        LifecyclePorts p = bc::test::testLifecyclePorts();
        const QString name = QLatin1String(missing);
        if (name == "pull")
            p.pull = nullptr;
        else if (name == "uploads")
            p.uploads = nullptr;
        else if (name == "session")
            p.session = nullptr;
        else if (name == "account")
            p.account = nullptr;
        else
            p.loadSettings = nullptr;
        // Exactly one name has to be reported. The ports come complete from testLifecyclePorts, as
        // the last check of this test confirms, so whatever is missing was taken away above.
        EXPECT_EQ(p.missingRequired(), QStringList{name});
        StoreServices services{bc::test::testStorePorts()};
        // The program ends in a child process, so the loop goes on; the message has to name the
        // hook that was taken away.
        EXPECT_DEATH(AppLifecycle(services, p), "LifecyclePorts is missing required hooks: " + std::string(missing));
    }
    EXPECT_TRUE(bc::test::testLifecyclePorts().missingRequired().isEmpty());
}

TEST_F(Lifecycle, TheStoredSessionFileIsReadableByItsUserOnly)
{
    // The file is created beforehand and opened up to mode 0644, so saving has to narrow the
    // rights of an existing file and not just create a new one correctly.
    const QString path = QDir(appData.path()).filePath("cloud_session.json");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("{}");
    old.close();
    ::chmod(QFile::encodeName(path).constData(), 0644);

    saveSessionFile(path, QJsonObject{{"access_token", "t"}});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask leaves the nine permission bits and removes the file type, which st_mode carries as
    // well. 0600 allows its owner to read and write and gives everyone else nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadSessionFile(path).value("access_token").toString(), "t");
    removeSessionFile(path);
    // A file that is not there reads as an empty object, so a caller needs no check of its own
    // before loading.
    EXPECT_TRUE(loadSessionFile(path).isEmpty());
}

TEST_F(Lifecycle, ProfileWritesKeepConsentOnFileAndNeedAnAccount)
{
    const std::vector<std::pair<const char *, std::function<void(AppLifecycle &)>>> writes = {
        {"saveProfile", [](AppLifecycle &l) { l.saveProfile(ProfileDraft{"A", "surgeon", {}, {}, false}); }},
        {"saveProfileDetails", [](AppLifecycle &l) { l.saveProfileDetails("knee", "General"); }},
        {"finishFirstCase", [](AppLifecycle &l) { l.finishFirstCase(); }},
    };
    // SetUp has built a lifecycle without a user, so each of the three writes has to refuse with
    // the same text.
    for (const auto &[what, write] : writes) {
        try {
            write(*life);
            // Reached when the write returned without throwing, which is the failure this loop
            // looks for.
            ADD_FAILURE() << what << " did not refuse";
        } catch (const bc::Error &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), "Not signed in.") << what;
        }
    }

    makeLifecycle(true);
    // Runs once for a new consent and once for a consent already on file. In the second case the
    // write leaves both dates out, so the ones given earlier are not replaced.
    for (const bool consentOnFile : {false, true}) {
        profileWrites.clear();
        services->store.set([&](StoreState &s) {
            s.profileDraft = makeRec(ProfileDraft{{}, {}, {}, {}, consentOnFile});
            s.needsProfile = true;
        });
        // Name and institution carry spaces around them that have to be gone in the write: "  Dr
        // New  " becomes "Dr New".
        life->saveProfile(ProfileDraft{"  Dr New  ", "fellow", "", " St Elsewhere ", consentOnFile});
        ASSERT_EQ(profileWrites.size(), 1);
        const QJsonObject w = profileWrites.front();
        EXPECT_EQ(w.value("name").toString(), "Dr New");
        // A key that is absent would read as undefined, for which isNull is false. So this also
        // shows that the empty subspecialty is sent, as null.
        EXPECT_TRUE(w.value("subspecialty").isNull());
        EXPECT_EQ(w.value("institution").toString(), "St Elsewhere");
        EXPECT_EQ(w.contains("terms_agreed_at"), !consentOnFile);
        EXPECT_EQ(w.contains("disclaimer_agreed_at"), !consentOnFile);
        EXPECT_FALSE(state().needsProfile);
        EXPECT_EQ(state().authUser->name, "Dr New");
    }

    // The cloud's refusal reaches the caller; nothing is marked done.
    profileWriteError = QStringLiteral("permission denied");
    services->store.set([](StoreState &s) { s.needsProfile = true; });
    // A failed write throws to the caller, and needsProfile has to stay set so that the profile is
    // still asked for.
    EXPECT_THROW(life->saveProfile(ProfileDraft{"B", "surgeon", {}, {}, true}), bc::Error);
    EXPECT_TRUE(state().needsProfile);

    // Onboarding is stamped once; a failed write is logged and not retried.
    services->store.set([](StoreState &s) { s.onboardedAt = std::optional<OptText>(OptText()); });
    // The state was just given an outer value with nothing inside it, meaning no onboarding date.
    // The call stamps a date in the store although the cloud refuses the write, and it logs the
    // failure instead of throwing.
    life->recordOnboardingSeen();
    EXPECT_TRUE(logs.contains("[Bramblecrest] Could not record onboarding on the profile: permission denied"));
    ASSERT_TRUE(state().onboardedAt && *state().onboardedAt);
    // With the refusal lifted a second write would go through and be recorded, so an empty journal
    // shows that the date already in the store prevents it.
    profileWriteError.reset();
    take();
    life->recordOnboardingSeen();
    EXPECT_TRUE(matching("updateProfile").isEmpty());
}

TEST_F(Lifecycle, RefreshPullsInFullThenReloadsAndRetries)
{
    makeLifecycle(true);
    life->loadScopeData();
    take();
    OptText error = QStringLiteral("not answered");
    // The callback is answered once the pull has ended, so error keeps its starting text until
    // finishPull.
    life->refreshFromCloud([&](const OptText &e) { error = e; });
    finishPull();
    EXPECT_EQ(error, std::nullopt);
    // Resetting the watermark has to come before the pull, as this is what makes it a full one.
    // The lists are read and the uploads tried again after it has ended.
    EXPECT_EQ(take(), QStringList({"resetPullWatermark", "pullAll:" + kUser, "getProcedures", "forceRetryNow", "retryMedia",
                                   "retryPhotos"}));
    life->refreshFromCloud([&](const OptText &e) { error = e; });
    // The reason for the failed pull reaches the caller unchanged.
    finishPull(PullOutcome{false, QStringLiteral("offline")});
    EXPECT_EQ(error, "offline");
}
