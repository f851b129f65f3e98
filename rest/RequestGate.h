#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

namespace Kestrix {

// Accepts the connections of a listening socket and holds each one until its request has
// arrived whole (the head, and the body up to kBodyBytes), looking at the kernel's receive
// buffer without taking from it. Only then does the connection go on to the HTTP workers,
// which read the request as it arrived: an idle or slow client holds no worker, and one whose
// request is not complete by its deadline gets 408 and is closed.
// Owns one thread; Start and Stop are called from the owner's thread. The socket calls of the
// REST layer (epoll, poll, peek) live in its source file.
class RequestGate {
public:
    using Dispatch = std::function<void(const Poco::Net::StreamSocket&)>;

    enum class Readiness {
        Waiting,            // more of the head or body is to come
        WaitingForContinue, // head complete, the client waits for "100 Continue" before its body
        Complete,           // hand it on
        TooLarge,           // a head longer than kHeadBytes
    };

    static constexpr std::size_t kHeadBytes = 16 * 1024;
    // A longer body is handed on once this much of it is there; the handler refuses it.
    static constexpr std::size_t kBodyBytes = 16 * 1024;
    // Connections held at once; beyond that the one waiting longest is closed.
    static constexpr std::size_t kMaxWaiting = 4096;

    // `deadline`: how long a connection may take from its accept to a complete request.
    RequestGate(const Poco::Net::ServerSocket& listening, Dispatch dispatch,
                std::chrono::milliseconds deadline);
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    void Start();
    // Stops accepting and closes the connections still waiting; returns when the thread ended.
    void Stop();
    // Any thread: a connection whose reply was sent and that stays open comes back to wait for
    // its next request here, with the same deadline; one that sends nothing in that time is
    // closed without a reply. Closes the connection when the gate is not running.
    void Readmit(const Poco::Net::StreamSocket& socket);

    // What the bytes received so far on a connection allow.
    static Readiness Inspect(std::string_view received);

    // For the event streams: true when the client has closed its end or the connection broke,
    // also while there is nothing to write. Bytes the client sent are left unread.
    static bool PeerHasLeft(const Poco::Net::StreamSocket& socket);
    // For the event streams: writes `size` bytes in as few sends as the socket takes them (a
    // response stream sends in pieces of its 4 KiB buffer, each one a wake-up of the client).
    // False when the connection broke or the client took nothing for the send timeout.
    static bool SendAll(const Poco::Net::StreamSocket& socket, const char* data, std::size_t size);
    // For a connection kept open after a reply: true when its next request is there whole
    // within `wait` (bytes left unread), so the worker can serve it without the gate's round trip.
    static bool NextRequestArrives(const Poco::Net::StreamSocket& socket, std::chrono::microseconds wait);

private:
    struct Held {
        Poco::Net::StreamSocket socket;
        std::uint64_t serial = 0;
        bool continueSent = false;
        bool keptAlive = false;  // came back after a reply: an idle end is no timeout
    };
    struct Expiry {
        std::chrono::steady_clock::time_point deadline;
        int fd;
        std::uint64_t serial;
    };

    void Run();
    void AcceptAll();
    // Holds a connection (gate thread); false when epoll refused it.
    bool Hold(Poco::Net::StreamSocket socket, bool keptAlive);
    void TakeReadmitted();
    void Check(int fd, bool hungUp);
    void Forward(int fd);
    // Gives a connection whose request is complete to the workers; a `fresh` one (not kept
    // from an earlier request) gets no-delay first.
    void HandOn(const Poco::Net::StreamSocket& socket, bool fresh);
    // Sends `reply` if the socket takes it at once, then closes the connection.
    void Refuse(int fd, std::string_view reply);
    // Makes the coming close of a connection whose client has closed its end a reset.
    static void Abort(int fd);
    void Drop(int fd);
    bool DropOldest();
    void ExpireDue();
    int MillisecondsToNextExpiry() const;

    Poco::Net::ServerSocket listening;
    Dispatch dispatch;
    std::chrono::milliseconds deadline;
    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex readmitLock;  // guards readmitted, running
    std::vector<Poco::Net::StreamSocket> readmitted;
    bool running = false;
    // Gate thread only:
    std::unordered_map<int, Held> held;
    std::deque<Expiry> expiries; // in accept order, so in deadline order; stale entries skipped
    std::uint64_t nextSerial = 1;
    std::vector<char> peekBuffer;
};

} // namespace Kestrix
