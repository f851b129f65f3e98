// The OpenAPI document: it names exactly the endpoints the request handler dispatches, marks
// the extensions, is served at the root, and a real OpenAPI validator accepts it.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "rest/ExtensionEndpoints.h"
#include "rest/OpenApiDocument.h"
#include "rest/ZarnRequestHandler.h"
#include "rest/ZarnRequestHandlerFactory.h"
#include "service/VLXException.h"
#include "tests/rest/RestTestClient.h"

namespace {

namespace fs = boost::filesystem;
using Kestrix::OpenApiDocument;

// Parses the text again on each call, so no test shares a tree with another. Text that is not
// JSON, or whose root is not an object, throws here and fails the calling test.
Poco::JSON::Object::Ptr Document() {
    return Poco::JSON::Parser().parse(OpenApiDocument::Text()).extract<Poco::JSON::Object::Ptr>();
}

// Paths with a server of their own are the web view's, outside the API root: no endpoints.
bool IsWebViewPath(const Poco::JSON::Object::Ptr& paths, const std::string& path) {
    // The path has to be a key of `paths` that holds an object, because the result of getObject is
    // dereferenced unchecked. The callers pass keys they get by iterating over `paths`.
    return paths->getObject(path)->has("servers");
}

// "get Name" / "post Name" for every operation of the document.
std::set<std::string> DocumentOperations(const Poco::JSON::Object::Ptr& document) {
    std::set<std::string> operations;
    const Poco::JSON::Object::Ptr paths = document->getObject("paths");
    for (const auto& path : *paths) {
        if (IsWebViewPath(paths, path.first)) continue;
        // Searching backwards from position 0 can only match at the very start, so 0 means that
        // the path begins with a slash. EXPECT is used because an ASSERT cannot return from a
        // function with a result.
        EXPECT_EQ(path.first.rfind('/', 0), 0u) << path.first;
        // Every key below a path is taken for an HTTP method. A key such as "parameters" at this
        // level would become an operation of its own and be reported as not dispatched.
        for (const auto& method : *paths->getObject(path.first)) {
            operations.insert(method.first + " " + path.first.substr(1));
        }
    }
    return operations;
}

TEST(OpenApiDocument, NamesExactlyTheEndpointsTheHandlerDispatches) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    Kestrix::ZarnRequestHandlerFactory factory(fake, "VLXapi");
    const Kestrix::ZarnRequestHandler handler(factory);
    std::set<std::string> dispatched;
    // The method goes in front of the name so that an endpoint reachable by both GET and POST
    // counts as two entries, in the same spelling DocumentOperations uses.
    for (const std::string& name : handler.GetEndpointNames()) dispatched.insert("get " + name);
    for (const std::string& name : handler.PostEndpointNames()) dispatched.insert("post " + name);

    const Poco::JSON::Object::Ptr document = Document();
    EXPECT_EQ(document->getValue<std::string>("openapi"), "3.1.0");
    const std::set<std::string> documented = DocumentOperations(document);
    // One loop for each direction instead of a comparison of the sets, so that a failure names
    // each endpoint that is on one side only.
    for (const std::string& name : dispatched) EXPECT_TRUE(documented.count(name)) << "not in the document: " << name;
    for (const std::string& name : documented) EXPECT_TRUE(dispatched.count(name)) << "not dispatched: " << name;
    // Two empty sets would pass both loops, so at least 65 operations are demanded as well.
    EXPECT_GE(dispatched.size(), 40u + 25u);
}

TEST(OpenApiDocument, MarksEveryExtensionAndNoStandardEndpoint) {
    const Kestrix::ExtensionEndpoints& extensions = Kestrix::ExtensionEndpoints::Instance();
    std::set<std::string> extension;
    for (const std::string& name : extensions.GetNames()) extension.insert("get " + name);
    for (const std::string& name : extensions.PostNames()) extension.insert("post " + name);

    const Poco::JSON::Object::Ptr paths = Document()->getObject("paths");
    std::size_t standard = 0;
    for (const auto& path : *paths) {
        if (IsWebViewPath(paths, path.first)) {
            // The web view's paths are an extension too, though not in the endpoint tables.
            const Poco::JSON::Object::Ptr operation = paths->getObject(path.first)->getObject("get");
            // Fatal, because the next line dereferences the operation: a web view path without a
            // "get" stops the test here.
            ASSERT_TRUE(operation) << path.first;
            EXPECT_TRUE(operation->has("x-extension") && operation->getValue<bool>("x-extension")) << path.first;
            continue;
        }
        for (const auto& method : *paths->getObject(path.first)) {
            const std::string name = method.first + " " + path.first.substr(1);
            const Poco::JSON::Object::Ptr operation = paths->getObject(path.first)->getObject(method.first);
            // getValue throws on an absent key, so has() is asked first. An absent mark and an
            // explicit false both count as unmarked.
            const bool marked = operation->has("x-extension") && operation->getValue<bool>("x-extension");
            const Poco::JSON::Array::Ptr tags = operation->getArray("tags");
            bool tagged = false;
            // An operation without "tags" gives a null array; the test of `tags` then ends the
            // loop before size() is called, and the operation counts as untagged.
            for (std::size_t i = 0; tags && i < tags->size(); ++i)
                tagged = tagged || tags->getElement<std::string>(static_cast<unsigned>(i)) == "Extensions";
            // The equality works both ways: an extension without the mark fails, and so does a
            // standard endpoint that has it.
            EXPECT_EQ(marked, extension.count(name) == 1) << name;
            EXPECT_EQ(tagged, marked) << name;
            standard += marked ? 0 : 1;
        }
    }
    // Web view paths left the loop by `continue` and are not in this count. The number is exact,
    // so adding or removing a standard endpoint means changing it here.
    EXPECT_EQ(standard, 40u);
}

TEST(OpenApiDocument, FragmentsMergeIntoTheBaseAndMayNotCollide) {
    // /A and schema S are the names the collision cases below define a second time.
    const std::string base = R"({"openapi": "3.1.0", "info": {"title": "t", "version": "1"},
                                 "paths": {"/A": {}}, "components": {"schemas": {"S": {}}}})";
    // The base comes second on purpose: it has to be recognised by its "openapi" key, not by its
    // position.
    const auto merged = OpenApiDocument::Merge(
        {{"b.json", R"({"paths": {"/B": {}}, "components": {"schemas": {"T": {}}, "responses": {"R": {}}}})"},
         {"base.json", base}});
    EXPECT_TRUE(merged->getObject("paths")->has("/A"));
    EXPECT_TRUE(merged->getObject("paths")->has("/B"));
    EXPECT_TRUE(merged->getObject("components")->getObject("schemas")->has("T"));
    // The base has no "responses" at all, so this covers a component section that the merge has to
    // create.
    EXPECT_TRUE(merged->getObject("components")->getObject("responses")->has("R"));

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fragments;
        // The whole expected text, or null where only the beginning of the message is compared.
        const char* message;
    };
    const Case cases[] = {
        {"same path", {{"base.json", base}, {"x.json", R"({"paths": {"/A": {}}})"}}, "OpenAPI fragment x.json: path /A is defined twice"},
        {"same schema", {{"base.json", base}, {"x.json", R"({"components": {"schemas": {"S": {}}}})"}},
         "OpenAPI fragment x.json: component schemas.S is defined twice"},
        {"other key", {{"base.json", base}, {"x.json", R"({"info": {}})"}},
         "OpenAPI fragment x.json: only \"paths\" and \"components\" may be added, not \"info\""},
        {"not JSON", {{"base.json", base}, {"x.json", "{"}}, nullptr},
        {"two bases", {{"base.json", base}, {"x.json", base}}, "OpenAPI fragment x.json: a second base document"},
        {"no base", {{"x.json", R"({"paths": {}})"}}, "OpenAPI fragment (none): no base document holds \"openapi\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            OpenApiDocument::Merge(c.fragments);
            // Reached only when Merge did not throw; without it a case that merges by mistake
            // would pass. An exception of another type is not caught and fails the test.
            ADD_FAILURE() << "merged";
        } catch (const Kestrix::TrackerException& e) {
            if (c.message) EXPECT_STREQ(e.what(), c.message);
            else EXPECT_EQ(std::string(e.what()).rfind("OpenAPI fragment x.json: not a JSON object", 0), 0u) << e.what();
        }
    }
}

TEST(OpenApiDocument, IsServedBelowTheRoot) {
    resttest::ServerUnderTest server;
    const resttest::HttpReply reply = resttest::Exchange(server.Port(), "GET", "/VLXapi/openapi.json");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), std::optional<std::string>("application/json"));
    // The star lets a browser page from any origin read the document.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), std::optional<std::string>("*"));
    EXPECT_EQ(reply.body, OpenApiDocument::Text());
}

// Redocly's CLI (tests/openapi, installed by scripts/install-deps --test) lints the document
// with the rules of tests/openapi/redocly.yaml, examples checked against their schemas.
TEST(OpenApiDocument, PassesTheOpenApiValidator) {
    const std::string folder = std::string(VLX_SOURCE_DIR) + "/tests/openapi";
    const std::string cli = folder + "/node_modules/@redocly/cli/bin/cli.js";
    // Node is only probed once the script is known to exist. If either is absent the test is
    // skipped, not failed.
    if (!fs::exists(cli) || std::system("node --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the validator is not installed: run scripts/install-deps --test";
    const fs::path work = fs::temp_directory_path() / fs::unique_path("vlx-openapi-%%%%-%%%%");
    fs::create_directories(work);
    const std::string documentPath = (work / "openapi.json").string();
    const std::string outputPath = (work / "lint.txt").string();
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the validator reads it.
    std::ofstream(documentPath) << OpenApiDocument::Text();
    // No telemetry and no update check: the test step has only loopback.
    const std::string command = "cd '" + work.string() + "' && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true node '" +
                                cli + "' lint --config '" + folder + "/redocly.yaml' --format=stylish openapi.json > '" +
                                outputPath + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(outputPath);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function.
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The output is already in memory, so the folder can go before the checks and is removed even
    // when they fail.
    fs::remove_all(work);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Your API description is valid"), std::string::npos) << output;
}

}  // namespace
