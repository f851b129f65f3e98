#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/HTTPRequest.h>

#include "rest/GatedHttpConnection.h"
#include "tests/rest/RestTestClient.h"

namespace {

using namespace std::chrono_literals;
using resttest::HttpReply;

// A client connection that sends requests one after another and reads each reply by its
// Content-Length; false when the reply has none or the connection closed.
class KeptConnection {
public:
    explicit KeptConnection(unsigned short port) : socket(resttest::Connect(port)) {}

    void Send(const std::string& bytes) { resttest::SendAll(socket, bytes); }

    bool ReadReply(HttpReply& reply) {
        while (pending.find("\r\n\r\n") == std::string::npos) {
            if (!ReadSome()) return false;
        }
        const std::size_t headEnd = pending.find("\r\n\r\n");
        reply = resttest::ParseHead(pending.substr(0, headEnd + 2));
        const std::optional<std::string> length = reply.Header("Content-Length");
        if (!length) return false;
        const std::size_t size = std::stoul(*length);
        while (pending.size() < headEnd + 4 + size) {
            if (!ReadSome()) return false;
        }
        reply.body = pending.substr(headEnd + 4, size);
        pending.erase(0, headEnd + 4 + size);
        return true;
    }

    // True when the server closed the connection before the deadline, with nothing sent.
    bool ClosedSilently(std::chrono::milliseconds deadline) {
        socket.setReceiveTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(deadline).count()));
        try {
            return !ReadSome() && pending.empty();
        } catch (const Poco::Exception&) {
            return false;
        }
    }

private:
    bool ReadSome() {
        char buffer[8192];
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    Poco::Net::StreamSocket socket;
    std::string pending;
};

const std::string kKeepAlive = "Connection: keep-alive\r\n";

TEST(GatedHttpConnection, OnlyAnExplicitKeepAliveKeepsTheConnection) {
    struct Case { const char* name; const char* header; bool keep; };
    const Case cases[] = {
        {"none", nullptr, false},
        {"keep-alive", "keep-alive", true},
        {"another case among options", "Upgrade, Keep-Alive", true},
        {"close", "close", false},
        {"a look-alike", "keep-alive-please", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Poco::Net::HTTPRequest request("GET", "/VLXapi/GetExposure", "HTTP/1.1");
        if (c.header) request.set("Connection", c.header);
        EXPECT_EQ(Kestrix::GatedHttpConnection::AsksToKeepAlive(request), c.keep);
    }
}

TEST(GatedHttpConnection, AKeptConnectionServesRequestsOneAfterAnotherWithTheSameBodies) {
    resttest::ServerUnderTest server;
    server.fake->Configure([](FakeTrackerInterface::State& s) { s.exposure = 2.0f; });
    const HttpReply plain = resttest::Exchange(server.Port(), "GET", "/VLXapi/GetExposure");
    EXPECT_EQ(plain.Header("Connection"), std::optional<std::string>("Close"));
    EXPECT_FALSE(plain.Header("Content-Length").has_value());

    KeptConnection connection(server.Port());
    HttpReply reply;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        connection.Send(resttest::BuildRequest("GET", "/VLXapi/GetExposure", std::nullopt, kKeepAlive));
        ASSERT_TRUE(connection.ReadReply(reply));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Connection"), std::optional<std::string>("Keep-Alive"));
        EXPECT_EQ(reply.body, plain.body);
    }
    // A body the endpoint does not read, an error reply and a preflight keep it open too;
    // two requests sent at once get both replies, in order.
    connection.Send(resttest::BuildRequest("POST", "/VLXapi/Start", std::string(3000, ' '), kKeepAlive));
    ASSERT_TRUE(connection.ReadReply(reply));
    EXPECT_EQ(reply.body, resttest::MessageBody("Server Started"));
    connection.Send(resttest::BuildRequest("GET", "/VLXapi/Nope", std::nullopt, kKeepAlive) +
                    resttest::BuildRequest("OPTIONS", "/VLXapi/Start", std::nullopt, kKeepAlive));
    ASSERT_TRUE(connection.ReadReply(reply));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, resttest::MessageBody("Wrong request"));
    ASSERT_TRUE(connection.ReadReply(reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // Asked to close, it closes after the reply.
    connection.Send(resttest::BuildRequest("GET", "/VLXapi/GetExposure", std::nullopt));
    EXPECT_FALSE(connection.ReadReply(reply));
    EXPECT_EQ(reply.Header("Connection"), std::optional<std::string>("Close"));
}

TEST(GatedHttpConnection, IdleKeptConnectionsHoldNoWorkerAndCloseAtTheDeadline) {
    resttest::ServerUnderTest server;
    // More idle kept connections than the server has workers.
    std::vector<std::unique_ptr<KeptConnection>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<KeptConnection>(server.Port()));
        idle.back()->Send(resttest::BuildRequest("GET", "/VLXapi/GetExposure", std::nullopt, kKeepAlive));
        HttpReply reply;
        ASSERT_TRUE(idle.back()->ReadReply(reply)) << i;
    }
    // Every stream slot and a plain request are still served at once.
    std::vector<std::unique_ptr<resttest::StreamClient>> streams;
    for (int i = 0; i < 14; ++i) {
        streams.push_back(std::make_unique<resttest::StreamClient>(server.Port(), "/VLXapi/StartTrackerDataStream"));
        ASSERT_TRUE(streams.back()->ReadHead()) << "stream " << i;
    }
    EXPECT_EQ(resttest::Exchange(server.Port(), "GET", "/VLXapi/GetExposure").status, 200);
    streams.clear();
    // A kept connection that asks nothing more is closed at the request deadline, without a 408.
    const auto deadline = Kestrix::ZarnRestServer::kRequestDeadline + 3000ms;
    EXPECT_TRUE(idle.front()->ClosedSilently(deadline));
    EXPECT_TRUE(idle.back()->ClosedSilently(deadline));
}

} // namespace
