// The pose outputs on the simulated rig: the real tracker (plug-in loaded by the real loader)
// feeds the VRPN server through the relay, and a second listener records every frame the
// tracker delivered. Every one of them must reach both VRPN clients once per target, with the
// pose that GetSingleMeasurement (the real HTTP server) reports for the same frame.

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "rest/PoseOutputs.h"
#include "rest/ZarnRestServer.h"
#include "service/ModelStore.h"
#include "service/TrackerInterface.h"
#include "service/TrackerInterfaceFactory.h"
#include "tests/support/VrpnTestClient.h"

using namespace Kestrix;
using namespace std::chrono_literals;
using vlxtest::VrpnReport;
using vlxtest::VrpnTestClient;
namespace fs = boost::filesystem;

namespace {

const std::vector<std::string> kTargets = {"TargetA", "TargetB", "TargetC"};

// Every tracked frame as the tracker delivered it, and the wall time of the delivery.
class FrameRecorder : public TrackerListener {
public:
    // One delivery of the tracker. A target missing from the delivered data has no entry in poses,
    // and the test counts its expected reports from these entries.
    struct Frame {
        double timestamp = 0.0;
        double deliveredAt = 0.0;
        std::map<std::string, Matrix4x4f> poses;
    };
    // Copies what the test needs and takes the lock only for the append, so a reader holds up a
    // delivery as little as possible.
    void OnTrackerData(const TrackerData& data) override
    {
        Frame frame;
        frame.timestamp = data.timestamp;
        // The system clock is used because the reports carry wall time, and the test compares the
        // two directly.
        frame.deliveredAt =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        for (const TargetPose& pose : data.targetPoses)
            frame.poses[pose.name] = pose.transformationMatrix;
        std::lock_guard<std::mutex> guard(lock);
        frames.push_back(frame);
    }
    // Gives a copy made under the lock, so the caller can walk through it while further frames
    // arrive.
    std::vector<Frame> Frames()
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }

private:
    std::mutex lock;
    std::vector<Frame> frames;
};

// Reads the file byte for byte. A file that cannot be opened gives an empty text, not an error.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the body of one GET whatever its status. Poco throws when the connection fails or the 10 s
// timeout runs out, which ends the test.
std::string HttpGet(unsigned short port, const std::string& endpoint)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/VLXapi/" + endpoint);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(body, text);
    return text;
}

// A VRPN report's pose against a row-major float pose, within float precision.
void ExpectSamePose(const VrpnReport& r, const Matrix4x4f& pose, const std::string& what)
{
    SCOPED_TRACE(what);
    // In a row-major 4x4 matrix the translation sits at elements 3, 7 and 11. It is compared
    // exactly because it must come through unchanged, while the rotation goes through a quaternion
    // and needs a tolerance.
    EXPECT_EQ(r.position[0], pose[3]);
    EXPECT_EQ(r.position[1], pose[7]);
    EXPECT_EQ(r.position[2], pose[11]);
    // VRPN orders a quaternion x, y, z, w, but Eigen's constructor takes w first, so element 3
    // leads. The norm is checked next because toRotationMatrix gives a rotation only for a unit
    // quaternion.
    const Eigen::Quaterniond q(r.quaternion[3], r.quaternion[0], r.quaternion[1], r.quaternion[2]);
    EXPECT_NEAR(q.norm(), 1.0, 1e-6);
    const Eigen::Matrix3d rotation = q.toRotationMatrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(rotation(i, j), pose[i * 4 + j], 2e-6) << "(" << i << ", " << j << ")";
}

// Builds a simulated rig in a folder of its own for each test and loads the real tracker from it,
// so runs do not share files or models.
class PoseOutputsRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / fs::unique_path("vlx-outputs-%%%%-%%%%");
        fs::create_directories(root);
        folder = root.string() + "/";
        std::string xml = ReadText(std::string(VLX_BIN_DIR) + "/sim.xml");
        xml = std::regex_replace(xml, std::regex("\\$XML_PATH"), VLX_BIN_DIR);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // vlx-simrig reads it.
        std::ofstream(folder + "rig.xml") << xml;
        Poco::Pipe output;
        Poco::ProcessHandle simrig = Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig",
                                                           {folder + "rig.xml", folder}, nullptr, &output, &output);
        Poco::PipeInputStream lines(output);
        std::string ignored;
        // The pipe is read to its end before the wait. If the child filled the pipe with nobody
        // reading, it would block and the wait would not return. The text also explains a failed
        // exit code.
        Poco::StreamCopier::copyToString(lines, ignored);
        ASSERT_EQ(simrig.wait(), 0) << ignored;

        tracker = TrackerInterfaceFactory::GetTrackerInterface(folder, folder + "rig");
        ASSERT_TRUE(tracker);
        tracker->OpenModelStore(folder + "models.db");
        tracker->Init();
        ASSERT_TRUE(tracker->IsInitialized());
    }

    void TearDown() override
    {
        // TearDown also runs when an ASSERT has ended SetUp early, and then there may be no
        // tracker yet.
        if (tracker) {
            tracker->Shutdown();
            tracker->ReleaseServer();
            tracker.reset();
        }
        ModelStore::Instance().ClearExternal();
        boost::system::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(root, ignored);
    }

    fs::path root;
    std::string folder;
    std::shared_ptr<TrackerInterface> tracker;
};

}  // namespace

TEST_F(PoseOutputsRig, EveryTrackedFrameReachesEveryClientOncePerTargetWithItsMeasuredPose)
{
    // A local object of the test body, so it is gone before TearDown shuts the tracker down.
    PoseOutputs outputs;
    outputs.Attach(tracker);
    FrameRecorder recorder;
    tracker->AddTrackerListener(&recorder);
    OutputSettings settings;
    settings.vrpnEnabled = true;
    settings.vrpnAddress = "127.0.0.1";
    // Port 0 leaves the choice to the system, and GetStatus reports the port in use, so parallel
    // runs do not collide.
    settings.vrpnPort = 0;
    ASSERT_EQ(outputs.Apply(settings), "");
    const std::uint16_t port = outputs.GetStatus().vrpnPort;
    ASSERT_NE(port, 0);

    ZarnRestServer http("127.0.0.1", "0", "VLXapi", tracker);
    http.StartListening();

    VrpnTestClient request(port, VrpnTestClient::Path::UdpRequest, kTargets);
    VrpnTestClient direct(port, VrpnTestClient::Path::Tcp, kTargets);
    // Both clients must have their session before tracking starts. A frame delivered earlier would
    // be recorded but not received, and the counts could not match.
    ASSERT_TRUE(request.WaitForSessions(1, 20s));
    ASSERT_TRUE(direct.WaitForSessions(1, 20s));

    tracker->Start(&recorder);
    // About two seconds of tracking, with single measurements taken on the way.
    const auto all = [](const std::vector<VrpnReport>& reports) {
        std::map<std::string, int> count;
        for (const VrpnReport& r : reports)
            ++count[r.device];
        return count["TargetA"] >= 120 && count["TargetB"] >= 120 && count["TargetC"] >= 120;
    };
    std::vector<std::string> measurements;
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Ends when the TCP client has 120 reports of each target, or after 60 s. The pause of 100 ms
    // spreads the measurements over the run, so they fall on different frames.
    while (!all(direct.Reports()) && std::chrono::steady_clock::now() < until) {
        measurements.push_back(HttpGet(http.Port(), "GetSingleMeasurement"));
        std::this_thread::sleep_for(100ms);
    }
    measurements.push_back(HttpGet(http.Port(), "GetSingleMeasurement"));
    // The order matters: tracking stops first, then the recorder is detached, then the relay is
    // drained. With the recorder detached first, a late frame could reach the clients without
    // being recorded.
    tracker->Pause(&recorder);
    tracker->RemoveTrackerListener(&recorder);
    ASSERT_TRUE(outputs.Relay().WaitUntilIdle(10s));
    EXPECT_TRUE(direct.WaitForPongs(20s));
    const std::vector<FrameRecorder::Frame> frames = recorder.Frames();
    ASSERT_GE(frames.size(), 120u);
    // A single dropped frame would shift every later pairing of frames and reports.
    EXPECT_EQ(outputs.GetStatus().frames.dropped, 0u);

    for (VrpnTestClient* client : {&request, &direct}) {
        SCOPED_TRACE(client == &request ? "UDP request path" : "TCP path");
        // Everything the tracker delivered must arrive: wait for the last frame's reports.
        std::map<std::string, std::size_t> expected;
        // Counted per target, since a target can be missing from a frame: 130 frames with TargetB
        // absent from two expect 130, 128 and 130 reports.
        for (const auto& frame : frames)
            for (const auto& pose : frame.poses)
                ++expected[pose.first];
        ASSERT_TRUE(client->WaitFor(
            [&](const std::vector<VrpnReport>& reports) {
                std::map<std::string, std::size_t> got;
                for (const VrpnReport& r : reports)
                    ++got[r.device];
                // The maps must be equal, not just large enough, so a duplicate report or one from
                // another device fails as surely as a missing one.
                return got == expected;
            },
            20s))
            << client->Reports().size() << " reports";
        EXPECT_TRUE(client->Faults().empty());

        const std::vector<VrpnReport> reports = client->Reports();
        for (const std::string& target : kTargets) {
            SCOPED_TRACE(target);
            // The pointers lead into the local copy of the reports, which does not change while
            // they are in use.
            std::vector<const VrpnReport*> mine;
            for (const VrpnReport& r : reports)
                if (r.device == target)
                    mine.push_back(&r);
            // The n-th frame that contains the target is paired with the target's n-th report.
            // Frames without it are passed over and do not advance next.
            std::size_t next = 0;
            double previousStamp = 0.0;
            for (const auto& frame : frames) {
                const auto pose = frame.poses.find(target);
                if (pose == frame.poses.end())
                    continue;
                ASSERT_LT(next, mine.size());
                const VrpnReport& r = *mine[next++];
                ExpectSamePose(r, pose->second, "frame at " + std::to_string(frame.timestamp));
                // Stamped with the measurement's wall time: never after the delivery, never
                // long before it, and the same steps as the frame timestamps.
                EXPECT_LE(r.Time(), frame.deliveredAt + 1e-6);
                EXPECT_GT(r.Time(), frame.deliveredAt - 0.5);
                EXPECT_GT(r.Time(), previousStamp);
                previousStamp = r.Time();
                // Stops at the first mismatch, since one shifted report would repeat the failure
                // for every frame after it.
                if (HasFailure())
                    return;
            }
            EXPECT_EQ(next, mine.size());
        }
    }

    // GetSingleMeasurement of a frame against that frame's reports.
    std::size_t matched = 0;
    for (const std::string& text : measurements) {
        const auto data = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>()->getObject("TrackerData");
        const double timestamp = data->getValue<double>("timestamp");
        // frames.size() stands for "no such frame" and stays in place when no timestamp agrees
        // within 1e-9.
        std::size_t index = frames.size();
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (std::fabs(frames[i].timestamp - timestamp) < 1e-9)
                index = i;
        if (index == frames.size())
            continue;  // taken before tracking started
        const auto poses = data->getArray("TargetPoses");
        for (unsigned p = 0; p < poses->size(); ++p) {
            const auto pose = poses->getObject(p)->getObject("TargetPose");
            const std::string name = pose->getValue<std::string>("name");
            const auto matrix = pose->getArray("TransformationMatrix");
            Matrix4x4f measured{};
            for (unsigned e = 0; e < 16; ++e)
                measured[e] = static_cast<float>(matrix->getElement<double>(e));
            // The report of this frame is the n-th of the target, n counted over the frames.
            std::size_t n = 0;
            // count gives 0 or 1 here. For the frame at index 5, with the target absent from one
            // earlier frame, n is 4 and the target's fifth report is the one to compare.
            for (std::size_t i = 0; i < index; ++i)
                n += frames[i].poses.count(name);
            std::vector<VrpnReport> mine;
            for (const VrpnReport& r : request.Reports())
                if (r.device == name)
                    mine.push_back(r);
            ASSERT_LT(n, mine.size());
            const VrpnReport& r = mine[n];
            // The values have passed through JSON text, so a small tolerance replaces the exact
            // comparison of ExpectSamePose. k = 0, 1, 2 picks elements 3, 7 and 11.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(r.position[k], measured[static_cast<std::size_t>(k * 4 + 3)], 1e-6);
            const Eigen::Quaterniond q(r.quaternion[3], r.quaternion[0], r.quaternion[1], r.quaternion[2]);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(q.toRotationMatrix()(i, j), measured[static_cast<std::size_t>(i * 4 + j)], 2e-6);
            ++matched;
        }
    }
    // Guards against a loop that skipped everything: at least 15 poses must have been compared, as
    // from five measurements with all three targets.
    EXPECT_GE(matched, 3u * 5u);
    http.StopListening();
}
