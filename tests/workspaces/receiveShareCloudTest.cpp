// Receiving a shared card against the stand-in cloud with two accounts: the other account's program
// fetches the card and saves it into its personal vault; the sharer's own link, a stopped and an
// aged link, and a program without a session each end in their phase.
#include "cloud/cloudFixture.h"
#include "support/testUtil.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "store/shareState.h"
#include "store/state.h"
#include "store/store.h"
#include "sync/cloudClient.h"
#include "workspaces/receiveShare.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using bc::test::runTask;

namespace receive_cloud_test {

// Plays both ends of a share against a running test cloud: one account creates a link, and the
// other receives it and saves the card into a local vault. share() uploads a small card through
// the sharer's client, and receive() builds a new store with ReceiveShareActions and hands it the
// link. The actions reach the cloud, local keys and events through ports that lead back into the
// fixture, so the tests can inspect them. Progress shows as a phase in the store, which changes
// while waitUntil() pumps the event loop.
bool waitUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(60000);
    // The network replies arrive through the event loop, so it has to keep turning; a plain sleep
    // would hold up the very thing awaited. The condition is asked many times and once more at the
    // end, so it must bear repeating.
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Two new accounts, a client for each and the saver's vault for every test; the cloud itself is
// shared between the tests.
class ReceiveShareCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        // A fatal failure here keeps the test body from running, so the steps below can rely on a
        // working cloud.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        setConfigOverride(cfg::productOrigin, QStringLiteral("https://site.example.test"));
        sharer = f->createAccount(QStringLiteral("recv-a"));
        saver = f->createAccount(QStringLiteral("recv-b"));
        sharerClient = clientFor(sharer);
        saverClient = clientFor(saver);
        // The open vault belongs to the saver. The sharer needs none, because share() builds its
        // card in memory.
        db::initDB({db::kScopePersonal, {}, saver.id});
    }
    void TearDown() override
    {
        // The actions hold on to the store and call back into this fixture, so they go before the
        // vaults are closed.
        actions.reset();
        db::closeAllVaults();
        clearConfigOverrides();
    }

    std::unique_ptr<sync::CloudClient> clientFor(const TestAccount &a) const
    {
        auto c = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()), sync::CloudClient::Options{false, false, true});
        // An account without an id gets a client with no session, which is how a test plays a
        // program that is signed out of the cloud.
        if (!a.id.isEmpty())
            c->setSession(sync::CloudSession::fromJson(a.session));
        return c;
    }

    // Creates a new link on each call, so stopping or ageing one does not touch the others.
    ShareLink share()
    {
        formats::BundleProcedure p;
        p.name = QStringLiteral("Carpal Tunnel Release");
        formats::BundleSurgeonCard c;
        c.surgeon_name = QStringLiteral("Dr Avery");
        c.override_ = formats::Json::fromQt(QJsonObject{{"setup", "<p>Hand table</p>"}, {"tourniquet", 1}});
        c.steps = formats::Json::fromQt(QJsonArray{QJsonObject{{"step_text", "Incision"}}, QJsonObject{{"step_text", "Release ligament"}}});
        c.instruments = formats::Json::fromQt(QJsonArray{QJsonObject{{"name", "Knife"}, {"category", "Blades"}}});
        p.surgeon_data.push_back(c);
        CardShareClient mine(*sharerClient);
        // runTask finishes the upload before returning, so the local client outlives its own
        // request.
        return runTask(mine.create(buildShareSnapshot(p, QJsonArray{"64721"})));
    }

    // The saver's program signed in with a pending token; client is the one the fetch goes through.
    void receive(const QString &token, sync::CloudClient &through)
    {
        // The old actions refer to the old store, which is replaced a few lines down, so they must
        // go first.
        actions.reset();
        store::StoreState initial;
        initial.isAuthenticated = true;
        // The user is taken from saver, whichever client is passed in; a test that wants another
        // user has to change saver as well.
        initial.authUser = store::makeRec(store::AuthUser{saver.id, QString(), QString(), QString()});
        store = std::make_unique<store::Store>(initial);
        fetcher = std::make_unique<CardShareClient>(through);
        ReceivePorts p;
        // The fetcher is looked up when the port is called, not when it is set, so a test can put
        // in another client and retry with the same actions.
        p.fetch = [this](QString t) { return fetcher->save(t); };
        p.reportSaved = [this](QString t) { return fetcher->saved(t); };
        // Kept as "event:attending", for example "share_saved:new".
        p.trackEvent = [this](const QString &event, const QJsonObject &props) { events << event + ":" + props.value("attending").toString(); };
        // A missing key gives nullopt, which differs from a key that holds an empty text.
        p.local.read = [this](const QString &k) { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        p.local.write = [this](const QString &k, const QString &v) { local.insert(k, v); };
        p.local.remove = [this](const QString &k) { local.remove(k); };
        p.copy = [this] {
            CopyPorts c;
            c.currentScope = [] {
                store::ScopeRequest r;
                r.kind = QStringLiteral("personal");
                return r;
            };
            c.keyReady = []() -> QCoro::Task<bool> { co_return true; };
            c.templates = [this] {
                formats::TemplatePorts t;
                t.appDataDir = appData.path();
                t.userId = [this] { return std::optional<QString>(saver.id); };
                return t;
            };
            return c;
        };
        p.select = [this](const QString &procId, const QString &surgeonId) { selected = procId + "/" + surgeonId; };
        p.isLibrarySurgeon = [](const QString &) { return false; };
        p.finishFirstCase = [] {};
        actions = std::make_unique<ReceiveShareActions>(*store, p, false);
        actions->receiveLink(QStringLiteral("bramblecrest://share?token=") + token);
        // A failure here leaves receive() but not the calling test, which goes on to its own
        // checks of the phase.
        ASSERT_TRUE(waitUntil([&] { return phase() != QLatin1String("loading"); })) << "the card never arrived";
    }

    // Gives "none" when no share is pending, so a finished save can be compared like any other
    // phase.
    QString phase() const
    {
        const auto p = store::sliceOf<store::ShareState>(store->get())->pendingShare;
        return p ? p->phase : QStringLiteral("none");
    }
    // Needs a pending share: unlike phase(), it reads the slice without checking for one.
    QString message() const { return store::sliceOf<store::ShareState>(store->get())->pendingShare->message.value_or(QString()); }

    CloudFixture *f = nullptr;
    test::TempAppData appData;
    TestAccount sharer;
    TestAccount saver;
    std::unique_ptr<sync::CloudClient> sharerClient;
    std::unique_ptr<sync::CloudClient> saverClient;
    std::unique_ptr<CardShareClient> fetcher;
    std::unique_ptr<store::Store> store;
    // Declared after the store it refers to, and so destroyed before it.
    std::unique_ptr<ReceiveShareActions> actions;
    QHash<QString, QString> local;
    QStringList events;
    QString selected;
};

TEST_F(ReceiveShareCloud, theOtherAccountSavesTheCardIntoItsVault)
{
    const ShareLink link = share();
    receive(link.token, *saverClient);
    ASSERT_EQ(phase(), QStringLiteral("ready")) << message().toStdString();
    // The token stays stashed while the card waits for a decision; the save below removes it.
    EXPECT_TRUE(local.contains(kPendingShareKey));

    EXPECT_TRUE(runTask(actions->saveSharedCard(NEW_ATTENDING, QStringLiteral("add"))));
    EXPECT_EQ(phase(), QStringLiteral("none"));
    EXPECT_EQ(store->get().undoNotice->message, QStringLiteral("Saved to My Vault."));
    EXPECT_FALSE(local.contains(kPendingShareKey));
    // The hand-off key ends in the user's id, so it is recorded per account.
    EXPECT_EQ(local.value(QStringLiteral("brcr_share_handoff_") + saver.id), QStringLiteral("1"));
    // Compares the whole list, so a second event or a different attending would fail too.
    EXPECT_EQ(events, QStringList{QStringLiteral("share_saved:new")});

    std::optional<db::Procedure> proc;
    for (const db::Procedure &p : db::getProcedures())
        if (p.name == QLatin1String("Carpal Tunnel Release"))
            proc = p;
    ASSERT_TRUE(proc);
    std::optional<db::Surgeon> avery;
    for (const db::Surgeon &s : db::getSurgeons())
        if (s.name == QLatin1String("Dr Avery"))
            avery = s;
    ASSERT_TRUE(avery);
    EXPECT_EQ(selected, proc->id + "/" + avery->id);
    const QList<db::ProcedureStep> steps = db::getSteps(proc->id, avery->id);
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[1].step_text, QStringLiteral("Release ligament"));
    EXPECT_EQ(db::getOverride(proc->id, avery->id)->setup, QStringLiteral("<p>Hand table</p>"));
    // The save is counted by the sharer's link.
    ASSERT_TRUE(waitUntil([&] {
        // The count is fetched afresh on each pass, since the report may reach the cloud after the
        // save has returned. On an empty list value(0) gives a default entry instead of failing.
        CardShareClient mine(*sharerClient);
        return runTask(mine.list()).value(0).saves == 1;
    }));
}

TEST_F(ReceiveShareCloud, linksThatCannotBeSavedEndInTheirPhase)
{
    const ShareLink own = share();
    // The sharer opening their own link.
    std::swap(saver, sharer);
    // With the two accounts swapped, the signed-in user and the client's session are both the
    // sharer's. The clients themselves are not swapped, so sharerClient is still the right one.
    receive(own.token, *sharerClient);
    EXPECT_EQ(phase(), QStringLiteral("own"));
    std::swap(saver, sharer);

    const ShareLink stopped = share();
    CardShareClient mine(*sharerClient);
    // Stopping goes by the link's id, while receiving goes by its token.
    runTask(mine.revoke(stopped.id));
    receive(stopped.token, *saverClient);
    EXPECT_EQ(phase(), QStringLiteral("stopped"));

    const ShareLink aged = share();
    // Moves the expiry one day into the past directly in the database, so the test need not wait
    // for a link to age.
    ASSERT_EQ(runSql(f->dbUrl(), QStringLiteral("UPDATE bc.share_links SET expires_at = now() - interval '1 day' WHERE id::text = '%1'").arg(aged.id)),
              QString());
    receive(aged.token, *saverClient);
    EXPECT_EQ(phase(), QStringLiteral("stopped"));

    const ShareLink live = share();
    // The store still has a signed-in user; it is the cloud client that lacks a session, so the
    // refusal comes from the fetch.
    auto nobody = clientFor(TestAccount{});
    receive(live.token, *nobody);
    EXPECT_EQ(phase(), QStringLiteral("error"));
    EXPECT_EQ(message(), QStringLiteral("Please sign in again."));
    // Trying again with a session gets the card.
    fetcher = std::make_unique<CardShareClient>(*saverClient);
    actions->retryPendingShare();
    // "error" is left over from the first attempt, so waiting for "loading" to end would not be
    // enough: the wait could stop before the retry had begun.
    ASSERT_TRUE(waitUntil([&] { return phase() != QLatin1String("loading") && phase() != QLatin1String("error"); }));
    EXPECT_EQ(phase(), QStringLiteral("ready"));
}

} // namespace receive_cloud_test
