#include "rest/ConnectionDispatcher.h"

#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

namespace Kestrix {

namespace {

// A connection that will not be served: closed, whatever state its socket is in.
void CloseUnserved(Poco::Net::StreamSocket socket) {
    try {
        socket.close();
    } catch (...) {
    }
}

} // namespace

// One pooled thread's stay in the dispatcher. It keeps the dispatcher alive while it runs and
// deletes itself at the end (the pool only forgets its target after the run).
class ConnectionDispatcher::Worker : public Poco::Runnable {
public:
    explicit Worker(std::shared_ptr<ConnectionDispatcher> owner) : owner(std::move(owner)) {}

    void run() override {
        owner->Serve();
        delete this;
    }

private:
    const std::shared_ptr<ConnectionDispatcher> owner;
};

ConnectionDispatcher::ConnectionDispatcher(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool,
                                           int maxThreads, std::size_t maxQueued, std::chrono::milliseconds idleTime)
    : factory(std::move(factory)), pool(pool), maxThreads(maxThreads), maxQueued(maxQueued), idleTime(idleTime) {}

void ConnectionDispatcher::Enqueue(const Poco::Net::StreamSocket& socket) {
    bool taken = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!stopped && queue.size() < maxQueued) {
            queue.push_back(socket);
            taken = true;
            wake = waiting > 0;
            // A worker that is woken but has not yet taken its connection still counts as
            // waiting: a second connection meanwhile may start one more worker than needed,
            // which leaves again after its idle time.
            if (queue.size() > static_cast<std::size_t>(waiting) && current < maxThreads) {
                StartWorker();
            }
        }
    }
    if (wake) {
        // After the unlock, so that the woken worker does not block on the lock at once.
        available.notify_one();
    }
    if (!taken) {
        CloseUnserved(socket);
    }
}

void ConnectionDispatcher::StartWorker() {
    auto worker = std::make_unique<Worker>(shared_from_this());
    try {
        pool.start(*worker);
    } catch (const Poco::Exception&) {
        return;  // no pooled thread free: the connection waits for a running worker
    }
    worker.release();  // deletes itself after its run
    ++current;
}

void ConnectionDispatcher::Serve() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        if (queue.empty() && !stopped) {
            ++waiting;
            const bool woken = available.wait_for(guard, idleTime, [this] { return stopped || !queue.empty(); });
            --waiting;
            if (!woken) {
                break;  // idle for the whole idle time: the thread goes back to the pool
            }
        }
        if (stopped) {
            break;
        }
        const Poco::Net::StreamSocket socket = std::move(queue.front());
        queue.pop_front();
        guard.unlock();
        try {
            const std::unique_ptr<Poco::Net::TCPServerConnection> connection(factory->createConnection(socket));
            connection->run();
        } catch (...) {
            // The connection's own errors end only that connection.
        }
        guard.lock();
    }
    --current;
}

void ConnectionDispatcher::Stop() {
    std::deque<Poco::Net::StreamSocket> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        left.swap(queue);
    }
    available.notify_all();
    for (const Poco::Net::StreamSocket& socket : left) {
        CloseUnserved(socket);
    }
}

int ConnectionDispatcher::CurrentThreads() const {
    std::lock_guard<std::mutex> guard(lock);
    return current;
}

} // namespace Kestrix
