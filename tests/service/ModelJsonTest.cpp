/*
 * Checks the JSON form of a model in both directions. Bad texts go through Failure, which turns
 * the exception of Parse into one string of location and message, and a model written by Write
 * must come back from Parse unchanged.
 */
#include "service/ModelJson.h"

#include <gtest/gtest.h>

#include "service/VLXException.h"

namespace {

using Kestrix::ModelJson;

// Returns an empty string when parsing succeeds, so a text accepted by mistake shows up as a
// mismatch. Exceptions of other types are not caught and fail the test.
std::string Failure(const std::string& text) {
    try {
        ModelJson::Parse(text);
    } catch (const Kestrix::JSONException& e) {
        return std::string(e.where()) + " " + e.what();
    }
    return "";
}

TEST(ModelJson, LibraryErrorsBecomeOneParseErrorAndChecksKeepTheirMessages) {
    const std::string parseError = "Kestrix::ZarnServer::DeserializeJSONModel(1630) Error parsing the JSON object.\n";
    struct Case {
        const char* name;
        std::string text;
        std::string failure;
    };
    const Case cases[] = {
        {"syntax", R"({"ModelData": {)", parseError},
        {"empty text", "", parseError},
        {"array at the top", "[1, 2]", parseError},
        {"points not an array", R"({"ModelData":{"id":1,"name":"m","points":5,"status":1,"uuid":""}})", parseError},
        {"id of the wrong type", R"({"ModelData":{"id":[],"name":"m","points":[],"status":1,"uuid":""}})", parseError},
        {"null name", R"({"ModelData":{"id":1,"name":null,"points":[],"status":1,"uuid":""}})", parseError},
        {"too deeply nested", std::string(200, '['), parseError},
        {"check failure", R"({"ModelData":{"id":1,"name":"m","points":[],"status":1}})",
         "JSONDeserialization::CheckObjectHasKeys(31) Key 'uuid' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Failure(c.text), c.failure);
    }
}

TEST(ModelJson, WritesWithAnIndentOfFourAndReadsItBack) {
    Kestrix::ModelData model;
    model.name = "wand";
    model.uuid = "u";
    model.id = 2;
    model.status = 1;
    model.points = {{0, 0, 0, 1}, {0.5f, 0, 0, 1}};
    // The matrix is not symmetric, so swapped rows and columns would be noticed, and its values
    // are exact in binary, so they can be compared with ==.
    model.edges = {{0, 0.5f}, {-1, 0}};
    const std::string text = ModelJson::Write(model);
    // The first 20 characters cover the brace, the line break, four spaces and the key up to its
    // own brace.
    EXPECT_EQ(text.substr(0, 20), "{\n    \"ModelData\": {");
    const Kestrix::ModelData back = ModelJson::Parse(text);
    EXPECT_EQ(back.name, model.name);
    EXPECT_EQ(back.uuid, model.uuid);
    EXPECT_EQ(back.id, model.id);
    EXPECT_EQ(back.status, model.status);
    EXPECT_EQ(back.points, model.points);
    EXPECT_EQ(back.edges, model.edges);
}

}  // namespace
