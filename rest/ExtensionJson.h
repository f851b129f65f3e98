#pragma once

#include <string>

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

}  // namespace ExtensionJson
}  // namespace Kestrix
