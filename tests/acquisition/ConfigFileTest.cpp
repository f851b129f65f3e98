/*
 * Runs the settings file object against real files in a temporary folder and checks mostly the
 * bytes that Save leaves behind, because those show both what was parsed and what will be read
 * next time. The usual path is to write text, Load it, change values with Set or SetValue, Save,
 * and compare. Load also fixes the path that Save writes to, even when it returns false, so
 * several tests load an absent file just to name a target. The destructor is a second way to save,
 * which is why some tests put the object in an inner scope before looking at the disk.
 */
#include "acquisition/ConfigFile.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shell/FileHelpers.h"

namespace {

using Kestrix::ConfigFile;

// A fresh folder per test, removed afterwards.
class ConfigFileTest : public testing::Test {
protected:
    // Runs before each test body, so no test sees files left by another one.
    void SetUp() override
    {
        // The percent signs are replaced by random hex digits, which keeps test processes running
        // side by side out of each other's folders.
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("cfgtest-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
    }
    // Objects local to a test body are destroyed before this runs, so a save made by a destructor
    // still finds its folder.
    void TearDown() override { boost::filesystem::remove_all(folder); }

    // Gives the full path of a name in the folder and creates nothing, so it also serves for files
    // that must be absent.
    std::string PathOf(const std::string& name) const { return (folder / name).string(); }

    // Creates or overwrites the file and returns its path. The stream is closed when the function
    // returns, so the caller can load the file at once.
    std::string Write(const std::string& name, const std::string& content) const
    {
        // Binary mode keeps CR LF, NUL and other bytes exactly as the test wrote them.
        std::ofstream out(PathOf(name), std::ios::binary);
        out << content;
        return PathOf(name);
    }

    // Returns the whole file as bytes. A file that cannot be opened gives an empty string, the
    // same as an empty file, so tests about existence ask boost::filesystem instead.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // What Save writes after loading `content` into an empty file object.
    std::string RoundTrip(const std::string& content)
    {
        // Loading must leave the object not dirty, yet the explicit Save still has to write:
        // "k=a=b" on disk becomes "k = a=b" although nothing was changed in between.
        const std::string path = Write("server.cfg", content);
        ConfigFile file;
        EXPECT_TRUE(file.Load(path));
        EXPECT_FALSE(file.IsDirty());
        EXPECT_TRUE(file.Save());
        return Read(path);
    }

    // Set in SetUp and removed with its contents in TearDown; the file names used by the tests are
    // relative to it.
    boost::filesystem::path folder;
};

}  // namespace

// Save rewrites the file from memory, so its bytes show exactly what the
// parser kept: sections in order of first appearance, the unnamed one first
// without a header, each entry as "key = value".
TEST_F(ConfigFileTest, ParsesEveryLineFormIntoWhatSaveWrites)
{
    struct Case {
        const char* name;
        const char* input;
        const char* saved;
    };
    const Case cases[] = {
        {"unnamed section first", "a=1\n[S]\nb=2\n", "a = 1\n\n[S]\nb = 2\n"},
        {"key before the first header stays unnamed even when written later",
         "[S]\nb=2\n", "\n[S]\nb = 2\n"},
        {"headers differing in case merge, first spelling kept",
         "[Track]\nx=1\n[other]\ny=2\n[TRACK]\nz=3\n", "\n[Track]\nx = 1\nz = 3\n\n[other]\ny = 2\n"},
        {"keys differing in case replace, first spelling kept",
         "[S]\nKey=1\nKEY=2\n", "\n[S]\nKey = 2\n"},
        {"remark after a value is part of the value",
         "[Tracking]\nStereoEpiError = 4 ; remark\n", "\n[Tracking]\nStereoEpiError = 4 ; remark\n"},
        {"comments only at the line start",
         "; a=1\n# b=2\n   ;c=3\n\t#d=4\ne=5 # kept\n", "e = 5 # kept\n"},
        {"two equals signs split at the first", "k=a=b\n", "k = a=b\n"},
        {"colon separators", "k: v\ntime: 12:30\nurl = http://x\n", "k = v\ntime = 12:30\nurl = http://x\n"},
        {"empty key or value ignored", "=v\nk=\n   \nk2 =   \n : \nnosplit\n", ""},
        {"no final line break", "[S]\nk=v", "\n[S]\nk = v\n"},
        {"CR LF line ends", "[S]\r\nk = v\r\n\r\n", "\n[S]\nk = v\n"},
        {"blanks around header and entries", "  [ S ]  \n\t k \t=\t v \t\n", "\n[S]\nk = v\n"},
        {"header without closing bracket", "[Open\nk=v\n", "\n[Open]\nk = v\n"},
        {"text after the last bracket stays in the name", "[Sec] tail\nk=v\n", "\n[Sec tail]\nk = v\n"},
        {"empty header returns to the unnamed section", "[S]\na=1\n[]\nb=2\n", "b = 2\n\n[S]\na = 1\n"},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, since all the cases share one assertion line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RoundTrip(c.input), c.saved);
    }
}

// Follows one realistic file through Load and Save: comments and blank lines vanish, and the three
// ways of spacing a separator end up alike.
TEST_F(ConfigFileTest, SaveRewritesWithoutCommentsThroughTheTemporaryFile)
{
    const std::string path = Write("server.cfg",
                                   "; settings of the tracker\n"
                                   "\n"
                                   "[Tracking]\n"
                                   "StereoEpiError=4.5\n"
                                   "   # tuned by hand\n"
                                   "MaximumBlobs :200\n"
                                   "\n"
                                   "[Camera]\n"
                                   "Exposure= 0.25\n");
    {
        // The object is gone before the file is read, so the comparison also covers anything its
        // destructor might have written.
        ConfigFile file;
        ASSERT_TRUE(file.Load(path));
        ASSERT_TRUE(file.Save());
        EXPECT_FALSE(file.IsDirty());
    }
    EXPECT_EQ(Read(path),
              "\n[Tracking]\nStereoEpiError = 4.5\nMaximumBlobs = 200\n\n[Camera]\nExposure = 0.25\n");
    // The temporary file lives in the same folder as the target and must not remain after a
    // successful save.
    EXPECT_FALSE(boost::filesystem::exists(PathOf(ConfigFile::kTempFileName)));
    // The text alone would not show whether other users may still open the rewritten file, so the
    // access bits are checked separately.
    EXPECT_TRUE(Mox::HasUsersAccess(path, Mox::kFullFileAccess));
}

// The second file uses other spellings on purpose: "[s]" joins the existing S, "B=3" replaces b in
// its old place, c is appended to S, and U becomes the last section.
TEST_F(ConfigFileTest, SecondLoadMergesAndKeepsWhatItDoesNotMention)
{
    const std::string first = Write("first.cfg", "top=0\n[S]\na=1\nb=2\n[T]\nt=9\n");
    const std::string second = Write("second.cfg", "[s]\nB=3\nc=4\n[U]\nu=5\n");
    ConfigFile file;
    ASSERT_TRUE(file.Load(first));
    ASSERT_TRUE(file.Load(second));
    // The path follows the latest Load. Merging does not count as a change, so the explicit Save
    // below is what carries the entries of the first file into the second.
    EXPECT_EQ(file.Path(), second);
    EXPECT_FALSE(file.IsDirty());
    EXPECT_EQ(file.GetValue("", "top"), "0");
    EXPECT_EQ(file.GetValue("s", "A"), "1");
    EXPECT_EQ(file.GetValue("S", "b"), "3");
    EXPECT_EQ(file.GetValue("S", "c"), "4");
    // Section and key lookups both ignore case, even where a section and its key share a letter.
    EXPECT_EQ(file.GetValue("t", "T"), "9");
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(Read(second), "top = 0\n\n[S]\na = 1\nb = 3\nc = 4\n\n[T]\nt = 9\n\n[U]\nu = 5\n");
}

// Load returns false for an absent file but still remembers where it should be, which lets a first
// start create its settings file.
TEST_F(ConfigFileTest, MissingFileKeepsThePathSoSaveCreatesIt)
{
    const std::string path = PathOf("server.cfg");
    ConfigFile file;
    EXPECT_FALSE(file.Load(path));
    EXPECT_EQ(file.Path(), path);
    // The typed setter adds the section and the key when neither exists and marks the object
    // dirty.
    EXPECT_TRUE(file.Set("Triggering", "TriggerFrequency", 30.0f));
    EXPECT_TRUE(file.IsDirty());
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(Read(path), "\n[Triggering]\nTriggerFrequency = 30\n");
}

// An empty value is treated differently for a new key and an existing one: the first is refused,
// the second is cleared but keeps its entry.
TEST_F(ConfigFileTest, SetValueKeepsEmptiedKeysAndRefusesNewEmptyOnes)
{
    ConfigFile file;
    // Nothing is stored for the key, so a later lookup finds no entry at all.
    EXPECT_FALSE(file.SetValue("S", "new", ""));
    EXPECT_EQ(file.FindEntry("S", "new"), nullptr);
    EXPECT_NE(file.FindSection("s"), nullptr);  // the section was still added

    EXPECT_TRUE(file.SetValue("S", "k", "v"));
    // Clearing succeeds under a different spelling too, and the entry stays in the section with an
    // empty value.
    EXPECT_TRUE(file.SetValue("s", "K", ""));
    ASSERT_NE(file.FindEntry("S", "k"), nullptr);
    EXPECT_EQ(file.GetValue("S", "k"), "");

    // The file does not exist; the call is made just to give the object a path, and its false
    // result is expected.
    file.Load(PathOf("absent.cfg"));
    file.SetValue("S", "other", "1");
    ASSERT_TRUE(file.Save());
    // The emptied key is skipped when writing.
    EXPECT_EQ(Read(PathOf("absent.cfg")), "\n[S]\nother = 1\n");
}

// A section counts as a change even without entries, but a request that adds nothing leaves the
// dirty flag as it was.
TEST_F(ConfigFileTest, AddSectionAndTheDirtyFlag)
{
    ConfigFile file;
    EXPECT_FALSE(file.IsDirty());
    EXPECT_FALSE(file.AddSection(""));  // the unnamed section always exists
    EXPECT_FALSE(file.IsDirty());
    EXPECT_TRUE(file.AddSection("Camera"));
    EXPECT_TRUE(file.IsDirty());
    // The name differs from the existing section by case alone, so it is a duplicate and the first
    // spelling stays.
    EXPECT_FALSE(file.AddSection("CAMERA"));
    // The unnamed section holds index 0 and Camera index 1. The assertion stops the test before
    // the next line could index past the end.
    ASSERT_EQ(file.Sections().size(), 2u);
    EXPECT_EQ(file.Sections()[1].name, "Camera");

    // A failed save must leave the flag set, otherwise the object would pass for saved while its
    // changes exist in memory alone.
    EXPECT_FALSE(file.Save());  // no path yet
    EXPECT_TRUE(file.IsDirty());
}

// The return value of Get tells whether the key was found, not whether its text was a number. The
// variables start with values that differ from the expected ones, so a call that writes nothing is
// noticed.
TEST_F(ConfigFileTest, TypedReadsConvertLikeStreamsAndLeaveMissingValuesAlone)
{
    const std::string path = Write("server.cfg",
                                   "[T]\n"
                                   "int=42\n"
                                   "lead= \t 7abc\n"
                                   "text=abc\n"
                                   "neg=-12\n"
                                   "float=0.004\n"
                                   "remark=4 ; four\n"
                                   "exp=1.5e3\n");
    ConfigFile file;
    ASSERT_TRUE(file.Load(path));

    int i = -1;
    EXPECT_TRUE(file.Get("T", "int", i));
    EXPECT_EQ(i, 42);
    // Blanks before the number are gone and conversion stops at the first character that does not
    // fit, so "7abc" gives 7.
    EXPECT_TRUE(file.Get("t", "LEAD", i));
    EXPECT_EQ(i, 7);
    // The key exists, so the result is true, and text without a leading number stores 0 over the
    // earlier 7.
    EXPECT_TRUE(file.Get("T", "text", i));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(file.Get("T", "neg", i));
    EXPECT_EQ(i, -12);

    std::uint32_t u = 5;
    EXPECT_TRUE(file.Get("T", "int", u));
    EXPECT_EQ(u, 42u);
    // The unsigned version follows the same rule: the 42 from the line before is replaced by 0.
    EXPECT_TRUE(file.Get("T", "text", u));
    EXPECT_EQ(u, 0u);

    float f = -1.0f;
    EXPECT_TRUE(file.Get("T", "float", f));
    EXPECT_FLOAT_EQ(f, 0.004f);
    // The stored value is the whole "4 ; four"; the conversion ends at the blank and yields 4.
    EXPECT_TRUE(file.Get("T", "remark", f));
    EXPECT_FLOAT_EQ(f, 4.0f);
    EXPECT_TRUE(file.Get("T", "exp", f));
    EXPECT_FLOAT_EQ(f, 1500.0f);

    // Absent key or section: false and the caller's value untouched.
    int keep = 99;
    // Callers can therefore preset a default and ignore the result of Get.
    EXPECT_FALSE(file.Get("T", "missing", keep));
    EXPECT_FALSE(file.Get("Nowhere", "int", keep));
    EXPECT_EQ(keep, 99);
    float keepF = 2.5f;
    EXPECT_FALSE(file.Get("T", "missing", keepF));
    EXPECT_EQ(keepF, 2.5f);
}

// Floats are written with up to six significant digits and no trailing zeros. 1234567 becomes
// 1.23457e+06, so a value with more digits does not read back exactly.
TEST_F(ConfigFileTest, TypedWritesUseShortestGeneralNotation)
{
    struct Case {
        const char* name;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {"small", 0.004f, "0.004"}, {"whole", 30.0f, "30"}, {"six digits", 0.0085f * 1024, "8.704"},
        {"large", 1234567.0f, "1.23457e+06"}, {"negative", -2.5f, "-2.5"},
    };
    // No path is ever set, so the object works in memory alone and its destructor has nowhere to
    // write.
    ConfigFile file;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the key, which gives each value its own entry.
        EXPECT_TRUE(file.Set("F", c.name, c.value));
        EXPECT_EQ(file.GetValue("F", c.name), c.text);
    }
    EXPECT_TRUE(file.Set("I", "int", -7));
    EXPECT_EQ(file.GetValue("I", "int"), "-7");
    // 4000000000 is above 2147483647, the largest 32-bit signed value, so a detour through int
    // would show up as a wrong number.
    EXPECT_TRUE(file.Set("I", "unsigned", std::uint32_t{4000000000u}));
    EXPECT_EQ(file.GetValue("I", "unsigned"), "4000000000");
}

// Neither object calls Save, so whatever appears on disk comes from the destructor.
TEST_F(ConfigFileTest, DestructionSavesOnlyAChangedFile)
{
    const std::string changed = PathOf("changed.cfg");
    const std::string unchanged = PathOf("unchanged.cfg");
    {
        ConfigFile file;
        // Names the target although the file is absent; the Set that follows is what makes the
        // object dirty.
        file.Load(changed);
        file.Set("Camera", "Exposure", 0.5f);
    }
    EXPECT_EQ(Read(changed), "\n[Camera]\nExposure = 0.5\n");
    {
        ConfigFile file;
        // A failed Load does not set the dirty flag, so leaving this scope must not create an
        // empty file.
        file.Load(unchanged);
    }
    EXPECT_FALSE(boost::filesystem::exists(unchanged));
}

// Covers two points of failure: the final replacement, when the temporary file is already
// complete, and the creation of the temporary file itself.
TEST_F(ConfigFileTest, FailedSaveKeepsTheOldFileAndTheChanges)
{
    // The target turns into a folder after it was read: the replacement cannot succeed.
    const std::string target = Write("server.cfg", "[S]\nk=0\n");
    ConfigFile file;
    file.Load(target);
    boost::filesystem::remove(target);
    boost::filesystem::create_directories(target);
    // A file inside keeps the folder from being empty, so it cannot simply be removed to make room
    // for the new file.
    boost::filesystem::ofstream(folder / "server.cfg" / "inside") << "x";
    // The value goes from 0 to 1, so the text found later can be told from what was loaded.
    file.Set("S", "k", 1);
    // Messages from the failing save are captured and dropped to keep them out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Save());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(file.IsDirty());
    EXPECT_TRUE(boost::filesystem::is_directory(target));
    // The finished temporary file stays behind after the failed replacement, so the new values are
    // on disk as well as in memory.
    EXPECT_EQ(Read(PathOf(ConfigFile::kTempFileName)), "\n[S]\nk = 1\n");

    // A folder that does not exist: not even the temporary file can be made.
    testing::internal::CaptureStderr();
    {
        ConfigFile nowhere;
        nowhere.Load(PathOf("missing/server.cfg"));
        nowhere.Set("S", "k", 1);
        EXPECT_FALSE(nowhere.Save());
        EXPECT_TRUE(nowhere.IsDirty());
    }  // its destructor tries once more and fails quietly
    // Saving does not create missing parent folders.
    EXPECT_FALSE(boost::filesystem::exists(PathOf("missing")));
    testing::internal::GetCapturedStderr();
}

// The long value is followed by a key in the same section and by another section, because a reader
// that cut or gave up at the long line would lose exactly those.
TEST_F(ConfigFileTest, ALineOfAnyLengthIsReadAndNoLaterKeyIsDropped)
{
    // Longer than any line buffer: the save at shutdown must still write back every section.
    const std::string longValue(300000, 'x');
    const std::string path = Write("server.cfg", "[S]\na=1\nkey=" + longValue + "\nb=2\n[Later]\nc=3\n");
    ConfigFile file;
    ASSERT_TRUE(file.Load(path));
    EXPECT_EQ(file.GetValue("S", "key"), longValue);
    EXPECT_EQ(file.GetValue("S", "b"), "2");
    EXPECT_EQ(file.GetValue("Later", "c"), "3");
    // Saving goes over the same file, so an entry missed by Load would now be lost from disk too.
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(Read(path), "\n[S]\na = 1\nkey = " + longValue + "\nb = 2\n\n[Later]\nc = 3\n");
}

// Load has to recognise the FIFO before opening it, and the first save has to move it aside under
// a new name instead of overwriting it.
TEST_F(ConfigFileTest, AFileThatCannotBeReadIsKeptBeforeTheFirstSave)
{
    // A FIFO would block a plain reader for ever; a file that is too large is no settings file.
    const std::string fifo = PathOf("server.cfg");
    // The FIFO has no writer, so an ordinary blocking open for reading would wait here without
    // end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ConfigFile file;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Load(fifo));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fifo + " is not a regular file"), std::string::npos) << err;
    file.Set("S", "k", 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(file.Save());
    testing::internal::GetCapturedStderr();
    // By now the path must lead to a regular file; reading it would block if the FIFO were still
    // in place.
    EXPECT_EQ(Read(fifo), "\n[S]\nk = 1\n");
    int kept = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        if (name.rfind("server.cfg.damaged-", 0) == 0) {
            ++kept;
            // The type is taken from the file status, without opening the entry, so the test does
            // not block on the FIFO.
            EXPECT_EQ(boost::filesystem::status(entry.path()).type(), boost::filesystem::fifo_file);
        }
    }
    EXPECT_EQ(kept, 1);
}

// Checks a property instead of fixed text: whatever bytes come in, Load and Save succeed, and
// loading the saved text and saving it again changes nothing.
TEST_F(ConfigFileTest, ArbitraryBytesNeverBreakLoadOrSave)
{
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 engine(42);
    // The alphabet is full of separators, brackets and blanks so that short inputs often form odd
    // headers and entries. NUL is appended as a string of its own because a literal would end
    // there.
    const std::string alphabet = std::string("[]=:;# \t\r\nabcXYZ019.") + std::string(1, '\0') + "\xff\x80";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 400);
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        const int n = length(engine);
        for (int i = 0; i < n; ++i)
            bytes += alphabet[pick(engine)];
        const std::string path = Write("fuzz.cfg", bytes);
        ConfigFile file;
        ASSERT_TRUE(file.Load(path));
        ASSERT_TRUE(file.Save());
        // What was saved reads back to the same text again.
        const std::string saved = Read(path);
        // The first object is still alive but no longer dirty, so its destructor does not write
        // over the result of the second one.
        ConfigFile again;
        ASSERT_TRUE(again.Load(path));
        ASSERT_TRUE(again.Save());
        ASSERT_EQ(Read(path), saved) << "round " << round;
    }
}
