// bramblecrest-cloud under load, on a throw-away PostgreSQL cluster on loopback:
// - a one-row read's latency (p50, p99) alone, while four clients sign in over and over, and
//   while another user reads 200,000 rows over and over;
// - the server's memory while ten clients slowly download one object, for two object sizes
//   (growth should not follow the object's size).
#include "cloud/cloudFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// A blocking HTTP/1.1 client on one kept-alive connection, usable from any thread.
class BlockingHttp {
public:
    explicit BlockingHttp(quint16 port) : m_port(port) {}

    // Answers the status (0 on failure); the body goes to out when given.
    int request(const QByteArray &method, const QByteArray &target, const QByteArray &headers, const QByteArray &body = {},
                QByteArray *out = nullptr)
    {
        // A connection the server has kept open is reused. In any other state the socket is
        // aborted first, which drops half-closed state and unread bytes before connecting again.
        if (m_sock.state() != QAbstractSocket::ConnectedState) {
            m_sock.abort();
            m_sock.connectToHost(QHostAddress::LocalHost, m_port);
            if (!m_sock.waitForConnected(5000)) return 0;
        }
        // The caller's headers must end with their own line break, because Content-Length follows
        // them directly. It is sent even for an empty body, as 0.
        m_sock.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // write() only fills the socket's buffer. No event loop runs in these threads, so this
        // wait is what pushes the bytes out, possibly in several parts.
        while (m_sock.bytesToWrite() > 0)
            if (!m_sock.waitForBytesWritten(30000)) return 0;
        QByteArray buf;
        int end = -1;
        while ((end = int(buf.indexOf("\r\n\r\n"))) < 0) {
            if (!m_sock.waitForReadyRead(60000)) return 0;
            buf += m_sock.readAll();
        }
        // Lower case makes the header search independent of the server's spelling. In "http/1.1
        // 200 ok" the status starts at index 9, after the eight characters of the version and a
        // space.
        const QByteArray head = buf.left(end).toLower();
        const int status = head.mid(9, 3).toInt();
        const int at = int(head.indexOf("content-length:"));
        // 15 is the length of "content-length:", so "content-length: 42" yields " 42", trimmed to
        // 42. Without that header the length counts as 0 and no more is read.
        const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        // The reads that found the blank line may already have brought part of the body, so
        // counting starts with what follows those four bytes.
        QByteArray rest = buf.mid(end + 4);
        while (rest.size() < length) {
            if (!m_sock.waitForReadyRead(60000)) return 0;
            rest += m_sock.readAll();
        }
        if (out) *out = rest;
        return status;
    }

private:
    quint16 m_port;
    QTcpSocket m_sock;
};

// The cluster, a server with a high row cap, two accounts and their request headers.
struct Load {
    CloudFixture *fixture = nullptr;
    CloudServerProcess server;
    quint16 port = 0;
    TestAccount reader, bulk;
    // Empty while the set-up is good; the benchmarks check it first and skip with this text.
    QString error;

    Load()
    {
        fixture = &CloudFixture::shared();
        if (!fixture->ok()) {
            error = fixture->error();
            return;
        }
        // The cap of 250,000 lies above the 200,000 rows seeded below, so it does not cut the bulk
        // read short.
        if (!server.start(fixture->dbUrl(), fixture->sameKeys({"--db-max-rows", "250000"}), &error)) return;
        port = quint16(QUrl(server.baseUrl()).port());
        reader = fixture->createAccount("bench-reader");
        bulk = fixture->createAccount("bench-bulk");
        // Each value is 40 characters, so the rows carry at least 8 MB of values. Rows that
        // already exist are left alone and raise no error.
        const QString seeded = runSql(fixture->dbUrl(), QStringLiteral(
            "INSERT INTO public.sync_app_preferences (user_id, id, value) "
            "SELECT '%1', 'pref-' || g, repeat('v', 40) FROM generate_series(1, 200000) g ON CONFLICT DO NOTHING").arg(bulk.id));
        if (!seeded.isEmpty()) error = seeded;
    }
    // Every line ends with a line break, so a caller can append further headers, as the upload
    // does with x-upsert.
    QByteArray headers(const TestAccount &a) const
    {
        return "apikey: " + fixture->anonKey() + "\r\nAuthorization: Bearer " + a.accessToken.toUtf8() + "\r\nContent-Type: application/json\r\n";
    }
};

Load &load()
{
    // Built on the first call, so both benchmarks share one server and one set of accounts.
    static Load l;
    return l;
}

// The vector is a copy, so sorting leaves the caller's order alone. With 400 samples, p50 is the
// element at index 200 and p99 the one at index 396.
void reportLatencies(benchmark::State &state, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
}

// Arg: 0 nothing else runs; 1 four clients sign in over and over; 2 another user reads 200,000 rows over and over.
void BM_OneRowReadUnderLoad(benchmark::State &state)
{
    Load &l = load();
    if (!l.error.isEmpty()) {
        state.SkipWithError(l.error.toUtf8().constData());
        return;
    }
    // The threads below hold references to these locals, so they must be joined before the
    // function returns.
    std::atomic<bool> stop{false};
    std::atomic<int> background{0};
    std::atomic<qint64> backgroundMs{0};
    std::atomic<int> lastFailure{0};
    std::vector<std::thread> others;
    const QByteArray signIn = QJsonDocument(QJsonObject{{"email", l.reader.email}, {"password", l.reader.password}}).toJson();
    if (state.range(0) == 1) {
        for (int i = 0; i < 4; ++i)
            others.emplace_back([&] {
                BlockingHttp http(l.port);
                while (!stop) {
                    QElapsedTimer t;
                    t.start();
                    const int status = http.request("POST", "/auth/v1/token?grant_type=password", l.headers(l.reader), signIn);
                    if (status == 200) {
                        ++background;
                        backgroundMs += t.elapsed();
                    } else {
                        lastFailure = status;
                    }
                }
            });
    } else if (state.range(0) == 2) {
        others.emplace_back([&] {
            BlockingHttp http(l.port);
            QByteArray body;
            while (!stop) {
                QElapsedTimer t;
                t.start();
                // A full answer is over 8 MB, so the size check keeps short answers from counting
                // as a finished bulk read.
                if (http.request("GET", "/rest/v1/sync_app_preferences?select=*", l.headers(l.bulk), {}, &body) == 200 && body.size() > 1000000) {
                    ++background;
                    backgroundMs += t.elapsed();
                }
            }
        });
    }
    QThread::msleep(300);  // the load is under way
    // This client has a connection of its own, opened by its first request, so the first sample
    // also includes connecting.
    BlockingHttp http(l.port);
    const QByteArray target = "/rest/v1/profiles?select=id&id=eq." + l.reader.id.toUtf8();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const int status = http.request("GET", target, l.headers(l.reader));
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        // The benchmark takes its time from here, in seconds, so the pause at the end of each
        // round is not counted.
        state.SetIterationTime(ms.back() / 1e3);
        if (status != 200) {
            state.SkipWithError("one-row read failed");
            // Leaves the loop instead of returning, so the threads are still stopped and joined;
            // destroying a joinable std::thread ends the process.
            break;
        }
        QThread::msleep(5);
    }
    // The threads look at the flag only between requests, so join() waits for the request each one
    // has under way.
    stop = true;
    for (std::thread &t : others) t.join();
    reportLatencies(state, ms);
    state.counters["background_done"] = double(background.load());
    if (lastFailure) state.counters["background_failed_status"] = lastFailure.load();
    // The average covers successful background requests only; the check avoids dividing by zero
    // when nothing ran beside the reads.
    if (background > 0) state.counters["background_avg_ms"] = double(backgroundMs.load()) / background.load();
}
BENCHMARK(BM_OneRowReadUnderLoad)->ArgName("load")->Arg(0)->Arg(1)->Arg(2)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg: the object's size in MB. Ten clients each read it at about 4 MB/s.
void BM_ServerMemoryWhileTenSlowDownloads(benchmark::State &state)
{
    Load &l = load();
    if (!l.error.isEmpty()) {
        state.SkipWithError(l.error.toUtf8().constData());
        return;
    }
    const qint64 size = state.range(0) * 1024 * 1024;
    const QByteArray key = l.reader.id.toUtf8() + "/bench/object-" + QByteArray::number(state.range(0)) + ".bin";
    {
        // The upload has a scope of its own, so its connection is closed before memory is
        // measured. The upsert header lets a repeated run replace the object.
        BlockingHttp up(l.port);
        if (up.request("POST", "/storage/v1/object/bramblecrest-media/" + key, l.headers(l.reader) + "x-upsert: true\r\n",
                       QByteArray(size, 'o')) != 200) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    const qint64 pid = l.server.pid();
    for (auto _ : state) {
        const qint64 base = processMemoryKb(pid, "VmRSS");
        std::atomic<int> finished{0};
        std::atomic<qint64> bytes{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 10; ++i)
            readers.emplace_back([&] {
                QTcpSocket s;
                // Without this limit Qt would take in data as fast as it arrives, whatever the
                // loop below reads. With it, a full buffer slows the sender, and the server meets
                // a truly slow client.
                s.setReadBufferSize(64 * 1024);
                s.connectToHost(QHostAddress::LocalHost, l.port);
                if (s.waitForConnected(5000)) {
                    s.write("GET /storage/v1/object/bramblecrest-media/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + l.headers(l.reader) +
                            "Connection: close\r\n\r\n");
                    s.waitForBytesWritten(5000);
                    qint64 got = 0;
                    while (got < size && s.waitForReadyRead(30000)) {
                        // At most 64 KB per 15 ms: 20 MB takes at least 320 reads, about 4.8 s,
                        // and 100 MB at least 1,600 reads, about 24 s.
                        const qint64 n = s.read(64 * 1024).size();
                        got += n;
                        bytes += n;
                        QThread::usleep(15000);  // about 4 MB/s
                    }
                }
                // Counted even when the connection failed or the download broke off, or the
                // sampling loop below would never end.
                ++finished;
            });
        // Starting at the base keeps the growth from going below zero. Memory is sampled every 50
        // ms, so a shorter spike can be missed.
        qint64 peak = base;
        while (finished < 10) {
            peak = std::max(peak, processMemoryKb(pid, "VmRSS"));
            QThread::msleep(50);
        }
        for (std::thread &t : readers) t.join();
        state.counters["rss_base_mb"] = double(base) / 1024;
        state.counters["rss_growth_mb"] = double(peak - base) / 1024;
        // Shows whether the downloads really ran: ten full reads of a 20 MB object give about 200.
        state.counters["read_mb"] = double(bytes.load()) / (1024 * 1024);
    }
}
BENCHMARK(BM_ServerMemoryWhileTenSlowDownloads)->ArgName("object_mb")->Arg(20)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The server stops before the database cluster it uses, and both stop while the application
    // object still exists; static objects are destroyed only after main returns.
    load().server.stop();
    CloudFixture::shared().stop();
    benchmark::Shutdown();
    return 0;
}
