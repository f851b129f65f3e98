#include "rest/RequestGate.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using Kestrix::RequestGate;
using Readiness = RequestGate::Readiness;

TEST(RequestGate, HandsOnARequestOnlyOnceItsHeadAndBodyAreThere) {
    struct Case {
        const char* name;
        std::string received;
        Readiness expected;
    };
    const std::string get = "GET /VLXapi/GetExposure HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string post = "POST /VLXapi/SetFramerate HTTP/1.1\r\nHost: 127.0.0.1\r\n";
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

}  // namespace
