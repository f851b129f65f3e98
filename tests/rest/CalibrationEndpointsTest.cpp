// The wand calibration endpoints over a real socket, on the test double of the tracker
// interface: what reaches the interface, and the bodies and queries refused before it.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "service/VLXException.h"
#include "tests/rest/RestTestClient.h"

namespace {

using resttest::Exchange;
using resttest::HttpReply;
using resttest::ServerUnderTest;

// Expects a JSON object with a "message" key. Any other body makes Poco throw, so the running test
// fails on the exception instead of comparing a wrong text.
std::string Message(const HttpReply& reply) {
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("message");
}

class CalibrationEndpoints : public ::testing::Test {
protected:
    // The target is appended to the prefix, so it comes without a leading slash. Leaving out the
    // body passes on nullopt, which stays distinct from an empty string.
    HttpReply Post(const std::string& target, const std::optional<std::string>& body = std::nullopt) {
        return Exchange(server.Port(), "POST", "/VLXapi/" + target, body);
    }
    // Whether the interface saw `operation` at all, whatever its arguments.
    bool Reached(const std::string& operation) const {
        // The search is pinned to position 0, so this is a prefix test. The added parenthesis ends
        // the name: "StartCalibration" matches a recorded "StartCalibration(;)" but no longer
        // operation name that merely begins the same way.
        for (const std::string& call : server.fake->Calls())
            if (call.rfind(operation + "(", 0) == 0) return true;
        return false;
    }

    // GoogleTest builds a new fixture for each test, so recorded calls never carry over from one
    // test to another. Within a test, the loops have to clear them.
    ServerUnderTest server;
};

}  // namespace

TEST_F(CalibrationEndpoints, ForwardTheSettingsAndConfirm) {
    struct Case {
        const char* target;
        std::optional<std::string> body;
        const char* call;  // as the fake records it
        const char* message;
    };
    // In the recorded call the wand offsets stand before the semicolon and the L-frame coordinates
    // after it, each with six decimals. No body, a blank body and an empty object must therefore
    // all give "(;)", while three markers of three coordinates give nine numbers behind the
    // semicolon.
    const Case cases[] = {
        {"StartCalibration", std::nullopt, "StartCalibration(;)", "Calibration capture started"},
        {"StartCalibration", std::string(" \r\n"), "StartCalibration(;)", "Calibration capture started"},
        {"StartCalibration", std::string("{}"), "StartCalibration(;)", "Calibration capture started"},
        {"StartCalibration", std::string(R"({"WandMarkers": [0, 0.1, 0.35, 0.5]})"),
         "StartCalibration(0.000000 0.100000 0.350000 0.500000;)", "Calibration capture started"},
        {"StartCalibration", std::string(R"({"LFrameMarkers": [[0, 0, 0.01], [0.6, 0, 0.01], [0, 0.25, 0.01]]})"),
         "StartCalibration(; 0.000000 0.000000 0.010000 0.600000 0.000000 0.010000 0.000000 0.250000 0.010000)",
         "Calibration capture started"},
        {"StopCalibration", std::nullopt, "StopCalibration()", "Calibration capture stopped"},
        {"SolveCalibration", std::nullopt, "SolveCalibration()", "Calibration solve started"},
        {"CancelCalibration", std::nullopt, "CancelCalibration()", "Calibration cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.body ? *c.body : ""));
        // The first three cases expect the same call. Without clearing, the record left by the
        // first would satisfy the check for the next two even if they never reached the interface.
        server.fake->ClearCalls();
        const HttpReply reply = Post(c.target, c.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Message(reply), c.message);
        EXPECT_TRUE(server.fake->WasCalled(c.call));
    }
    // A picture is sent with its length, so the connection may stay open: the test closes it.
    const HttpReply picture =
        Exchange(server.Port(), "GET", "/VLXapi/GetCalibrationCoverage?1", std::nullopt, "Connection: close\r\n");
    EXPECT_EQ(picture.status, 200);
    // Compared as an optional, so that a missing header counts as a mismatch.
    EXPECT_EQ(picture.Header("Content-Type"), std::optional<std::string>("image/png"));
    EXPECT_TRUE(server.fake->WasCalled("GetCalibrationCoverage(1)"));
}

TEST_F(CalibrationEndpoints, RefuseWhatIsNoWandOrLFrameBeforeTheTracker) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    const std::string numbers = "JSON_ERROR: Key 'WandMarkers' must hold a list of numbers";
    // The rows go from the outside in: syntax, the top-level type, the key, the type of its value,
    // then the single elements. The message is compared whole, so a body refused for a different
    // reason than its row names fails too.
    const Case cases[] = {
        {"not JSON", "{", "JSON_ERROR: The request body is not JSON"},
        {"not an object", "[0, 0.15, 0.4]", "JSON_ERROR: The request body must be an object"},
        {"an unknown key", R"({"Wand": [0, 0.15, 0.4]})",
         "JSON_ERROR: Unknown key 'Wand' (expected WandMarkers or LFrameMarkers)"},
        {"offsets as text", R"({"WandMarkers": "0 0.15 0.4"})", numbers},
        {"an offset as text", R"({"WandMarkers": [0, 0.15, "0.4"]})", "JSON_ERROR: Value 0.4 is not a number"},
        // A JSON true converts to 1: the wand would be taken as 0, 0.15 and 1 m.
        {"an offset that is a switch", R"({"WandMarkers": [0, 0.15, true]})", "JSON_ERROR: Value true is not a number"},
        {"an offset that is null", R"({"WandMarkers": [0, null, 0.4]})", "JSON_ERROR: Value null is not a number"},
        {"no offsets", R"({"WandMarkers": []})", "JSON_ERROR: Key 'WandMarkers' holds no offsets"},
        {"a marker that is no point", R"({"LFrameMarkers": [[0, 0, 0], [0.5, 0, 0], [0, 0.3]]})",
         "JSON_ERROR: Each of 'LFrameMarkers' is [x, y, z] in metres"},
        {"a coordinate that is a switch", R"({"LFrameMarkers": [[0, 0, 0], [0.5, 0, 0], [0, true, 0]]})",
         "JSON_ERROR: Value true is not a number"},
        {"markers not in a list", R"({"LFrameMarkers": {"corner": [0, 0, 0]}})",
         "JSON_ERROR: Key 'LFrameMarkers' must hold a list of [x, y, z]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.fake->ClearCalls();
        const HttpReply reply = Post("StartCalibration", c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(Message(reply), c.message);
        // Checked by name alone: a WasCalled with exact arguments would miss a call that got
        // through with other values.
        EXPECT_FALSE(Reached("StartCalibration"));
    }
    // The query must be a bare number: a missing one, text, a sign, a decimal point and a
    // key=value form are all refused. "?99999" consists only of digits and is refused all the
    // same. Only the status and the absence of a call are checked here, not the message.
    for (const char* query : {"", "?", "?x", "?-1", "?1.0", "?99999", "?camera=1"}) {
        SCOPED_TRACE(query);
        server.fake->ClearCalls();
        const HttpReply reply = Exchange(server.Port(), "GET", std::string("/VLXapi/GetCalibrationCoverage") + query);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_FALSE(Reached("GetCalibrationCoverage"));
    }
}
