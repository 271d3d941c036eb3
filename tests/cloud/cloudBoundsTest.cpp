// One caller against everyone else, each case against a running server: a realtime peer that
// never reads, oversized joins and echoes, a slow membership look-up beside another socket, slow
// bodies on every slot, anonymous uploads, and answers larger than the server sends.
#include "cloudServerTools.h"

#include <QDir>
#include <arpa/inet.h>
#include <cerrno>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A realtime peer that reads nothing unless asked: a plain socket with a small receive buffer,
// so that what the server sends it piles up on the server's side.
class SilentPeer {
public:
    ~SilentPeer()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open(const CloudServerProcess &s)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const timeval wait{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(portOf(s));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return false;
        return write("GET /realtime/v1/websocket?apikey=" + s.anonKey() +
                     "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
               readUntil("\r\n\r\n").startsWith("HTTP/1.1 101");
    }
    // One text frame, masked as a client's must be (a zero mask leaves the text as it is).
    bool sendText(const QByteArray &text)
    {
        QByteArray frame(1, char(0x81));
        frame.append(char(0x80 | 126));
        frame.append(char(text.size() >> 8));
        frame.append(char(text.size() & 0xff));
        frame.append(QByteArray(4, '\0'));
        return text.size() < 65536 && write(frame + text);
    }
    QByteArray readUntil(const QByteArray &marker)
    {
        QByteArray got;
        char buf[4096];
        while (!got.contains(marker)) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, int(n));
        }
        return got;
    }
    // Reads all the server sends; true when the server then ended the connection, false when
    // nothing more came for a while and it is still open.
    bool readToEnd()
    {
        char buf[65536];
        while (true) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) continue;
            return n == 0 || errno == ECONNRESET;
        }
    }

private:
    bool write(const QByteArray &bytes) { return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    int m_fd = -1;
};

QByteArray frameText(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref)
{
    return toJson(QJsonObject{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", ref}});
}

QByteArray requestHead(const QByteArray &line, const CloudServerProcess &s, const QByteArray &bearer, const QByteArray &more = {})
{
    return line + " HTTP/1.1\r\nHost: x\r\napikey: " + s.anonKey() + "\r\nAuthorization: Bearer " + bearer + "\r\n" + more + "\r\n";
}

// The most the system holds in a socket's send buffer: what a peer that does not read may take
// without the server holding anything itself.
qint64 maxKernelSendBuffer()
{
    QFile f("/proc/sys/net/ipv4/tcp_wmem");
    const qint64 max = f.open(QIODevice::ReadOnly) ? f.readAll().simplified().split(' ').value(2).toLongLong() : 0;
    return max > 0 ? max : 4 * 1024 * 1024;
}

auto replyTo(const QString &ref)
{
    return [ref](const QJsonObject &f) { return isEvent(f, "phx_reply") && f.value("ref").toString() == ref; };
}

} // namespace

TEST(CloudRealtimeLimits, APeerThatDoesNotReadIsCutOffWhileOthersAreServed)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--realtime-queue-bytes", "131072"});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("silent");
    const QString topic = "realtime:brcr-sync-" + a.id;
    SilentPeer silent;
    ASSERT_TRUE(silent.open(*srv));
    ASSERT_TRUE(silent.sendText(frameText(topic, "phx_join", personalJoin(a, "sync_procedures"), "1")));
    ASSERT_TRUE(silent.readUntil("phx_reply").contains("\"ok\""));

    // Every presence track of a second socket on the topic sends the silent peer a diff of about
    // 2 KB: more than the system's buffers and the server's queue for it hold together.
    RealtimeTestClient talker;
    ASSERT_TRUE(talker.open(srv->baseUrl(), srv->anonKey()));
    ASSERT_EQ(replyStatus(talker.join(topic, personalJoin(a, "sync_procedures"))), "ok");
    const QString pad(900, QLatin1Char('p'));
    const qint64 tracks = (maxKernelSendBuffer() + 4 * 1024 * 1024) / 1800;
    for (int sent = 0; sent < tracks;) {
        QString last;
        for (int i = 0; i < 50; ++i, ++sent) {
            last = QString("t%1").arg(sent);
            talker.send(topic, "presence", QJsonObject{{"type", "presence"}, {"event", "track"}, {"payload", QJsonObject{{"pad", pad + last}}}}, last);
        }
        // The talker reads its answers as they come, so it is never cut off.
        ASSERT_FALSE(talker.waitFor(replyTo(last), 10000).isEmpty()) << "the reading socket was not served";
    }
    EXPECT_TRUE(silent.readToEnd()) << "the peer that did not read is still connected";
    talker.send("phoenix", "heartbeat", {}, "hb");
    EXPECT_FALSE(talker.waitFor(replyTo("hb")).isEmpty());
}

TEST(CloudRealtimeLimits, JoinsAreBoundedAndOversizedInputIsNotEchoed)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    auto srv = startServer({"--realtime-max-channels", "2"});
    ASSERT_TRUE(srv);
    const TestAccount a = f.createAccount("rt-bounds");
    const QString ws1 = createWorkspace(f, a), ws2 = createWorkspace(f, a, "Second");
    const QString personal = "realtime:brcr-sync-" + a.id;
    RealtimeTestClient rt;
    ASSERT_TRUE(rt.open(srv->baseUrl(), srv->anonKey()));

    QJsonObject copies = personalJoin(a, "sync_procedures");
    QJsonObject config = copies.value("config").toObject();
    QJsonArray bindings;
    for (int i = 0; i < 65; ++i) bindings.append(config.value("postgres_changes").toArray().at(0));
    config.insert("postgres_changes", bindings);
    copies.insert("config", config);
    EXPECT_EQ(replyStatus(rt.join(personal, copies)), "error") << "65 bindings on one join";

    EXPECT_EQ(replyStatus(rt.join(personal, personalJoin(a, "sync_procedures"))), "ok");
    EXPECT_EQ(replyStatus(rt.join("realtime:brcr-ws-" + ws1, workspaceJoin(a, ws1))), "ok");
    EXPECT_EQ(replyStatus(rt.join("realtime:brcr-ws-" + ws2, workspaceJoin(a, ws2))), "error") << "a third channel";
    EXPECT_EQ(replyStatus(rt.join(personal, personalJoin(a, "sync_procedures"))), "ok") << "joining a held channel again";

    rt.send(QString(900 * 1024, QLatin1Char('x')), "phx_join", {});
    EXPECT_TRUE(waitUntil([&] { return !rt.isOpen(); }, 10000)) << "a 900 KB topic was answered";
    for (const QJsonObject &fr : rt.pending()) EXPECT_LT(toJson(fr).size(), 8192) << "echoed: " << toJson(fr).left(200).toStdString();
}

TEST(CloudRealtimeLimits, AJoinWaitingOnTheDatabaseHoldsUpNoOtherSocket)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const TestAccount owner = f.createAccount("rt-lookup");
    const QString ws = createWorkspace(f, owner);
    RealtimeTestClient joining, other;
    ASSERT_TRUE(joining.open(srv->baseUrl(), srv->anonKey()) && other.open(srv->baseUrl(), srv->anonKey()));

    // The membership table is locked, so the join's look-up waits.
    PGconn *locker = PQconnectdb(f.dbUrl().toUtf8().constData());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PGresult *locked = PQexec(locker, "LOCK TABLE public.workspace_members IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
    PQclear(locked);
    joining.send("realtime:brcr-ws-" + ws, "phx_join", workspaceJoin(owner, ws), "j1");
    pause(200);
    other.send("phoenix", "heartbeat", {}, "hb");
    const bool answered = !other.waitFor(replyTo("hb"), 4000).isEmpty();
    PQclear(PQexec(locker, "ROLLBACK"));
    PQfinish(locker);

    EXPECT_TRUE(answered) << "another socket's heartbeat waited for a membership look-up";
    EXPECT_EQ(replyStatus(joining.waitFor(replyTo("j1"))), "ok");
}

TEST(CloudLimits, SlowBodiesFromOneAddressCannotHoldEverySlot)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--max-connections", "24", "--max-connections-per-address", "8", "--body-grace-ms", "500",
                            "--min-body-rate", "1024"});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("slots");
    const QByteArray token = a.accessToken.toUtf8();

    // Without a key, a body is not read at all: the answer comes from the headers.
    {
        RawClient keyless;
        ASSERT_TRUE(keyless.open(*srv));
        keyless.send("POST /storage/v1/object/sign/bramblecrest-media/x/y.bin HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/json\r\nContent-Length: 4000000\r\n\r\n{");
        ASSERT_TRUE(keyless.readUntil(hasFullReply, 3000));
        EXPECT_TRUE(keyless.received.startsWith("HTTP/1.1 401")) << keyless.received.left(200).toStdString();
        EXPECT_TRUE(keyless.closedWithin(3000));
    }

    // One address opens every slot and sends one byte of each body...
    std::vector<std::unique_ptr<RawClient>> drips;
    for (int i = 0; i < 24; ++i) {
        drips.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(drips.back()->open(*srv));
        drips.back()->send(requestHead("POST /rest/v1/sync_app_preferences", *srv, token, "Content-Length: 100000\r\n") + "[");
    }
    // ...and another address is still served.
    RawClient other;
    ASSERT_TRUE(other.open(*srv, "127.0.0.2"));
    other.send(requestHead("GET /rest/v1/profiles?select=id", *srv, token));
    EXPECT_TRUE(other.readUntil(hasFullReply, 5000));
    EXPECT_TRUE(other.received.startsWith("HTTP/1.1 200")) << other.received.left(200).toStdString();

    // The drips the server took are answered 408 once they fall behind the minimum pace.
    int timedOut = 0;
    for (auto &d : drips) {
        EXPECT_TRUE(d->closedWithin(10000)) << "a stalled body still holds its connection";
        // One refused at once may have had its 503 cut short by the close.
        if (d->received.startsWith("HTTP/1.1 408")) ++timedOut;
        else EXPECT_TRUE(d->received.isEmpty() || d->received.startsWith("HTTP/1.1 503")) << d->received.left(200).toStdString();
    }
    EXPECT_GE(timedOut, 1);
    EXPECT_LE(timedOut, 8);
}

TEST(CloudLimits, AnonymousUploadsAreRefusedBeforeTheirBodyAndLeftoversGoAtStart)
{
    REQUIRE_CLOUD();
    auto srv = startServer({});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("anon-upload");
    RawClient raw;
    ASSERT_TRUE(raw.open(*srv));
    raw.send(requestHead("POST /storage/v1/object/bramblecrest-media/" + a.id.toUtf8() + "/x.bin", *srv, srv->anonKey(),
                         "Content-Length: 52428800\r\n") +
             QByteArray(64 * 1024, 'x'));
    ASSERT_TRUE(raw.readUntil(hasFullReply, 3000)) << "the body was awaited";
    EXPECT_TRUE(raw.received.startsWith("HTTP/1.1 403")) << raw.received.left(200).toStdString();
    const QDir incoming(srv->storageDir() + "/.incoming");
    EXPECT_TRUE(incoming.entryList(QDir::Files).isEmpty());

    // What an earlier run left half-received is removed when the server starts.
    QFile left(incoming.filePath("left-over"));
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write(QByteArray(4096, 'x'));
    left.close();
    srv->stop();
    QString err;
    ASSERT_TRUE(srv->restart(&err)) << err.toStdString();
    EXPECT_FALSE(QFile::exists(left.fileName()));
}

TEST(CloudLimits, AnswersLargerThanTheCapAreRefusedWithAClearError)
{
    REQUIRE_CLOUD();
    auto srv = startServer({"--max-response-bytes", "65536"});
    ASSERT_TRUE(srv);
    const TestAccount a = cloud().createAccount("big-answer");
    auto rows = [&](const QString &prefix) {
        QJsonArray out;
        for (int i = 0; i < 40; ++i) out.append(QJsonObject{{"user_id", a.id}, {"id", prefix + QString::number(i)}, {"value", QString(4000, 'v')}});
        return toJson(out);
    };
    ASSERT_EQ(serverCall(*srv, "POST", "/rest/v1/sync_app_preferences", rows("a"), a.accessToken).status, 201);

    const HttpResult all = serverCall(*srv, "GET", "/rest/v1/sync_app_preferences?select=*", {}, a.accessToken);
    EXPECT_EQ(all.status, 400) << all.body.left(200).toStdString();
    EXPECT_EQ(errorCode(all), "54000");
    EXPECT_TRUE(all.json().toObject().value("message").toString().contains("65536")) << all.body.left(200).toStdString();
    EXPECT_EQ(serverCall(*srv, "GET", "/rest/v1/sync_app_preferences?select=*&limit=5", {}, a.accessToken).json().toArray().size(), 5);

    // A write whose rows would come back too large is refused as a whole.
    const HttpResult echoed = serverCall(*srv, "POST", "/rest/v1/sync_app_preferences", rows("b"), a.accessToken, {{"Prefer", "return=representation"}});
    EXPECT_EQ(echoed.status, 400);
    const HttpResult ids = serverCall(*srv, "GET", "/rest/v1/sync_app_preferences?select=id", {}, a.accessToken);
    EXPECT_EQ(ids.json().toArray().size(), 40) << "the refused write was kept";
}
