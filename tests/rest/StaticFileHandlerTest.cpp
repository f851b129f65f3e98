/*
 * Runs a real server on a loopback port over a temporary folder and checks, over HTTP, how it
 * serves files beside its API. The fixture writes the files first, starts the server on them, and
 * tears down in reverse; its tests send requests through Ask or raw sockets and compare status,
 * headers and body. The tables of cases cover path handling and conditional requests, while a
 * separate test keeps slow connections open to see that others still get replies. The last two
 * tests do without the fixture: one uses a server without a web folder, the other calls
 * ContentType directly.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/Exception.h>

#include "rest/StaticFileHandler.h"
#include "rest/ZarnRestServer.h"
#include "tests/rest/RestTestClient.h"
#include "tests/support/FakeTrackerInterface.h"

namespace {

namespace fs = boost::filesystem;
using resttest::HttpReply;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and closed
// before this returns and a request sent next sees the whole file. Binary mode keeps "\n" as one
// byte, which the Content-Length check relies on. An existing file is truncated and an existing
// folder is accepted, so a test can call this again to replace content.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << text;
}

// A web folder (index.html, app/ with a module, a sub-folder, an unknown type, a hidden file
// and a link pointing out) next to a file that must never be served.
class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part of the name keeps test processes that run at the same time out of each
        // other's folders.
        root = fs::temp_directory_path() / fs::unique_path("vlx-web-%%%%-%%%%-%%%%");
        web = root / "web";
        WriteText(web / "index.html", kPage);
        WriteText(web / "app" / "main.js", kModule);
        WriteText(web / "app" / "sub" / "style.css", "body {}");
        WriteText(web / "app" / "data.bin", "raw");
        WriteText(web / "app" / ".hidden.js", "hidden");
        WriteText(root / "secret.js", "secret");
        // The link has a served extension and its target exists, so a refusal of it can't be put
        // down to its type or to a missing file.
        fs::create_symlink(root / "secret.js", web / "app" / "out.js");
        fake = std::make_shared<FakeTrackerInterface>();
        // Port "0" lets the system pick a free port, so requests must take the number from
        // server->Port() once the server is listening.
        server = std::make_unique<Kestrix::ZarnRestServer>("127.0.0.1", "0", "VLXapi", fake,
                                                           web.string());
        server->StartListening();
    }

    void TearDown() override {
        // The server is stopped and destroyed before its folder goes, so no request can meet
        // half-deleted files.
        server->StopListening();
        server.reset();
        fs::remove_all(root);
    }

    // One request on its own connection.
    HttpReply Ask(const std::string& method, const std::string& target,
                  const std::string& headers = "") const {
        // Each line in headers must end with "\r\n", because the text is appended as it is to the
        // request head. std::nullopt sends no body.
        return resttest::Exchange(server->Port(), method, target, std::nullopt,
                                  "Connection: close\r\n" + headers);
    }

    static constexpr const char* kPage = "<!doctype html><title>page</title>";
    static constexpr const char* kModule = "export const answer = 42;\n";
    fs::path root;
    fs::path web;
    std::shared_ptr<FakeTrackerInterface> fake;
    std::unique_ptr<Kestrix::ZarnRestServer> server;
};

// The pointers are borrowed: whatever they point to must outlive the table.
struct PathCase {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* contentType;  // nullptr: not checked
    const char* body;         // nullptr: not checked
};

TEST_F(WebServer, ServesThePageAndItsFilesAndLeavesTheApiAsItWas) {
    // These replies are held in named strings because the table keeps their c_str(); a temporary
    // would leave those pointers dangling.
    const std::string missingRoot = resttest::MessageBody("HTTP_ERROR: Missing root endpoint.");
    const std::string notFound = resttest::MessageBody("File not found");
    const std::string forbidden = resttest::MessageBody("Forbidden path");
    const std::string wrongRequest = resttest::MessageBody("Wrong request");
    const std::string notAllowed = resttest::MessageBody("Method Not Allowed");
    // The 403 rows are refused for the form of the path or where it leads, not because nothing is
    // there: "/app/../secret.js" would name web/secret.js, which doesn't exist, yet 403 is
    // expected rather than 404. The escapes %2e, %2f and %5c stand for a dot, a slash and a
    // backslash, so they must be judged after decoding. Conversely, data.bin exists but gets the
    // same 404 as a missing file. In the OPTIONS row the body "" is compared, while its nullptr
    // content type is skipped.
    const PathCase cases[] = {
        {"the page at the root", "GET", "/", 200, "text/html; charset=utf-8", kPage},
        {"the page with a query", "GET", "/?view=top", 200, "text/html; charset=utf-8", kPage},
        {"a module", "GET", "/app/main.js", 200, "text/javascript; charset=utf-8", kModule},
        {"a file in a sub-folder", "GET", "/app/sub/style.css", 200, "text/css; charset=utf-8", "body {}"},
        {"a doubled slash", "GET", "//app//main.js", 200, "text/javascript; charset=utf-8", kModule},
        {"the app folder: no listing", "GET", "/app/", 404, "application/json", notFound.c_str()},
        {"a sub-folder: no listing", "GET", "/app/sub", 404, "application/json", notFound.c_str()},
        {"a missing file", "GET", "/app/missing.js", 404, "application/json", notFound.c_str()},
        {"a type that is not served", "GET", "/app/data.bin", 404, "application/json", notFound.c_str()},
        {"dot segments", "GET", "/app/../secret.js", 403, "application/json", forbidden.c_str()},
        {"escaped dot segments", "GET", "/app/%2e%2e/secret.js", 403, "application/json", forbidden.c_str()},
        {"an escaped slash", "GET", "/app/..%2fsecret.js", 403, "application/json", forbidden.c_str()},
        {"a backslash", "GET", "/app/..%5csecret.js", 403, "application/json", forbidden.c_str()},
        {"a hidden file", "GET", "/app/.hidden.js", 403, "application/json", forbidden.c_str()},
        {"a link out of the folder", "GET", "/app/out.js", 403, "application/json", forbidden.c_str()},
        {"an API name without root", "GET", "/GetExposure", 404, "application/json", missingRoot.c_str()},
        {"the page's name", "GET", "/index.html", 404, "application/json", missingRoot.c_str()},
        {"an endpoint", "GET", "/VLXapi/GetExposure", 200, "application/json", nullptr},
        {"the root segment below app", "GET", "/app/VLXapi/GetExposure", 400, "application/json",
         wrongRequest.c_str()},
        {"POST on the page", "POST", "/", 404, "application/json", missingRoot.c_str()},
        {"OPTIONS on the page", "OPTIONS", "/", 200, nullptr, ""},
        {"PUT on a file", "PUT", "/app/main.js", 405, "application/json", notAllowed.c_str()},
    };
    for (const PathCase& c : cases) {
        // Adds the case's name to a failure message; the EXPECT checks then let the remaining
        // cases run.
        SCOPED_TRACE(c.name);
        const HttpReply reply = Ask(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.contentType) {
            EXPECT_EQ(reply.Header("Content-Type").value_or(""), c.contentType);
        }
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

TEST_F(WebServer, FilesCarryLengthValidatorsAndNoSniffing) {
    const HttpReply reply = Ask("GET", "/app/main.js");
    ASSERT_EQ(reply.status, 200);
    // The length is counted in bytes: 26 for kModule, its final newline included.
    EXPECT_EQ(reply.Header("Content-Length").value_or(""), std::to_string(std::string(kModule).size()));
    EXPECT_EQ(reply.Header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(reply.Header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_TRUE(reply.Header("Last-Modified").has_value());
    EXPECT_FALSE(reply.Header("ETag").value_or("").empty());

    const HttpReply head = Ask("HEAD", "/app/main.js");
    EXPECT_EQ(head.status, 200);
    // Both sides are optionals, and two absent headers would compare equal; the GET checks above
    // have already ruled that out.
    EXPECT_EQ(head.Header("Content-Length"), reply.Header("Content-Length"));
    EXPECT_EQ(head.Header("ETag"), reply.Header("ETag"));
    EXPECT_EQ(head.body, "");
}

TEST_F(WebServer, AnswersNotModifiedUntilTheFileChanges) {
    const std::string tag = Ask("GET", "/app/main.js").Header("ETag").value_or("");
    // The tag is pasted into the request headers below, so without one the cases would mean
    // nothing and the test stops here.
    ASSERT_FALSE(tag.empty());
    const std::string lastModified = Ask("GET", "/app/main.js").Header("Last-Modified").value_or("");

    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    // The tag goes in with its own quotes, so "W/" can be put straight before it. In the row with
    // both headers, the date alone would give 304, as the row before it shows; the foreign tag
    // turns that into 200. A date that can't be read counts as no condition, so the full file is
    // sent.
    const Case cases[] = {
        {"the same tag", "If-None-Match: " + tag + "\r\n", 304},
        {"the tag in a list", "If-None-Match: \"other\", " + tag + "\r\n", 304},
        {"a weak form of the tag", "If-None-Match: W/" + tag + "\r\n", 304},
        {"another tag", "If-None-Match: \"other\"\r\n", 200},
        {"not modified since", "If-Modified-Since: " + lastModified + "\r\n", 304},
        {"the tag decides over the date", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + lastModified + "\r\n", 200},
        {"a date that does not parse", "If-Modified-Since: yesterday\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = Ask("GET", "/app/main.js", c.headers);
        EXPECT_EQ(reply.status, c.status);
        // A 304 has to repeat the tag too, not just the full reply.
        EXPECT_EQ(reply.Header("ETag").value_or(""), tag);
        if (c.status == 304) {
            EXPECT_EQ(reply.body, "");
        }
    }

    // A new version of the same size within the same second still gets a new tag.
    WriteText(web / "app" / "main.js", "export const answer = 43;\n");
    // Sends the old tag, which gave 304 before the rewrite. Both texts are 26 bytes long, so
    // neither the size nor a time in whole seconds is enough to tell them apart.
    const HttpReply changed = Ask("GET", "/app/main.js", "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "export const answer = 43;\n");
    EXPECT_NE(changed.Header("ETag").value_or(""), tag);
}

// Whether a reply begins on the connection within the deadline.
bool Answered(Poco::Net::StreamSocket& socket, const std::string& begin, int seconds) {
    socket.setReceiveTimeout(Poco::Timespan(seconds, 0));
    std::string received;
    char buffer[4096];
    try {
        // Reads until there are enough bytes to compare, since a reply may arrive in pieces:
        // "HTTP/1.1 200" needs 12. A closed connection or a timeout ends the loop early, and the
        // shorter text then fails the prefix test below.
        while (received.size() < begin.size()) {
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const Poco::TimeoutException&) {
    }
    return received.rfind(begin, 0) == 0;
}

TEST_F(WebServer, ClientsThatFetchedAFileAndThenDawdleHoldUpNobody) {
    // More connections than the server has workers: each fetches a file the way a browser
    // does (keep-alive), then sends its next request one header line a second.
    std::mutex mutex;
    // Shared by two threads: the test adds sockets while drip walks the list. Growing the vector
    // during that walk would invalidate its iterators, so both take the mutex.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> dawdlers;
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (auto& socket : dawdlers) {
                    // Caught for each socket, so one closed connection doesn't keep the others
                    // from getting their line; an exception leaving the thread function would end
                    // the whole process.
                    try {
                        socket->sendBytes("X-Slow: 1\r\n", 11);
                    } catch (const Poco::Exception&) {
                        // closed by the server: nothing more to hold
                    }
                }
            }
            // Waits about a second in steps of 100 ms, so that done is noticed soon. The lock is
            // already released here, leaving the test free to add sockets.
            for (int i = 0; i < 10 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    // The first connection without a reply ends the loop, so a blocked server costs one wait of 8
    // s rather than up to 24 of them.
    bool allServed = true;
    for (int i = 0; i < 24 && allServed; ++i) {
        auto socket = std::make_unique<Poco::Net::StreamSocket>(resttest::Connect(server->Port()));
        resttest::SendAll(*socket, resttest::BuildRequest("GET", "/app/main.js", std::nullopt));
        allServed = Answered(*socket, "HTTP/1.1 200", 8);
        // EXPECT rather than ASSERT: an early return would destroy drip while it is still
        // joinable, which calls std::terminate.
        EXPECT_TRUE(allServed) << "connection " << i << " got no file within 8 s";
        // The blank line that would end the request head is left out, so the server still has a
        // request to wait for. This is sent before the socket joins the list; otherwise a slow
        // header line could land ahead of the request line.
        resttest::SendAll(*socket, "GET /VLXapi/GetVersionInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        const std::lock_guard<std::mutex> lock(mutex);
        dawdlers.push_back(std::move(socket));
    }
    // Another client is served while they go on.
    Poco::Net::StreamSocket probe = resttest::Connect(server->Port());
    resttest::SendAll(probe, resttest::BuildRequest("GET", "/VLXapi/GetExposure", std::nullopt));
    EXPECT_TRUE(Answered(probe, "HTTP/1.1 200", 8)) << "no reply within 8 s while the dawdlers wait";
    // drip uses the mutex, the list and the flag by reference, so it must be joined before they go
    // out of scope.
    done = true;
    drip.join();
}

// The reply is the same one that POST on "/" gets when a web folder is set.
TEST(StaticFileHandler, WithoutAWebFolderTheRootKeepsTheApiReply) {
    resttest::ServerUnderTest server;
    const HttpReply reply = resttest::Exchange(server.Port(), "GET", "/");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, resttest::MessageBody("HTTP_ERROR: Missing root endpoint."));
}

TEST(StaticFileHandler, KnowsTheTypesThePageIsMadeOf) {
    // The extension is matched without regard to case. The names further down, with no extension
    // or with one that isn't known, give an empty type.
    EXPECT_EQ(Kestrix::StaticFileHandler::ContentType("a.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(Kestrix::StaticFileHandler::ContentType("icon.svg"), "image/svg+xml");
    EXPECT_EQ(Kestrix::StaticFileHandler::ContentType("README"), "");
    EXPECT_EQ(Kestrix::StaticFileHandler::ContentType("core"), "");
    EXPECT_EQ(Kestrix::StaticFileHandler::ContentType("run.sh"), "");
}

} // namespace
