// The real vlx-rest on the simulated rig, probed over loopback sockets as clients use it:
// run requests, clients that leave or stall, hostile requests.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "tests/rest/RestTestClient.h"
#include "tests/support/VlxRestProcess.h"

using namespace std::chrono_literals;
using vlxtest::HttpResult;
using vlxtest::VlxRestProcess;

namespace {

// Throws on text that is not JSON and on JSON whose top level is not an object, so a call that
// returns has already proved both. The hostile query test leans on this inside ASSERT_NO_THROW.
Poco::JSON::Object::Ptr Json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Takes a new measurement on every call and returns its frame time. EXPECT records a status other
// than 200 but does not stop here, so the parsing below still runs on that reply. A reply without
// TrackerData gives a null object, and using it throws and ends the calling test.
double MeasurementTime(const VlxRestProcess& server)
{
    const HttpResult reply = server.Get("GetSingleMeasurement");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json(reply.body)->getObject("TrackerData")->getValue<double>("timestamp");
}

// True once two measurements taken `apart` from each other differ, before the deadline.
bool TrackingRuns(const VlxRestProcess& server, std::chrono::milliseconds apart, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The deadline is tested only between rounds, so a call can overrun it by one round: two
    // requests plus `apart`. Polling lets tracking take a while to come up after Start.
    while (std::chrono::steady_clock::now() < until) {
        const double first = MeasurementTime(server);
        std::this_thread::sleep_for(apart);
        // Comparing doubles exactly is fine here, because one frame reported twice parses to the
        // same value.
        if (MeasurementTime(server) != first)
            return true;
    }
    return false;
}

// The same frame half a second apart: nothing is tracked any more.
bool TrackingStands(const VlxRestProcess& server)
{
    // Takes one pair and does not poll. Right after a Pause it therefore demands that no newer
    // frame shows up once the reply to Pause has been received.
    const double first = MeasurementTime(server);
    std::this_thread::sleep_for(500ms);
    return MeasurementTime(server) == first;
}

}  // namespace

TEST(ZarnRestServerEndToEnd, PauseOverHttpPausesWhateverNumberOfStartsCameBefore)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    // A single Pause has to undo all the starts of its round. If starts were counted and Pause
    // took back one, the round with 8 would leave 7 in force and the frames would go on changing.
    for (int starts : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(starts) + " starts");
        for (int i = 0; i < starts; ++i)
            ASSERT_EQ(server.Post("Start", "").body.find("Server Started") != std::string::npos, true);
        // Without proof that frames were changing, a tracker that had not started would pass the
        // standstill check below.
        ASSERT_TRUE(TrackingRuns(server, 200ms, 10s));
        const HttpResult paused = server.Post("Pause", "");
        EXPECT_EQ(paused.status, 200);
        EXPECT_NE(paused.body.find("Server on Pause"), std::string::npos) << paused.body;
        EXPECT_TRUE(TrackingStands(server));
    }
    EXPECT_EQ(server.Stop(), 0);
}

namespace {

// Sends raw bytes on a new connection and reads everything up to the server's close.
std::string RawExchange(unsigned short port, const std::string& bytes)
{
    // Ends only when the server closes its side. On a connection kept open after the reply,
    // receiveBytes would wait for more instead of returning 0, so the requests sent through here
    // depend on the server closing after its answer.
    Poco::Net::StreamSocket socket = resttest::Connect(port);
    resttest::SendAll(socket, bytes);
    std::string received;
    char buffer[8192];
    for (;;) {
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// A status of 0 means that what was received is not a complete HTTP/1.x head, which differs from
// every status the tests expect.
struct RawReply {
    int status = 0;
    std::string body;
};

RawReply Parse(const std::string& received)
{
    RawReply reply;
    const std::size_t headEnd = received.find("\r\n\r\n");
    // rfind with position 0 matches at the very start only, so it is a prefix test. An empty
    // string, as after a close without a reply, also ends here with status 0.
    if (received.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos)
        return reply;
    // The status follows the version and one space: in "HTTP/1.1 408 ..." the first 9 characters
    // are "HTTP/1.1 " and the next three are "408". The 4 added below skips the blank line; the
    // body is kept as received, with no transfer coding undone.
    reply.status = std::stoi(received.substr(9, 3));
    reply.body = received.substr(headEnd + 4);
    return reply;
}

// Opens a stream and reads its head; a 429 (all slots taken) is retried until the deadline.
std::unique_ptr<resttest::StreamClient> OpenStream(unsigned short port, const std::string& target,
                                                   std::chrono::milliseconds deadline)
{
    // At least one attempt is made whatever the deadline. The loop does not look at which status
    // came back: a head that cannot be read or any status but 200 leads to another attempt. Each
    // refused stream is destroyed before the next one is opened, so retries do not pile up
    // connections. Returns null once the deadline has passed.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto stream = std::make_unique<resttest::StreamClient>(port, target);
        if (stream->ReadHead() && stream->head.status == 200)
            return stream;
        if (std::chrono::steady_clock::now() > until)
            return nullptr;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

TEST(ZarnRestServerEndToEnd, StreamsOfClientsThatLeftWhilePausedFreeTheirSlots)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    // The tracker idles: a data stream has no frame to write, an image stream no picture.
    struct Case {
        const char* name;
        const char* target;
        // How many streams of this kind are opened at once. The 14 is also what MaxStreams() is
        // expected to return in the server's own test.
        int slots;
    };
    for (const Case& c : {Case{"data streams", "/VLXapi/StartTrackerDataStream", 14},
                          Case{"image streams", "/VLXapi/StartRawImageDataStream", 2}}) {
        SCOPED_TRACE(c.name);
        // The first round fills the slots, and the later ones succeed only if the slots of the
        // round before came free. One slot that stayed taken would leave the last stream of the
        // next round refused.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            std::vector<std::unique_ptr<resttest::StreamClient>> streams;
            for (int i = 0; i < c.slots; ++i) {
                // Slots need not be free at the moment the clients close: each stream may retry
                // for 2000 ms. A null result is still pushed, and the assertion on the next line
                // ends the test before anything uses it.
                streams.push_back(OpenStream(server.Port(), c.target, 2000ms));
                ASSERT_TRUE(streams.back()) << "stream " << i << " refused";
            }
            // With nothing to write to an idle stream, a failed write cannot tell the server that
            // the client has gone. It has to notice the close in another way, within the retry
            // time of the next round.
            for (auto& stream : streams)
                stream->Close();
        }
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ZarnRestServerEndToEnd, ClientsThatSendHalfARequestHoldUpNobodyAndAreClosedAtTheirDeadline)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    // More than the 16 workers and the queue behind them.
    std::vector<Poco::Net::StreamSocket> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(resttest::Connect(server.Port()));
        // The head stops after the Host line without the blank line that ends it, so the server is
        // left waiting for the rest while the socket stays open.
        resttest::SendAll(slow.back(), "GET /VLXapi/GetVersionInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Sent while all 100 unfinished requests are still open, so it is answered only if they do not
    // hold every worker.
    const HttpResult answer = server.Get("SystemCheck");
    EXPECT_EQ(answer.status, 200) << answer.body;

    // Each of them gets 408 and the connection closes, a few seconds after it was opened.
    for (Poco::Net::StreamSocket& socket : slow) {
        // Bounds each single receive. If the server did not close a connection, receiveBytes would
        // throw after 20 seconds and fail the test instead of hanging it. The sockets are read in
        // turn, and replies that arrived earlier wait in their buffers.
        socket.setReceiveTimeout(Poco::Timespan(20, 0));
        std::string received;
        char buffer[1024];
        // Runs until receiveBytes returns 0, so getting past it proves the close, and the status
        // check after it proves the 408.
        for (int n = 0; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(Parse(received).status, 408) << received;
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ZarnRestServerEndToEnd, EveryReplyToAHostileQueryIsValidJson)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    struct Case {
        const char* name;
        std::string query;
        std::string inMessage;  // the model name as the reply shows it
    };
    // U+FFFD, the Unicode replacement character, in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    // Bytes that form no valid character are replaced one for one: %ED%A0%80 gives three
    // replacements and %F4%90%80%80 four. In "%C3(" the lead byte lacks its continuation, so it is
    // replaced while the "(" survives. The name with a NUL is built with its length of 5, since a
    // plain literal would end at "Wa".
    const Case cases[] = {
        {"a byte that starts no character", "%FF", replacement},
        {"a character cut short", "A%C3", "A" + replacement},
        {"a lead byte followed by text", "%C3(", replacement + "("},
        {"an overlong form", "%C0%AF", replacement + replacement},
        {"a surrogate", "%ED%A0%80", replacement + replacement + replacement},
        {"beyond U+10FFFF", "%F4%90%80%80", replacement + replacement + replacement + replacement},
        {"a NUL inside the name", "Wa%00nd", std::string("Wa\0nd", 5)},
        {"control characters", "%01%1F", "\x01\x1F"},
        {"quote and backslash", "%22%5C", "\"\\"},
        {"valid UTF-8 stays", "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const char* endpoint : {"GetTargetStatus", "GetTargetInfo", "GetTargetMarkers", "SendModelID"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(endpoint) + ": " + c.name);
            // The model name is the whole query, without a key in front of it. It is passed
            // already percent-encoded.
            const HttpResult reply = server.Get(std::string(endpoint) + "?" + c.query);
            EXPECT_EQ(reply.status, 400);
            Poco::JSON::Object::Ptr object;
            // This is the check for valid JSON. It has to be an ASSERT, because after a throw the
            // object is still null and the next line uses it.
            ASSERT_NO_THROW(object = Json(reply.body)) << reply.body;
            const std::string message = object->getValue<std::string>("message");
            EXPECT_EQ(message.rfind("TrackerException:MSG_MODEL_NOT_FOUND: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
        }
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ZarnRestServerEndToEnd, BodiesBeyondTheCapOrTooDeepGetTheMissingBodyReply)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    // Becomes 12 arrays around the number 1. Placed inside the object of its case, the number sits
    // 13 levels down.
    std::string deep = "1";
    for (int i = 0; i < 12; ++i)
        deep = "[" + deep + "]";
    std::string manyObjects = "[";
    // Each "{}," adds 3 bytes after the opening bracket, so the loop stops at exactly 1048576
    // bytes. The final "{}]" leaves no trailing comma, which keeps the text valid JSON: it is
    // refused for its size or kind, not for its syntax.
    while (manyObjects.size() < (1u << 20))
        manyObjects += "{},";
    manyObjects += "{}]";
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // The text around the padding takes 28 bytes, so the bodies are 3528 and 5028 bytes long and
    // the cap has to lie between them. Both hold the same valid Framerate, which leaves the length
    // as the only difference.
    const Case cases[] = {
        {"a valid body", R"({"Framerate": 60})", 200},
        {"a valid body with long padding", R"({"Framerate": 60, "pad": ")" + std::string(3500, 'x') + "\"}", 200},
        {"padding beyond the cap", R"({"Framerate": 60, "pad": ")" + std::string(5000, 'x') + "\"}", 400},
        {"nested too deep", R"({"Framerate": 60, "pad": )" + deep + "}", 400},
        {"a megabyte of objects", manyObjects, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult reply = server.Post("SetFramerate", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(Json(reply.body)->getValue<std::string>("message"), "JSON_ERROR: Missing request body");
        }
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ZarnRestServerEndToEnd, OnLoopbackOnlyRequestsForALoopbackHostAreServed)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    const std::string port = std::to_string(server.Port());
    struct Case {
        const char* name;
        std::string hostLine;  // empty: no Host header (HTTP/1.0)
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1 with the port", "Host: 127.0.0.1:" + port, 200},
        {"localhost", "Host: localhost", 200},
        {"localhost in capitals, with a dot", "Host: LOCALHOST.:" + port, 200},
        {"a subdomain of localhost", "Host: app.localhost:" + port, 200},
        {"another 127 address", "Host: 127.42.0.7", 200},
        {"IPv6 loopback", "Host: [::1]:" + port, 200},
        {"a rebound name", "Host: tracker.example.com:" + port, 403},
        {"a name that starts like localhost", "Host: localhost.example.com", 403},
        {"a name that starts like 127", "Host: 127.0.0.1.example.com", 403},
        {"another address", "Host: 192.168.1.20:" + port, 403},
        {"a bad port", "Host: 127.0.0.1:x", 403},
        {"no Host at all", "", 200},
    };
    for (const std::string method : {"GET", "POST", "OPTIONS"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(method + " " + c.name);
            // HTTP/1.1 requires a Host header, so the request without one goes out as HTTP/1.0,
            // where it may be missing.
            const std::string version = c.hostLine.empty() ? "HTTP/1.0" : "HTTP/1.1";
            const std::string target = method == "POST" ? "/VLXapi/DisableFiltering" : "/VLXapi/GetVersionInfo";
            std::string request = method + " " + target + " " + version + "\r\n";
            if (!c.hostLine.empty())
                request += c.hostLine + "\r\n";
            // An explicit length of 0 tells the server that no body follows the POST. The blank
            // line ends the head for all three methods.
            request += method == "POST" ? "Content-Length: 0\r\n\r\n" : "\r\n";
            // The request is written by hand so that the Host line goes out exactly as the case
            // spells it.
            const RawReply reply = Parse(RawExchange(server.Port(), request));
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (c.status == 403) {
                EXPECT_EQ(Json(reply.body)->getValue<std::string>("message").rfind("HTTP_ERROR: Forbidden host.", 0), 0u);
            }
        }
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ZarnRestServerEndToEnd, TheLogTellsWhatHappenedInTheLogsLineFormat)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    const std::string logPath = server.DataFolder() + "/vlxrack.log";
    // The tracking thread writes the state lines: wait for each before the next request.
    const auto logged = [&](const std::string& text, int times = 1) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            const std::string log = VlxRestProcess::ReadFile(logPath);
            int found = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++found;
            if (found >= times)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_EQ(server.Post("Start", "").status, 200);
    ASSERT_TRUE(logged("Tracker state: Tracking (was Paused)")) << VlxRestProcess::ReadFile(logPath);
    ASSERT_EQ(server.Post("Pause", "").status, 200);
    ASSERT_TRUE(logged("Tracker state: Paused (was Tracking)")) << VlxRestProcess::ReadFile(logPath);
    EXPECT_EQ(server.Stop(), 0);

    // Read again after Stop, since the last expected lines are written while the server shuts
    // down.
    const std::string log = VlxRestProcess::ReadFile(logPath);
    // In this order, each on a line of its own after the 15-character time stamp.
    const std::vector<std::string> expected{
        "Init: VLX Server Version ",
        "Listening on http://127.0.0.1:" + std::to_string(server.Port()) + "/VLXapi/",
        "Start: a client asks for tracking (1 in all)",
        "Tracker state: Tracking (was Paused)",
        "Pause: no client asks for tracking any more",
        "Tracker state: Paused (was Tracking)",
        "Stop: a stop signal asks the server to stop",
        "Stop: the server stopped in order",
    };
    // Each search begins where the previous match ended, which enforces the order while allowing
    // other lines in between. The space put in front of the text stands for the one after the time
    // stamp.
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const std::size_t found = log.find(" " + line, at);
        ASSERT_NE(found, std::string::npos) << "missing after byte " << at << ": " << line << "\n" << log;
        at = found + line.size();
    }
    std::istringstream lines(log);
    // Fits a line such as "Mar  7 09:05:00 text": a day below 10 is padded with a space, and
    // seconds may reach 60 for a leap second. The whole line has to match, so an empty line or a
    // stamp without text fails.
    const std::regex format("[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] .+");
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, format)) << line;
}

TEST(ZarnRestServerEndToEnd, TheReadmeTourAndModelExampleWorkOnTheDemoRig)
{
    const std::string readme = VlxRestProcess::ReadFile(std::string(VLX_SOURCE_DIR) + "/README.md");
    const std::size_t tour = readme.find("## A short tour of the HTTP API");
    ASSERT_NE(tour, std::string::npos);
    const std::size_t tourEnd = readme.find("\n## ", tour + 1);

    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    // If the tour is the last section, tourEnd is npos and substr simply takes everything to the
    // end of the file.
    std::istringstream lines(readme.substr(tour, tourEnd - tour));
    int commands = 0;
    // The groups are 1 for -N, 2 for -X POST, 4 for the body inside -d '...', and 5 for the
    // endpoint with its query. The raw string needs its own delimiter because the pattern itself
    // contains a parenthesis followed by a quote.
    const std::regex curl(R"re(^    curl (-N )?(-X POST )?(-d '([^']*)' )?"?http://localhost:7278/VLXapi/([^" ]*)"?.*$)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (line.rfind("    curl ", 0) != 0)
            continue;
        // A curl line written in a form the pattern does not know fails the test instead of being
        // skipped unnoticed.
        ASSERT_TRUE(std::regex_match(line, parts, curl)) << line;
        if (parts[1].matched)
            continue;  // a stream: followed by the client until it leaves
        SCOPED_TRACE(line);
        // Only the endpoint and body come from the README; the request goes to the port of this
        // test's server, not to 7278. Without -d, group 4 is empty and so is the body. The
        // commands share one server in README order, so later ones see the state left by earlier
        // ones.
        const HttpResult reply = parts[2].matched ? server.Post(parts[5].str(), parts[4].str())
                                                  : server.Get(parts[5].str());
        EXPECT_EQ(reply.status, 200) << reply.body;
        ++commands;
    }
    // Guards against a README whose layout changed so that few or no lines were recognised, which
    // would otherwise pass.
    EXPECT_GT(commands, 15);
    EXPECT_EQ(server.Stop(), 0);

    // The model example imports as it stands.
    const std::size_t example = readme.find("```json\n");
    ASSERT_NE(example, std::string::npos);
    // The 8 is the length of the opening fence with its line break, so the search for the closing
    // fence starts at the first byte of the example.
    const std::size_t exampleEnd = readme.find("```", example + 8);
    const std::string modelPath = server.AppDataRoot() + "/wand.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the import reads it.
    std::ofstream(modelPath) << readme.substr(example + 8, exampleEnd - example - 8);
    // The quotes keep paths with spaces whole for the shell. Only standard output is discarded, so
    // error messages still reach the test log.
    const std::string command = std::string(VLX_BIN_DIR) + "/vlx-models --db '" + server.DataFolder() +
                                "/models.db' import '" + modelPath + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
