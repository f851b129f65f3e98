/*
 * Translates between the tracker's records and the JSON of the extension endpoints, in both
 * directions. The Read functions test the type of a value before they extract it and end in Refuse
 * when it does not fit, so a caller gets either a complete result or an exception. The Build
 * functions put a record together and wrap it under one outer key; the event texts are the same
 * objects written compactly. Both directions share key names for the tracking and camera settings,
 * so a key added on one side has to be added on the other.
 */
#include "rest/ExtensionJson.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <Poco/JSON/Array.h>

#include "rest/JSONDeserialization.h"
#include "rest/JsonBuilders.h"
#include "service/VLXException.h"

namespace Kestrix {
namespace ExtensionJson {

namespace {

Poco::JSON::Object::Ptr Wrap(const std::string& key, const Poco::JSON::Object::Ptr& value) {
    Poco::JSON::Object::Ptr outer = new Poco::JSON::Object();
    outer->set(key, value);
    return outer;
}

// Indent 0 makes Poco write the object without line breaks, so the text stays on one line.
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

const char* const kReaderWhere = "Kestrix::ExtensionJson::Read";

// Being noreturn, it lets callers use the value right after their check without an else branch.
[[noreturn]] void Refuse(const std::string& text) { throw JSONException(kReaderWhere, 0, text); }

// The value as JSON text for a message ("null", "true", "\"x\"", 5).
std::string Shown(const Poco::Dynamic::Var& value) {
    // Comes first because an empty Var, which is how Poco holds a JSON null, throws on conversion.
    if (value.isEmpty()) return "null";
    // The quotes tell the text "5" from the number 5 in a message.
    if (value.isString()) return "\"" + value.extract<std::string>() + "\"";
    try {
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        // A failed conversion must not replace the message being built with a library error.
        return "that";
    }
}

// A JSON number, booleans excluded (Poco counts them as numbers).
double ReadNumber(const Poco::Dynamic::Var& value, const std::string& key) {
    // A text such as "5" is refused as well, although the conversion below could parse it:
    // isNumeric looks at the stored type, not at the content.
    if (value.isBoolean() || !value.isNumeric()) Refuse("Value " + Shown(value) + " of '" + key + "' is not a number");
    return value.convert<double>();
}

// Compares the exact stored type, which is what extract demands; extracting without this test
// would throw Poco's own cast error.
bool IsObject(const Poco::Dynamic::Var& value) { return value.type() == typeid(Poco::JSON::Object::Ptr); }

}  // namespace

// Accepts the wrapped and the bare form: with wrapper "CameraSettings", both {"CameraSettings":
// {"exposure": 5}} and {"exposure": 5} yield the object holding exposure. Keys beside the wrapper
// are not looked at.
Poco::JSON::Object::Ptr ReadBodyObject(const Poco::Dynamic::Var& body, const std::string& wrapper) {
    JSONDeserialization::CheckValidVar(body);
    if (!IsObject(body)) Refuse("The body must be a JSON object");
    Poco::JSON::Object::Ptr object = body.extract<Poco::JSON::Object::Ptr>();
    if (wrapper.empty() || !object->has(wrapper)) return object;
    if (!IsObject(object->get(wrapper))) Refuse("Key '" + wrapper + "' is not an object");
    return object->getObject(wrapper);
}

float ReadFloat(const Poco::Dynamic::Var& value, const std::string& key) {
    const double number = ReadNumber(value, key);
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too. A number such as 1e39 fits a double but not a float, and the cast below is undefined
    // for it.
    if (!(std::fabs(number) <= std::numeric_limits<float>::max()))
        Refuse("Value " + Shown(value) + " of '" + key + "' is out of range");
    return static_cast<float>(number);
}

double ReadWholeNumber(const Poco::Dynamic::Var& value, const std::string& key, double low, double high) {
    const double number = ReadNumber(value, key);
    // The floor test refuses 2.5 and NaN but lets 2.0 pass as 2; infinity equals its own floor and
    // is caught by the range. After this check a caller may cast the result to an integer type
    // that covers low to high.
    if (std::floor(number) != number || number < low || number > high)
        Refuse("Value " + Shown(value) + " of '" + key + "' is not a whole number from " +
               std::to_string(static_cast<long long>(low)) + " to " + std::to_string(static_cast<long long>(high)));
    return number;
}

std::string ReadText(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    JSONDeserialization::CheckObjectHasKeys(object, {key});
    const Poco::Dynamic::Var value = object->get(key);
    // An empty text passes; numbers and null are refused rather than converted.
    if (!value.isString()) Refuse("Key '" + key + "' must hold a text");
    return value.extract<std::string>();
}

std::vector<Matrix4x4f> ReadCameraPoses(const Poco::Dynamic::Var& body, int cameras) {
    JSONDeserialization::CheckValidVar(body);
    // Starts as the body itself, so the bare list and the list under the key go through the same
    // checks below.
    Poco::Dynamic::Var list = body;
    if (IsObject(body)) {
        const Poco::JSON::Object::Ptr object = body.extract<Poco::JSON::Object::Ptr>();
        JSONDeserialization::CheckObjectHasKeys(object, {"CameraPoses"});
        list = object->get("CameraPoses");
    }
    if (list.type() != typeid(Poco::JSON::Array::Ptr)) Refuse("Key 'CameraPoses' must hold a list of matrices");
    const Poco::JSON::Array::Ptr matrices = list.extract<Poco::JSON::Array::Ptr>();
    // The clamp keeps a negative camera count from turning into a huge unsigned size; with zero or
    // fewer cameras just the empty list passes.
    if (matrices->size() != static_cast<std::size_t>(std::max(cameras, 0)))
        Refuse("Key 'CameraPoses' must hold one matrix per camera (" + std::to_string(cameras) + "), not " +
               std::to_string(matrices->size()));
    std::vector<Matrix4x4f> poses(matrices->size());
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const Poco::Dynamic::Var matrix = matrices->get(static_cast<unsigned>(i));
        // Names the matrix in messages, counted from 0: a bad number in the second matrix is
        // reported under CameraPoses[1], without its place among the 16.
        const std::string what = "CameraPoses[" + std::to_string(i) + "]";
        if (matrix.type() != typeid(Poco::JSON::Array::Ptr))
            Refuse("Key '" + what + "' must hold a matrix of 16 numbers, row by row");
        const Poco::JSON::Array::Ptr elements = matrix.extract<Poco::JSON::Array::Ptr>();
        if (elements->size() != 16)
            Refuse("Key '" + what + "' must hold a matrix of 16 numbers, row by row, not " +
                   std::to_string(elements->size()));
        for (unsigned e = 0; e < 16; ++e) poses[i][e] = ReadFloat(elements->get(e), what);
    }
    return poses;
}

// The settings arrive by value and are changed key by key: with maximumBlobs 50 and the body
// {"maximumMismatch": 0.5}, the result keeps 50 and takes 0.5. If a later key is refused, the
// half-changed copy is lost with the exception and the caller's settings stay as they were.
TrackingSettings ReadTrackingSettings(const Poco::Dynamic::Var& body, TrackingSettings settings) {
    const Poco::JSON::Object::Ptr given = ReadBodyObject(body, "TrackingSettings");
    // The largest int is exact in a double, so the bound is sharp. The unsigned settings use it
    // too, which keeps their casts in range.
    constexpr double kIntMax = std::numeric_limits<int>::max();
    for (const auto& entry : *given) {
        const std::string& key = entry.first;
        const Poco::Dynamic::Var& value = entry.second;
        if (key == "blobDetectionMethod") {
            settings.blobDetectionMethod = static_cast<int>(ReadWholeNumber(value, key, 0, kIntMax));
        } else if (key == "maximumBlobs") {
            settings.maximumBlobs = static_cast<unsigned>(ReadWholeNumber(value, key, 0, kIntMax));
        } else if (key == "modelpointsToMatch") {
            settings.modelpointsToMatch = static_cast<unsigned>(ReadWholeNumber(value, key, 0, kIntMax));
        } else if (key == "maximumMismatch") {
            settings.maximumMismatch = ReadFloat(value, key);
        } else if (key == "stereoEpiError") {
            settings.stereoEpiError = ReadFloat(value, key);
        } else if (key == "frameToFrameDistance") {
            settings.frameToFrameDistance = ReadFloat(value, key);
        } else {
            // Refusing unknown keys makes a misspelt setting fail instead of being silently left
            // unchanged.
            Refuse("Key '" + key + "' is not a tracking setting");
        }
    }
    return settings;
}

CameraSettingsChange ReadCameraSettings(const Poco::Dynamic::Var& body) {
    const Poco::JSON::Object::Ptr given = ReadBodyObject(body, "CameraSettings");
    // Together with exposure and framerate these are the keys BuildCameraSettings writes, so its
    // output can be sent back with one value edited. Their values are not checked.
    static const char* const kReadOnly[] = {"imageHeight", "imageWidth", "maxExposure", "minExposure",
                                            "supportedFramerates"};
    // Both members start empty; one that stays empty tells the caller that the body did not give
    // that key.
    CameraSettingsChange change;
    for (const auto& entry : *given) {
        const std::string& key = entry.first;
        if (key == "exposure") {
            change.exposure = ReadFloat(entry.second, key);
        } else if (key == "framerate") {
            change.framerate = ReadNumber(entry.second, key);
        } else if (std::find(std::begin(kReadOnly), std::end(kReadOnly), key) == std::end(kReadOnly)) {
            Refuse("Key '" + key + "' is not a camera setting");
        }
    }
    return change;
}

// Multiplies three shares, so one that is zero keeps the whole at zero. Three markers with all
// distances known and ages 200, 200 and 100 give 1 * (2.5 / 3) * 1, about 0.83; two full markers
// with their distance known give 1 * 1 * 2/3, about 0.67.
double TrainingProgress(const TrainingData& data) {
    const std::size_t n = data.model.points.size();
    if (n < 2) return 0.0;
    std::size_t pairs = 0;
    std::size_t withDistance = 0;
    // Visits each pair once, above the diagonal. The extra bounds allow an edge table smaller than
    // the point list; pairs it does not hold are not counted at all.
    for (std::size_t j = 0; j < n && j < data.model.edges.size(); ++j) {
        for (std::size_t k = j + 1; k < n && k < data.model.edges[j].size(); ++k) {
            ++pairs;
            // A negative entry means that the pair has no distance yet.
            if (data.model.edges[j][k] >= 0.0f) ++withDistance;
        }
    }
    double observed = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const int age = i < data.modelPointAges.size() ? data.modelPointAges[i] : 0;
        // Capped per marker, so that a long-seen one cannot make up for a new one: ages 400 and 0
        // average 0.5, not 1.
        observed += std::min(1.0, std::max(0, age) / static_cast<double>(kFullObservations));
    }
    // Without any pair in the table the share is 0, which avoids dividing by zero.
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
    // Index i links the points with their ages and measured indices. Where one of those lists is
    // shorter, the marker is still written, with age 0 or as not seen.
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
    // An unlisted status reads "Unknown" here, while the number above still shows its value.
    record->set("statusMessage", std::string(TrainingStatusName(data.status)));
    return Wrap("TrainingData", record);
}

Poco::JSON::Object::Ptr BuildCameraPoints(const CameraPoints& points) {
    Poco::JSON::Array::Ptr cameras = new Poco::JSON::Array();
    // A camera without blobs still adds an empty list, so the position in the list remains the
    // camera's index.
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

// Writes exactly the keys that ReadTrackingSettings accepts, so the result can be posted back
// unchanged.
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
