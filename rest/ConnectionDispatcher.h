#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

namespace Poco {
class ThreadPool;
}

namespace Kestrix {

// Runs every connection the request gate hands on, one worker thread of the HTTP library's
// pool per connection, as the library's own dispatcher does. Unlike that one, a worker that
// has served its connection waits for the next (up to the idle time) instead of going back to
// the pool whenever the queue is empty: under a run of short connections the library's
// dispatcher started and parked a pooled thread for nearly every connection, and those
// wake-ups and lock hand-overs were most of the server's time.
class ConnectionDispatcher : public std::enable_shared_from_this<ConnectionDispatcher> {
public:
    // At most maxThreads connections are served at once and maxQueued wait; one more is closed.
    ConnectionDispatcher(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool,
                         int maxThreads, std::size_t maxQueued, std::chrono::milliseconds idleTime);

    ConnectionDispatcher(const ConnectionDispatcher&) = delete;
    ConnectionDispatcher& operator=(const ConnectionDispatcher&) = delete;

    void Enqueue(const Poco::Net::StreamSocket& socket);
    // Closes the connections still waiting and lets every idle worker go; connections being
    // served run to their end. Later connections are closed at once.
    void Stop();

    // Workers serving or waiting for a connection.
    int CurrentThreads() const;
    int MaxThreads() const { return maxThreads; }

private:
    class Worker;

    void Serve();
    // Called with `lock` held.
    void StartWorker();

    Poco::Net::TCPServerConnectionFactory::Ptr factory;
    Poco::ThreadPool& pool;
    const int maxThreads;
    const std::size_t maxQueued;
    const std::chrono::milliseconds idleTime;

    mutable std::mutex lock;
    std::condition_variable available;
    std::deque<Poco::Net::StreamSocket> queue;
    int current = 0;  // workers started and not yet left
    int waiting = 0;  // of those, waiting for a connection
    bool stopped = false;
};

} // namespace Kestrix
