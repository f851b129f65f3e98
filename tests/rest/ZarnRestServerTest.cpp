/*
 * Runs the HTTP server inside the test process on a fake tracker and checks its address errors,
 * stream limit, start and stop, and root name. The constructor already binds the address: a bad
 * one throws there, and Port() gives the real port before listening begins. Requests are answered
 * between StartListening and StopListening, so the tests send theirs after the first call. Most
 * servers built directly here ask for port \"0\", which lets the system pick a free one.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Net/NetException.h>

#include "rest/ZarnRestServer.h"
#include "service/VLXException.h"
#include "tests/rest/RestTestClient.h"
#include "tests/support/FakeTrackerInterface.h"
#include "tests/support/LoopbackOnly.h"

namespace {

struct BadAddress {
    const char* name;
    std::string address;
    std::string port;
    // The number expected in parentheses at the end of where(): 977 when the host is not found,
    // 982 for the other address errors.
    int line;
    const char* message;
};

TEST(ZarnRestServer, ReportsBadAddressesAsHttpExceptions) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    // Occupy a port so a second bind on it must fail.
    resttest::ServerUnderTest occupant;
    const std::string busyPort = std::to_string(occupant.Port());
    const BadAddress cases[] = {
        {"unknown host", vlxtest::UnresolvableHost(), "7278", 977, "Host not found."},
        {"malformed numeric address", vlxtest::MalformedNumericHost(), "7278", 977, "Host not found."},
        {"unknown service", "127.0.0.1", "notaport", 982, "Invalid address configuration."},
        {"port out of range", "127.0.0.1", "99999", 982, "Invalid address configuration."},
        {"empty port", "127.0.0.1", "", 982, "Invalid address configuration."},
        {"address not on this machine", "192.0.2.1", "7278", 982, "Invalid address configuration."},
        {"port in use", "127.0.0.1", busyPort, 982, "Invalid address configuration."},
    };
    for (const BadAddress& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Kestrix::ZarnRestServer server(c.address, c.port, "VLXapi", fake);
            // Reached only if the constructor returned. ADD_FAILURE does not leave the test, so
            // the remaining cases still run; an exception of another type would escape the catch
            // and end it.
            ADD_FAILURE() << "no exception";
        } catch (const Kestrix::HttpException& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(std::string(e.where()),
                      "Kestrix::ZarnRestServer::ZarnRestServer(" + std::to_string(c.line) + ")");
        }
    }
}

TEST(ZarnRestServer, AllowsWorkersLessTwoStreams) {
    resttest::ServerUnderTest server;
    // Two workers stay free for ordinary requests when all stream slots are taken: 16 - 2 = 14.
    EXPECT_EQ(server.server->MaxStreams(), 14);
}

TEST(ZarnRestServer, ServesFromStartUntilStopAndReleasesThePort) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    auto server = std::make_unique<Kestrix::ZarnRestServer>("localhost", "0", "VLXapi", fake);
    // Kept in a local because the server is destroyed before the port is used again.
    const unsigned short port = server->Port();
    ASSERT_NE(port, 0);
    server->StartListening();
    EXPECT_EQ(resttest::Exchange(port, "GET", "/VLXapi/GetExposure").status, 200);
    server->StopListening();
    server->StopListening();  // a second stop does nothing
    server.reset();
    // With the server gone nothing accepts on the port, so connecting itself fails.
    EXPECT_THROW(resttest::Exchange(port, "GET", "/VLXapi/GetExposure"), Poco::Net::NetException);
    // The port is free again for the next server.
    Kestrix::ZarnRestServer again("127.0.0.1", std::to_string(port), "VLXapi", fake);
    again.StartListening();
    EXPECT_EQ(resttest::Exchange(port, "GET", "/VLXapi/GetExposure").status, 200);
    again.StopListening();
}

TEST(ZarnRestServer, UsesTheGivenRootName) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    Kestrix::ZarnRestServer server("127.0.0.1", "0", "other", fake);
    server.StartListening();
    EXPECT_EQ(resttest::Exchange(server.Port(), "GET", "/other/GetExposure").status, 200);
    // The root name replaces the usual one rather than adding to it, so the same endpoint under
    // VLXapi is unknown here.
    EXPECT_EQ(resttest::Exchange(server.Port(), "GET", "/VLXapi/GetExposure").status, 404);
    server.StopListening();
}

} // namespace
