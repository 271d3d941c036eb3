// The server across a restart of PostgreSQL underneath it, on a cluster of the test's own: open
// workspace channels stay and keep hearing changes, a join while the database is away is told to
// try again rather than refused, and the first requests on connections the restart ended are run
// again or answered 503 instead of 500.
#include "cloudServerTools.h"

#include <QUuid>

namespace {

// A cluster of the test's own, restarted underneath a server on it.
struct OwnCloud {
    PgCluster pg;
    CloudServerProcess srv;

    bool start(const QStringList &args)
    {
        QString err;
        CloudOptions opts;
        opts.extraArgs = args;
        if (!pg.start(&err) || !srv.start(pg.url(), opts, &err)) {
            ADD_FAILURE() << err.toStdString();
            return false;
        }
        return true;
    }
    bool restartDatabase()
    {
        QString err;
        const bool ok = pg.pause(&err) && pg.resume(&err);
        if (!ok) ADD_FAILURE() << err.toStdString();
        return ok;
    }
    HttpResult call(const QByteArray &method, const QString &path, const QByteArray &body = {}, const QString &token = {},
                    const HeaderList &extra = {})
    {
        return serverCall(srv, method, path, body, token, extra);
    }
    TestAccount signUp(const QString &prefix)
    {
        TestAccount a;
        a.email = prefix + "-" + QUuid::createUuid().toString(QUuid::Id128).left(8) + "@example.test";
        a.password = "secret123";
        const HttpResult r = call("POST", "/auth/v1/signup", toJson(QJsonObject{{"email", a.email}, {"password", a.password}}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        a.id = r.json().toObject().value("user").toObject().value("id").toString();
        a.accessToken = r.json().toObject().value("access_token").toString();
        return a;
    }
};

bool isClose(const QJsonObject &f) { return isEvent(f, "phx_close") || isEvent(f, "phx_error"); }

} // namespace

TEST(CloudOutage, WorkspaceChannelsOutliveADatabaseRestartAndAJoinDuringOneMayTryAgain)
{
    OwnCloud c;
    ASSERT_TRUE(c.start({"--feed-retry-ms", "100"}));
    const TestAccount owner = c.signUp("ws-outage");
    const HttpResult made = c.call("POST", "/rest/v1/workspaces?select=id", toJson(QJsonObject{{"name", "P"}, {"program_name", ""}, {"owner_id", owner.id}}),
                                   owner.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(made.status, 201) << made.body.toStdString();
    const QString ws = made.json().toObject().value("id").toString();
    const QString topic = "realtime:brcr-ws-" + ws;
    RealtimeTestClient joined;
    ASSERT_TRUE(joined.open(c.srv.baseUrl(), c.srv.anonKey()));
    ASSERT_EQ(replyStatus(joined.join(topic, workspaceJoin(owner, ws))), "ok");

    // Nobody joins while the database restarts; once the feed is back the memberships are checked
    // again, and the owner's channel must still hear changes.
    ASSERT_TRUE(c.restartDatabase());
    int n = 0;
    EXPECT_TRUE(waitUntil([&] {
        const HttpResult w = c.call("POST", "/rest/v1/ws_procedures",
                                    toJson(QJsonObject{{"workspace_id", ws}, {"id", QString("after-%1").arg(++n)}, {"name", "x"}}), owner.accessToken);
        return w.status == 201 && !joined.waitFor([](const QJsonObject &f) { return isEvent(f, "postgres_changes"); }, 500).isEmpty();
    }, 20000)) << "the channel stopped hearing changes after the restart";

    // A join while the database is away is told to try again, in words that do not read as a
    // refusal of the account; once the database is back it succeeds.
    QString err;
    ASSERT_TRUE(c.pg.pause(&err)) << err.toStdString();
    RealtimeTestClient late;
    ASSERT_TRUE(late.open(c.srv.baseUrl(), c.srv.anonKey()));
    const QJsonObject during = late.join(topic, workspaceJoin(owner, ws));
    EXPECT_EQ(replyStatus(during), "error");
    const QString reason = during.value("payload").toObject().value("response").toObject().value("reason").toString();
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(reason.contains(QRegularExpression("jwt|token|signature|expired|unauthori[sz]ed|not an active member",
                                                    QRegularExpression::CaseInsensitiveOption)))
        << reason.toStdString();
    ASSERT_TRUE(c.pg.resume(&err)) << err.toStdString();
    EXPECT_TRUE(waitUntil([&] { return replyStatus(late.join(topic, workspaceJoin(owner, ws), 3000)) == "ok"; }, 20000));

    joined.drain(300);
    for (const QJsonObject &f : joined.pending()) EXPECT_FALSE(isClose(f)) << "the owner's channel was closed";
}

TEST(CloudOutage, TheFirstRequestsAfterADatabaseRestartRunAgainOrAnswer503)
{
    OwnCloud c;
    ASSERT_TRUE(c.start({"--db-pool", "1"}));  // one worker: its connection is surely the one the restart ended
    const TestAccount a = c.signUp("restart");
    const QString read = "/rest/v1/sync_app_preferences?select=id";
    ASSERT_EQ(c.call("GET", read, {}, a.accessToken).status, 200);

    ASSERT_TRUE(c.restartDatabase());
    const HttpResult again = c.call("GET", read, {}, a.accessToken);
    EXPECT_EQ(again.status, 200) << "a read after the restart: " << again.body.toStdString();

    // A write is never run twice: the caller is told to send it again, and then it is stored.
    ASSERT_TRUE(c.restartDatabase());
    const QByteArray row = toJson(QJsonObject{{"user_id", a.id}, {"id", "p1"}, {"value", "1"}});
    const HttpResult first = c.call("POST", "/rest/v1/sync_app_preferences", row, a.accessToken);
    EXPECT_EQ(first.status, 503) << first.body.toStdString();
    EXPECT_EQ(c.call("POST", "/rest/v1/sync_app_preferences", row, a.accessToken).status, 201);
    EXPECT_EQ(c.call("GET", read, {}, a.accessToken).json().toArray().size(), 1);
}
