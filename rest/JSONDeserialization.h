#pragma once

#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "service/TrackerRecords.h"

// Checks and readers for request bodies and JSON model text.
// The checks throw Kestrix::JSONException with fixed messages; type errors of the JSON library
// (a value that does not convert, a missing array) surface as Poco exceptions, which callers
// report. Stateless and thread-safe.
namespace JSONDeserialization {

// Fails with "Missing request body" when no body was parsed (empty value).
void CheckValidVar(const Poco::Dynamic::Var& body);

// Fails naming the first key of `keys`, in list order, that `object` lacks.
void CheckObjectHasKeys(const Poco::JSON::Object::Ptr& object, const std::vector<std::string>& keys);

// Fails with "Key '<name>' is not an object" when `object` is null, else CheckObjectHasKeys.
void CheckValidObject(const Poco::JSON::Object::Ptr& object, const std::vector<std::string>& keys,
                      const std::string& name);

// Fails with "Value <value> is not a number" unless `value` is numeric.
void IsNumeric(const Poco::Dynamic::Var& value);

// Converts a 16-element array into `matrix` in array order; "Invalid matrix." when the count is
// wrong or an element does not convert. A null array throws Poco::NullPointerException.
void JsonToObject(const Poco::JSON::Array::Ptr& array, Kestrix::Matrix4x4f& matrix);

// The number under `key` of an object body ("Exposure").
float ReadFloat(const Poco::Dynamic::Var& body, const std::string& key);

// The number under `key` of an object body ("Framerate", "PositionFilter", "OrientationFilter").
double ReadDouble(const Poco::Dynamic::Var& body, const std::string& key);

// A 4x4 matrix given either as {key: [16 numbers]} or as a bare array of 16 numbers. Any other
// body (a bare number or text) is rejected with "Invalid matrix.", so no undefined matrix
// reaches the tracker.
Kestrix::Matrix4x4f ReadMatrix(const Poco::Dynamic::Var& body, const std::string& key);

// A model from {"ModelData": {...}} or from the bare model object; edges missing or empty are
// computed from the point distances. Does not validate the model.
Kestrix::ModelData ReadModelData(const Poco::JSON::Object::Ptr& object);

// {"TargetID": {"name", "id"}} or {"name", "id"} -> {name, id}.
Kestrix::ModelValue ReadTargetId(const Poco::JSON::Object::Ptr& object);

// {"ModelStatus": {...}}, {"TargetStatus": {...}} or {"name", "status"} -> {name, 0 or 1}.
Kestrix::ModelValue ReadTargetStatus(const Poco::JSON::Object::Ptr& object);

}  // namespace JSONDeserialization
