/*
 * Checks a store of named models against real database files. The fixture tests open a store on a
 * path in their own temporary folder, change it, then compare what it answers with what
 * ModelDatabase::Load reads back from disk. Internal models are found by name and saved to the
 * file, while external ones are found by uuid and stay in memory. The tests follow a store from
 * open to closed, through saves that fail and through a file that lost its last byte. Conversion,
 * validity and value rules need no file and run on plain ModelData.
 */
#include "service/ModelStore.h"

#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "service/ModelDatabase.h"

namespace {

using namespace Kestrix;

// A fresh folder per test with the database path inside it.
class ModelStoreTest : public ::testing::Test {
protected:
    // The random part of the name keeps parallel runs from sharing a database. Only the folder is
    // created here, so the file does not exist until something saves, and tests that check for its
    // absence rely on that.
    void SetUp() override {
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-store-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
        dbPath = (folder / "models.db").string();
    }
    // Runs after a failed ASSERT too, so a broken test leaves no folder behind.
    void TearDown() override { boost::filesystem::remove_all(folder); }

    // The models as the file on disk holds them now.
    ModelMap OnDisk() const {
        ModelMap models;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed load the caller gets whatever the map holds.
        EXPECT_TRUE(ModelDatabase::Load(dbPath, models));
        return models;
    }

    boost::filesystem::path folder;
    std::string dbPath;
};

// Builds a small valid model: two points one unit apart and the matching 2 x 2 edge matrix. Status
// 1 is stored as true, so a test that sets it to false sees a real change. Going through
// FromModelData gives the form that Add and SetData take.
StoredModel Model(const std::string& name, const std::string& uuid = "", int id = 0) {
    ModelData data;
    data.name = name;
    data.uuid = uuid;
    data.id = id;
    data.status = 1;
    data.points = {{0, 0, 0, 1}, {1, 0, 0, 1}};
    data.edges = {{0, 1}, {1, 0}};
    return ModelStore::FromModelData(data);
}

bool IsVersion4Uuid(const std::string& text) {
    // Static, so the pattern is compiled once and not for each of the 200 calls. The third group
    // must start with 4 and the fourth with 8, 9, a or b; uppercase digits do not match.
    static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, pattern);
}

TEST(ModelStoreUuid, IsLowercaseVersion4TextAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = ModelStore::NewRandomUuid();
        ASSERT_TRUE(IsVersion4Uuid(uuid)) << uuid;
        seen.insert(uuid);
    }
    // The set drops duplicates, so 200 entries after 200 inserts means no uuid came twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ModelStoreConversion, TransposesEdgesBothWays) {
    ModelData data;
    data.name = "m";
    data.uuid = "u";
    data.id = 7;
    data.status = 5;
    data.points = {{0, 0, 0, 0.5f}, {1, 2, 3, 1}};
    // The two edges differ on purpose: with equal values a missing transpose would go unnoticed.
    data.edges = {{0, 1}, {2, 0}};
    const StoredModel stored = ModelStore::FromModelData(data);
    EXPECT_EQ(stored.edgeMatrix.size, 2);
    // Stored column by column: column 0 of the rows {0, 1} and {2, 0} is 0, 2 and column 1 is 1,
    // 0. Edge(0, 1) therefore has to find its 1 at index 0 + 1 * 2 = 2.
    EXPECT_EQ(stored.edgeMatrix.flat, (std::vector<float>{0, 2, 1, 0}));
    EXPECT_TRUE(stored.status);
    // The flag keeps only zero or nonzero, so the original number 5 is kept here.
    EXPECT_EQ(stored.reserved, 5);
    EXPECT_EQ(stored.uuid, "u");
    EXPECT_EQ(stored.points, data.points);
    EXPECT_EQ(stored.Edge(0, 1), 1.0f);
    EXPECT_EQ(stored.Edge(1, 0), 2.0f);
    EXPECT_EQ(stored.Edge(2, 0), -1.0f);  // outside the matrix: no edge

    const ModelData back = ModelStore::ToModelData(stored);
    EXPECT_EQ(back.edges, data.edges);
    // The way back is built from the flag, so 5 returns as 1; a round trip does not preserve other
    // nonzero values.
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.id, 7);
    EXPECT_EQ(back.name, "m");
    EXPECT_EQ(back.points, data.points);
}

// A model needs a name, and its edges must form a square with one row per point. No points and no
// rows is accepted; a single empty row without points is not, because the row count 1 differs from
// 0.
TEST(ModelStoreConversion, Validity) {
    struct Case {
        const char* name;
        std::string modelName;
        size_t points;
        std::vector<size_t> rowLengths;
        bool valid;
    };
    const Case cases[] = {
        {"name only", "a", 0, {}, true},
        {"no name", "", 0, {}, false},
        {"square", "a", 2, {2, 2}, true},
        {"rows of 2 and 3", "a", 2, {2, 3}, false},
        {"fewer rows than points", "a", 3, {3, 3}, false},
        {"rows without points", "a", 0, {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelData data;
        data.name = c.modelName;
        data.points.assign(c.points, {0, 0, 0, 1});
        // Adds one zero-filled row per listed length, so {2, 3} gives a ragged matrix and {3, 3}
        // with three points gives one row too few.
        for (size_t length : c.rowLengths) data.edges.emplace_back(length, 0.0f);
        EXPECT_EQ(ModelStore::IsValid(data), c.valid);
    }
}

TEST_F(ModelStoreTest, OpenLoadsOnceAndKeepsTheFirstPath) {
    ModelStore store;
    EXPECT_EQ(store.DatabasePath(), "models.db");
    EXPECT_TRUE(store.Open(dbPath));  // no file yet: open and empty
    EXPECT_TRUE(store.IsOpen());
    EXPECT_TRUE(store.ListNames().empty());
    ASSERT_TRUE(store.Add(Model("a")));

    // Reports success because the store is already open, but the new path is ignored. Had it been
    // loaded, the absent other.db would have left the store without "a".
    EXPECT_TRUE(store.Open((folder / "other.db").string()));
    EXPECT_EQ(store.DatabasePath(), dbPath);
    ASSERT_NE(store.Find("a"), nullptr);

    ModelStore reopened;
    reopened.Open(dbPath);
    ASSERT_NE(reopened.Find("a"), nullptr);
    // The uuid was generated in Add, so equal values here show that it was saved and not made anew
    // on loading.
    EXPECT_EQ(reopened.Find("a")->uuid, store.Find("a")->uuid);
}

TEST_F(ModelStoreTest, AddGivesAFreshUuidAndSaves) {
    ModelStore store;
    store.Open(dbPath);
    // The uuid "x" passed in is replaced by a generated one, while the id 3 is kept.
    ASSERT_TRUE(store.Add(Model("tool", "x", 3)));
    const StoredModel* tool = store.Find("tool");
    ASSERT_NE(tool, nullptr);
    EXPECT_TRUE(IsVersion4Uuid(tool->uuid)) << tool->uuid;
    EXPECT_EQ(tool->id, 3);
    EXPECT_EQ(OnDisk().at("tool").uuid, tool->uuid);

    // Copied, so the comparison below does not read through a pointer obtained before the next
    // call on the store.
    const std::string uuid = tool->uuid;
    EXPECT_FALSE(store.Add(Model("tool", "y", 9)));  // name taken: unchanged
    EXPECT_EQ(store.Find("tool")->uuid, uuid);
    EXPECT_EQ(store.Find("tool")->id, 3);
    EXPECT_FALSE(store.Add(Model("")));
    EXPECT_EQ(store.ListNames(), std::vector<std::string>{"tool"});
}

TEST_F(ModelStoreTest, ExternalModelsKeepTheirUuidAndAreNeverSaved) {
    ModelStore store;
    store.Open(dbPath);
    ASSERT_TRUE(store.AddExternal(Model("ext", "given-uuid")));
    // Refused for the uuid alone; the name differs. External models may share a name, as the
    // cursor test does with "x".
    EXPECT_FALSE(store.AddExternal(Model("other", "given-uuid")));
    ASSERT_TRUE(store.AddExternal(Model("empty", "")));  // an empty uuid is a key like any other
    ASSERT_NE(store.FindExternal("given-uuid"), nullptr);
    EXPECT_EQ(store.FindExternal("given-uuid")->name, "ext");
    EXPECT_EQ(store.Find("ext"), nullptr);
    EXPECT_TRUE(store.ListNames().empty());

    EXPECT_TRUE(store.SetExternalStatus("given-uuid", false));
    EXPECT_TRUE(store.SetExternalId("given-uuid", 12));
    EXPECT_FALSE(store.SetExternalId("missing", 1));
    EXPECT_FALSE(store.FindExternal("given-uuid")->status);
    EXPECT_EQ(store.FindExternal("given-uuid")->id, 12);

    EXPECT_TRUE(store.RemoveExternal("given-uuid"));
    EXPECT_FALSE(store.RemoveExternal("given-uuid"));
    // One external model, the one with the empty uuid, is still there to be cleared.
    EXPECT_TRUE(store.ClearExternal());
    EXPECT_TRUE(store.ExternalModels().empty());
    EXPECT_FALSE(boost::filesystem::exists(dbPath));  // nothing internal changed: nothing written
}

TEST_F(ModelStoreTest, SettersSaveInternalChanges) {
    ModelStore store;
    store.Open(dbPath);
    ASSERT_TRUE(store.Add(Model("a")));
    EXPECT_TRUE(store.SetStatus("a", false));
    EXPECT_TRUE(store.SetId("a", 42));
    EXPECT_FALSE(store.SetStatus("b", true));
    EXPECT_FALSE(store.SetId("b", 1));
    // A copy, since OnDisk returns a temporary map and a reference into it would dangle after this
    // line.
    const StoredModel saved = OnDisk().at("a");
    EXPECT_FALSE(saved.status);
    EXPECT_EQ(saved.id, 42);

    EXPECT_TRUE(store.Remove("a"));
    EXPECT_FALSE(store.Remove("a"));
    // Removing the last model is saved as well, so "a" does not come back on the next load.
    EXPECT_TRUE(OnDisk().empty());
}

TEST_F(ModelStoreTest, SetDataRenamesAndRefusesAnEmptyKey) {
    ModelStore store;
    store.Open(dbPath);
    ASSERT_TRUE(store.Add(Model("old")));
    ASSERT_TRUE(store.Add(Model("new")));
    StoredModel renamed = Model("new", "kept-uuid", 8);
    // The data carries the name "new", which is already taken. The entry "old" goes away and the
    // existing "new" is overwritten, so two models become one. Unlike Add, SetData keeps the uuid
    // it is given.
    ASSERT_TRUE(store.SetData("old", renamed));
    EXPECT_EQ(store.ListNames(), std::vector<std::string>{"new"});
    EXPECT_EQ(store.Find("new")->uuid, "kept-uuid");
    EXPECT_EQ(store.Find("new")->id, 8);
    EXPECT_EQ(OnDisk().at("new").uuid, "kept-uuid");

    EXPECT_FALSE(store.SetData("", Model("x")));
    // The refusal comes without a side effect: the model was not stored under its own name either.
    EXPECT_EQ(store.Find("x"), nullptr);
    // An unknown key still stores the model under its own name.
    EXPECT_TRUE(store.SetData("unknown", Model("third", "t")));
    EXPECT_NE(store.Find("third"), nullptr);

    ASSERT_TRUE(store.AddExternal(Model("e", "u1")));
    EXPECT_TRUE(store.SetExternalData("u1", Model("e2", "u2")));
    // External models are filed under the uuid in the new data, so the entry moves from "u1" to
    // "u2".
    EXPECT_EQ(store.FindExternal("u1"), nullptr);
    ASSERT_NE(store.FindExternal("u2"), nullptr);
    EXPECT_EQ(store.FindExternal("u2")->name, "e2");
    EXPECT_FALSE(store.SetExternalData("", Model("e3", "u3")));
}

TEST_F(ModelStoreTest, ClosedStoreRefusesChangesButSettersStillWork) {
    ModelStore never;
    EXPECT_FALSE(never.Add(Model("a")));
    EXPECT_FALSE(never.AddExternal(Model("a", "u")));
    EXPECT_TRUE(never.Close());  // was not open: nothing saved

    ModelStore store;
    store.Open(dbPath);
    ASSERT_TRUE(store.Add(Model("a")));
    ASSERT_TRUE(store.AddExternal(Model("e", "u")));
    EXPECT_TRUE(store.Close());
    EXPECT_FALSE(store.IsOpen());

    // Closing keeps the models in memory. Find answers null while closed, but ListNames still
    // reads the map.
    EXPECT_EQ(store.Find("a"), nullptr);
    EXPECT_EQ(store.ListNames(), std::vector<std::string>{"a"});
    EXPECT_FALSE(store.Add(Model("b")));
    EXPECT_FALSE(store.Remove("a"));
    EXPECT_FALSE(store.RemoveExternal("u"));
    EXPECT_FALSE(store.SetData("a", Model("a")));
    EXPECT_TRUE(store.SetStatus("a", false));  // and it still saves
    EXPECT_FALSE(OnDisk().at("a").status);
    EXPECT_TRUE(store.SetExternalId("u", 3));
}

TEST_F(ModelStoreTest, EveryOperationAnswersAsItsStateSays) {
    // Each operation on a store holding internal "a" and external "u", open or closed again.
    struct Case {
        const char* name;
        std::function<bool(ModelStore&)> call;
        bool whenOpen;
        bool whenClosed;
        // Whether the database file exists after the call on a closed store.
        bool savesWhenClosed;
    };
    const Case cases[] = {
        {"Find", [](ModelStore& s) { return s.Find("a") != nullptr; }, true, false, false},
        {"ListNames", [](ModelStore& s) { return s.ListNames() == std::vector<std::string>{"a"}; }, true, true, false},
        {"Add", [](ModelStore& s) { return s.Add(Model("b")); }, true, false, false},
        {"AddExternal", [](ModelStore& s) { return s.AddExternal(Model("e", "v")); }, true, false, false},
        {"Remove", [](ModelStore& s) { return s.Remove("a"); }, true, false, false},
        {"RemoveExternal", [](ModelStore& s) { return s.RemoveExternal("u"); }, true, false, false},
        {"SetStatus", [](ModelStore& s) { return s.SetStatus("a", false); }, true, true, true},
        {"SetExternalStatus", [](ModelStore& s) { return s.SetExternalStatus("u", false); }, true, true, false},
        {"SetId", [](ModelStore& s) { return s.SetId("a", 9); }, true, true, true},
        {"SetExternalId", [](ModelStore& s) { return s.SetExternalId("u", 9); }, true, true, false},
        {"SetData", [](ModelStore& s) { return s.SetData("a", Model("a", "k", 9)); }, true, false, false},
        {"SetExternalData", [](ModelStore& s) { return s.SetExternalData("u", Model("e", "u", 9)); }, true, false,
         false},
        {"ClearExternal", [](ModelStore& s) { return s.ClearExternal(); }, true, true, false},
    };
    for (const Case& c : cases) {
        for (bool open : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (open ? " open" : " closed"));
            // Clears the file of the previous round. Otherwise Open would load its "a" and the Add
            // below would fail on a taken name.
            boost::filesystem::remove(dbPath);
            ModelStore store;
            store.Open(dbPath);
            ASSERT_TRUE(store.Add(Model("a")));
            ASSERT_TRUE(store.AddExternal(Model("e", "u")));
            if (!open) {
                ASSERT_TRUE(store.Close());
                // Deletes what Add and Close wrote, so a file found afterwards can only come from
                // the call under test.
                boost::filesystem::remove(dbPath);
            }
            EXPECT_EQ(c.call(store), open ? c.whenOpen : c.whenClosed);
            // Checked for the closed store only; in the open round the file from Add is still
            // there and would prove nothing.
            if (!open) {
                EXPECT_EQ(boost::filesystem::exists(dbPath), c.savesWhenClosed);
            }
        }
    }
}

TEST_F(ModelStoreTest, CursorsWalkInKeyOrderAndSurviveRemoval) {
    ModelStore store;
    store.Open(dbPath);
    for (const char* name : {"c", "a", "d", "b"}) ASSERT_TRUE(store.Add(Model(name)));
    for (const char* uuid : {"u2", "u1"}) ASSERT_TRUE(store.AddExternal(Model("x", uuid)));

    std::vector<std::string> walked;
    // The position lives in the store, not in the caller, which is why NextInternal takes no
    // argument and a removal during the walk matters.
    for (const StoredModel* m = store.FirstInternal(); m; m = store.NextInternal()) {
        // Copied first, because removing "b" below may destroy the model that m points to.
        const std::string name = m->name;
        walked.push_back(name);
        if (name == "b") store.Remove("b");  // the model just handed out
        if (name == "a") store.Remove("c");  // one not yet reached
    }
    // At "a" the unvisited "c" is removed, at "b" the current model itself; the walk still goes on
    // to "d".
    EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(store.NextInternal(), nullptr);  // stays at the end

    std::vector<std::string> uuids;
    for (const StoredModel* m = store.FirstExternal(); m; m = store.NextExternal()) uuids.push_back(m->uuid);
    EXPECT_EQ(uuids, (std::vector<std::string>{"u1", "u2"}));

    ModelStore empty;
    EXPECT_EQ(empty.FirstInternal(), nullptr);
    EXPECT_EQ(empty.NextExternal(), nullptr);
}

TEST_F(ModelStoreTest, AFailedSaveIsReportedAndUndoesTheChange) {
    ModelStore store;
    store.Open(dbPath);
    ASSERT_TRUE(store.Add(Model("kept")));
    ASSERT_TRUE(store.SaveError().empty());
    // A folder in place of db.tmp cannot be replaced by a file: every save fails from here on.
    boost::filesystem::create_directories(folder / "db.tmp" / "blocker");
    // Captured and discarded at the end; this test judges by the return values and SaveError.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store.Add(Model("a")));
    EXPECT_NE(store.SaveError().find((folder / "db.tmp").string()), std::string::npos) << store.SaveError();
    // From here on each refused change must also be undone in memory, or the store would differ
    // from the file it could not write.
    EXPECT_EQ(store.Find("a"), nullptr);
    EXPECT_FALSE(store.Remove("kept"));
    EXPECT_NE(store.Find("kept"), nullptr);
    EXPECT_FALSE(store.SetStatus("kept", false));
    EXPECT_TRUE(store.Find("kept")->status);
    EXPECT_FALSE(store.SetId("kept", 77));
    EXPECT_NE(store.Find("kept")->id, 77);
    // A copy, so changing the name does not touch the model inside the store.
    StoredModel renamed = *store.Find("kept");
    renamed.name = "renamed";
    EXPECT_FALSE(store.SetData("kept", renamed));
    EXPECT_EQ(store.ListNames(), std::vector<std::string>{"kept"});
    // A refusal of another kind carries no save error.
    EXPECT_FALSE(store.Add(Model("kept")));
    // The error of the earlier failed saves is cleared, so the text belongs to the latest call and
    // tells a failed save from a plain refusal.
    EXPECT_TRUE(store.SaveError().empty());
    // Closing an open store saves too, so it reports the same failure.
    EXPECT_FALSE(store.Close());
    testing::internal::GetCapturedStderr();

    ModelMap onDisk;
    ASSERT_TRUE(ModelDatabase::Load(dbPath, onDisk));
    // The failed saves left the earlier file whole, with the one model saved before the blocker
    // was put in place.
    EXPECT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk.count("kept"), 1u);
}

}  // namespace

namespace {

using namespace Kestrix;

// The kept copies of a damaged database in the folder.
std::vector<std::string> Kept(const boost::filesystem::path& folder) {
    std::vector<std::string> kept;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind("models.db.damaged-", 0) == 0) kept.push_back(entry.path().string());
    }
    return kept;
}

std::string ReadAll(const std::string& path) {
    // Binary, so that the bytes compare exactly on platforms that translate line ends.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST_F(ModelStoreTest, ADatabaseCutByOneByteIsKeptBeforeTheFirstSave) {
    ModelMap models;
    for (const char* name : {"first", "last"}) models[name] = Model(name, std::string("uuid-") + name);
    ASSERT_TRUE(ModelDatabase::Save(dbPath, models));
    std::string bytes = ReadAll(dbPath);
    bytes.pop_back();
    // The temporary stream closes at the end of the statement, so the shortened file is complete
    // on disk before Open reads it.
    std::ofstream(dbPath, std::ios::binary | std::ios::trunc) << bytes;

    ModelStore store;
    testing::internal::CaptureStderr();
    store.Open(dbPath);
    // The cut byte belongs to "last"; the model before it is still loaded.
    EXPECT_EQ(store.ListNames(), std::vector<std::string>{"first"});
    EXPECT_TRUE(Kept(folder).empty()) << "nothing is moved before a save needs it";
    ASSERT_TRUE(store.SetId("first", 4));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> kept = Kept(folder);
    ASSERT_EQ(kept.size(), 1u);
    // The kept copy must equal the cut file byte for byte. The new file holds only "first", so the
    // rest of "last" survives nowhere else.
    EXPECT_EQ(ReadAll(kept[0]), bytes) << "the last target can still be recovered from the kept file";
    EXPECT_NE(err.find(kept[0]), std::string::npos) << err;

    // Kept once: later saves write over the new file only.
    ASSERT_TRUE(store.SetId("first", 5));
    EXPECT_EQ(Kept(folder).size(), 1u);

    // A file that read cleanly is never kept.
    ModelStore clean;
    clean.Open(dbPath);
    ASSERT_TRUE(clean.SetId("first", 6));
    EXPECT_EQ(Kept(folder).size(), 1u);
}

TEST(ModelStoreValues, OneRuleForPointCountsAndFiniteValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ModelData data;
    data.name = "m";
    data.points = {{0, 0, 0, 1}, {1, 0, 0, 1}};
    data.edges = {{0, 1}, {1, 0}};
    EXPECT_EQ(ModelStore::ValueProblem(data), "");
    // Each case starts from a copy of the valid model, so a single fault decides which message
    // comes back.
    ModelData bad = data;
    bad.points[1][2] = nan;
    EXPECT_EQ(ModelStore::ValueProblem(bad), "point 1 is not a finite position within 1000 m");
    bad = data;
    bad.points[0][0] = 1e38f;  // finite, but its distances are not (found by the fuzzer)
    EXPECT_EQ(ModelStore::ValueProblem(bad), "point 0 is not a finite position within 1000 m");
    bad = data;
    bad.edges[0][1] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ModelStore::ValueProblem(bad), "an edge is not a finite number within 4000 m");
    // Both assigns replace the old contents, so the infinity is gone and the 1001 x 1001 zero
    // matrix fits the points. Only the count is wrong.
    bad.points.assign(ModelData::kMaxPoints + 1, {0, 0, 0, 1});
    bad.edges.assign(ModelData::kMaxPoints + 1, std::vector<float>(ModelData::kMaxPoints + 1, 0.0f));
    EXPECT_EQ(ModelStore::ValueProblem(bad), "a model has at most 1000 points (1001 given)");
}

}  // namespace
