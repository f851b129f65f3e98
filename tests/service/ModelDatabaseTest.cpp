/*
 * Checks how the model database is encoded, loaded and replaced on disk. Expected files are built
 * by hand with Bytes and the two sample records, written into a temporary folder by the fixture,
 * and compared with what Load returns or Save leaves behind. The loading tests cover both layouts,
 * cut files, oversized lengths and values that are refused or repaired. The saving tests fork
 * children that hit a file size limit or are killed, and the parent then has to find one whole
 * database. They rely on Save writing db.tmp first and replacing the old file afterwards.
 */
#include "service/ModelDatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

namespace {

using namespace Kestrix;

// The file layout spelled out byte by byte, independent of the code under test.
class Bytes {
public:
    // Appends the bytes without a length in front, which suits the magic. Like the other writers
    // it returns the object, so that a record can be written as one chain.
    Bytes& Raw(const std::string& bytes) {
        text += bytes;
        return *this;
    }
    Bytes& U32(std::uint32_t value) {
        // The lowest byte goes first whatever the byte order of the host: U32(2) appends 02 00 00
        // 00.
        for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    // The cast keeps the two's complement bits, so -2 becomes 0xFFFFFFFE and is stored as FE FF FF
    // FF.
    Bytes& I32(std::int32_t value) { return U32(static_cast<std::uint32_t>(value)); }
    Bytes& F32(float value) {
        std::uint32_t bits;
        // Copies the bit pattern instead of converting the number: 0.5f has the bits 0x3F000000
        // and is stored as 00 00 00 3F.
        std::memcpy(&bits, &value, 4);
        return U32(bits);
    }
    // A string is a 32-bit byte count followed by its bytes, with no terminator. An empty string
    // is therefore four zero bytes, not nothing at all.
    Bytes& Text(const std::string& value) { return U32(static_cast<std::uint32_t>(value.size())).Raw(value); }
    Bytes& U8(std::uint8_t value) {
        text.push_back(static_cast<char>(value));
        return *this;
    }
    const std::string& Str() const { return text; }
    size_t Size() const { return text.size(); }

private:
    std::string text;
};

// Record "alpha": two points, edges [[0,1],[2,0]] stored transposed, id 3, reserved 5, active.
Bytes& Alpha(Bytes& b, bool withUuid) {
    b.Text("alpha");
    // The uuid field is the difference between the two layouts; the fields after it are the same
    // in both.
    if (withUuid) b.Text("11111111-2222-4333-8444-555555555555");
    // Points are stored as x, y, z without the fourth component, which the loader fills in as 1.
    b.U32(2).F32(0).F32(0).F32(0).F32(0.5f).F32(-1).F32(2);
    // The matrix size comes first, then the values column by column: edges [[0,1],[2,0]] are
    // written as 0, 2, 1, 0.
    b.U32(2).F32(0).F32(2).F32(1).F32(0);
    return b.I32(3).I32(5).U8(1);
}

// Record "beta": one point, no uuid stored, id -2, reserved 0, inactive.
Bytes& Beta(Bytes& b, bool withUuid) {
    b.Text("beta");
    // The current layout needs the field even when there is no uuid, so an empty text is written;
    // leaving it out would shift every later field.
    if (withUuid) b.Text("");
    b.U32(1).F32(1).F32(2).F32(3);
    b.U32(1).F32(0);
    return b.I32(-2).I32(0).U8(0);
}

// Accepts lower case text whose third group starts with 4 (the version) and whose fourth starts
// with 8, 9, a or b (the variant). regex_match has to cover the whole string, so extra characters
// fail.
bool IsVersion4Uuid(const std::string& text) {
    static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, pattern);
}

// Gives each test its own folder, so that a database or temporary file left by one test cannot be
// seen by another.
class ModelDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-db-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
        dbPath = (folder / "models.db").string();
        // This must be the same path that ModelDatabase::WriteTemporary uses for dbPath, because
        // the tests look here for a leftover file.
        tmpPath = (folder / "db.tmp").string();
    }
    void TearDown() override { boost::filesystem::remove_all(folder); }

    // The stream is closed when the method returns, so the bytes are in the file before a
    // following Load opens it.
    void Write(const std::string& bytes) const {
        std::ofstream out(dbPath, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // Expects Load to succeed even for cut or damaged content, since a bad record ends or thins
    // out the result but is no failure of the load. It uses EXPECT_TRUE because the ASSERT macros
    // need a function that returns void.
    ModelMap LoadBytes(const std::string& bytes) const {
        Write(bytes);
        ModelMap models;
        EXPECT_TRUE(ModelDatabase::Load(dbPath, models));
        return models;
    }

    boost::filesystem::path folder;
    std::string dbPath;
    std::string tmpPath;
};

void ExpectAlpha(const ModelMap& models, const std::string& uuid) {
    // Stops here when the record is absent, because at() below would throw. Only this helper is
    // left; the calling test goes on.
    ASSERT_EQ(models.count("alpha"), 1u);
    const StoredModel& alpha = models.at("alpha");
    EXPECT_EQ(alpha.uuid, uuid);
    EXPECT_EQ(alpha.points, (std::vector<std::array<float, 4>>{{0, 0, 0, 1}, {0.5f, -1, 2, 1}}));
    // The stored matrix is transposed, so it is compared after ToModelData has turned it back into
    // rows.
    EXPECT_EQ(ModelStore::ToModelData(alpha).edges, (std::vector<std::vector<float>>{{0, 1}, {2, 0}}));
    EXPECT_EQ(alpha.id, 3);
    EXPECT_EQ(alpha.reserved, 5);
    EXPECT_TRUE(alpha.status);
}

TEST_F(ModelDatabaseTest, MagicAloneIsAnEmptyDatabase) {
    ModelMap models;
    // An entry from before the load shows that a successful Load replaces the content of the map
    // and does not add to it.
    models["stale"] = StoredModel();
    Write("QDM2");
    EXPECT_TRUE(ModelDatabase::Load(dbPath, models));
    EXPECT_TRUE(models.empty());
}

// A load that returns false must not clear the map, so the caller can keep working with the models
// it already has.
TEST_F(ModelDatabaseTest, MissingFileLeavesTheModelsAlone) {
    ModelMap models;
    models["kept"] = StoredModel();
    EXPECT_FALSE(ModelDatabase::Load(dbPath, models));
    EXPECT_EQ(models.count("kept"), 1u);
}

TEST_F(ModelDatabaseTest, ReadsTheCurrentLayout) {
    Bytes b;
    b.Raw("QDM2");
    Alpha(b, true);
    Beta(b, true);
    const ModelMap models = LoadBytes(b.Str());
    ASSERT_EQ(models.size(), 2u);
    ExpectAlpha(models, "11111111-2222-4333-8444-555555555555");
    const StoredModel& beta = models.at("beta");
    EXPECT_TRUE(IsVersion4Uuid(beta.uuid)) << "an empty stored uuid is replaced: " << beta.uuid;
    EXPECT_EQ(beta.id, -2);
    EXPECT_FALSE(beta.status);
    EXPECT_EQ(beta.points, (std::vector<std::array<float, 4>>{{1, 2, 3, 1}}));
}

// A file without the magic is read as the older layout, where the first four bytes are already the
// length of the first name, here 05 00 00 00. Saving then writes the magic and the uuids made up
// during the load.
TEST_F(ModelDatabaseTest, OlderLayoutGetsFreshUuidsAndIsSavedInTheCurrentOne) {
    Bytes b;
    Alpha(b, false);
    Beta(b, false);
    ModelMap models = LoadBytes(b.Str());
    ASSERT_EQ(models.size(), 2u);
    // The uuid is random, so alpha's own value is passed and that one comparison proves nothing;
    // the checks below test its form and that the two differ.
    ExpectAlpha(models, models.at("alpha").uuid);
    EXPECT_TRUE(IsVersion4Uuid(models.at("alpha").uuid));
    EXPECT_TRUE(IsVersion4Uuid(models.at("beta").uuid));
    EXPECT_NE(models.at("alpha").uuid, models.at("beta").uuid);

    ASSERT_TRUE(ModelDatabase::Save(dbPath, models));
    // Spelled out again because the sample record helpers write fixed uuids, while this file must
    // hold the ones given out by the load.
    Bytes current;
    current.Raw("QDM2").Text("alpha").Text(models.at("alpha").uuid);
    current.U32(2).F32(0).F32(0).F32(0).F32(0.5f).F32(-1).F32(2).U32(2).F32(0).F32(2).F32(1).F32(0);
    current.I32(3).I32(5).U8(1);
    current.Text("beta").Text(models.at("beta").uuid).U32(1).F32(1).F32(2).F32(3).U32(1).F32(0);
    current.I32(-2).I32(0).U8(0);
    EXPECT_EQ(Read(dbPath), current.Str());
}

TEST_F(ModelDatabaseTest, TextFieldsKeepEmptyNamesAndStopAtZeroBytes) {
    Bytes b;
    b.Raw("QDM2");
    b.Text("").Text("u-empty").U32(0).U32(0).I32(1).I32(0).U8(1);
    // The explicit sizes keep the zero byte and what follows it in the string. The loader cuts the
    // name to "ab" but has to consume all five stored bytes, or the next field would be read from
    // the wrong place.
    b.Text(std::string("ab\0cd", 5)).Text(std::string("uu\0x", 4)).U32(0).U32(0).I32(2).I32(0).U8(1);
    // A later record of the same name replaces the earlier one.
    b.Text("ab").Text("u-second").U32(0).U32(0).I32(9).I32(0).U8(0);
    const ModelMap models = LoadBytes(b.Str());
    // Three records give two models, because the second and third both end up under the name "ab".
    ASSERT_EQ(models.size(), 2u);
    ASSERT_EQ(models.count(""), 1u);
    EXPECT_EQ(models.at("").uuid, "u-empty");
    ASSERT_EQ(models.count("ab"), 1u);
    EXPECT_EQ(models.at("ab").uuid, "u-second");
    EXPECT_EQ(models.at("ab").id, 9);
}

TEST_F(ModelDatabaseTest, SavesInNameOrderWithTheTransposedMatrix) {
    ModelData data;
    // The fourth components 0.25 and 7 are chosen to differ from 1: they must not reach the file,
    // and both come back as 1.
    data.points = {{0, 0, 0, 0.25f}, {1, 1, 1, 7}};
    data.edges = {{0, 1}, {2, 0}};
    ModelMap models;
    // The models are inserted in an order other than the expected one, so the order in the file
    // must come from the sorting and not from the insertion.
    for (const char* name : {"b", "B", "a"}) {
        data.name = name;
        StoredModel model = ModelStore::FromModelData(data);
        model.uuid = std::string("uuid-") + name;
        models[name] = model;
    }
    ASSERT_TRUE(ModelDatabase::Save(dbPath, models));

    Bytes expected;
    expected.Raw("QDM2");
    for (const char* name : {"B", "a", "b"}) {  // byte order: upper case first
        expected.Text(name).Text(std::string("uuid-") + name);
        expected.U32(2).F32(0).F32(0).F32(0).F32(1).F32(1).F32(1);
        expected.U32(2).F32(0).F32(2).F32(1).F32(0);
        // The id and status were left at their defaults and are written as 0, while the reserved
        // value 5 comes from FromModelData.
        expected.I32(0).I32(5).U8(0);
    }
    EXPECT_EQ(Read(dbPath), expected.Str());
    // The temporary file has taken the place of the database, so nothing may remain under its own
    // name.
    EXPECT_FALSE(boost::filesystem::exists(tmpPath));
    struct stat status {};
    ASSERT_EQ(::stat(dbPath.c_str(), &status), 0);
    // The permission bits must be exactly 0666. Under a usual umask such as 022 a newly created
    // file would have 0644, so the mode cannot be left to the creation alone.
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    ModelMap loaded;
    ASSERT_TRUE(ModelDatabase::Load(dbPath, loaded));
    const ModelData back = ModelStore::ToModelData(loaded.at("a"));
    EXPECT_EQ(back.edges, data.edges);
    EXPECT_EQ(back.points, (std::vector<std::array<float, 4>>{{0, 0, 0, 1}, {1, 1, 1, 1}}));  // w = 1
}

TEST_F(ModelDatabaseTest, TruncationAtEveryOffsetKeepsTheCompleteRecords) {
    Bytes alphaOnly;
    alphaOnly.Raw("QDM2");
    Alpha(alphaOnly, true);
    // A copy, so that alphaOnly keeps its size as the offset at which the first record is
    // complete.
    Bytes both = alphaOnly;
    Beta(both, true);
    const std::string file = both.Str();
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const ModelMap models = LoadBytes(file.substr(0, cut));
        // With the magic, alpha ends at byte 110 and beta at byte 155. Cuts 0 to 109 therefore
        // give no model, 110 to 154 give alpha, and 155 is the uncut file with both. Cuts inside
        // the magic must load as an empty database as well.
        const size_t expected = cut < alphaOnly.Size() ? 0 : (cut < file.size() ? 1 : 2);
        ASSERT_EQ(models.size(), expected);
        if (expected >= 1) {
            ExpectAlpha(models, "11111111-2222-4333-8444-555555555555");
        }
        if (expected == 2) {
            EXPECT_EQ(models.count("beta"), 1u);
        }
    }
}

// Each record claims more data than the file holds. The loader has to compare a length with the
// bytes left before it reserves memory, then stop and keep the records completed so far.
TEST_F(ModelDatabaseTest, HugeLengthsStopTheLoadWithoutAllocating) {
    struct Case {
        const char* name;
        Bytes record;
    };
    std::vector<Case> cases;
    // A whole record "ok" comes first and must survive; the next name claims 4294967295 bytes
    // where one follows.
    cases.push_back({"name length", Bytes().Text("ok").Text("u").U32(0).U32(0).I32(0).I32(0).U8(0).U32(0xFFFFFFFFu).Raw("x")});
    cases.push_back({"uuid length", Bytes().Text("n").U32(0xFFFFFFF0u).Raw("abc")});
    cases.push_back({"point count", Bytes().Text("n").Text("u").U32(0xFFFFFFFFu).F32(1).F32(2).F32(3)});
    cases.push_back({"matrix size", Bytes().Text("n").Text("u").U32(0).U32(0xFFFFFFFFu).F32(0)});
    // 65536 times 65536 is 2^32, which becomes 0 in 32-bit arithmetic. A size check done in that
    // width would find that no values are needed and let the record through.
    cases.push_back({"matrix size squared overflows 32 bits", Bytes().Text("n").Text("u").U32(0).U32(65536).F32(0)});
    // All fields but the last byte are present, so a record counts only once its status has been
    // read.
    cases.push_back({"missing status", Bytes().Text("n").Text("u").U32(0).U32(0).I32(1).I32(2)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelMap models = LoadBytes("QDM2" + c.record.Str());
        EXPECT_EQ(models.count("n"), 0u);
        if (std::string(c.name) == "name length") {
            EXPECT_EQ(models.count("ok"), 1u);
        }
    }
}

// Forked children below exit with _exit so that nothing of the test framework runs twice.
int WaitForChild(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Builds count models named prefix0, prefix1 and so on. The uuids are random, so two calls with
// the same arguments encode differently; keep the returned map when bytes are to be compared
// later.
ModelMap SampleModels(const std::string& prefix, int count) {
    ModelMap models;
    ModelData data;
    data.points = {{0, 0, 0, 1}, {0.1f, 0, 0, 1}, {0, 0.2f, 0, 1}};
    data.edges = {{0, 0.1f, 0.2f}, {0.1f, 0, 0.22f}, {0.2f, 0.22f, 0}};
    for (int i = 0; i < count; ++i) {
        data.name = prefix + std::to_string(i);
        data.id = i;
        StoredModel model = ModelStore::FromModelData(data);
        model.uuid = ModelStore::NewRandomUuid();
        models[data.name] = model;
    }
    return models;
}

TEST_F(ModelDatabaseTest, AWriteFailingAtAnyByteLeavesTheOldDatabase) {
    const ModelMap oldModels = SampleModels("old", 1);
    const ModelMap newModels = SampleModels("new", 2);
    ASSERT_TRUE(ModelDatabase::Save(dbPath, oldModels));
    const std::string oldBytes = Read(dbPath);
    const std::string newBytes = ModelDatabase::Encode(newModels);

    // The limit runs from 0 to one byte less than the new file needs, so each of these saves must
    // fail.
    for (size_t limit = 0; limit < newBytes.size(); ++limit) {
        SCOPED_TRACE("writes fail from byte " + std::to_string(limit));
        // The limit is set in a child because it holds for the whole process, and a lowered hard
        // limit cannot be raised again without privileges.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The file size limit makes the write fail at exactly this offset.
            const int devNull = ::open("/dev/null", O_WRONLY);  // the expected write errors
            if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
            ::signal(SIGXFSZ, SIG_IGN);
            // Going over the limit also raises SIGXFSZ, which would end the child by default. With
            // the signal ignored, the write returns an error that Save can report.
            struct rlimit limitSet {};
            limitSet.rlim_cur = limitSet.rlim_max = limit;
            ::setrlimit(RLIMIT_FSIZE, &limitSet);
            ::_exit(ModelDatabase::Save(dbPath, newModels) ? 0 : 1);
        }
        EXPECT_EQ(WaitForChild(child), 1) << "the failed save must report failure";
        ASSERT_EQ(Read(dbPath), oldBytes);
    }
    ASSERT_TRUE(ModelDatabase::Save(dbPath, newModels));
    EXPECT_EQ(Read(dbPath), newBytes);
}

TEST_F(ModelDatabaseTest, AProcessKilledBeforeTheReplaceLeavesTheOldDatabase) {
    const ModelMap oldModels = SampleModels("old", 2);
    const ModelMap newModels = SampleModels("new", 3);
    ASSERT_TRUE(ModelDatabase::Save(dbPath, oldModels));
    const std::string oldBytes = Read(dbPath);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        // Does just the first half of a save, so the child can be stopped at the point where the
        // new file is complete but the old one is still in place.
        const char written = ModelDatabase::WriteTemporary(dbPath, newModels) ? 'w' : 'f';
        (void)!::write(pipeEnds[1], &written, 1);
        for (;;) ::pause();  // killed here, before ReplaceWithTemporary
    }
    ::close(pipeEnds[1]);
    // The parent has closed its own write end above; while that stayed open, the death of the
    // child would not end the read below.
    char report = 0;
    // The read ends when the child reports or dies (end of file), so it cannot hang.
    ASSERT_EQ(::read(pipeEnds[0], &report, 1), 1);
    ::close(pipeEnds[0]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(WaitForChild(child), 128 + SIGKILL);
    // Checked after the child has been killed and collected, so that a failure here does not leave
    // it waiting for ever.
    ASSERT_EQ(report, 'w');

    EXPECT_EQ(Read(dbPath), oldBytes);
    EXPECT_EQ(Read(tmpPath), ModelDatabase::Encode(newModels));  // the stale temporary file
    ModelMap loaded;
    ASSERT_TRUE(ModelDatabase::Load(dbPath, loaded));
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.count("old0"), 1u);

    // The next save overwrites the stale temporary file and completes.
    ASSERT_TRUE(ModelDatabase::Save(dbPath, newModels));
    EXPECT_EQ(Read(dbPath), ModelDatabase::Encode(newModels));
    EXPECT_FALSE(boost::filesystem::exists(tmpPath));
}

TEST_F(ModelDatabaseTest, AProcessKilledAnywhereInASaveLeavesOneWholeDatabase) {
    const ModelMap first = SampleModels("first", 40);
    const ModelMap second = SampleModels("second", 60);
    const std::string firstBytes = ModelDatabase::Encode(first);
    const std::string secondBytes = ModelDatabase::Encode(second);
    ASSERT_TRUE(ModelDatabase::Save(dbPath, first));

    // The fixed seed repeats the same delays in each run, though where in a save the kill lands
    // still depends on scheduling.
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            const char started = 's';
            (void)!::write(pipeEnds[1], &started, 1);
            // Each child starts with the second database and then alternates, so the content
            // changes with every save. A temporary file left by the previous round must not get in
            // the way.
            for (int i = 0;; ++i) ModelDatabase::Save(dbPath, i % 2 ? first : second);
        }
        ::close(pipeEnds[1]);
        char started = 0;
        ASSERT_EQ(::read(pipeEnds[0], &started, 1), 1);
        ::close(pipeEnds[0]);
        // Fault injection at an arbitrary moment of the saving loop, not a synchronisation.
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        WaitForChild(child);

        const std::string bytes = Read(dbPath);
        // Compared with == so that a failure prints the size and not two binary files.
        ASSERT_TRUE(bytes == firstBytes || bytes == secondBytes) << "size " << bytes.size();
    }
}

}  // namespace

// Load returns true because the file could be read, while the clean flag says whether everything
// was taken as stored. A model with unusable values is left out, one with a mismatched matrix is
// repaired, and both are reported with the path of the file.
TEST_F(ModelDatabaseTest, ValuesThatCannotBeTrackedAreRefusedOrRepairedAndTheLoadIsNotClean) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Bytes record;         // one record named "x"
        bool loaded;          // "x" is in the result
        const char* message;  // part of the problem reported
    };
    std::vector<Case> cases;
    cases.push_back({"NaN coordinate", Bytes().Text("x").Text("u").U32(1).F32(nan).F32(0).F32(0).U32(1).F32(0).I32(0).I32(5).U8(1),
                     false, "model 'x' is not loaded: point 0 is not a finite position"});
    cases.push_back({"infinite edge", Bytes().Text("x").Text("u").U32(1).F32(0).F32(0).F32(0).U32(1).F32(inf).I32(0).I32(5).U8(1),
                     false, "an edge is not a finite number"});
    Bytes many;
    many.Text("x").Text("u").U32(1001);
    // 1001 points of three coordinates each, all finite, so the number of points is the one thing
    // wrong with them.
    for (int i = 0; i < 1001 * 3; ++i) many.F32(0.001f * i);
    many.U32(0).I32(0).I32(5).U8(1);
    cases.push_back({"more points than a model may have", many, false, "a model has at most 1000 points"});
    cases.push_back({"edge matrix of another size",
                     Bytes().Text("x").Text("u").U32(2).F32(0).F32(0).F32(0).F32(3).F32(4).F32(0).U32(1).F32(0).I32(0).I32(5).U8(1),
                     true, "has 2 points but a 1 x 1 edge matrix; its edges are computed from the points"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        file.Raw("QDM2").Raw(c.record.Str());
        Alpha(file, true);  // a good record after the bad one still loads
        Write(file.Str());
        ModelMap models;
        // Starts with the opposite of the expected value, so a flag that Load does not set fails
        // the test; the good file below starts with false for the same reason.
        bool clean = true;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ModelDatabase::Load(dbPath, models, &clean));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(clean);
        EXPECT_NE(err.find(dbPath + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(models.count("alpha"), 1u);
        ASSERT_EQ(models.count("x"), c.loaded ? 1u : 0u);
        if (c.loaded) {
            // The points (0,0,0) and (3,4,0) are sqrt(9 + 16) = 5 apart, which replaces the stored
            // 1 x 1 matrix.
            EXPECT_EQ(ModelStore::ToModelData(models.at("x")).edges, (std::vector<std::vector<float>>{{0, 5}, {5, 0}}));
        }
    }

    Bytes good;
    good.Raw("QDM2");
    Alpha(good, true);
    Write(good.Str());
    ModelMap models;
    bool clean = false;
    ASSERT_TRUE(ModelDatabase::Load(dbPath, models, &clean));
    EXPECT_TRUE(clean);
}

TEST_F(ModelDatabaseTest, AFifoAtTheDatabaseNameIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(dbPath.c_str(), 0666), 0);
    ModelMap models;
    models["kept"] = StoredModel();
    bool clean = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ModelDatabase::Load(dbPath, models, &clean));  // a plain open would wait for a writer for ever
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(clean);
    EXPECT_NE(err.find(dbPath + " is not a regular file"), std::string::npos) << err;
    EXPECT_EQ(models.count("kept"), 1u);
}

// Found by the fuzzer: edges computed for a mismatched matrix must pass the load's own check, or
// the repaired model is lost at the next start.
TEST_F(ModelDatabaseTest, ARepairedModelLoadsAgainAfterItIsSaved) {
    Bytes file;
    file.Raw("QDM2").Text("far").Text("u").U32(2).F32(-900).F32(0).F32(0).F32(900).F32(0).F32(0);
    file.U32(0).I32(1).I32(5).U8(1);
    Write(file.Str());
    ModelMap models;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ModelDatabase::Load(dbPath, models));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(models.count("far"), 1u);
    // The points lie at -900 and 900, so the computed edge is 1800, twice the size of either
    // coordinate. A limit fitted to coordinates alone could refuse it on the next load.
    EXPECT_EQ(ModelStore::ToModelData(models.at("far")).edges, (std::vector<std::vector<float>>{{0, 1800}, {1800, 0}}));
    ModelMap again;
    EXPECT_TRUE(ModelDatabase::Decode(ModelDatabase::Encode(models), again));
    EXPECT_EQ(again.count("far"), 1u);
}
