#include "rest/ConnectionDispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/ThreadPool.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Kestrix::ConnectionDispatcher;

// Connections that count how many run at once and, while `held`, wait to be let go.
struct Gauge {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    int running = 0;
    int most = 0;
    int served = 0;

    void Release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            held = false;
        }
        changed.notify_all();
    }
    template <class Condition>
    bool WaitFor(Condition condition) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, condition);
    }
};

class GaugedConnection : public Poco::Net::TCPServerConnection {
public:
    GaugedConnection(const Poco::Net::StreamSocket& socket, Gauge& gauge)
        : Poco::Net::TCPServerConnection(socket), gauge(gauge) {}
    void run() override {
        std::unique_lock<std::mutex> guard(gauge.lock);
        gauge.most = std::max(gauge.most, ++gauge.running);
        gauge.changed.notify_all();
        gauge.changed.wait(guard, [this] { return !gauge.held; });
        --gauge.running;
        ++gauge.served;
        gauge.changed.notify_all();
    }

private:
    Gauge& gauge;
};

class GaugedFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    explicit GaugedFactory(Gauge& gauge) : gauge(gauge) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new GaugedConnection(socket, gauge);
    }

private:
    Gauge& gauge;
};

// One end of a socket pair for the dispatcher; the test keeps the other to see it closed.
struct Pair {
    Pair() {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            served = Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fds[0]));
            peer = fds[1];
        }
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    // True when the dispatcher's end was closed with nothing sent.
    bool Closed() const {
        timeval wait{5, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte = 0;
        return recv(peer, &byte, 1, 0) == 0;
    }
    Poco::Net::StreamSocket served;
    int peer = -1;
};

class ConnectionDispatcherTest : public ::testing::Test {
protected:
    std::shared_ptr<ConnectionDispatcher> Make(int maxThreads, std::size_t maxQueued, std::chrono::milliseconds idle) {
        return std::make_shared<ConnectionDispatcher>(new GaugedFactory(gauge), pool, maxThreads, maxQueued, idle);
    }
    // The dispatcher's workers once all have left, or at `until`.
    int WorkersLeftBy(std::chrono::steady_clock::time_point until) const {
        int workers = dispatcher->CurrentThreads();
        while (workers > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
            workers = dispatcher->CurrentThreads();
        }
        return workers;
    }
    // Stopped and idle before the pool and the gauge go.
    void TearDown() override {
        gauge.Release();
        if (dispatcher) {
            dispatcher->Stop();
            WorkersLeftBy(std::chrono::steady_clock::now() + 5s);
        }
        pool.joinAll();
    }

    Gauge gauge;
    Poco::ThreadPool pool{2, 16};
    std::shared_ptr<ConnectionDispatcher> dispatcher;
};

// Connections beyond the workers wait their turn; beyond the queue they are closed unserved.
TEST_F(ConnectionDispatcherTest, ServesAtMostMaxThreadsAtOnceQueuesTheNextAndClosesTheRest) {
    dispatcher = Make(3, 2, 1000ms);
    gauge.held = true;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        dispatcher->Enqueue(pairs.back()->served);
        // Taken by its worker before the next comes: the queue holds only those not yet taken.
        ASSERT_TRUE(gauge.WaitFor([this, i] { return gauge.running == i + 1; }));
    }
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        dispatcher->Enqueue(pairs.back()->served);
        pairs.back()->served = Poco::Net::StreamSocket();  // the dispatcher holds the only copy
    }
    EXPECT_TRUE(pairs.back()->Closed()) << "the third one waiting is one too many";
    EXPECT_EQ(dispatcher->CurrentThreads(), 3);
    gauge.Release();
    ASSERT_TRUE(gauge.WaitFor([this] { return gauge.served == 5; }));
    EXPECT_EQ(gauge.most, 3);
}

// A worker that has served its connection waits for the next instead of leaving at once, and
// goes back to the pool once its idle time has run out.
TEST_F(ConnectionDispatcherTest, AWorkerStaysForTheNextConnectionUntilItsIdleTimeRunsOut) {
    dispatcher = Make(4, 8, 1000ms);
    for (int i = 0; i < 3; ++i) {
        Pair pair;
        dispatcher->Enqueue(pair.served);
        ASSERT_TRUE(gauge.WaitFor([this, i] { return gauge.served == i + 1; }));
    }
    const auto served = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(dispatcher->CurrentThreads(), 1) << "the worker left as soon as the queue was empty";
    EXPECT_EQ(WorkersLeftBy(served + 10s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - served, 900ms);
}

// Stopping closes the waiting connections, lets the idle workers go at once and closes every
// later connection; the ones being served run to their end.
TEST_F(ConnectionDispatcherTest, StopClosesWhatWaitsAndEverythingLater) {
    dispatcher = Make(1, 4, 60000ms);
    gauge.held = true;
    Pair busy;
    dispatcher->Enqueue(busy.served);
    ASSERT_TRUE(gauge.WaitFor([this] { return gauge.running == 1; }));
    Pair waiting;
    dispatcher->Enqueue(waiting.served);
    waiting.served = Poco::Net::StreamSocket();
    dispatcher->Stop();
    EXPECT_TRUE(waiting.Closed());
    Pair late;
    dispatcher->Enqueue(late.served);
    late.served = Poco::Net::StreamSocket();
    EXPECT_TRUE(late.Closed());
    gauge.Release();
    ASSERT_TRUE(gauge.WaitFor([this] { return gauge.served == 1; }));
    EXPECT_EQ(WorkersLeftBy(std::chrono::steady_clock::now() + 2s), 0)
        << "the idle worker stayed for its idle minute after the stop";
}

} // namespace
