/*
 * Turns parsed JSON request bodies into floats, matrices, models and name/value pairs, and reports
 * malformed bodies as JSONException with a fixed message source and number. ReadFloat, ReadDouble
 * and ReadMatrix take the raw body and check that it is there before looking inside; the model and
 * target readers take an object and accept it bare or under a wrapper key. Required keys are
 * checked before values are read. Conversions that fail inside the JSON library mostly leave as
 * the library's own exceptions, so callers must expect both kinds. Nothing is kept between calls.
 */
#include "rest/JSONDeserialization.h"

#include <cmath>
#include <exception>

#include <Poco/Exception.h>

#include "service/VLXException.h"

namespace JSONDeserialization {

namespace {

// Computing edges from the points squares the point count; a body may list any number of
// points, so the computed matrix is bounded (models hold tens of points).
constexpr size_t kMaxComputedEdgePoints = Kestrix::ModelData::kMaxPoints;

// The body may hold an object by value or by shared pointer. The first is copied into a new object
// owned by the returned pointer, so changes to it would not reach the body.
Poco::JSON::Object::Ptr AsObject(const Poco::Dynamic::Var& value) {
    if (value.type() == typeid(Poco::JSON::Object)) {
        return new Poco::JSON::Object(value.extract<Poco::JSON::Object>());
    }
    // Throws the library's BadCastException for anything that is not an object.
    return value.extract<Poco::JSON::Object::Ptr>();
}

// Converts without the IsNumeric check, so the text "1.5" passes here as 1.5, while ReadFloat
// rejects it.
float ToFloat(const Poco::Dynamic::Var& value) { return value.convert<float>(); }

// The wrapped object under `wrapper` when present, else the object itself, checked for `keys`.
Poco::JSON::Object::Ptr Unwrap(const Poco::JSON::Object::Ptr& object, const std::string& wrapper,
                               const std::vector<std::string>& keys) {
    // Presence alone decides: a wrapper key whose value is not an object gives a null pointer,
    // which CheckValidObject reports under the wrapper's name, with no fallback to the outer
    // object.
    if (object->has(wrapper)) {
        Poco::JSON::Object::Ptr inner = object->getObject(wrapper);
        CheckValidObject(inner, keys, wrapper);
        return inner;
    }
    CheckValidObject(object, keys, "");
    return object;
}

}  // namespace

void CheckValidVar(const Poco::Dynamic::Var& body) {
    if (body.isEmpty()) {
        throw Kestrix::JSONException("JSONDeserialization::CheckValidVar", 49, "Missing request body");
    }
}

// Stops at the first missing key in list order. A key whose value is null counts as present, so
// its value can still fail to convert later.
void CheckObjectHasKeys(const Poco::JSON::Object::Ptr& object, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (!object->has(key)) {
            throw Kestrix::JSONException("JSONDeserialization::CheckObjectHasKeys", 31,
                                         "Key '" + key + "' not found");
        }
    }
}

void CheckValidObject(const Poco::JSON::Object::Ptr& object, const std::vector<std::string>& keys,
                      const std::string& name) {
    // The null test must come before the key check, which dereferences the pointer.
    if (object.isNull()) {
        throw Kestrix::JSONException("JSONDeserialization::CheckValidObject", 40,
                                     "Key '" + name + "' is not an object");
    }
    CheckObjectHasKeys(object, keys);
}

// Judges the stored type, not the text: 5 passes, "5" in quotes does not.
void IsNumeric(const Poco::Dynamic::Var& value) {
    if (!value.isNumeric()) {
        // A JSON null is an empty value, which has no text of its own.
        const std::string text = value.isEmpty() ? std::string("null") : value.toString();
        throw Kestrix::JSONException("JSONDeserialization::IsNumeric", 21,
                                     "Value " + text + " is not a number");
    }
}

void JsonToObject(const Poco::JSON::Array::Ptr& array, Kestrix::Matrix4x4f& matrix) {
    // The array must be flat: four nested rows of four have size 4 and are rejected.
    if (array->size() != 16) {
        throw Kestrix::JSONException("JSONDeserialization::JsonToObject", 168, "Invalid matrix.");
    }
    // Filled aside and assigned at the end, so a bad element halfway through leaves the caller's
    // matrix as it was.
    Kestrix::Matrix4x4f converted{};
    try {
        for (unsigned int i = 0; i < 16; ++i) converted[i] = ToFloat(array->get(i));
    } catch (const Poco::Exception&) {
        throw Kestrix::JSONException("JSONDeserialization::JsonToObject", 179, "Invalid matrix.");
    } catch (const std::exception&) {
        throw Kestrix::JSONException("JSONDeserialization::JsonToObject", 179, "Invalid matrix.");
    }
    matrix = converted;
}

float ReadFloat(const Poco::Dynamic::Var& body, const std::string& key) {
    CheckValidVar(body);
    Poco::JSON::Object::Ptr object = AsObject(body);
    CheckObjectHasKeys(object, {key});
    Poco::Dynamic::Var value = object->get(key);
    // Must precede the conversion, which would also parse numeric text.
    IsNumeric(value);
    return value.convert<float>();
}

// Follows the same steps as ReadFloat but converts straight to double, so no digits are lost
// through float.
double ReadDouble(const Poco::Dynamic::Var& body, const std::string& key) {
    CheckValidVar(body);
    Poco::JSON::Object::Ptr object = AsObject(body);
    CheckObjectHasKeys(object, {key});
    Poco::Dynamic::Var value = object->get(key);
    IsNumeric(value);
    return value.convert<double>();
}

// Accepts either an object holding the array under `key` or the bare array itself, in which case
// `key` plays no part.
Kestrix::Matrix4x4f ReadMatrix(const Poco::Dynamic::Var& body, const std::string& key) {
    CheckValidVar(body);
    Kestrix::Matrix4x4f matrix{};
    if (body.type() == typeid(Poco::JSON::Object::Ptr) || body.type() == typeid(Poco::JSON::Object)) {
        // A missing key gives a null array, which the library reports.
        JsonToObject(AsObject(body)->getArray(key), matrix);
    } else if (body.type() == typeid(Poco::JSON::Array::Ptr)) {
        JsonToObject(body.extract<Poco::JSON::Array::Ptr>(), matrix);
    } else {
        // A bare number or text is no matrix at all.
        throw Kestrix::JSONException("JSONDeserialization::JsonToObject", 168, "Invalid matrix.");
    }
    return matrix;
}

Kestrix::ModelData ReadModelData(const Poco::JSON::Object::Ptr& object) {
    // "edges" is not in the required list because it can be computed from the points below.
    const Poco::JSON::Object::Ptr m = Unwrap(object, "ModelData", {"id", "name", "points", "status", "uuid"});

    Kestrix::ModelData model;
    model.name = m->get("name").convert<std::string>();
    model.id = m->get("id").convert<int>();
    model.status = m->get("status").convert<int>();
    model.uuid = m->get("uuid").convert<std::string>();

    const Poco::JSON::Array::Ptr points = m->getArray("points");
    const unsigned int pointCount = static_cast<unsigned int>(points->size());
    model.points.reserve(pointCount);
    for (unsigned int i = 0; i < pointCount; ++i) {
        const Poco::JSON::Object::Ptr point = points->getObject(i);
        // An element that is not an object arrives as null and is reported as "point".
        CheckValidObject(point, {"w", "x", "y", "z"}, "point");
        std::array<float, 4> p{};
        // Stored as x, y, z, w; the distance computation below relies on the first three places.
        p[0] = ToFloat(point->get("x"));
        p[1] = ToFloat(point->get("y"));
        p[2] = ToFloat(point->get("z"));
        p[3] = ToFloat(point->get("w"));
        model.points.push_back(p);
    }

    // Rows are taken as sent, each with its own length.
    if (m->has("edges")) {
        const Poco::JSON::Array::Ptr edges = m->getArray("edges");
        const unsigned int rowCount = static_cast<unsigned int>(edges->size());
        model.edges.reserve(rowCount);
        for (unsigned int j = 0; j < rowCount; ++j) {
            const Poco::JSON::Array::Ptr row = edges->getArray(j);
            const unsigned int length = static_cast<unsigned int>(row->size());
            std::vector<float> values;
            values.reserve(length);
            for (unsigned int k = 0; k < length; ++k) values.push_back(ToFloat(row->get(k)));
            model.edges.push_back(std::move(values));
        }
    }

    // An "edges" key with an empty array is treated like a missing one.
    if (model.edges.empty() && !model.points.empty()) {
        const size_t n = model.points.size();
        // Checked before the allocation, which needs n * n floats.
        if (n > kMaxComputedEdgePoints) {
            throw Kestrix::JSONException("JSONDeserialization::ReadModelData", 140,
                                         "Too many model points to compute the edges.");
        }
        model.edges.assign(n, std::vector<float>(n, 0.0f));
        for (size_t i = 0; i < n; ++i) {
            // Visits each pair once and mirrors the result; the diagonal keeps its 0. With points
            // (0,0,0) and (3,4,0), both [0][1] and [1][0] become 5. The w component takes no part.
            for (size_t j = i + 1; j < n; ++j) {
                const float dx = model.points[i][0] - model.points[j][0];
                const float dy = model.points[i][1] - model.points[j][1];
                const float dz = model.points[i][2] - model.points[j][2];
                const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
                model.edges[i][j] = d;
                model.edges[j][i] = d;
            }
        }
    }
    return model;
}

Kestrix::ModelValue ReadTargetId(const Poco::JSON::Object::Ptr& object) {
    const Poco::JSON::Object::Ptr target = Unwrap(object, "TargetID", {"name", "id"});
    Kestrix::ModelValue value;
    value.key = target->get("name").convert<std::string>();
    value.value = target->get("id").convert<int>();
    return value;
}

Kestrix::ModelValue ReadTargetStatus(const Poco::JSON::Object::Ptr& object) {
    const std::vector<std::string> keys = {"name", "status"};
    // "ModelStatus" wins when both wrappers are present; with neither, the second Unwrap reads the
    // object itself.
    const Poco::JSON::Object::Ptr target = object->has("ModelStatus")
                                               ? Unwrap(object, "ModelStatus", keys)
                                               : Unwrap(object, "TargetStatus", keys);
    Kestrix::ModelValue value;
    value.key = target->get("name").convert<std::string>();
    // Reduced to 1 or 0 through bool, so a numeric status of 5 is stored as 1.
    value.value = target->get("status").convert<bool>() ? 1 : 0;
    return value;
}

}  // namespace JSONDeserialization
