// The real vlx-rest on the simulated rig, driven over HTTP.

#include <chrono>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "tests/support/VlxRestProcess.h"

using namespace std::chrono_literals;
using vlxtest::VlxRestProcess;

namespace {

Poco::JSON::Object::Ptr Json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The reply without the writer's indentation.
std::string Compact(const std::string& body)
{
    std::ostringstream out;
    // Indent 0 and step -1 print the JSON on one line without spaces, so replies can be compared
    // with literal strings.
    Poco::JSON::Stringifier::stringify(Poco::JSON::Parser().parse(body), out, 0, -1);
    return out.str();
}

// Polls an endpoint until pred holds for its body or the deadline passes.
template <typename Pred>
bool Eventually(const VlxRestProcess& server, const std::string& endpoint, Pred pred,
                std::chrono::milliseconds deadline)
{
    // The deadline is tested before each request, so a slow reply can run past it, and a match in
    // that last reply still counts.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (pred(server.Get(endpoint).body))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

TEST(ZarnServerEndToEnd, ServesTheRigAndWritesSettingsBackOnStop)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();

    EXPECT_EQ(Compact(server.Get("SystemCheck").body), "{\"StatusMessage\":\"OK\"}");
    EXPECT_EQ(Compact(server.Get("GetExposureRange").body), "{\"ExposureRange\":{\"max\":0.032,\"min\":0.00001}}");
    EXPECT_EQ(Compact(server.Get("GetSupportedFramerates").body), "{\"SupportedFramerates\":[30,60,100,120]}");
    EXPECT_EQ(Compact(server.Get("GetFramerate").body), "{\"Framerate\":30}");
    EXPECT_EQ(Compact(server.Get("GetUncalibratedCameraUrls").body), "{\"UncalibratedCameraUrls\":[]}");

    struct Case {
        const char* name;
        const char* endpoint;
        const char* body;
        int status;
        // Null means that only the status is checked.
        const char* reply;
    };
    const Case cases[] = {
        {"position filter too large", "SetPositionFilter", "{\"PositionFilter\": 0.991}", 400,
         "TrackerException:MSG_OUT_OF_RANGE Position filter value not in range [0, 0.99] (0.991)."},
        {"orientation filter negative", "SetOrientationFilter", "{\"OrientationFilter\": -0.01}", 400,
         "TrackerException:MSG_OUT_OF_RANGE Orientation filter value not in range [0, 0.99] (-0.01)."},
        {"frame rate not supported", "SetFramerate", "{\"Framerate\": 77}", 400, "TrackerException:MSG_NOT_SUPPORTED Setting this frame rate (77 fps) is not supported on this tracker."},
        {"exposure outside the range", "SetExposure", "{\"Exposure\": 5}", 400, "TrackerException:MSG_OUT_OF_RANGE Supplied shutter value 5 is not within allowed range."},
        {"position filter at the limit", "SetPositionFilter", "{\"PositionFilter\": 0.99}", 200, nullptr},
        {"supported frame rate", "SetFramerate", "{\"Framerate\": 100}", 200, nullptr},
    };
    // The refused values come first and the accepted ones last, so the two reads after the loop
    // show that 0.99 and 100 took effect. The filter case also shows that the upper limit itself
    // is allowed while 0.991 is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vlxtest::HttpResult reply = server.Post(c.endpoint, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.reply) {
            EXPECT_NE(reply.body.find(c.reply), std::string::npos) << reply.body;
        }
    }
    EXPECT_EQ(Compact(server.Get("GetPositionFilter").body), "{\"PositionFilter\":0.99}");
    EXPECT_EQ(Compact(server.Get("GetFramerate").body), "{\"Framerate\":100}");

    // Tracking runs while a client has started it; the measured rate follows the rig.
    // (The rig starts at the settings file's default of 30 fps, then runs at the 100 set above.)
    EXPECT_EQ(server.Post("Start", "").status, 200);
    EXPECT_TRUE(Eventually(server, "GetMeasuredFramerate", [](const std::string& body) {
        const double fps = Json(body)->getValue<double>("MeasuredFramerate");
        // The window excludes the starting rate of 30 as well as the supported 60 and 120, so it
        // is met only when the rig really runs near 100.
        return fps > 70.0 && fps < 115.0;
    }, 15s)) << server.Get("GetMeasuredFramerate").body;
    EXPECT_EQ(server.Post("Pause", "").status, 200);

    EXPECT_EQ(server.Stop(), 0);
    // Read after the process has exited, so the file is in its final state.
    const std::string settings = VlxRestProcess::ReadFile(server.DataFolder() + "/server.cfg");
    EXPECT_NE(settings.find("TriggerFrequency = 100"), std::string::npos) << settings;
}

TEST(ZarnServerEndToEnd, ListsTheDownloadOfAMissingCalibration)
{
    VlxRestProcess server;
    // Removed before the start, so the server comes up with one camera lacking its calibration.
    boost::filesystem::remove(server.DataFolder() + "/corvel_sim2.cam");
    ASSERT_TRUE(server.Start()) << server.Errors();
    const std::string body = server.Get("GetUncalibratedCameraUrls").body;
    EXPECT_NE(body.find("corvel_sim2.cam"), std::string::npos) << body;
    // A camera whose file is present must not be listed, which rules out a reply that simply names
    // the whole rig.
    EXPECT_EQ(body.find("corvel_sim1.cam"), std::string::npos) << body;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Output().find("Calibration information could not be found for the following cameras:"),
              std::string::npos);
}

TEST(ZarnServerEndToEnd, ReportsDisconnectedWhileTheRigFaultsAndRecovers)
{
    // Swaps the commented-out fault in the rig file for an active one that starts later and lasts
    // longer, which gives the polling below time to see it.
    VlxRestProcess server("sim.xml", {{"<!-- <fault><status>8</status><start>5</start><duration>2</duration></fault> -->",
                                       "<fault><status>8</status><start>6</start><duration>3</duration></fault>"}});
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_EQ(server.Post("Start", "").status, 200);
    EXPECT_TRUE(Eventually(server, "SystemCheck",
                           [](const std::string& body) { return Compact(body) == "{\"StatusMessage\":\"DISCONNECTED\"}"; }, 10s));
    // Begins only after the disconnect was seen or its wait ran out. In the good case the OK found
    // here is therefore the recovery, not the state before the fault.
    EXPECT_TRUE(Eventually(server, "SystemCheck",
                           [](const std::string& body) { return Compact(body) == "{\"StatusMessage\":\"OK\"}"; }, 10s));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ZarnServerEndToEnd, StreamsTrackedTargetsAndStopsWithAStreamOpen)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    ASSERT_EQ(server.Post("Start", "").status, 200);
    // Many events are needed because most may repeat a record: the sequence check below learns
    // something only when the number changes.
    const std::vector<std::string> events = server.ReadEvents("StartTrackerDataStream", 400, 20s);
    ASSERT_EQ(events.size(), 400u) << server.Errors();
    // The stream repeats the newest record every millisecond; the loop's sequence number
    // advances by one, modulo 32, from record to record, and the rig's targets are recognised.
    int previous = -1;
    int changes = 0;
    bool sawTarget = false;
    for (const std::string& event : events) {
        ASSERT_EQ(event.rfind("data: ", 0), 0u) << event;
        // Drops the six characters of "data: " to leave the JSON.
        const Poco::JSON::Object::Ptr data = Json(event.substr(6))->getObject("TrackerData");
        ASSERT_TRUE(data) << event;
        const int seq = data->getValue<int>("seqnumber");
        EXPECT_TRUE(seq >= 0 && seq < 32) << seq;
        // Repeats are skipped. After 31 the next number must be 0, since (31 + 1) % 32 is 0; a
        // jump from 4 to 6 fails as a lost record.
        if (previous >= 0 && seq != previous) {
            ++changes;
            EXPECT_EQ(seq, (previous + 1) % 32) << event;
        }
        previous = seq;
        const Poco::JSON::Array::Ptr poses = data->getArray("TargetPoses");
        // One recognised target anywhere in the stream is enough, as single records may have none.
        sawTarget = sawTarget || (poses && poses->size() > 0);
    }
    // Without a change the step check above would never have run, and a stuck stream would pass.
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(sawTarget) << events.back();

    // A client that keeps its stream open but stops reading must not hold up the stop.
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    // Twenty seconds, so a server that sends nothing fails the read instead of hanging the test.
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/VLXapi/StartTrackerDataStream",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string line;
    // One line proves that the stream is running before the client goes silent.
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
    std::this_thread::sleep_for(2s);  // let the unread stream fill the socket buffers
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
    // The bound is looser than a normal stop needs to be, but a stop that waited for the silent
    // client without limit would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    // Closed only after the stop was timed; closing earlier would free the server from the blocked
    // stream and defeat the check.
    session.abort();
}
