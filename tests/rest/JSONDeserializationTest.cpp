/*
 * Feeds JSON text through Poco's parser into the request readers and checks the values they return
 * or the exact error they raise. Failures come in two kinds that the tests keep apart:
 * JSONException from the readers' own checks, compared by location and message through Failure,
 * and Poco exceptions that pass through unchanged. Several readers accept both a wrapped object,
 * such as one under "TargetID", and the bare content, so both forms are tried. The model tests
 * also cover the edge matrix, which is computed from the points when the request gives no edges.
 */
#include "rest/JSONDeserialization.h"

#include <cmath>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include "service/VLXException.h"

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Object;
namespace JD = JSONDeserialization;

// The Var holds an Object::Ptr for text in braces and an Array::Ptr for text in brackets, so a
// test picks the form a reader sees by the text alone.
Var Parse(const std::string& text) { return Poco::JSON::Parser().parse(text); }
// extract demands the exact type and throws BadCastException for anything but an object.
Object::Ptr ParseObject(const std::string& text) { return Parse(text).extract<Object::Ptr>(); }

// The location and message of the JSONException that `call` throws ("" when none is thrown).
std::string Failure(const std::function<void()>& call) {
    // Just JSONException is caught. A Poco exception leaves this function and fails the test, so a
    // library error can't pass for a failed check.
    try {
        call();
    } catch (const Kestrix::JSONException& e) {
        return std::string(e.where()) + " " + e.what();
    }
    return "";
}

// call runs inside Failure and not while the table is built, so each throw is caught in its own
// case.
struct CheckCase {
    const char* name;
    std::function<void()> call;
    const char* failure;
};

TEST(JSONDeserialization, ChecksFailWithTheirLocationAndMessage) {
    // The texts are compared whole, with the function name and the number in parentheses, so a
    // change to either shows up here. For matrices the location tells the two checks apart: 15 or
    // 17 entries, or no array at all, stop at the length check (168), while 16 entries with a bad
    // one get as far as the conversion (179). In the list order case both "c" and "a" are missing,
    // and "c" is reported because it is asked for first.
    const CheckCase cases[] = {
        {"no body", [] { JD::ReadDouble(Var(), "Framerate"); },
         "JSONDeserialization::CheckValidVar(49) Missing request body"},
        {"empty object", [] { JD::ReadDouble(Parse("{}"), "Framerate"); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'Framerate' not found"},
        {"text instead of number", [] { JD::ReadDouble(Parse(R"({"Framerate":"fast"})"), "Framerate"); },
         "JSONDeserialization::IsNumeric(21) Value fast is not a number"},
        {"null instead of number", [] { JD::ReadFloat(Parse(R"({"Exposure":null})"), "Exposure"); },
         "JSONDeserialization::IsNumeric(21) Value null is not a number"},
        {"object instead of number", [] { JD::ReadFloat(Parse(R"({"Exposure":{"a":1}})"), "Exposure"); },
         "JSONDeserialization::IsNumeric(21) Value {\n  \"a\": 1\n} is not a number"},
        {"null object", [] { JD::CheckValidObject(nullptr, {"a"}, "thing"); },
         "JSONDeserialization::CheckValidObject(40) Key 'thing' is not an object"},
        {"first missing key in list order", [] { JD::CheckObjectHasKeys(ParseObject(R"({"b":1})"), {"c", "a", "b"}); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'c' not found"},
        {"matrix of 15", [] { JD::ReadMatrix(Parse(R"({"M":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"), "M"); },
         "JSONDeserialization::JsonToObject(168) Invalid matrix."},
        {"matrix of 17 as bare array", [] { JD::ReadMatrix(Parse("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]"), "M"); },
         "JSONDeserialization::JsonToObject(168) Invalid matrix."},
        {"matrix with an object", [] { JD::ReadMatrix(Parse(R"({"M":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,{}]})"), "M"); },
         "JSONDeserialization::JsonToObject(179) Invalid matrix."},
        {"matrix with text", [] { JD::ReadMatrix(Parse(R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,"x"])"), "M"); },
         "JSONDeserialization::JsonToObject(179) Invalid matrix."},
        {"matrix with null", [] { JD::ReadMatrix(Parse(R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,null])"), "M"); },
         "JSONDeserialization::JsonToObject(179) Invalid matrix."},
        {"matrix without body", [] { JD::ReadMatrix(Var(), "M"); },
         "JSONDeserialization::CheckValidVar(49) Missing request body"},
        {"matrix as bare number", [] { JD::ReadMatrix(Var(5), "M"); },
         "JSONDeserialization::JsonToObject(168) Invalid matrix."},
        {"matrix as bare text", [] { JD::ReadMatrix(Var(std::string("abc")), "M"); },
         "JSONDeserialization::JsonToObject(168) Invalid matrix."},
        {"TargetID without name", [] { JD::ReadTargetId(ParseObject(R"({"TargetID":{"id":3}})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'name' not found"},
        {"TargetID holding a number", [] { JD::ReadTargetId(ParseObject(R"({"TargetID":5})")); },
         "JSONDeserialization::CheckValidObject(40) Key 'TargetID' is not an object"},
        {"bare target id without id", [] { JD::ReadTargetId(ParseObject(R"({"name":"a"})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'id' not found"},
        {"ModelStatus holding text", [] { JD::ReadTargetStatus(ParseObject(R"({"ModelStatus":"on"})")); },
         "JSONDeserialization::CheckValidObject(40) Key 'ModelStatus' is not an object"},
        {"TargetStatus without status", [] { JD::ReadTargetStatus(ParseObject(R"({"TargetStatus":{"name":"a"}})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'status' not found"},
        {"bare status without name", [] { JD::ReadTargetStatus(ParseObject(R"({"status":1})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'name' not found"},
        {"model point is a number",
         [] { JD::ReadModelData(ParseObject(R"({"id":1,"name":"m","points":[5],"status":1,"uuid":""})")); },
         "JSONDeserialization::CheckValidObject(40) Key 'point' is not an object"},
        {"model point without w",
         [] { JD::ReadModelData(ParseObject(R"({"id":1,"name":"m","points":[{"x":0,"y":0,"z":0}],"status":1,"uuid":""})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'w' not found"},
        {"model without uuid", [] { JD::ReadModelData(ParseObject(R"({"ModelData":{"id":1,"name":"m","points":[],"status":1}})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'uuid' not found"},
        {"model without id and uuid", [] { JD::ReadModelData(ParseObject(R"({"name":"m","points":[],"status":1})")); },
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'id' not found"},
        {"ModelData holding an array", [] { JD::ReadModelData(ParseObject(R"({"ModelData":[]})")); },
         "JSONDeserialization::CheckValidObject(40) Key 'ModelData' is not an object"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Failure(c.call), c.failure);
    }
}

// These inputs get past the readers' checks, or meet none, and fail inside Poco. A new check in
// front of them would change the exception type and break this test.
TEST(JSONDeserialization, TypeErrorsAreTheLibrarys) {
    // Not checks: the library's own exceptions, which the REST layer reports as such.
    EXPECT_THROW(JD::ReadDouble(Parse("[1]"), "Framerate"), Poco::BadCastException);
    // Unlike ReadDouble, ReadMatrix doesn't report a missing key by name: the lookup of "M" gives
    // a null array, and using it throws.
    EXPECT_THROW(JD::ReadMatrix(Parse(R"({"Other":[]})"), "M"), Poco::NullPointerException);
    EXPECT_THROW(JD::ReadModelData(ParseObject(R"({"id":1,"name":"m","points":3,"status":1,"uuid":""})")),
                 Poco::NullPointerException);
    // The outer edges array is valid here; its entry 1 is a number where a row is expected, so the
    // row pointer is null.
    EXPECT_THROW(JD::ReadModelData(ParseObject(R"({"id":1,"name":"m","points":[],"status":1,"uuid":"","edges":[1]})")),
                 Poco::NullPointerException);
    // Written out as try and catch because the message is compared too. FAIL covers the case where
    // nothing is thrown, and it returns from the test without reaching the handler.
    try {
        JD::ReadTargetId(ParseObject(R"({"name":"a","id":null})"));
        FAIL() << "no exception";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ(e.message(), "Can not convert empty value.");
    }
}

TEST(JSONDeserialization, ReadsNumbersAndMatrices) {
    EXPECT_DOUBLE_EQ(JD::ReadDouble(Parse(R"({"Framerate":60.5})"), "Framerate"), 60.5);
    // A whole number in the JSON is accepted for a float field.
    EXPECT_FLOAT_EQ(JD::ReadFloat(Parse(R"({"Exposure":12})"), "Exposure"), 12.0f);

    // Each entry has its own value, so a swapped or transposed order would show; 16.5 shows that
    // fractions survive. All are exact in a float, which allows comparison with ==.
    const Kestrix::Matrix4x4f expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5f};
    EXPECT_EQ(JD::ReadMatrix(Parse(R"({"ReferenceMatrix":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16.5]})"),
                             "ReferenceMatrix"),
              expected);
    // A bare array is taken as the matrix itself, and the key plays no part.
    EXPECT_EQ(JD::ReadMatrix(Parse("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16.5]"), "ReferenceMatrix"), expected);

    // A failed conversion leaves the caller's matrix as it was.
    Kestrix::Matrix4x4f kept{};
    kept[0] = 42;
    // Just the last of the 16 entries is bad. Writing entries straight into the result would have
    // set kept[0] to 1 before the failure, so the values must be converted before the caller's
    // matrix is touched.
    EXPECT_ANY_THROW(JD::JsonToObject(Parse(R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,[]])").extract<Poco::JSON::Array::Ptr>(), kept));
    EXPECT_EQ(kept[0], 42);
}

TEST(JSONDeserialization, ReadsTargetIdAndStatusFromTheirWrappers) {
    // The id comes as the text "7" and is converted to a number, so clients may send either form.
    Kestrix::ModelValue id = JD::ReadTargetId(ParseObject(R"({"TargetID":{"name":"tool","id":"7"}})"));
    EXPECT_EQ(id.key, "tool");
    EXPECT_EQ(id.value, 7);
    id = JD::ReadTargetId(ParseObject(R"({"name":"bare","id":3})"));
    EXPECT_EQ(id.key, "bare");
    EXPECT_EQ(id.value, 3);

    struct StatusCase {
        const char* body;
        const char* key;
        int value;
    };
    // With both wrappers present, ModelStatus wins. The status is reduced to a truth value: true
    // and 5 both give 1, false and 0 give 0.
    const StatusCase cases[] = {
        {R"({"ModelStatus":{"name":"m","status":true},"TargetStatus":{"name":"t","status":false}})", "m", 1},
        {R"({"TargetStatus":{"name":"t","status":5}})", "t", 1},
        {R"({"name":"b","status":false})", "b", 0},
        {R"({"name":"b","status":0})", "b", 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.body);
        const Kestrix::ModelValue status = JD::ReadTargetStatus(ParseObject(c.body));
        EXPECT_EQ(status.key, c.key);
        EXPECT_EQ(status.value, c.value);
    }
}

// Without edges, the reader computes the distance between every pair of points: (0,0,0) to (3,4,0)
// is 5, and (3,4,0) to (0,0,2) is the root of 9 + 16 + 4 = 29. The result is symmetric with a zero
// diagonal.
TEST(JSONDeserialization, ModelWithoutEdgesGetsItsDistanceMatrix) {
    const Kestrix::ModelData model = JD::ReadModelData(ParseObject(
        R"({"ModelData":{"id":"4","name":"tri","status":1,"uuid":"u",)"
        R"("points":[{"x":0,"y":0,"z":0,"w":1},{"x":3,"y":4,"z":0,"w":0.5},{"x":0,"y":0,"z":2,"w":1}]}})"));
    EXPECT_EQ(model.name, "tri");
    EXPECT_EQ(model.uuid, "u");
    EXPECT_EQ(model.id, 4);
    EXPECT_EQ(model.status, 1);
    ASSERT_EQ(model.points.size(), 3u);
    // The second point has w 0.5 where the others have 1. If w counted as a coordinate, the first
    // distance would be the root of 25.25 and not 5.
    EXPECT_EQ(model.points[1], (std::array<float, 4>{3, 4, 0, 0.5f}));
    const std::vector<std::vector<float>> expected = {
        {0, 5, 2}, {5, 0, std::sqrt(29.0f)}, {2, std::sqrt(29.0f), 0}};
    EXPECT_EQ(model.edges, expected);

    // An empty edges array is treated like a missing one. The single point then gets a 1 x 1
    // matrix holding its distance to itself.
    const Kestrix::ModelData emptyEdges = JD::ReadModelData(ParseObject(
        R"({"id":1,"name":"p","status":0,"uuid":"","edges":[],"points":[{"x":1,"y":0,"z":0,"w":1}]})"));
    EXPECT_EQ(emptyEdges.edges, (std::vector<std::vector<float>>{{0}}));
}

// Edges that are present are taken over unchanged, even with rows of unequal length and a negative
// distance. Code that uses them can't assume a square matrix with one row per point.
TEST(JSONDeserialization, GivenEdgesAreReadAsTheyAreWithoutValidation) {
    const Kestrix::ModelData model = JD::ReadModelData(ParseObject(
        R"({"id":1,"name":"m","status":0,"uuid":"","edges":[[0,-1],[2,0,7]],)"
        R"("points":[{"x":0,"y":0,"z":0,"w":1},{"x":1,"y":0,"z":0,"w":1}]})"));
    EXPECT_EQ(model.edges, (std::vector<std::vector<float>>{{0, -1}, {2, 0, 7}}));
}

// The matrix grows with the square of the point count: 5000 points take about 130 KB of request
// text but would need 25 million floats, about 100 MB. The reader throws its own exception for
// such a request.
TEST(JSONDeserialization, RefusesToComputeAHugeEdgeMatrix) {
    std::ostringstream body;
    body << R"({"id":1,"name":"big","status":0,"uuid":"","points":[)";
    for (int i = 0; i < 5000; ++i) body << (i ? "," : "") << R"({"x":0,"y":0,"z":0,"w":1})";
    body << "]}";
    EXPECT_THROW(JD::ReadModelData(ParseObject(body.str())), Kestrix::JSONException);
}

}  // namespace
