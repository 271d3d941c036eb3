/*
 * Relays HTTP between a client and an upstream server over loopback, with one thread for each
 * client connection. acceptLoop starts a worker running serve; serve reads a whole request, sends
 * it on, reads the whole reply and only then asks the rule what to do with it. Waits for data last
 * at most kPollMs before stopping_ is looked at again, while a held reply sleeps on stopped_.
 * mutex_ guards the rule and the worker list, and the destructor joins the acceptor before the
 * workers.
 */
#include "support/faultProxy.h"

#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bc::test {

namespace {

constexpr int kPollMs = 100;
constexpr qsizetype kMaxMessage = 64 * 1024 * 1024;

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// send may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE, which would end the test program.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// One HTTP message read whole: the head, then as many body bytes as Content-Length says.
struct Message {
    QByteArray raw;
    QByteArray head;
    QByteArray body;
};

qsizetype contentLength(const QByteArray &head)
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Splitting at '\n' leaves a '\r' on the line, which trimmed removes along with the blank
        // after the colon.
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            return line.mid(colon + 1).trimmed().toLongLong();
    }
    return 0;
}

// Reads one message from fd, carrying over what follows it in buffer. False on a closed connection,
// a stop, or a message past the bound.
bool readMessage(int fd, QByteArray &buffer, Message *out, const std::atomic<bool> &stopping, bool bodyless = false)
{
    qsizetype headEnd = -1;
    qsizetype need = -1;
    for (;;) {
        if (headEnd < 0 && (headEnd = buffer.indexOf("\r\n\r\n")) >= 0) {
            out->head = buffer.left(headEnd);
            // For the lines "POST / HTTP/1.1" and "Content-Length: 5", headEnd is 34 and need is
            // 34 + 4 + 5 = 43. A reply to HEAD may name a length yet carries no body, so bodyless
            // leaves it out.
            need = headEnd + 4 + (bodyless ? 0 : contentLength(out->head));
        }
        // Checked before polling, so a message already carried over in buffer is returned without
        // waiting for more data.
        if (need >= 0 && buffer.size() >= need) {
            out->raw = buffer.left(need);
            out->body = out->raw.mid(headEnd + 4);
            buffer.remove(0, need);
            return true;
        }
        if (stopping || buffer.size() > kMaxMessage)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
    }
}

FixtureRequest requestOf(const Message &m)
{
    FixtureRequest r;
    const QList<QByteArray> lines = m.head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            r.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    r.body = m.body;
    return r;
}

} // namespace

FaultProxy::FaultProxy(quint16 upstreamPort) : upstreamPort_(upstreamPort)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    // Started only once the socket listens; after a failure above, port_ stays 0 and no thread
    // runs.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy()
{
    {
        // Setting the flag under the lock keeps it from falling between serve's check and its
        // sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (acceptor_.joinable())
        acceptor_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    // With the acceptor joined, workers_ no longer grows and needs no lock. Holding mutex_ here
    // would block a worker that is waking from its wait.
    for (std::thread &t : workers_)
        t.join();
}

QString FaultProxy::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

void FaultProxy::setRule(std::function<Fault(const FixtureRequest &)> rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rule_ = std::move(rule);
}

FaultProxy::Fault FaultProxy::faultFor(const FixtureRequest &req)
{
    // The rule runs under mutex_, so it must not call setRule on this proxy.
    std::lock_guard<std::mutex> lock(mutex_);
    return rule_ ? rule_(req) : Fault::None;
}

void FaultProxy::acceptLoop()
{
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        const int client = ::accept(listenFd_, nullptr, nullptr);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void FaultProxy::serve(int client)
{
    QByteArray fromClient;
    for (;;) {
        Message request;
        if (!readMessage(client, fromClient, &request, stopping_))
            break;
        const FixtureRequest req = requestOf(request);
        const int upstream = connectLoopback(upstreamPort_);
        QByteArray fromServer;
        Message reply;
        const bool answered = upstream >= 0 && writeAll(upstream, request.raw) &&
                              readMessage(upstream, fromServer, &reply, stopping_, req.method == "HEAD");
        if (upstream >= 0)
            ::close(upstream);
        if (!answered)
            break;
        const Fault fault = faultFor(req);
        if (fault == Fault::DropReply) {
            ++dropped_;
            break;
        }
        if (fault == Fault::HoldReply) {
            ++held_;
            // The wait releases mutex_, so other requests and setRule go on while this reply is
            // held.
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_.wait(lock, [this] { return stopping_.load(); });
            break;
        }
        if (!writeAll(client, reply.raw) || reply.head.toLower().contains("connection: close"))
            break;
    }
    ::close(client);
}

} // namespace bc::test
