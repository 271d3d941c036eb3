// Sign-in rules and actions: the throttle, remember-me, provider sign-in by deep link, the account
// form and the e-mail open-links, on a real vault with fake cloud calls.
#include "support/authPorts.h"
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "store/cardFixture.h"

#include "core/config.h"
#include "store/dialogs.h"
#include "store/fakeHost.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "sync/authActions.h"
#include "sync/cloudClient.h"
#include "support/testUtil.h"
#include "sync/ui/signInScreen.h"
#include "core/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using bc::test::kUser;

namespace {

// Times in these tests are in milliseconds, so this is one minute.
constexpr qint64 kMin = 60000;

// The account is taken by value, so the coroutine frame owns its copy and a caller may pass a
// temporary.
QCoro::Task<store::AccountInfo> readyAccount(store::AccountInfo a)
{
    co_return a;
}
QCoro::Task<store::AccountInfo> refusedWith(bc::Error e)
{
    // Thrown inside a coroutine, the error is kept in the task and reaches the code that awaits
    // it, as a refused cloud call would, instead of leaving the call itself.
    throw e;
    // Not reached, but its co_return is what makes this function a coroutine. Without it the throw
    // would happen at the call.
    co_return {};
}
QCoro::Task<void> readyVoid()
{
    co_return;
}

} // namespace

// Five failures inside the window block a sign-in. The wait runs until the fifth-newest one is
// fifteen minutes old, because then only four are left to count.
TEST(AuthRules, ThrottleCountsFailuresOfTheLastFifteenMinutesAndRoundsTheWaitUp)
{
    // A hundred minutes, so that every time counted back from it in the table stays positive.
    const qint64 now = 100 * kMin;
    struct Case {
        const char *name;
        QList<qint64> fails;
        std::optional<QString> expected;
    };
    const QString wait = QStringLiteral("Too many failed sign-in attempts. Please wait %1 and try again.");
    // In the six-failure row the fifth-newest is 6 ms old, which leaves just under 15 minutes; the
    // oldest would have given 1 minute. A failure exactly 15 minutes old is already outside. In
    // the last row the fifth-newest is 10 minutes and 1 ms old, so 299999 ms remain, which rounds
    // up to 5 minutes.
    const std::vector<Case> cases{
        {"four: allowed", {now - 1, now - 2, now - 3, now - 4}, std::nullopt},
        {"five just now: 15 minutes", {now, now, now, now, now}, wait.arg("15 minutes")},
        {"fifth-newest decides", {now - 14 * kMin - 1, now - 2, now - 3, now - 4, now - 5, now - 6}, wait.arg("15 minutes")},
        {"one old one drops out", {now - 15 * kMin, now - 1, now - 2, now - 3, now - 4}, std::nullopt},
        {"seconds left: 1 minute", {now - 14 * kMin - 59000, now - 1, now - 2, now - 3, now - 4}, wait.arg("1 minute")},
        {"partial minute rounds up", {now - 10 * kMin - 1, now - 10 * kMin, now - 1, now - 2, now - 3}, wait.arg("5 minutes")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(loginThrottleMessage(c.fails, now), c.expected) << c.name;
    // Of the stored entries, 1 is almost 100 minutes old and "x" is not a number, so both are
    // dropped and only the recent time is returned.
    EXPECT_EQ(recentLoginFailures(QStringLiteral("[1, \"x\", %1]").arg(now - 1), now), QList<qint64>{now - 1});
    // Text that doesn't parse counts as no failures, so a damaged entry cannot lock the user out.
    EXPECT_TRUE(recentLoginFailures(QStringLiteral("not json"), now).isEmpty());
}

TEST(AuthRules, TheProfileFormReportsTheFirstProblemInOrder)
{
    struct Case {
        const char *name;
        ProfileForm form;
        // The field the form should point at; empty means the form is accepted.
        QString field;
    };
    const ProfileForm ok{"Ana", "Lee", "Fellow", "", "", false, true, true};
    // Each row starts from a fresh copy of the complete form, so a change in one row cannot leak
    // into the next.
    auto with = [&](auto change) {
        ProfileForm f = ok;
        change(f);
        return f;
    };
    // Several rows break a later field as well, which is what tests the order: the blank first
    // name comes with an empty last name, and the missing role with unticked terms. A name of
    // spaces alone counts as blank. With consent already on file both boxes may stay unticked.
    const std::vector<Case> cases{
        {"complete", ok, ""},
        {"blank first name", with([](ProfileForm &f) { f.firstName = "  "; f.lastName = ""; }), "firstName"},
        {"no last name", with([](ProfileForm &f) { f.lastName = ""; f.role = ""; }), "lastName"},
        {"no role", with([](ProfileForm &f) { f.role = ""; f.termsAgreed = false; }), "role"},
        {"terms", with([](ProfileForm &f) { f.termsAgreed = false; f.disclaimerAgreed = false; }), "terms"},
        {"disclaimer", with([](ProfileForm &f) { f.disclaimerAgreed = false; }), "disclaimer"},
        {"consent on file needs no boxes", with([](ProfileForm &f) { f.consentOnFile = true; f.termsAgreed = f.disclaimerAgreed = false; }), ""},
    };
    for (const Case &c : cases) {
        const auto problem = validateProfileForm(c.form);
        EXPECT_EQ(problem ? problem->field : QString(), c.field) << c.name;
    }
    EXPECT_EQ(validateProfileForm(with([](ProfileForm &f) { f.role = ""; }))->message, "Please select your role.");
    // The name is split at its last space, so earlier words stay together in the first name. A
    // single word leaves the last name empty, which the form then reports as missing.
    EXPECT_EQ(splitDraftName("Mary Ann Smith"), std::make_pair(QString("Mary Ann"), QString("Smith")));
    EXPECT_EQ(splitDraftName("Cher"), std::make_pair(QString("Cher"), QString()));
    // These counts pin the two choice lists; adding or removing an entry means changing the number
    // here too.
    EXPECT_EQ(profileRoles().size(), 9);
    EXPECT_EQ(profileSubspecialties().size(), 11);
}

TEST(AuthRules, OpenLinksParseOnlyWellFormedKeys)
{
    // Parsing takes the time from its caller, so any fixed value will do here.
    const qint64 now = 5000;
    struct Case {
        const char *name;
        QString query;
        QString target; // empty: invalid
        std::optional<QString> proc, surgeon, campaign;
    };
    // The u key needs eight hex digits in either case: seven are refused, and so are letters past
    // f. Ids take lower-case letters and underscores, so TKA, dr-a and an encoded path make the
    // whole link invalid. An unknown src is milder: the link still parses, but without a campaign.
    const std::vector<Case> cases{
        {"card with surgeon", "open=tka&s=dr_a&u=ABCDEF12&src=sunday", "card", "tka", "dr_a", "sunday"},
        {"card alone", "open=tka&u=abcdef12&src=other", "card", "tka", std::nullopt, std::nullopt},
        {"surgeon", "s=dr_a&u=abcdef12", "surgeon", std::nullopt, "dr_a", std::nullopt},
        {"add attending", "do=add-attending&u=abcdef12", "add_attending", std::nullopt, std::nullopt, std::nullopt},
        {"other action", "do=delete&u=abcdef12", "", {}, {}, {}},
        {"short uid", "open=tka&u=abcdef1", "", {}, {}, {}},
        {"uid not hex", "open=tka&u=abcdefgh", "", {}, {}, {}},
        {"id with capitals", "open=TKA&u=abcdef12", "", {}, {}, {}},
        {"id with a path", "open=..%2Fx&u=abcdef12", "", {}, {}, {}},
        {"bad surgeon id", "open=tka&s=dr-a&u=abcdef12", "", {}, {}, {}},
        {"no link keys", "u=abcdef12", "", {}, {}, {}},
    };
    for (const Case &c : cases) {
        // The query string is handed over still encoded, so %2F gets the same treatment it would
        // in a real link.
        const auto intent = parseOpenLink(QUrlQuery(c.query), now);
        EXPECT_EQ(intent ? intent->target : QString(), c.target) << c.name;
        // For a refused link there is nothing more to compare, which is why those rows leave the
        // ids empty.
        if (!intent)
            continue;
        EXPECT_EQ(intent->procId, c.proc) << c.name;
        EXPECT_EQ(intent->surgeonId, c.surgeon) << c.name;
        EXPECT_EQ(intent->campaign, c.campaign) << c.name;
        // The JSON form must bring back an equal intent, including the optional parts that are not
        // set.
        EXPECT_EQ(openLinkFromJson(openLinkToJson(*intent)), intent) << c.name;
    }
    // The fragment wins over the query, and the link's keys leave the address; other keys stay.
    const QUrl url(QStringLiteral("bramblecrest:?keep=1&open=uka&u=abcdef12#open=tka&u=abcdef12&x=2"));
    EXPECT_EQ(parseOpenLink(openLinkKeysOf(url), now)->procId, "tka");
    // The query and the fragment are cleaned separately: keep=1 stays in the first and x=2 in the
    // second.
    EXPECT_EQ(withoutOpenLinkKeys(url).toString(), "bramblecrest:?keep=1#x=2");
}

TEST(AuthRules, AnOpenLinkActsOnlyForItsAccountWithinTheHour)
{
    // Both intents are meant for the account whose id begins with aaaaaaaa and were received at
    // time 1000, from which the age is measured.
    const OpenLinkIntent card{"card", "tka", "dr_a", "aaaaaaaa", std::nullopt, 1000};
    const OpenLinkIntent surgeon{"surgeon", std::nullopt, "dr_a", "aaaaaaaa", std::nullopt, 1000};
    struct Case {
        const char *name;
        OpenLinkIntent intent;
        qint64 now;
        QString account;
        bool procKnown, surgeonKnown;
        OpenLinkPlan::Kind kind;
        QString notice;
    };
    // A link past its age limit is dropped without a notice, even when everything it names is
    // known. A card link needs its procedure and its surgeon, and lacking either gives the card
    // notice. A surgeon link ignores the procedure, so its row succeeds with procKnown false.
    const std::vector<Case> cases{
        {"card", card, 2000, kUser, true, true, OpenLinkPlan::Card, ""},
        {"older than an hour", card, 1000 + kOpenLinkMaxAgeMs + 1, kUser, true, true, OpenLinkPlan::Nothing, ""},
        {"other account", card, 2000, "bbbbbbbb-2222", true, true, OpenLinkPlan::Notice, kOpenLinkOtherAccount},
        {"unknown procedure", card, 2000, kUser, false, true, OpenLinkPlan::Notice, kOpenLinkNoCard},
        {"unknown surgeon of a card", card, 2000, kUser, true, false, OpenLinkPlan::Notice, kOpenLinkNoCard},
        {"surgeon", surgeon, 2000, kUser, false, true, OpenLinkPlan::Surgeon, ""},
        {"unknown surgeon", surgeon, 2000, kUser, true, false, OpenLinkPlan::Notice, kOpenLinkNoSurgeon},
    };
    for (const Case &c : cases) {
        const OpenLinkPlan plan = planOpenLink(c.intent, c.now, c.account, c.procKnown, c.surgeonKnown);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        EXPECT_EQ(plan.notice, c.notice) << c.name;
    }
}

// Fixture for sign-in on a real store: the cloud, browser and local-settings ports are replaced by
// lambdas that write to the members below, so a test can read what was asked for and choose what
// fails.
class Auth : public bc::test::CardStoreTest {
protected:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        // Released first, because assigning directly would build the new services while the old
        // ones were still alive.
        services.reset();
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        store::LifecyclePorts lp = bc::test::testLifecyclePorts();
        // These three steps of the lifecycle do nothing here, so a sign-in runs through without
        // their effects.
        lp.initDB = [](const db::VaultRequest &) {};
        lp.switchUser = [](const QString &) {};
        lp.claimPrefs = [](const QString &) {};
        // A complete profile with name, role and both agreement times. A sign-in therefore ends
        // without asking for the profile form; take one away and needsProfile would be set.
        account.profile = QJsonObject{{"name", "Ana Lee"}, {"role", "Fellow"}, {"terms_agreed_at", "2026-01-01T00:00:00Z"},
                                      {"disclaimer_agreed_at", "2026-01-01T00:00:00Z"}};
        // Only a pointer is handed over, so the account has to outlive the lifecycle.
        lp.account = &account;
        life = std::make_unique<store::AppLifecycle>(*services, lp);
        AuthPorts p = bc::test::testAuthPorts();
        // The call is recorded before the outcome is chosen, so refused attempts show up in calls
        // too. An empty calls list therefore proves that no request was made.
        p.signInWithPassword = [this](QString email, QString) {
            calls << "signIn:" + email;
            if (signInError)
                return refusedWith(*signInError);
            return readyAccount(store::AccountInfo{kUser, email, {}, {}, {}});
        };
        // Keeps the verifier so that a test can compare it with the challenge sent in the
        // authorize address.
        p.exchangeCode = [this](QString code, QString verifier) {
            calls << "exchange:" + code;
            lastVerifier = verifier;
            return readyAccount(store::AccountInfo{kUser, "a@b.c", {}, {}, {}});
        };
        p.notifySecurityAlert = [this](QJsonObject body) {
            calls << "alert:" + body.value("event").toString();
            return readyVoid();
        };
        // The challenge goes into the query, where a test can read it back from the opened
        // address.
        p.authorizeUrl = [](QString provider, QString redirect, QString challenge) {
            return QStringLiteral("http://127.0.0.1:1/auth/v1/authorize?provider=%1&challenge=%2&r=%3").arg(provider, challenge, redirect);
        };
        p.openExternal = [this](QString url) { opened << url; };
        // Throws directly from the call, not through a task, so the caller has to catch it on the
        // spot.
        p.startDemo = [this] {
            if (demoFails)
                throw bc::Error(QStringLiteral("Bramblecrest could not start itself again. Close it and start it once more."));
            calls << "demo";
        };
        // A missing key gives nullopt, which is different from a key that holds an empty string.
        p.readLocal = [this](const QString &k) -> std::optional<QString> {
            return local.contains(k) ? std::optional(local.value(k)) : std::nullopt;
        };
        p.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        p.removeLocal = [this](const QString &k) { local.remove(k); };
        p.trackEvent = [this](const QString &e, const QJsonObject &) { calls << "track:" + e; };
        auth = std::make_unique<AuthActions>(*services, *life, p);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of building: the actions were built on the lifecycle,
        // and the lifecycle on the services that the base fixture still holds.
        auth.reset();
        life.reset();
        CardStoreTest::TearDown();
    }
    // The sign-in's error text, or empty on success.
    QString tryLogin(const QString &email, bool remember = true)
    {
        // Only bc::Error is turned into text; any other exception leaves this helper and fails the
        // test.
        try {
            bc::test::runTask(auth->login(email, QStringLiteral("pw"), remember));
            return {};
        } catch (const bc::Error &e) {
            return e.message();
        }
    }

    bc::test::FakeCloudAccount account;
    std::unique_ptr<store::AppLifecycle> life;
    std::unique_ptr<AuthActions> auth;
    // While set, every password sign-in is refused with it; reset it to let them through again.
    std::optional<bc::Error> signInError;
    QStringList calls, opened;
    bool demoFails = false;
    QString lastVerifier;
    // Stands in for the local settings, so a test can check which keys a sign-in wrote or removed.
    QHash<QString, QString> local;
};

TEST_F(Auth, FiveRefusedSignInsBlockTheSixthWithoutARequestAndNetworkFailuresDoNotCount)
{
    // A network failure says nothing about the password. If it counted, it would make five
    // together with the first four refusals below, and the fifth would meet the throttle text
    // instead of the server's.
    signInError = bc::Error(QStringLiteral("offline"), QStringLiteral("network"), 0);
    EXPECT_EQ(tryLogin("a@b.c"), "offline");
    EXPECT_FALSE(local.contains(kLoginFailsKey));

    signInError = bc::Error(QStringLiteral("Invalid login credentials"), QStringLiteral("invalid_credentials"), 400);
    // The refusals fall at minutes 0 to 4 and the clock ends at minute 5, so the oldest is then 5
    // minutes old and 10 of the 15 remain.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tryLogin("a@b.c"), "Invalid login credentials");
        clock.advance(kMin);
    }
    // Emptied so that the check below sees only what the blocked attempt does.
    calls.clear();
    EXPECT_EQ(tryLogin("a@b.c"), "Too many failed sign-in attempts. Please wait 10 minutes and try again.");
    EXPECT_TRUE(calls.isEmpty());

    // Once the oldest failure leaves the window a sign-in goes through and clears the list.
    clock.advance(10 * kMin);
    // The first refusal is now exactly 15 minutes old and no longer counts, which leaves four.
    signInError.reset();
    EXPECT_EQ(tryLogin("a@b.c"), "");
    EXPECT_FALSE(local.contains(kLoginFailsKey));
    EXPECT_TRUE(services->state().isAuthenticated);
    EXPECT_TRUE(calls.contains("alert:sign_in"));
}

TEST_F(Auth, RememberMeKeepsTheEmailOnlyWhenChosen)
{
    // The spaces around the address are trimmed before it is kept.
    EXPECT_EQ(tryLogin(" a@b.c ", true), "");
    EXPECT_EQ(local.value(kRememberMeKey), "1");
    EXPECT_EQ(auth->rememberedEmail(), "a@b.c");
    // Declining removes the address kept earlier, while the choice itself stays on record as "0".
    EXPECT_EQ(tryLogin("a@b.c", false), "");
    EXPECT_EQ(local.value(kRememberMeKey), "0");
    EXPECT_FALSE(auth->rememberedEmail());
    EXPECT_FALSE(local.contains(kRememberedEmailKey));
}

TEST_F(Auth, AProviderSignInCompletesOnlyFromTheExactCallbackWhileOneWaits)
{
    // No sign-in waits: the link is ignored.
    bc::test::runTask(auth->completeOAuthLogin(QStringLiteral("bramblecrest://auth/callback?code=c1")));
    EXPECT_FALSE(calls.contains("exchange:c1"));

    auth->loginWithOAuth(QStringLiteral("google"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].contains("provider=google"));
    EXPECT_TRUE(auth->oauthPending());
    // A longer path, another host and a callback without a code. None of them ends the waiting
    // sign-in, since the correct callback after them is still accepted.
    for (const char *wrong : {"bramblecrest://auth/callbackx?code=c2", "bramblecrest://evil/auth/callback?code=c2",
                              "bramblecrest://auth/callback?state=1"}) {
        bc::test::runTask(auth->completeOAuthLogin(QString::fromLatin1(wrong)));
        EXPECT_FALSE(calls.contains("exchange:c2")) << wrong;
    }
    bc::test::runTask(auth->completeOAuthLogin(QStringLiteral("bramblecrest://auth/callback?code=c3")));
    EXPECT_TRUE(calls.contains("exchange:c3"));
    // The verifier sent with the code must produce the challenge sent at the start. The provider's
    // side relies on this pair to tie the exchange to the program that began the sign-in.
    EXPECT_EQ(codeChallengeFor(lastVerifier), QUrlQuery(QUrl(opened[0])).queryItemValue("challenge"));
    EXPECT_TRUE(services->state().isAuthenticated);
    EXPECT_FALSE(auth->oauthPending());
    EXPECT_TRUE(calls.contains("alert:sign_in"));
    // An unknown provider is refused by the call itself, so there is no task to run.
    EXPECT_THROW(auth->loginWithOAuth(QStringLiteral("myspace")), bc::Error);
}

TEST_F(Auth, AStashedOpenLinkWaitsForTheSignInAndOpensTheCard)
{
    // The account part is in capitals yet still matches the signed-in user, so its case doesn't
    // matter.
    auth->receiveOpenLink(QStringLiteral("bramblecrest:?open=uka&s=dr_b&u=AAAAAAAA&src=sunday"));
    EXPECT_FALSE(services->state().selectedProcId == QStringLiteral("uka"));
    // The sign-in applies the waiting link by itself; the test makes no further call for it.
    EXPECT_EQ(tryLogin("a@b.c"), "");
    EXPECT_EQ(services->state().selectedProcId, "uka");
    EXPECT_EQ(services->state().activeSurgeonId, "dr_b");
    EXPECT_TRUE(calls.contains("track:email_link_opened"));

    // Another account's link only says so.
    auth->receiveOpenLink(QStringLiteral("bramblecrest:?open=tka&u=bbbbbbbb"));
    // Someone is signed in by now, so the link is judged as soon as it arrives.
    ASSERT_TRUE(services->state().uploadNotice);
    EXPECT_EQ(services->state().uploadNotice->message, kOpenLinkOtherAccount);
    EXPECT_EQ(services->state().selectedProcId, "uka");

    // An hour later a stashed link does nothing.
    services->store.set([](store::StoreState &s) { s.needsFirstCase = true; });
    // needsFirstCase holds the link back. Without it the link would open its card at once, and its
    // age would never be tested.
    auth->receiveOpenLink(QStringLiteral("bramblecrest:?open=tka&u=aaaaaaaa"));
    // One millisecond past the limit, counted from when the link was received.
    clock.advance(kOpenLinkMaxAgeMs + 1);
    services->store.set([](store::StoreState &s) { s.needsFirstCase = false; });
    auth->applyOpenLink();
    EXPECT_EQ(services->state().selectedProcId, "uka");
}

// ---- The screens ----------------------------------------------------------------------------------

namespace {

// Finds the first descendant of type W with this accessible name, or nullptr. Renaming a control
// for screen readers therefore breaks the tests that look it up.
template <class W> W *named(QWidget *root, const QString &accessibleName)
{
    for (W *w : root->findChildren<W *>())
        if (w->accessibleName() == accessibleName)
            return w;
    return nullptr;
}

QPushButton *button(QWidget *root, const QString &text)
{
    // Hidden buttons are found as well, so finding one doesn't show that the user can see it.
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Saves a picture of the widget in the light and the dark theme for a person to look at; it checks
// nothing itself. The application is left in the dark theme afterwards.
void grab(QWidget &w, const QString &name)
{
    for (const auto mode : {bc::theme::Mode::Light, bc::theme::Mode::Dark}) {
        bc::theme::setCurrentMode(mode);
        QApplication::setPalette(bc::theme::palette(mode));
        static_cast<QApplication *>(QCoreApplication::instance())->setStyleSheet(bc::theme::styleSheet(mode));
        w.resize(1200, 800);
        w.show();
        // Lets the pending show, style and layout events run, so the picture has the final look.
        QCoreApplication::processEvents();
        const QString dir = qEnvironmentVariable("BC_TEST_OUT");
        QDir().mkpath(dir);
        w.grab().save(dir + QStringLiteral("/%1-%2.png").arg(name, mode == bc::theme::Mode::Light ? "light" : "dark"));
    }
}

} // namespace

TEST_F(Auth, TheSignInScreenShowsEachFailureWithItsText)
{
    bc::sync::SignInScreen screen(*auth);
    auto *email = named<QLineEdit>(&screen, "Email");
    auto *password = named<QLineEdit>(&screen, "Password");
    auto *error = named<QLabel>(&screen, "Error");
    ASSERT_TRUE(email && password && error);
    QPushButton *signIn = button(&screen, "Sign in");
    // With both fields empty the screen answers by itself, and no port is called.
    signIn->click();
    EXPECT_EQ(error->text(), "Please enter your email and password.");
    EXPECT_TRUE(calls.isEmpty());

    email->setText("a@b.c");
    password->setText("pw");
    // The screen goes by the error's code here: its text gives way to a longer one that names the
    // address typed in.
    signInError = bc::Error(QStringLiteral("Email not confirmed"), QStringLiteral("email_not_confirmed"), 400);
    signIn->click();
    // Lets work queued by the click finish before the label is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(error->text(), "Your email isn't confirmed yet. Open the confirmation link we sent to a@b.c, then sign in here.");
    ASSERT_TRUE(button(&screen, "Resend confirmation email"));
    // The screen has not been shown yet, so isVisible would be false for every child; isHidden
    // tells whether this button itself was hidden.
    EXPECT_FALSE(button(&screen, "Resend confirmation email")->isHidden());
    EXPECT_FALSE(local.contains(kLoginFailsKey)); // an unconfirmed e-mail is not a wrong password

    // An error without text falls back to a general sentence, and the resend button from the
    // previous failure has to go away again.
    signInError = bc::Error(QString(), QStringLiteral("x"), 400);
    signIn->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(error->text(), "Sign in failed. Please try again.");
    EXPECT_TRUE(button(&screen, "Resend confirmation email")->isHidden());
    ASSERT_TRUE(named<QPushButton>(&screen, "Continue with Google"));
    grab(screen, "sign-in");
}

// The link that shows text, clicked as a person would: a button drawn as a link, or a label's one anchor.
void clickLink(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->accessibleName() == text) {
            b->click();
            return;
        }
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->accessibleName() == text) {
            // A label's anchor has no widget to click, so its signal is sent directly.
            emit l->linkActivated(QStringLiteral("#"));
            return;
        }
    // Marks the test as failed but lets it go on, so a missing link is reported by name.
    ADD_FAILURE() << "no link " << text.toStdString();
}

TEST_F(Auth, TheSignInScreensLinksOpenTheSitesPagesAndAFailedLinkIsANoticeNotAnError)
{
    bc::test::FakeHost host;
    // The host and the dialog service are global pointers to objects on this test's stack, so they
    // must be cleared before the test returns.
    bc::Host::setInstance(&host);
    store::HostDialogService dialogs;
    store::setDialogService(&dialogs);
    // Read before the override, so the end of the test can put it back for later tests.
    const QString origin = bc::config(bc::cfg::productOrigin);
    // The address ends in a slash, yet the pages expected below have just one between host and
    // path, so joining them must not double it.
    bc::setConfigOverride(bc::cfg::productOrigin, QStringLiteral("http://127.0.0.1:5/"));
    {
        // The inner block destroys the screen while the fake host and dialogs are still in place.
        bc::sync::SignInScreen screen(*auth);
        clickLink(&screen, "Sign up free");
        clickLink(&screen, "Trouble signing in? Email us and we'll help you sort it out.");
        EXPECT_EQ(host.calls, QStringList({"open|http://127.0.0.1:5/signup", "open|http://127.0.0.1:5/support"}));

        // The demo starts in the program: nothing is opened outside it.
        host.calls.clear();
        clickLink(&screen, "Try the live demo — no account");
        EXPECT_EQ(calls, QStringList({"demo"}));
        EXPECT_TRUE(host.calls.isEmpty());
        // A demo that cannot start is said on the screen.
        demoFails = true;
        EXPECT_NO_THROW(clickLink(&screen, "Try the live demo — no account"));
        auto *error = named<QLabel>(&screen, "Error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), "Bramblecrest could not start itself again. Close it and start it once more.");

        // No program can open the page: the user is told, with the address, and nothing is thrown
        // at the event loop (which would replace the window with the error screen).
        host.refuseOpen = true;
        EXPECT_NO_THROW(clickLink(&screen, "Sign up free"));
        // The list was empty before this click, so the message is its only entry: a refused open
        // leaves no "open" entry of its own.
        ASSERT_EQ(host.calls.size(), 1);
        EXPECT_TRUE(host.calls[0].startsWith("message|Couldn't open the link|")) << host.calls[0].toStdString();
        EXPECT_TRUE(host.calls[0].contains("http://127.0.0.1:5/signup"));
    }
    {
        // The same host serves the second screen, so its refusal and its recorded calls are reset
        // first.
        host.refuseOpen = false;
        host.calls.clear();
        bc::sync::CompleteProfileScreen complete(services->store, *life);
        clickLink(&complete, "Terms of Service");
        clickLink(&complete, "Medical Disclaimer");
        EXPECT_EQ(host.calls, QStringList({"open|http://127.0.0.1:5/about#terms", "open|http://127.0.0.1:5/about#disclaimer"}));
        host.refuseOpen = true;
        EXPECT_NO_THROW(clickLink(&complete, "Terms of Service"));
    }
    bc::setConfigOverride(bc::cfg::productOrigin, origin);
    store::setDialogService(nullptr);
    bc::Host::setInstance(nullptr);
}

TEST_F(Auth, TheCompletionScreenChecksItsFieldsInOrderAndSavesTheJoinedName)
{
    // Puts the store by hand into the state of a user who is signed in but has no finished
    // profile; no sign-in runs in this test.
    services->store.set([](store::StoreState &s) {
        s.authUser = store::makeRec(store::AuthUser{kUser, "ana@b.c", "", ""});
        s.isAuthenticated = true;
        s.needsProfile = true;
        s.profileDraft = store::makeRec(store::ProfileDraft{"Ana Maria Lee", "", "", "", false});
    });
    // A separate account without a profile, so its writes come from this screen alone.
    bc::test::FakeCloudAccount written;
    store::LifecyclePorts lp = bc::test::testLifecyclePorts();
    lp.account = &written;
    // The actions were built on the old lifecycle, so they go before it is replaced.
    auth.reset();
    life = std::make_unique<store::AppLifecycle>(*services, lp);
    bc::sync::CompleteProfileScreen screen(services->store, *life);
    // The draft holds one name, "Ana Maria Lee", which the screen splits at the last space into
    // its two fields.
    EXPECT_EQ(named<QLineEdit>(&screen, "First name")->text(), "Ana Maria");
    EXPECT_EQ(named<QLineEdit>(&screen, "Last name")->text(), "Lee");
    auto *error = named<QLabel>(&screen, "Error");
    QPushButton *go = button(&screen, "Continue to Bramblecrest");
    go->click();
    EXPECT_EQ(error->text(), "Please select your role.");
    // With the role chosen, the next problem in order is the terms, although the disclaimer is
    // unticked too.
    named<QComboBox>(&screen, "Role")->setCurrentText("Fellow");
    go->click();
    EXPECT_EQ(error->text(), "You must agree to the Terms of Service.");
    grab(screen, "complete-profile");
    for (QCheckBox *box : screen.findChildren<QCheckBox *>())
        box->setChecked(true);
    go->click();
    QStringList updates;
    // Collects the name from each write, so the comparison below proves both that there was one
    // write and that the two name fields were joined again.
    for (const QJsonObject &fields : written.writes)
        updates << fields.value("name").toString();
    EXPECT_EQ(updates, QStringList{"Ana Maria Lee"});
    EXPECT_FALSE(services->state().needsProfile);
}

TEST_F(Auth, AProfileReadThatLandsLaterIsShownOnlyForItsOwnAccount)
{
    EXPECT_EQ(tryLogin("a@b.c"), "");
    EXPECT_FALSE(services->state().needsProfile);
    const QJsonObject complete{{"name", "Ana Lee"}, {"role", "Fellow"}, {"terms_agreed_at", "2026-01-01T00:00:00Z"},
                               {"disclaimer_agreed_at", "2026-01-01T00:00:00Z"}};
    // A copy, so removing the role leaves the complete profile intact for the later step.
    QJsonObject noRole = complete;
    noRole.remove("role");

    // The profile lacks a role, so it would ask for the form if the id were not compared with the
    // signed-in account.
    life->applyProfileRead(QStringLiteral("someone-else"), noRole);
    EXPECT_FALSE(services->state().needsProfile);

    // The same profile under the right id brings up the form, and the first-case step is not asked
    // for at the same time.
    life->applyProfileRead(kUser, noRole);
    EXPECT_TRUE(services->state().needsProfile);
    EXPECT_FALSE(services->state().needsFirstCase);

    QJsonObject renamed = complete;
    renamed.insert("name", "Ana Lee-Park");
    // A complete read takes the form away again and carries the new name into the signed-in user.
    life->applyProfileRead(kUser, renamed);
    EXPECT_FALSE(services->state().needsProfile);
    ASSERT_TRUE(services->state().authUser);
    EXPECT_EQ(services->state().authUser->name, "Ana Lee-Park");
    ASSERT_TRUE(services->state().profileDraft);
    // Both agreement times are in the profile, so the draft counts consent as given, and the
    // form's rules then need no ticked boxes.
    EXPECT_TRUE(services->state().profileDraft->consentOnFile);
}
