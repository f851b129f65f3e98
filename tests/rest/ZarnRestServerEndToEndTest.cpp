// The real vlx-rest on the simulated rig, probed over loopback sockets as clients use it:
// run requests, clients that leave or stall, hostile requests.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "tests/support/VlxRestProcess.h"

using namespace std::chrono_literals;
using vlxtest::HttpResult;
using vlxtest::VlxRestProcess;

namespace {

Poco::JSON::Object::Ptr Json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

double MeasurementTime(const VlxRestProcess& server)
{
    const HttpResult reply = server.Get("GetSingleMeasurement");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json(reply.body)->getObject("TrackerData")->getValue<double>("timestamp");
}

// True once two measurements taken `apart` from each other differ, before the deadline.
bool TrackingRuns(const VlxRestProcess& server, std::chrono::milliseconds apart, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        const double first = MeasurementTime(server);
        std::this_thread::sleep_for(apart);
        if (MeasurementTime(server) != first)
            return true;
    }
    return false;
}

// The same frame half a second apart: nothing is tracked any more.
bool TrackingStands(const VlxRestProcess& server)
{
    const double first = MeasurementTime(server);
    std::this_thread::sleep_for(500ms);
    return MeasurementTime(server) == first;
}

}  // namespace

TEST(ZarnRestServerEndToEnd, PauseOverHttpPausesWhateverNumberOfStartsCameBefore)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    for (int starts : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(starts) + " starts");
        for (int i = 0; i < starts; ++i)
            ASSERT_EQ(server.Post("Start", "").body.find("Server Started") != std::string::npos, true);
        ASSERT_TRUE(TrackingRuns(server, 200ms, 10s));
        const HttpResult paused = server.Post("Pause", "");
        EXPECT_EQ(paused.status, 200);
        EXPECT_NE(paused.body.find("Server on Pause"), std::string::npos) << paused.body;
        EXPECT_TRUE(TrackingStands(server));
    }
    EXPECT_EQ(server.Stop(), 0);
}
