// The cloud client against a loopback fixture: headers, table families, the query builder's
// quoting, error mapping and session refresh.
#include "sync/cloudClient.h"
#include "sync/cloudTables.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using bc::test::FixtureRequest;
using bc::test::FixtureResponse;
using bc::test::runTask;

namespace {

// Drives the cloud client's pure helpers and its request path without a real cloud. The plain TEST
// cases call free functions and the query builder directly. The TEST_F cases point the configured
// cloud URL at a loopback server, install a fake clock, choose the server's canned answer or
// handler, run one client task to its end and then inspect the recorded requests or the thrown
// error. An answer set on the server stays in force until it is replaced, so the order of
// setResponse, setHandler and the calls matters. The function below builds the session body that
// the sign-in and refresh cases serve, with expires_at in seconds.
QByteArray sessionJson(const QString &access, const QString &refresh, qint64 expiresAt)
{
    return QJsonDocument(QJsonObject{{"access_token", access},
                                     {"refresh_token", refresh},
                                     {"token_type", "bearer"},
                                     {"expires_in", 3600},
                                     {"expires_at", expiresAt},
                                     {"user", QJsonObject{{"id", "0b5c8e1a-0000-4000-8000-000000000001"}, {"email", "a@b.c"}}}})
        .toJson(QJsonDocument::Compact);
}

// The server is a member, so it is already listening when SetUp reads its URL. SetUp changes
// process-wide state, and TearDown has to undo it, because the installed clock pointer refers to a
// member that dies with the fixture.
class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setConfigOverride(cfg::cloudUrl, server.url().toString());
        bc::setClock(&clock);
    }
    void TearDown() override
    {
        bc::setClock(nullptr);
        clearConfigOverrides();
    }
    // Uses the same URL that SetUp put into the configuration, so the client and the configured
    // cloud agree on the origin.
    CloudClient client() { return CloudClient(server.url().toString(), "anon-key", {true, true, true}); }

    bc::test::FixtureHttpServer server;
    // The clock counts milliseconds, while sessions count seconds: 1'800'000'000'000 ms is the
    // second 1'800'000'000 that the header test adds 3600 to.
    bc::FakeClock clock{1'800'000'000'000};
};

} // namespace

TEST(CloudTables, FamiliesAndScope)
{
    // An empty workspace id selects the personal family and leaves the name as it is; a workspace
    // id swaps the sync_ prefix for ws_.
    EXPECT_EQ(cloudTableFor("sync_procedures", ""), "sync_procedures");
    EXPECT_EQ(cloudTableFor("sync_procedures", "w1"), "ws_procedures");
    // These two have no workspace counterpart, so the lookup throws instead of inventing a table
    // name.
    EXPECT_THROW(cloudTableFor("sync_or_sessions", "w1"), bc::Error);
    EXPECT_THROW(cloudTableFor("sync_app_preferences", "w1"), bc::Error);
    EXPECT_EQ(syncedTables().size(), 17);

    const QJsonObject personal = withScopeKey({{"id", "p"}}, "", "u1");
    EXPECT_EQ(personal.value("user_id").toString(), "u1");
    EXPECT_FALSE(personal.contains("workspace_id"));
    // A row that already carries a user_id loses it on the way into a workspace: "x" is dropped,
    // and "u1" appears as the last editor instead.
    const QJsonObject ws = withScopeKey({{"id", "p"}, {"user_id", "x"}}, "w1", "u1");
    EXPECT_FALSE(ws.contains("user_id"));
    EXPECT_EQ(ws.value("workspace_id").toString(), "w1");
    EXPECT_EQ(ws.value("last_editor_id").toString(), "u1");
    EXPECT_EQ(scopeFilterFor("w1", "u1").column, "workspace_id");
    EXPECT_EQ(scopeFilterFor("", "u1").column, "user_id");
    EXPECT_EQ(cloudTimestamp(0), "1970-01-01T00:00:00.000Z");
}

TEST(CloudProject, TestBuildRule)
{
    // An empty result means the project is accepted. With the flag off, a missing URL and key are
    // fine; with it on, both must be given and the URL must differ from the last argument.
    EXPECT_TRUE(checkCloudProject(false, "", "", "https://prod.example").isEmpty());
    EXPECT_FALSE(checkCloudProject(true, "", "k", "https://prod.example").isEmpty());
    EXPECT_FALSE(checkCloudProject(true, "https://test.example", "", "https://prod.example").isEmpty());
    EXPECT_FALSE(checkCloudProject(true, "https://prod.example", "k", "https://prod.example").isEmpty());
    EXPECT_TRUE(checkCloudProject(true, "https://test.example", "k", "https://prod.example").isEmpty());
}

TEST(RestQueryBuilder, HostileValuesStayValues)
{
    struct Case {
        QString value;
    } cases[] = {{"a,b"}, {"x)"}, {"(y"}, {"q\"uote"}, {"back\\slash"}, {"star*"}, {"amp&user_id=eq.other"}, {"hash#frag"}, {"plus+space "}};
    // Each value goes through both paths at once: as a bare eq value and as a quoted member of an
    // in.() list next to a harmless neighbour.
    for (const auto &c : cases) {
        RestQuery q("sync_procedures");
        q.eq("id", c.value).in("procedure_id", {c.value, "plain"});
        // Strict parsing accepts only properly encoded text, so a character that the builder
        // failed to encode shows up here instead of being repaired by Qt.
        const QUrl url = QUrl::fromEncoded(("http://h" + q.pathAndQuery()).toUtf8(), QUrl::StrictMode);
        // The split at "&" comes before decoding. If "amp&user_id=eq.other" were sent raw, both
        // filters would bring an extra item and the count would be 4 instead of 2; a raw "#" would
        // cut off the rest as a fragment.
        const QUrlQuery query(url);
        // Exactly the two filters arrive, and the eq value is intact.
        ASSERT_EQ(query.queryItems().size(), 2) << c.value.toStdString();
        EXPECT_EQ(query.queryItemValue("id", QUrl::FullyDecoded), "eq." + c.value);
        EXPECT_EQ(query.queryItemValue("procedure_id", QUrl::FullyDecoded),
                  "in.(" + quoteListItem(c.value) + ",\"plain\")");
    }
    // Table, column and select texts are syntax in the URL and cannot be quoted like values, so
    // the builder throws on unexpected characters. The nested column list further down shows that
    // embedded tables must still pass.
    EXPECT_THROW(RestQuery("sync_x;drop"), bc::Error);
    EXPECT_THROW(RestQuery("t").eq("id) or (1", "x"), bc::Error);
    EXPECT_THROW(RestQuery("t").select("id,name;drop"), bc::Error);
    EXPECT_NO_THROW(RestQuery("workspace_members").select("workspace_id,role,workspaces(id,name,program_name,owner_id)"));
    // Underscore, percent and backslash each gain a backslash. The star is the wildcard of the URL
    // filter and has no escaped form here, so it becomes "_", which matches any one character.
    EXPECT_EQ(likeEscape("a_b%c*d\\"), "a\\_b\\%c_d\\\\");
    EXPECT_EQ(quoteListItem("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST_F(CloudClientTest, HeadersPerKindOfRequest)
{
    // This one answer serves both the select and the upload; the sign-in needs a session body, so
    // the answer is replaced before it.
    server.setResponse(FixtureResponse::json(200, "[]"));
    CloudClient c = client();
    runTask(c.select(RestQuery("sync_procedures").select("*").eq("user_id", "u")));
    runTask(c.upload("u/p/ctx/1_a.jpg", "bytes", "image/jpeg"));
    server.setResponse(FixtureResponse::json(200, sessionJson("acc", "ref", 1'800'000'000 + 3600)));
    runTask(c.signInWithPassword("a@b.c", "pw"));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3);
    // The client header belongs to table requests; the storage and auth requests below must go out
    // without it.
    EXPECT_EQ(reqs[0].header("x-brcr-client"), "desktop/1.0.83");
    EXPECT_EQ(reqs[0].header("apikey"), "anon-key");
    // Before sign-in the public key fills both the apikey and the bearer header.
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer anon-key");
    EXPECT_TRUE(reqs[1].header("x-brcr-client").isEmpty());
    EXPECT_EQ(reqs[1].header("x-upsert"), "true");
    EXPECT_EQ(reqs[1].path, "/storage/v1/object/bramblecrest-media/u/p/ctx/1_a.jpg");
    EXPECT_TRUE(reqs[2].header("x-brcr-client").isEmpty());
    EXPECT_EQ(reqs[2].path, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(c.session()->access_token, "acc");

    // Once signed in, requests carry the user's token.
    server.setResponse(FixtureResponse::json(200, "[]"));
    runTask(c.select(RestQuery("sync_procedures")));
    EXPECT_EQ(server.requests().last().header("authorization"), "Bearer acc");
}

TEST_F(CloudClientTest, ErrorShapesBecomeCodes)
{
    // Each service names its code differently: table errors use "code", auth errors "error_code",
    // storage errors "error". A body that is not JSON gives an empty code and a message built from
    // the status, as with "oops" and 500.
    struct Case {
        int status;
        QByteArray body;
        QString code;
        QString message;
    } cases[] = {
        {403, R"({"code":"42501","message":"new row violates row-level security policy for table \"sync_procedures\"","details":null,"hint":null})",
         "42501", "new row violates row-level security policy for table \"sync_procedures\""},
        {406, R"({"code":"PGRST116","message":"JSON object requested, multiple (or no) rows returned","details":"The result contains 0 rows"})",
         "PGRST116", "JSON object requested, multiple (or no) rows returned"},
        {400, R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})", "invalid_credentials",
         "Invalid login credentials"},
        // Auth errors put the HTTP status in "code" as a number.
        {400, R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})", "email_not_confirmed",
         "Email not confirmed"},
        {404, R"({"statusCode":"404","error":"not_found","message":"Object not found"})", "not_found", "Object not found"},
        {500, "oops", "", "The cloud answered 500"},
    };
    CloudClient c = client();
    for (const auto &cs : cases) {
        server.setResponse(FixtureResponse::json(cs.status, cs.body));
        try {
            runTask(c.select(RestQuery("sync_procedures")));
            ADD_FAILURE() << "no error for " << cs.status;
        } catch (const bc::Error &e) {
            EXPECT_EQ(e.code(), cs.code);
            EXPECT_EQ(e.message(), cs.message);
            EXPECT_EQ(e.status(), cs.status);
        }
    }
    // A function answering 2xx with an error field is an error too.
    server.setResponse(FixtureResponse::json(200, R"({"error":"own_link","message":"This is your own link."})"));
    try {
        runTask(c.invokeFunction("card-share", {{"action", "save"}}));
        ADD_FAILURE();
    } catch (const bc::Error &e) {
        // The status was 200, so this code can come only from the error field of the body.
        EXPECT_EQ(e.code(), "own_link");
        EXPECT_EQ(e.message(), "This is your own link.");
    }
}

TEST_F(CloudClientTest, AnAnswerPastTheLimitIsCutOff)
{
    // A function answer that never ends (the card-share function here): reading stops past the
    // limit and the call fails with the reason.
    FixtureResponse endless = FixtureResponse::json(200, R"({"card":")");
    // Four times the limit guarantees that the cut happens long before the body ends, and the
    // unfinished JSON could not be parsed as a success anyway.
    endless.streamBytes = 4 * kMaxCloudReplyBytes;
    server.setResponse(endless);
    CloudClient c = client();
    try {
        runTask(c.invokeFunction("card-share", {{"action", "open"}}));
        ADD_FAILURE() << "an endless answer must fail";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.code(), "REPLY_TOO_LARGE");
        EXPECT_EQ(e.message(), "The cloud's answer was larger than 64 MB and was not read.");
    }
    // A stored object may be larger than any JSON answer, up to the largest object stored.
    EXPECT_EQ(cloudReplyLimit("GET", "/storage/v1/object/bramblecrest-media/u/a.mp4"), kMaxCloudObjectBytes);
    // Signing an address is also under the storage path, but it answers with JSON, so the smaller
    // limit applies.
    EXPECT_EQ(cloudReplyLimit("POST", "/storage/v1/object/sign/bramblecrest-media/u/a.mp4"), kMaxCloudReplyBytes);
}

TEST_F(CloudClientTest, RefreshAheadOfExpiryAndOnceAfter401)
{
    CloudClient c = client();
    QJsonObject stored;
    // The three callbacks load, save and clear. They ignore the key because a single client uses
    // this store.
    c.setSessionStore({[&](const QString &) { return stored; },
                       [&](const QString &, const QJsonObject &o) { stored = o; },
                       [&](const QString &) { stored = {}; }});
    const qint64 nowS = clock.nowMs() / 1000;
    // Thirty seconds of remaining life is close enough to expiry that the next request must
    // refresh first. Setting the session also writes it to the store at once.
    c.setSession(CloudSession::fromJson(QJsonDocument::fromJson(sessionJson("old", "r1", nowS + 30)).object()));
    EXPECT_EQ(stored.value("access_token").toString(), "old");

    server.setHandler([&](const FixtureRequest &r) {
        if (r.path.startsWith("/auth/v1/token?grant_type=refresh_token"))
            return FixtureResponse::json(200, sessionJson("new", "r2", nowS + 3600));
        return FixtureResponse::json(200, "[]");
    });
    runTask(c.select(RestQuery("sync_procedures")));
    auto reqs = server.requests();
    // The refresh comes first with the old refresh token, then the select with the new access
    // token; the expiring token "old" is not sent to the table at all.
    ASSERT_EQ(reqs.size(), 2);
    EXPECT_TRUE(reqs[0].body.contains("\"refresh_token\":\"r1\""));
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer new");
    EXPECT_EQ(stored.value("refresh_token").toString(), "r2");

    // A 401 refreshes once and retries once.
    server.clearRequests();
    // Counts table requests only, because the handler answers the auth path before reaching the
    // counter.
    int calls = 0;
    server.setHandler([&](const FixtureRequest &r) {
        if (r.path.startsWith("/auth/v1/token"))
            return FixtureResponse::json(200, sessionJson("newer", "r3", nowS + 3600));
        return ++calls == 1 ? FixtureResponse::json(401, R"({"code":"PGRST301","message":"JWT expired"})")
                            : FixtureResponse::json(200, "[]");
    });
    runTask(c.select(RestQuery("sync_procedures")));
    // Three requests: the select refused with 401, the refresh, and the repeated select. The
    // stored session had an hour left, so nothing was refreshed ahead.
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(c.session()->access_token, "newer");

    // A refused refresh token ends the session on this device.
    server.setHandler([&](const FixtureRequest &r) {
        if (r.path.startsWith("/auth/v1/token"))
            return FixtureResponse::json(400, R"({"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token: Already Used"})");
        return FixtureResponse::json(401, R"({"code":"PGRST301","message":"JWT expired"})");
    });
    // Both the select and the refresh are refused, so the error reaches the caller, and the
    // session leaves memory and the store together.
    EXPECT_THROW(runTask(c.select(RestQuery("sync_procedures"))), bc::Error);
    EXPECT_FALSE(c.session().has_value());
    EXPECT_TRUE(stored.isEmpty());
}

TEST(Pkce, ChallengeIsS256OfVerifier)
{
    // RFC 7636 appendix B.
    EXPECT_EQ(codeChallengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const QString v = createCodeVerifier();
    // 43 characters is the shortest verifier that PKCE allows.
    EXPECT_GE(v.size(), 43);
    EXPECT_NE(v, createCodeVerifier());
}
