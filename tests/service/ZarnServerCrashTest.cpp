// The real vlx-rest binary killed with SIGKILL at random moments while clients change models,
// the reference and the settings: every change it acknowledged is there after the restart.

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "tests/support/VlxRestProcess.h"

namespace fs = boost::filesystem;
using vlxtest::VlxRestProcess;
using namespace std::chrono_literals;

namespace {

Poco::JSON::Object::Ptr Json(const std::string& body) {
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

double Number(const VlxRestProcess& server, const std::string& endpoint, const std::string& key) {
    const vlxtest::HttpResult reply = server.Get(endpoint);
    EXPECT_EQ(reply.status, 200) << endpoint << ": " << reply.body;
    return Json(reply.body)->getValue<double>(key);
}

// Every value a client can change here, as numbers keyed by what they are.
using State = std::map<std::string, double>;

// Reads the state back over HTTP under the same keys that RandomChange produces, so an
// acknowledged change can be compared with its entry directly. Model keys carry a prefix, such as
// "id " or "status ", before the model's name.
State Observe(const VlxRestProcess& server, const std::vector<std::string>& models) {
    State state;
    for (const char* key : {"PositionFilter", "OrientationFilter", "Framerate", "Exposure"})
        state[key] = Number(server, std::string("Get") + key, key);
    const Poco::JSON::Array::Ptr reference = Json(server.Get("GetReference").body)->getArray("ReferenceMatrix");
    // Element 3 is the one matrix entry that RandomChange varies, so it stands for the whole
    // reference.
    state["Reference"] = reference->getElement<double>(3);
    const Poco::JSON::Object::Ptr list = Json(server.Get("GetTargetListExtended").body)->getObject("ExtendedModelList");
    for (unsigned i = 0; i < list->getArray("name")->size(); ++i) {
        const std::string name = list->getArray("name")->getElement<std::string>(i);
        state["id " + name] = list->getArray("id")->getElement<int>(i);
        state["status " + name] = list->getArray("status")->getElement<int>(i);
    }
    // A model that has vanished adds a "missing" key, which keeps the loss visible in the state;
    // its "id" and "status" keys are then absent too.
    for (const std::string& name : models)
        if (!state.count("id " + name)) state["missing " + name] = 1;
    return state;
}

// One change a client asks for: the endpoint, its body and the value it sets.
struct Change {
    // Must match a key written by Observe, or the acknowledged value would never be found after
    // the restart.
    std::string key;
    double value;
    std::string endpoint;
    std::string body;
};

// Picks one of seven kinds of change with equal chance. The values stay within small fixed sets or
// ranges, so that the server is expected to accept them and the load consists of real saves.
Change RandomChange(std::mt19937& random, const std::vector<std::string>& models) {
    const std::string& model = models[std::uniform_int_distribution<size_t>(0, models.size() - 1)(random)];
    const int choice = std::uniform_int_distribution<int>(0, 6)(random);
    std::ostringstream body;
    switch (choice) {
    case 0: {
        const int id = std::uniform_int_distribution<int>(1, 100000)(random);
        body << R"({"TargetID": {"name": ")" << model << R"(", "id": )" << id << "}}";
        return {"id " + model, double(id), "SetTargetId", body.str()};
    }
    case 1: {
        const int status = std::uniform_int_distribution<int>(0, 1)(random);
        body << R"({"ModelStatus": {"name": ")" << model << R"(", "status": )" << (status ? "true" : "false") << "}}";
        return {"status " + model, double(status), "SetTargetStatus", body.str()};
    }
    case 2: {
        // Steps of 0.01 from -0.5 to 0.5; a draw of 25 gives 0.25.
        const double x = std::uniform_int_distribution<int>(-50, 50)(random) * 0.01;
        body << R"({"ReferenceMatrix": [1, 0, 0, )" << x << ", 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]}";
        return {"Reference", x, "SetReference", body.str()};
    }
    case 3: {
        const double rates[] = {30, 60, 100, 120};
        const double rate = rates[std::uniform_int_distribution<int>(0, 3)(random)];
        body << R"({"Framerate": )" << rate << "}";
        return {"Framerate", rate, "SetFramerate", body.str()};
    }
    case 4: {
        const double exposure = std::uniform_int_distribution<int>(1, 30)(random) * 0.001;
        body << R"({"Exposure": )" << exposure << "}";
        return {"Exposure", exposure, "SetExposure", body.str()};
    }
    // Choices 5 and 6 share this branch: 5 sets the position filter, 6 the orientation filter,
    // both from 0 to 0.99.
    default: {
        const double filter = std::uniform_int_distribution<int>(0, 99)(random) * 0.01;
        const std::string key = choice == 5 ? "PositionFilter" : "OrientationFilter";
        body << "{\"" << key << "\": " << filter << "}";
        return {key, filter, "Set" + key, body.str()};
    }
    }
}

// The tolerance is absolute up to 1 and relative above it: 1e-5 for a filter of 0.5, 1e-3 for a
// frame rate of 100. It absorbs the rounding of a value that went out as decimal text with six
// significant digits.
bool Same(double a, double b) { return std::fabs(a - b) <= 1e-5 * std::max(1.0, std::fabs(b)); }

std::vector<std::string> TemporaryFiles(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The length test comes first because size() - 4 would wrap around for a shorter name.
        // Subfolders are not searched.
        if (name == "cfgtemp.000" || (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0))
            found.push_back(name);
    }
    return found;
}

}  // namespace

TEST(ZarnServerCrash, AcknowledgedSettingsSurviveAKill) {
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    for (const auto& change : {std::make_pair("SetExposure", R"({"Exposure": 0.005})"),
                               std::make_pair("SetFramerate", R"({"Framerate": 100})"),
                               std::make_pair("SetPositionFilter", R"({"PositionFilter": 0.5})"),
                               std::make_pair("SetOrientationFilter", R"({"OrientationFilter": 0.3})")})
        ASSERT_EQ(server.Post(change.first, change.second).status, 200) << change.first;
    // The process gets no chance to save on exit, so what the restart finds was already stored
    // when the requests were answered.
    server.Kill();
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_NEAR(Number(server, "GetExposure", "Exposure"), 0.005, 1e-6);
    EXPECT_DOUBLE_EQ(Number(server, "GetFramerate", "Framerate"), 100.0);
    EXPECT_DOUBLE_EQ(Number(server, "GetPositionFilter", "PositionFilter"), 0.5);
    EXPECT_DOUBLE_EQ(Number(server, "GetOrientationFilter", "OrientationFilter"), 0.3);
    EXPECT_EQ(server.Stop(), 0);
}

// About twenty kills at random moments under a load of saving requests.
TEST(ZarnServerCrash, EveryAcknowledgedChangeSurvivesKillsAtRandomMoments) {
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    std::vector<std::string> models;
    {
        const Poco::JSON::Array::Ptr names = Json(server.Get("GetTargetList").body)->getArray("TargetList");
        for (unsigned i = 0; i < names->size(); ++i) models.push_back(names->getElement<std::string>(i));
    }
    ASSERT_FALSE(models.empty());
    // The starting values count as acknowledged too, so a setting that no request touched must
    // also survive the kills.
    State acknowledged = Observe(server, models);

    // A fresh seed each run varies the load; the trace prints it on failure. It repeats the random
    // draws, but not the exact moment at which a kill hits a request.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int kKills = 20;
    int changesAcknowledged = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One client, one request at a time: at most one change is in flight at the kill.
        std::mutex lock;  // guards acknowledged, inFlight
        std::optional<Change> inFlight;
        std::atomic<bool> stop{false};
        // The client draws from its own generator because the main thread uses the other one at
        // the same time, and std::mt19937 is not synchronised.
        std::mt19937 clientRandom(random());
        std::thread client([&] {
            while (!stop.load()) {
                const Change change = RandomChange(clientRandom, models);
                {
                    // Recorded before the request goes out, so a kill at any point during it
                    // leaves the change marked as in flight.
                    std::lock_guard<std::mutex> guard(lock);
                    inFlight = change;
                }
                vlxtest::HttpResult reply;
                try {
                    reply = server.Post(change.endpoint, change.body);
                } catch (...) {
                    return;  // the server is gone; the change may or may not have been saved
                }
                // A change that was answered is no longer in flight. With a status other than 200
                // it is dropped without being recorded, so the old value is still expected.
                std::lock_guard<std::mutex> guard(lock);
                if (reply.status == 200) {
                    acknowledged[change.key] = change.value;
                    ++changesAcknowledged;
                }
                inFlight.reset();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
        // The kill comes before the stop flag, so it can land in the middle of a request. Joining
        // the client afterwards is what allows acknowledged and inFlight to be read below without
        // the lock.
        server.Kill();
        stop = true;
        client.join();

        ASSERT_TRUE(server.Start()) << server.Errors();
        // Checked after the restart, so a half-written file left by the kill must be gone by the
        // time the server is up.
        EXPECT_EQ(TemporaryFiles(server.DataFolder()), std::vector<std::string>{});
        const State now = Observe(server, models);
        for (const auto& entry : acknowledged) {
            SCOPED_TRACE(entry.first);
            ASSERT_EQ(now.count(entry.first), 1u);
            const double seen = now.at(entry.first);
            // With 60 acknowledged for the frame rate and 100 in flight, the restart may show 60
            // or 100, but 30 fails.
            const bool pending = inFlight && inFlight->key == entry.first && Same(seen, inFlight->value);
            EXPECT_TRUE(Same(seen, entry.second) || pending)
                << "acknowledged " << entry.second << ", found " << seen;
        }
        // The loop above looks up acknowledged keys and would not notice extra ones; comparing the
        // sizes does.
        EXPECT_EQ(now.size(), acknowledged.size()) << "no model lost or added";
        // Without this, a landed change would be compared with the older value in the next round
        // and fail there.
        acknowledged = now;  // a change in flight at the kill may have landed
    }
    std::cout << changesAcknowledged << " changes acknowledged over " << kKills << " kills\n";
    // Guards against an idle run: 20 kills need at least 21 acknowledged changes, or the survival
    // checks would prove little.
    EXPECT_GT(changesAcknowledged, kKills) << "the load saved something between the kills";
    EXPECT_EQ(server.Stop(), 0);
}
