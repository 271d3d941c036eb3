// Accounts and sessions against the real server: password sign-in, refresh rotation and reuse,
// expired tokens, logout, confirmation and recovery mail, and the PKCE sign-in path.
#include "cloudTestHelpers.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <algorithm>
#include <QUrlQuery>

namespace {

// Posts the credentials as JSON and hands back the raw result, refusals included, so callers check
// the status themselves.
HttpResult passwordSignIn(CloudFixture &f, const QString &email, const QString &password)
{
    return f.call("POST", "/auth/v1/token?grant_type=password", toJson(QJsonObject{{"email", email}, {"password", password}}));
}

HttpResult refresh(CloudFixture &f, const QString &token)
{
    return f.call("POST", "/auth/v1/token?grant_type=refresh_token", toJson(QJsonObject{{"refresh_token", token}}));
}

// Reads the error_code member that the sign-in refusals here carry. A body that is not a JSON
// object gives an empty string, so a comparison simply fails. The /rest/v1 refusal further down is
// read with errorCode instead.
QString errorCodeOf(const HttpResult &r) { return r.json().toObject().value("error_code").toString(); }

} // namespace

TEST(CloudAuth, PasswordSignInAndItsRefusals)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("signin", QJsonObject{{"full_name", "Ann Surgeon"}});
    ASSERT_FALSE(a.accessToken.isEmpty());

    // The address goes in upper case, so a 200 shows that sign-in ignores the case of the email.
    const HttpResult ok = passwordSignIn(f, a.email.toUpper(), a.password);
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    const QJsonObject s = ok.json().toObject();
    EXPECT_EQ(s.value("token_type").toString(), "bearer");
    EXPECT_EQ(s.value("user").toObject().value("id").toString(), a.id);
    EXPECT_EQ(s.value("user").toObject().value("user_metadata").toObject().value("full_name").toString(), "Ann Surgeon");
    // expires_at is a point in time in seconds since the epoch, not a duration, hence the
    // comparison with the clock.
    EXPECT_GT(s.value("expires_at").toInteger(), QDateTime::currentSecsSinceEpoch());

    // A wrong password, an address without an account and an empty password. The loop expects the
    // same status, code and message for the three, so a caller cannot tell from the answer whether
    // an address has an account.
    struct Case {
        QString email, password;
    } bad[] = {{a.email, "wrong-password"}, {"nobody@example.test", a.password}, {a.email, ""}};
    for (const Case &c : bad) {
        const HttpResult r = passwordSignIn(f, c.email, c.password);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(errorCodeOf(r), "invalid_credentials");
        EXPECT_EQ(r.json().toObject().value("msg").toString(), "Invalid login credentials");
    }

    // A duplicate sign-up and a request without the public key are refused.
    EXPECT_EQ(f.call("POST", "/auth/v1/signup", toJson(QJsonObject{{"email", a.email}, {"password", "another1"}})).status, 422);
    // Goes through httpRequest directly with no apikey header. The email and password are the
    // right ones, so the 401 comes from the missing key and not from the credentials.
    EXPECT_EQ(httpRequest("POST", QUrl(f.baseUrl() + "/auth/v1/token?grant_type=password"),
                          toJson(QJsonObject{{"email", a.email}, {"password", a.password}}), {{"Content-Type", "application/json"}})
                  .status,
              401);
}

TEST(CloudAuth, RefreshRotatesAndAReusedTokenEndsTheSession)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("refresh");

    const HttpResult first = refresh(f, a.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    const QString next = first.json().toObject().value("refresh_token").toString();
    ASSERT_FALSE(next.isEmpty());
    // Rotation has to hand out a new token. If the same one came back, the reuse step below would
    // be an ordinary refresh.
    EXPECT_NE(next, a.refreshToken);
    const QString access = first.json().toObject().value("access_token").toString();
    // Shows that the new access token works before the reuse, which gives the 403 further down
    // something to differ from.
    EXPECT_EQ(f.call("GET", "/auth/v1/user", {}, access).status, 200);

    // The old token again: refused, and the whole session with it (the rotated token too).
    const HttpResult reuse = refresh(f, a.refreshToken);
    EXPECT_EQ(reuse.status, 400);
    EXPECT_TRUE(reuse.json().toObject().value("msg").toString().startsWith("Invalid Refresh Token")) << reuse.body.toStdString();
    // This token has not been spent before, so its refusal shows that the reuse ended the session
    // and not just the old token. The order matters: refreshing with it before the reuse would
    // have spent it.
    EXPECT_EQ(refresh(f, next).status, 400);
    // The access token answered 200 a moment ago. The 403 shows that the user endpoint looks at
    // the session behind a token and not just at its signature and expiry.
    EXPECT_EQ(f.call("GET", "/auth/v1/user", {}, access).status, 403);
    EXPECT_EQ(refresh(f, "never-issued").status, 400);
}

TEST(CloudAuth, ExpiredForgedAndLoggedOutTokens)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("tokens");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Issued two hours ago and expired one hour ago, so the token had a lifetime of 3600 seconds
    // and is well past its end even if the clocks differ by a little.
    const QJsonObject claims{{"sub", a.id}, {"role", "authenticated"}, {"aud", "authenticated"}, {"iat", now - 7200}, {"exp", now - 3600}};
    // Signed with the server's real secret, which leaves the expiry as the reason for refusal.
    const QString expired = QString::fromLatin1(mintJwt(f.jwtSecret(), claims));
    QJsonObject live = claims;
    // insert replaces the old exp, so the forged token is still in date and the wrong signing key
    // is what must get it refused.
    live.insert("exp", now + 3600);
    const QString forged = QString::fromLatin1(mintJwt("not-the-secret-at-all", live));

    for (const QString &token : {expired, forged}) {
        const HttpResult r = f.call("GET", "/rest/v1/sync_procedures?select=id", {}, token);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(errorCode(r), "PGRST301");
        EXPECT_TRUE(r.json().toObject().value("message").toString().contains("JWT")) << r.body.toStdString();
    }
    // An expired token gives 401 here, while the token of a session that was logged out gives 403
    // below. Keep the two statuses apart when changing the endpoint.
    EXPECT_EQ(f.call("GET", "/auth/v1/user", {}, expired).status, 401);

    // The 200 before the logout proves the token was good, so the 403 after it is the effect of
    // the logout. The refresh token has to stop working too, or the session could be revived.
    EXPECT_EQ(f.call("GET", "/auth/v1/user", {}, a.accessToken).status, 200);
    EXPECT_EQ(f.call("POST", "/auth/v1/logout?scope=local", {}, a.accessToken).status, 204);
    EXPECT_EQ(f.call("GET", "/auth/v1/user", {}, a.accessToken).status, 403);
    EXPECT_EQ(refresh(f, a.refreshToken).status, 400);
}

TEST(CloudAuth, ConfirmationResendAndRecoveryMail)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // A second server on the same database, started with autoconfirm off so that a sign-up has to
    // wait for its mail.
    CloudServerProcess strict;
    QString err;
    CloudOptions opts;
    opts.autoconfirm = false;
    ASSERT_TRUE(strict.start(f.dbUrl(), opts, &err)) << err.toStdString();
    // Calls the strict server with that server's own public key. It sends no Authorization header,
    // so the password change below builds its request by hand.
    auto call = [&](const QByteArray &method, const QString &path, const QJsonObject &body) {
        return httpRequest(method, QUrl(strict.baseUrl() + path), toJson(body),
                           {{"apikey", strict.anonKey()}, {"Content-Type", "application/json"}});
    };
    // The time in milliseconds keeps the address different from run to run, since a sign-up for an
    // address that already has an account is refused with 422.
    const QString email = "confirm-" + QString::number(QDateTime::currentMSecsSinceEpoch()) + "@example.test";
    const HttpResult up = call("POST", "/auth/v1/signup", {{"email", email}, {"password", "secret123"}});
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    EXPECT_FALSE(up.json().toObject().contains("access_token"));

    const HttpResult early = call("POST", "/auth/v1/token?grant_type=password", {{"email", email}, {"password", "secret123"}});
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(errorCodeOf(early), "email_not_confirmed");

    EXPECT_EQ(call("POST", "/auth/v1/resend", {{"type", "signup"}, {"email", email}}).status, 200);
    QList<QJsonObject> mails = mailsTo(strict, email);
    // One mail from the sign-up and one from the resend. The assertion also guards the indexing
    // below, which relies on the older mail coming first.
    ASSERT_EQ(mails.size(), 2);
    // The resent link replaces the first one.
    const HttpResult stale = httpRequest("GET", QUrl(mails[0].value("link").toString()));
    // A stale link and a good one both answer 303. The outcome is in the Location header, so the
    // status alone proves nothing.
    EXPECT_EQ(stale.status, 303);
    EXPECT_TRUE(stale.header("Location").contains("error_code=otp_expired"));
    const HttpResult confirmed = httpRequest("GET", QUrl(mails[1].value("link").toString()));
    ASSERT_EQ(confirmed.status, 303);
    EXPECT_TRUE(confirmed.header("Location").contains("access_token=")) << confirmed.header("Location").toStdString();
    EXPECT_TRUE(confirmed.header("Location").startsWith(strict.baseUrl().toUtf8()));
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", {{"email", email}, {"password", "secret123"}}).status, 200);

    // Recovery answers the same for unknown addresses, and mails only real ones.
    EXPECT_EQ(call("POST", "/auth/v1/recover?redirect_to=https%3A%2F%2Fevil.example%2Fsteal", {{"email", email}}).status, 200);
    EXPECT_EQ(call("POST", "/auth/v1/recover", {{"email", "nobody@example.test"}}).status, 200);
    EXPECT_TRUE(mailsTo(strict, "nobody@example.test").isEmpty());
    mails = mailsTo(strict, email);
    // Sign-up, resend and recovery make three, so the recovery mail is at index 2.
    ASSERT_EQ(mails.size(), 3);
    EXPECT_EQ(mails[2].value("kind").toString(), "recovery");
    const HttpResult rec = httpRequest("GET", QUrl(mails[2].value("link").toString()));
    ASSERT_EQ(rec.status, 303);
    // An unlisted redirect falls back to the site address.
    EXPECT_FALSE(rec.header("Location").contains("evil.example")) << rec.header("Location").toStdString();
    EXPECT_TRUE(rec.header("Location").contains("type=recovery"));

    // The recovery session sets a new password (as the reset page does); the old one stops working.
    const QUrlQuery fragment(QUrl(QString::fromUtf8(rec.header("Location"))).fragment());
    const QByteArray recoveryToken = fragment.queryItemValue("access_token").toUtf8();
    const HttpResult changed = httpRequest("PUT", QUrl(strict.baseUrl() + "/auth/v1/user"),
                                           toJson(QJsonObject{{"password", "brand-new-pw"}, {"data", QJsonObject{{"pending_share", "abc"}}}}),
                                           {{"apikey", strict.anonKey()}, {"Authorization", "Bearer " + recoveryToken},
                                            {"Content-Type", "application/json"}});
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    // What is sent under data comes back under user_metadata, in the same request that changes the
    // password.
    EXPECT_EQ(changed.json().toObject().value("user_metadata").toObject().value("pending_share").toString(), "abc");
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", {{"email", email}, {"password", "secret123"}}).status, 400);
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", {{"email", email}, {"password", "brand-new-pw"}}).status, 200);
    // A used recovery link does not work twice.
    EXPECT_TRUE(httpRequest("GET", QUrl(mails[2].value("link").toString())).header("Location").contains("otp_expired"));
}

TEST(CloudAuth, PkceSignInThroughTheTestProvider)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const QByteArray verifier = "verifier-" + QByteArray(48, 'v');
    // The challenge is the SHA-256 of the verifier in URL-safe base64 without padding: 32 bytes
    // become 43 characters. Standard base64 or a trailing = would not match what the server works
    // out from the verifier.
    const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const QString callbackPage = f.baseUrl() + "/auth-callback";
    // Opens the authorize page as a browser would and takes the state out of its form. The checks
    // inside are EXPECT because ASSERT returns without a value, which a lambda returning a string
    // cannot do.
    auto startFlow = [&](const QByteArray &method) {
        QUrlQuery q;
        q.addQueryItem("provider", "google");
        q.addQueryItem("redirect_to", callbackPage);
        q.addQueryItem("code_challenge", QString::fromLatin1(challenge));
        q.addQueryItem("code_challenge_method", QString::fromLatin1(method));
        const HttpResult page = httpRequest("GET", QUrl(f.baseUrl() + "/auth/v1/authorize?" + q.toString(QUrl::FullyEncoded)));
        EXPECT_EQ(page.status, 200);
        const int at = page.body.indexOf("name=\"state\" value=\"");
        EXPECT_GE(at, 0) << page.body.toStdString();
        // The marker searched for is 20 characters long, so at + 20 is the first character of the
        // value. The next 36 are taken as the state; a state of another length would be cut short
        // or run on into the markup.
        return QString::fromUtf8(page.body.mid(at + 20, 36));
    };
    const QString email = "oauth-" + QString::number(QDateTime::currentMSecsSinceEpoch()) + "@example.test";
    // Plays the provider's form being sent. The email is the same for both flows, which is what
    // lets the second one find the account the first one made.
    auto submit = [&](const QString &state) {
        QUrlQuery form;
        form.addQueryItem("state", state);
        form.addQueryItem("email", email);
        form.addQueryItem("name", "Olive Auth");
        return httpRequest("POST", QUrl(f.baseUrl() + "/auth/v1/callback"), form.toString(QUrl::FullyEncoded).toUtf8(),
                           {{"Content-Type", "application/x-www-form-urlencoded"}});
    };

    // Lower-case method name here, upper case in the second flow below.
    const HttpResult back = submit(startFlow("s256"));
    ASSERT_EQ(back.status, 302) << back.body.toStdString();
    const QUrl landing(QString::fromUtf8(back.header("Location")));
    EXPECT_TRUE(landing.toString().startsWith(callbackPage));
    const QString code = QUrlQuery(landing).queryItemValue("code");
    ASSERT_FALSE(code.isEmpty());
    // The website page hands the code to the desktop program.
    const HttpResult handoff = httpRequest("GET", landing);
    EXPECT_EQ(handoff.status, 302);
    EXPECT_EQ(handoff.header("Location"), "bramblecrest://auth/callback?code=" + code.toUtf8());

    auto exchange = [&](const QString &c, const QByteArray &v) {
        return f.call("POST", "/auth/v1/token?grant_type=pkce", toJson(QJsonObject{{"auth_code", c}, {"code_verifier", QString::fromLatin1(v)}}));
    };
    // The wrong verifier is tried first on purpose: the exchange after it uses the same code, so a
    // failed attempt must not use the code up.
    EXPECT_EQ(exchange(code, verifier + "x").status, 400);
    const HttpResult s = exchange(code, verifier);
    ASSERT_EQ(s.status, 200) << s.body.toStdString();
    EXPECT_EQ(s.json().toObject().value("user").toObject().value("email").toString(), email);
    EXPECT_EQ(exchange(code, verifier).status, 404);  // one use only

    // Upper-case method is accepted; the second flow signs the same account in again.
    const HttpResult again = submit(startFlow("S256"));
    ASSERT_EQ(again.status, 302);
    const HttpResult s2 = exchange(QUrlQuery(QUrl(QString::fromUtf8(again.header("Location")))).queryItemValue("code"), verifier);
    ASSERT_EQ(s2.status, 200);
    EXPECT_EQ(s2.json().toObject().value("user").toObject().value("id"), s.json().toObject().value("user").toObject().value("id"));
}

TEST(CloudAuth, AStrangersWrongPasswordsDoNotLockTheOwnerOut)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    CloudServerProcess proxied;
    QString err;
    // The server takes the client address from X-Forwarded-For, so one test process can pose as
    // several clients. It shares the database and keys with the fixture, whose account is used
    // below.
    ASSERT_TRUE(proxied.start(f.dbUrl(), f.sameKeys({"--trust-forwarded-for", "--signin-client-limit", "15"}), &err)) << err.toStdString();
    const TestAccount owner = f.createAccount("locked");
    auto signIn = [&](const QByteArray &client, const QString &email, const QString &password) {
        return serverCall(proxied, "POST", "/auth/v1/token?grant_type=password",
                          toJson(QJsonObject{{"email", email}, {"password", password}}), {}, {{"X-Forwarded-For", client}});
    };
    // Ten wrong guesses are still answered 400. The eleventh attempt from this client has the
    // right password and gets 429, so the limit is applied whatever the password is.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(signIn("203.0.113.9", owner.email, "guess").status, 400);
    const HttpResult stranger = signIn("203.0.113.9", owner.email, owner.password);
    EXPECT_EQ(stranger.status, 429);
    EXPECT_EQ(errorCodeOf(stranger), "over_request_rate_limit");
    // The same account and password from another client succeed, so the block belongs to the
    // client that guessed and not to the account.
    EXPECT_EQ(signIn("198.51.100.4", owner.email, owner.password).status, 200) << "the owner was locked out";

    // One client guessing across many addresses is capped as well.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn("203.0.113.9", QString("spray-%1@example.test").arg(i), "guess").status, 400);
    // Ten guesses at the owner plus five sprayed addresses reach the limit of 15, so the next
    // attempt is refused even for an address not tried before. The attempt already refused with
    // 429 is left out of this sum.
    EXPECT_EQ(signIn("203.0.113.9", "fresh@example.test", "guess").status, 429);
}

TEST(CloudAuth, AnUnknownAddressTakesAsLongToRefuseAsAWrongPassword)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("timing");
    // The two kinds alternate, so a burst of load on a busy machine slows both alike.
    QList<qint64> wrongTimes, unknownTimes;
    // Times the whole request in milliseconds. The 400 check makes sure a refusal on credentials
    // was measured and not, say, a rate limit answer.
    auto timeOne = [&](const QString &email, QList<qint64> &times) {
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(passwordSignIn(f, email, "not-the-password").status, 400);
        times.append(t.elapsed());
    };
    for (int i = 0; i < 5; ++i) {
        timeOne(a.email, wrongTimes);
        timeOne("no-such-" + a.email, unknownTimes);
    }
    // Takes the list by value, so sorting leaves the caller's order alone. With five samples it
    // returns index 2, which keeps one or two slow outliers from deciding the result.
    auto median = [](QList<qint64> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const qint64 wrong = median(wrongTimes);
    const qint64 unknown = median(unknownTimes);
    // The unknown address must take at least 40 percent as long as the wrong password, written
    // with whole numbers. If wrong is 100 ms, unknown passes from 40 ms up: 400 >= 400. A slower
    // unknown address passes too.
    EXPECT_GE(unknown * 10, wrong * 4) << "unknown " << unknown << " ms, wrong password " << wrong << " ms";
}

TEST(CloudAuth, ResetAndResendMailsAreRateLimitedPerAddress)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("mail-limit");
    const HttpResult first = f.call("POST", "/auth/v1/recover", toJson(QJsonObject{{"email", a.email}}));
    EXPECT_EQ(first.status, 200);
    const HttpResult again = f.call("POST", "/auth/v1/recover", toJson(QJsonObject{{"email", a.email}}));
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(errorCodeOf(again), "over_email_send_rate_limit");
    // One mail for two requests: the 429 also means that nothing was sent the second time.
    EXPECT_EQ(mailsTo(f.server(), a.email).size(), 1);
    // The same answer for an address without an account, so the limit reveals nothing.
    const QJsonObject resend{{"type", "signup"}, {"email", "nobody-" + a.email}};
    EXPECT_EQ(f.call("POST", "/auth/v1/resend", toJson(resend)).status, 200);
    EXPECT_EQ(f.call("POST", "/auth/v1/resend", toJson(resend)).status, 429);
}

TEST(CloudAuth, AFailedRefreshRotationChangesNothing)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("rotation");
    // Part of the account id goes into the name, so the triggers of different accounts do not
    // clash on the shared table.
    const QString trigger = "bc_test_refuse_" + a.id.left(8);
    // Makes the database refuse the new refresh token in the middle of a rotation. The WHEN clause
    // limits this to rows of this account, so others on the same database can still sign in. It
    // must come after createAccount, which needs to store a token of its own. runSql gives an
    // empty string on success.
    ASSERT_EQ(runSql(f.dbUrl(), "CREATE OR REPLACE FUNCTION public.bc_test_refuse() RETURNS trigger LANGUAGE plpgsql "
                                "AS $$ BEGIN RAISE EXCEPTION 'refused for the test'; END $$; "
                                "CREATE TRIGGER " + trigger + " BEFORE INSERT ON auth.refresh_tokens FOR EACH ROW "
                                "WHEN (NEW.user_id = '" + a.id + "'::uuid) EXECUTE FUNCTION public.bc_test_refuse()"),
              "");
    const QByteArray body = toJson(QJsonObject{{"refresh_token", a.refreshToken}});
    const HttpResult failed = f.call("POST", "/auth/v1/token?grant_type=refresh_token", body);
    // Dropped before the answer is examined, so a failed check cannot leave the trigger behind,
    // and the retry below needs it gone. The function stays, which is why it is made with CREATE
    // OR REPLACE.
    ASSERT_EQ(runSql(f.dbUrl(), "DROP TRIGGER " + trigger + " ON auth.refresh_tokens"), "");
    EXPECT_EQ(failed.status, 500) << failed.body.toStdString();
    EXPECT_FALSE(failed.json().toObject().contains("refresh_token"));
    // The old token was not revoked by the half-done rotation.
    const HttpResult retried = f.call("POST", "/auth/v1/token?grant_type=refresh_token", body);
    // Had the failed attempt marked the old token as used, this would count as reuse and be
    // answered 400.
    EXPECT_EQ(retried.status, 200) << retried.body.toStdString();
}
