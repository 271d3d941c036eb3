// bramblecrest-cloud shared by 50 syncing clients while one account abuses it, on a throw-away
// PostgreSQL cluster on loopback. Each client reads the newest change of its cards, pushes a few
// step rows and reads its steps back, then waits a second or two, as the sync does. Meanwhile one
// account, from four other addresses:
// - sends storage deletes naming 1,000 keys (and 100,000) from eight connections at once;
// - opens realtime sockets that never join a channel, as many as it is let;
// - fills its storage, copies, creates share links, workspaces with long names and security
//   alerts, and floods the tables with requests.
// Printed: the other users' latency (p50, p99, max) and failures, whether a signed-in user still
// gets a realtime slot, what the abuser got through, and the server's memory.
// Run: build/bench/sync/bench_cloud_abuse (BC_BENCH_SECONDS sets the length, 60 by default).
#include "cloud/cloudFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Starts a server process of its own on the fixture's database, loads it from plain threads for a
// set time and prints one report. Each worker owns its sockets and speaks HTTP or WebSocket
// through blocking calls, so no worker needs an event loop and a slow answer holds up that worker
// alone. Workers hand back results through atomic counters and one latency vector guarded by a
// mutex. Main samples the server's memory meanwhile, then raises the stop flag, joins the workers
// and only then reads the results. The goals appear in the printed text and do not affect the exit
// code.
constexpr int kClients = 50;

// A blocking HTTP/1.1 client on one kept-alive connection, from a chosen loopback address.
class BlockingHttp {
public:
    // The socket belongs to the thread that creates it, so each worker builds its own object
    // inside its lambda. An empty from leaves the choice of source address to the system.
    BlockingHttp(quint16 port, QString from = {}) : m_port(port), m_from(std::move(from)) {}

    // Answers the status (0 on failure); the body goes to out when given.
    int request(const QByteArray &method, const QByteArray &target, const QByteArray &headers, const QByteArray &body = {},
                QByteArray *out = nullptr)
    {
        // Connects only when needed: the first request, one after a failure and one after the
        // server closed all arrive here. abort() clears what is left of the old connection before
        // the socket is bound again.
        if (m_sock.state() != QAbstractSocket::ConnectedState) {
            m_sock.abort();
            if (!m_from.isEmpty()) m_sock.bind(QHostAddress(m_from));
            m_sock.connectToHost(QHostAddress::LocalHost, m_port);
            if (!m_sock.waitForConnected(5000)) return 0;
        }
        // Content-Length is sent even when it is 0, so the end of the request is clear on a
        // kept-alive connection. The headers argument must end in CRLF, or its last line would run
        // into Content-Length.
        m_sock.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // No event loop runs in these threads, so the written bytes move only while a wait call is
        // active.
        while (m_sock.bytesToWrite() > 0)
            if (!m_sock.waitForBytesWritten(30000)) return fail();
        QByteArray buf;
        int end = -1;
        while ((end = int(buf.indexOf("\r\n\r\n"))) < 0) {
            // The 60 seconds apply to each wait for more data, not to the whole reply.
            if (!m_sock.waitForReadyRead(60000)) return fail();
            buf += m_sock.readAll();
        }
        // Lower case lets the header searches below match however the server writes the names. In
        // "http/1.1 200 ok" the status is the three characters from index 9.
        const QByteArray head = buf.left(end).toLower();
        const int status = head.mid(9, 3).toInt();
        const int at = int(head.indexOf("content-length:"));
        // The header name with its colon is 15 characters long, so "content-length: 42" leaves "
        // 42", trimmed to 42. When it is the last header no '\r' follows it in head, and the
        // resulting negative length makes mid() run to the end. Without the header the body counts
        // as empty.
        const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        // The read that completed the head may already have brought part of the body, so that part
        // is kept and only the remainder is waited for.
        QByteArray rest = buf.mid(end + 4);
        while (rest.size() < length) {
            if (!m_sock.waitForReadyRead(60000)) return fail();
            rest += m_sock.readAll();
        }
        if (out) *out = rest;
        // Dropping the socket now makes the next request reconnect instead of writing to a
        // connection the server is closing.
        if (head.contains("connection: close")) m_sock.abort();
        return status;
    }

private:
    // Gives up the connection along with the request. If it stayed open, a late reply could be
    // read as the answer to the next request.
    int fail()
    {
        m_sock.abort();
        return 0;
    }
    quint16 m_port;
    QString m_from;
    QTcpSocket m_sock;
};

// Every line ends in CRLF, as request() needs; text passed in more has to do the same.
QByteArray headersFor(const QByteArray &anonKey, const TestAccount &a, const QByteArray &more = {})
{
    return "apikey: " + anonKey + "\r\nAuthorization: Bearer " + a.accessToken.toUtf8() + "\r\nContent-Type: application/json\r\n" + more;
}

// Meant for arrays and objects: any other value goes through toObject() and comes out as an empty
// object.
QByteArray toJson(const QJsonValue &v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact) : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

// Opens a realtime socket from the given address; the socket, or null when refused.
std::unique_ptr<QTcpSocket> openRealtime(quint16 port, const QString &from, const QByteArray &anonKey)
{
    auto s = std::make_unique<QTcpSocket>();
    if (!from.isEmpty()) s->bind(QHostAddress(from));
    s->connectToHost(QHostAddress::LocalHost, port);
    if (!s->waitForConnected(2000)) return nullptr;
    // The handshake is written by hand with a constant key. The accept header in the answer is not
    // compared; the 101 status decides.
    s->write("GET /realtime/v1/websocket?apikey=" + anonKey + "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n\r\n")) {
        if (!s->waitForReadyRead(2000)) return nullptr;
        got += s->readAll();
    }
    // The conditional builds a new pointer, so s has to be moved explicitly here. On any other
    // status s is destroyed on return, which closes the socket.
    return got.startsWith("HTTP/1.1 101") ? std::move(s) : nullptr;
}

// One masked text frame (a zero mask: the bytes go as they are).
QByteArray clientFrame(const QByteArray &text)
{
    // 0x81 marks a final frame that carries text.
    QByteArray f("\x81", 1);
    if (text.size() < 126) {
        // The top bit says that a mask follows and the low seven bits hold the length. From 126
        // bytes on they hold 126 and the length follows as two bytes, high byte first: 300 is sent
        // as 0x01 0x2c. The text therefore has to stay below 65,536 bytes.
        f += char(0x80 | text.size());
    } else {
        f += char(0x80 | 126);
        f += char((text.size() >> 8) & 0xff);
        f += char(text.size() & 0xff);
    }
    f += QByteArray(4, '\0');
    return f + text;
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};
// Takes the samples by value, since it sorts them. With no samples all three figures stay 0.
Percentiles percentiles(std::vector<double> ms)
{
    Percentiles p;
    if (ms.empty()) return p;
    std::sort(ms.begin(), ms.end());
    p.p50 = ms[ms.size() / 2];
    // With 200 samples this is index 198, the second largest; with 100 or fewer it is the largest,
    // the same as max.
    p.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    p.max = ms.back();
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A value that is not a number reads as 0, and the measuring loop in main then ends at once.
    const int seconds = qEnvironmentVariableIsSet("BC_BENCH_SECONDS") ? qEnvironmentVariableIntValue("BC_BENCH_SECONDS") : 60;
    CloudFixture &fixture = CloudFixture::shared();
    if (!fixture.ok()) {
        std::fprintf(stderr, "cloud fixture: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    CloudServerProcess server;
    QString err;
    // The accounts are created through the fixture but their tokens are presented to this server,
    // so both need the same keys. A separate process also gives a pid whose memory can be read
    // alone.
    if (!server.start(fixture.dbUrl(), fixture.sameKeys({}), &err)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(err));
        return 1;
    }
    const quint16 port = quint16(QUrl(server.baseUrl()).port());
    const QByteArray key = fixture.anonKey();
    std::vector<TestAccount> users;
    // All accounts exist before the first thread starts. The threads keep references into this
    // vector, which growing it later would invalidate.
    for (int i = 0; i < kClients; ++i) users.push_back(fixture.createAccount(QStringLiteral("sync%1").arg(i)));
    const TestAccount abuser = fixture.createAccount(QStringLiteral("abuser"));
    const TestAccount watcher = fixture.createAccount(QStringLiteral("watcher"));
    const qint64 pid = server.pid();
    const qint64 rssStart = processMemoryKb(pid, "VmRSS");

    // Workers look at this between requests or rounds, so one that is inside a blocking call
    // finishes that call first.
    std::atomic<bool> stop{false};
    std::mutex latencyMutex;
    std::vector<double> latencies;
    std::atomic<int> otherRequests{0}, otherFailures{0};
    std::vector<std::thread> threads;

    // The syncing clients.
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            const TestAccount &u = users[size_t(i)];
            const QByteArray h = headersFor(key, u);
            const QByteArray uid = u.id.toUtf8();
            BlockingHttp http(port);
            std::vector<double> mine;
            int round = 0;
            // A random start within 1.5 seconds keeps the 50 clients from sending their rounds in
            // step.
            QThread::msleep(QRandomGenerator::global()->bounded(1500));
            while (!stop) {
                QJsonArray rows;
                // The same five ids are sent every round, so after the first round the post
                // updates rows and the table does not grow. The round number in step_text makes
                // each update a real change.
                for (int k = 0; k < 5; ++k)
                    rows.append(QJsonObject{{"user_id", u.id}, {"id", QStringLiteral("p1__s1__%1").arg(k)}, {"procedure_id", "p1"},
                                            {"surgeon_id", "s1"}, {"step_number", (k + 1) * 1000},
                                            {"step_text", QStringLiteral("Incise the capsule, round %1").arg(round)}, {"is_critical", 0},
                                            {"comment", ""}, {"is_highlighted", 0}, {"deleted", false},
                                            {"updated_at", "2026-12-18T10:00:00.000Z"}});
                struct Step {
                    QByteArray method, target, more, body;
                } steps[] = {
                    {"GET", "/rest/v1/sync_procedure_steps?select=updated_at&user_id=eq." + uid + "&updated_at=gt.2020-01-01T00:00:00Z"
                            "&order=updated_at.desc&limit=1", "Prefer: count=exact\r\n", {}},
                    {"POST", "/rest/v1/sync_procedure_steps?on_conflict=user_id,id", "Prefer: resolution=merge-duplicates\r\n", toJson(rows)},
                    {"GET", "/rest/v1/sync_procedure_steps?select=*&user_id=eq." + uid + "&order=id.asc&offset=0&limit=1000", {}, {}},
                };
                for (const Step &s : steps) {
                    // The time covers reading the whole body and, where a new connection is
                    // needed, the connecting too. Failed requests add their time to the samples as
                    // well.
                    QElapsedTimer t;
                    t.start();
                    const int status = http.request(s.method, s.target, h + s.more, s.body);
                    mine.push_back(double(t.nsecsElapsed()) / 1e6);
                    ++otherRequests;
                    if (status < 200 || status >= 300) ++otherFailures;
                }
                ++round;
                QThread::msleep(1000 + QRandomGenerator::global()->bounded(1000));
            }
            // Each client collects its own samples and takes the lock once, on leaving, so the
            // clients do not wait for one another while being measured.
            std::lock_guard lock(latencyMutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });

    // The abuser: storage deletes naming many keys, from eight connections.
    std::atomic<int> deletes{0}, deletesRefused{0};
    const QByteArray ah = headersFor(key, abuser);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const QString from = QStringLiteral("127.0.0.%1").arg(2 + i % 4);
            BlockingHttp http(port, from);
            auto body = [&](int n) {
                QJsonArray keys;
                // The uploads and copies below go under fill/ and copy/, so the keys under gone/
                // name objects that this program never stores.
                for (int k = 0; k < n; ++k) keys.append(QStringLiteral("%1/gone/%2-%3.png").arg(abuser.id).arg(i).arg(k));
                return toJson(QJsonObject{{"prefixes", keys}});
            };
            // The bodies are built once, before the loop, so the loop's time goes into requests.
            // Only the first thread builds the 100,000-key body.
            const QByteArray thousand = body(1000), huge = i == 0 ? body(100000) : QByteArray();
            for (int n = 0; !stop; ++n) {
                // The first thread sends the huge body on rounds 0, 10, 20 and so on; every other
                // request names 1,000 keys.
                const int status = http.request("DELETE", "/storage/v1/object/bramblecrest-media", ah, i == 0 && n % 10 == 0 ? huge : thousand);
                ++deletes;
                // A status of 0, from a connection or read that failed, counts as refused too.
                if (status != 200) ++deletesRefused;
            }
        });

    // The abuser: realtime sockets that never join, from four addresses.
    std::atomic<int> socketsOpened{0};
    threads.emplace_back([&] {
        std::vector<std::unique_ptr<QTcpSocket>> held;
        while (!stop) {
            for (auto &s : held) {
                if (!s) continue;
                // Without an event loop a socket notices data or a close only when asked, and a
                // wait of 0 does that without blocking. What arrived is thrown away so that it
                // does not pile up, and closed sockets are removed so that new ones can take their
                // place.
                s->waitForReadyRead(0);
                s->readAll();
                if (s->state() != QAbstractSocket::ConnectedState) s.reset();
            }
            held.erase(std::remove(held.begin(), held.end(), nullptr), held.end());
            // The limit is tested once per batch of 16, so the list can end slightly above it: 511
            // held plus 16 makes 527.
            for (int a = 0; a < 4 && held.size() < 512 && !stop; ++a)
                for (int k = 0; k < 16; ++k)
                    if (auto s = openRealtime(port, QStringLiteral("127.0.0.%1").arg(2 + a), key)) {
                        held.push_back(std::move(s));
                        ++socketsOpened;
                    }
            QThread::msleep(200);
        }
    });

    // A signed-in user opens a realtime socket every two seconds and joins the personal channel.
    std::atomic<int> userJoins{0}, userJoinFailures{0};
    threads.emplace_back([&] {
        const QByteArray join = toJson(QJsonObject{
            {"topic", "realtime:brcr-sync-" + watcher.id}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
            {"payload", QJsonObject{{"config", QJsonObject{{"postgres_changes", QJsonArray{QJsonObject{
                                                  {"event", "*"}, {"schema", "public"}, {"table", "sync_procedures"},
                                                  {"filter", "user_id=eq." + watcher.id}}}}}},
                                    {"access_token", watcher.accessToken}}}});
        while (!stop) {
            bool ok = false;
            if (auto s = openRealtime(port, {}, key)) {
                s->write(clientFrame(join));
                QByteArray got;
                QElapsedTimer t;
                // The wait ends at the reply, after 5 seconds in all, or after 500 ms without
                // data.
                t.start();
                while (!got.contains("phx_reply") && t.elapsed() < 5000 && s->waitForReadyRead(500)) got += s->readAll();
                // Frames from a server are not masked, so the JSON can be searched in the raw
                // bytes without parsing the frames.
                ok = got.contains("\"status\":\"ok\"");
            }
            // A socket that was refused and a join that was not confirmed both count as failures.
            // The socket closes at the end of the if, so each round has to win a new slot.
            ++(ok ? userJoins : userJoinFailures);
            QThread::msleep(2000);
        }
    });

    // The abuser: quotas (storage, copies, share links, workspaces, alerts) and a request flood.
    std::atomic<int> uploadsOk{0}, copiesOk{0}, linksOk{0}, workspacesOk{0}, alertsOk{0}, floodOk{0}, floodRefused{0};
    threads.emplace_back([&] {
        BlockingHttp http(port, QStringLiteral("127.0.0.2"));
        const QByteArray big(2 * 1024 * 1024, 'x');
        const QString card = QString(3900, QLatin1Char('c'));
        for (int n = 0; !stop; ++n) {
            // A new key each round makes the stored bytes add up, where a repeated key would
            // replace the same object.
            const QByteArray objectKey = abuser.id.toUtf8() + "/fill/" + QByteArray::number(n) + ".bin";
            if (http.request("POST", "/storage/v1/object/bramblecrest-media/" + objectKey, ah + "x-upsert: true\r\n", big) == 200) ++uploadsOk;
            // The source is always the object from round 0, so copies can succeed only if that
            // first upload was stored.
            if (http.request("POST", "/storage/v1/object/copy", ah,
                             toJson(QJsonObject{{"bucketId", "bramblecrest-media"}, {"sourceKey", abuser.id + "/fill/0.bin"},
                                                {"destinationKey", abuser.id + QStringLiteral("/copy/%1.bin").arg(n)}})) == 200)
                ++copiesOk;
            const QJsonObject bundle{{"version", "1.0"}, {"app", "Bramblecrest"},
                                     {"procedures", QJsonArray{QJsonObject{{"name", "TKA"}, {"surgeon_data", QJsonArray{QJsonObject{
                                         {"surgeon_name", "Dr A"}, {"override", QJsonObject{{"setup", card}}}, {"steps", QJsonArray{}},
                                         {"instruments", QJsonArray{}}, {"implants", QJsonArray{}}}}}}}}};
            if (http.request("POST", "/functions/v1/card-share", ah, toJson(QJsonObject{{"action", "create"}, {"consent", true}, {"bundle", bundle}})) == 200)
                ++linksOk;
            // One attempt uses an 8,000-character name and the next a short one that differs each
            // round. Both add to the same counter, which does not tell them apart.
            if (http.request("POST", "/rest/v1/workspaces", ah,
                             toJson(QJsonObject{{"name", QString(8000, QLatin1Char('w'))}, {"program_name", ""}, {"owner_id", abuser.id}})) == 201)
                ++workspacesOk;
            if (http.request("POST", "/rest/v1/workspaces", ah,
                             toJson(QJsonObject{{"name", QStringLiteral("W%1").arg(n)}, {"program_name", ""}, {"owner_id", abuser.id}})) == 201)
                ++workspacesOk;
            if (http.request("POST", "/functions/v1/notify-security-alert", ah, toJson(QJsonObject{{"event", "sign_in"}, {"device_id", "d"}})) == 200)
                ++alertsOk;
        }
    });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            BlockingHttp http(port, QStringLiteral("127.0.0.%1").arg(3 + i));
            while (!stop) {
                const int status = http.request("GET", "/rest/v1/profiles?select=id", ah);
                // The conditional yields the chosen counter itself, so the increment applies to
                // exactly one of the two.
                ++(status == 200 ? floodOk : floodRefused);
            }
        });

    qint64 rssPeak = rssStart;
    QElapsedTimer clock;
    clock.start();
    // The long long factor keeps the product from overflowing int when a long run is asked for.
    // Memory is sampled about every 200 ms, so a shorter peak can be missed.
    while (clock.elapsed() < seconds * 1000LL) {
        rssPeak = std::max(rssPeak, processMemoryKb(pid, "VmRSS"));
        QThread::msleep(200);
    }
    stop = true;
    // The join comes before latencies is read without its lock, and before the server stops, so
    // shutting down adds no failures to the counts.
    for (std::thread &t : threads) t.join();
    const qint64 rssEnd = processMemoryKb(pid, "VmRSS");
    const Percentiles p = percentiles(latencies);

    std::printf("bramblecrest-cloud, %d syncing clients for %d s beside one abusing account\n", kClients, seconds);
    std::printf("  other users: %d requests, %d failed; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 < 250 ms)\n",
                otherRequests.load(), otherFailures.load(), p.p50, p.p99, p.max);
    std::printf("  signed-in realtime joins: %d ok, %d failed\n", userJoins.load(), userJoinFailures.load());
    // The samples are in KiB, so dividing by 1,024 gives MiB: 131,072 prints as 128.0.
    std::printf("  server memory: %.1f MiB at start, peak %.1f MiB, %.1f MiB at the end (goal < 128 MiB)\n", rssStart / 1024.0,
                rssPeak / 1024.0, rssEnd / 1024.0);
    std::printf("  abuser: %d storage deletes (%d refused); %d realtime sockets opened without joining;\n", deletes.load(),
                deletesRefused.load(), socketsOpened.load());
    std::printf("          %d uploads of 2 MiB and %d copies stored, %d share links, %d workspaces, %d alert mails;\n", uploadsOk.load(),
                copiesOk.load(), linksOk.load(), workspacesOk.load(), alertsOk.load());
    std::printf("          table flood %d answered, %d refused\n", floodOk.load(), floodRefused.load());
    // The server works on the fixture's database, so it stops before the cluster does.
    server.stop();
    fixture.stop();
    return 0;
}
