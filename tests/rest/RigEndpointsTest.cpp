// The rig extension endpoints over a real socket, on the test double of the tracker interface:
// what reaches the interface, the replies, the error mapping, and the extension streams.

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "service/VLXException.h"
#include "tests/rest/RestTestClient.h"

namespace {

using resttest::Exchange;
using resttest::HttpReply;
using resttest::ServerUnderTest;
using resttest::StreamClient;

// Throws on malformed text or when the top level is not an object, so a broken reply ends the test
// with Poco's exception.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Throws when the key is missing, so an object reply passed in by mistake fails and does not
// compare as an empty text.
std::string Message(const HttpReply& reply) { return Json(reply.body)->getValue<std::string>("message"); }

// The JSON events of a stream body ("data: {...}\n\n" each).
std::vector<Poco::JSON::Object::Ptr> Events(const std::string& body) {
    std::vector<Poco::JSON::Object::Ptr> events;
    std::size_t position = 0;
    for (;;) {
        const std::size_t start = body.find("data: ", position);
        // When no further "data: " exists, start is npos and this search finds nothing either, so
        // one test after both searches ends the loop.
        const std::size_t end = body.find("\n\n", start);
        if (start == std::string::npos || end == std::string::npos) break;
        // Cuts out the text between the 6-character prefix and the blank line. For "data: {}" the
        // blank line begins at 8, which gives 8 - 0 - 6 = 2 characters. A last event whose blank
        // line has not arrived yet is left out.
        events.push_back(Json(body.substr(start + 6, end - start - 6)));
        position = end + 2;
    }
    return events;
}

// GoogleTest builds a new fixture for each test, so calls recorded and failures set up on the fake
// in one test do not reach the next.
class RigEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        // These values are what the tests below count on: two cameras make 0 and 1 the valid
        // indices, the exposure of 0.01 is what a refused change must restore, and the model "New"
        // is what a rename reply describes.
        server.fake->Configure([](FakeTrackerInterface::State& s) {
            s.cameraNames = {"left", "right"};
            s.exposure = 0.01f;
            s.models["New"].name = "New";
            s.models["New"].uuid = "u-new";
            s.models["New"].id = 4;
        });
    }

    HttpReply Get(const std::string& target) { return Exchange(server.Port(), "GET", "/VLXapi/" + target); }
    // Leaving out the body passes on nullopt, meaning no body at all. Several refusals depend on
    // this being told apart from a body that was sent.
    HttpReply Post(const std::string& target, const std::optional<std::string>& body = std::nullopt) {
        return Exchange(server.Port(), "POST", "/VLXapi/" + target, body);
    }

    ServerUnderTest server;
};

// Runs each simple endpoint once and checks both ends: the call that reached the fake, with its
// arguments, and the reply the client got.
TEST_F(RigEndpoints, ForwardToTheTrackerAndConfirm) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
        const char* call;     // as the fake records it
        const char* message;  // the confirmation; empty for an object reply
    };
    // RemoveTarget appears twice because it takes the name at the top level or wrapped in a
    // "Target" object; both must lead to the same call.
    const Case cases[] = {
        {"POST", "StartTraining", std::nullopt, "StartTraining()", "Training started"},
        {"POST", "CancelTraining", std::nullopt, "CancelTraining()", "Training cancelled"},
        {"POST", "StartPointsOnly", std::nullopt, "StartPointsOnly()", "Points-only mode started"},
        {"POST", "StopPointsOnly", std::nullopt, "StopPointsOnly()", "Points-only mode stopped"},
        {"POST", "RestoreDefaultCalibration", std::nullopt, "RestoreDefaultCalibration()",
         "Factory calibration restored"},
        {"POST", "RemoveTarget", std::string(R"({"name": "Wand"})"), "RemoveModel(Wand)", "Target removed successfully"},
        {"POST", "RemoveTarget", std::string(R"({"Target": {"name": "Wand"}})"), "RemoveModel(Wand)",
         "Target removed successfully"},
        // The text body reaches the interface byte for byte (8 bytes, line ends included).
        {"POST", "UploadCalibrationData?1", std::string("1 2\n3 4\n"), "CalibrationDataUpload(1,8)",
         "Calibration uploaded successfully"},
        {"POST", "RenameTarget", std::string(R"({"name": "Old", "newName": "New"})"), "RenameModel(Old,New)", ""},
        {"POST", "SaveTraining", std::string(R"({"name": "Wand"})"), "SaveTraining(Wand)", ""},
        {"GET", "GetCalibrationData?1", std::nullopt, "GetCalibrationData(1)", ""},
        {"GET", "ExportTarget?Wand", std::nullopt, "SerializeJSONModel(Wand)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Without this, a call left over from an earlier row could satisfy WasCalled for this one,
        // as with the two RemoveTarget rows.
        server.fake->ClearCalls();
        const HttpReply reply = Exchange(server.Port(), c.method, std::string("/VLXapi/") + c.target, c.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), std::optional<std::string>("*"));
        EXPECT_TRUE(server.fake->WasCalled(c.call));
        // An empty message marks the endpoints that answer with an object. Their content is
        // checked after the loop or in other tests.
        if (*c.message) {
            EXPECT_EQ(Message(reply), c.message);
        }
    }

    // Replies that are objects.
    const Poco::JSON::Object::Ptr renamed = Json(Post("RenameTarget", R"({"name": "Old", "newName": "New"})").body);
    // The request names no uuid or id, so these values can only come from the model the fake holds
    // under "New". The reply is thus built from the record under the new name.
    EXPECT_EQ(renamed->getObject("Target")->getValue<std::string>("uuid"), "u-new");
    EXPECT_EQ(renamed->getObject("Target")->getValue<int>("id"), 4);
    EXPECT_EQ(Json(Post("SaveTraining", R"({"name": "Wand"})").body)->getObject("Target")->getValue<std::string>("name"),
              "Wand");
}

// Both cameras share one camera set here, which the standard switches count instead of cameras.
TEST_F(RigEndpoints, CameraImageTransferSwitchesEveryCameraByItsOwnIndex) {
    // With one set for two cameras, a handler that loops over the sets would switch camera 0 alone
    // and fail the "all on" and "all off" rows.
    server.fake->Configure([](FakeTrackerInterface::State& s) { s.cameraSets.resize(1); });
    struct Case {
        const char* name;
        const char* body;
        int status;
        std::vector<std::string> calls;  // SetImageTransfer calls, in order
    };
    // Leaving out "camera" addresses both cameras in index order. The switch must be a JSON
    // boolean, so the number 1 is refused, and index 2 is one past the last of the two cameras.
    const Case cases[] = {
        {"all on", R"({"on": true})", 200, {"SetImageTransfer(0,1)", "SetImageTransfer(1,1)"}},
        {"all off", R"({"on": false})", 200, {"SetImageTransfer(0,0)", "SetImageTransfer(1,0)"}},
        {"one camera", R"({"on": true, "camera": 1})", 200, {"SetImageTransfer(1,1)"}},
        {"camera beyond the rig", R"({"on": true, "camera": 2})", 400, {}},
        {"not a switch", R"({"on": 1})", 400, {}},
        {"no switch", R"({"camera": 0})", 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.fake->ClearCalls();
        const HttpReply reply = Post("SetCameraImageTransfer", std::string(c.body));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        std::vector<std::string> switched;
        for (const std::string& call : server.fake->Calls()) {
            // Other calls to the interface are ignored, so the handler is free to query the camera
            // count or the like.
            if (call.rfind("SetImageTransfer(", 0) == 0) switched.push_back(call);
        }
        // Compares number, order and arguments. For the refused rows the list must be empty, which
        // shows that the check comes before the first camera is switched.
        EXPECT_EQ(switched, c.calls);
        if (c.status == 200) {
            // The expected wording is worked out from the request: in these bodies the word "true"
            // can only be the value of the switch.
            EXPECT_EQ(Message(reply), std::string(c.body).find("true") != std::string::npos
                                          ? "Image transfer enabled successfully"
                                          : "Image transfer disabled successfully");
        }
    }
}

TEST_F(RigEndpoints, RefuseBadRequestsThroughTheStandardErrorTables) {
    // Stays in force for the whole test but matters to the one CancelTraining row, which shows
    // that a refusal by the tracker gives 500, whereas the malformed requests here give 400.
    server.fake->ThrowOn("CancelTraining", [] {
        throw Kestrix::InvalidDataException("Kestrix::ZarnServer::CancelTraining", 0, "No training is running.\n");
    });
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
        int status;
        std::string message;
    };
    // The expected text is put together as this prefix, the index as the client wrote it, and the
    // hint, so the reply must quote the faulty query unchanged.
    const std::string notFound = "TrackerException:MSG_MODEL_NOT_FOUND: Camera ";
    const std::string cameraHint =
        " could not be found. Give the camera index (0 to the camera count less one) as the query, for example ?0.\n";
    // The values sit just outside what is accepted. 2147483647 is the largest 32-bit signed
    // integer, and 1e300 and -1e39 fit a double but exceed a float's range of about 3.4e38. For
    // camera poses the number of matrices is checked against the two cameras first, then the size
    // of each, so [[1,0,0], [1]] is reported for index 0 with 3 numbers.
    const Case cases[] = {
        {"GET", "GetCalibrationData?x", std::nullopt, 400, notFound + "x" + cameraHint},
        {"GET", "GetCalibrationData?2", std::nullopt, 400, notFound + "2" + cameraHint},
        {"GET", "GetCalibrationData", std::nullopt, 400, notFound + cameraHint},
        {"POST", "UploadCalibrationData?0", std::nullopt, 400, "JSON_ERROR: Missing request body"},
        {"POST", "UploadCalibrationData?-1", std::string("1 2"), 400, notFound + "-1" + cameraHint},
        {"POST", "SetTrackingSettings", std::nullopt, 400, "JSON_ERROR: Missing request body"},
        {"POST", "SetTrackingSettings", std::string(R"({"bogus": 1})"), 400,
         "JSON_ERROR: Key 'bogus' is not a tracking setting"},
        {"POST", "SetTrackingSettings", std::string(R"({"maximumBlobs": 2.5})"), 400,
         "JSON_ERROR: Value 2.5 of 'maximumBlobs' is not a whole number from 0 to 2147483647"},
        {"POST", "SetTrackingSettings", std::string(R"({"maximumBlobs": -1})"), 400,
         "JSON_ERROR: Value -1 of 'maximumBlobs' is not a whole number from 0 to 2147483647"},
        {"POST", "SetTrackingSettings", std::string(R"({"stereoEpiError": "wide"})"), 400,
         "JSON_ERROR: Value \"wide\" of 'stereoEpiError' is not a number"},
        {"POST", "SetTrackingSettings", std::string(R"({"stereoEpiError": true})"), 400,
         "JSON_ERROR: Value true of 'stereoEpiError' is not a number"},
        {"POST", "SetTrackingSettings", std::string(R"({"frameToFrameDistance": 1e300})"), 400,
         "JSON_ERROR: Value 1e+300 of 'frameToFrameDistance' is out of range"},
        {"POST", "SetTrackingSettings", std::string("[1]"), 400, "JSON_ERROR: The body must be a JSON object"},
        {"POST", "SetTrackingSettings", std::string(R"({"TrackingSettings": 3})"), 400,
         "JSON_ERROR: Key 'TrackingSettings' is not an object"},
        {"POST", "SetCameraSettings", std::string(R"({"gain": 3})"), 400, "JSON_ERROR: Key 'gain' is not a camera setting"},
        {"POST", "SetCameraSettings", std::string(R"({"exposure": -1e39})"), 400,
         "JSON_ERROR: Value -1e+39 of 'exposure' is out of range"},
        {"POST", "SetCameraPoses", std::string(R"({"CameraPoses": [[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]]})"), 400,
         "JSON_ERROR: Key 'CameraPoses' must hold one matrix per camera (2), not 1"},
        {"POST", "SetCameraPoses", std::string(R"({"CameraPoses": [[1,0,0], [1]]})"), 400,
         "JSON_ERROR: Key 'CameraPoses[0]' must hold a matrix of 16 numbers, row by row, not 3"},
        {"POST", "SetCameraPoses", std::string(R"({"CameraPoses": [1, 2]})"), 400,
         "JSON_ERROR: Key 'CameraPoses[0]' must hold a matrix of 16 numbers, row by row"},
        {"POST", "SetCameraPoses", std::string(R"({"CameraPoses": [[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1], [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,"x"]]})"), 400,
         "JSON_ERROR: Value \"x\" of 'CameraPoses[1]' is not a number"},
        {"POST", "SetCameraPoses", std::string(R"({"CameraPoses": 5})"), 400,
         "JSON_ERROR: Key 'CameraPoses' must hold a list of matrices"},
        {"POST", "SetCameraPoses", std::string(R"({})"), 400, "JSON_ERROR: Key 'CameraPoses' not found"},
        {"POST", "RemoveTarget", std::string("{}"), 400, "JSON_ERROR: Key 'name' not found"},
        {"POST", "RemoveTarget", std::string(R"({"name": 3})"), 400, "JSON_ERROR: Key 'name' must hold a text"},
        {"POST", "RemoveTarget", std::string(R"(["TargetA"])"), 400, "JSON_ERROR: The body must be a JSON object"},
        {"POST", "RenameTarget", std::string(R"({"name": "A"})"), 400, "JSON_ERROR: Key 'newName' not found"},
        {"POST", "AddTarget", std::string("{"), 400, "JSON_ERROR: Missing request body"},
        {"POST", "AddTarget", std::string(R"({"ModelData": [[[[[[[[[[1]]]]]]]]]]})"), 400,
         "JSON_ERROR: Missing request body"},
        {"POST", "AddTarget", std::string(R"({"ModelData": {"name": "x"}})"), 400, "JSON_ERROR: Key 'id' not found"},
        {"POST", "CancelTraining", std::nullopt, 500, "TrackerException: No training is running.\n"},
        // Extension names answer only their own method; standard names are untouched.
        {"POST", "GetTrackerState", std::nullopt, 400, "Wrong request"},
        {"GET", "StartTraining", std::nullopt, 400, "Wrong request"},
        {"GET", "GetTrackerState/x", std::nullopt, 400, "Wrong request"},
    };
    for (const Case& c : cases) {
        // The body is part of the trace because many rows share one target and could not be told
        // apart by it.
        SCOPED_TRACE(std::string(c.target) + " " + (c.body ? *c.body : ""));
        server.fake->ClearCalls();
        const HttpReply reply = Exchange(server.Port(), c.method, std::string("/VLXapi/") + c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The whole text is compared, including the line feed that ends the tracker's messages and
        // is absent from the JSON_ERROR ones.
        EXPECT_EQ(Message(reply), c.message);
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), std::optional<std::string>("*"));
        // A refused request must stop before the tracker is touched. The second call below is how
        // the fake would record an upload to camera 0 with no bytes, which the row without a body
        // would cause if it were let through.
        EXPECT_FALSE(server.fake->WasCalled("SetTrackingSettings()"));
        EXPECT_FALSE(server.fake->WasCalled("CalibrationDataUpload(0,0)"));
    }
}

TEST_F(RigEndpoints, SettingsRecordsChangeOnlyTheGivenKeys) {
    // Each field gets a value of its own, so a handler that resets or mixes up a field the request
    // does not name shows up in the checks below.
    Kestrix::TrackingSettings before;
    before.blobDetectionMethod = 1;
    before.maximumMismatch = 0.003f;
    before.stereoEpiError = 4.5f;
    before.frameToFrameDistance = 0.004f;
    before.modelpointsToMatch = 5;
    before.maximumBlobs = 200;
    server.fake->Configure([&](FakeTrackerInterface::State& s) { s.trackingSettings = before; });
    // Two of the six settings are sent. The whole number 2 is given for a float setting to show
    // that it is taken as 2.0.
    const HttpReply reply = Post("SetTrackingSettings", R"({"TrackingSettings": {"maximumBlobs": 300, "stereoEpiError": 2}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Poco::JSON::Object::Ptr record = Json(reply.body)->getObject("TrackingSettings");
    EXPECT_EQ(record->getValue<int>("maximumBlobs"), 300);
    EXPECT_FLOAT_EQ(record->getValue<float>("stereoEpiError"), 2.0f);
    EXPECT_EQ(record->getValue<int>("blobDetectionMethod"), 1);
    EXPECT_EQ(record->getValue<int>("modelpointsToMatch"), 5);
    EXPECT_FLOAT_EQ(record->getValue<float>("frameToFrameDistance"), 0.004f);
    EXPECT_FLOAT_EQ(record->getValue<float>("maximumMismatch"), 0.003f);
    // Exactly the six settings are in the record, so a key added to or lost from the reply fails
    // even if the values above are right.
    EXPECT_EQ(record->size(), 6u);

    // A refused frame rate changes nothing: the exposure set before it is put back.
    server.fake->ThrowOn("SetFramerate", [] {
        throw Kestrix::NotSupportedException("Kestrix::ZarnServer::SetFramerate", 1335,
                                             "Setting this frame rate (55 fps) is not supported on this tracker.\n");
    });
    server.fake->ClearCalls();
    // The exposure is valid and the frame rate is not. As the exposure is set first, it has
    // already reached the camera when the refusal comes, which is the case the handler has to
    // undo.
    const HttpReply refused = Post("SetCameraSettings", R"({"CameraSettings": {"exposure": 0.02, "framerate": 55}})");
    // This exception type maps to 400, while the InvalidDataException of the previous test maps to
    // 500.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Message(refused), "TrackerException:MSG_NOT_SUPPORTED Setting this frame rate (55 fps) is not "
                                "supported on this tracker.\n");
    std::vector<std::string> shutter;
    for (const std::string& call : server.fake->Calls())
        if (call.rfind("SetShutter", 0) == 0) shutter.push_back(call);
    // The first call applies the requested value and the second restores the 0.01 from SetUp. A
    // handler that checked the frame rate first, or did not undo, would leave a different list.
    EXPECT_EQ(shutter, (std::vector<std::string>{"SetShutter(0.02)", "SetShutter(0.01)"}));

    // Read-only keys of a record sent back as read are accepted and ignored.
    server.fake->ThrowOn("SetFramerate", nullptr);
    server.fake->ClearCalls();
    const HttpReply accepted =
        Post("SetCameraSettings", R"({"exposure": 0.02, "imageWidth": 1, "supportedFramerates": [1, 2]})");
    // Here the keys stand at the top level without the wrapper used before; both forms are
    // accepted. Known read-only keys pass, whereas an unknown one such as "gain" is refused in the
    // test above.
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(server.fake->WasCalled("SetShutter(0.02)"));
    EXPECT_TRUE(Json(accepted.body)->has("CameraSettings"));
}

TEST_F(RigEndpoints, ExtensionStreamsCarryEachRecordOnceAndClose) {
    StreamClient training(server.Port(), "/VLXapi/StartTrainingDataStream");
    ASSERT_TRUE(training.ReadHead());
    EXPECT_EQ(training.head.status, 200);
    EXPECT_EQ(training.head.Header("Content-Type"), std::optional<std::string>("text/event-stream"));
    // A record delivered before the handler has registered as a listener would reach nobody.
    ASSERT_TRUE(server.fake->WaitForListeners(1, 5000));

    Kestrix::TrainingData record;
    record.pose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    record.model.points = {{0, 0, 0, 1}, {0.1f, 0, 0, 1}, {0, 0.1f, 0, 1}};
    // The distance table of the three points above: two sides of 0.1 and a diagonal of about
    // 0.1414, the square root of 0.1² + 0.1².
    record.model.edges = {{0, 0.1f, 0.1f}, {0.1f, 0, 0.1414f}, {0.1f, 0.1414f, 0}};
    record.modelPointAges = {200, 200, 200};
    // One entry per model point, naming the measured point it was matched to; -1 means not
    // measured in this frame and must come out as "seen": false for the middle point.
    record.measuredIndexOfModelPoint = {0, -1, 2};
    // The stream may start serving a moment after its handler registered: deliver until seen,
    // then until the newest record delivered has come (each one is written, none after it).
    int delivered = 0;
    // The condition itself does the delivering: each time it is evaluated it sends one more record
    // with the next number, until the first complete event has come back.
    ASSERT_TRUE(training.ReadUntil(
        [&](const std::string& body) {
            record.seqnumber = ++delivered;
            server.fake->DeliverTrainingData(record);
            return body.find("\n\n") != std::string::npos;
        },
        std::chrono::seconds(5)));
    // Several records may still be on their way. Waiting for the newest one means the buffer can
    // be cleared without an old record turning up in the count later. The comma after the number
    // keeps 1 from matching 12.
    ASSERT_TRUE(training.ReadUntil(
        [&](const std::string& body) {
            return body.find("\"seqnumber\":" + std::to_string(delivered) + ",") != std::string::npos;
        },
        std::chrono::seconds(5)));
    training.pending.clear();

    Kestrix::TrackerData frame;
    frame.seqnumber = 9;
    for (int seq : {20, 21}) {
        record.seqnumber = seq;
        server.fake->DeliverTrainingData(record);
        server.fake->DeliverFrame(frame);  // not this stream's kind
        ASSERT_TRUE(training.ReadUntil(
            [&](const std::string& body) { return body.find("\"seqnumber\":" + std::to_string(seq)) != std::string::npos; },
            std::chrono::seconds(5)));
    }
    // A short window in which a repeated record would show.
    training.ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(100));
    const auto events = Events(training.pending);
    // Two records were delivered and two tracker frames in between. Exactly two events mean that
    // no record was repeated and no frame leaked into this stream.
    ASSERT_EQ(events.size(), 2u) << training.pending;
    const Poco::JSON::Object::Ptr last = events[1]->getObject("TrainingData");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->getValue<int>("seqnumber"), 21);
    // Ages of 200 on all three points are expected to count as complete.
    EXPECT_DOUBLE_EQ(last->getValue<double>("progress"), 1.0);
    EXPECT_EQ(last->getValue<std::string>("statusMessage"), "Learning");
    const Poco::JSON::Array::Ptr points = last->getArray("Points");
    ASSERT_EQ(points->size(), 3u);
    EXPECT_EQ(points->getObject(0)->getValue<int>("age"), 200);
    EXPECT_TRUE(points->getObject(0)->getValue<bool>("seen"));
    EXPECT_FALSE(points->getObject(1)->getValue<bool>("seen"));

    // The points stream is a kind of its own; closing one kind leaves the other open.
    StreamClient cameraPoints(server.Port(), "/VLXapi/StartCameraPointsStream");
    ASSERT_TRUE(cameraPoints.ReadHead());
    Kestrix::CameraPoints blobs;
    // The first camera sees one blob and the second none, so the empty list has to survive as an
    // entry of its own for the camera index to stay right.
    blobs.cameras = {{{10.5f, 20.25f}}, {}};
    blobs.points.push_back({{0.1f, 0.2f, 0.3f, 1.0f}, 7, 0.0});
    // Delivers again on each evaluation for the same reason as with the training stream: the first
    // records may come before this stream is being served.
    ASSERT_TRUE(cameraPoints.ReadUntil(
        [&](const std::string& body) {
            server.fake->DeliverCameraPoints(blobs);
            return body.find("\n\n") != std::string::npos;
        },
        std::chrono::seconds(5)));
    const Poco::JSON::Object::Ptr seen = Events(cameraPoints.pending).at(0)->getObject("CameraPoints");
    EXPECT_FLOAT_EQ(seen->getArray("Cameras")->getArray(0)->getObject(0)->getValue<float>("y"), 20.25f);
    EXPECT_EQ(seen->getArray("Points")->getObject(0)->getObject("DataPoint")->getValue<int>("id"), 7);

    EXPECT_EQ(Message(Post("CloseTrainingStream")), "Training streams successfully closed");
    EXPECT_TRUE(training.WaitForClose(std::chrono::seconds(5)));
    // That a stream stays open can only be watched for a while, so this waits 200 ms and expects
    // no close.
    EXPECT_FALSE(cameraPoints.WaitForClose(std::chrono::milliseconds(200)));
    EXPECT_EQ(Message(Post("ClosePointsStream")), "Points streams successfully closed");
    EXPECT_TRUE(cameraPoints.WaitForClose(std::chrono::seconds(5)));
}

TEST_F(RigEndpoints, ExtensionStreamsCountAgainstTheOneStreamLimit) {
    // The default pool of 16 workers allows 14 streams of all kinds together.
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < 14; ++i) {
        streams.push_back(std::make_unique<StreamClient>(
            server.Port(), i % 2 ? "/VLXapi/StartTrainingDataStream" : "/VLXapi/StartCameraPointsStream"));
        // Reading the head before opening the next stream means that each one has been admitted
        // when the next is asked for, so the count is exact when the refusals are tested.
        ASSERT_TRUE(streams.back()->ReadHead());
        ASSERT_EQ(streams.back()->head.status, 200) << i;
    }
    // Seven streams of each extension kind are open and none of the tracker data kind. That one
    // being refused too shows that the limit is shared and not counted per kind.
    for (const char* target : {"/VLXapi/StartTrackerDataStream", "/VLXapi/StartTrainingDataStream"}) {
        SCOPED_TRACE(target);
        StreamClient refused(server.Port(), target);
        ASSERT_TRUE(refused.ReadHead());
        EXPECT_EQ(refused.head.status, 429);
    }
    // The image stream must answer with the same status, so it draws on the same limit.
    StreamClient image(server.Port(), "/VLXapi/StartRawImageDataStream");
    ASSERT_TRUE(image.ReadHead());
    EXPECT_EQ(image.head.status, 429);
    Post("CloseTrainingStream");
    Post("ClosePointsStream");
    // Waits for each stream to be closed by the server, which shows that the two close requests
    // end all streams of their kind and not just one.
    for (auto& stream : streams) EXPECT_TRUE(stream->WaitForClose(std::chrono::seconds(5)));
}

}  // namespace
