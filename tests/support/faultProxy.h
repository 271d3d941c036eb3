// A loopback HTTP proxy for tests that put faults between a client and a real server: every request
// goes through to the server, and its reply is passed back, dropped (the client's connection closed
// after the server has answered) or held (never passed back while the test runs), as the test's rule
// says. Each request is sent to the server on a connection of its own, so a dropped or held reply
// never disturbs another request. Runs on threads of its own, so a test may block on a call.
#pragma once

#include "support/fixtureHttpServer.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bc::test {

class FaultProxy {
public:
    enum class Fault { None, DropReply, HoldReply };

    // Listens on 127.0.0.1 (a free port) in front of the server on 127.0.0.1:upstreamPort.
    explicit FaultProxy(quint16 upstreamPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    quint16 port() const { return port_; }
    QString baseUrl() const;

    // The fault for each request from now on (none: every reply passed back).
    void setRule(std::function<Fault(const FixtureRequest &)> rule);
    // Replies the server gave that the client never got, by kind.
    int dropped() const { return dropped_; }
    int held() const { return held_; }

private:
    void acceptLoop();
    void serve(int client);
    Fault faultFor(const FixtureRequest &req);

    quint16 upstreamPort_;
    quint16 port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> dropped_{0};
    std::atomic<int> held_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::function<Fault(const FixtureRequest &)> rule_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

} // namespace bc::test
