// Runs the real vlx-models binary on database files in a temporary folder.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "service/ModelDatabase.h"
#include "service/ModelStore.h"
#include "shell/DataFolderLock.h"

namespace {

using namespace Kestrix;

// Drives the vlx-models program through the shell and judges it by its exit code, its two output
// streams and the database it leaves behind. A test usually has MakeDatabase write a starting
// database, calls Run for a command, and reads the file back with Stored, or byte for byte with
// ReadFile. Run returns what it saw in this struct, whose exit code is -1 when there was no normal
// exit. The database, the input files and the captured streams share one temporary folder, made in
// SetUp and deleted in TearDown.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// GoogleTest builds a new fixture object for each test, so folder and dbPath start afresh and one
// test's database does not show up in another's.
class VlxModelsTest : public ::testing::Test {
protected:
    // The % signs in the pattern become random hex digits, so test processes running at the same
    // time get different folders. The database is only named here: a test that skips MakeDatabase
    // starts without the file, which the usage test relies on.
    void SetUp() override {
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-tool-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
        dbPath = Path("models.db");
    }
    void TearDown() override { boost::filesystem::remove_all(folder); }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    // Wraps the text in single quotes, inside which the shell leaves spaces, $ and * alone. A
    // single quote cannot stand inside such a string, so each one closes it, adds an escaped quote
    // and opens it again: it's becomes 'it'\''s'.
    static std::string Quote(const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

    // A file that cannot be opened yields an empty string and no error. Binary mode keeps the
    // bytes as they are, which the comparisons for an unchanged database need.
    std::string ReadFile(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // The stream closes on return, so the text is in the file before a later Run starts the
    // program.
    void WriteFile(const std::string& path, const std::string& text) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Builds one shell line from the quoted program path and arguments and sends both streams into
    // files in the test folder. The next call overwrites those files, so their texts are copied
    // into the Result.
    Result Run(const std::vector<std::string>& args) const {
        std::string command = Quote(VLX_BIN_DIR "/vlx-models");
        for (const std::string& arg : args) command += " " + Quote(arg);
        command += " >" + Quote(Path("stdout")) + " 2>" + Quote(Path("stderr"));
        const int status = std::system(command.c_str());
        Result result;
        // std::system returns a wait status, not the exit code: on Linux an exit with 2 comes back
        // as 512, so it must be decoded before a test compares it.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFile(Path("stdout"));
        result.err = ReadFile(Path("stderr"));
        return result;
    }

    // Two models, "b" active with id 7 and "a" inactive, written by the store itself.
    void MakeDatabase() const {
        // The store is local to this helper, so it is gone before the program opens the same file.
        ModelStore store;
        store.Open(dbPath);
        // b goes in before a, so a listing in the order of insertion would fail the name order
        // test.
        for (const char* name : {"b", "a"}) {
            ModelData data;
            data.name = name;
            data.id = name[0] == 'b' ? 7 : 1;
            data.status = name[0] == 'b' ? 1 : 0;
            data.points = {{0, 0, 0, 1}, {0.1f, 0, 0, 1}};
            // A 2 by 2 table of distances: the points lie 0.1 apart on the x axis, and the zeros
            // are each point's distance to itself.
            data.edges = {{0, 0.1f}, {0.1f, 0}};
            // A failed ASSERT returns from this helper, not from the test that called it.
            ASSERT_TRUE(store.Add(ModelStore::FromModelData(data)));
        }
    }

    // Reads the file anew on each call, so it shows what the program left on disk and not a copy
    // from before the run.
    ModelMap Stored() const {
        ModelMap models;
        ModelDatabase::Load(dbPath, models);
        return models;
    }

    boost::filesystem::path folder;
    std::string dbPath;
};

TEST_F(VlxModelsTest, ListsModelsInNameOrder) {
    MakeDatabase();
    const ModelMap models = Stored();
    const Result r = Run({"--db", dbPath, "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The fields are name, uuid, id, status and number of points, split by tabs: a has id 1,
    // status 0 and two points. The uuids are taken from the database because the test data sets
    // none.
    EXPECT_EQ(r.out, "a\t" + models.at("a").uuid + "\t1\t0\t2\n" + "b\t" + models.at("b").uuid + "\t7\t1\t2\n");
}

TEST_F(VlxModelsTest, ExportThenImportRoundTripsTheModel) {
    MakeDatabase();
    const Result exported = Run({"--db", dbPath, "export", "b"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_NE(exported.out.find("\n    \"ModelData\": {"), std::string::npos) << "indent of 4: " << exported.out;
    WriteFile(Path("b.json"), exported.out);

    // This file does not exist yet, so the import also has to create the database.
    const std::string otherDb = Path("other.db");
    const Result imported = Run({"--db", otherDb, "import", Path("b.json")});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ModelMap models;
    ASSERT_TRUE(ModelDatabase::Load(otherDb, models));
    ASSERT_EQ(models.count("b"), 1u);
    const ModelMap originals = Stored();
    const StoredModel& original = originals.at("b");
    const StoredModel& copy = models.at("b");
    EXPECT_EQ(copy.points, original.points);
    EXPECT_EQ(copy.edgeMatrix.flat, original.edgeMatrix.flat);
    EXPECT_EQ(copy.id, 7);
    EXPECT_TRUE(copy.status);
    EXPECT_NE(copy.uuid, original.uuid);  // an added model gets a fresh uuid
    EXPECT_NE(imported.out.find(copy.uuid), std::string::npos);

    const Result shown = Run({"--db", otherDb, "show", "b"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.out.find("uuid: " + copy.uuid + "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("status: active\n"), std::string::npos) << shown.out;
}

TEST_F(VlxModelsTest, RemoveDeletesOnlyThatModel) {
    MakeDatabase();
    const Result r = Run({"--db", dbPath, "remove", "a"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const ModelMap models = Stored();
    EXPECT_EQ(models.size(), 1u);
    EXPECT_EQ(models.count("b"), 1u);
}

TEST_F(VlxModelsTest, FailuresExplainThemselvesAndChangeNothing) {
    MakeDatabase();
    const std::string before = ReadFile(dbPath);
    // Ends right after an opening brace, so the parsing itself fails; the next file parses but
    // lacks the uuid key.
    WriteFile(Path("syntax.json"), "{\"ModelData\": {");
    WriteFile(Path("nouuid.json"), R"({"ModelData":{"id":1,"name":"n","points":[],"status":1}})");
    // Two points but a single row of edges: the JSON is complete, so the failure has to come from
    // the check of the model.
    WriteFile(Path("invalid.json"),
              R"({"ModelData":{"id":1,"name":"n","status":1,"uuid":"","edges":[[0]],)"
              R"("points":[{"x":0,"y":0,"z":0,"w":1},{"x":1,"y":0,"z":0,"w":1}]}})");
    // Has no ModelData wrapper, and the expected error is the clash with the stored a, so this
    // bare form has to get through the reading first.
    WriteFile(Path("duplicate.json"), R"({"id":1,"name":"a","points":[],"status":1,"uuid":""})");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {"unknown model", {"--db", dbPath, "show", "zzz"}, 1, "vlx-models: no model named 'zzz' in " + dbPath + "\n"},
        {"export unknown", {"--db", dbPath, "export", "zzz"}, 1, "vlx-models: no model named 'zzz' in " + dbPath + "\n"},
        {"remove unknown", {"--db", dbPath, "remove", "zzz"}, 1, "vlx-models: no model named 'zzz' in " + dbPath + "\n"},
        {"missing database", {"--db", Path("none.db"), "list"}, 1, "vlx-models: cannot open " + Path("none.db") + "\n"},
        {"missing JSON file", {"--db", dbPath, "import", Path("none.json")}, 1,
         "vlx-models: cannot open " + Path("none.json") + "\n"},
        {"JSON syntax", {"--db", dbPath, "import", Path("syntax.json")}, 1,
         "vlx-models: " + Path("syntax.json") + ": Error parsing the JSON object.\n"},
        {"JSON check", {"--db", dbPath, "import", Path("nouuid.json")}, 1,
         "vlx-models: " + Path("nouuid.json") + ": Key 'uuid' not found\n"},
        {"invalid model", {"--db", dbPath, "import", Path("invalid.json")}, 1,
         "vlx-models: " + Path("invalid.json") +
             ": Supplied model data invalid. Model should have a name and the same number of points and edges.\n"},
        {"duplicate name", {"--db", dbPath, "import", Path("duplicate.json")}, 1,
         "vlx-models: a model named 'a' already exists\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        // Bytes are compared, so rewriting the database with the same models in another layout
        // would fail as well.
        EXPECT_EQ(ReadFile(dbPath), before);
    }
}

// No database is made here, so the check at the end proves that neither a wrong call nor --help
// creates the file.
TEST_F(VlxModelsTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"list"},
        {"--db", dbPath},
        {"--db", dbPath, "frob"},
        {"--db", dbPath, "show"},
        {"--db", dbPath, "list", "extra"},
        {"--db"},
    };
    for (const std::vector<std::string>& args : cases) {
        const Result r = Run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("Usage: vlx-models --db FILE COMMAND"), std::string::npos);
    }
    EXPECT_EQ(Run({"--help"}).exitCode, 0);
    EXPECT_FALSE(boost::filesystem::exists(dbPath));
}

}  // namespace

namespace {

// A running server rewrites models.db from its memory: a change made beside it would be lost.
TEST_F(VlxModelsTest, WritingCommandsWaitForNoServerButReadingOnesWork) {
    MakeDatabase();
    const std::string before = ReadFile(dbPath);
    WriteFile(Path("new.json"), R"({"ModelData":{"id":1,"name":"new","status":1,"uuid":"",)"
                                R"("points":[{"x":0,"y":0,"z":0,"w":1},{"x":0.1,"y":0,"z":0,"w":1}]}})");
    {
        // The lock covers the folder, and models.db lies directly in it. This process holds it
        // until the block ends, while the program runs as a separate process.
        Mox::DataFolderLock server(folder.string());  // what a running server holds
        ASSERT_TRUE(server.IsHeld());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--db", dbPath, "import", Path("new.json")},
              std::vector<std::string>{"--db", dbPath, "remove", "a"}}) {
            SCOPED_TRACE(args[2]);
            const Result r = Run(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("vlx-models: a server is running on " + dbPath), std::string::npos) << r.err;
            EXPECT_EQ(ReadFile(dbPath), before);
        }
        const Result list = Run({"--db", dbPath, "list"});
        EXPECT_EQ(list.exitCode, 0);
        EXPECT_NE(list.out.find("a\t"), std::string::npos) << list.out;
        EXPECT_EQ(Run({"--db", dbPath, "export", "b"}).exitCode, 0);
    }
    // The same file now imports, which shows that the refusal above came from the lock and not
    // from new.json.
    const Result imported = Run({"--db", dbPath, "import", Path("new.json")});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(Stored().count("new"), 1u);
}

// The help's example is the line after "Minimal example": it must import as it stands.
TEST_F(VlxModelsTest, HelpDocumentsTheModelFormatWithAnExampleThatImports) {
    const Result help = Run({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const char* key : {"\"name\"", "\"id\"", "\"status\"", "\"uuid\"", "\"points\"", "\"edges\"", "metres"})
        EXPECT_NE(help.out.find(key), std::string::npos) << key;
    const std::size_t heading = help.out.find("Minimal example");
    ASSERT_NE(heading, std::string::npos) << help.out;
    // Skips to the first line break after the heading, then cuts at the next one, which leaves the
    // one line below the heading. The JSON example must therefore stay on a single line in the
    // help.
    std::string example = help.out.substr(help.out.find('\n', heading) + 1);
    example = example.substr(0, example.find('\n'));
    WriteFile(Path("example.json"), example);

    const Result imported = Run({"--db", dbPath, "import", Path("example.json")});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ModelStore store;
    store.Open(dbPath);
    const StoredModel* model = store.Find("Wand");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->points.size(), 3u);
    EXPECT_EQ(model->id, 5);
    EXPECT_TRUE(model->status);
    // The text form of a UUID has 32 hex digits and 4 hyphens.
    EXPECT_EQ(model->uuid.size(), 36u);
    EXPECT_FLOAT_EQ(model->Edge(0, 1), 0.1f);
}

}  // namespace
