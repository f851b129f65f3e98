#pragma once

// Raw loopback HTTP helpers for the REST tests: exact status lines, headers and body bytes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include "rest/ZarnRestServer.h"
#include "tests/support/FakeTrackerInterface.h"

namespace resttest {

struct HttpReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;

    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& header : headers) {
            if (header.first == name) {
                return header.second;
            }
        }
        return std::nullopt;
    }
};

// Splits "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" into the reply fields (body left empty).
inline HttpReply ParseHead(const std::string& head) {
    HttpReply reply;
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const std::size_t firstBlank = statusLine.find(' ');
    const std::size_t secondBlank = statusLine.find(' ', firstBlank + 1);
    reply.status = std::stoi(statusLine.substr(firstBlank + 1, secondBlank - firstBlank - 1));
    reply.reason = secondBlank == std::string::npos ? "" : statusLine.substr(secondBlank + 1);
    std::size_t position = lineEnd + 2;
    while (position < head.size()) {
        lineEnd = head.find("\r\n", position);
        if (lineEnd == std::string::npos || lineEnd == position) {
            break;
        }
        const std::string line = head.substr(position, lineEnd - position);
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        reply.headers.emplace_back(line.substr(0, colon), value);
        position = lineEnd + 2;
    }
    return reply;
}

inline std::string BuildRequest(const std::string& method, const std::string& target,
                                const std::optional<std::string>& body,
                                const std::string& extraHeaders = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (body) {
        request += "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body->size()) + "\r\n";
    }
    request += "\r\n";
    if (body) {
        request += *body;
    }
    return request;
}

// Connects to the loopback port with a 10 s receive deadline; a non-zero receive buffer size
// is fixed before connecting (which also stops the kernel from growing it).
inline Poco::Net::StreamSocket Connect(unsigned short port, int receiveBufferBytes = 0) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    if (receiveBufferBytes > 0) {
        socket.setReceiveBufferSize(receiveBufferBytes);
    }
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    return socket;
}

inline void SendAll(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// One request; the server closes the connection after a reply without length, so the body
// is everything up to the close.
inline HttpReply Exchange(unsigned short port, const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::string& extraHeaders = "") {
    Poco::Net::StreamSocket socket = Connect(port);
    SendAll(socket, BuildRequest(method, target, body, extraHeaders));
    std::string received;
    char buffer[8192];
    for (;;) {
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return {};
    }
    HttpReply reply = ParseHead(received.substr(0, headEnd + 2));
    reply.body = received.substr(headEnd + 4);
    return reply;
}

// A long-lived stream connection: the head is read first, then the body in pieces.
class StreamClient {
public:
    StreamClient(unsigned short port, const std::string& target, int receiveBufferBytes = 0)
        : socket(Connect(port, receiveBufferBytes)) {
        SendAll(socket, BuildRequest("GET", target, std::nullopt));
    }

    // Reads until the head is complete; false on close or after the receive deadline.
    bool ReadHead() {
        while (pending.find("\r\n\r\n") == std::string::npos) {
            if (!ReadSome()) {
                return false;
            }
        }
        const std::size_t headEnd = pending.find("\r\n\r\n");
        head = ParseHead(pending.substr(0, headEnd + 2));
        pending.erase(0, headEnd + 4);
        return true;
    }

    // Reads body bytes until `enough` holds for them or the deadline passes.
    template <typename Predicate>
    bool ReadUntil(Predicate enough, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        socket.setReceiveTimeout(Poco::Timespan(0, 50 * 1000));
        while (!enough(pending)) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            try {
                if (!ReadSome()) {
                    return enough(pending);
                }
            } catch (const Poco::TimeoutException&) {
            }
        }
        return true;
    }

    // True when the server closed the connection before the deadline.
    bool WaitForClose(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        socket.setReceiveTimeout(Poco::Timespan(0, 20 * 1000));
        while (std::chrono::steady_clock::now() < end) {
            try {
                if (!ReadSome()) {
                    return true;
                }
            } catch (const Poco::TimeoutException&) {
            } catch (const Poco::Exception&) {
                return true;  // reset by the server
            }
        }
        return false;
    }

    void Close() { socket.close(); }
    // Bytes received by the kernel and not read yet.
    int Available() { return socket.available(); }

    HttpReply head;
    std::string pending;

private:
    bool ReadSome() {
        char buffer[65536];
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    Poco::Net::StreamSocket socket;
};

// A started server on a free loopback port, wired to a fake tracker interface.
struct ServerUnderTest {
    ServerUnderTest()
        : fake(std::make_shared<FakeTrackerInterface>()),
          server(std::make_unique<Kestrix::ZarnRestServer>("127.0.0.1", "0", "VLXapi", fake)) {
        server->StartListening();
    }
    ~ServerUnderTest() { server->StopListening(); }

    unsigned short Port() const { return server->Port(); }

    std::shared_ptr<FakeTrackerInterface> fake;
    std::unique_ptr<Kestrix::ZarnRestServer> server;
};

// The body SendJsonMessage writes for `text` (no characters that need escaping).
inline std::string MessageBody(const std::string& text) {
    return "{\n \"message\": \"" + text + "\"\n}";
}

} // namespace resttest
