// What one account may take of a shared server: its share of the request workers and its request
// rate, bounded storage deletes, realtime sockets that never join a channel, and its quotas of
// stored bytes, share links, workspaces and alert mails. Each over-limit request is refused with
// the platform's error, and other accounts are served meanwhile.
#include "cloudServerTools.h"

#include <libpq-fe.h>

namespace {

const QString kQuotaObj = QStringLiteral("/storage/v1/object/bramblecrest-media/");

HttpResult putObject(const CloudServerProcess &s, const TestAccount &a, const QString &key, const QByteArray &bytes)
{
    return serverCall(s, "POST", kQuotaObj + key, bytes, a.accessToken, {{"Content-Type", "image/png"}, {"x-upsert", "true"}});
}

QByteArray shareCreateBody(const QString &procName)
{
    const QJsonObject card{{"surgeon_name", "Dr Shaw"}, {"override", QJsonObject{{"setup", "Supine"}}},
                           {"steps", QJsonArray{}}, {"instruments", QJsonArray{}}, {"implants", QJsonArray{}}};
    const QJsonObject bundle{{"version", "1.0"}, {"app", "Bramblecrest"},
                             {"procedures", QJsonArray{QJsonObject{{"name", procName}, {"surgeon_data", QJsonArray{card}}}}}};
    return toJson(QJsonObject{{"action", "create"}, {"consent", true}, {"bundle", bundle}});
}

HttpResult postWorkspace(const CloudServerProcess &s, const TestAccount &owner, const QString &name)
{
    return serverCall(s, "POST", "/rest/v1/workspaces?select=*", toJson(QJsonObject{{"name", name}, {"program_name", ""}, {"owner_id", owner.id}}),
                      owner.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
}

QByteArray quotaRequestHead(const QByteArray &line, const CloudServerProcess &s, const QByteArray &bearer, const QByteArray &more = {})
{
    return line + " HTTP/1.1\r\nHost: x\r\napikey: " + s.anonKey() + "\r\nAuthorization: Bearer " + bearer +
           "\r\nContent-Type: application/json\r\n" + more + "\r\n";
}

} // namespace

TEST(CloudQuota, StorageDeletesAreBoundedAndRemoveOnlyWhatTheCallerMayUse)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--storage-delete-max", "5"});
    ASSERT_TRUE(srv);
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("del-a");
    const TestAccount b = f.createAccount("del-b");
    const QString ws = createWorkspace(f, a);
    const QString mine = a.id + "/p/1.png", inWs = "ws/" + ws + "/p/2.png", theirs = b.id + "/p/3.png";
    ASSERT_EQ(putObject(*srv, a, mine, "one").status, 200);
    ASSERT_EQ(putObject(*srv, a, inWs, "two").status, 200);
    ASSERT_EQ(putObject(*srv, b, theirs, "three").status, 200);

    // More keys than one request may name: refused whole, nothing removed.
    const QJsonArray six{mine, inWs, "x/1", "x/2", "x/3", "x/4"};
    const HttpResult tooMany = serverCall(*srv, "DELETE", "/storage/v1/object/bramblecrest-media", toJson(QJsonObject{{"prefixes", six}}), a.accessToken);
    EXPECT_EQ(tooMany.status, 400) << tooMany.body.toStdString();
    EXPECT_TRUE(tooMany.body.contains("prefixes")) << tooMany.body.toStdString();
    EXPECT_EQ(serverCall(*srv, "GET", kQuotaObj + mine, {}, a.accessToken).status, 200);

    // Within the bound: own and workspace keys go in one request; another account's key, a
    // workspace the caller is not in, a malformed key and an absent one are passed over.
    const QJsonArray keys{mine, inWs, theirs, "ws/not-mine/p/4.png", a.id + "/../x"};
    const HttpResult removed = serverCall(*srv, "DELETE", "/storage/v1/object/bramblecrest-media", toJson(QJsonObject{{"prefixes", keys}}),
                                          a.accessToken);
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    QStringList names, expected{mine, inWs};
    for (const QJsonValue &v : removed.json().toArray()) names << v.toObject().value("name").toString();
    names.sort();
    expected.sort();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(serverCall(*srv, "GET", kQuotaObj + mine, {}, a.accessToken).status, 404);
    EXPECT_FALSE(QFile::exists(srv->storageDir() + "/bramblecrest-media/" + inWs));
    EXPECT_EQ(serverCall(*srv, "GET", kQuotaObj + theirs, {}, b.accessToken).status, 200);
}

TEST(CloudQuota, OneAccountHoldsOnlyItsShareOfTheWorkers)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--db-pool", "4", "--account-workers", "1", "--account-pending", "3", "--statement-timeout-ms", "60000"});
    ASSERT_TRUE(srv);
    CloudFixture &f = cloud();
    const TestAccount greedy = f.createAccount("greedy");
    const TestAccount other = f.createAccount("other");

    // A lock on the greedy account's profile row holds each of its writes on a worker.
    PGconn *lock = PQconnectdb(f.dbUrl().toUtf8().constData());
    ASSERT_EQ(PQstatus(lock), CONNECTION_OK);
    PQclear(PQexec(lock, "BEGIN"));
    const QByteArray lockSql = "SELECT 1 FROM public.profiles WHERE id = '" + greedy.id.toUtf8() + "' FOR UPDATE";
    PGresult *held = PQexec(lock, lockSql.constData());
    ASSERT_EQ(PQntuples(held), 1);
    PQclear(held);

    const QByteArray body = toJson(QJsonObject{{"name", "Greedy"}});
    std::vector<std::unique_ptr<RawClient>> writes;
    for (int i = 0; i < 5; ++i) {
        writes.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(writes.back()->open(*srv));
        writes.back()->send(quotaRequestHead("PATCH /rest/v1/profiles?id=eq." + greedy.id.toUtf8(), *srv, greedy.accessToken.toUtf8(),
                                        "Content-Length: " + QByteArray::number(body.size()) + "\r\n") + body);
    }
    // One runs, two wait without a worker, and the rest are refused at once.
    auto answered = [&](const QByteArray &status) {
        return int(std::count_if(writes.begin(), writes.end(), [&](const auto &w) {
            w->received += w->sock.readAll();
            return w->received.startsWith("HTTP/1.1 " + status);
        }));
    };
    EXPECT_TRUE(waitUntil([&] { return answered("429") == 2; }, 10000)) << answered("429") << " refused";
    for (auto &w : writes) {
        if (!w->received.isEmpty()) {
            EXPECT_TRUE(w->received.contains("over_request_rate_limit")) << w->received.left(300).toStdString();
        }
    }
    // Another account is served while the greedy one waits.
    const HttpResult read = serverCall(*srv, "GET", "/rest/v1/profiles?select=id", {}, other.accessToken, {}, 5000);
    EXPECT_EQ(read.status, 200);
    for (auto &w : writes) EXPECT_TRUE(w->received.isEmpty() || w->received.startsWith("HTTP/1.1 429"));

    PQclear(PQexec(lock, "ROLLBACK"));
    PQfinish(lock);
    EXPECT_TRUE(waitUntil([&] { return answered("204") + answered("200") == 3; }, 20000));
    EXPECT_EQ(answered("429"), 2);
}

TEST(CloudQuota, RequestRateIsCountedPerAccount)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--account-rate", "1", "--account-burst", "5"});
    ASSERT_TRUE(srv);
    const TestAccount fast = cloud().createAccount("fast");
    const TestAccount calm = cloud().createAccount("calm");
    // A burst of five, then one a second: a quick run of requests is soon refused, in the shape
    // of the service asked.
    int ok = 0;
    HttpResult rest, store;
    for (int i = 0; i < 40 && (rest.status != 429 || store.status != 429); ++i) {
        const HttpResult r = i % 2 ? serverCall(*srv, "GET", kQuotaObj + fast.id + "/x.png", {}, fast.accessToken)
                                   : serverCall(*srv, "GET", "/rest/v1/profiles?select=id", {}, fast.accessToken);
        if (r.status != 429) ++ok;
        else (i % 2 ? store : rest) = r;
    }
    EXPECT_GE(ok, 5);
    ASSERT_EQ(rest.status, 429);
    EXPECT_EQ(errorCode(rest), "over_request_rate_limit");
    EXPECT_EQ(rest.header("retry-after"), "1");
    ASSERT_EQ(store.status, 429);
    EXPECT_EQ(store.json().toObject().value("statusCode").toString(), "429");
    // Other accounts are served meanwhile.
    EXPECT_EQ(serverCall(*srv, "GET", "/rest/v1/profiles?select=id", {}, calm.accessToken).status, 200);
}

TEST(CloudQuota, RealtimeSocketsWithoutAChannelHaveASmallShareAndAShortLife)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--max-connections", "16", "--realtime-unjoined-max", "3", "--realtime-join-ms", "3000"});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("rt-share");
    RealtimeTestClient idle[8];
    for (RealtimeTestClient &c : idle) c.open(srv->baseUrl(), srv->anonKey());
    auto openIdle = [&] { return int(std::count_if(std::begin(idle), std::end(idle), [](const RealtimeTestClient &c) { return c.isOpen(); })); };
    EXPECT_TRUE(waitUntil([&] { return openIdle() <= 3; }, 5000)) << openIdle() << " sockets without a channel are open";

    // A signed-in user still gets a socket and joins.
    RealtimeTestClient user;
    ASSERT_TRUE(user.open(srv->baseUrl(), srv->anonKey()));
    EXPECT_EQ(replyStatus(user.join("realtime:brcr-sync-" + a.id, personalJoin(a, "sync_procedures"))), "ok");

    // Sockets that never join are closed after the join time; the joined one stays.
    EXPECT_TRUE(waitUntil([&] {
        user.send("phoenix", "heartbeat", {});
        return openIdle() == 0;
    }, 15000));
    EXPECT_TRUE(user.isOpen());
    // Plain requests are still served beside them.
    EXPECT_EQ(serverCall(*srv, "GET", "/rest/v1/profiles?select=id", {}, a.accessToken).status, 200);
}

TEST(CloudQuota, AccountsHaveBoundedStorageLinksWorkspacesAndAlerts)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--storage-quota-bytes", "100000", "--max-share-links", "2", "--max-workspaces", "2",
                            "--max-workspace-name-chars", "40", "--alert-mails-per-hour", "2"});
    ASSERT_TRUE(srv);
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("quota-a");
    const TestAccount b = f.createAccount("quota-b");

    // Stored bytes: an overwrite counts once; past the quota uploads and copies get 413.
    ASSERT_EQ(putObject(*srv, a, a.id + "/p/1.png", QByteArray(60000, 'x')).status, 200);
    ASSERT_EQ(putObject(*srv, a, a.id + "/p/1.png", QByteArray(90000, 'y')).status, 200);
    const HttpResult full = putObject(*srv, a, a.id + "/p/2.png", QByteArray(20000, 'z'));
    EXPECT_EQ(full.status, 413) << full.body.toStdString();
    EXPECT_EQ(full.json().toObject().value("statusCode").toString(), "413");
    const HttpResult copied = serverCall(*srv, "POST", "/storage/v1/object/copy",
                                         toJson(QJsonObject{{"bucketId", "bramblecrest-media"}, {"sourceKey", a.id + "/p/1.png"},
                                                            {"destinationKey", a.id + "/p/3.png"}}), a.accessToken);
    EXPECT_EQ(copied.status, 413) << copied.body.toStdString();
    EXPECT_FALSE(QFile::exists(srv->storageDir() + "/bramblecrest-media/" + a.id + "/p/3.png"));
    EXPECT_EQ(putObject(*srv, b, b.id + "/p/1.png", QByteArray(90000, 'b')).status, 200);
    // Deleting makes room again.
    serverCall(*srv, "DELETE", "/storage/v1/object/bramblecrest-media", toJson(QJsonObject{{"prefixes", QJsonArray{a.id + "/p/1.png"}}}),
               a.accessToken);
    EXPECT_EQ(putObject(*srv, a, a.id + "/p/2.png", QByteArray(20000, 'z')).status, 200);

    // Share links: canCreate turns false at the limit, and a stopped link frees its place.
    auto share = [&](const QByteArray &body) { return serverCall(*srv, "POST", "/functions/v1/card-share", body, a.accessToken); };
    auto canCreate = [&] { return share(toJson(QJsonObject{{"action", "status"}})).json().toObject().value("canCreate"); };
    EXPECT_EQ(canCreate(), QJsonValue(true));
    QString firstId;
    for (int i = 0; i < 2; ++i) {
        const HttpResult made = share(shareCreateBody("TKA"));
        ASSERT_EQ(made.status, 200) << made.body.toStdString();
        if (i == 0) firstId = made.json().toObject().value("id").toString();
    }
    EXPECT_EQ(canCreate(), QJsonValue(false));
    const HttpResult third = share(shareCreateBody("THA"));
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.json().toObject().value("error").toString(), "share_limit_reached");
    ASSERT_EQ(share(toJson(QJsonObject{{"action", "revoke"}, {"id", firstId}})).status, 200);
    EXPECT_EQ(canCreate(), QJsonValue(true));

    // Workspaces: names are bounded, and an account owns a bounded number.
    const HttpResult longName = postWorkspace(*srv, a, QString(41, 'n'));
    EXPECT_EQ(longName.status, 400) << longName.body.toStdString();
    EXPECT_EQ(postWorkspace(*srv, a, "One").status, 201);
    EXPECT_EQ(postWorkspace(*srv, a, "Two").status, 201);
    const HttpResult third_ws = postWorkspace(*srv, a, "Three");
    EXPECT_EQ(third_ws.status, 429) << third_ws.body.toStdString();
    EXPECT_EQ(errorCode(third_ws), "PT429");
    EXPECT_EQ(postWorkspace(*srv, b, "Theirs").status, 201);

    // Security alerts: a few an hour per account.
    const QByteArray alert = toJson(QJsonObject{{"event", "sign_in"}, {"device_id", "d1"}});
    EXPECT_EQ(serverCall(*srv, "POST", "/functions/v1/notify-security-alert", alert, a.accessToken).status, 200);
    EXPECT_EQ(serverCall(*srv, "POST", "/functions/v1/notify-security-alert", alert, a.accessToken).status, 200);
    const HttpResult flood = serverCall(*srv, "POST", "/functions/v1/notify-security-alert", alert, a.accessToken);
    EXPECT_EQ(flood.status, 429);
    EXPECT_EQ(flood.json().toObject().value("error").toString(), "over_email_send_rate_limit");
    EXPECT_EQ(mailsTo(*srv, a.email).size(), 2);
    EXPECT_EQ(serverCall(*srv, "POST", "/functions/v1/notify-security-alert", alert, b.accessToken).status, 200);
}
