// Tracking end to end: the real vlx-rest on the simulated rig recognises every demo target,
// and its single measurements and data stream carry each target's name, uuid, id, a pose
// close to the rig's ground truth and its points in ascending id order.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "service/ModelStore.h"
#include "tests/support/VlxRestProcess.h"

using namespace std::chrono_literals;
using vlxtest::VlxRestProcess;

namespace {

struct Pose {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
};

// Ground truth CSV: timestamp text -> target name -> model-to-tracker pose.
using Truth = std::map<std::string, std::map<std::string, Pose>>;

Truth ReadTruth(const std::string& path)
{
    Truth truth;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ','))
            cells.push_back(cell);
        if (cells.size() != 19 || cells[1] != "pose")
            continue;
        Pose pose;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                pose.rotation(r, c) = std::atof(cells[3 + 4 * r + c].c_str());
            pose.translation(r) = std::atof(cells[3 + 4 * r + 3].c_str());
        }
        truth[cells[0]][cells[2]] = pose;
    }
    return truth;
}

std::string TimestampText(double t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", t);
    return text;
}

double RotationErrorDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    const double c = std::clamp(((a * b.transpose()).trace() - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / M_PI;
}

struct DemoModel {
    std::string uuid;
    int id = 0;
    std::vector<Eigen::Vector3d> points;
};

class TrackingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        truthPath = server.AppDataRoot() + "/truth.csv";
        // The server inherits the environment; the variable wins over the configuration.
        setenv("VLX_SIM_TRUTH", truthPath.c_str(), 1);
        const bool started = server.Start();
        unsetenv("VLX_SIM_TRUTH");
        ASSERT_TRUE(started) << server.Errors();

        Kestrix::ModelStore store;
        store.Open(server.DataFolder() + "/models.db");
        for (const std::string& name : store.ListNames()) {
            const Kestrix::StoredModel* m = store.Find(name);
            DemoModel model;
            model.uuid = m->uuid;
            model.id = m->id;
            for (const auto& p : m->points)
                model.points.emplace_back(p[0], p[1], p[2]);
            models[name] = model;
        }
        ASSERT_EQ(models.size(), 3u);
        ASSERT_EQ(server.Post("Start", "").status, 200);
    }

    // Checks one {"TrackerData": ...} object against the ground truth of its frame; false when
    // the truth file does not hold that frame (yet).
    bool CheckFrame(const Poco::JSON::Object::Ptr& root, double maxMillimetres, double maxDegrees)
    {
        const Poco::JSON::Object::Ptr data = root->getObject("TrackerData");
        if (!data) {
            ADD_FAILURE() << "no TrackerData";
            return true;
        }
        const std::string stamp = TimestampText(data->getValue<double>("timestamp"));
        Truth truth;
        for (int attempt = 0; attempt < 20; ++attempt) {
            truth = ReadTruth(truthPath);
            if (truth.count(stamp))
                break;
            std::this_thread::sleep_for(50ms);
        }
        const auto frame = truth.find(stamp);
        if (frame == truth.end())
            return false;
        SCOPED_TRACE("frame " + stamp);

        const Poco::JSON::Array::Ptr poses = data->getArray("TargetPoses");
        std::set<std::string> seen;
        for (std::size_t i = 0; poses && i < poses->size(); ++i) {
            const Poco::JSON::Object::Ptr pose = poses->getObject(static_cast<unsigned>(i))->getObject("TargetPose");
            const std::string name = pose->getValue<std::string>("name");
            SCOPED_TRACE(name);
            EXPECT_TRUE(seen.insert(name).second) << "reported twice";
            const auto model = models.find(name);
            if (model == models.end()) {
                ADD_FAILURE() << "not a demo model";
                continue;
            }
            EXPECT_EQ(pose->getValue<std::string>("uuid"), model->second.uuid);
            EXPECT_EQ(pose->getValue<int>("id"), model->second.id);

            const Poco::JSON::Array::Ptr matrix = pose->getArray("TransformationMatrix");
            if (!matrix || matrix->size() != 16u) {
                ADD_FAILURE() << "TransformationMatrix is not 16 numbers";
                continue;
            }
            Pose reported;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c)
                    reported.rotation(r, c) = matrix->getElement<double>(4 * r + c);
                reported.translation(r) = matrix->getElement<double>(4 * r + 3);
            }
            EXPECT_EQ(matrix->getElement<double>(12), 0.0);
            EXPECT_EQ(matrix->getElement<double>(15), 1.0);
            const auto trueIt = frame->second.find(name);
            if (trueIt == frame->second.end()) {
                ADD_FAILURE() << "no true pose";
                continue;
            }
            const Pose& truePose = trueIt->second;
            EXPECT_LT((reported.translation - truePose.translation).norm() * 1000.0, maxMillimetres);
            EXPECT_LT(RotationErrorDegrees(reported.rotation, truePose.rotation), maxDegrees);

            // Every point is one of this target's markers; ids ascend.
            const Poco::JSON::Array::Ptr points = pose->getArray("Points");
            EXPECT_GE(points->size(), 3u);
            EXPECT_LE(points->size(), model->second.points.size());
            int lastId = -1;
            for (std::size_t p = 0; p < points->size(); ++p) {
                const Poco::JSON::Object::Ptr point =
                    points->getObject(static_cast<unsigned>(p))->getObject("DataPoint");
                const int id = point->getValue<int>("id");
                EXPECT_GT(id, lastId);
                lastId = id;
                const Poco::JSON::Object::Ptr position = point->getObject("position");
                const Eigen::Vector3d at(position->getValue<double>("x"), position->getValue<double>("y"),
                                         position->getValue<double>("z"));
                double nearest = 1e9;
                for (const Eigen::Vector3d& m : model->second.points)
                    nearest = std::min(nearest, (truePose.rotation * m + truePose.translation - at).norm());
                EXPECT_LT(nearest * 1000.0, 3.0) << "point id " << id;
            }
        }
        EXPECT_EQ(seen.size(), models.size());
        return true;
    }

    VlxRestProcess server;
    std::string truthPath;
    std::map<std::string, DemoModel> models;
};

// The filtered pose of a moving target lags the truth while its filter settles after the
// start (up to about 10 mm and 2.5 degrees at 30 fps in the first second). Unfiltered, the
// position is within a fraction of a millimetre; the rotation of the smallest target
// (TargetA, markers within 6 cm of its centre) strays by up to about 1.5 degrees when its
// measured points do, which the fit from the true correspondences shows as well.
constexpr double kFilteredMm = 15.0;
constexpr double kFilteredDegrees = 4.0;
constexpr double kUnfilteredMm = 2.0;
constexpr double kUnfilteredDegrees = 3.0;

Poco::JSON::Object::Ptr Parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

int PoseCount(const Poco::JSON::Object::Ptr& root)
{
    const Poco::JSON::Object::Ptr data = root->getObject("TrackerData");
    return data && data->getArray("TargetPoses") ? static_cast<int>(data->getArray("TargetPoses")->size()) : 0;
}

TEST_F(TrackingEndToEnd, SingleMeasurementsShowEveryDemoTargetAtItsTruePose)
{
    // Wait until all three are recognised, then take distinct frames.
    const auto until = std::chrono::steady_clock::now() + 20s;
    Poco::JSON::Object::Ptr reply;
    while (std::chrono::steady_clock::now() < until) {
        const vlxtest::HttpResult r = server.Get("GetSingleMeasurement");
        ASSERT_EQ(r.status, 200) << r.body;
        reply = Parse(r.body);
        if (PoseCount(reply) == 3)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(PoseCount(reply), 3) << server.Get("GetSingleMeasurement").body;

    for (const bool filtered : {true, false}) {
        SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
        if (!filtered) {
            ASSERT_EQ(server.Post("DisableFiltering", "").status, 200);
            std::this_thread::sleep_for(300ms);
        }
        std::set<double> stamps;
        int checked = 0;
        for (int attempt = 0; attempt < 60 && checked < 8; ++attempt) {
            const vlxtest::HttpResult r = server.Get("GetSingleMeasurement");
            ASSERT_EQ(r.status, 200);
            const Poco::JSON::Object::Ptr root = Parse(r.body);
            const double t = root->getObject("TrackerData")->getValue<double>("timestamp");
            if (stamps.insert(t).second &&
                CheckFrame(root, filtered ? kFilteredMm : kUnfilteredMm, filtered ? kFilteredDegrees : kUnfilteredDegrees))
                ++checked;
            std::this_thread::sleep_for(60ms);
        }
        EXPECT_EQ(checked, 8);
    }
}

TEST_F(TrackingEndToEnd, TheDataStreamCarriesEveryDemoTargetInEachFrame)
{
    ASSERT_EQ(server.Post("DisableFiltering", "").status, 200);
    // Let recognition settle before reading the stream.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           PoseCount(Parse(server.Get("GetSingleMeasurement").body)) != 3)
        std::this_thread::sleep_for(100ms);

    const std::vector<std::string> events = server.ReadEvents("StartTrackerDataStream", 400, 10000ms);
    ASSERT_FALSE(events.empty());
    std::set<double> stamps;
    int checked = 0;
    int lastSeq = -1;
    for (const std::string& event : events) {
        ASSERT_EQ(event.rfind("data: ", 0), 0u) << event;
        // One line of compact JSON per event.
        EXPECT_EQ(event.find('\n'), std::string::npos);
        const Poco::JSON::Object::Ptr root = Parse(event.substr(6));
        const Poco::JSON::Object::Ptr data = root->getObject("TrackerData");
        ASSERT_TRUE(data);
        const double t = data->getValue<double>("timestamp");
        if (!stamps.insert(t).second)
            continue;  // the stream repeats the newest frame until the next one arrives
        const int seq = data->getValue<int>("seqnumber");
        EXPECT_GE(seq, 0);
        EXPECT_LT(seq, 32);
        EXPECT_NE(seq, lastSeq);
        lastSeq = seq;
        if (CheckFrame(root, kUnfilteredMm, kUnfilteredDegrees))
            ++checked;
    }
    EXPECT_GE(checked, 5) << events.size() << " events, " << stamps.size() << " frames";
}

}  // namespace
