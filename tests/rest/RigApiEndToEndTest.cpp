// The rig extension endpoints of the real vlx-rest on the simulated rig: learning a target by
// showing it, target management and its refusals, the state endpoint through Start, Pause,
// training and a camera fault, and points-only mode against the rig's ground truth.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "tests/rest/RestTestClient.h"
#include "tests/support/VlxRestProcess.h"

using vlxtest::HttpResult;
using vlxtest::VlxRestProcess;

namespace {

using Clock = std::chrono::steady_clock;

// Parses one reply body or event text. Malformed JSON, or a top level that is not an object,
// throws from Poco, so the running test fails with that exception and callers need no null check.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// A reply without a "message" key throws as well, so comparing the result also proves that the
// server answered in its message form.
std::string Message(const HttpResult& reply) { return Json(reply.body)->getValue<std::string>("message"); }

std::string ShippedScene() { return VlxRestProcess::ReadFile(std::string(VLX_BIN_DIR) + "/sim.xml"); }

// Replaces the shipped scene (its targets and loose markers) by `scene`.
std::map<std::string, std::string> SceneReplacement(const std::string& scene) {
    // Everything from the first opening target tag to the first closing loose tag becomes the
    // map's key, and the new scene its value. The length below relies on the loose element coming
    // after the targets.
    const std::string xml = ShippedScene();
    const std::size_t begin = xml.find("<target>");
    const std::size_t end = xml.find("</loose>");
    if (begin == std::string::npos || end == std::string::npos) return {};
    // The 8 is the length of the closing loose tag, which is cut out too. A scene that wants loose
    // markers has to bring its own loose element, as the points-only test does.
    return {{xml.substr(begin, end + 8 - begin), scene}};
}

// A five-marker wand, every distance unique, moving slowly enough to be followed frame to frame.
const std::vector<Eigen::Vector3d> kWand = {
    {-0.100, 0.000, 0.000}, {-0.030, 0.004, 0.002}, {0.050, -0.003, -0.001}, {0.140, 0.002, 0.003}, {0.020, 0.065, 0.004}};
// The points must stay equal, number for number, to kWand above: the simulator shows these, while
// the tests measure the learnt model against kWand.
const char* const kWandScene =
    "<target><name>Wand</name>"
    "<points>-0.100 0.000 0.000; -0.030 0.004 0.002; 0.050 -0.003 -0.001; 0.140 0.002 0.003; 0.020 0.065 0.004</points>"
    "<motion><type>circular</type><centre>0 0 1.0</centre><radius>0.1</radius><period>20</period></motion>"
    "</target>";

// Lists the distance of each unordered pair once, so n markers give n(n-1)/2 values, 10 for the
// wand. Sorting makes the list independent of marker order and of where the body stands, which
// lets a learnt model be compared although its coordinate frame differs. A mirrored body would
// give the same list.
std::vector<double> SortedDistances(const std::vector<Eigen::Vector3d>& points) {
    std::vector<double> distances;
    for (std::size_t j = 0; j < points.size(); ++j)
        for (std::size_t k = j + 1; k < points.size(); ++k) distances.push_back((points[j] - points[k]).norm());
    std::sort(distances.begin(), distances.end());
    return distances;
}

// Largest |a - b| over two sorted lists of the same length (infinite when they differ).
double MaxDifference(const std::vector<double>& a, const std::vector<double>& b) {
    // Infinity fails any upper limit, so a model with a missing or extra marker cannot pass the
    // distance checks. Two empty lists count as equal and give 0.
    if (a.size() != b.size()) return INFINITY;
    double worst = 0.0;
    // Compares rank by rank, which is why both lists must be sorted: {0.07, 0.15} against {0.0701,
    // 0.15} gives 0.0001.
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// A model JSON text of the given markers.
std::string ModelJson(const std::string& name, int id, const std::vector<Eigen::Vector3d>& points) {
    // The name goes in unescaped, so it must hold no quotes or backslashes. Coordinates are
    // printed with the stream's default six significant digits, enough for the values used here.
    std::ostringstream out;
    out << "{\"ModelData\": {\"name\": \"" << name << "\", \"id\": " << id << ", \"status\": 1, \"uuid\": \"\", \"points\": [";
    for (std::size_t i = 0; i < points.size(); ++i)
        out << (i ? ", " : "") << "{\"x\": " << points[i].x() << ", \"y\": " << points[i].y() << ", \"z\": "
            << points[i].z() << ", \"w\": 1}";
    out << "]}}";
    return out.str();
}

// Reads the events of one stream as they come.
class EventReader {
public:
    // Connects and reads the response head at once, so a test can have its stream open before it
    // posts the command whose events it wants to see.
    EventReader(unsigned short port, const std::string& endpoint) : client(port, "/VLXapi/" + endpoint) {
        headRead = client.ReadHead();
    }
    // The status means something only once a head has been read, hence the order of the two
    // conditions.
    bool Open() const { return headRead && client.head.status == 200; }

    // The next event's JSON; null after the deadline.
    Poco::JSON::Object::Ptr Next(std::chrono::milliseconds deadline) {
        // A blank line ends a server-sent event, so waiting for it ensures that a half-received
        // event is not parsed.
        if (!client.ReadUntil([](const std::string& body) { return body.find("\n\n") != std::string::npos; },
                              deadline))
            return nullptr;
        const std::size_t end = client.pending.find("\n\n");
        const std::string event = client.pending.substr(0, end);
        // Removes just the event taken, with its two line feeds. When two events arrived in one
        // read, the second stays in the buffer for the next call.
        client.pending.erase(0, end + 2);
        // An event that is not a data line is consumed and also gives null. Null therefore does
        // not prove that the deadline passed, and the callers go on looping until their own time
        // limit.
        if (event.rfind("data: ", 0) != 0) return nullptr;
        return Json(event.substr(6));
    }

private:
    resttest::StreamClient client;
    bool headRead = false;
};

// The first TargetPose named `name` in the data stream before the deadline; null when none.
Poco::JSON::Object::Ptr WaitForTarget(unsigned short port, const std::string& name, std::chrono::seconds deadline) {
    // Opens a stream of its own for each call and drops it on return, so it sees the poses sent
    // from now on and leaves other readers alone.
    EventReader stream(port, "StartTrackerDataStream");
    if (!stream.Open()) return nullptr;
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        // Waits in slices of two seconds so that the outer time limit is looked at again even when
        // no events come. The call may overrun its deadline by about one slice.
        const Poco::JSON::Object::Ptr event = stream.Next(std::chrono::seconds(2));
        if (!event) continue;
        const Poco::JSON::Array::Ptr poses = event->getObject("TrackerData")->getArray("TargetPoses");
        for (std::size_t i = 0; i < poses->size(); ++i) {
            const Poco::JSON::Object::Ptr pose = poses->getObject(static_cast<unsigned>(i))->getObject("TargetPose");
            if (pose->getValue<std::string>("name") == name) return pose;
        }
    }
    return nullptr;
}

// Gives null for any status but 200. Callers that use the result directly still fail properly,
// since Poco's pointer throws when a null is dereferenced.
Poco::JSON::Object::Ptr TrackerState(const VlxRestProcess& server) {
    const HttpResult reply = server.Get("GetTrackerState");
    if (reply.status != 200) return nullptr;
    return Json(reply.body)->getObject("TrackerState");
}

// Polls the state endpoint until it reports `state`; the last record seen (null on failure).
Poco::JSON::Object::Ptr WaitForState(const VlxRestProcess& server, int state, std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    Poco::JSON::Object::Ptr record;
    while (Clock::now() < until) {
        record = TrackerState(server);
        // Returns the very record that showed the wanted state, so a caller can check its other
        // fields without a second request, which might already see the next state.
        if (record && record->getValue<int>("state") == state) return record;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Null even when records with other states were seen, so a non-null result means that the
    // state was reached.
    return nullptr;
}

// Takes x, y and z in the stored order and leaves w aside. The order need not match kWand, as the
// result goes through SortedDistances.
std::vector<Eigen::Vector3d> ModelPoints(const Poco::JSON::Object::Ptr& modelData) {
    std::vector<Eigen::Vector3d> points;
    const Poco::JSON::Array::Ptr array = modelData->getArray("points");
    for (std::size_t i = 0; i < array->size(); ++i) {
        const Poco::JSON::Object::Ptr p = array->getObject(static_cast<unsigned>(i));
        points.emplace_back(p->getValue<double>("x"), p->getValue<double>("y"), p->getValue<double>("z"));
    }
    return points;
}

// Reads the part of the square distance table above its diagonal. That counts each pair once and
// skips the distance of a marker to itself: a 5 by 5 table gives 4+3+2+1 = 10 values, the same
// number as SortedDistances of the five markers.
std::vector<double> SortedEdges(const Poco::JSON::Object::Ptr& modelData) {
    std::vector<double> edges;
    const Poco::JSON::Array::Ptr rows = modelData->getArray("edges");
    for (std::size_t j = 0; j < rows->size(); ++j) {
        const Poco::JSON::Array::Ptr row = rows->getArray(static_cast<unsigned>(j));
        for (std::size_t k = j + 1; k < row->size(); ++k) edges.push_back(row->getElement<double>(static_cast<unsigned>(k)));
    }
    std::sort(edges.begin(), edges.end());
    return edges;
}

}  // namespace

// Takes the wand through its whole life: learn it with an empty store, save it, compare the export
// with the true geometry, recognise it, then restart and recognise it again by the same uuid.
TEST(RigApiEndToEnd, LearnsAWandByShowingItAndKeepsItAcrossARestart) {
    VlxRestProcess server("sim.xml", SceneReplacement(kWandScene));
    {
        // vlx-simrig stored the scene's wand as a model: the test learns it instead.
        std::ofstream(server.DataFolder() + "/models.db", std::ios::trunc);
    }
    ASSERT_TRUE(server.Start()) << server.Errors();
    // Confirms that emptying models.db before the start worked. With the wand already known, the
    // recognition further down would prove nothing about learning.
    ASSERT_EQ(Json(server.Get("GetTargetList").body)->getArray("TargetList")->size(), 0u);
    const HttpResult rate = server.Post("SetCameraSettings", R"({"CameraSettings": {"framerate": 60}})");
    ASSERT_EQ(rate.status, 200) << rate.body;

    // The stream is opened before training starts so that the early records are not missed; the
    // check that the first progress is below 0.2 depends on them.
    EventReader training(server.Port(), "StartTrainingDataStream");
    ASSERT_TRUE(training.Open());
    ASSERT_EQ(Message(server.Post("StartTraining", "")), "Training started");
    ASSERT_TRUE(WaitForState(server, 0, std::chrono::seconds(10)));

    // Progress rises from nothing to complete while the wand is shown.
    std::vector<double> progress;
    std::size_t learnt = 0;
    const auto until = Clock::now() + std::chrono::seconds(120);
    // Ends at the first record that reports 1.0 or at the time limit. The empty check comes first
    // because back() on an empty vector is undefined.
    while (Clock::now() < until && (progress.empty() || progress.back() < 1.0)) {
        const Poco::JSON::Object::Ptr event = training.Next(std::chrono::seconds(5));
        if (!event) continue;
        const Poco::JSON::Object::Ptr record = event->getObject("TrainingData");
        ASSERT_EQ(record->getValue<int>("status"), 0) << "learning stopped: " << record->getValue<std::string>("statusMessage");
        progress.push_back(record->getValue<double>("progress"));
        // Overwritten by each record, so after the loop it holds the marker count of the last one,
        // which is the completed model when training succeeded.
        learnt = record->getArray("Points")->size();
    }
    // Has to stop the test here, since front() and back() below need at least one record.
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.front(), 0.2);
    ASSERT_GE(progress.back(), 1.0) << "after " << progress.size() << " records";
    EXPECT_EQ(learnt, kWand.size());
    std::size_t rises = 0;
    // Counts strict rises between neighbours and tolerates plateaus and drops: 0.1, 0.1, 0.2,
    // 0.15, 0.3 has two. Requiring more than 20 shows that progress builds up gradually and does
    // not jump to complete.
    for (std::size_t i = 1; i < progress.size(); ++i) rises += progress[i] > progress[i - 1] ? 1 : 0;
    EXPECT_GT(rises, 20u);
    std::printf("training: %zu records until complete, %zu rises of the progress figure\n", progress.size(), rises);

    // Saved under a name: a fresh uuid, a free id, tracked at once.
    const HttpResult saved = server.Post("SaveTraining", R"({"name": "Wand"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const Poco::JSON::Object::Ptr target = Json(saved.body)->getObject("Target");
    const std::string uuid = target->getValue<std::string>("uuid");
    // 36 characters is the usual text form of a uuid: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    // The store was empty, so the first id given out is expected to be 1.
    EXPECT_EQ(target->getValue<int>("id"), 1);
    EXPECT_EQ(TrackerState(server)->getValue<int>("state"), 1);
    EXPECT_EQ(server.Post("SaveTraining", R"({"name": "Wand"})").status, 500) << "a taken name";

    const HttpResult exported = server.Get("ExportTarget?Wand");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const Poco::JSON::Object::Ptr model = Json(exported.body)->getObject("ModelData");
    EXPECT_EQ(model->getValue<int>("status"), 1);
    const std::vector<double> truth = SortedDistances(kWand);
    // The export holds the geometry twice, as marker coordinates and as the edge table. Each is
    // compared with the truth by itself, so an error in one cannot hide behind the other.
    const double pointError = MaxDifference(SortedDistances(ModelPoints(model)), truth);
    const double edgeError = MaxDifference(SortedEdges(model), truth);
    std::printf("learnt wand: largest distance error %.4f mm from the markers, %.4f mm in the edge table\n",
                pointError * 1000.0, edgeError * 1000.0);
    // The coordinates are in metres, so the limit is 0.05 mm. A wrong number of markers gives
    // infinity and fails here as well.
    EXPECT_LT(pointError, 0.00005);
    EXPECT_LT(edgeError, 0.00005);

    // No Start has been posted in this run: the saved target must be recognised because saving
    // leads straight on to tracking.
    const Poco::JSON::Object::Ptr pose = WaitForTarget(server.Port(), "Wand", std::chrono::seconds(30));
    ASSERT_TRUE(pose) << "Wand not recognised";
    EXPECT_EQ(pose->getValue<std::string>("uuid"), uuid);
    EXPECT_EQ(pose->getArray("Points")->size(), kWand.size());
    const Poco::JSON::Object::Ptr state = TrackerState(server);
    EXPECT_EQ(state->getValue<int>("recognisedTargets"), 1);

    // Stored: the restarted server knows it and tracks it.
    EXPECT_EQ(server.Stop(), 0);
    // models.db is not emptied this time, so whatever the server now knows about the wand comes
    // from what it stored itself.
    ASSERT_TRUE(server.Start()) << server.Errors();
    const HttpResult info = server.Get("GetTargetInfo?Wand");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(Json(info.body)->getObject("Target")->getValue<std::string>("uuid"), uuid);
    // A freshly started server is paused, as the state test checks, so tracking has to be
    // requested before waiting for the target.
    ASSERT_EQ(server.Post("Start", "").status, 200);
    const Poco::JSON::Object::Ptr again = WaitForTarget(server.Port(), "Wand", std::chrono::seconds(30));
    ASSERT_TRUE(again) << "Wand not recognised after the restart";
    EXPECT_EQ(again->getValue<std::string>("uuid"), uuid);
}

TEST(RigApiEndToEnd, AddsExportsRenamesAndRemovesTargetsAndRefusesBadOnesChangingNothing) {
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    // Both helpers fetch afresh on each call and return raw text. Comparing text catches any
    // change, including one of order or format.
    const auto listing = [&] { return server.Get("GetTargetListExtended").body; };
    const auto database = [&] { return VlxRestProcess::ReadFile(server.DataFolder() + "/models.db"); };
    const std::string before = listing();
    const std::string storedBefore = database();
    const Poco::JSON::Object::Ptr demo = Json(before)->getObject("ExtendedModelList");
    // The extended list keeps parallel arrays, one per property. Entry 1 is taken to be TargetB,
    // which the expected refusal message for a used id names.
    const int idOfB = demo->getArray("id")->getElement<int>(1);

    // Refused, each with a message that says why, and nothing changes.
    const std::vector<Eigen::Vector3d> triangle = {{0, 0, 0}, {0.05, 0, 0}, {0, 0.04, 0}};
    // The two middle markers lie 0.4 mm and 0.3 mm off the line through the end markers. Both are
    // under the 1 mm limit, so four markers that are not exactly in line still count as collinear.
    const std::vector<Eigen::Vector3d> line = {{0, 0, 0}, {0.05, 0.0004, 0}, {0.1, 0, 0.0003}, {0.2, 0, 0}};
    struct Refusal {
        const char* name;
        std::string body;
        std::string message;
    };
    const Refusal refusals[] = {
        {"two markers", ModelJson("Two", 40, {{0, 0, 0}, {0.1, 0, 0}}),
         "TrackerException: Target Two has 2 markers; a target needs at least 3.\n"},
        {"collinear", ModelJson("Line", 41, line),
         "TrackerException: The markers of target Line lie on one line (none is 1 mm or more off it); a target "
         "needs at least 3 markers that are not collinear.\n"},
        {"id of another", ModelJson("Copy", idOfB, triangle),
         "TrackerException: Target id " + std::to_string(idOfB) + " is already used by target TargetB.\n"},
        {"name of another", ModelJson("TargetA", 42, triangle), "TrackerException: A target named TargetA already exists.\n"},
        {"not a model", "{\"ModelData\": {\"name\": \"X\"}}", "JSON_ERROR: Key 'id' not found"},
    };
    // The listing and the stored file are compared after each request, so a refusal that leaves a
    // trace is reported under its own case name.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const HttpResult reply = server.Post("AddTarget", r.body);
        EXPECT_NE(reply.status, 200);
        EXPECT_EQ(Message(reply), r.message);
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(database(), storedBefore);
    }

    // Export one, add it back under another name and id: a fresh uuid, the same markers.
    const HttpResult exported = server.Get("ExportTarget?TargetA");
    ASSERT_EQ(exported.status, 200) << exported.body;
    Poco::JSON::Object::Ptr copy = Json(exported.body);
    const std::string uuidOfA = copy->getObject("ModelData")->getValue<std::string>("uuid");
    // getObject hands out a pointer to the nested object itself, so these two changes show up when
    // copy is written out. The uuid of TargetA is left in the text on purpose, to see that the
    // server replaces it.
    copy->getObject("ModelData")->set("name", "Copy");
    copy->getObject("ModelData")->set("id", 42);
    std::ostringstream copyText;
    copy->stringify(copyText);
    const HttpResult added = server.Post("AddTarget", copyText.str());
    ASSERT_EQ(added.status, 200) << added.body;
    const Poco::JSON::Object::Ptr info = Json(added.body)->getObject("Target");
    const std::string uuid = info->getValue<std::string>("uuid");
    EXPECT_EQ(info->getValue<std::string>("name"), "Copy");
    EXPECT_EQ(info->getValue<int>("id"), 42);
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_NE(uuid, uuidOfA);
    EXPECT_EQ(Json(server.Get("GetTargetMarkers?Copy").body)->getArray("TargetMarkers")->size(), 4u);
    EXPECT_NE(database(), storedBefore);

    // Renamed: the uuid and id go along; a taken or empty name is refused.
    EXPECT_EQ(Message(server.Post("RenameTarget", R"({"name": "Copy", "newName": "TargetB"})")),
              "TrackerException: A target named TargetB already exists.\n");
    EXPECT_EQ(Message(server.Post("RenameTarget", R"({"name": "Copy", "newName": ""})")),
              "TrackerException: A target needs a name that is not empty.\n");
    EXPECT_EQ(Message(server.Post("RenameTarget", R"({"name": "Nope", "newName": "X"})")),
              "TrackerException:MSG_MODEL_NOT_FOUND: Model Nope could not be found.\n");
    const HttpResult renamed = server.Post("RenameTarget", R"({"name": "Copy", "newName": "Renamed"})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(Json(renamed.body)->getObject("Target")->getValue<std::string>("uuid"), uuid);
    EXPECT_EQ(Json(server.Get("SendModelID?Renamed").body)->getValue<int>("id"), 42);
    // The old name must stop working: had the rename made a second target, this lookup would still
    // succeed.
    EXPECT_EQ(server.Get("GetTargetInfo?Copy").status, 400);

    // Removed: back to where it started.
    EXPECT_EQ(Message(server.Post("RemoveTarget", R"({"name": "Renamed"})")), "Target removed successfully");
    // Equality with the listing taken at the start shows that the failed renames and the add,
    // rename and remove steps left no entry behind.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(Message(server.Post("RemoveTarget", R"({"name": "Renamed"})")),
              "TrackerException:MSG_MODEL_NOT_FOUND: Model with name Renamed could not be found.\n");
}

TEST(RigApiEndToEnd, StateFollowsStartPauseTrainingAndACameraFault) {
    // A camera drop-out (plug-in status 8) 12 s after start-up, for 3 s.
    VlxRestProcess server("sim.xml", {{"<!-- <fault><status>8</status><start>5</start><duration>2</duration></fault> -->",
                                       "<fault><status>8</status><start>12</start><duration>3</duration></fault>"}});
    ASSERT_TRUE(server.Start()) << server.Errors();
    // Taken once Start has returned, so the time Start itself needed is not counted. The later
    // limit of 11 s stays one second below the fault's 12 s to leave room for that.
    const auto started = Clock::now();
    Poco::JSON::Object::Ptr state = TrackerState(server);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->getValue<int>("state"), 3);
    EXPECT_EQ(state->getValue<std::string>("name"), "Paused");
    EXPECT_EQ(state->getValue<std::string>("cameraStatusMessage"), "OK");

    ASSERT_EQ(server.Post("Start", "").status, 200);
    state = TrackerState(server);
    // Read once, without polling: the new state must already be in place when the reply to Start
    // arrives.
    EXPECT_EQ(state->getValue<std::string>("name"), "Tracking");
    // The demo's three targets come into view.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until && TrackerState(server)->getValue<int>("recognisedTargets") < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asks again after the loop, so running out of time there shows up as a wrong count here.
    EXPECT_EQ(TrackerState(server)->getValue<int>("recognisedTargets"), 3);

    ASSERT_EQ(server.Post("Pause", "").status, 200);
    state = TrackerState(server);
    EXPECT_EQ(state->getValue<std::string>("name"), "Paused");
    EXPECT_EQ(state->getValue<int>("recognisedTargets"), 0);

    ASSERT_EQ(server.Post("StartTraining", "").status, 200);
    EXPECT_EQ(TrackerState(server)->getValue<std::string>("name"), "Training");
    ASSERT_EQ(server.Post("CancelTraining", "").status, 200);
    EXPECT_EQ(TrackerState(server)->getValue<std::string>("name"), "Paused") << "back to the state before";
    EXPECT_EQ(Message(server.Post("CancelTraining", "")), "TrackerException: No training is running.\n");

    // A client that starts during training is tracked once training ends.
    ASSERT_EQ(server.Post("StartTraining", "").status, 200);
    // Start is accepted with 200 but does not interrupt training. It changes where the cancel
    // leads: Tracking here, Paused in the round before.
    ASSERT_EQ(server.Post("Start", "").status, 200);
    EXPECT_EQ(TrackerState(server)->getValue<std::string>("name"), "Training");
    ASSERT_EQ(server.Post("CancelTraining", "").status, 200);
    EXPECT_EQ(TrackerState(server)->getValue<std::string>("name"), "Tracking");
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(11)) << "too slow to reach the fault in time";

    // The fault: camera wait while the plug-in reports status 8, then paused once it recovers.
    const Poco::JSON::Object::Ptr waiting = WaitForState(server, 5, std::chrono::seconds(30));
    ASSERT_TRUE(waiting) << "no camera wait";
    EXPECT_EQ(waiting->getValue<std::string>("name"), "CameraWait");
    // The service reports its own number: the plug-in's status 8 appears as 27, with the text
    // DISCONNECTED.
    EXPECT_EQ(waiting->getValue<int>("cameraStatus"), 27);
    EXPECT_EQ(waiting->getValue<std::string>("cameraStatusMessage"), "DISCONNECTED");
    EXPECT_EQ(waiting->getValue<double>("measuredFramerate"), -1.0);
    // The server was tracking before the fault but comes back as paused, so a client has to send
    // Start again.
    const Poco::JSON::Object::Ptr recovered = WaitForState(server, 3, std::chrono::seconds(30));
    ASSERT_TRUE(recovered) << "no recovery";
    EXPECT_EQ(recovered->getValue<std::string>("cameraStatusMessage"), "OK");
}

TEST(RigApiEndToEnd, PointsOnlyModeStreamsTheSceneMarkersAtTheirTruePositions) {
    // The percent signs are replaced by random hexadecimal digits, so test runs at the same time
    // do not write to the same file.
    const std::string truthPath =
        (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-truth-%%%%-%%%%.csv")).string();
    // The wand and a few loose markers in the middle of the volume, where every camera sees them.
    std::map<std::string, std::string> scene = SceneReplacement(
        std::string(kWandScene) + "<loose><points>0.3 0.2 0.8; -0.25 0.3 1.2; 0.1 -0.35 1.1; -0.2 -0.15 0.7</points></loose>");
    scene["<!-- <truthFile>truth.csv</truthFile>  (VLX_SIM_TRUTH wins) -->"] = "<truthFile>" + truthPath + "</truthFile>";
    VlxRestProcess server("sim.xml", scene);
    ASSERT_TRUE(server.Start()) << server.Errors();
    ASSERT_EQ(Message(server.Post("StartPointsOnly", "")), "Points-only mode started");
    EXPECT_EQ(TrackerState(server)->getValue<std::string>("name"), "PointsOnly");

    std::vector<Poco::JSON::Object::Ptr> frames;
    {
        // The inner block ends the reader's life before the mode is stopped, so no stream of this
        // test is open at that point.
        EventReader stream(server.Port(), "StartCameraPointsStream");
        ASSERT_TRUE(stream.Open());
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until && frames.size() < 20) {
            const Poco::JSON::Object::Ptr event = stream.Next(std::chrono::seconds(2));
            if (event) frames.push_back(event->getObject("CameraPoints"));
        }
    }
    ASSERT_EQ(frames.size(), 20u);
    ASSERT_EQ(Message(server.Post("StopPointsOnly", "")), "Points-only mode stopped");
    EXPECT_EQ(TrackerState(server)->getValue<std::string>("name"), "Paused");

    // The plug-in's ground truth: the markers of each frame (seen by two cameras at least).
    const std::string truthText = VlxRestProcess::ReadFile(truthPath);
    // Deleted as soon as its text is in memory, before a later assertion can leave the test and
    // the file behind.
    boost::filesystem::remove(truthPath);
    ASSERT_FALSE(truthText.empty());
    std::map<std::string, std::vector<Eigen::Vector3d>> truth;
    std::istringstream lines(truthText);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        // Keeps rows of seven fields whose second is "marker" and skips all others. Rows with the
        // same timestamp text in field 0 form one frame; fields 4 to 6 are the position.
        if (fields.size() == 7 && fields[1] == "marker")
            truth[fields[0]].emplace_back(std::stod(fields[4]), std::stod(fields[5]), std::stod(fields[6]));
    }

    double worst = 0.0;
    std::size_t matchedFrames = 0;
    for (const Poco::JSON::Object::Ptr& frame : frames) {
        const double timestamp = frame->getValue<double>("timestamp");
        // Find the truth rows of this frame (the CSV holds the same double, maybe printed differently).
        const std::vector<Eigen::Vector3d>* markers = nullptr;
        for (const auto& entry : truth)
            if (std::abs(std::stod(entry.first) - timestamp) < 1e-9) markers = &entry.second;
        // A frame without truth rows is left out of the comparison. The minimum of 10 matched
        // frames at the end keeps this from emptying the test.
        if (!markers) continue;
        ++matchedFrames;
        const Poco::JSON::Array::Ptr points = frame->getArray("Points");
        // Equal counts rule out missing markers and invented points, which the nearest-marker
        // search alone would not notice.
        EXPECT_EQ(points->size(), markers->size()) << "at " << timestamp;
        EXPECT_EQ(frame->getArray("Cameras")->size(), 4u);
        for (std::size_t i = 0; i < points->size(); ++i) {
            const Poco::JSON::Object::Ptr p =
                points->getObject(static_cast<unsigned>(i))->getObject("DataPoint")->getObject("position");
            const Eigen::Vector3d measured(p->getValue<double>("x"), p->getValue<double>("y"), p->getValue<double>("z"));
            double nearest = INFINITY;
            // Each measured point is paired with its nearest true marker, since the stream's order
            // need not be that of the file. The largest of these distances over all matched frames
            // is what the last check limits.
            for (const Eigen::Vector3d& m : *markers) nearest = std::min(nearest, (m - measured).norm());
            worst = std::max(worst, nearest);
        }
    }
    std::printf("points-only: %zu frames compared with the truth, largest distance %.3f mm\n", matchedFrames,
                worst * 1000.0);
    // Needed beside the distance check: worst starts at 0, so with no frame matched the 1 mm limit
    // would hold without anything having been measured.
    EXPECT_GE(matchedFrames, 10u);
    EXPECT_LT(worst, 0.001);
}
