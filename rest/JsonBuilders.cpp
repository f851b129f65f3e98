#include "rest/JsonBuilders.h"

#include <algorithm>
#include <charconv>

#include <Poco/JSONString.h>
#include <Poco/NumericString.h>

namespace Kestrix {
namespace JsonBuilders {

namespace {

Poco::JSON::Object::Ptr NewObject() {
    // No insertion-order preservation: keys are written in ascending byte order.
    return new Poco::JSON::Object();
}

Poco::JSON::Object::Ptr Wrap(const std::string& key, const Poco::JSON::Object::Ptr& value) {
    Poco::JSON::Object::Ptr outer = NewObject();
    outer->set(key, value);
    return outer;
}

// Points by ascending id, keeping the set's order among equal ids.
std::vector<const DataPoint*> PointsById(const TargetPose& pose) {
    std::vector<const DataPoint*> ordered;
    ordered.reserve(pose.points.size());
    for (const auto& entry : pose.points) ordered.push_back(&entry.second);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DataPoint* a, const DataPoint* b) { return a->id < b->id; });
    return ordered;
}

// The texts the JSON writer makes of values held in a Var: NumberFormatter's float and
// double formatting, decimal ints, strings escaped and quoted by toJSON.
void AppendFloat(std::string& out, float value) {
    char buffer[POCO_MAX_FLT_STRING_LEN];
    Poco::floatToStr(buffer, POCO_MAX_FLT_STRING_LEN, value);
    out += buffer;
}

void AppendDouble(std::string& out, double value) {
    char buffer[POCO_MAX_FLT_STRING_LEN];
    Poco::doubleToStr(buffer, POCO_MAX_FLT_STRING_LEN, value);
    out += buffer;
}

void AppendInt(std::string& out, int value) {
    char buffer[16];
    const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end.ptr);
}

void AppendString(std::string& out, const std::string& value) {
    out += Poco::toJSON(value, Poco::JSON_WRAP_STRINGS);
}

void AppendDataPoint(std::string& out, const DataPoint& point) {
    out += "{\"DataPoint\":{\"id\":";
    AppendInt(out, point.id);
    out += ",\"position\":{\"x\":";
    AppendFloat(out, point.position[0]);
    out += ",\"y\":";
    AppendFloat(out, point.position[1]);
    out += ",\"z\":";
    AppendFloat(out, point.position[2]);
    out += "}}}";
}

void AppendTargetPose(std::string& out, const TargetPose& pose) {
    out += "{\"TargetPose\":{\"Points\":[";
    bool first = true;
    for (const DataPoint* point : PointsById(pose)) {
        if (!first) out += ',';
        first = false;
        AppendDataPoint(out, *point);
    }
    out += "],\"TransformationMatrix\":[";
    for (std::size_t i = 0; i < pose.transformationMatrix.size(); ++i) {
        if (i > 0) out += ',';
        AppendFloat(out, pose.transformationMatrix[i]);
    }
    out += "],\"id\":";
    AppendInt(out, pose.id);
    out += ",\"name\":";
    AppendString(out, pose.name);
    out += ",\"uuid\":";
    AppendString(out, pose.uuid);
    out += "}}";
}

}  // namespace

Poco::JSON::Object::Ptr BuildPosition(float x, float y, float z) {
    Poco::JSON::Object::Ptr position = NewObject();
    position->set("x", x);
    position->set("y", y);
    position->set("z", z);
    return position;
}

Poco::JSON::Array::Ptr BuildMatrix(const Matrix4x4f& matrix) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (float value : matrix) array->add(value);
    return array;
}

Poco::JSON::Object::Ptr BuildNamedMatrix(const std::string& key, const Matrix4x4f& matrix) {
    Poco::JSON::Object::Ptr object = NewObject();
    object->set(key, BuildMatrix(matrix));
    return object;
}

Poco::JSON::Array::Ptr BuildNameList(const std::vector<std::string>& names) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (const std::string& name : names) array->add(name);
    return array;
}

Poco::JSON::Array::Ptr BuildIntList(const std::vector<int>& values) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (int value : values) array->add(value);
    return array;
}

Poco::JSON::Array::Ptr BuildFloatList(const std::vector<float>& values) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (float value : values) array->add(value);
    return array;
}

Poco::JSON::Object::Ptr BuildModelPoint(float x, float y, float z, float w) {
    Poco::JSON::Object::Ptr point = NewObject();
    point->set("w", w);
    point->set("x", x);
    point->set("y", y);
    point->set("z", z);
    return point;
}

Poco::JSON::Object::Ptr BuildDataPoint(const DataPoint& point) {
    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("id", point.id);
    inner->set("position", BuildPosition(point.position[0], point.position[1], point.position[2]));
    return Wrap("DataPoint", inner);
}

Poco::JSON::Object::Ptr BuildTargetPose(const TargetPose& pose) {
    // Clients see the points by ascending id, whatever the set is keyed by.
    Poco::JSON::Array::Ptr points = new Poco::JSON::Array();
    for (const DataPoint* point : PointsById(pose)) points->add(BuildDataPoint(*point));

    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("Points", points);
    inner->set("TransformationMatrix", BuildMatrix(pose.transformationMatrix));
    inner->set("id", pose.id);
    inner->set("name", pose.name);
    inner->set("uuid", pose.uuid);
    return Wrap("TargetPose", inner);
}

Poco::JSON::Object::Ptr BuildTrackerData(const TrackerData& data) {
    Poco::JSON::Array::Ptr points = new Poco::JSON::Array();
    for (const DataPoint& point : data.points) points->add(BuildDataPoint(point));
    Poco::JSON::Array::Ptr poses = new Poco::JSON::Array();
    for (const TargetPose& pose : data.targetPoses) poses->add(BuildTargetPose(pose));

    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("Points", points);
    inner->set("TargetPoses", poses);
    inner->set("seqnumber", data.seqnumber);
    inner->set("timestamp", data.timestamp);
    return Wrap("TrackerData", inner);
}

std::string TrackerDataText(const TrackerData& data) {
    std::string out;
    // About what a target with five points takes, so that the text grows once at most.
    out.reserve(128 + 96 * data.points.size() + 700 * data.targetPoses.size());
    out += "{\"TrackerData\":{\"Points\":[";
    for (std::size_t i = 0; i < data.points.size(); ++i) {
        if (i > 0) out += ',';
        AppendDataPoint(out, data.points[i]);
    }
    out += "],\"TargetPoses\":[";
    for (std::size_t i = 0; i < data.targetPoses.size(); ++i) {
        if (i > 0) out += ',';
        AppendTargetPose(out, data.targetPoses[i]);
    }
    out += "],\"seqnumber\":";
    AppendInt(out, data.seqnumber);
    out += ",\"timestamp\":";
    AppendDouble(out, data.timestamp);
    out += "}}";
    return out;
}

Poco::JSON::Object::Ptr BuildModelData(const ModelData& model) {
    Poco::JSON::Array::Ptr edges = new Poco::JSON::Array();
    for (const std::vector<float>& row : model.edges) edges->add(BuildFloatList(row));
    Poco::JSON::Array::Ptr points = new Poco::JSON::Array();
    for (const std::array<float, 4>& p : model.points) points->add(BuildModelPoint(p[0], p[1], p[2], p[3]));

    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("edges", edges);
    inner->set("id", model.id);
    inner->set("name", model.name);
    inner->set("points", points);
    inner->set("status", model.status);
    inner->set("uuid", model.uuid);
    return Wrap("ModelData", inner);
}

Poco::JSON::Object::Ptr BuildExtendedModelList(const ExtendedModelList& list) {
    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("id", BuildIntList(list.ids));
    inner->set("name", BuildNameList(list.names));
    inner->set("status", BuildIntList(list.statuses));
    inner->set("uuid", BuildNameList(list.uuids));
    return Wrap("ExtendedModelList", inner);
}

Poco::JSON::Object::Ptr BuildModelList(const std::vector<std::string>& names) {
    Poco::JSON::Object::Ptr object = NewObject();
    object->set("TargetList", BuildNameList(names));
    return object;
}

std::string ValidUtf8(const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string valid;
    valid.reserve(text.size());
    const auto byteAt = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = byteAt(at);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte (RFC 3629)
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        }
        bool wellFormed = length > 0 && at + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            const unsigned char next = byteAt(at + k);
            wellFormed = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        }
        if (wellFormed) {
            valid.append(text, at, length);
            at += length;
        } else {
            valid += kReplacement;
            ++at;
        }
    }
    return valid;
}

}  // namespace JsonBuilders
}  // namespace Kestrix
