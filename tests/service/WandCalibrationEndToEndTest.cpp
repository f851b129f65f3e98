// Wand calibration end to end: the real vlx-rest on the simulated rig's calibration scene,
// started from the wrong calibration files, captures the wand and the L-frame over HTTP, solves
// on its own thread and installs files that match the rig's truth; a capture that cannot
// calibrate the rig fails clearly and leaves the calibration in use as it was.
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Process.h>

#include "acquisition/CameraModel.h"
#include "core/CameraPose.h"
#include "tests/support/VlxRestProcess.h"

using namespace std::chrono_literals;
using vlxtest::VlxRestProcess;

namespace {

// Wand seconds of the test scene: enough for every camera's lens; the L-frame follows.
constexpr double kWandSeconds = 15.0;
constexpr double kLFrameSeconds = 5.0;
// A reference turned a quarter round about z and moved: not the identity a calibration sets.
const char* const kTurnedReference = R"({"ReferenceMatrix": [0, -1, 0, 0.1, 1, 0, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1]})";

Poco::JSON::Object::Ptr Parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

int RunSimrig(const std::vector<std::string>& arguments)
{
    Poco::ProcessHandle handle = Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig", arguments);
    return handle.wait();
}

class WandCalibrationEndToEnd : public ::testing::Test {
protected:
    WandCalibrationEndToEnd()
        : server("sim-calib.xml",
                 {{"<pacing>realtime</pacing>", "<pacing>free</pacing>"},
                  {"<visible>0 60</visible>", "<visible>0 " + std::to_string(kWandSeconds) + "</visible>"},
                  {"<visible>60</visible>", "<visible>" + std::to_string(kWandSeconds) + "</visible>"}},
                 false)
    {
    }

    void SetUp() override
    {
        const std::string grabber = server.AppDataRoot() + "/grabbers/sim-calib.xml";
        ASSERT_EQ(RunSimrig({"--guess", "5", grabber, server.DataFolder()}), 0);
        ASSERT_EQ(RunSimrig({grabber, server.AppDataRoot() + "/truth"}), 0);
        ASSERT_TRUE(server.Start()) << server.Errors();
        // The rig calibrates at 100 fps; the server starts at the settings file's 30.
        ASSERT_EQ(server.Post("SetFramerate", R"({"Framerate": 100})").status, 200);
    }

    Poco::JSON::Object::Ptr Status() const
    {
        const vlxtest::HttpResult reply = server.Get("GetCalibrationStatus");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Parse(reply.body)->getObject("CalibrationStatus");
    }

    // Polls the status until `done` holds for it; the last status.
    template <typename Done>
    Poco::JSON::Object::Ptr WaitFor(Done done, std::chrono::seconds deadline) const
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        Poco::JSON::Object::Ptr status = Status();
        while (!done(status) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            status = Status();
        }
        return status;
    }

    std::string CalibrationText(int camera) const
    {
        return VlxRestProcess::ReadFile(server.DataFolder() + "/corvel_sim" + std::to_string(camera) + ".cam");
    }

    VlxRestProcess server;
};

}  // namespace

TEST_F(WandCalibrationEndToEnd, CalibratesTheRigFromAWrongStartAndInstallsTheFiles)
{
    // A reference set for the old camera poses must not survive the new ones.
    ASSERT_EQ(server.Post("SetReference", kTurnedReference).status, 200);
    ASSERT_EQ(server.Post("StartCalibration", "{}").status, 200);
    EXPECT_EQ(Status()->getValue<std::string>("state"), "capturing");
    // The tracker grabs frames meanwhile, in points-only mode.
    EXPECT_EQ(Parse(server.Get("GetTrackerState").body)->getObject("TrackerState")->getValue<int>("state"), 2);
    const Poco::JSON::Object::Ptr captured = WaitFor(
        [](const Poco::JSON::Object::Ptr& s) {
            return s->getObject("capture")->getValue<double>("seconds") >= kWandSeconds + kLFrameSeconds;
        },
        240s);
    ASSERT_GE(captured->getObject("capture")->getValue<double>("seconds"), kWandSeconds + kLFrameSeconds);
    const Poco::JSON::Array::Ptr cameras = captured->getObject("capture")->getArray("cameras");
    ASSERT_EQ(cameras->size(), 4u);
    for (unsigned i = 0; i < cameras->size(); ++i) {
        const Poco::JSON::Object::Ptr camera = cameras->getObject(i);
        SCOPED_TRACE(camera->getValue<std::string>("name"));
        EXPECT_GT(camera->getValue<int>("wandFrames"), 1000);
        EXPECT_GT(camera->getValue<int>("lframeFrames"), 300);
        EXPECT_GT(camera->getObject("coverage")->getValue<double>("covered"), 0.5);
        EXPECT_EQ(camera->getObject("coverage")->getArray("counts")->size(), 80u);
    }
    ASSERT_EQ(server.Post("StopCalibration", "").status, 200);
    EXPECT_EQ(Status()->getValue<std::string>("state"), "captured");
    EXPECT_EQ(Parse(server.Get("GetTrackerState").body)->getObject("TrackerState")->getValue<int>("state"), 3);

    ASSERT_EQ(server.Post("SolveCalibration", "").status, 200);
    std::set<double> shares;
    const Poco::JSON::Object::Ptr solved = WaitFor(
        [&](const Poco::JSON::Object::Ptr& s) {
            shares.insert(s->getObject("solve")->getValue<double>("progress"));
            const std::string state = s->getValue<std::string>("state");
            return state == "done" || state == "failed";
        },
        240s);
    ASSERT_EQ(solved->getValue<std::string>("state"), "done") << solved->getValue<std::string>("message");
    EXPECT_GT(shares.size(), 2u) << "the progress is reported while the solve runs";
    const Poco::JSON::Object::Ptr result = solved->getObject("result");
    ASSERT_TRUE(result->getValue<bool>("ok"));
    EXPECT_LT(std::fabs(result->getValue<double>("wandErrorMeanMm")), 0.05);
    EXPECT_EQ(result->getValue<int>("lframeCameras"), 4);

    // The installed files: the upload path's factory copies, the truth within the limits.
    const Poco::JSON::Array::Ptr solvedCameras = result->getArray("cameras");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string path = server.DataFolder() + "/corvel_sim" + std::to_string(i) + ".cam";
        EXPECT_EQ(VlxRestProcess::ReadFile(path + ".fd"), VlxRestProcess::ReadFile(path));
        CameraModel installed, truth;
        ASSERT_EQ(CameraModel::Read(path, installed), 1);
        ASSERT_EQ(CameraModel::Read(server.AppDataRoot() + "/truth/corvel_sim" + std::to_string(i) + ".cam", truth), 1);
        const Eigen::Isometry3d a = CameraPose::WorldFromCamera(installed), b = CameraPose::WorldFromCamera(truth);
        EXPECT_LT((a.translation() - b.translation()).norm() * 1000.0, 1.0);
        EXPECT_LT(CameraPose::AngleDegrees(a.linear(), b.linear()), 0.05);
        EXPECT_LT(std::fabs(installed.focalLength / truth.focalLength - 1.0), 0.001);
        EXPECT_LE(solvedCameras->getObject(static_cast<unsigned>(i))->getValue<double>("rmsPx"), 0.15);
    }
    // The reference starts over; the capture and the report stay in the data folder.
    const std::string reference = VlxRestProcess::ReadFile(server.DataFolder() + "/otracker.ref");
    EXPECT_EQ(reference.rfind("[1, 0, 0, 0", 0), 0u) << reference;
    EXPECT_NE(VlxRestProcess::ReadFile(server.DataFolder() + "/calibration.capture").find("VLX wand capture 1"),
              std::string::npos);
    EXPECT_NE(VlxRestProcess::ReadFile(server.DataFolder() + "/calibration-report.json").find("\"CalibrationResult\""),
              std::string::npos);
    // The detector runs on the new files: its camera poses are the installed ones.
    const Poco::JSON::Array::Ptr poses = Parse(server.Get("GetCameraPoses").body)->getArray("CameraPoses");
    ASSERT_EQ(poses->size(), 4u);
    CameraModel first;
    ASSERT_EQ(CameraModel::Read(server.DataFolder() + "/corvel_sim0.cam", first), 1);
    EXPECT_NEAR(poses->getArray(0)->getElement<double>(3), first.worldFromCamera[12], 1e-5);

    const vlxtest::HttpResult picture = server.Get("GetCalibrationCoverage?2");
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(picture.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(server.Get("GetCalibrationCoverage?9").status, 400);
    EXPECT_EQ(server.Get("GetCalibrationCoverage?x").status, 400);

    // An install that fails part of the way (camera sim3's factory copy cannot be written, after
    // its file was replaced) puts back every file as it was, byte for byte: the calibration
    // files with their factory copies, which differ once the poses were set, and the reference.
    Poco::JSON::Array::Ptr moved = Parse(server.Get("GetCameraPoses").body)->getArray("CameraPoses");
    std::string posesBody = "{\"CameraPoses\": [";
    for (unsigned i = 0; i < moved->size(); ++i) {
        posesBody += i ? ", [" : "[";
        for (unsigned k = 0; k < 16; ++k)
            posesBody += (k ? ", " : "") + std::to_string(moved->getArray(i)->getElement<double>(k) + (k == 3 ? 0.01 : 0.0));
        posesBody += "]";
    }
    ASSERT_EQ(server.Post("SetCameraPoses", posesBody + "]}").status, 200);
    ASSERT_EQ(server.Post("SetReference", kTurnedReference).status, 200);
    const std::string blocked = server.DataFolder() + "/corvel_sim3.cam.fd";
    boost::filesystem::remove(blocked);
    boost::filesystem::create_directory(blocked);
    std::vector<std::string> files = {"otracker.ref"};
    for (int i = 0; i < 4; ++i) {
        files.push_back("corvel_sim" + std::to_string(i) + ".cam");
        if (i < 3)
            files.push_back("corvel_sim" + std::to_string(i) + ".cam.fd");
    }
    std::vector<std::string> kept;
    for (const std::string& name : files)
        kept.push_back(VlxRestProcess::ReadFile(server.DataFolder() + "/" + name));
    const std::string posesBefore = server.Get("GetCameraPoses").body;

    ASSERT_EQ(server.Post("SolveCalibration", "").status, 200) << "the capture file is solved again";
    const Poco::JSON::Object::Ptr refused = WaitFor(
        [](const Poco::JSON::Object::Ptr& s) {
            const std::string state = s->getValue<std::string>("state");
            return state == "done" || state == "failed";
        },
        240s);
    ASSERT_EQ(refused->getValue<std::string>("state"), "failed");
    EXPECT_NE(refused->getValue<std::string>("message").find("could not be installed"), std::string::npos)
        << refused->getValue<std::string>("message");
    // The report is this solve's, not the one installed before.
    EXPECT_GT(refused->getObject("result")->getValue<double>("seconds"), 0.0);
    EXPECT_NE(refused->getObject("result")->getValue<double>("seconds"), result->getValue<double>("seconds"));
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(VlxRestProcess::ReadFile(server.DataFolder() + "/" + files[i]), kept[i]) << files[i];
    EXPECT_TRUE(boost::filesystem::is_directory(blocked));
    EXPECT_EQ(server.Get("GetCameraPoses").body, posesBefore) << "the detector runs on the files put back";
}

TEST_F(WandCalibrationEndToEnd, ACaptureThatCannotCalibrateFailsAndKeepsTheCalibrationInUse)
{
    std::vector<std::string> before;
    for (int i = 0; i < 4; ++i)
        before.push_back(CalibrationText(i));
    ASSERT_EQ(server.Post("SetReference", kTurnedReference).status, 200);
    const std::string referenceBefore = VlxRestProcess::ReadFile(server.DataFolder() + "/otracker.ref");

    // Refused before anything starts: a wand that cannot be told end from end.
    const vlxtest::HttpResult refused = server.Post("StartCalibration", R"({"WandMarkers": [0, 0.2, 0.4]})");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("tell its ends apart"), std::string::npos) << refused.body;
    EXPECT_EQ(server.Post("StartCalibration", R"({"Wand": [0, 0.15, 0.4]})").status, 400);
    EXPECT_EQ(server.Post("StopCalibration", "").status, 500);
    EXPECT_EQ(server.Post("SolveCalibration", "").status, 500) << "there is no capture yet";

    // A second of wand: too few frames.
    ASSERT_EQ(server.Post("StartCalibration", "").status, 200);
    WaitFor([](const Poco::JSON::Object::Ptr& s) { return s->getObject("capture")->getValue<double>("seconds") >= 1.0; },
            120s);
    ASSERT_EQ(server.Post("SolveCalibration", "").status, 200);
    const Poco::JSON::Object::Ptr failed = WaitFor(
        [](const Poco::JSON::Object::Ptr& s) {
            const std::string state = s->getValue<std::string>("state");
            return state == "done" || state == "failed";
        },
        120s);
    ASSERT_EQ(failed->getValue<std::string>("state"), "failed");
    const std::string message = failed->getValue<std::string>("message");
    EXPECT_NE(message.find("Too few frames"), std::string::npos) << message;
    EXPECT_NE(message.find("The calibration in use is unchanged."), std::string::npos) << message;
    EXPECT_FALSE(failed->getObject("result")->getValue<bool>("ok"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(CalibrationText(i), before[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(VlxRestProcess::ReadFile(server.DataFolder() + "/otracker.ref"), referenceBefore);
    EXPECT_EQ(server.Post("CancelCalibration", "").status, 500) << "nothing runs any more";
}
