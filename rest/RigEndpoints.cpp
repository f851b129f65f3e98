/*
 * Serves the rig's own REST operations by translating between HTTP and the tracker interface.
 * Register binds each endpoint name to a static method for GET or POST, and the request arrives
 * there as an EndpointCall carrying the query, the body, the response, the tracker and the
 * handler. A method first checks its input, then calls the tracker, and sends its 200 reply last,
 * so an exception thrown on the way leaves before any reply has been started here. The stream
 * endpoints differ: they give the response to the handler, which writes to it. No state is kept
 * between calls; whatever lasts is held by the tracker or the handler.
 */
#include "rest/RigEndpoints.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>

#include "rest/ExtensionEndpoints.h"
#include "rest/ExtensionJson.h"
#include "rest/JSONDeserialization.h"
#include "rest/JsonBuilders.h"
#include "rest/OpenApiDocument.h"
#include "rest/ZarnRequestHandler.h"
#include "service/TrackerInterface.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

using Poco::Net::HTTPResponse;
using ObjectPtr = Poco::JSON::Object::Ptr;

// Qualifies the operation names that exceptions carry, so it has to follow the namespace and class
// name if either changes.
const char* const kPrefix = "Kestrix::RigEndpoints::";

// Where("AddTarget") gives "Kestrix::RigEndpoints::AddTarget", the origin passed to the exceptions
// thrown here.
std::string Where(const char* operation) { return std::string(kPrefix) + operation; }

// Ends a call that returns data. It dereferences the object, so callers pass one that exists, and
// it is sent at most once per request.
void Reply(EndpointCall& call, const ObjectPtr& object) {
    ZarnRequestHandler::SendJsonObject(call.response, HTTPResponse::HTTP_OK, *object);
}

// Ends a call that has nothing to return but its success: status 200 with a message text in place
// of a record.
void Confirm(EndpointCall& call, const std::string& text) {
    ZarnRequestHandler::SendJsonMessage(call.response, HTTPResponse::HTTP_OK, text);
}

// The body as an object; with `wrapper`, the object under that key when the body has it.
ObjectPtr BodyObject(const EndpointCall& call, const std::string& wrapper = std::string()) {
    return ExtensionJson::ReadBodyObject(call.body, wrapper);
}

std::string TextKey(const ObjectPtr& object, const std::string& key, const char*) {
    return ExtensionJson::ReadText(object, key);
}

// The query as a camera index of the rig.
int CameraIndex(EndpointCall& call, const char* operation) {
    const std::string& text = call.query;
    // The empty test is needed because all_of is true for an empty range. Nine digits at most keep
    // the value at or below 999999999, which fits an int, so stoi cannot throw for overflow.
    // Testing the characters first also refuses what stoi alone would let through, such as "+1", "
    // 1" or "1abc".
    const bool digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Text that is no plain number becomes -1 and so shares the not-found answer with an index
    // past the end. With 8 cameras "7" gives 7 and "007" gives 7 too, while "8", "-1" and an empty
    // query are refused.
    const int index = digits ? std::stoi(text) : -1;
    if (index < 0 || index >= call.tracker.GetCameraCount()) {
        throw NotFoundException(Where(operation), 0,
                                "Camera " + text + " could not be found. Give the camera index (0 to the "
                                "camera count less one) as the query, for example ?0.\n");
    }
    return index;
}

// A numeric value as a whole number within [low, high].
double WholeNumber(const Poco::Dynamic::Var& value, const std::string& key, double low, double high, const char*) {
    return ExtensionJson::ReadWholeNumber(value, key, low, high);
}

// Keeps the order of the vector, so the position in the JSON array is the position in the
// tracker's list. An empty vector gives an empty array, not null.
Poco::JSON::Array::Ptr Matrices(const std::vector<Matrix4x4f>& matrices) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (const Matrix4x4f& matrix : matrices) array->add(JsonBuilders::BuildMatrix(matrix));
    return array;
}

// Shared by the GET and the POST for poses, so that both answer in the same form.
ObjectPtr CameraPosesObject(TrackerInterface& tracker) {
    ObjectPtr object = new Poco::JSON::Object();
    object->set("CameraPoses", Matrices(tracker.GetCameraPoses()));
    return object;
}

} // namespace

// The strings are the names clients call, so changing one breaks them even though the code still
// compiles. Apart from "openapi.json" each equals the name of its method. The methods are static,
// so plain function addresses are enough and no RigEndpoints object has to outlive the
// registration.
void RigEndpoints::Register(ExtensionEndpoints& endpoints) {
    endpoints.AddGet("GetTrackerState", &RigEndpoints::GetTrackerState);
    endpoints.AddGet("GetCameras", &RigEndpoints::GetCameras);
    endpoints.AddGet("GetCameraPoses", &RigEndpoints::GetCameraPoses);
    endpoints.AddGet("GetCalibrationData", &RigEndpoints::GetCalibrationData);
    endpoints.AddGet("GetTrackingSettings", &RigEndpoints::GetTrackingSettings);
    endpoints.AddGet("GetCameraSettings", &RigEndpoints::GetCameraSettings);
    endpoints.AddGet("ExportTarget", &RigEndpoints::ExportTarget);
    endpoints.AddGet("StartTrainingDataStream", &RigEndpoints::StartTrainingDataStream);
    endpoints.AddGet("StartCameraPointsStream", &RigEndpoints::StartCameraPointsStream);
    endpoints.AddGet("openapi.json", &RigEndpoints::GetOpenApiDocument);

    // Operations that change the tracker or close streams are registered for POST; starting to
    // listen to a stream is a GET, above.
    endpoints.AddPost("SetCameraPoses", &RigEndpoints::SetCameraPoses);
    endpoints.AddPost("UploadCalibrationData", &RigEndpoints::UploadCalibrationData);
    endpoints.AddPost("RestoreDefaultCalibration", &RigEndpoints::RestoreDefaultCalibration);
    endpoints.AddPost("SetCameraImageTransfer", &RigEndpoints::SetCameraImageTransfer);
    endpoints.AddPost("SetTrackingSettings", &RigEndpoints::SetTrackingSettings);
    endpoints.AddPost("SetCameraSettings", &RigEndpoints::SetCameraSettings);
    endpoints.AddPost("AddTarget", &RigEndpoints::AddTarget);
    endpoints.AddPost("RemoveTarget", &RigEndpoints::RemoveTarget);
    endpoints.AddPost("RenameTarget", &RigEndpoints::RenameTarget);
    endpoints.AddPost("StartTraining", &RigEndpoints::StartTraining);
    endpoints.AddPost("CloseTrainingStream", &RigEndpoints::CloseTrainingStream);
    endpoints.AddPost("SaveTraining", &RigEndpoints::SaveTraining);
    endpoints.AddPost("CancelTraining", &RigEndpoints::CancelTraining);
    endpoints.AddPost("StartPointsOnly", &RigEndpoints::StartPointsOnly);
    endpoints.AddPost("StopPointsOnly", &RigEndpoints::StopPointsOnly);
    endpoints.AddPost("ClosePointsStream", &RigEndpoints::ClosePointsStream);
}

// ---- Tracker state ----

void RigEndpoints::GetTrackerState(EndpointCall& call) {
    TrackerInterface& tracker = call.tracker;
    const int state = tracker.GetTrackerState();
    const int status = tracker.GetStatus();
    const double measured = tracker.GetMeasuredFramerate();
    const double framerate = tracker.GetFramerate();
    // The newest frame outside tracking is an old one: nothing is recognised now.
    const std::size_t recognised = state == 1 ? tracker.GetTrackerData().targetPoses.size() : 0;
    ObjectPtr record = new Poco::JSON::Object();
    record->set("state", state);
    // The name may be null for a state without one; building a std::string from null is undefined,
    // hence the fallback to "Unknown". The number in "state" is sent either way.
    const char* name = TrackerStateName(state);
    record->set("name", std::string(name ? name : "Unknown"));
    record->set("cameraStatus", status);
    record->set("cameraStatusMessage", std::string(ZarnRequestHandler::StatusMessageText(status)));
    record->set("framerate", framerate);
    record->set("measuredFramerate", measured);
    record->set("recognisedTargets", static_cast<int>(recognised));
    ObjectPtr object = new Poco::JSON::Object();
    object->set("TrackerState", record);
    Reply(call, object);
}

// ---- Cameras ----

void RigEndpoints::GetCameras(EndpointCall& call) {
    TrackerInterface& tracker = call.tracker;
    // A negative count is taken as no cameras. This also keeps the conversion to size_t in the
    // loop from turning it into a huge number.
    const int count = std::max(0, tracker.GetCameraCount());
    const CameraSettings settings = tracker.GetCameraSettings();
    std::vector<int> uncalibrated;
    // The tracker reports the cameras that lack a calibration, so a camera counts as calibrated
    // when its index is missing from this list.
    tracker.GetUncalibratedCameras(uncalibrated);
    const std::vector<Matrix4x4f> poses = tracker.GetCameraPoses();
    Poco::JSON::Array::Ptr cameras = new Poco::JSON::Array();
    for (int i = 0; i < count; ++i) {
        ObjectPtr camera = new Poco::JSON::Object();
        camera->set("index", i);
        camera->set("name", tracker.GetCameraName(i));
        // The image size comes from the one settings record, so each camera in the reply shows the
        // same width and height.
        camera->set("width", settings.imageWidth);
        camera->set("height", settings.imageHeight);
        camera->set("calibrated", std::find(uncalibrated.begin(), uncalibrated.end(), i) == uncalibrated.end());
        // Poses exist only while the point detector does (not in the error state).
        if (poses.size() == static_cast<std::size_t>(count)) {
            camera->set("pose", JsonBuilders::BuildMatrix(poses[static_cast<std::size_t>(i)]));
        } else {
            // An empty Var is written as JSON null, so the "pose" key is present for each camera.
            // The size test covers the whole list: with 4 cameras and 3 poses all four get null,
            // since the poses could not be matched to indices with certainty.
            camera->set("pose", Poco::Dynamic::Var());
        }
        cameras->add(camera);
    }
    ObjectPtr object = new Poco::JSON::Object();
    object->set("CameraCount", count);
    object->set("Cameras", cameras);
    Reply(call, object);
}

void RigEndpoints::GetCameraPoses(EndpointCall& call) { Reply(call, CameraPosesObject(call.tracker)); }

void RigEndpoints::SetCameraPoses(EndpointCall& call) {
    // The body is read against the camera count before the tracker is called, so a body that fails
    // to read changes no pose. The reply then asks the tracker again and shows the poses it holds
    // now, not an echo of the request.
    call.tracker.SetCameraPoses(ExtensionJson::ReadCameraPoses(call.body, call.tracker.GetCameraCount()));
    Reply(call, CameraPosesObject(call.tracker));
}

void RigEndpoints::GetCalibrationData(EndpointCall& call) {
    const int camera = CameraIndex(call, "GetCalibrationData");
    ObjectPtr object = new Poco::JSON::Object();
    object->set("CalibrationData", call.tracker.GetCalibrationData(camera));
    Reply(call, object);
}

void RigEndpoints::UploadCalibrationData(EndpointCall& call) {
    const int camera = CameraIndex(call, "UploadCalibrationData");
    // The index in the query has been checked by now, so a bad camera is reported ahead of a
    // missing body. The tracker gets the raw body text, not the parsed body.
    if (call.bodyText.empty()) {
        throw JSONException(Where("UploadCalibrationData"), 0, "Missing request body");
    }
    call.tracker.CalibrationDataUpload(camera, call.bodyText);
    Confirm(call, "Calibration uploaded successfully");
}

void RigEndpoints::RestoreDefaultCalibration(EndpointCall& call) {
    call.tracker.RestoreDefaultCalibration();
    Confirm(call, "Factory calibration restored");
}

// The standard image-transfer switches go by camera-set index, which on a rig whose cameras
// share one set reaches only the first camera; this one switches cameras by their own index.
void RigEndpoints::SetCameraImageTransfer(EndpointCall& call) {
    const ObjectPtr body = BodyObject(call);
    JSONDeserialization::CheckObjectHasKeys(body, {"on"});
    const Poco::Dynamic::Var on = body->get("on");
    // Requires a real JSON true or false: 1 or "true" is refused, although a Var could convert
    // them. The extract further down needs exactly this type and would throw on another.
    if (!on.isBoolean()) {
        throw JSONException(Where("SetCameraImageTransfer"), 0, "Key 'on' must hold true or false");
    }
    const int count = call.tracker.GetCameraCount();
    std::vector<int> cameras;
    if (body->has("camera")) {
        // The upper bound is held at 0 when there are no cameras, since a range of 0 to -1 would
        // admit nothing. Camera 0 then passes the range and gets the clearer not-found answer
        // below; on a rig with 4 cameras the range is 0 to 3.
        const double camera = WholeNumber(body->get("camera"), "camera", 0, std::max(count - 1, 0),
                                          "SetCameraImageTransfer");
        if (count == 0) {
            throw NotFoundException(Where("SetCameraImageTransfer"), 0, "The rig has no cameras.\n");
        }
        cameras.push_back(static_cast<int>(camera));
    } else {
        // Without a "camera" key the switch applies to the whole rig. With no cameras the list
        // stays empty, no call is made and the request is still confirmed.
        for (int i = 0; i < count; ++i) cameras.push_back(i);
    }
    const bool enable = on.extract<bool>();
    // With 3 cameras, {"on": true} sends {0, 1}, {1, 1} and {2, 1}; {"on": false, "camera": 2}
    // sends only {2, 0}.
    for (int camera : cameras) call.tracker.SetImageTransfer(ImageTransfer{camera, enable ? 1 : 0});
    Confirm(call, enable ? "Image transfer enabled successfully" : "Image transfer disabled successfully");
}

// ---- Settings ----

void RigEndpoints::GetTrackingSettings(EndpointCall& call) {
    Reply(call, ExtensionJson::BuildTrackingSettings(call.tracker.GetTrackingSettings()));
}

void RigEndpoints::SetTrackingSettings(EndpointCall& call) {
    // Every key is read before anything is applied.
    call.tracker.SetTrackingSettings(ExtensionJson::ReadTrackingSettings(call.body, call.tracker.GetTrackingSettings()));
    Reply(call, ExtensionJson::BuildTrackingSettings(call.tracker.GetTrackingSettings()));
}

void RigEndpoints::GetCameraSettings(EndpointCall& call) {
    Reply(call, ExtensionJson::BuildCameraSettings(call.tracker.GetCameraSettings()));
}

void RigEndpoints::SetCameraSettings(EndpointCall& call) {
    // Exposure and frame rate are both optional, and a value left out is not touched. The body is
    // read whole before the first setter runs.
    const ExtensionJson::CameraSettingsChange change = ExtensionJson::ReadCameraSettings(call.body);
    TrackerInterface& tracker = call.tracker;
    // Has to be read before SetShutter, as it is the value to return to when the frame rate is
    // refused.
    const float previousExposure = tracker.GetExposure();
    if (change.exposure) {
        tracker.SetShutter(*change.exposure);
    }
    if (change.framerate) {
        try {
            tracker.SetFramerate(*change.framerate);
        } catch (...) {
            // A refused rate changes nothing: the exposure goes back too.
            if (change.exposure) {
                tracker.SetShutter(previousExposure);
            }
            // Rethrows the tracker's own exception unchanged, so the client learns why the rate
            // was refused and no success reply follows.
            throw;
        }
    }
    Reply(call, ExtensionJson::BuildCameraSettings(tracker.GetCameraSettings()));
}

// ---- Targets ----

void RigEndpoints::AddTarget(EndpointCall& call) {
    // Stays outside the try, so its own error reaches the client without the format hint added
    // below.
    JSONDeserialization::CheckValidVar(call.body);
    ModelData model;
    try {
        // The extract throws a Poco exception when the body is valid JSON but no object, such as
        // an array, so that case gets the same hint as a malformed model. The tracker's AddTarget
        // is called after the try, which keeps its errors from being reported as a bad format.
        model = JSONDeserialization::ReadModelData(call.body.extract<ObjectPtr>());
    } catch (const Poco::Exception& e) {
        throw JSONException(Where("AddTarget"), 0,
                            "The body is not a model JSON text (" + e.displayText() +
                                "); see ExportTarget or vlx-models --help for the format");
    }
    Reply(call, ExtensionJson::BuildTargetInfo(call.tracker.AddTarget(model)));
}

void RigEndpoints::ExportTarget(EndpointCall& call) {
    // The query is passed on unchanged as the model to export. The tracker returns finished JSON
    // text, which goes out as it is instead of being parsed and built again.
    const std::string json = call.tracker.SerializeJSONModel(call.query);
    ZarnRequestHandler::SendJsonText(call.response, HTTPResponse::HTTP_OK, json);
}

void RigEndpoints::RemoveTarget(EndpointCall& call) {
    // The name may stand under "Target" or directly in the body: {"Target": {"name": "A"}} and
    // {"name": "A"} both remove A.
    const std::string name = TextKey(BodyObject(call, "Target"), "name", "RemoveTarget");
    call.tracker.RemoveModel(name);
    Confirm(call, "Target removed successfully");
}

void RigEndpoints::RenameTarget(EndpointCall& call) {
    const ObjectPtr given = BodyObject(call, "Target");
    const std::string name = TextKey(given, "name", "RenameTarget");
    // Both names are read before the rename, so a missing "newName" leaves the target as it was.
    // The reply looks the target up under its new name, which works only after the rename.
    const std::string newName = TextKey(given, "newName", "RenameTarget");
    call.tracker.RenameModel(name, newName);
    Reply(call, ExtensionJson::BuildTargetInfo(call.tracker.GetModelData(newName)));
}

// ---- Training ----

void RigEndpoints::StartTraining(EndpointCall& call) {
    call.tracker.StartTraining();
    Confirm(call, "Training started");
}

void RigEndpoints::StartTrainingDataStream(EndpointCall& call) {
    // No Confirm follows, because the response now belongs to the stream and a second reply would
    // collide with it.
    call.handler.ServeExtensionStream(call.response, ExtensionStream::Training);
}

void RigEndpoints::CloseTrainingStream(EndpointCall& call) {
    // Goes to the handler and makes no tracker call; ending the training itself is the work of
    // SaveTraining or CancelTraining.
    call.handler.CloseExtensionStreams(ExtensionStream::Training);
    Confirm(call, "Training streams successfully closed");
}

void RigEndpoints::SaveTraining(EndpointCall& call) {
    const std::string name = TextKey(BodyObject(call, "Target"), "name", "SaveTraining");
    // Replies with the record the tracker returns for the saved target, in the form AddTarget and
    // RenameTarget use.
    Reply(call, ExtensionJson::BuildTargetInfo(call.tracker.SaveTraining(name)));
}

void RigEndpoints::CancelTraining(EndpointCall& call) {
    call.tracker.CancelTraining();
    Confirm(call, "Training cancelled");
}

// ---- Points-only mode ----

void RigEndpoints::StartPointsOnly(EndpointCall& call) {
    call.tracker.StartPointsOnly();
    Confirm(call, "Points-only mode started");
}

void RigEndpoints::StopPointsOnly(EndpointCall& call) {
    call.tracker.StopPointsOnly();
    Confirm(call, "Points-only mode stopped");
}

void RigEndpoints::StartCameraPointsStream(EndpointCall& call) {
    call.handler.ServeExtensionStream(call.response, ExtensionStream::CameraPoints);
}

void RigEndpoints::ClosePointsStream(EndpointCall& call) {
    // Closes by stream kind, so training streams are not named here. Leaving the points-only mode
    // is a separate call, StopPointsOnly.
    call.handler.CloseExtensionStreams(ExtensionStream::CameraPoints);
    Confirm(call, "Points streams successfully closed");
}

// ---- Document ----

void RigEndpoints::GetOpenApiDocument(EndpointCall& call) {
    // The document is ready-made text and needs neither the tracker nor the query.
    ZarnRequestHandler::SendJsonText(call.response, HTTPResponse::HTTP_OK, OpenApiDocument::Text());
}

} // namespace Kestrix
