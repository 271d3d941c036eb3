// Sign-in against the real stand-in on PostgreSQL: password sign-in with the throttle, the profile read
// ahead of the start-up and written back, refresh, sign-out revoking the session, the reset and
// confirmation mails, and the provider sign-in from the browser through the website's hand-off into
// the deep link the program receives.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "store/cardFixture.h"

#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "store/startup.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"
#include "sync/authActions.h"
#include "sync/cloudClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;

namespace {

constexpr qint64 kMinuteMs = 60000;

// The account on the test's client as the program reaches it: the profile read ahead (profiles), a
// write kept there and sent, waiting for the cloud; signing out ends the client's session. Nothing
// else is stored or waits for a link.
class ClientAccount final : public store::CloudAccountPort, public store::SessionPort {
public:
    ClientAccount(std::unique_ptr<CloudClient> &client, ProfileCache &profiles) : client_(client), profiles_(profiles) {}

    std::optional<QJsonObject> readProfile(const QString &userId) override { return profiles_.read(userId); }
    void updateProfile(const QString &userId, const QJsonObject &fields) override
    {
        profiles_.merge(userId, fields);
        bc::test::runTask(patchCloudProfile(*client_, userId, fields));
    }
    void loadWorkspaces(std::function<void(store::List<store::WorkspaceSummary>, store::OptText)> done) override
    {
        if (done)
            done(store::emptyList<store::WorkspaceSummary>(), std::nullopt);
    }
    void loadWorkspaceMembers() override {}

    std::optional<store::AccountInfo> readStoredSession() override { return std::nullopt; }
    void signOutLocal() override { endCloudSession(*client_); }
    store::OptText readPendingShareToken(const store::AccountInfo &) override { return std::nullopt; }
    bool pkceVerifierPending() override { return false; }
    void completeOAuthLogin(const QString &) override {}

private:
    std::unique_ptr<CloudClient> &client_;
    ProfileCache &profiles_;
};

// Runs the event loop until the condition holds or the time is up.
bool eventually(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The mails of one kind the server wrote to one address.
QList<QJsonObject> mailsTo(const CloudServerProcess &server, const QString &email, const QString &kind)
{
    QList<QJsonObject> out;
    const QDir dir(server.mailDir());
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        if (o.value("to").toString() == email && o.value("kind").toString() == kind)
            out << o;
    }
    return out;
}

class AuthCloud : public bc::test::CardStoreTest {
protected:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        f = &CloudFixture::shared();
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        services.reset();
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
    }
    void TearDown() override
    {
        auth.reset();
        life.reset();
        client.reset();
        mailClient.reset();
        clearConfigOverrides();
        CardStoreTest::TearDown();
    }

    // The actions on clients of the given server, with the profile read ahead as the program does.
    void useServer(const QString &baseUrl)
    {
        // Requests leave only for the configured cloud.
        setConfigOverride(cfg::cloudUrl, baseUrl);
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        client = std::make_unique<CloudClient>(baseUrl, QString::fromLatin1(f->anonKey()), CloudClient::Options{false, true, true});
        mailClient = std::make_unique<CloudClient>(baseUrl, QString::fromLatin1(f->anonKey()), CloudClient::Options{false, false, false});
        store::LifecyclePorts lp = bc::test::testLifecyclePorts();
        lp.initDB = [](const db::VaultRequest &) {};
        lp.switchUser = [](const QString &) {};
        lp.claimPrefs = [](const QString &) {};
        lp.account = &cloud;
        lp.session = &cloud;
        lp.readLocal = [this](const QString &k) -> store::OptText {
            return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt;
        };
        lp.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        lp.removeLocal = [this](const QString &k) { local.remove(k); };
        life = std::make_unique<store::AppLifecycle>(*services, lp);
        AuthPorts p = cloudAuthPorts(*client, *mailClient);
        const auto signIn = p.signInWithPassword;
        p.signInWithPassword = [this, signIn](QString email, QString password) {
            ++signInRequests;
            return signIn(email, password);
        };
        p.prefetchProfile = [this](QString userId) -> QCoro::Task<void> {
            auto pending = fetchCloudProfile(*client, userId);
            const std::optional<QJsonObject> row = co_await pending;
            profiles.put(userId, row);
        };
        p.openExternal = [this](QString url) { opened << url; };
        p.readLocal = lp.readLocal;
        p.writeLocal = lp.writeLocal;
        p.removeLocal = lp.removeLocal;
        p.trackEvent = [](const QString &, const QJsonObject &) {};
        auth = std::make_unique<AuthActions>(*services, *life, p);
    }

    QString tryLogin(const QString &email, const QString &password)
    {
        try {
            bc::test::runTask(auth->login(email, password, true));
            return {};
        } catch (const bc::Error &e) {
            return e.message();
        }
    }

    // True when the server still accepts the refresh token.
    bool refreshAccepted(const QString &refreshToken)
    {
        const HttpResult r = f->call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                     QJsonDocument(QJsonObject{{"refresh_token", refreshToken}}).toJson());
        return r.status == 200;
    }

    CloudFixture *f = nullptr;
    std::unique_ptr<CloudClient> client, mailClient;
    std::unique_ptr<store::AppLifecycle> life;
    std::unique_ptr<AuthActions> auth;
    ProfileCache profiles;
    ClientAccount cloud{client, profiles};
    QHash<QString, QString> local;
    QStringList opened;
    int signInRequests = 0;
};

TEST_F(AuthCloud, PasswordSignInThrottlesReadsAndWritesTheProfileRefreshesAndRevokesOnSignOut)
{
    useServer(f->baseUrl());
    const TestAccount account = f->createAccount(QStringLiteral("signin"));

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tryLogin(account.email, QStringLiteral("wrong password")), "Invalid login credentials");
        clock.advance(kMinuteMs);
    }
    EXPECT_EQ(signInRequests, 5);
    EXPECT_EQ(tryLogin(account.email, account.password),
              "Too many failed sign-in attempts. Please wait 10 minutes and try again.");
    EXPECT_EQ(signInRequests, 5) << "the sixth attempt must not reach the server";

    clock.advance(11 * kMinuteMs);
    EXPECT_EQ(tryLogin(account.email, account.password), "");
    ASSERT_TRUE(client->session());
    EXPECT_EQ(client->session()->user.id, account.id);
    // The profile was read from the cloud before the account was applied: it lacks a role and the
    // consents, so the completion screen comes first.
    EXPECT_TRUE(services->state().isAuthenticated);
    EXPECT_TRUE(services->state().needsProfile);

    store::ProfileDraft draft;
    draft.name = QStringLiteral("Ana Lee");
    draft.role = QStringLiteral("Attending Surgeon");
    life->saveProfile(draft);
    EXPECT_FALSE(services->state().needsProfile);
    const HttpResult row = f->call("GET", QStringLiteral("/rest/v1/profiles?select=name,role,terms_agreed_at&id=eq.") + account.id, {},
                                   client->session()->access_token);
    ASSERT_EQ(row.status, 200) << row.body.toStdString();
    const QJsonObject saved = row.json().toArray().first().toObject();
    EXPECT_EQ(saved.value("name").toString(), "Ana Lee");
    EXPECT_EQ(saved.value("role").toString(), "Attending Surgeon");
    EXPECT_FALSE(saved.value("terms_agreed_at").toString().isEmpty());

    // A refresh gives a new token pair; the old refresh token is spent.
    const QString before = client->session()->refresh_token;
    const CloudSession refreshed = bc::test::runTask(client->refreshSession());
    EXPECT_NE(refreshed.refresh_token, before);

    // Signing out ends the session here at once and at the server soon after.
    const QString refreshToken = client->session()->refresh_token;
    life->logout();
    EXPECT_FALSE(client->session());
    EXPECT_FALSE(services->state().isAuthenticated);
    EXPECT_TRUE(eventually([&] { return !refreshAccepted(refreshToken); }))
        << "the session is still alive at the server after sign-out";
}

TEST_F(AuthCloud, ResetAndConfirmationMailsArriveAndAnUnconfirmedSignInIsNotCounted)
{
    useServer(f->baseUrl());
    const TestAccount account = f->createAccount(QStringLiteral("mail"));
    bc::test::runTask(auth->forgotPassword(account.email));
    EXPECT_TRUE(eventually([&] { return !mailsTo(f->server(), account.email, "recovery").isEmpty(); }));

    ASSERT_EQ(runSql(f->dbUrl(), QStringLiteral("UPDATE auth.users SET email_confirmed_at = NULL WHERE id = '%1'").arg(account.id)), "");
    const QString refused = tryLogin(account.email, account.password);
    EXPECT_FALSE(refused.isEmpty());
    EXPECT_FALSE(local.contains(kLoginFailsKey)) << "an unconfirmed address is not a refused password";
    bc::test::runTask(auth->resendConfirmation(account.email));
    EXPECT_TRUE(eventually([&] { return !mailsTo(f->server(), account.email, "signup").isEmpty(); }));
}

TEST_F(AuthCloud, AProviderSignInRunsFromTheBrowserThroughTheWebsiteIntoTheDeepLink)
{
    // The website's hand-off page sends the browser on to the program's callback address.
    bc::test::FixtureHttpServer site;
    site.setHandler([](const bc::test::FixtureRequest &req) {
        bc::test::FixtureResponse r;
        const QUrl u(QString::fromUtf8("http://site" + req.path));
        if (u.path() != QLatin1String("/auth-callback")) {
            r.status = 404;
            return r;
        }
        r.status = 302;
        r.headers << qMakePair(QByteArray("Location"), QByteArray("bramblecrest://auth/callback?") + u.query(QUrl::FullyEncoded).toUtf8());
        return r;
    });
    const QString siteOrigin = QStringLiteral("http://127.0.0.1:%1").arg(site.port());
    setConfigOverride(cfg::productOrigin, siteOrigin);
    CloudServerProcess idp;
    QString err;
    ASSERT_TRUE(idp.start(f->dbUrl(), f->sameKeys({QStringLiteral("--redirect-allow"), siteOrigin + QStringLiteral("/")}), &err))
        << err.toStdString();
    useServer(idp.baseUrl());

    auth->loginWithOAuth(QStringLiteral("google"));
    ASSERT_EQ(opened.size(), 1);
    ASSERT_TRUE(opened[0].startsWith(idp.baseUrl() + QStringLiteral("/auth/v1/authorize?"))) << opened[0].toStdString();

    // The browser: the provider's page, its form, the redirect to the website, the website's hand-off.
    const HttpResult page = httpRequest("GET", QUrl(opened[0]));
    ASSERT_EQ(page.status, 200) << page.body.toStdString();
    const QRegularExpressionMatch state = QRegularExpression(QStringLiteral("name=\"state\" value=\"([^\"]+)\"")).match(QString::fromUtf8(page.body));
    ASSERT_TRUE(state.hasMatch());
    const QString email = QStringLiteral("idp-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("state"), state.captured(1));
    form.addQueryItem(QStringLiteral("email"), email);
    form.addQueryItem(QStringLiteral("name"), QStringLiteral("Ida Provider"));
    const HttpResult posted = httpRequest("POST", QUrl(idp.baseUrl() + QStringLiteral("/auth/v1/callback")),
                                          form.toString(QUrl::FullyEncoded).toUtf8(),
                                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(posted.status, 302) << posted.body.toStdString();
    const QString toSite = QString::fromUtf8(posted.header("Location"));
    ASSERT_TRUE(toSite.startsWith(siteOrigin + QStringLiteral("/auth-callback?"))) << toSite.toStdString();
    const HttpResult handOff = httpRequest("GET", QUrl(toSite));
    ASSERT_EQ(handOff.status, 302);
    const QString deepLink = QString::fromUtf8(handOff.header("Location"));
    ASSERT_TRUE(deepLink.startsWith(QStringLiteral("bramblecrest://auth/callback?code="))) << deepLink.toStdString();

    // A link that is not exactly the callback address is ignored and the sign-in still waits.
    QString bent = deepLink;
    bent.replace(QStringLiteral("auth/callback"), QStringLiteral("auth/callback/x"));
    bc::test::runTask(auth->completeOAuthLogin(bent));
    EXPECT_TRUE(auth->oauthPending());
    EXPECT_FALSE(services->state().isAuthenticated);

    bc::test::runTask(auth->completeOAuthLogin(deepLink));
    EXPECT_FALSE(auth->oauthPending());
    ASSERT_TRUE(client->session());
    EXPECT_EQ(client->session()->user.email, email);
    EXPECT_TRUE(services->state().isAuthenticated);
    // A new account: the profile read ahead carries the provider's name and asks for the rest.
    EXPECT_TRUE(services->state().needsProfile);
    ASSERT_TRUE(services->state().profileDraft);
    EXPECT_EQ(services->state().profileDraft->name, "Ida Provider");

    // The same link again, with no sign-in waiting, changes nothing.
    const QString token = client->session()->access_token;
    bc::test::runTask(auth->completeOAuthLogin(deepLink));
    EXPECT_EQ(client->session()->access_token, token);
}

} // namespace
