// A real browser on a page of another origin reads the data stream with EventSource and calls
// a GET and a POST endpoint with fetch: the cross-origin headers must satisfy it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <Poco/URI.h>

#include "tests/rest/RestTestClient.h"

namespace {

using namespace std::chrono_literals;

// A fixed path, not looked up through PATH. The test skips itself when nothing is there.
const char* const kChromium = "/usr/bin/chromium";

// What the page reports back: key -> value, filled by the page server's worker threads.
class Reports {
public:
    // A repeated key overwrites the earlier value. The lock is released before notifying, so the
    // woken waiter does not run straight into it.
    void Put(const std::string& key, const std::string& value) {
        {
            std::lock_guard<std::mutex> guard(lock);
            values[key] = value;
        }
        changed.notify_all();
    }
    // True once every listed key has arrived, false when the deadline passes first. The condition
    // is tested before the first sleep, so reports that came in earlier count. Other keys, such as
    // "open" or "geterror", neither complete nor hinder the wait.
    bool WaitFor(std::initializer_list<const char*> keys, std::chrono::seconds deadline) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, deadline, [&] {
            for (const char* key : keys) {
                if (!values.count(key)) return false;
            }
            return true;
        });
    }
    // Returns a copy, so the caller can read it without the lock.
    std::map<std::string, std::string> Values() {
        std::lock_guard<std::mutex> guard(lock);
        return values;
    }

private:
    std::mutex lock;  // guards values
    std::condition_variable changed;
    std::map<std::string, std::string> values;
};

// Serves the test page at "/" and takes the page's reports at "/report?key=value".
class PageHandler : public Poco::Net::HTTPRequestHandler {
public:
    PageHandler(std::string page, Reports& reports) : page(std::move(page)), reports(reports) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        const Poco::URI uri(request.getURI());
        if (uri.getPath() == "/report") {
            // Poco decodes the percent escapes here, which undoes the page's encodeURIComponent:
            // JSON text arrives as it was before sending.
            for (const auto& [key, value] : uri.getQueryParameters()) {
                reports.Put(key, value);
            }
            response.setContentType("text/plain");
            response.send() << "ok";
            return;
        }
        if (uri.getPath() != "/") {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send();
            return;
        }
        response.setContentType("text/html");
        response.setContentLength(static_cast<std::streamsize>(page.size()));
        response.send() << page;
    }

private:
    std::string page;
    Reports& reports;
};

class PageFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    PageFactory(std::string page, Reports& reports) : page(std::move(page)), reports(reports) {}
    // The server deletes the handler after the request, hence the release of ownership. Each
    // handler copies the page but shares the one Reports, which must outlive the server.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return std::make_unique<PageHandler>(page, reports).release();
    }

private:
    std::string page;
    Reports& reports;
};

// The two ports make the two origins: calls to `api` cross from the page's origin to the REST
// server, while reports go back to the server the page came from and need no cross-origin headers.
std::string PageFor(unsigned short restPort, unsigned short pagePort) {
    const std::string api = "http://127.0.0.1:" + std::to_string(restPort) + "/VLXapi/";
    const std::string back = "http://127.0.0.1:" + std::to_string(pagePort) + "/report?";
    // The JSON content type keeps the POST from being a simple request, so the browser sends an
    // OPTIONS preflight first and posts only if the answer permits it. The stream is closed after
    // its first message, because an EventSource would otherwise go on receiving and reconnect when
    // cut off.
    return R"(<!doctype html><html><body><script>
const api = ")" + api + R"(";
function report(key, value) {
  fetch(")" + back + R"(" + key + "=" + encodeURIComponent(value));
}
const events = new EventSource(api + "StartTrackerDataStream");
events.onopen = () => report("open", "1");
events.onmessage = (e) => { report("sse", e.data); events.close(); };
events.onerror = () => report("sseerror", String(events.readyState));
fetch(api + "GetExposure")
  .then((r) => r.json().then((j) => report("get", r.status + " " + JSON.stringify(j))))
  .catch((e) => report("geterror", String(e)));
fetch(api + "SetFramerate", {method: "POST", headers: {"Content-Type": "application/json"},
                              body: JSON.stringify({Framerate: 90})})
  .then((r) => r.json().then((j) => report("post", r.status + " " + JSON.stringify(j))))
  .catch((e) => report("posterror", String(e)));
</script></body></html>)";
}

TEST(CrossOriginBrowser, EventSourceAndFetchWorkFromAnotherOrigin) {
    if (!Poco::File(kChromium).exists()) {
        GTEST_SKIP() << "chromium is not installed";
    }
    resttest::ServerUnderTest rest;
    rest.fake->Configure([](FakeTrackerInterface::State& s) { s.exposure = 0.5f; });

    Reports reports;
    // Port 0 lets the system pick a free port. The real number must be read back before the page
    // is built, since the page contains it.
    Poco::Net::ServerSocket pageSocket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned short pagePort = pageSocket.address().port();
    Poco::Net::HTTPServer pageServer(new PageFactory(PageFor(rest.Port(), pagePort), reports),
                                     pageSocket, new Poco::Net::HTTPServerParams);
    pageServer.start();

    // The tracking thread's part: a frame every 10 ms until the page has what it needs.
    std::atomic<bool> delivering{true};
    // When the browser will subscribe is not known, so the same frame is sent again and again.
    // 6000 rounds of at least 10 ms cover the 60 s deadline below and still end the thread by
    // itself.
    std::thread frames([&] {
        Kestrix::TrackerData frame;
        // Both values stay the same in every frame, so the expected text holds whichever frame the
        // page sees first. 4.25 is exact in binary and prints without rounding.
        frame.seqnumber = 7;
        frame.timestamp = 4.25;
        for (int i = 0; i < 6000 && delivering.load(); ++i) {
            rest.fake->DeliverFrame(frame);
            std::this_thread::sleep_for(10ms);
        }
    });

    // A new directory for each run, removed when the object is destroyed, which comes after the
    // browser has been waited for.
    Poco::TemporaryFile profile;
    profile.createDirectories();
    Poco::Process::Args args = {
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        // Chromium still looks up its own services (updates, autofill, accounts) through the
        // name service; every name fails at once, without a query.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--user-data-dir=" + profile.path(),
    };
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) {
        args.push_back("--no-sandbox");
    }
    // Addresses, not names, and another port makes another origin: the browser resolves no name.
    args.push_back("http://127.0.0.1:" + std::to_string(pagePort) + "/");
    // With exec the shell is replaced by the program it starts, so the process handle refers to
    // that program and the termination below does not just end a shell.
    std::string command = "exec " + std::string(kChromium);
    // The single quotes keep the spaces and the asterisk in the resolver rule away from the shell.
    // An argument must not contain a single quote itself.
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    command += " >/dev/null 2>&1";
    Poco::ProcessHandle browser = Poco::Process::launch("/bin/sh", {"-c", command});

    const bool complete = reports.WaitFor({"sse", "get", "post"}, 60s);

    // A polite request first, then up to 500 waits of 10 ms, about 5 s, before the kill. The final
    // wait collects the exit status.
    Poco::Process::requestTermination(browser.id());
    for (int i = 0; i < 500 && Poco::Process::isRunning(browser); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (Poco::Process::isRunning(browser)) {
        Poco::Process::kill(browser);
    }
    browser.wait();
    // The thread must be joined before the first ASSERT: a failing ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the whole program.
    delivering = false;
    frames.join();
    pageServer.stopAll(true);

    const auto values = reports.Values();
    // Recorded before the assertions, so a failed run also keeps what the page reported, including
    // its error texts.
    for (const auto& [key, value] : values) {
        RecordProperty(key, value);
    }
    // Has to be fatal: without all three keys, the at() calls below would throw.
    ASSERT_TRUE(complete) << "page reports: " << values.size();
    EXPECT_EQ(values.at("sse"),
              "{\"TrackerData\":{\"Points\":[],\"TargetPoses\":[],\"seqnumber\":7,\"timestamp\":4.25}}");
    // The page parsed the reply and wrote it out again, so spacing in the server's JSON does not
    // matter here, unlike in the stream text above, which is compared as received.
    EXPECT_EQ(values.at("get"), "200 {\"Exposure\":0.5}");
    EXPECT_EQ(values.at("post"), "200 {\"message\":\"Frame rate set successfully\"}");
    EXPECT_TRUE(rest.fake->WasCalled("SetFramerate(90)"));
}

} // namespace
