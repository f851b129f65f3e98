#pragma once

#include <optional>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include "service/TrackerRecords.h"

// JSON objects of the extension endpoints and streams, in the style of JsonBuilders: plain
// Poco objects (keys written in ascending byte order), floats as single precision. Stateless
// and thread-safe.
namespace Kestrix {
namespace ExtensionJson {

// Observations per learnt marker at which training counts as complete (about 3 s at 60 Hz).
constexpr int kFullObservations = 200;

// 0..1: the share of marker pairs with a distance statistic, times the mean share of full
// observations per marker, times the share of the 3 markers a target needs at least.
double TrainingProgress(const TrainingData& data);

// "Learning", "StoppedNoPose", "StoppedModelFull" or "Unknown".
const char* TrainingStatusName(int status);

// {"TrainingData": {"MeasuredPoints": [DataPoint...], "Points": [{"age", "seen", "x", "y",
// "z"}...], "edges": [[...]], "pose": [16], "progress", "seqnumber", "status",
// "statusMessage"}}; Points are the learnt markers in model coordinates.
Poco::JSON::Object::Ptr BuildTrainingData(const TrainingData& data);

// {"CameraPoints": {"Cameras": [[{"x", "y"}...]...], "Points": [DataPoint...], "seqnumber",
// "timestamp"}}: each camera's blobs in pixels, and the triangulated markers.
Poco::JSON::Object::Ptr BuildCameraPoints(const CameraPoints& points);

// The two records above as compact event text (no "data: " prefix).
std::string TrainingEventText(const TrainingData& data);
std::string CameraPointsEventText(const CameraPoints& points);

// {"Target": {"id", "name", "uuid"}}, the shape of GetTargetInfo.
Poco::JSON::Object::Ptr BuildTargetInfo(const ModelData& model);

// {"TrackingSettings": {"blobDetectionMethod", "frameToFrameDistance", "maximumBlobs",
// "maximumMismatch", "modelpointsToMatch", "stereoEpiError"}}
Poco::JSON::Object::Ptr BuildTrackingSettings(const TrackingSettings& settings);

// {"CameraSettings": {"exposure", "framerate", "imageHeight", "imageWidth", "maxExposure",
// "minExposure", "supportedFramerates"}}
Poco::JSON::Object::Ptr BuildCameraSettings(const CameraSettings& settings);

// Readers of the extension endpoints' bodies. Every byte is untrusted: a body that cannot be
// read is a JSONException naming the key and what it must hold, never a library error.

// The body as a JSON object; with `wrapper`, the object under that key when the body has one.
Poco::JSON::Object::Ptr ReadBodyObject(const Poco::Dynamic::Var& body, const std::string& wrapper = std::string());
// A JSON number (not a boolean) that a float holds.
float ReadFloat(const Poco::Dynamic::Var& value, const std::string& key);
// A JSON number (not a boolean) that is a whole number within [low, high].
double ReadWholeNumber(const Poco::Dynamic::Var& value, const std::string& key, double low, double high);
// The text under `key`.
std::string ReadText(const Poco::JSON::Object::Ptr& object, const std::string& key);

// {"CameraPoses": [[16 numbers]...]} or the bare list: exactly `cameras` matrices.
std::vector<Matrix4x4f> ReadCameraPoses(const Poco::Dynamic::Var& body, int cameras);
// {"TrackingSettings": {...}} or the inner object: `current` with the keys given; every key is
// read before anything is returned.
TrackingSettings ReadTrackingSettings(const Poco::Dynamic::Var& body, TrackingSettings current);

// The writable keys of a camera settings body; the read-only ones are accepted and ignored.
struct CameraSettingsChange {
    std::optional<float> exposure;
    std::optional<double> framerate;
};
CameraSettingsChange ReadCameraSettings(const Poco::Dynamic::Var& body);

}  // namespace ExtensionJson
}  // namespace Kestrix
