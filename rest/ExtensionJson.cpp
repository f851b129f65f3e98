#include "rest/ExtensionJson.h"

#include <algorithm>
#include <sstream>

#include <Poco/JSON/Array.h>

#include "rest/JsonBuilders.h"

namespace Kestrix {
namespace ExtensionJson {

namespace {

Poco::JSON::Object::Ptr Wrap(const std::string& key, const Poco::JSON::Object::Ptr& value) {
    Poco::JSON::Object::Ptr outer = new Poco::JSON::Object();
    outer->set(key, value);
    return outer;
}

std::string Compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream text;
    object->stringify(text, 0);
    return text.str();
}

Poco::JSON::Array::Ptr DataPoints(const std::vector<DataPoint>& points) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (const DataPoint& point : points) array->add(JsonBuilders::BuildDataPoint(point));
    return array;
}

}  // namespace

double TrainingProgress(const TrainingData& data) {
    const std::size_t n = data.model.points.size();
    if (n < 2) return 0.0;
    std::size_t pairs = 0;
    std::size_t withDistance = 0;
    for (std::size_t j = 0; j < n && j < data.model.edges.size(); ++j) {
        for (std::size_t k = j + 1; k < n && k < data.model.edges[j].size(); ++k) {
            ++pairs;
            if (data.model.edges[j][k] >= 0.0f) ++withDistance;
        }
    }
    double observed = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const int age = i < data.modelPointAges.size() ? data.modelPointAges[i] : 0;
        observed += std::min(1.0, std::max(0, age) / static_cast<double>(kFullObservations));
    }
    const double pairShare = pairs ? static_cast<double>(withDistance) / static_cast<double>(pairs) : 0.0;
    const double markerShare = std::min(1.0, static_cast<double>(n) / 3.0);
    return pairShare * (observed / static_cast<double>(n)) * markerShare;
}

const char* TrainingStatusName(int status) {
    switch (status) {
    case 0: return "Learning";
    case 1: return "StoppedNoPose";
    case 2: return "StoppedModelFull";
    default: return "Unknown";
    }
}

Poco::JSON::Object::Ptr BuildTrainingData(const TrainingData& data) {
    Poco::JSON::Array::Ptr learnt = new Poco::JSON::Array();
    for (std::size_t i = 0; i < data.model.points.size(); ++i) {
        const auto& p = data.model.points[i];
        Poco::JSON::Object::Ptr point = JsonBuilders::BuildPosition(p[0], p[1], p[2]);
        point->set("age", i < data.modelPointAges.size() ? data.modelPointAges[i] : 0);
        point->set("seen", i < data.measuredIndexOfModelPoint.size() && data.measuredIndexOfModelPoint[i] >= 0);
        learnt->add(point);
    }
    Poco::JSON::Array::Ptr edges = new Poco::JSON::Array();
    for (const std::vector<float>& row : data.model.edges) edges->add(JsonBuilders::BuildFloatList(row));

    Poco::JSON::Object::Ptr record = new Poco::JSON::Object();
    record->set("MeasuredPoints", DataPoints(data.points));
    record->set("Points", learnt);
    record->set("edges", edges);
    record->set("pose", JsonBuilders::BuildMatrix(data.pose));
    record->set("progress", TrainingProgress(data));
    record->set("seqnumber", data.seqnumber);
    record->set("status", data.status);
    record->set("statusMessage", std::string(TrainingStatusName(data.status)));
    return Wrap("TrainingData", record);
}

Poco::JSON::Object::Ptr BuildCameraPoints(const CameraPoints& points) {
    Poco::JSON::Array::Ptr cameras = new Poco::JSON::Array();
    for (const std::vector<ImagePoint>& camera : points.cameras) {
        Poco::JSON::Array::Ptr blobs = new Poco::JSON::Array();
        for (const ImagePoint& blob : camera) {
            Poco::JSON::Object::Ptr position = new Poco::JSON::Object();
            position->set("x", blob.x);
            position->set("y", blob.y);
            blobs->add(position);
        }
        cameras->add(blobs);
    }
    Poco::JSON::Object::Ptr record = new Poco::JSON::Object();
    record->set("Cameras", cameras);
    record->set("Points", DataPoints(points.points));
    record->set("seqnumber", points.seqnumber);
    record->set("timestamp", points.timestamp);
    return Wrap("CameraPoints", record);
}

std::string TrainingEventText(const TrainingData& data) { return Compact(BuildTrainingData(data)); }

std::string CameraPointsEventText(const CameraPoints& points) { return Compact(BuildCameraPoints(points)); }

Poco::JSON::Object::Ptr BuildTargetInfo(const ModelData& model) {
    Poco::JSON::Object::Ptr target = new Poco::JSON::Object();
    target->set("id", model.id);
    target->set("name", model.name);
    target->set("uuid", model.uuid);
    return Wrap("Target", target);
}

Poco::JSON::Object::Ptr BuildTrackingSettings(const TrackingSettings& settings) {
    Poco::JSON::Object::Ptr record = new Poco::JSON::Object();
    record->set("blobDetectionMethod", settings.blobDetectionMethod);
    record->set("frameToFrameDistance", settings.frameToFrameDistance);
    record->set("maximumBlobs", settings.maximumBlobs);
    record->set("maximumMismatch", settings.maximumMismatch);
    record->set("modelpointsToMatch", settings.modelpointsToMatch);
    record->set("stereoEpiError", settings.stereoEpiError);
    return Wrap("TrackingSettings", record);
}

Poco::JSON::Object::Ptr BuildCameraSettings(const CameraSettings& settings) {
    Poco::JSON::Object::Ptr record = new Poco::JSON::Object();
    record->set("exposure", settings.exposure);
    record->set("framerate", settings.framerate);
    record->set("imageHeight", settings.imageHeight);
    record->set("imageWidth", settings.imageWidth);
    record->set("maxExposure", settings.maxExposure);
    record->set("minExposure", settings.minExposure);
    record->set("supportedFramerates", JsonBuilders::BuildFloatList(settings.supportedFramerates));
    return Wrap("CameraSettings", record);
}

}  // namespace ExtensionJson
}  // namespace Kestrix
