// The server under abuse and failure, each case against a running server: idle realtime
// sockets past the sweep, PostgreSQL stopped and started underneath, oversize bodies and frames,
// idle and slow connections, large objects read slowly, capped and timed-out reads, one caller's
// slow work beside another's, and sign-in abuse that must not lock the owner out.
#include "cloudServerTools.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <sys/resource.h>

namespace {

// The 64-bit type keeps products such as 64 * kMiB from being worked out in int.
constexpr qint64 kMiB = 1024 * 1024;

// Under AddressSanitizer freed memory is held back in quarantine, so the server's resident size
// says nothing about what it keeps: the memory checks then only run their traffic.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#else
// When this is false, peakGrowthKb returns 0 and the limits on growth pass whatever the server
// used.
constexpr bool kMemoryMeasurable = true;
#endif

// Growth of the server's peak resident size since `before` (KiB), 0 where it cannot be measured.
qint64 peakGrowthKb(const CloudServerProcess &s, qint64 before)
{
    // VmHWM is the kernel's high-water mark of resident memory, so a spike that was freed again
    // still counts. The caller must read `before` ahead of the traffic it wants to measure. Both
    // values are in KiB, so a limit of 32 * 1024 means 32 MiB.
    return kMemoryMeasurable ? processMemoryKb(s.pid(), "VmHWM") - before : 0;
}

// Whether the server still answers a signed-in read.
bool serves(const CloudServerProcess &s)
{
    // Created on the first call and reused by the later ones. It is registered through the shared
    // fixture, so the server passed in must accept that fixture's accounts and tokens; the outage
    // test, which has its own database, does not call this.
    static const TestAccount probe = cloud().createAccount("probe");
    return serverCall(s, "GET", "/rest/v1/profiles?select=id", {}, probe.accessToken, {}, 5000).status == 200;
}

} // namespace

TEST(CloudResilience, IdleRealtimeSocketsAreClosedAndTheServerStaysUp)
{
    REQUIRE_CLOUD();
    // The limit is cut to 300 ms so that the sweep happens well inside the 5 second wait below.
    auto srv = startServer({"--realtime-idle-ms", "300"});
    ASSERT_TRUE(srv);
    RealtimeTestClient idle[3], alive;
    for (RealtimeTestClient &c : idle) ASSERT_TRUE(c.open(srv->baseUrl(), srv->anonKey()));
    ASSERT_TRUE(alive.open(srv->baseUrl(), srv->anonKey()));
    // Several sockets fall idle in the same sweep; one that keeps sending heartbeats stays.
    EXPECT_TRUE(waitUntil([&] {
        // The heartbeat is sent from inside the polled condition, so the live socket shows
        // activity on each poll while the other three stay silent.
        alive.send("phoenix", "heartbeat", {});
        return !idle[0].isOpen() && !idle[1].isOpen() && !idle[2].isOpen();
    }, 5000));
    EXPECT_TRUE(alive.isOpen());
    // Gives the server a little longer after the closes, so that a crash that follows them with a
    // delay is caught too.
    pause(300);
    EXPECT_TRUE(srv->isRunning()) << srv->output().toStdString();
    EXPECT_TRUE(serves(*srv));
}

TEST(CloudResilience, DatabaseOutageAnswers503AndTheFeedResumes)
{
    // A private cluster is used because pausing the shared one would break the fixture's server as
    // well. It is declared before the server, so on an early return the server object is destroyed
    // first.
    PgCluster pg;
    QString err;
    ASSERT_TRUE(pg.start(&err)) << err.toStdString();
    CloudServerProcess srv;
    CloudOptions opts;
    // A short retry makes several reconnect attempts fall inside the outage, so the test covers
    // repeated failure and not just the first.
    opts.extraArgs = {"--feed-retry-ms", "100"};
    ASSERT_TRUE(srv.start(pg.url(), opts, &err)) << err.toStdString();
    // Id128 prints the UUID as 32 hex digits without dashes; the first eight are enough to make
    // the address differ between runs.
    const QString email = "outage-" + QUuid::createUuid().toString(QUuid::Id128).left(8) + "@example.test";
    const HttpResult up = serverCall(srv, "POST", "/auth/v1/signup", toJson(QJsonObject{{"email", email}, {"password", "secret123"}}));
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    // The account is filled in by hand from the sign-up reply, since the fixture's createAccount
    // works on another server. The fields not set here are not needed below.
    TestAccount a;
    a.id = up.json().toObject().value("user").toObject().value("id").toString();
    a.accessToken = up.json().toObject().value("access_token").toString();
    RealtimeTestClient rt;
    ASSERT_TRUE(rt.open(srv.baseUrl(), srv.anonKey()));
    // This subscription is made before the outage and not repeated afterwards, so the event at the
    // end must reach it through a feed that the server reconnected by itself.
    ASSERT_EQ(replyStatus(rt.join("realtime:brcr-sync-" + a.id, personalJoin(a, "sync_app_preferences"))), "ok");

    ASSERT_TRUE(pg.pause(&err)) << err.toStdString();
    // The server has to answer within 10 seconds with a clear status, and not hang on the lost
    // connection.
    const HttpResult down = serverCall(srv, "GET", "/rest/v1/sync_app_preferences?select=id", {}, a.accessToken, {}, 10000);
    EXPECT_EQ(down.status, 503) << down.body.toStdString();
    pause(1500);  // longer than the feed's first retries
    ASSERT_TRUE(srv.isRunning()) << srv.output().toStdString();
    ASSERT_TRUE(pg.resume(&err)) << err.toStdString();

    EXPECT_TRUE(waitUntil([&] { return serverCall(srv, "GET", "/rest/v1/sync_app_preferences?select=id", {}, a.accessToken).status == 200; },
                          15000));
    // The feed is back on the same subscription: a new row is announced.
    ASSERT_TRUE(waitUntil([&] {
        // The write is repeated until an event is heard, since the REST side may recover before
        // the feed and an early row can go unannounced. Merging duplicates lets the same id be
        // written on each try without a conflict.
        const HttpResult w = serverCall(srv, "POST", "/rest/v1/sync_app_preferences?on_conflict=user_id,id",
                                        toJson(QJsonObject{{"user_id", a.id}, {"id", "after-outage"}, {"value", "1"}}), a.accessToken,
                                        {{"Prefer", "resolution=merge-duplicates"}});
        return w.status == 201 && !rt.waitFor([](const QJsonObject &f) { return isEvent(f, "postgres_changes"); }, 500).isEmpty();
    }, 15000));
    EXPECT_TRUE(srv.isRunning());
    // The server goes first, so that it does not see its database vanish during shutdown.
    srv.stop();
    pg.stop();
}

TEST(CloudResilience, MemberRemovedWhileTheFeedWasDownHearsNothingMore)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The retry delay is the window the test works in: the feed is cut, the member is deleted
    // about 150 ms later, and the server should not be listening again until about 1500 ms.
    auto srv = startServer({"--feed-retry-ms", "1500"});
    ASSERT_TRUE(srv);
    const TestAccount owner = f.createAccount("feed-owner");
    const TestAccount member = f.createAccount("feed-member");
    const QString ws = createWorkspace(f, owner);
    addMember(f, ws, owner, member);
    const QString topic = "realtime:brcr-ws-" + ws;
    RealtimeTestClient co, cm;
    ASSERT_TRUE(co.open(srv->baseUrl(), srv->anonKey()) && cm.open(srv->baseUrl(), srv->anonKey()));
    ASSERT_EQ(replyStatus(co.join(topic, workspaceJoin(owner, ws))), "ok");
    ASSERT_EQ(replyStatus(cm.join(topic, workspaceJoin(member, ws))), "ok");

    // Cut the change feeds, and remove the member before they are back: the notice is lost.
    ASSERT_EQ(runSql(f.dbUrl(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'bramblecrest-cloud feed' AND datname = current_database()"), "");
    pause(150);
    // The removal goes through the fixture's server and not through srv, so srv cannot learn of it
    // from handling the request. It has to find out by itself once its feed is back.
    ASSERT_EQ(f.call("DELETE", "/rest/v1/workspace_members?workspace_id=eq." + ws + "&user_id=eq." + member.id, {}, owner.accessToken).status, 204);
    // Longer than the 1500 ms retry, so the feed should be listening again before the next row is
    // written.
    pause(2500);

    ASSERT_EQ(f.call("POST", "/rest/v1/ws_procedures", toJson(QJsonObject{{"workspace_id", ws}, {"id", "after-cut"}, {"name", "x"}}),
                     owner.accessToken).status, 201);
    // The owner's event shows that the feed works again; without it the member's silence would
    // prove nothing.
    EXPECT_FALSE(co.waitFor([](const QJsonObject &fr) { return isEvent(fr, "postgres_changes"); }).isEmpty()) << "the feed did not resume";
    // The member must be told that the channel is closed, on this very topic, and not just be left
    // without events.
    EXPECT_FALSE(cm.waitFor([&](const QJsonObject &fr) { return isEvent(fr, "phx_close") && fr.value("topic").toString() == topic; }, 3000).isEmpty());
    cm.drain(300);
    // Looks through whatever is left after the drain, so a change that arrived before or after the
    // close is found as well.
    for (const QJsonObject &fr : cm.pending()) EXPECT_FALSE(isEvent(fr, "postgres_changes")) << "a removed member heard a change";
}

TEST(CloudLimits, OversizeBodyIsRefusedFromItsHeadersWithoutGrowingMemory)
{
    REQUIRE_CLOUD();
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const qint64 before = processMemoryKb(srv->pid(), "VmHWM");
    // The declared lengths are 1 GiB (1073741824), 200 MiB (209715200) and 100 MiB (104857600).
    // The first has no key yet must get 413, so its size is judged before the key. The last has an
    // acceptable size, so the missing key decides and the answer is 401.
    struct Case {
        const char *what;
        QByteArray head;
        QByteArray status;
    } cases[] = {
        {"1 GiB JSON body without a key",
         "POST /rest/v1/sync_app_preferences HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
         "HTTP/1.1 413"},
        {"upload over the storage limit",
         "POST /storage/v1/object/bramblecrest-media/u/a.bin HTTP/1.1\r\nHost: x\r\napikey: " + srv->anonKey() +
             "\r\nContent-Length: 209715200\r\n\r\n",
         "HTTP/1.1 413"},
        {"upload under the limit without a key", "POST /storage/v1/object/bramblecrest-media/u/a.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n",
         "HTTP/1.1 401"},
    };
    for (const Case &c : cases) {
        RawClient raw;
        ASSERT_TRUE(raw.open(*srv));
        raw.send(c.head);
        // The answer comes from the headers alone, before any of the body is sent.
        ASSERT_TRUE(raw.readUntil(hasFullReply, 3000)) << c.what;
        EXPECT_TRUE(raw.received.startsWith(c.status)) << c.what << ": " << raw.received.left(200).toStdString();
        // Whatever is sent after that is not kept.
        const QByteArray chunk(kMiB, 'x');
        // Up to 64 MiB is pushed per case, twice the growth allowed below, so a server that stored
        // it would exceed the limit. The loop ends early once the server closes the connection.
        for (int i = 0; i < 64 && raw.sock.state() == QAbstractSocket::ConnectedState; ++i) {
            raw.sock.write(chunk);
            raw.sock.waitForBytesWritten(200);
        }
    }
    pause(200);
    EXPECT_LT(peakGrowthKb(*srv, before), 32 * 1024);
    EXPECT_TRUE(serves(*srv));
}

TEST(CloudLimits, OversizeRealtimeFrameClosesTheSocketWithoutGrowingMemory)
{
    REQUIRE_CLOUD();
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const qint64 before = processMemoryKb(srv->pid(), "VmHWM");
    QWebSocket ws;
    // The frame size is set above the 32 MiB message, because QWebSocket splits a message that is
    // larger than its outgoing frame size.
    ws.setOutgoingFrameSize(64 * kMiB);  // one frame, as a hostile peer would send it
    QUrl url(srv->baseUrl());
    url.setScheme("ws");
    url.setPath("/realtime/v1/websocket");
    url.setQuery("apikey=" + QString::fromLatin1(srv->anonKey()) + "&vsn=1.0.0");
    ws.open(url);
    ASSERT_TRUE(waitUntil([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000));
    // Plain ASCII takes one byte per character in UTF-8, so the payload on the wire is 32 MiB.
    // That exceeds the 24 MiB of growth allowed below, so buffering the whole frame would show.
    ws.sendTextMessage(QString(32 * kMiB, QLatin1Char('x')));
    EXPECT_TRUE(waitUntil([&] { return ws.state() == QAbstractSocket::UnconnectedState; }, 10000));
    // The close code tells a deliberate refusal apart from a connection that simply dropped.
    EXPECT_EQ(ws.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_LT(peakGrowthKb(*srv, before), 24 * 1024);
    EXPECT_TRUE(srv->isRunning());
}

TEST(CloudLimits, RealtimeSocketNeedsTheKeyAndAKnownProtocolVersion)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const struct {
        const char *what;
        QString query;
        bool opens;
    } cases[] = {
        {"no key", "vsn=1.0.0", false},
        {"wrong key", "apikey=nope&vsn=1.0.0", false},
        {"unknown version", "apikey=" + QString::fromLatin1(f.anonKey()) + "&vsn=3.0.0", false},
        {"version 2", "apikey=" + QString::fromLatin1(f.anonKey()) + "&vsn=2.0.0", true},
        {"no version (1.0.0)", "apikey=" + QString::fromLatin1(f.anonKey()), true},
    };
    for (const auto &c : cases) {
        QWebSocket ws;
        QUrl url(f.baseUrl());
        url.setScheme("ws");
        url.setPath("/realtime/v1/websocket");
        url.setQuery(c.query);
        bool done = false;
        QObject::connect(&ws, &QWebSocket::connected, [&] { done = true; });
        // Either signal ends the wait. If neither comes for a refused handshake, the wait runs out
        // after 5 seconds and the socket's state still gives the result.
        QObject::connect(&ws, &QWebSocket::disconnected, [&] { done = true; });
        ws.open(url);
        waitUntil([&] { return done; }, 5000);
        EXPECT_EQ(ws.state() == QAbstractSocket::ConnectedState, c.opens) << c.what;
    }
}

TEST(CloudRealtime, Version2SpeaksArrayFrames)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("rt-v2");
    QWebSocket ws;
    QList<QJsonArray> frames;
    // The raw socket is used because this version sends arrays. Text that is not a JSON array is
    // stored as an empty one, whose at() lookups give undefined values, so the searches below pass
    // over it.
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString &t) { frames.append(QJsonDocument::fromJson(t.toUtf8()).array()); });
    QUrl url(f.baseUrl());
    url.setScheme("ws");
    url.setPath("/realtime/v1/websocket");
    url.setQuery("apikey=" + QString::fromLatin1(f.anonKey()) + "&vsn=2.0.0");
    ws.open(url);
    ASSERT_TRUE(waitUntil([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000));
    // A frame is laid out as join ref, ref, topic, event, payload, so index 1 is the ref that a
    // reply echoes. An empty array means that no such frame has come yet.
    auto frameWithRef = [&](const QString &ref) {
        for (const QJsonArray &fr : frames)
            if (fr.at(1).toString() == ref) return fr;
        return QJsonArray();
    };
    const QString topic = "realtime:brcr-sync-" + a.id;
    // Join and heartbeat are sent without waiting in between. Their refs "1" and "2" tell the
    // replies apart, in whichever order they come.
    ws.sendTextMessage(QString::fromUtf8(toJson(QJsonArray{"1", "1", topic, "phx_join", personalJoin(a, "sync_procedures")})));
    // A heartbeat belongs to no joined channel, so its join ref is null.
    ws.sendTextMessage(QString::fromUtf8(toJson(QJsonArray{QJsonValue(), "2", "phoenix", "heartbeat", QJsonObject{}})));
    ASSERT_TRUE(waitUntil([&] { return !frameWithRef("1").isEmpty() && !frameWithRef("2").isEmpty(); }, 5000));
    const QJsonArray joined = frameWithRef("1");
    EXPECT_EQ(joined.at(0).toString(), "1");
    EXPECT_EQ(joined.at(2).toString(), topic);
    EXPECT_EQ(joined.at(3).toString(), "phx_reply");
    EXPECT_EQ(joined.at(4).toObject().value("status").toString(), "ok");
    EXPECT_EQ(frameWithRef("2").at(4).toObject().value("status").toString(), "ok");

    ASSERT_EQ(f.call("POST", "/rest/v1/sync_procedures", toJson(QJsonObject{{"user_id", a.id}, {"id", "v2"}, {"name", "x"}}), a.accessToken).status, 201);
    // The event must carry join ref "1" at index 0, the value given in the join, which ties it to
    // that channel.
    EXPECT_TRUE(waitUntil([&] {
        for (const QJsonArray &fr : frames)
            if (fr.at(3).toString() == "postgres_changes" && fr.at(0).toString() == "1") return true;
        return false;
    }, 5000));
}

// Answers are written by the worker that made them; requests that arrive while one is being
// answered (sent together, or sent the moment an answer lands) must each get their own answer, in order.
TEST(CloudLimits, BackToBackRequestsOnOneConnectionEachGetTheirAnswerInOrder)
{
    REQUIRE_CLOUD();
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("back2back");
    for (const char *id : {"bb1", "bb2"})
        ASSERT_EQ(cloud().call("POST", "/rest/v1/sync_procedures", toJson(QJsonObject{{"user_id", a.id}, {"id", id}, {"name", "x"}}), a.accessToken).status, 201);
    // Builds a full request for one row. The id appears in the answer's body, so each answer shows
    // which request it belongs to.
    auto get = [&](const QByteArray &id) {
        return "GET /rest/v1/sync_procedures?select=id&id=eq." + id + " HTTP/1.1\r\nHost: x\r\napikey: " + srv->anonKey() +
               "\r\nAuthorization: Bearer " + a.accessToken.toUtf8() + "\r\n\r\n";
    };
    auto answers = [](const QByteArray &r) { return r.count("HTTP/1.1 200"); };

    RawClient c;
    ASSERT_TRUE(c.open(*srv));
    // Three requests go out in one write, so the later ones may already be waiting while the first
    // is being answered.
    c.send(get("bb1") + get("bb2") + get("bb1"));
    // Three status lines alone could be seen before the last body is complete; the closing bracket
    // of its JSON array marks the end.
    ASSERT_TRUE(c.readUntil([&](const QByteArray &r) { return answers(r) == 3 && r.endsWith("]"); }, 5000)) << c.received.toStdString();
    // The expected order is bb1, bb2, bb1, so the first and last positions of "bb1" must enclose
    // the one "bb2".
    const qsizetype first = c.received.indexOf("bb1"), second = c.received.indexOf("bb2"), third = c.received.lastIndexOf("bb1");
    EXPECT_TRUE(first >= 0 && first < second && second < third) << c.received.toStdString();

    for (int i = 0; i < 30; ++i) {
        c.received.clear();
        // The ids alternate, bb1 for even rounds and bb2 for odd ones, so an answer left over from
        // the previous round would show the wrong id.
        const QByteArray id = i % 2 ? "bb2" : "bb1";
        c.send(get(id));
        ASSERT_TRUE(c.readUntil([&](const QByteArray &r) { return r.endsWith("]"); }, 5000)) << i;
        // The buffer was cleared before sending, so a second status line here would mean that one
        // request was answered twice.
        EXPECT_EQ(answers(c.received), 1) << i;
        EXPECT_TRUE(c.received.contains("\"" + id + "\"")) << i << c.received.toStdString();
    }
}

TEST(CloudLimits, IdleAndSlowConnectionsAreClosedAndConnectionCloseIsHonoured)
{
    REQUIRE_CLOUD();
    // The two limits cover different cases: 300 ms for headers that were started but not finished,
    // 600 ms for a connection with nothing going on.
    auto srv = startServer({"--header-timeout-ms", "300", "--idle-timeout-ms", "600"});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("raw");
    // The text stops after the last header line, without the blank line that ends a request. Each
    // client below completes it in its own way, or leaves it open.
    const QByteArray get = "GET /rest/v1/profiles?select=id HTTP/1.1\r\nHost: x\r\napikey: " + srv->anonKey() +
                           "\r\nAuthorization: Bearer " + a.accessToken.toUtf8() + "\r\n";

    RawClient slow, silent, closing, kept;
    ASSERT_TRUE(slow.open(*srv) && silent.open(*srv) && closing.open(*srv) && kept.open(*srv));
    slow.send(get);  // headers that never end
    closing.send(get + "Connection: close\r\n\r\n");
    kept.send(get + "\r\n");
    // Reads the first reply to the end of its body, so that clearing the buffer leaves nothing
    // over and the next reply starts with its status line.
    ASSERT_TRUE(kept.readUntil([](const QByteArray &r) { return r.contains("\r\n\r\n[") && r.endsWith("]"); }, 3000));
    kept.received.clear();
    kept.send(get + "\r\n");
    EXPECT_TRUE(kept.readUntil([](const QByteArray &r) { return r.startsWith("HTTP/1.1 200"); }, 3000)) << "keep-alive";

    // Requests with bodies one after another on one connection.
    const QByteArray signIn = toJson(QJsonObject{{"email", a.email}, {"password", a.password}});
    const QByteArray post = "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: x\r\napikey: " + srv->anonKey() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(signIn.size()) + "\r\n\r\n" + signIn;
    // Sending the same request twice shows that the server consumes exactly Content-Length bytes
    // of body. Bytes left unread would be taken for the start of the next request.
    for (int i = 0; i < 2; ++i) {
        kept.received.clear();
        kept.send(post);
        // Searches the buffer instead of testing how it starts, so a late remainder of the
        // previous reply does not disturb it.
        EXPECT_TRUE(kept.readUntil([](const QByteArray &r) { return r.contains("refresh_token") && r.endsWith("}}"); }, 10000))
            << i << ": " << kept.received.toStdString();
    }

    // The close is checked before the content, so by then the whole reply should have been
    // collected.
    EXPECT_TRUE(closing.closedWithin(3000));
    EXPECT_TRUE(closing.received.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(closing.received.contains("Connection: close"));
    EXPECT_TRUE(slow.closedWithin(3000));
    // Unfinished headers must be answered with 408 before the close, whereas the silent connection
    // is just expected to be closed.
    EXPECT_TRUE(slow.received.startsWith("HTTP/1.1 408")) << slow.received.toStdString();
    EXPECT_TRUE(silent.closedWithin(3000));
}

TEST(CloudLimits, ThousandIdleConnectionsDoNotStarveARequest)
{
    REQUIRE_CLOUD();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, which needs no privileges. It is done before
    // startServer because a child process inherits the limit, and it stays raised for the rest of
    // this test process.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // Keeps 200 descriptors for other uses. A limit of 1024 gives 824 connections; a limit of 700
    // gives 500, which is below 600 and skips the test.
    const int count = int(qMin<rlim_t>(1100, files.rlim_cur > 300 ? files.rlim_cur - 200 : 0));
    if (count < 600) GTEST_SKIP() << "too few open files allowed for this test";
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, portOf(*srv));
        // The sockets are kept in the vector because destroying one would close its connection.
        idle.push_back(std::move(s));
    }
    // The result is ignored: sockets still connecting after 10 seconds do not fail the test, as
    // the read below is what counts.
    waitUntil([&] { return std::all_of(idle.begin(), idle.end(), [](const auto &s) { return s->state() != QAbstractSocket::ConnectingState; }); },
              10000);
    EXPECT_TRUE(serves(*srv));
}

TEST(CloudLimits, LargeObjectsTravelThroughDiskNotMemory)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const TestAccount a = f.createAccount("big-object");
    // The object is far larger than the 24 MiB of growth allowed, so holding it in memory in
    // either direction would be noticed.
    const qint64 size = 64 * kMiB;
    const qint64 before = processMemoryKb(srv->pid(), "VmHWM");
    const QString key = a.id + "/big/object.bin";
    {
        const HttpResult up = serverCall(*srv, "POST", "/storage/v1/object/bramblecrest-media/" + key, QByteArray(size, 'b'), a.accessToken,
                                         {{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}}, 60000);
        ASSERT_EQ(up.status, 200) << up.body.toStdString();
    }
    EXPECT_LT(peakGrowthKb(*srv, before), 24 * 1024) << "upload held in memory";

    // A reader that takes the object slowly.
    RawClient reader;
    // With a bounded buffer Qt stops reading from the socket when it is full, so TCP flow control
    // holds the server back. Without the bound the client would take in the object at full speed.
    reader.sock.setReadBufferSize(64 * 1024);
    ASSERT_TRUE(reader.open(*srv));
    reader.send("GET /storage/v1/object/bramblecrest-media/" + key.toUtf8() + " HTTP/1.1\r\nHost: x\r\napikey: " + srv->anonKey() +
                "\r\nAuthorization: Bearer " + a.accessToken.toUtf8() + "\r\n\r\n");
    qint64 got = 0;
    // Takes at most 10 times 64 KiB, or 640 KiB, in about a second, so nearly the whole object is
    // still outstanding when the memory is measured.
    for (int i = 0; i < 10; ++i) {
        pause(100);
        got += reader.sock.read(64 * 1024).size();
    }
    // The baseline is the one from before the upload, so the 24 MiB covers upload and download
    // together.
    EXPECT_LT(peakGrowthKb(*srv, before), 24 * 1024) << "download held in memory";
    reader.sock.setReadBufferSize(0);  // now take the rest at full speed
    ASSERT_TRUE(waitUntil([&] {
        got += reader.sock.readAll().size();
        // The count includes the response headers, so it ends above the object's size and the test
        // is "at least", not equality.
        return got >= size;
    }, 30000));
    EXPECT_GE(got, size);
}

TEST(CloudLimits, ReadsAreCappedAndStatementsTimeOut)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The function sleeps for the given milliseconds; dividing by 1000.0 keeps fractions, so 300
    // becomes 0.3 seconds. CREATE OR REPLACE lets the concurrency test define it too, whichever of
    // them runs first.
    ASSERT_EQ(runSql(f.dbUrl(), "CREATE OR REPLACE FUNCTION public.bc_test_sleep(p_ms integer) RETURNS integer LANGUAGE sql "
                                "AS $$ SELECT p_ms FROM pg_sleep(p_ms / 1000.0) $$; "
                                "GRANT EXECUTE ON FUNCTION public.bc_test_sleep(integer) TO authenticated"),
              "");
    auto srv = startServer({"--db-max-rows", "5", "--statement-timeout-ms", "300"});
    ASSERT_TRUE(srv);
    const TestAccount a = f.createAccount("capped");
    QJsonArray rows;
    for (int i = 0; i < 8; ++i) rows.append(QJsonObject{{"user_id", a.id}, {"id", QString("p%1").arg(i)}, {"value", "1"}});
    ASSERT_EQ(serverCall(*srv, "POST", "/rest/v1/sync_app_preferences", toJson(rows), a.accessToken).status, 201);

    // Eight rows, p0 to p7, meet a cap of five. With an exact count the range must read "0-4/8":
    // rows 0 to 4 returned out of 8, so a client can tell that the list was cut.
    const HttpResult all = serverCall(*srv, "GET", "/rest/v1/sync_app_preferences?select=id&order=id.asc", {}, a.accessToken, {{"Prefer", "count=exact"}});
    EXPECT_EQ(all.json().toArray().size(), 5);
    EXPECT_EQ(all.header("Content-Range"), "0-4/8");
    // A limit below the cap must still be honoured, and not be replaced by the cap.
    EXPECT_EQ(serverCall(*srv, "GET", "/rest/v1/sync_app_preferences?select=id&limit=3", {}, a.accessToken).json().toArray().size(), 3);

    QElapsedTimer t;
    t.start();
    const HttpResult slow = serverCall(*srv, "POST", "/rest/v1/rpc/bc_test_sleep", toJson(QJsonObject{{"p_ms", 5000}}), a.accessToken);
    EXPECT_GE(slow.status, 500) << slow.body.toStdString();
    // 57014 is PostgreSQL's code for a cancelled query, which separates the timeout from other
    // server errors.
    EXPECT_EQ(errorCode(slow), "57014");
    // The function would sleep for 5 seconds, so an answer within 3 shows that the statement was
    // cut short and not waited out.
    EXPECT_LT(t.elapsed(), 3000);
}

TEST(CloudConcurrency, OneUsersLongReadDoesNotHoldUpAnotherUsersRead)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    ASSERT_EQ(runSql(f.dbUrl(), "CREATE OR REPLACE FUNCTION public.bc_test_sleep(p_ms integer) RETURNS integer LANGUAGE sql "
                                "AS $$ SELECT p_ms FROM pg_sleep(p_ms / 1000.0) $$; "
                                "GRANT EXECUTE ON FUNCTION public.bc_test_sleep(integer) TO authenticated"),
              "");
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const TestAccount slowUser = f.createAccount("slow");
    const TestAccount quickUser = f.createAccount("quick");
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(srv->baseUrl() + "/rest/v1/rpc/bc_test_sleep"));
    req.setRawHeader("apikey", srv->anonKey());
    req.setRawHeader("Authorization", "Bearer " + slowUser.accessToken.toUtf8());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // Posted asynchronously so that the test can issue the second read while this one is still in
    // progress.
    QNetworkReply *slow = nam.post(req, toJson(QJsonObject{{"p_ms", 2000}}));
    pause(200);  // the long statement is running
    QElapsedTimer t;
    t.start();
    // Sent by another user to the same server process, so the two requests compete for its
    // resources.
    const HttpResult quick = serverCall(*srv, "GET", "/rest/v1/profiles?select=id&id=eq." + quickUser.id, {}, quickUser.accessToken);
    EXPECT_EQ(quick.status, 200);
    // About 1800 ms of the 2000 ms sleep remain when the timer starts, so a read queued behind it
    // would go over one second.
    EXPECT_LT(t.elapsed(), 1000) << "a one-row read waited for another user's long statement";
    // The long request must still finish with 200; being quick for the second user may not come at
    // the cost of dropping the first.
    EXPECT_TRUE(waitUntil([&] { return slow->isFinished(); }, 10000));
    EXPECT_EQ(slow->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    slow->deleteLater();
}
