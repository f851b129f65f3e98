#pragma once

#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "service/TrackerRecords.h"

// JSON objects for the tracker records handed to clients.
// Every object is a plain Poco object (no insertion order), so the writer emits its keys in
// ascending byte order. Float fields are stored as float values, so the writer formats them as
// single precision. Stateless and thread-safe.
namespace Kestrix {
namespace JsonBuilders {

// {"x": x, "y": y, "z": z}
Poco::JSON::Object::Ptr BuildPosition(float x, float y, float z);

// The 16 numbers in storage order.
Poco::JSON::Array::Ptr BuildMatrix(const Matrix4x4f& matrix);

// {key: [16 numbers]}, for example "ReferenceMatrix".
Poco::JSON::Object::Ptr BuildNamedMatrix(const std::string& key, const Matrix4x4f& matrix);

Poco::JSON::Array::Ptr BuildNameList(const std::vector<std::string>& names);
Poco::JSON::Array::Ptr BuildIntList(const std::vector<int>& values);
Poco::JSON::Array::Ptr BuildFloatList(const std::vector<float>& values);

// {"w": w, "x": x, "y": y, "z": z}
Poco::JSON::Object::Ptr BuildModelPoint(float x, float y, float z, float w);

// {"DataPoint": {"id": .., "position": {x, y, z}}}; the fourth component and the stereo error
// are not written.
Poco::JSON::Object::Ptr BuildDataPoint(const DataPoint& point);

// Points in ascending id order.
// {"TargetPose": {"Points": [...], "TransformationMatrix": [...], "id", "name", "uuid"}}
Poco::JSON::Object::Ptr BuildTargetPose(const TargetPose& pose);

// {"TrackerData": {"Points": [...], "TargetPoses": [...], "seqnumber", "timestamp"}}
Poco::JSON::Object::Ptr BuildTrackerData(const TrackerData& data);

// The compact text (indent 0) of BuildTrackerData(data), byte for byte, written without
// building the object tree: the same key order and the same number and string formatting
// calls as the JSON writer. The tracking thread makes one per frame for every stream.
std::string TrackerDataText(const TrackerData& data);
// The same text appended to out.
void AppendTrackerDataText(std::string& out, const TrackerData& data);

// Appends the text the JSON writer makes of a float (Poco's floatToStr: the shortest digits
// that read back to the value, plain from 1e-6 to below 1e6, else "1.5e+07"; "nan", "inf",
// "-inf"; 0 for -0), about three times faster. Checked equal for all 2^32 bit patterns.
void AppendShortestFloat(std::string& out, float value);
// The same into out, which has room for 24 characters; returns the end of the text.
char* WriteShortestFloat(char* out, float value);

// {"ModelData": {"edges": [[...]], "id", "name", "points": [...], "status", "uuid"}}
Poco::JSON::Object::Ptr BuildModelData(const ModelData& model);

// {"ExtendedModelList": {"id": [...], "name": [...], "status": [...], "uuid": [...]}}
Poco::JSON::Object::Ptr BuildExtendedModelList(const ExtendedModelList& list);

// {"TargetList": [names]}
Poco::JSON::Object::Ptr BuildModelList(const std::vector<std::string>& names);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD. The JSON writer copies string bytes as they are, so a name or query holding such
// bytes would make a reply that no client can parse.
std::string ValidUtf8(const std::string& text);

}  // namespace JsonBuilders
}  // namespace Kestrix
