// The model endpoints of the real vlx-rest on the simulated rig's demo models, and a change
// that must survive a restart on the same data folder.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "service/ModelStore.h"
#include "tests/support/VlxRestProcess.h"

using vlxtest::HttpResult;
using vlxtest::VlxRestProcess;

namespace {

// Parsing throws on a body that is not JSON, and extract throws when the top level is not an
// object. Either way the test fails, so callers that want a readable reason check the status
// first.
Poco::JSON::Object::Ptr Json(const HttpResult& reply)
{
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
}

// Keeps the array order, which the callers compare as well. For a missing key getArray gives a
// null pointer, and Poco's shared pointer throws when it is dereferenced, so the test fails
// without crashing.
std::vector<std::string> Strings(const Poco::JSON::Array::Ptr& array)
{
    std::vector<std::string> values;
    for (std::size_t i = 0; i < array->size(); ++i)
        values.push_back(array->getElement<std::string>(static_cast<unsigned>(i)));
    return values;
}

// The same for numbers; used for both the ids and the status list.
std::vector<int> Ints(const Poco::JSON::Array::Ptr& array)
{
    std::vector<int> values;
    for (std::size_t i = 0; i < array->size(); ++i)
        values.push_back(array->getElement<int>(static_cast<unsigned>(i)));
    return values;
}

// In alphabetical order, because the replies are compared as whole lists and an unordered answer
// must fail.
const std::vector<std::string> kDemoNames{"TargetA", "TargetB", "TargetC"};

// Starts a server process for each test and reads the database in its data folder through a
// ModelStore. The expected uuids and ids come from that file, so the tests compare HTTP replies
// with stored data and not with fixed values.
class ModelsHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no request goes to a server that did
        // not start.
        ASSERT_TRUE(server.Start()) << server.Errors();
        // What vlx-simrig stored, read from the database file directly.
        Kestrix::ModelStore store;
        store.Open(server.DataFolder() + "/models.db");
        for (const std::string& name : store.ListNames())
            demo.push_back(Kestrix::ModelStore::ToModelData(*store.Find(name)));
        // Guards the later use of demo[0] to demo[2].
        ASSERT_EQ(demo.size(), 3u);
    }

    VlxRestProcess server;
    std::vector<Kestrix::ModelData> demo;  // in name order
};

TEST_F(ModelsHttp, ListsAndDescribesTheDemoModels)
{
    HttpResult reply = server.Get("GetTargetList");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Strings(Json(reply)->getArray("TargetList")), kDemoNames);

    reply = server.Get("GetTargetListExtended");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Poco::JSON::Object::Ptr extended = Json(reply)->getObject("ExtendedModelList");
    ASSERT_TRUE(extended);
    EXPECT_EQ(Strings(extended->getArray("name")), kDemoNames);
    // The extended list is a set of parallel arrays: entry i of name, uuid, id and status
    // describes the same model. The expected lists are built in the order of demo to match.
    std::vector<std::string> uuids;
    std::vector<int> ids;
    for (const Kestrix::ModelData& m : demo) {
        uuids.push_back(m.uuid);
        ids.push_back(m.id);
        // 32 hex digits and four hyphens.
        EXPECT_EQ(m.uuid.size(), 36u) << m.name;
    }
    EXPECT_EQ(Strings(extended->getArray("uuid")), uuids);
    EXPECT_EQ(Ints(extended->getArray("id")), ids);
    // Status is a number in this list, while GetTargetStatus below answers with a boolean.
    EXPECT_EQ(Ints(extended->getArray("status")), (std::vector<int>{1, 1, 1}));

    for (const Kestrix::ModelData& m : demo) {
        SCOPED_TRACE(m.name);
        reply = server.Get("GetTargetInfo?" + m.name);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Poco::JSON::Object::Ptr target = Json(reply)->getObject("Target");
        ASSERT_TRUE(target);
        EXPECT_EQ(target->getValue<std::string>("name"), m.name);
        EXPECT_EQ(target->getValue<std::string>("uuid"), m.uuid);
        EXPECT_EQ(target->getValue<int>("id"), m.id);
        // Exactly name, uuid and id: an extra field would change the reply that clients see.
        EXPECT_EQ(target->size(), 3u);

        reply = server.Get("GetTargetMarkers?" + m.name);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Poco::JSON::Array::Ptr markers = Json(reply)->getArray("TargetMarkers");
        ASSERT_TRUE(markers);
        // Fatal, because the loop below uses the same index for the reply and for the stored
        // points.
        ASSERT_EQ(markers->size(), m.points.size());
        for (std::size_t i = 0; i < m.points.size(); ++i) {
            const Poco::JSON::Object::Ptr p = markers->getObject(static_cast<unsigned>(i));
            EXPECT_EQ(p->size(), 3u);  // no "w"
            // The coordinate has been through decimal text, so it is compared within a few float
            // steps and not bit for bit.
            EXPECT_FLOAT_EQ(p->getValue<float>("x"), m.points[i][0]);
            EXPECT_FLOAT_EQ(p->getValue<float>("y"), m.points[i][1]);
            EXPECT_FLOAT_EQ(p->getValue<float>("z"), m.points[i][2]);
        }

        reply = server.Get("GetTargetStatus?" + m.name);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_TRUE(Json(reply)->getValue<bool>("TargetStatus"));
        reply = server.Get("SendModelID?" + m.name);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Json(reply)->getValue<int>("id"), m.id);
    }
    // The counts differ from model to model, so a reply with the markers of another model could
    // not pass the size check above.
    EXPECT_EQ(demo[0].points.size(), 4u);
    EXPECT_EQ(demo[1].points.size(), 5u);
    EXPECT_EQ(demo[2].points.size(), 6u);
}

TEST_F(ModelsHttp, UnknownModelsAnswerTheNotFoundReply)
{
    struct Case {
        const char* method;
        const char* endpoint;
        const char* body;
        // The part after the fixed prefix added below, final newline included. A request without a
        // query has an empty name, which leaves two spaces in "Model  could". SetTargetStatus has
        // its own wording, with the name on a tabbed line.
        const char* message;
    };
    const Case cases[] = {
        {"GET", "GetTargetInfo?Nope", nullptr, "Model Nope could not be found.\n"},
        {"GET", "GetTargetMarkers?Nope", nullptr, "Model Nope could not be found.\n"},
        {"GET", "GetTargetStatus?Nope", nullptr, "Model Nope could not be found.\n"},
        {"GET", "SendModelID?Nope", nullptr, "Model Nope could not be found.\n"},
        // The whole query is the name; no key=value splitting.
        {"GET", "GetTargetStatus?name=TargetA", nullptr, "Model name=TargetA could not be found.\n"},
        {"GET", "GetTargetStatus", nullptr, "Model  could not be found.\n"},
        // Names are case-sensitive.
        {"GET", "SendModelID?targeta", nullptr, "Model targeta could not be found.\n"},
        {"POST", "SetTargetStatus", "{\"ModelStatus\": {\"name\": \"Nope\", \"status\": false}}",
         "The following model(s) could not be found:\n\tNope\n"},
        {"POST", "SetTargetId", "{\"TargetID\": {\"name\": \"Nope\", \"id\": 3}}", "Model Nope could not be found.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // A null body selects Get; the rows with a JSON body go through Post.
        const HttpResult reply = c.body ? server.Post(c.endpoint, c.body) : server.Get(c.endpoint);
        // An unknown model is answered with 400, not 404, so clients have to tell it by the
        // message.
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(Json(reply)->getValue<std::string>("message"),
                  std::string("TrackerException:MSG_MODEL_NOT_FOUND: ") + c.message);
    }
    // Nothing changed.
    EXPECT_EQ(Strings(Json(server.Get("GetTargetList"))->getArray("TargetList")), kDemoNames);
}

// Sends changes in the accepted body shapes, checks them on the running server, stops it, reads
// the file directly, then repeats the same checks on a new process.
TEST_F(ModelsHttp, StatusAndIdChangesAreServedAndSurviveARestart)
{
    HttpResult reply = server.Post("SetTargetStatus", "{\"ModelStatus\": {\"name\": \"TargetB\", \"status\": false}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json(reply)->getValue<std::string>("message"), "Model Status correctly set");
    // The other accepted body shapes.
    reply = server.Post("SetTargetStatus", "{\"TargetStatus\": {\"name\": \"TargetC\", \"status\": false}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // TargetC was just switched off, so finding it on later shows that both this shape without a
    // wrapper and the one before it were understood, with the last one winning.
    reply = server.Post("SetTargetStatus", "{\"name\": \"TargetC\", \"status\": true}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    reply = server.Post("SetTargetId", "{\"TargetID\": {\"name\": \"TargetB\", \"id\": 12}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json(reply)->getValue<std::string>("message"), "Target ID correctly set");
    // Negative ids are accepted and must come back with their sign.
    reply = server.Post("SetTargetId", "{\"name\": \"TargetA\", \"id\": -4}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    // Run before and after the restart, so both processes are held to the same answers. An ASSERT
    // in here leaves only the lambda, not the test.
    auto expectChanged = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(Json(server.Get("GetTargetStatus?TargetB"))->getValue<bool>("TargetStatus"));
        EXPECT_TRUE(Json(server.Get("GetTargetStatus?TargetC"))->getValue<bool>("TargetStatus"));
        EXPECT_EQ(Json(server.Get("SendModelID?TargetB"))->getValue<int>("id"), 12);
        EXPECT_EQ(Json(server.Get("SendModelID?TargetA"))->getValue<int>("id"), -4);
        const Poco::JSON::Object::Ptr extended = Json(server.Get("GetTargetListExtended"))->getObject("ExtendedModelList");
        ASSERT_TRUE(extended);
        EXPECT_EQ(Strings(extended->getArray("name")), kDemoNames);
        // Only TargetB ends up off: TargetA was not touched and TargetC was switched back on.
        EXPECT_EQ(Ints(extended->getArray("status")), (std::vector<int>{1, 0, 1}));
        // TargetC was given no id, so its stored one must still be there next to the new -4 and
        // 12.
        EXPECT_EQ(Ints(extended->getArray("id")), (std::vector<int>{-4, 12, demo[2].id}));
        // The uuids do not change with status or id, nor across the restart.
        EXPECT_EQ(Strings(extended->getArray("uuid")),
                  (std::vector<std::string>{demo[0].uuid, demo[1].uuid, demo[2].uuid}));
        const Poco::JSON::Object::Ptr info = Json(server.Get("GetTargetInfo?TargetB"))->getObject("Target");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->getValue<int>("id"), 12);
    };
    expectChanged("running");

    // The process must have ended before the file is opened, so that what is read is its final
    // state. Exit code 0 also rules out a crash on shutdown.
    ASSERT_EQ(server.Stop(), 0) << server.Errors();
    // Saved to the database file before the process ended.
    Kestrix::ModelStore disk;
    disk.Open(server.DataFolder() + "/models.db");
    // Fatal, since the next two lines read through the pointer.
    ASSERT_NE(disk.Find("TargetB"), nullptr);
    EXPECT_FALSE(disk.Find("TargetB")->status);
    EXPECT_EQ(disk.Find("TargetB")->id, 12);

    // The same server object is started again, so the new process has to get the changed values
    // from the saved data.
    ASSERT_TRUE(server.Start()) << server.Errors();
    expectChanged("after the restart");
}

}  // namespace
