// Attacks on accounts and sessions against the real server: control characters in an address
// against the limiters, sessions that must end everywhere, one-time codes redeemed in parallel,
// conflicting body lengths, sign-up floods and odd addresses, and overly wide reads.
#include "cloudServerTools.h"
#include "cloudTestHelpers.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <memory>
#include <vector>

namespace {

// Storage path prefix; `uploadAt` appends an object key that starts with the account's id.
const QString kMedia = QStringLiteral("/storage/v1/object/bramblecrest-media/");

// Missing fields or a body that is no JSON object come out as an empty string, so a comparison
// fails with a readable message instead of stopping the test.
std::string authErrorCode(const HttpResult &r) { return r.json().toObject().value("error_code").toString().toStdString(); }

// Twelve hex digits of a fresh UUID keep each address new, so neither an existing account nor a
// limiter count from an earlier test can change the answer.
QString uniqueEmail(const QString &prefix)
{
    return prefix + "-" + QUuid::createUuid().toString(QUuid::Id128).left(12) + "@example.test";
}

// Sends JSON with no access token. A non-empty `client` goes out as the forwarded address, which
// lets one test process pose as many clients; the tests that use it start their server with
// `--trust-forwarded-for`.
HttpResult authPost(const CloudServerProcess &s, const QString &path, const QJsonObject &body, const QByteArray &client = {})
{
    HeaderList extra;
    if (!client.isEmpty()) extra.append({"X-Forwarded-For", client});
    return serverCall(s, "POST", path, toJson(body), {}, extra);
}

HttpResult passwordSignInAt(const CloudServerProcess &s, const QString &email, const QString &password, const QByteArray &client = {})
{
    return authPost(s, "/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}}, client);
}

// The password is fixed, so tests that sign in afterwards repeat "secret123".
HttpResult signUp(const CloudServerProcess &s, const QString &email, const QByteArray &client = {})
{
    return authPost(s, "/auth/v1/signup", {{"email", email}, {"password", "secret123"}}, client);
}

HttpResult refreshAt(const CloudServerProcess &s, const QString &token)
{
    return authPost(s, "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
}

// A REST write, a stored object and a realtime join: the three doors an access token opens.
int restWrite(const CloudServerProcess &s, const TestAccount &a, const QString &token)
{
    // A random id makes each call insert a new row, so repeated writes for one account don't clash
    // and a refusal points to the token.
    const QString id = QUuid::createUuid().toString(QUuid::Id128).left(10);
    return serverCall(s, "POST", "/rest/v1/sync_procedures", toJson(QJsonObject{{"user_id", a.id}, {"id", id}, {"name", "x"}}), token).status;
}

int uploadAt(const CloudServerProcess &s, const TestAccount &a, const QString &token)
{
    // The key holds the current milliseconds followed by "000", so two uploads for one account
    // within the same millisecond would share a key. The tests put other requests between their
    // uploads.
    const QString key = a.id + "/p1/procedure/" + QString::number(QDateTime::currentMSecsSinceEpoch()) + "000_photo.png";
    return serverCall(s, "POST", kMedia + key, "png-bytes", token, {{"Content-Type", "image/png"}}).status;
}

// The account and the token are separate parameters so that an ended session's token can be tried
// on the account's own channel. Gives the `status` of the join reply, "ok" or "error" in these
// tests, and an empty string if the reply has none.
std::string joinStatus(RealtimeTestClient &rt, const TestAccount &a, const QString &token)
{
    const QJsonObject payload{
        {"config", QJsonObject{{"postgres_changes", QJsonArray{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", "sync_procedures"},
                                                                            {"filter", "user_id=eq." + a.id}}}}}},
        {"access_token", token}};
    return rt.join("realtime:brcr-sync-" + a.id, payload).value("payload").toObject().value("status").toString().toStdString();
}

// Sends each request on its own connection at once and answers the status of every answer (0 for none).
QList<int> sendTogether(const CloudServerProcess &s, const QList<QByteArray> &requests)
{
    // A QTcpSocket can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QTcpSocket>> socks;
    // All connections are made before anything is written. Connecting and writing in one loop
    // would space the requests out by a handshake each, and they would hardly overlap on the
    // server.
    for (qsizetype i = 0; i < requests.size(); ++i) {
        auto sock = std::make_unique<QTcpSocket>();
        sock->connectToHost(QHostAddress::LocalHost, quint16(QUrl(s.baseUrl()).port()));
        EXPECT_TRUE(sock->waitForConnected(3000));
        socks.push_back(std::move(sock));
    }
    for (size_t i = 0; i < socks.size(); ++i) {
        socks[i]->write(requests[qsizetype(i)]);
        // Pushes the bytes out now instead of leaving them in Qt's write buffer until the event
        // loop runs.
        socks[i]->flush();
    }
    // One buffer per socket, at the same index as its request, since an answer may arrive in
    // several pieces.
    QList<QByteArray> got(requests.size());
    waitUntil([&] {
        bool all = true;
        for (size_t i = 0; i < socks.size(); ++i) {
            // Reading comes before the check so that each socket is drained on every pass, even
            // when an earlier one is still waiting. The blank line after the headers is enough to
            // stop, because only the status is used.
            got[qsizetype(i)] += socks[i]->readAll();
            all = all && got[qsizetype(i)].contains("\r\n\r\n");
        }
        return all;
    }, 20000);
    QList<int> statuses;
    // "HTTP/1.1 " is nine characters long, so the three digits of "HTTP/1.1 200 OK" start at
    // offset 9.
    for (const QByteArray &r : got) statuses.append(r.startsWith("HTTP/1.1 ") ? r.mid(9, 3).toInt() : 0);
    return statuses;
}

// `head` must hold the request line and the length headers, each ended by CRLF. No length is
// worked out here, which lets a caller send lengths that contradict the body or each other.
QByteArray rawRequest(const CloudServerProcess &s, const QByteArray &head, const QByteArray &body)
{
    return head + "Host: x\r\napikey: " + s.anonKey() + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

// The well-formed counterpart: the length is counted in bytes from the body actually sent.
QByteArray rawJsonPost(const CloudServerProcess &s, const QByteArray &path, const QByteArray &body)
{
    return rawRequest(s, "POST " + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n", body);
}

// A PKCE sign-in through the test provider up to the code the program would redeem.
QString pkceCode(CloudFixture &f, const QByteArray &verifier, const QString &email)
{
    // The S256 challenge is the SHA-256 of the verifier in unpadded base64url: 32 bytes become 43
    // characters. The server can only match the verifier sent later if both sides encode it this
    // way.
    const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QUrlQuery q;
    q.addQueryItem("provider", "google");
    q.addQueryItem("redirect_to", f.baseUrl() + "/auth-callback");
    q.addQueryItem("code_challenge", QString::fromLatin1(challenge));
    q.addQueryItem("code_challenge_method", "s256");
    const HttpResult page = httpRequest("GET", QUrl(f.baseUrl() + "/auth/v1/authorize?" + q.toString(QUrl::FullyEncoded)));
    // The provider page carries the pending sign-in's state in a hidden form field. The searched
    // text is 20 characters long, so the value begins at `at + 20`, and 36 characters is the
    // length of a UUID with hyphens.
    const int at = int(page.body.indexOf("name=\"state\" value=\""));
    EXPECT_GE(at, 0) << page.body.toStdString();
    QUrlQuery form;
    form.addQueryItem("state", QString::fromUtf8(page.body.mid(at + 20, 36)));
    form.addQueryItem("email", email);
    const HttpResult back = httpRequest("POST", QUrl(f.baseUrl() + "/auth/v1/callback"), form.toString(QUrl::FullyEncoded).toUtf8(),
                                        {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The redirect itself is needed, not the page it leads to, because the code is in the query of
    // its Location header. Without one the result is empty, so callers check for that.
    EXPECT_EQ(back.status, 302) << back.body.toStdString();
    return QUrlQuery(QUrl(QString::fromUtf8(back.header("Location")))).queryItemValue("code");
}

} // namespace

TEST(CloudAuthAbuse, ControlCharactersInAnAddressAreRefusedBeforeAnyLimiterOrQuery)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // A server of its own gives this test fresh limiter counts and lets it choose the client
    // address.
    auto srv = startServer({"--trust-forwarded-for"});
    ASSERT_TRUE(srv);
    const TestAccount victim = f.createAccount("victim");
    const QByteArray attacker = "203.0.113.21";
    // A string of one NUL character, not an empty string; joining it to others keeps it.
    const QString nul(QChar(0));

    // Guesses on the address with a NUL and a fresh tail each: refused outright, never counted apart.
    for (int i = 0; i < 12; ++i) {
        // Twelve tries are more than the ten that lock the address below. If they counted against
        // the plain address, the ten plain guesses would already meet 429. The error code is
        // checked too, because a wrong password also answers 400.
        const HttpResult r = passwordSignInAt(*srv, victim.email + nul + QString::number(i), "guess", attacker);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(authErrorCode(r), "validation_failed") << r.body.toStdString();
    }
    // Once the plain address is locked for this client, no spelling of it gets through.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(passwordSignInAt(*srv, victim.email, "guess", attacker).status, 400);
    // The right password is sent, so only the lock-out can explain the refusal.
    EXPECT_EQ(passwordSignInAt(*srv, victim.email, victim.password, attacker).status, 429);
    EXPECT_EQ(passwordSignInAt(*srv, victim.email + nul + "x", victim.password, attacker).status, 400) << "a NUL slipped past the lock-out";
    // Blanks and capitals must lead to the same limiter entry as the plain spelling, hence 429 and
    // not a successful sign-in.
    EXPECT_EQ(passwordSignInAt(*srv, "  " + victim.email.toUpper() + " ", victim.password, attacker).status, 429);

    // Reset requests with NUL tails send nothing; the plain one sends the one mail.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(authPost(*srv, "/auth/v1/recover", {{"email", victim.email + nul + QString::number(i)}}).status, 400);
    // Success here shows that the ten refused requests did not use up the address's allowance; the
    // upper-case repeat then meets the limit this one set.
    EXPECT_EQ(authPost(*srv, "/auth/v1/recover", {{"email", victim.email}}).status, 200);
    EXPECT_EQ(authPost(*srv, "/auth/v1/recover", {{"email", victim.email.toUpper()}}).status, 429);
    EXPECT_EQ(mailsTo(*srv, victim.email).size(), 1);

    // Every control or invisible format character is refused on every path that takes an address.
    for (const QChar c : {QChar(0x01), QChar(0x0a), QChar(0x7f), QChar(0x85), QChar(0x200b), QChar(0x202e)}) {
        // The character sits inside the address, after "ctl", so trimming blanks from the ends
        // cannot remove a line feed or U+0085 and hide the case.
        const QString email = "ctl" + QString(c) + uniqueEmail("x");
        const HttpResult results[] = {signUp(f.server(), email), passwordSignInAt(f.server(), email, "secret123"),
                                      authPost(f.server(), "/auth/v1/recover", {{"email", email}}),
                                      authPost(f.server(), "/auth/v1/resend", {{"type", "signup"}, {"email", email}})};
        for (const HttpResult &r : results) {
            // The code point is printed in hex because the character itself would not show in the
            // message.
            EXPECT_EQ(r.status, 400) << "U+" << QString::number(c.unicode(), 16).toStdString() << " " << r.body.toStdString();
            EXPECT_EQ(authErrorCode(r), "validation_failed");
        }
    }
}

TEST(CloudAuthAbuse, AddressesAreOneTextWhateverTheirCaseBlanksOrComposition)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // "é" as one code point at sign-up, as e and a combining accent at sign-in.
    const QString tail = QUuid::createUuid().toString(QUuid::Id128).left(10);
    const QString composed = QString("Ren") + QChar(0xe9) + "-" + tail + "@Example.TEST";
    const QString decomposed = QString("ren") + QChar('e') + QChar(0x301) + "-" + tail + "@example.test";
    const HttpResult up = signUp(f.server(), "  " + composed + " ");
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    // The account keeps the trimmed, lower-case, composed form. U+0065 followed by U+0301 composes
    // to U+00E9, which is why the decomposed spelling below reaches the same account.
    EXPECT_EQ(up.json().toObject().value("user").toObject().value("email").toString(), composed.toLower());
    EXPECT_EQ(passwordSignInAt(f.server(), decomposed, "secret123").status, 200);
    EXPECT_EQ(signUp(f.server(), decomposed).status, 422) << "the same address signed up twice";
}

TEST(CloudAuthAbuse, SignUpsAreLimitedPerClientAndPerAddressAndOddAddressesAreRefused)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--trust-forwarded-for", "--signup-client-limit", "5"});
    ASSERT_TRUE(srv);
    // Each sign-up uses a new address, so only the per-client limit of five can stop the sixth.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signUp(*srv, uniqueEmail("flood"), "198.51.100.7").status, 200) << i;
    const HttpResult flooded = signUp(*srv, uniqueEmail("flood"), "198.51.100.7");
    EXPECT_EQ(flooded.status, 429);
    EXPECT_EQ(authErrorCode(flooded), "over_request_rate_limit");
    EXPECT_EQ(signUp(*srv, uniqueEmail("neighbour"), "198.51.100.8").status, 200) << "another client was refused";

    // One address tried from many clients: the first makes the account, later ones are capped.
    const QString target = uniqueEmail("target");
    EXPECT_EQ(signUp(*srv, target, "192.0.2.1").status, 200);
    // Four repeats answer 422 because the account exists. With the first sign-up that makes five
    // attempts on the address, and the sixth gets 429. Each comes from a different client, so the
    // per-client limit plays no part.
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(signUp(*srv, target, "192.0.2." + QByteArray::number(i)).status, 422);
    EXPECT_EQ(signUp(*srv, target, "192.0.2.6").status, 429);

    // Each entry breaks the address form in its own way: a domain without a dot, empty labels, a
    // label starting with a hyphen, a blank, two @ signs, a missing half, a numeric host or an
    // underscore in the domain.
    for (const QString &odd : {QString("a@b"), QString("x@x.test."), QString("x@.test"), QString("x..y@x.test"), QString(".x@x.test"),
                               QString("x@x..test"), QString("x@-x.test"), QString("x y@x.test"), QString("x@x.test@y.test"),
                               QString("@x.test"), QString("x@"), QString("x@1.2.3.4"), QString("x@x_y.test")}) {
        // These go to the shared server: thirteen tries from one client could run into the limit
        // of five on `srv` and answer 429 instead of 400.
        const HttpResult r = signUp(cloud().server(), odd);
        EXPECT_EQ(r.status, 400) << odd.toStdString() << " " << r.body.toStdString();
        EXPECT_EQ(authErrorCode(r), "validation_failed") << odd.toStdString();
    }
}

TEST(CloudAuthAbuse, APasswordChangeEndsEveryOtherSessionInRestStorageAndRealtime)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("pw-change");
    // A second sign-in gives the account two sessions. The one from `createAccount` changes the
    // password, and this one must end.
    const HttpResult second = passwordSignInAt(f.server(), a.email, a.password);
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    const QString otherAccess = second.json().toObject().value("access_token").toString();
    const QString otherRefresh = second.json().toObject().value("refresh_token").toString();
    RealtimeTestClient joined;
    ASSERT_TRUE(joined.open(f.baseUrl(), f.anonKey()));
    // The join and the write succeed before the change, so the later refusals can only come from
    // the session having ended.
    ASSERT_EQ(joinStatus(joined, a, otherAccess), "ok");
    ASSERT_EQ(restWrite(f.server(), a, otherAccess), 201);

    const HttpResult changed = f.call("PUT", "/auth/v1/user", toJson(QJsonObject{{"password", "a-new-password"}}), a.accessToken);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();

    EXPECT_EQ(refreshAt(f.server(), otherRefresh).status, 400);
    EXPECT_EQ(restWrite(f.server(), a, otherAccess), 401);
    const int stored = uploadAt(f.server(), a, otherAccess);
    // Any 4xx counts as a refusal here; a 5xx would mean the server failed rather than said no.
    EXPECT_TRUE(stored >= 400 && stored < 500) << stored;
    // The close arrives on its own some time after the change, so the test waits up to ten seconds
    // for it.
    const QJsonObject closed = joined.waitFor([](const QJsonObject &fr) { return fr.value("event").toString() == "phx_close"; }, 10000);
    EXPECT_FALSE(closed.isEmpty()) << "the other session's channel stayed open";
    // A new connection shows that the token itself is refused, apart from the channel that was
    // just closed.
    RealtimeTestClient again;
    ASSERT_TRUE(again.open(f.baseUrl(), f.anonKey()));
    EXPECT_EQ(joinStatus(again, a, otherAccess), "error");

    // The session that changed the password goes on.
    EXPECT_EQ(restWrite(f.server(), a, a.accessToken), 201);
    EXPECT_EQ(uploadAt(f.server(), a, a.accessToken), 200);
    // Refreshing comes last because it rotates the token, and the checks above need the session as
    // it was.
    EXPECT_EQ(refreshAt(f.server(), a.refreshToken).status, 200);
}

TEST(CloudAuthAbuse, AGlobalLogoutEndsTheAccessTokenHereAndOnAnotherServer)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    auto other = startServer({});
    ASSERT_TRUE(other);
    const TestAccount a = f.createAccount("logout-global");
    // The second server accepts the token once before the logout, so the 401 it is polled for at
    // the end must come from the logout. Each poll is a real write with a new id, so those made
    // before the news arrives simply add rows.
    ASSERT_EQ(restWrite(*other, a, a.accessToken), 201);

    ASSERT_EQ(f.call("POST", "/auth/v1/logout?scope=global", {}, a.accessToken).status, 204);
    EXPECT_EQ(restWrite(f.server(), a, a.accessToken), 401);
    const int stored = uploadAt(f.server(), a, a.accessToken);
    EXPECT_TRUE(stored >= 400 && stored < 500) << stored;
    RealtimeTestClient rt;
    ASSERT_TRUE(rt.open(f.baseUrl(), f.anonKey()));
    EXPECT_EQ(joinStatus(rt, a, a.accessToken), "error");
    // The other server learns of the end from the database.
    EXPECT_TRUE(waitUntil([&] { return restWrite(*other, a, a.accessToken) == 401; }, 15000));
}

TEST(CloudAuthAbuse, OneTimeCodesAndRefreshTokensRedeemedInParallelGiveOneSession)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // Nine characters plus 48 make 57, within the 43 to 128 that PKCE allows for a verifier.
    const QByteArray verifier = "verifier-" + QByteArray(48, 'p');
    const QString code = pkceCode(f, verifier, uniqueEmail("pkce-race"));
    ASSERT_FALSE(code.isEmpty());
    const QByteArray exchange = toJson(QJsonObject{{"auth_code", code}, {"code_verifier", QString::fromLatin1(verifier)}});
    // Eight identical requests race for one code. One 200 and seven 404 add up to eight, which
    // also proves that none went unanswered, since those would count as 0.
    const QList<int> pkce = sendTogether(f.server(), QList<QByteArray>(8, rawJsonPost(f.server(), "/auth/v1/token?grant_type=pkce", exchange)));
    EXPECT_EQ(pkce.count(200), 1) << "sessions given for one code";
    EXPECT_EQ(pkce.count(404), 7);

    // A wrong verifier does not use the code up.
    const QString second = pkceCode(f, verifier, uniqueEmail("pkce-verifier"));
    auto redeem = [&](const QByteArray &v) {
        return f.call("POST", "/auth/v1/token?grant_type=pkce", toJson(QJsonObject{{"auth_code", second}, {"code_verifier", QString::fromLatin1(v)}}));
    };
    // The wrong verifier has to go first: the success after it is what shows that the code
    // survived the failed try.
    EXPECT_EQ(authErrorCode(redeem(verifier + "x")), "bad_code_verifier");
    EXPECT_EQ(redeem(verifier).status, 200);

    const TestAccount a = f.createAccount("refresh-race");
    const QByteArray body = toJson(QJsonObject{{"refresh_token", a.refreshToken}});
    const QList<int> rotated = sendTogether(f.server(), QList<QByteArray>(8, rawJsonPost(f.server(), "/auth/v1/token?grant_type=refresh_token", body)));
    // At most one success is required, and the statuses of the other requests are left open.
    EXPECT_LE(rotated.count(200), 1) << "one refresh token rotated more than once";
}

TEST(CloudAuthAbuse, ConflictingBodyLengthsAreRefusedAndTheConnectionClosed)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The logout path answers 401 to the anon key, so a request whose framing is accepted is told
    // apart from one refused for its framing.
    struct Case {
        // Raw header lines, each with its own CRLF, placed before the shared headers. The body is
        // always the two bytes "{}", so a length of 2 is true, and repeating the same value is
        // accepted as one length.
        const char *lengths;
        int status;
    } cases[] = {
        {"Content-Length: 2\r\nContent-Length: 40\r\n", 400},
        {"Content-Length: 40\r\nContent-Length: 2\r\n", 400},
        {"Content-Length: 2, 40\r\n", 400},
        {"Content-Length: +2\r\n", 400},
        {"Content-Length: 0x2\r\n", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400},
        {"Content-Length: 2, 2\r\n", 401},
        {"Content-Length: 2\r\nContent-Length: 2\r\n", 401},
        {"Content-Length: 2\r\n", 401},
    };
    for (const Case &c : cases) {
        // Each case needs a new connection, because a refused one is closed by the server.
        QTcpSocket sock;
        sock.connectToHost(QHostAddress::LocalHost, quint16(QUrl(f.baseUrl()).port()));
        ASSERT_TRUE(sock.waitForConnected(3000));
        sock.write(rawRequest(f.server(), "POST /auth/v1/logout HTTP/1.1\r\n" + QByteArray(c.lengths), "{}"));
        QByteArray got;
        waitUntil([&] {
            got += sock.readAll();
            // For a 400 the wait goes on until the server has hung up, since leftover bytes could
            // otherwise be read as a next request. An accepted request may leave the connection
            // open, so its headers are enough.
            return got.contains("\r\n\r\n") && (c.status != 400 || sock.state() == QAbstractSocket::UnconnectedState);
        }, 5000);
        EXPECT_TRUE(got.startsWith("HTTP/1.1 " + QByteArray::number(c.status))) << c.lengths << got.toStdString();
        if (c.status == 400) {
            EXPECT_EQ(sock.state(), QAbstractSocket::UnconnectedState) << c.lengths;
        }
    }
}

TEST(CloudAuthAbuse, AReadOfThousandsOfColumnsIsTheCallersError)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("wide");
    QStringList columns;
    // A real column is repeated, so the refusal is about the number of columns and not an unknown
    // name. The joined list is 2000 names of two characters and 1999 commas, 5999 characters.
    for (int i = 0; i < 2000; ++i) columns.append("id");
    const HttpResult wide = f.call("GET", "/rest/v1/sync_procedures?select=" + columns.join(','), {}, a.accessToken);
    EXPECT_EQ(wide.status, 400) << wide.body.left(300).toStdString();
    EXPECT_EQ(errorCode(wide).toStdString(), "PGRST100");
    // The same list on the write path. The row itself is valid and belongs to the caller, which
    // leaves the `columns` parameter as the reason for the 400.
    const HttpResult inserted = f.call("POST", "/rest/v1/sync_procedures?columns=" + columns.join(','),
                                       toJson(QJsonObject{{"user_id", a.id}, {"id", "w1"}}), a.accessToken);
    EXPECT_EQ(inserted.status, 400);
}
