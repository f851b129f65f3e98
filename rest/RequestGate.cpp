#include "rest/RequestGate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/StreamSocketImpl.h>

namespace Kestrix {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Reply(const char* statusLine, const char* message) {
    const std::string body = std::string("{\n \"message\": \"") + message + "\"\n}";
    return std::string("HTTP/1.1 ") + statusLine +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kTimeoutReply =
    Reply("408 Request Timeout", "HTTP_ERROR: The request did not arrive in time.");
const std::string kHeadTooLargeReply =
    Reply("431 Request Header Fields Too Large", "HTTP_ERROR: The request head is too large.");

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (EqualsIgnoringCase(text.substr(at, part.size()), part)) {
            return true;
        }
    }
    return false;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Where the head ends (just past its empty line), or npos. Line ends may be CR LF or LF,
// and empty lines before the request line are skipped, as the HTTP library reads them.
std::size_t HeadEnd(std::string_view received) {
    std::size_t start = 0;
    while (start < received.size() && (received[start] == '\r' || received[start] == '\n')) {
        ++start;
    }
    for (std::size_t at = received.find('\n', start); at != std::string_view::npos;
         at = received.find('\n', at + 1)) {
        if (at + 1 < received.size() && received[at + 1] == '\n') {
            return at + 2;
        }
        if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n') {
            return at + 3;
        }
    }
    return std::string_view::npos;
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

} // namespace

RequestGate::RequestGate(const Poco::Net::ServerSocket& listeningSocket, Dispatch dispatchTo,
                         std::chrono::milliseconds requestDeadline)
    : listening(listeningSocket),
      dispatch(std::move(dispatchTo)),
      deadline(requestDeadline),
      peekBuffer(kHeadBytes + kBodyBytes) {}

RequestGate::~RequestGate() {
    Stop();
}

void RequestGate::Start() {
    if (thread.joinable()) {
        return;
    }
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int listenFd = listening.impl()->sockfd();
    SetNonBlocking(listenFd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    event.data.fd = wakeFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    stopping = false;
    {
        std::lock_guard<std::mutex> lock(readmitLock);
        running = true;
    }
    thread = std::thread([this] { Run(); });
}

void RequestGate::Stop() {
    if (!thread.joinable()) {
        return;
    }
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(readmitLock);
        running = false;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    thread.join();
    while (!held.empty()) {
        Drop(held.begin()->first);
    }
    std::vector<Poco::Net::StreamSocket> left;
    {
        std::lock_guard<std::mutex> lock(readmitLock);
        left.swap(readmitted);
    }
    for (Poco::Net::StreamSocket& socket : left) {
        try {
            socket.close();
        } catch (...) {
        }
    }
    expiries.clear();
    epoll_ctl(epollFd, EPOLL_CTL_DEL, listening.impl()->sockfd(), nullptr);
    close(wakeFd);
    close(epollFd);
    wakeFd = epollFd = -1;
}

void RequestGate::Run() {
    const int listenFd = listening.impl()->sockfd();
    std::array<epoll_event, 256> events{};
    while (!stopping.load()) {
        const int count = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                                     MillisecondsToNextExpiry());
        for (int i = 0; i < count && !stopping.load(); ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
            if (fd == wakeFd) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
                TakeReadmitted();
                continue;
            }
            if (fd == listenFd) {
                AcceptAll();
            } else {
                Check(fd, (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
            }
        }
        ExpireDue();
    }
}

void RequestGate::AcceptAll() {
    const int listenFd = listening.impl()->sockfd();
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Out of descriptors: make room by giving up the connection that waited longest.
            if ((errno == EMFILE || errno == ENFILE) && DropOldest()) {
                continue;
            }
            return; // EAGAIN: all taken
        }
        Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(fd));
        // A request that is there whole already goes on at once: no epoll registration, wake-up
        // and removal for a client that connects and sends at once.
        const ssize_t received = recv(fd, peekBuffer.data(), peekBuffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (received == 0) {
            // Closed before it asked anything (wrk opens such a connection for every reply that
            // ends with the close): dropped at once instead of held, registered and looked at
            // again, and reset, so that the client's end does not wait out TIME_WAIT on its
            // port (loopback clients connect from the even ports only: some 14 000 of them).
            Abort(fd);
            continue;  // the socket closes with its last copy
        }
        if (received > 0 &&
            Inspect(std::string_view(peekBuffer.data(), static_cast<std::size_t>(received))) == Readiness::Complete) {
            HandOn(socket, true);
            continue;
        }
        Hold(socket, false);
    }
}

bool RequestGate::Hold(Poco::Net::StreamSocket socket, bool keptAlive) {
    if (held.size() >= kMaxWaiting) {
        DropOldest();
    }
    const int fd = socket.impl()->sockfd();
    Held entry{std::move(socket), nextSerial++, false, keptAlive};
    // Edge-triggered: every new piece of data wakes the gate again although the bytes
    // looked at before stay in the buffer.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false; // the socket closes with `entry`
    }
    expiries.push_back({std::chrono::steady_clock::now() + deadline, fd, entry.serial});
    held.emplace(fd, std::move(entry));
    return true;
}

void RequestGate::Readmit(const Poco::Net::StreamSocket& socket) {
    {
        std::lock_guard<std::mutex> lock(readmitLock);
        if (running) {
            readmitted.push_back(socket);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
            return;
        }
    }
    Poco::Net::StreamSocket closing = socket;
    try {
        closing.close();
    } catch (...) {
    }
}

void RequestGate::TakeReadmitted() {
    std::vector<Poco::Net::StreamSocket> taken;
    {
        std::lock_guard<std::mutex> lock(readmitLock);
        taken.swap(readmitted);
    }
    for (Poco::Net::StreamSocket& socket : taken) {
        const int fd = socket.impl()->sockfd();
        // The next request may have arrived already: look at once, the edge has passed.
        if (fd >= 0 && Hold(std::move(socket), true)) {
            Check(fd, false);
        }
    }
}

void RequestGate::Check(int fd, bool hungUp) {
    auto it = held.find(fd);
    if (it == held.end()) {
        return;
    }
    const ssize_t received = recv(fd, peekBuffer.data(), peekBuffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (received == 0) {
        Abort(fd);
        Drop(fd); // the client left before its request was complete
        return;
    }
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Drop(fd);
        } else if (hungUp) {
            Drop(fd);
        }
        return;
    }
    switch (Inspect(std::string_view(peekBuffer.data(), static_cast<std::size_t>(received)))) {
    case Readiness::Complete:
        Forward(fd);
        return;
    case Readiness::TooLarge:
        Refuse(fd, kHeadTooLargeReply);
        return;
    case Readiness::WaitingForContinue:
        if (!it->second.continueSent) {
            it->second.continueSent = true;
            send(fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        [[fallthrough]];
    case Readiness::Waiting:
        if (hungUp) {
            Drop(fd); // half a request and nothing more to come
        }
        return;
    }
}

void RequestGate::Forward(int fd) {
    auto it = held.find(fd);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    const Poco::Net::StreamSocket socket = it->second.socket;
    const bool fresh = !it->second.keptAlive;
    held.erase(it);
    HandOn(socket, fresh);
}

void RequestGate::HandOn(const Poco::Net::StreamSocket& socket, bool fresh) {
    // Set here, not at the accept: a connection that leaves without a request (wrk opens one
    // for every reply that ends with the close) costs no call for it. A kept one has it.
    if (fresh) {
        try {
            Poco::Net::StreamSocket(socket).setNoDelay(true);
        } catch (...) {
        }
    }
    try {
        dispatch(socket);
    } catch (...) {
        // Not handed on: the connection closes with the last copy of the socket.
    }
}

void RequestGate::Refuse(int fd, std::string_view reply) {
    send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    Drop(fd);
}

void RequestGate::Abort(int fd) {
    // A zero linger time makes the close a reset: the client has closed its end already and
    // nothing it sent is lost.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void RequestGate::Drop(int fd) {
    auto it = held.find(fd);
    if (it == held.end()) {
        return;
    }
    // Closing the only descriptor of the connection takes it out of the epoll set.
    try {
        it->second.socket.close();
    } catch (...) {
    }
    held.erase(it);
}

bool RequestGate::DropOldest() {
    while (!expiries.empty()) {
        const Expiry oldest = expiries.front();
        expiries.pop_front();
        const auto it = held.find(oldest.fd);
        if (it != held.end() && it->second.serial == oldest.serial) {
            Drop(oldest.fd);
            return true;
        }
    }
    return false;
}

void RequestGate::ExpireDue() {
    const auto now = std::chrono::steady_clock::now();
    while (!expiries.empty() && expiries.front().deadline <= now) {
        const Expiry due = expiries.front();
        expiries.pop_front();
        const auto it = held.find(due.fd);
        if (it != held.end() && it->second.serial == due.serial) {
            char byte = 0;
            if (it->second.keptAlive && recv(due.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0) {
                Drop(due.fd);  // an idle kept-alive connection: nothing was asked, nothing is late
            } else {
                Refuse(due.fd, kTimeoutReply);
            }
        }
    }
    // Entries of connections handed on or dropped are skipped when they come due; keep the
    // queue from growing when many connections come and go within one deadline.
    while (!expiries.empty()) {
        const auto it = held.find(expiries.front().fd);
        if (it != held.end() && it->second.serial == expiries.front().serial) {
            break;
        }
        expiries.pop_front();
    }
}

int RequestGate::MillisecondsToNextExpiry() const {
    if (expiries.empty()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(expiries.front().deadline -
                                                                   std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

RequestGate::Readiness RequestGate::Inspect(std::string_view received) {
    const std::size_t headEnd = HeadEnd(received);
    if (headEnd == std::string_view::npos) {
        return received.size() >= kHeadBytes ? Readiness::TooLarge : Readiness::Waiting;
    }
    if (headEnd > kHeadBytes) {
        return Readiness::TooLarge;
    }
    bool chunked = false;
    bool expectContinue = false;
    bool hasLength = false;
    std::size_t length = 0;
    const std::string_view head = received.substr(0, headEnd);
    std::size_t lineStart = head.find('\n');
    while (lineStart != std::string_view::npos && lineStart + 1 < head.size()) {
        const std::size_t lineEnd = head.find('\n', lineStart + 1);
        const std::string_view line =
            head.substr(lineStart + 1, (lineEnd == std::string_view::npos ? head.size() : lineEnd) -
                                           lineStart - 1);
        lineStart = lineEnd;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "Content-Length")) {
            hasLength = true;
            length = 0;
            if (value.empty() ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return Readiness::Complete; // the HTTP library answers a bad length itself
            }
            for (const char c : value) {
                if (length > kBodyBytes) {
                    break; // larger than anything waited for; the exact value does not matter
                }
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
        } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
            chunked = ContainsIgnoringCase(value, "chunked");
        } else if (EqualsIgnoringCase(name, "Expect")) {
            expectContinue = EqualsIgnoringCase(value, "100-continue");
        }
    }

    const std::string_view body = received.substr(headEnd);
    bool bodyComplete = true;
    if (chunked) {
        bodyComplete = body.size() >= kBodyBytes || body.rfind("0\r\n\r\n", 0) == 0 ||
                       body.find("\n0\r\n\r\n") != std::string_view::npos;
    } else if (hasLength) {
        bodyComplete = body.size() >= std::min(length, kBodyBytes);
    }
    if (bodyComplete) {
        return Readiness::Complete;
    }
    return expectContinue && body.empty() ? Readiness::WaitingForContinue : Readiness::Waiting;
}

bool RequestGate::PeerHasLeft(const Poco::Net::StreamSocket& socket) {
    pollfd entry{};
    entry.fd = socket.impl()->sockfd();
    entry.events = POLLIN | POLLRDHUP;
    if (entry.fd < 0) {
        return true;
    }
    if (poll(&entry, 1, 0) <= 0) {
        return false;
    }
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) {
        return true;
    }
    if ((entry.revents & POLLIN) != 0) {
        char byte = 0;
        const ssize_t peeked = recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}

bool RequestGate::SendAll(const Poco::Net::StreamSocket& socket, const char* data, std::size_t size) {
    const int fd = socket.impl()->sockfd();
    while (size > 0) {
        if (fd < 0) {
            return false;
        }
        // Blocking, so a send returns once all is queued or the socket's send timeout ends it.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool RequestGate::NextRequestArrives(const Poco::Net::StreamSocket& socket, std::chrono::microseconds wait) {
    const int fd = socket.impl()->sockfd();
    if (fd < 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + wait;
    thread_local std::vector<char> peeked(kHeadBytes + kBodyBytes);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        timespec timeout{0, static_cast<long>(left.count()) * 1000};
        pollfd entry{fd, POLLIN | POLLRDHUP, 0};
        if (ppoll(&entry, 1, &timeout, nullptr) <= 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) {
            return false;
        }
        const ssize_t received = recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (received <= 0) {
            return false;
        }
        const Readiness readiness = Inspect(std::string_view(peeked.data(), static_cast<std::size_t>(received)));
        if (readiness == Readiness::Complete) {
            return true;
        }
        if (readiness != Readiness::Waiting) {
            return false;  // the gate answers these
        }
        // Part of a request: the rest may follow at once; the gate takes it otherwise.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

} // namespace Kestrix
