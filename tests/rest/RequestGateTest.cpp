/*
 * Checks when RequestGate passes a connection on to its handler. The first test gives Inspect the
 * bytes received so far, with no socket involved, and compares the readiness it derives from them.
 * The second runs a started gate on a real loopback socket and counts the connections its callback
 * is given. Clients that leave without a request must not be counted, and the one complete request
 * after them must be.
 */
#include "rest/RequestGate.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace {

using Kestrix::RequestGate;
using Readiness = RequestGate::Readiness;

TEST(RequestGate, HandsOnARequestOnlyOnceItsHeadAndBodyAreThere) {
    struct Case {
        const char* name;
        std::string received;
        Readiness expected;
    };
    // Both heads stop short of the empty line that ends a head, so each case decides whether to
    // add it, further headers or a body.
    const std::string get = "GET /VLXapi/GetExposure HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string post = "POST /VLXapi/SetFramerate HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The body {"Framerate": 60} is exactly 17 bytes long, so one byte less would still be
    // waiting. The length of twenty nines exceeds 64 bits and must still count as large, not wrap
    // to a small number. For such bodies kBodyBytes received bytes are enough.
    const Case cases[] = {
        {"nothing yet", "", Readiness::Waiting},
        {"half a request line", "GET /VLX", Readiness::Waiting},
        {"head without its empty line", get, Readiness::Waiting},
        {"complete head", get + "\r\n", Readiness::Complete},
        {"LF line ends", "GET / HTTP/1.1\nHost: a\n\n", Readiness::Complete},
        {"empty lines before the request line", "\r\n\r\n" + get, Readiness::Waiting},
        {"body still to come", post + "Content-Length: 17\r\n\r\n{\"Frame", Readiness::Waiting},
        {"body complete", post + "Content-Length: 17\r\n\r\n{\"Framerate\": 60}", Readiness::Complete},
        {"length in other case", post + "content-LENGTH:  17 \r\n\r\n{\"Framerate\": 60}", Readiness::Complete},
        {"zero length", post + "Content-Length: 0\r\n\r\n", Readiness::Complete},
        {"unreadable length goes on to be refused", post + "Content-Length: 1x\r\n\r\n", Readiness::Complete},
        {"large body: enough of it", post + "Content-Length: 99999999999999999999\r\n\r\n" +
                                         std::string(RequestGate::kBodyBytes, 'x'),
         Readiness::Complete},
        {"large body: not enough yet", post + "Content-Length: 1000000\r\n\r\n" + std::string(100, 'x'),
         Readiness::Waiting},
        {"client waits for 100 Continue", post + "Content-Length: 17\r\nExpect: 100-continue\r\n\r\n",
         Readiness::WaitingForContinue},
        {"body after 100 Continue", post + "Content-Length: 17\r\nExpect: 100-continue\r\n\r\n{\"F",
         Readiness::Waiting},
        {"chunked, unfinished", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Readiness::Waiting},
        {"chunked, finished", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Readiness::Complete},
        {"chunked, empty", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Readiness::Complete},
        {"endless head", "GET / HTTP/1.1\r\nX: " + std::string(RequestGate::kHeadBytes, 'a'), Readiness::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestGate::Inspect(c.received), c.expected);
    }
}

// wrk opens a connection for every reply that ends with the close and shuts it at once: many
// such connections go nowhere, and a request after them is still handed on.
TEST(RequestGate, DropsConnectionsClosedBeforeTheirRequest) {
    Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("127.0.0.1", 0));
    // Atomic because the callback may run on a thread of the gate while the test reads the count.
    std::atomic<int> handed{0};
    RequestGate gate(listening, [&handed](const Poco::Net::StreamSocket&) { ++handed; }, std::chrono::milliseconds(5000));
    gate.Start();
    const Poco::Net::SocketAddress address("127.0.0.1", listening.address().port());
    for (int i = 0; i < 50; ++i) {
        Poco::Net::StreamSocket silent(address);
        silent.close();
    }
    // One that only half-closes can see it: its end is reset, not closed (a client's closed end
    // would otherwise wait out TIME_WAIT on its port).
    Poco::Net::StreamSocket halfClosed(address);
    // Without the timeout, a gate that left the connection open would hang the test. With it, the
    // wrong exception fails the check, and so does an orderly close, where receiveBytes returns 0
    // and throws nothing.
    halfClosed.setReceiveTimeout(Poco::Timespan(5, 0));
    halfClosed.shutdownSend();
    char byte = 0;
    EXPECT_THROW(halfClosed.receiveBytes(&byte, 1), Poco::Net::ConnectionResetException);
    Poco::Net::StreamSocket asking(address);
    const std::string get = "GET /VLXapi/GetExposure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asking.sendBytes(get.data(), static_cast<int>(get.size()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handed.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The wait above ends at the first connection handed on. This pause gives a wrongly accepted
    // one time to be counted too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Stop();
    // Out of 50 silent connections, one half-closed and one with a request, exactly one may
    // arrive.
    EXPECT_EQ(handed.load(), 1);
}

}  // namespace
