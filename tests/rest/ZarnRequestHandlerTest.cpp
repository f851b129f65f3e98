/*
 * Starts an HTTP server backed by a scriptable fake tracker and checks the status, body text,
 * headers and tracker calls that come of each request. Most tests hand RunCases a table of Case
 * rows, and every row gets its own server, so state set for one row can't reach the next. A row's
 * setup configures the fake or arms it to throw before the request goes out, and the fake's call
 * log is read once the reply is back. Tests that send several requests to one server, or can't
 * compare a whole body, call Exchange or a raw socket directly. The two survival tests end with an
 * ordinary GetExposure request to show that the server still answers.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include "service/TrackerInterface.h"
#include "service/VLXException.h"
#include "tests/rest/RestTestClient.h"

namespace {

using resttest::Exchange;
using resttest::HttpReply;
using resttest::MessageBody;

// Name and value pairs, listed in the order the reply must carry them. Values are compared
// character by character, so the double space in the Allow value is part of the expectation, and
// tidying it here would fail the header checks.
const char* const kCrossOriginHeaders[][2] = {
    {"Allow", "GET, POST,  OPTIONS"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Expose-Headers", "*"},
    {"Access-Control-Allow-Credentials", "true"},
};

// The six cross-origin headers must appear in this order, after Content-Type when present.
void ExpectCrossOriginHeaders(const HttpReply& reply, bool withContentType) {
    // Copies the names out in reply order, so that an index into names is also an index into
    // reply.headers.
    std::vector<std::string> names;
    for (const auto& header : reply.headers) {
        names.push_back(header.first);
    }
    // This cursor only moves forward, which is what turns the lookup into an order check.
    // Unrelated headers in between are skipped, but a header that comes before its predecessor has
    // already been passed and will not be found.
    std::size_t position = 0;
    if (withContentType) {
        // An ASSERT in a helper returns from the helper alone. The calling test carries on with
        // its next statement, so a failure here doesn't stop the other checks of a row.
        ASSERT_EQ(reply.Header("Content-Type"), std::optional<std::string>("application/json"));
        while (position < names.size() && names[position] != "Content-Type") ++position;
        // Steps past Content-Type. If no name matched that exact spelling, the cursor now lies one
        // beyond the end, and the first ASSERT_LT below reports the failure.
        ++position;
    } else {
        // A reply without a body must not announce a content type.
        EXPECT_FALSE(reply.Header("Content-Type").has_value());
        position = 0;
    }
    // With names {Content-Type, Allow, Date, Access-Control-Allow-Methods}, the cursor starts at
    // 1, matches Allow, moves to 2, skips Date and matches the methods header at 3.
    for (const auto& expected : kCrossOriginHeaders) {
        while (position < names.size() && names[position] != expected[0]) ++position;
        // Must be an ASSERT: the next line indexes reply.headers with position, which would be out
        // of range if the name was not found.
        ASSERT_LT(position, names.size()) << "missing or out of order: " << expected[0];
        EXPECT_EQ(reply.headers[position].second, expected[1]);
        ++position;
    }
}

// The body re-written compactly, so nested replies compare as one line.
std::string Compact(const std::string& json) {
    // parse throws on malformed text. SurvivesBodiesOfEveryWrongType relies on that and uses this
    // function as a validity check as well as a formatter.
    Poco::JSON::Parser parser;
    std::ostringstream out;
    Poco::Dynamic::Var value = parser.parse(json);
    // extract demands the exact held type, so the type is tested first. Whatever is not an object
    // is taken to be an array, and a bare number or string would throw from extract.
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        // An indent of 0 writes everything on one line. Poco's Object keeps its keys sorted unless
        // told otherwise, so expected strings must list keys in byte order, capitals first:
        // Points, TransformationMatrix, id, name, uuid. The key order of the original body is
        // therefore not checked through this function.
        value.extract<Poco::JSON::Object::Ptr>()->stringify(out, 0);
    } else {
        value.extract<Poco::JSON::Array::Ptr>()->stringify(out, 0);
    }
    return out.str();
}

// One table row: the request to send and the reply it must get. Rows are filled by position, so
// reordering the fields changes the meaning of every table below. The last two fields have
// defaults, which lets a row stop after expectedBody.
struct Case {
    // Shown through SCOPED_TRACE when a check fails, since a failure inside RunCases would
    // otherwise not tell which row it belongs to.
    const char* name;
    // Passed on as written, which lets a row try spellings such as "get".
    const char* method;
    // The path with its query and percent escapes still in place, because decoding them is part of
    // what the rows test.
    std::string target;
    // nullopt means no body at all, which differs from a body that is present but empty, as in the
    // Pause row.
    std::optional<std::string> body;
    // Compared exactly, so 400 and 500 are never interchangeable in a row.
    int status;
    std::string expectedBody;  // exact text
    // Runs on the fresh fake before the request is sent. Null leaves the fake in its default
    // state.
    std::function<void(FakeTrackerInterface&)> setup = nullptr;
    // Each entry is looked up in the call log separately. Neither order nor repetition nor
    // additional calls are checked, and an empty list checks nothing.
    std::vector<std::string> expectedCalls = {};
};

// Runs each row to the end even if an earlier one failed, since the checks made here are EXPECTs.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that the server and its fake are destroyed after each row. A
        // shared one would carry thrown-error settings, state and logged calls over to the next
        // row.
        resttest::ServerUnderTest server;
        // Calling an empty std::function throws std::bad_function_call, hence the test.
        if (c.setup) {
            c.setup(*server.fake);
        }
        // The setup has to be finished by now, because the request is handled against whatever
        // state the fake holds at this point.
        const HttpReply reply = Exchange(server.Port(), c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.expectedBody);
        // Error replies are held to the same headers as successful ones, and each must be typed as
        // JSON. OPTIONS replies have no body and so can't be tested through this table.
        ExpectCrossOriginHeaders(reply, true);
        // Read after the reply has arrived, when the calls made to produce it are in the log.
        for (const std::string& call : c.expectedCalls) {
            EXPECT_TRUE(server.fake->WasCalled(call)) << "not called: " << call;
        }
    }
}

// Has the signature of Case::setup, so rows can name it directly as their setup.
void NotInitialized(FakeTrackerInterface& fake) {
    fake.Configure([](FakeTrackerInterface::State& s) { s.initialized = false; });
}

// Builds a setup that makes the named operation throw the given exception class, which must accept
// a function name, a number and a message. Only the message shows up in the expected replies:
// ThrowFrom<Kestrix::OutOfRangeException>("GetExposure", "too big") leads to
// "TrackerException:MSG_OUT_OF_RANGE too big", with no trace of the function name or the 12.
template <typename Exception>
std::function<void(FakeTrackerInterface&)> ThrowFrom(const std::string& operation,
                                                     const std::string& message) {
    // Both strings are captured by value because the returned function is stored in a Case and
    // runs after this call has ended. References to the parameters would dangle by then.
    return [operation, message](FakeTrackerInterface& fake) {
        fake.ThrowOn(operation, [message] { throw Exception("Kestrix::ZarnServer::Op", 12, message); });
    };
}

// The counterpart of ThrowFrom for anything that doesn't take those three constructor arguments,
// such as Poco and standard exceptions or a plain int. The caller supplies the throw statement
// itself, so the static type thrown is exactly the one written in the row.
std::function<void(FakeTrackerInterface&)> ThrowAny(const std::string& operation,
                                                    std::function<void()> thrower) {
    return [operation, thrower](FakeTrackerInterface& fake) { fake.ThrowOn(operation, thrower); };
}

// OPTIONS must succeed even though the tracker is not initialized, whereas GET and POST in that
// state answer 500 in DispatchesByMethodRootSegmentAndName.
TEST(ZarnRequestHandler, OptionsAnswersEveryPathBeforeInitialisation) {
    resttest::ServerUnderTest server;
    NotInitialized(*server.fake);
    // A known endpoint, an unknown path and the bare root must be treated alike, since the path
    // plays no part in an OPTIONS reply.
    for (const char* target : {"/VLXapi/GetExposure", "/anything/else", "/"}) {
        SCOPED_TRACE(target);
        const HttpReply reply = Exchange(server.Port(), "OPTIONS", target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.reason, "OK");
        EXPECT_EQ(reply.body, "");
        // The body is empty, so Content-Type must be absent while the cross-origin headers are
        // still present.
        ExpectCrossOriginHeaders(reply, false);
    }
}

// Pins which requests reach an endpoint and which reply the others get. A path without the exact
// segment VLXapi gives 404, while a path that has it but doesn't name a known endpoint for the
// method gives 400.
TEST(ZarnRequestHandler, DispatchesByMethodRootSegmentAndName) {
    // 0.25 is exactly representable in binary, so the printed value can't be blurred by rounding
    // and the rows test routing alone.
    const auto exposure = [](FakeTrackerInterface& fake) {
        fake.Configure([](FakeTrackerInterface::State& s) { s.exposure = 0.25f; });
    };
    // Expected text follows the indented layout of the replies: a line break after each brace and
    // one space per nesting level.
    const std::string exposureBody = "{\n \"Exposure\": 0.25\n}";
    // Empty segments and a trailing slash are ignored, and the root may even follow the name, but
    // one extra segment makes the request wrong. Escapes are decoded before names are compared:
    // %45 is E, so Get%45xposure matches GetExposure. An escape that is not two hex digits, such
    // as %zz, %g1 or a cut-off %2, is refused with 400 whether it stands in the path or in the
    // query.
    RunCases({
        {"PUT is not allowed", "PUT", "/VLXapi/GetExposure", std::nullopt, 405,
         MessageBody("Method Not Allowed")},
        {"DELETE is not allowed", "DELETE", "/VLXapi/Start", std::nullopt, 405,
         MessageBody("Method Not Allowed")},
        {"lower-case get is not GET", "get", "/VLXapi/GetExposure", std::nullopt, 405,
         MessageBody("Method Not Allowed")},
        {"GET before init", "GET", "/VLXapi/GetExposure", std::nullopt, 500,
         MessageBody("TrackerException: Server not initialized"), NotInitialized},
        {"POST before init", "POST", "/VLXapi/Start", std::nullopt, 500,
         MessageBody("TrackerException: Server not initialized"), NotInitialized},
        {"IsInitialized throws (GET)", "GET", "/VLXapi/GetExposure", std::nullopt, 500,
         MessageBody("TrackerException: Critical error. VLX Server not accessible"),
         ThrowFrom<Kestrix::TrackerException>("IsInitialized", "gone")},
        {"IsInitialized throws (POST)", "POST", "/VLXapi/Start", std::nullopt, 500,
         MessageBody("TrackerException: Critical error. VLX Server not accessible"),
         ThrowAny("IsInitialized", [] { throw 1; })},
        {"no root segment", "GET", "/GetExposure", std::nullopt, 404,
         MessageBody("HTTP_ERROR: Missing root endpoint.")},
        {"no root segment (POST)", "POST", "/Start", std::nullopt, 404,
         MessageBody("HTTP_ERROR: Missing root endpoint.")},
        {"root is case-sensitive", "GET", "/vlxapi/GetExposure", std::nullopt, 404,
         MessageBody("HTTP_ERROR: Missing root endpoint.")},
        {"root alone", "GET", "/VLXapi", std::nullopt, 400, MessageBody("Wrong request")},
        {"unknown name", "GET", "/VLXapi/Nope", std::nullopt, 400, MessageBody("Wrong request")},
        {"name is case-sensitive", "GET", "/VLXapi/getexposure", std::nullopt, 400,
         MessageBody("Wrong request")},
        {"segment before root", "GET", "/x/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("Wrong request")},
        {"segment after name", "GET", "/VLXapi/GetExposure/x", std::nullopt, 400,
         MessageBody("Wrong request")},
        {"GET name under POST", "POST", "/VLXapi/GetExposure", std::string("{}"), 400,
         MessageBody("Wrong request")},
        {"POST name under GET", "GET", "/VLXapi/Start", std::nullopt, 400,
         MessageBody("Wrong request")},
        {"trailing slash", "GET", "/VLXapi/GetExposure/", std::nullopt, 200, exposureBody, exposure},
        {"empty segments", "GET", "//VLXapi//GetExposure", std::nullopt, 200, exposureBody, exposure},
        {"root after name", "GET", "/GetExposure/VLXapi", std::nullopt, 200, exposureBody, exposure},
        {"escaped name", "GET", "/VLXapi/Get%45xposure", std::nullopt, 200, exposureBody, exposure},
        {"query reaches the endpoint", "GET", "/VLXapi/GetExposure?x", std::nullopt, 200,
         exposureBody, exposure},
        {"invalid escape in path", "GET", "/VLXapi/Get%zzExposure", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: Bad URI syntax")},
        {"invalid escape in query", "GET", "/VLXapi/GetTargetStatus?W%g1", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: Bad URI syntax")},
        {"truncated escape (POST)", "POST", "/VLXapi/Start%2", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: Bad URI syntax")},
    });
}

// Checks the translation of exceptions into replies under GET. The endpoint hardly matters here,
// as the exception is thrown by the armed fake and the reply depends on its class.
TEST(ZarnRequestHandler, MapsGetErrorsByClass) {
    // The specific tracker exceptions (range, support, not found) give 400 and their own prefix,
    // while the remaining tracker exceptions give 500. The bad cast row drops the text "inner",
    // and the I/O row shows Poco's class name rather than "disk", because what() on a Poco
    // exception returns the name. The line break in the not-found message is expected as a
    // backslash and n, the way JSON writes it. A bare VLXException gets the same reply as a thrown
    // int.
    RunCases({
        {"bad cast", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("JSON_ERROR: Bad cast exception"),
         ThrowAny("GetExposure", [] { throw Poco::BadCastException("inner"); })},
        {"out of range", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("TrackerException:MSG_OUT_OF_RANGE too big"),
         ThrowFrom<Kestrix::OutOfRangeException>("GetExposure", "too big")},
        {"not supported", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("TrackerException:MSG_NOT_SUPPORTED nope"),
         ThrowFrom<Kestrix::NotSupportedException>("GetExposure", "nope")},
        {"not found", "GET", "/VLXapi/GetTargetStatus?Wand", std::nullopt, 400,
         MessageBody("TrackerException:MSG_MODEL_NOT_FOUND: Model Wand not found\\n"),
         ThrowFrom<Kestrix::NotFoundException>("GetModelStatus", "Model Wand not found\n")},
        {"tracker exception", "GET", "/VLXapi/GetExposure", std::nullopt, 500,
         MessageBody("TrackerException: broken"),
         ThrowFrom<Kestrix::TrackerException>("GetExposure", "broken")},
        {"JSON exception is 500 under GET", "GET", "/VLXapi/GetExposure", std::nullopt, 500,
         MessageBody("TrackerException: bad json"),
         ThrowFrom<Kestrix::JSONException>("GetExposure", "bad json")},
        {"HttpException is a tracker exception", "GET", "/VLXapi/GetExposure", std::nullopt, 500,
         MessageBody("TrackerException: http"),
         ThrowFrom<Kestrix::HttpException>("GetExposure", "http")},
        {"invalid data", "GET", "/VLXapi/GetExposure", std::nullopt, 500,
         MessageBody("TrackerException: data"),
         ThrowFrom<Kestrix::InvalidDataException>("GetExposure", "data")},
        {"Poco HTTP exception", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("HTTP_ERROR: HTTP Exception: lost"),
         ThrowAny("GetExposure", [] { throw Poco::Net::HTTPException("lost"); })},
        {"standard exception", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: boom"),
         ThrowAny("GetExposure", [] { throw std::runtime_error("boom"); })},
        {"other Poco exception reports its name", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: I/O error"),
         ThrowAny("GetExposure", [] { throw Poco::IOException("disk"); })},
        {"bare VLXException", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("UNKNOWN_ERROR: POST request body couldn't be extracted"),
         ThrowAny("GetExposure", [] { throw Kestrix::VLXException("f", 1, "bare"); })},
        {"anything else", "GET", "/VLXapi/GetExposure", std::nullopt, 400,
         MessageBody("UNKNOWN_ERROR: POST request body couldn't be extracted"),
         ThrowAny("GetExposure", [] { throw 42; })},
    });
}

// Checks the same translation under POST, where some classes are answered differently.
// EnableFiltering is used because it needs no body, so the armed exception is the only thing that
// can go wrong.
TEST(ZarnRequestHandler, MapsPostErrorsByClass) {
    // Compared with GET, a bad cast keeps its detail ("inner") and is prefixed "JSON ERROR" with a
    // space, and a JSONException gives 400 instead of 500. The prefixes are compared as text, so
    // "JSON ERROR" and "JSON_ERROR" must not be merged.
    RunCases({
        {"bad cast shows the display text", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("JSON ERROR: Bad cast exception: inner"),
         ThrowAny("EnableFiltering", [] { throw Poco::BadCastException("inner"); })},
        {"Poco HTTP exception", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("HTTP_ERROR: HTTP Exception: lost"),
         ThrowAny("EnableFiltering", [] { throw Poco::Net::HTTPException("lost"); })},
        {"JSON exception is 400 under POST", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("JSON_ERROR: bad json"),
         ThrowFrom<Kestrix::JSONException>("EnableFiltering", "bad json")},
        {"out of range", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("TrackerException:MSG_OUT_OF_RANGE too big"),
         ThrowFrom<Kestrix::OutOfRangeException>("EnableFiltering", "too big")},
        {"not supported", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("TrackerException:MSG_NOT_SUPPORTED nope"),
         ThrowFrom<Kestrix::NotSupportedException>("EnableFiltering", "nope")},
        {"not found", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("TrackerException:MSG_MODEL_NOT_FOUND: missing"),
         ThrowFrom<Kestrix::NotFoundException>("EnableFiltering", "missing")},
        {"tracker exception", "POST", "/VLXapi/EnableFiltering", std::nullopt, 500,
         MessageBody("TrackerException: broken"),
         ThrowFrom<Kestrix::TrackerException>("EnableFiltering", "broken")},
        {"IO exception", "POST", "/VLXapi/EnableFiltering", std::nullopt, 500,
         MessageBody("TrackerException: io"),
         ThrowFrom<Kestrix::IOException>("EnableFiltering", "io")},
        {"standard exception", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: boom"),
         ThrowAny("EnableFiltering", [] { throw std::runtime_error("boom"); })},
        {"anything else", "POST", "/VLXapi/EnableFiltering", std::nullopt, 400,
         MessageBody("UNKNOWN_ERROR: POST request body couldn't be extracted"),
         ThrowAny("EnableFiltering", [] { throw 42; })},
    });
}

// Checks the exact body of the GET endpoints against one prepared tracker state, including number
// formatting, list order and the way the query selects a model.
TEST(ZarnRequestHandler, AnswersGetEndpoints) {
    // An active model with two points, used to show a filled reply.
    Kestrix::ModelData wand;
    wand.name = "Wand";
    wand.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    wand.id = 7;
    wand.status = 1;
    // Each point has four values, but the marker reply lists x, y and z only, so the trailing 1.0
    // must not appear in it.
    wand.points = {{1.0f, 2.0f, 3.0f, 1.0f}, {0.5f, -0.25f, 0.0f, 1.0f}};
    // An inactive model without points, which serves the false status and the empty marker list.
    Kestrix::ModelData bare;
    bare.name = "Bare";
    bare.status = 0;
    bare.id = 3;
    // Holds its own copies of both models, because the function is copied into many rows and run
    // once for each row's server.
    const auto setup = [wand, bare](FakeTrackerInterface& fake) {
        fake.Configure([&](FakeTrackerInterface::State& s) {
            // Widened to double, 0.1f would print as 0.10000000149011612. Expecting 0.1 therefore
            // proves that the value is written in single precision.
            s.exposure = 0.1f;
            s.framerate = 120.0;
            s.measuredFramerate = 59.94;
            s.positionFilter = 0.3;
            s.orientationFilter = 0.75;
            // Whole values lose their fraction in the reply: 8.0f is expected as 8, while 32.5f
            // stays 32.5.
            s.cameraSettings.minExposure = 8.0f;
            s.cameraSettings.maxExposure = 32.5f;
            s.cameraSettings.supportedFramerates = {30.0f, 60.5f};
            s.modelList = {"Wand", "Bare"};
            // The key "name=Wand" leads to the inactive model on purpose. If the handler took only
            // the part after the equals sign, it would find Wand and answer true, so the expected
            // false shows that the whole query is used as the name.
            s.models = {{"Wand", wand}, {"Bare", bare}, {"name=Wand", bare}};
            s.version = "6.0.0.0-abc (x86_64)";
            s.reference = {1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            s.cameraNames = {"cam0", "cam1", "cam2"};
            // Indexes into cameraNames, deliberately unsorted: 2 and 0 must give the addresses of
            // cam2 and then cam0, with cam1 left out.
            s.uncalibratedCameras = {2, 0};
        });
    };
    // The query is decoded before the lookup: %61 is a, so W%61nd asks for Wand. Keys come out
    // sorted, which is why max stands before min. An empty array is expected with a blank line
    // between its brackets. The last row has no setup and so relies on the fake starting without
    // uncalibrated cameras.
    RunCases({
        {"GetExposure as single precision", "GET", "/VLXapi/GetExposure", std::nullopt, 200,
         "{\n \"Exposure\": 0.1\n}", setup, {"GetExposure()"}},
        {"GetExposureRange max before min", "GET", "/VLXapi/GetExposureRange", std::nullopt, 200,
         "{\n \"ExposureRange\": {\n  \"max\": 32.5,\n  \"min\": 8\n }\n}", setup},
        {"GetFramerate", "GET", "/VLXapi/GetFramerate", std::nullopt, 200,
         "{\n \"Framerate\": 120\n}", setup},
        {"GetPositionFilter", "GET", "/VLXapi/GetPositionFilter", std::nullopt, 200,
         "{\n \"PositionFilter\": 0.3\n}", setup},
        {"GetOrientationFilter", "GET", "/VLXapi/GetOrientationFilter", std::nullopt, 200,
         "{\n \"OrientationFilter\": 0.75\n}", setup},
        {"GetTargetStatus active", "GET", "/VLXapi/GetTargetStatus?Wand", std::nullopt, 200,
         "{\n \"TargetStatus\": true\n}", setup, {"GetModelStatus(Wand)"}},
        {"GetTargetStatus inactive", "GET", "/VLXapi/GetTargetStatus?Bare", std::nullopt, 200,
         "{\n \"TargetStatus\": false\n}", setup},
        {"query taken whole", "GET", "/VLXapi/GetTargetStatus?name=Wand", std::nullopt, 200,
         "{\n \"TargetStatus\": false\n}", setup, {"GetModelStatus(name=Wand)"}},
        {"query decoded", "GET", "/VLXapi/SendModelID?W%61nd", std::nullopt, 200,
         "{\n \"id\": 7\n}", setup, {"GetModelID(Wand)"}},
        {"empty query asks for the empty name", "GET", "/VLXapi/GetTargetStatus", std::nullopt, 200,
         "{\n \"TargetStatus\": true\n}", setup, {"GetModelStatus()"}},
        {"GetTargetList in order", "GET", "/VLXapi/GetTargetList", std::nullopt, 200,
         "{\n \"TargetList\": [\n  \"Wand\",\n  \"Bare\"\n ]\n}", setup},
        {"GetSupportedFramerates", "GET", "/VLXapi/GetSupportedFramerates", std::nullopt, 200,
         "{\n \"SupportedFramerates\": [\n  30,\n  60.5\n ]\n}", setup},
        {"GetTargetMarkers without w", "GET", "/VLXapi/GetTargetMarkers?Wand", std::nullopt, 200,
         "{\n \"TargetMarkers\": [\n  {\n   \"x\": 1,\n   \"y\": 2,\n   \"z\": 3\n  },\n"
         "  {\n   \"x\": 0.5,\n   \"y\": -0.25,\n   \"z\": 0\n  }\n ]\n}",
         setup, {"GetModelData(Wand)"}},
        {"GetTargetMarkers of a model without points", "GET", "/VLXapi/GetTargetMarkers?Bare",
         std::nullopt, 200, "{\n \"TargetMarkers\": [\n\n ]\n}", setup},
        {"GetVersionInfo", "GET", "/VLXapi/GetVersionInfo", std::nullopt, 200,
         "{\n \"version\": \"6.0.0.0-abc (x86_64)\"\n}", setup},
        {"GetTargetInfo", "GET", "/VLXapi/GetTargetInfo?Wand", std::nullopt, 200,
         "{\n \"Target\": {\n  \"id\": 7,\n  \"name\": \"Wand\",\n"
         "  \"uuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n }\n}", setup},
        {"SendModelID", "GET", "/VLXapi/SendModelID?Bare", std::nullopt, 200,
         "{\n \"id\": 3\n}", setup},
        {"GetMeasuredFramerate", "GET", "/VLXapi/GetMeasuredFramerate", std::nullopt, 200,
         "{\n \"MeasuredFramerate\": 59.94\n}", setup},
        {"GetUncalibratedCameraUrls in list order", "GET", "/VLXapi/GetUncalibratedCameraUrls",
         std::nullopt, 200,
         "{\n \"UncalibratedCameraUrls\": [\n  \"" + Kestrix::CalibrationDownloadAddress("cam2") +
             "\",\n  \"" + Kestrix::CalibrationDownloadAddress("cam0") + "\"\n ]\n}",
         setup, {"GetCameraName(2)", "GetCameraName(0)"}},
        {"GetUncalibratedCameraUrls all calibrated", "GET", "/VLXapi/GetUncalibratedCameraUrls",
         std::nullopt, 200, "{\n \"UncalibratedCameraUrls\": [\n\n ]\n}"},
    });
}

// Covers the two nested replies. They are compared in Compact form, so content and array order
// count but indentation and key order don't.
TEST(ZarnRequestHandler, AnswersRecordEndpointsAsTheBuildersWriteThem) {
    resttest::ServerUnderTest server;
    Kestrix::TargetPose pose;
    pose.name = "Wand";
    pose.uuid = "u-1";
    pose.id = 4;
    // The values 0.1, 0.2 and 0.3 sit at indexes 3, 7 and 11. The reply must list the sixteen
    // numbers in this same order; a transposed matrix would have them at 12, 13 and 14.
    pose.transformationMatrix = {1, 0, 0, 0.1f, 0, 1, 0, 0.2f, 0, 0, 1, 0.3f, 0, 0, 0, 1};
    Kestrix::DataPoint inPose;
    inPose.id = 2;
    // The fourth value is 9 so that it would stand out if it leaked into the reply, which must
    // hold x, y and z only.
    inPose.position = {0.5f, 0.25f, 1.0f, 9.0f};
    pose.points[2] = inPose;
    // A point that belongs to no pose. It has to appear in the outer Points list, while point 2
    // appears inside its pose.
    Kestrix::DataPoint loose;
    loose.id = 11;
    loose.position = {-1.0f, 0.0f, 2.5f, 1.0f};
    server.fake->Configure([&](FakeTrackerInterface::State& s) {
        s.trackerData.timestamp = 12.5;
        s.trackerData.seqnumber = 31;
        s.trackerData.targetPoses = {pose};
        s.trackerData.points = {loose};
        // Four parallel lists: position i in each describes the same model, so A goes with ua, 1
        // and 5. The reply keeps them as separate arrays, and changing the order of one alone
        // would mismatch the models.
        s.extendedModelList.names = {"A", "B"};
        s.extendedModelList.uuids = {"ua", "ub"};
        s.extendedModelList.statuses = {1, 0};
        s.extendedModelList.ids = {5, 6};
    });
    const HttpReply single = Exchange(server.Port(), "GET", "/VLXapi/GetSingleMeasurement");
    EXPECT_EQ(single.status, 200);
    // Keys are in sorted order because Compact writes them that way, with capitalised names ahead
    // of lower-case ones.
    EXPECT_EQ(Compact(single.body),
              "{\"TrackerData\":{\"Points\":[{\"DataPoint\":{\"id\":11,\"position\":"
              "{\"x\":-1,\"y\":0,\"z\":2.5}}}],\"TargetPoses\":[{\"TargetPose\":{\"Points\":"
              "[{\"DataPoint\":{\"id\":2,\"position\":{\"x\":0.5,\"y\":0.25,\"z\":1}}}],"
              "\"TransformationMatrix\":[1,0,0,0.1,0,1,0,0.2,0,0,1,0.3,0,0,0,1],\"id\":4,"
              "\"name\":\"Wand\",\"uuid\":\"u-1\"}}],\"seqnumber\":31,\"timestamp\":12.5}}");
    const HttpReply extended = Exchange(server.Port(), "GET", "/VLXapi/GetTargetListExtended");
    EXPECT_EQ(extended.status, 200);
    EXPECT_EQ(Compact(extended.body),
              "{\"ExtendedModelList\":{\"id\":[5,6],\"name\":[\"A\",\"B\"],\"status\":[1,0],"
              "\"uuid\":[\"ua\",\"ub\"]}}");
    ExpectCrossOriginHeaders(extended, true);
}

// Runs every listed status through one server, replacing only the status between requests.
TEST(ZarnRequestHandler, SystemCheckTranslatesEveryStatus) {
    // Besides the codes that have a text, the table tries their neighbours: 1 and 26 from the
    // gaps, 36 just past the last code, and negative numbers. Those must give OK, and -28 in
    // particular must not be read as 28. Codes 28 and 35 share one text.
    const std::vector<std::pair<int, const char*>> table = {
        {0, "OK"}, {10, "NOT_INITIALIZED"}, {27, "DISCONNECTED"}, {28, "ERR_GENERAL"},
        {29, "ERR_TIMEOUT"}, {30, "ERR_NOCAMS_FOUND"}, {31, "ERR_NOTENOUGHTCAMS_FOUND"},
        {32, "ERR_INITERROR"}, {33, "ERR_CANNOT_START_CAMS"}, {34, "ERR_CANNOT_SETUP_CAMS"},
        {35, "ERR_GENERAL"}, {1, "OK"}, {26, "OK"}, {36, "OK"}, {-1, "OK"}, {-28, "OK"},
    };
    resttest::ServerUnderTest server;
    for (const auto& [status, text] : table) {
        SCOPED_TRACE(status);
        // The capture is spelled status = status because C++17 doesn't allow a structured binding
        // to be captured by its plain name.
        server.fake->Configure([status = status](FakeTrackerInterface::State& s) { s.status = status; });
        const HttpReply reply = Exchange(server.Port(), "GET", "/VLXapi/SystemCheck");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, std::string("{\n \"StatusMessage\": \"") + text + "\"\n}");
    }
}

// The sixteen numbers of an identity matrix, one per line, with the ones at indexes 0, 5, 10 and
// 15. The GetReference row without a setup expects it too, so it is also the fake's starting
// reference.
const std::string kIdentityReply =
    "{\n \"ReferenceMatrix\": [\n  1,\n  0,\n  0,\n  0,\n  0,\n  1,\n  0,\n  0,\n  0,\n  0,\n"
    "  1,\n  0,\n  0,\n  0,\n  0,\n  1\n ]\n}";

// Writes the expected reference reply from number texts, so the caller decides how each number is
// spelled, for instance "0.5" or "1". Meant for a filled list: with no values the brackets would
// be one line break apart, not two as in the servers' empty arrays.
std::string ReferenceReply(const std::vector<std::string>& values) {
    std::string text = "{\n \"ReferenceMatrix\": [\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each number is followed by a comma except the last, so {"1", "0"} gives a line "1," and
        // then a line "0".
        text += "  " + values[i] + (i + 1 < values.size() ? ",\n" : "\n");
    }
    return text + " ]\n}";
}

// Checks the success reply of the POST endpoints together with the tracker call each must cause,
// arguments included.
TEST(ZarnRequestHandler, AnswersPostEndpoints) {
    // Three sets, so that the image transfer rows can tell a loop over all sets from a call for
    // the first one alone.
    const auto threeCameras = [](FakeTrackerInterface& fake) {
        fake.Configure([](FakeTrackerInterface::State& s) { s.cameraSets.resize(3); });
    };
    // An identity matrix with 0.5 at index 3. It differs from the starting reference, so a reply
    // that merely repeated the old one would not pass.
    const std::string shifted = "[1,0,0,0.5,0,1,0,0,0,0,1,0,0,0,0,1]";
    const std::string shiftedReply =
        ReferenceReply({"1", "0", "0", "0.5", "0", "1", "0", "0", "0", "0", "1", "0", "0", "0", "0", "1"});
    // Endpoints that need no body ignore a malformed one, as Start does with "{". SetFramerate
    // tolerates an extra key. SetTargetStatus takes its fields from ModelStatus, from TargetStatus
    // or from the bare object, and SetTargetId and SetReference also accept both a wrapped and a
    // bare form. The reference endpoints answer with a matrix instead of a message, and the
    // SetRelativeReference row expects GetReference in the log. Closing streams when none are open
    // still succeeds.
    RunCases({
        {"Start without body", "POST", "/VLXapi/Start", std::nullopt, 200,
         MessageBody("Server Started"), nullptr, {"Start(client)"}},
        {"Start ignores a malformed body", "POST", "/VLXapi/Start", std::string("{"), 200,
         MessageBody("Server Started"), nullptr, {"Start(client)"}},
        {"Pause", "POST", "/VLXapi/Pause", std::string(""), 200, MessageBody("Server on Pause"),
         nullptr, {"Pause(client)"}},
        {"DisableImageTransfer for every set", "POST", "/VLXapi/DisableImageTransfer", std::nullopt,
         200, MessageBody("Image transfer disabled successfully"), threeCameras,
         {"GetCameraSets()", "SetImageTransfer(0,0)", "SetImageTransfer(1,0)",
          "SetImageTransfer(2,0)"}},
        {"EnableImageTransfer for every set", "POST", "/VLXapi/EnableImageTransfer", std::nullopt,
         200, MessageBody("Image transfer enabled successfully"), threeCameras,
         {"SetImageTransfer(0,1)", "SetImageTransfer(1,1)", "SetImageTransfer(2,1)"}},
        {"DisableTremorFilter", "POST", "/VLXapi/DisableTremorFilter", std::nullopt, 200,
         MessageBody("Tremor Filter disabled successfully"), nullptr, {"DisableTremorFilter()"}},
        {"EnableTremorFilter", "POST", "/VLXapi/EnableTremorFilter", std::nullopt, 200,
         MessageBody("Tremor Filter enabled successfully"), nullptr, {"EnableTremorFilter()"}},
        {"SetFramerate", "POST", "/VLXapi/SetFramerate", std::string("{\"Framerate\": 60, \"x\": 1}"),
         200, MessageBody("Frame rate set successfully"), nullptr, {"SetFramerate(60)"}},
        {"SetExposure", "POST", "/VLXapi/SetExposure", std::string("{\"Exposure\": 0.004}"), 200,
         MessageBody("Exposure time set successfully"), nullptr, {"SetShutter(0.004)"}},
        {"SetPositionFilter", "POST", "/VLXapi/SetPositionFilter",
         std::string("{\"PositionFilter\": 0.5}"), 200,
         MessageBody("Position Filter set successfully"), nullptr, {"SetPositionFilter(0.5)"}},
        {"SetOrientationFilter", "POST", "/VLXapi/SetOrientationFilter",
         std::string("{\"OrientationFilter\": 0.25}"), 200,
         MessageBody("Orientation Filter set successfully"), nullptr, {"SetOrientationFilter(0.25)"}},
        {"EnableFiltering", "POST", "/VLXapi/EnableFiltering", std::nullopt, 200,
         MessageBody("Filtering Enabled"), nullptr, {"EnableFiltering()"}},
        {"DisableFiltering", "POST", "/VLXapi/DisableFiltering", std::nullopt, 200,
         MessageBody("Filtering Disabled"), nullptr, {"DisableFiltering()"}},
        {"SetTargetStatus with ModelStatus", "POST", "/VLXapi/SetTargetStatus",
         std::string("{\"ModelStatus\": {\"name\": \"Wand\", \"status\": true}}"), 200,
         MessageBody("Model Status correctly set"), nullptr, {"SetModelStatus(Wand=1,signal)"}},
        {"SetTargetStatus with TargetStatus", "POST", "/VLXapi/SetTargetStatus",
         std::string("{\"TargetStatus\": {\"name\": \"Wand\", \"status\": false}}"), 200,
         MessageBody("Model Status correctly set"), nullptr, {"SetModelStatus(Wand=0,signal)"}},
        {"SetTargetStatus bare object", "POST", "/VLXapi/SetTargetStatus",
         std::string("{\"name\": \"Bare\", \"status\": true}"), 200,
         MessageBody("Model Status correctly set"), nullptr, {"SetModelStatus(Bare=1,signal)"}},
        {"CloseImageStream", "POST", "/VLXapi/CloseImageStream", std::nullopt, 200,
         MessageBody("Image streams successfully closed")},
        {"CloseDataStream", "POST", "/VLXapi/CloseDataStream", std::nullopt, 200,
         MessageBody("Data streams successfully closed")},
        {"CloseStreams with no stream open", "POST", "/VLXapi/CloseStreams", std::nullopt, 200,
         MessageBody("Image and Data streams successfully closed")},
        {"SetTargetId wrapped", "POST", "/VLXapi/SetTargetId",
         std::string("{\"TargetID\": {\"name\": \"Wand\", \"id\": 9}}"), 200,
         MessageBody("Target ID correctly set"), nullptr, {"SetModelID(Wand=9,signal)"}},
        {"SetTargetId bare", "POST", "/VLXapi/SetTargetId",
         std::string("{\"name\": \"Wand\", \"id\": 12}"), 200,
         MessageBody("Target ID correctly set"), nullptr, {"SetModelID(Wand=12,signal)"}},
        {"SetRelativeReference", "POST", "/VLXapi/SetRelativeReference",
         "{\"TransformationMatrix\": " + shifted + "}", 200, shiftedReply, nullptr,
         {"SetRelativeReference(1 0 0 0.5 0 1 0 0 0 0 1 0 0 0 0 1)", "GetReference()"}},
        {"SetReference as bare array", "POST", "/VLXapi/SetReference", shifted, 200, shiftedReply,
         nullptr, {"SetReference(1 0 0 0.5 0 1 0 0 0 0 1 0 0 0 0 1)"}},
        {"SetReference wrapped", "POST", "/VLXapi/SetReference",
         "{\"ReferenceMatrix\": " + shifted + "}", 200, shiftedReply},
        {"SetDefaultReference", "POST", "/VLXapi/SetDefaultReference", std::nullopt, 200,
         kIdentityReply,
         [](FakeTrackerInterface& fake) {
             // Disturbs the reference first. The fake starts with the identity, so without this
             // the expected reply would appear even if nothing had been reset.
             fake.Configure([](FakeTrackerInterface::State& s) { s.reference[3] = 7.0f; });
         },
         {"SetDefaultReference()", "GetReference()"}},
        {"GetReference", "GET", "/VLXapi/GetReference", std::nullopt, 200, kIdentityReply},
    });
}

// Checks the message for each way a body can be unusable. Whether the tracker was left alone is
// not checked here but in RejectedBodyReachesNoTrackerOperation.
TEST(ZarnRequestHandler, RejectsBadBodiesWithTheCheckMessages) {
    // A body that can't be parsed is reported like a missing one. Numbers must be JSON numbers:
    // the text "60" is refused although it looks numeric. A matrix needs sixteen numbers, so
    // fifteen fail, and so do fifteen followed by an object. SetTargetId without a body is
    // answered with "Invalid access" under UNHANDLE_ERROR, unlike the other setters here.
    RunCases({
        {"SetFramerate without body", "POST", "/VLXapi/SetFramerate", std::nullopt, 400,
         MessageBody("JSON_ERROR: Missing request body")},
        {"SetFramerate malformed body", "POST", "/VLXapi/SetFramerate", std::string("{"), 400,
         MessageBody("JSON_ERROR: Missing request body")},
        {"SetFramerate number as text", "POST", "/VLXapi/SetFramerate",
         std::string("{\"Framerate\": \"60\"}"), 400, MessageBody("JSON_ERROR: Value 60 is not a number")},
        {"SetFramerate word", "POST", "/VLXapi/SetFramerate",
         std::string("{\"Framerate\": \"fast\"}"), 400,
         MessageBody("JSON_ERROR: Value fast is not a number")},
        {"SetExposure empty object", "POST", "/VLXapi/SetExposure", std::string("{}"), 400,
         MessageBody("JSON_ERROR: Key 'Exposure' not found")},
        {"SetPositionFilter without body", "POST", "/VLXapi/SetPositionFilter", std::nullopt, 400,
         MessageBody("JSON_ERROR: Missing request body")},
        {"SetOrientationFilter wrong key", "POST", "/VLXapi/SetOrientationFilter",
         std::string("{\"PositionFilter\": 1}"), 400,
         MessageBody("JSON_ERROR: Key 'OrientationFilter' not found")},
        {"SetTargetStatus without body", "POST", "/VLXapi/SetTargetStatus", std::nullopt, 400,
         MessageBody("JSON_ERROR: Missing request body")},
        {"SetTargetStatus wrapper not an object", "POST", "/VLXapi/SetTargetStatus",
         std::string("{\"ModelStatus\": 5}"), 400,
         MessageBody("JSON_ERROR: Key 'ModelStatus' is not an object")},
        {"SetTargetStatus lacks status", "POST", "/VLXapi/SetTargetStatus",
         std::string("{\"TargetStatus\": {\"name\": \"Wand\"}}"), 400,
         MessageBody("JSON_ERROR: Key 'status' not found")},
        {"SetTargetId without body", "POST", "/VLXapi/SetTargetId", std::nullopt, 400,
         MessageBody("UNHANDLE_ERROR: Invalid access")},
        {"SetTargetId lacks name", "POST", "/VLXapi/SetTargetId",
         std::string("{\"TargetID\": {\"id\": 1}}"), 400, MessageBody("JSON_ERROR: Key 'name' not found")},
        {"SetTargetId wrapper is a number", "POST", "/VLXapi/SetTargetId",
         std::string("{\"TargetID\": 3}"), 400, MessageBody("JSON_ERROR: Key 'TargetID' is not an object")},
        {"SetRelativeReference 15 numbers", "POST", "/VLXapi/SetRelativeReference",
         std::string("{\"TransformationMatrix\": [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0]}"), 400,
         MessageBody("JSON_ERROR: Invalid matrix.")},
        {"SetRelativeReference element is an object", "POST", "/VLXapi/SetRelativeReference",
         std::string("{\"TransformationMatrix\": [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,{}]}"), 400,
         MessageBody("JSON_ERROR: Invalid matrix.")},
        {"SetReference without body", "POST", "/VLXapi/SetReference", std::nullopt, 400,
         MessageBody("JSON_ERROR: Missing request body")},
    });
}

// The body [60] is valid JSON but an array where these endpoints expect an object, so the failure
// arises in the conversion and not in the checks that produce the JSON_ERROR messages.
TEST(ZarnRequestHandler, WrongBodyTypeIsABadCastWithItsDisplayText) {
    resttest::ServerUnderTest server;
    for (const char* endpoint : {"SetFramerate", "SetTargetStatus", "SetTargetId"}) {
        SCOPED_TRACE(endpoint);
        const HttpReply reply =
            Exchange(server.Port(), "POST", std::string("/VLXapi/") + endpoint, std::string("[60]"));
        EXPECT_EQ(reply.status, 400);
        // rfind with start 0 can match only at the beginning, so a result of 0 means "starts
        // with". The expected text is cut at 60 characters because MessageBody also closes the
        // message, whereas the real reply goes on after "Can not convert" with details that are
        // not pinned here.
        EXPECT_EQ(reply.body.rfind(MessageBody("JSON ERROR: Bad cast exception: Can not convert")
                                       .substr(0, 60), 0), 0u)
            << reply.body;
    }
}

// Sends three kinds of unusable body, namely none, an object without the key and a bare number,
// and then looks through the whole call log.
TEST(ZarnRequestHandler, RejectedBodyReachesNoTrackerOperation) {
    resttest::ServerUnderTest server;
    // Empties the log so that the loop below sees nothing from before the three requests.
    server.fake->ClearCalls();
    EXPECT_EQ(Exchange(server.Port(), "POST", "/VLXapi/SetReference").status, 400);
    EXPECT_EQ(Exchange(server.Port(), "POST", "/VLXapi/SetFramerate", std::string("{}")).status, 400);
    EXPECT_EQ(Exchange(server.Port(), "POST", "/VLXapi/SetRelativeReference", std::string("7")).status, 400);
    for (const std::string& call : server.fake->Calls()) {
        // npos means the call doesn't start with "Set". Other calls may be logged, since the
        // handler can query the tracker before it looks at the body.
        EXPECT_EQ(call.rfind("Set", 0), std::string::npos) << call;
    }
}

// When one camera set fails, the sets after it must not be touched and the error becomes the
// reply.
TEST(ZarnRequestHandler, ImageTransferStopsAtTheFirstError) {
    resttest::ServerUnderTest server;
    server.fake->Configure([](FakeTrackerInterface::State& s) { s.cameraSets.resize(3); });
    // A shared counter, because the lambda is stored as a function object that may be copied.
    // Copies share this one count, whereas a plain captured int would be separate in each.
    auto calls = std::make_shared<int>(0);
    server.fake->ThrowOn("SetImageTransfer", [calls] {
        // The first call, for set 0, raises the count to 1 and passes. The second, for set 1,
        // makes it 2 and throws, so set 2 is never reached.
        if (++*calls == 2) throw Kestrix::NotSupportedException("f", 1, "camera 1");
    });
    const HttpReply reply = Exchange(server.Port(), "POST", "/VLXapi/EnableImageTransfer");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, MessageBody("TrackerException:MSG_NOT_SUPPORTED camera 1"));
    EXPECT_TRUE(server.fake->WasCalled("SetImageTransfer(0,1)"));
    // The row of three sets is what makes this meaningful: with two, there would be no call left
    // to be skipped after the failure.
    EXPECT_FALSE(server.fake->WasCalled("SetImageTransfer(2,1)"));
}

// Plain requests must not depend on a tracker listener, so they have to succeed even when
// registering one fails.
TEST(ZarnRequestHandler, AnswersWhenListenerRegistrationFails) {
    resttest::ServerUnderTest server;
    server.fake->Configure([](FakeTrackerInterface::State& s) { s.exposure = 2.0f; });
    // Stays armed for all three requests below, which cover GET, POST and OPTIONS.
    server.fake->ThrowOn("AddTrackerListener", [] {
        throw Kestrix::NotInitializedException("Kestrix::ZarnServer::AddTrackerListener", 1,
                                               "Server not initialized");
    });
    const HttpReply get = Exchange(server.Port(), "GET", "/VLXapi/GetExposure");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "{\n \"Exposure\": 2\n}");
    EXPECT_EQ(Exchange(server.Port(), "POST", "/VLXapi/Start").status, 200);
    EXPECT_EQ(Exchange(server.Port(), "OPTIONS", "/VLXapi/Start").status, 200);
}

// Checks when a listener is registered: not for plain requests, once for any number of open
// streams, and gone after the last stream closes.
TEST(ZarnRequestHandler, PlainRequestsRegisterNoListenerAndStreamsShareOne) {
    resttest::ServerUnderTest server;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Exchange(server.Port(), "GET", "/VLXapi/GetExposure").status, 200);
    }
    EXPECT_EQ(server.fake->RegistrationCount(), 0);
    // Polls a condition for up to three seconds, since streams open and close on the server's side
    // while the test runs. The condition is evaluated once more at the end, so one that turns true
    // during the last sleep still counts. steady_clock keeps the limit independent of changes to
    // the system time.
    const auto until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    {
        // Lives in its own block: leaving it destroys the clients, and that is what ends the
        // streams for the checks that follow.
        std::vector<std::unique_ptr<resttest::StreamClient>> streams;
        for (const char* target : {"/VLXapi/StartTrackerDataStream", "/VLXapi/StartTrackerDataStream",
                                   "/VLXapi/StartTrainingDataStream"}) {
            streams.push_back(std::make_unique<resttest::StreamClient>(server.Port(), target));
            // Waits for the response head, so each stream has been accepted before the next one is
            // requested.
            ASSERT_TRUE(streams.back()->ReadHead());
        }
        // Must come before the listener checks, which only mean something once all three streams
        // are open at the same time.
        EXPECT_TRUE(until([&] { return server.server->OpenStreamCount() == 3; }));
        // Two data streams and a training stream together must hold one listener, so sharing also
        // works across different stream endpoints.
        EXPECT_EQ(server.fake->ListenerCount(), 1u);
        EXPECT_EQ(server.fake->RegistrationCount(), 1);
    }
    // The last stream to leave takes the registration with it.
    EXPECT_TRUE(until([&] { return server.fake->ListenerCount() == 0; }));
    // Read without polling, so the streams have to be counted out no later than the listener is
    // removed.
    EXPECT_EQ(server.server->OpenStreamCount(), 0);
}

// The same twenty names that AnswersPostEndpoints covers. The list is kept by hand, so a new POST
// endpoint is included in the wrong-body test only once it is added here.
const char* const kPostEndpoints[] = {
    "Start", "Pause", "DisableImageTransfer", "EnableImageTransfer", "DisableTremorFilter",
    "EnableTremorFilter", "SetFramerate", "SetExposure", "SetPositionFilter",
    "SetOrientationFilter", "EnableFiltering", "DisableFiltering", "SetTargetStatus",
    "CloseImageStream", "CloseDataStream", "CloseStreams", "SetTargetId", "SetRelativeReference",
    "SetReference", "SetDefaultReference",
};

// Sends every body in the list to every POST endpoint, 320 requests in all, through a single
// server so that damage done by one request would show in a later one.
TEST(ZarnRequestHandler, SurvivesBodiesOfEveryWrongType) {
    resttest::ServerUnderTest server;
    // Opens 100000 nested arrays and closes none, which strains a parser that recurses once per
    // level.
    const std::string deep(100000, '[');
    // A well-formed object whose value has 3 << 20, that is 3145728, characters. It is kept out of
    // the list and sent once, because of its size.
    const std::string huge = "{\"Framerate\": \"" + std::string(3 << 20, 'x') + "\"}";
    // Mixes wrong top-level types, wrong types under the right keys, bytes that are not UTF-8,
    // cut-off text and 1e999, which exceeds the range of a double (about 1.8e308).
    const std::vector<std::string> bodies = {
        "[1, 2]", "\"text\"", "42", "true", "null", "{\"Framerate\": {}}", "{\"Exposure\": [1]}",
        "{\"TargetID\": []}", "{\"ModelStatus\": {\"name\": 1, \"status\": \"x\"}}",
        "{\"TransformationMatrix\": \"m\"}", "{\"ReferenceMatrix\": {}}", "{\"name\": null, \"id\": {}}",
        "\xff\xfe{", "{\"a\":", deep, "{\"Framerate\": 1e999}",
    };
    for (const char* endpoint : kPostEndpoints) {
        for (const std::string& body : bodies) {
            // Only the first 40 characters go into the trace, otherwise the nested body would
            // flood the output.
            SCOPED_TRACE(std::string(endpoint) + " " + body.substr(0, 40));
            const HttpReply reply =
                Exchange(server.Port(), "POST", std::string("/VLXapi/") + endpoint, body);
            // 200 is allowed because endpoints that need no body ignore what they are sent. A 500
            // would mean that a bad body was reported as a tracker failure.
            EXPECT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << reply.body;
            // Error texts can echo parts of the body, so the reply itself must still parse as a
            // JSON object or array.
            EXPECT_NO_THROW(Compact(reply.body));
        }
    }
    const HttpReply large = Exchange(server.Port(), "POST", "/VLXapi/SetFramerate", huge);
    EXPECT_EQ(large.status, 400);
    // The value is text, yet the expected message is the missing-body one and not "is not a
    // number", so an oversized body is treated as if none had come.
    EXPECT_EQ(large.body, MessageBody("JSON_ERROR: Missing request body"));
    EXPECT_EQ(Exchange(server.Port(), "GET", "/VLXapi/GetExposure").status, 200);
}

// Sends request lines that are too long, oddly escaped or not HTTP at all, and then checks that
// the same server still works.
TEST(ZarnRequestHandler, SurvivesOversizedAndGarbledRequests) {
    resttest::ServerUnderTest server;
    const std::string longPath = "/VLXapi/" + std::string(100000, 'a');
    // The lambda is called on the spot to build the path: 4000 segments of "/%41", 16000
    // characters, each decoding to A. This strains splitting and decoding, where the long path
    // strains a single segment.
    const std::string manySegments = "/VLXapi" + [] {
        std::string path;
        for (int i = 0; i < 4000; ++i) path += "/%41";
        return path;
    }();
    // The short targets are an escape without digits, an escape that decodes to a zero byte in
    // front of a valid name, and a target that doesn't start with a slash.
    for (const std::string& target : {longPath, manySegments, std::string("/VLXapi/%"),
                                      std::string("/VLXapi/%00GetExposure"), std::string("*")}) {
        SCOPED_TRACE(target.substr(0, 40));
        try {
            const HttpReply reply = Exchange(server.Port(), "GET", target);
            // The exact code is left open, because it may depend on how far the request got, but
            // none of these targets may succeed.
            EXPECT_GE(reply.status, 400);
        } catch (const Poco::Exception&) {
            // The library may drop a request line it will not read; that is an answer too.
        }
    }
    // Uses a bare socket, because Exchange sends a proper request and could not produce this text.
    Poco::Net::StreamSocket garbage = resttest::Connect(server.Port());
    resttest::SendAll(garbage, std::string("\x01\x02 not http at all\r\n\r\n"));
    // Closes without reading a reply, so the server also has to cope with a client that has gone
    // away.
    garbage.close();
    EXPECT_EQ(Exchange(server.Port(), "GET", "/VLXapi/GetExposure").status, 200);
}

// A POST that states no body length must be taken as having no body. A server that waited for one
// would hang until the client gave up.
TEST(ZarnRequestHandler, PostWithoutLengthIsAnsweredAtOnce) {
    resttest::ServerUnderTest server;
    Poco::Net::StreamSocket socket = resttest::Connect(server.Port());
    // Three seconds and no microseconds. If no reply comes by then, receiveBytes throws a timeout
    // exception and the test fails instead of blocking.
    socket.setReceiveTimeout(Poco::Timespan(3, 0));
    // Written by hand so that neither Content-Length nor Transfer-Encoding is present. The blank
    // line ends the request.
    resttest::SendAll(socket, "POST /VLXapi/Start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buffer[512];
    const int n = socket.receiveBytes(buffer, sizeof buffer);
    // A count of 0 would mean that the server closed the connection without answering.
    ASSERT_GT(n, 0);
    // "HTTP/1.1 200 OK" is 15 characters long. Only this start is compared, since a single read
    // may return just part of the reply.
    EXPECT_EQ(std::string(buffer, 15), "HTTP/1.1 200 OK");
}

} // namespace
