#include "rest/JsonBuilders.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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

// Most characters the writer's text of a float takes ("-0.00000123456789", "-1.23456789e+38").
constexpr std::size_t kMostFloatChars = 24;
constexpr std::size_t kMostIntChars = 12;

// Writes the event text into room reserved for the worst case up front, so no write checks
// for space. The texts of the values are those the JSON writer makes of a Var holding them:
// NumberFormatter's float and double formatting, decimal ints, strings escaped and quoted by
// toJSON.
class FrameWriter {
public:
    FrameWriter(std::string& out, std::size_t most) : out(out) {
        const std::size_t start = out.size();
        out.resize(start + most);
        at = &out[start];
    }
    ~FrameWriter() { out.resize(static_cast<std::size_t>(at - out.data())); }
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    template <std::size_t N>
    void Literal(const char (&text)[N]) {
        std::memcpy(at, text, N - 1);
        at += N - 1;
    }
    void Char(char c) { *at++ = c; }
    void Float(float value) { at = WriteShortestFloat(at, value); }
    void Int(int value) { at = std::to_chars(at, at + kMostIntChars, value).ptr; }
    void Double(double value) {
        char buffer[POCO_MAX_FLT_STRING_LEN];
        Poco::doubleToStr(buffer, POCO_MAX_FLT_STRING_LEN, value);
        const std::size_t length = std::strlen(buffer);
        std::memcpy(at, buffer, length);
        at += length;
    }
    // Most characters String(value) writes: \u00XX for every byte, and the quotes.
    static std::size_t MostStringChars(const std::string& value) { return 6 * value.size() + 2; }
    void String(const std::string& value) {
        // Printable ASCII other than '"', '\\' and '/' is written as it is; anything else the
        // library's escaping decides.
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/';
        });
        const std::string escaped = plain ? std::string() : Poco::toJSON(value, Poco::JSON_WRAP_STRINGS);
        if (plain) {
            *at++ = '"';
            std::memcpy(at, value.data(), value.size());
            at += value.size();
            *at++ = '"';
        } else {
            std::memcpy(at, escaped.data(), escaped.size());
            at += escaped.size();
        }
    }

private:
    std::string& out;
    char* at = nullptr;
};

constexpr std::size_t kMostDataPointChars = 48 + kMostIntChars + 3 * kMostFloatChars;

void WriteDataPoint(FrameWriter& out, const DataPoint& point) {
    out.Literal("{\"DataPoint\":{\"id\":");
    out.Int(point.id);
    out.Literal(",\"position\":{\"x\":");
    out.Float(point.position[0]);
    out.Literal(",\"y\":");
    out.Float(point.position[1]);
    out.Literal(",\"z\":");
    out.Float(point.position[2]);
    out.Literal("}}}");
}

std::size_t MostTargetPoseChars(const TargetPose& pose) {
    return 96 + kMostIntChars + pose.points.size() * (kMostDataPointChars + 1) + 16 * (kMostFloatChars + 1) +
           FrameWriter::MostStringChars(pose.name) + FrameWriter::MostStringChars(pose.uuid);
}

void WriteTargetPose(FrameWriter& out, const TargetPose& pose) {
    out.Literal("{\"TargetPose\":{\"Points\":[");
    bool first = true;
    for (const DataPoint* point : PointsById(pose)) {
        if (!first) out.Char(',');
        first = false;
        WriteDataPoint(out, *point);
    }
    out.Literal("],\"TransformationMatrix\":[");
    for (std::size_t i = 0; i < pose.transformationMatrix.size(); ++i) {
        if (i > 0) out.Char(',');
        out.Float(pose.transformationMatrix[i]);
    }
    out.Literal("],\"id\":");
    out.Int(pose.id);
    out.Literal(",\"name\":");
    out.String(pose.name);
    out.Literal(",\"uuid\":");
    out.String(pose.uuid);
    out.Literal("}}");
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

char* WriteShortestFloat(char* out, float value) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(value)) {
        if (value < 0) *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (value == 0.0f) {
        *out++ = '0';  // also for -0
        return out;
    }
    // The shortest digits that read back to the value, as "d.ddde+XX".
    char scientific[32];
    const std::to_chars_result end =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    const char* at = scientific;
    if (*at == '-') {
        *out++ = '-';
        ++at;
    }
    char digits[16];
    int length = 0;
    for (; at < end.ptr && *at != 'e'; ++at) {
        if (*at != '.') digits[length++] = *at;
    }
    ++at;
    const bool negativeExponent = *at == '-';
    ++at;
    int exponent = 0;
    for (; at < end.ptr; ++at) exponent = exponent * 10 + (*at - '0');
    if (negativeExponent) exponent = -exponent;

    // Plain decimals from 1e-6 up to below 1e6, otherwise d.ddde+X / d.ddde-X.
    if (exponent >= -6 && exponent < 6) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            *out++ = '0';
            *out++ = '.';
            out = std::fill_n(out, -point, '0');
            return std::copy_n(digits, length, out);
        }
        if (point >= length) {
            out = std::copy_n(digits, length, out);
            return std::fill_n(out, point - length, '0');
        }
        out = std::copy_n(digits, point, out);
        *out++ = '.';
        return std::copy_n(digits + point, length - point, out);
    }
    *out++ = digits[0];
    if (length > 1) {
        *out++ = '.';
        out = std::copy_n(digits + 1, length - 1, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    return std::to_chars(out, out + 4, exponent < 0 ? -exponent : exponent).ptr;
}

void AppendShortestFloat(std::string& out, float value) {
    char buffer[kMostFloatChars];
    out.append(buffer, WriteShortestFloat(buffer, value));
}

std::string TrackerDataText(const TrackerData& data) {
    std::string out;
    AppendTrackerDataText(out, data);
    return out;
}

void AppendTrackerDataText(std::string& out, const TrackerData& data) {
    std::size_t most = 128 + POCO_MAX_FLT_STRING_LEN + data.points.size() * (kMostDataPointChars + 1);
    for (const TargetPose& pose : data.targetPoses) most += MostTargetPoseChars(pose) + 1;
    FrameWriter writer(out, most);
    writer.Literal("{\"TrackerData\":{\"Points\":[");
    for (std::size_t i = 0; i < data.points.size(); ++i) {
        if (i > 0) writer.Char(',');
        WriteDataPoint(writer, data.points[i]);
    }
    writer.Literal("],\"TargetPoses\":[");
    for (std::size_t i = 0; i < data.targetPoses.size(); ++i) {
        if (i > 0) writer.Char(',');
        WriteTargetPose(writer, data.targetPoses[i]);
    }
    writer.Literal("],\"seqnumber\":");
    writer.Int(data.seqnumber);
    writer.Literal(",\"timestamp\":");
    writer.Double(data.timestamp);
    writer.Literal("}}");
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
