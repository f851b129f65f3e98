/*
 * Checks how SettingsStore loads, reads, writes and saves settings, using files made in a fresh
 * folder for each test. A table gives each listed key its file line, expected text, reader and
 * writer, so that one loop can try every reader against every file. Other tests cover the layout
 * of the saved file, the change count, the single process instance, two threads on one store, and
 * refused values. Getters are called with a preset variable, so a check afterwards shows whether a
 * getter that returned false left it alone.
 */
#include "acquisition/SettingsStore.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

using Kestrix::SettingsStore;

// Each test gets its own folder, made before it runs and removed with its files afterwards, so
// tests can reuse names such as server.cfg.
class SettingsStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        // unique_path puts a random hex digit in place of each %, which keeps test processes
        // running at the same time out of each other's folders.
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("settings-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
    }
    void TearDown() override { boost::filesystem::remove_all(folder); }

    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = (folder / name).string();
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path reaches Load. Binary mode keeps "\n" and "\r\n" exactly as the test
        // wrote them, and an existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Returns the raw bytes, so that a saved file can be compared with a literal, line ends
    // included.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    boost::filesystem::path folder;
};

// One row per key: its line in a file (written with unusual case and
// spacing), the value read back as text, and a writer that stores 4 (a value
// every key's rule accepts).
struct Key {
    const char* name;
    const char* line;
    const char* value;
    std::function<bool(const SettingsStore&, std::string&)> read;  // false when absent
    std::function<bool(SettingsStore&)> writeFour;                 // empty for the read-only key
};

// Wraps a getter of any value type so that the table can hold them all alike. T is named by the
// caller because the getter's type is deduced from the argument. The value starts at `initial` and
// is printed even when the getter returns false, so an untouched -1.0f comes out as "-1".
template <typename T, typename Getter>
std::function<bool(const SettingsStore&, std::string&)> Reader(Getter getter, T initial)
{
    return [getter, initial](const SettingsStore& store, std::string& text) {
        T value = initial;
        const bool found = (store.*getter)(value);
        std::ostringstream out;
        out << value;
        text = out.str();
        return found;
    };
}

// Converts 4 to the setter's own value type and passes on the setter's result, so a refused write
// shows up as false.
template <typename T, typename Setter>
std::function<bool(SettingsStore&)> Writer(Setter setter)
{
    return [setter](SettingsStore& store) { return (store.*setter)(T(4)); };
}

std::vector<Key> KeyTable()
{
    using S = SettingsStore;
    // The initial values -1 and 99 must differ from every value in the lines below; otherwise an
    // untouched variable would look like one that was read. The lines also vary the syntax: lower
    // and upper case names, a colon instead of an equals sign, spaces around the value, and a
    // remark after a semicolon.
    return {
        {"BlobDetectionMethod", "[tracking]\nblobdetectionmethod = 2 \n", "2",
         Reader<int>(&S::GetBlobDetectionMethod, -1), Writer<int>(&S::SetBlobDetectionMethod)},
        {"Exposure", "[CAMERA]\nExposure: 0.125\n", "0.125", Reader<float>(&S::GetExposure, -1.0f),
         Writer<float>(&S::SetExposure)},
        {"FrameToFrameDistance", "[Tracking]\nFrameToFrameDistance=0.005\n", "0.005",
         Reader<float>(&S::GetFrameToFrameDistance, -1.0f), Writer<float>(&S::SetFrameToFrameDistance)},
        {"MaximumBlobs", "[Tracking]\nMAXIMUMBLOBS=150\n", "150", Reader<std::uint32_t>(&S::GetMaximumBlobs, 99u),
         Writer<std::uint32_t>(&S::SetMaximumBlobs)},
        {"MaximumMismatch", "[Tracking]\nMaximumMismatch=0.002\n", "0.002",
         Reader<float>(&S::GetMaximumMismatch, -1.0f), Writer<float>(&S::SetMaximumMismatch)},
        {"ModelpointsToMatch", "[Tracking]\nModelpointsToMatch=4\n", "4",
         Reader<std::uint32_t>(&S::GetModelpointsToMatch, 99u), Writer<std::uint32_t>(&S::SetModelpointsToMatch)},
        {"StereoEpiError", "[Tracking]\nStereoEpiError = 4 ; remark\n", "4",
         Reader<float>(&S::GetStereoEpiError, -1.0f), Writer<float>(&S::SetStereoEpiError)},
        {"ThreePointMatching", "[Tracking]\nThreePointMatching=1\n", "1",
         Reader<std::uint32_t>(&S::GetThreePointMatching, 99u), nullptr},
        {"TriggerFrequency", "[Triggering]\nTriggerFrequency=60\n", "60",
         Reader<float>(&S::GetTriggerFrequency, -1.0f), Writer<float>(&S::SetTriggerFrequency)},
    };
}

}  // namespace

// Every key in a file of its own: its reader finds it, and every other
// reader reports it absent and keeps the caller's value (the initial value
// of the table).
TEST_F(SettingsStoreTest, EachReaderFindsOnlyItsOwnSectionAndKey)
{
    const std::vector<Key> keys = KeyTable();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(keys[k].name);
        // A new store for each key, together with the overwritten only.cfg, means that nothing
        // from the previous row can be found.
        SettingsStore store;
        ASSERT_TRUE(store.Load(Write("only.cfg", keys[k].line)));
        for (std::size_t other = 0; other < keys.size(); ++other) {
            std::string text;
            const bool found = keys[other].read(store, text);
            // Nine rows make 81 reads, of which only the nine with other == k may succeed.
            EXPECT_EQ(found, other == k) << keys[other].name;
            if (other == k)
                EXPECT_EQ(text, keys[k].value);
            else
                EXPECT_TRUE(text == "-1" || text == "99") << keys[other].name << " changed to " << text;
        }
    }
}

TEST_F(SettingsStoreTest, KeysInTheWrongSectionDoNotCount)
{
    SettingsStore store;
    // The first two keys stand before any section header, and the others under a section that is
    // not theirs. Every value is 1, which differs from all four presets below, so a wrongly
    // accepted line would change a variable.
    ASSERT_TRUE(store.Load(Write("wrong.cfg",
        "Exposure=1\nStereoEpiError=1\n[Camera]\nTriggerFrequency=1\nMaximumBlobs=1\n[Triggering]\nExposure=1\n")));
    float exposure = 7.5f, epi = 4.0f, frequency = 30.0f;
    std::uint32_t blobs = 200;
    EXPECT_FALSE(store.GetExposure(exposure));
    EXPECT_FALSE(store.GetStereoEpiError(epi));
    EXPECT_FALSE(store.GetTriggerFrequency(frequency));
    EXPECT_FALSE(store.GetMaximumBlobs(blobs));
    EXPECT_EQ(exposure, 7.5f);
    EXPECT_EQ(epi, 4.0f);
    EXPECT_EQ(frequency, 30.0f);
    EXPECT_EQ(blobs, 200u);
}

TEST_F(SettingsStoreTest, WritersStoreUnderTheirSectionAndSaveWritesThem)
{
    const std::string path = (folder / "server.cfg").string();
    SettingsStore store;
    // Load returns false here, yet the call is needed: it gives the store the path that Save
    // writes to further down.
    EXPECT_FALSE(store.Load(path));  // missing: the path is remembered
    EXPECT_EQ(store.Path(), path);
    // The tracking settings change writes in this order.
    store.SetBlobDetectionMethod(1);
    store.SetStereoEpiError(8.704f);
    store.SetFrameToFrameDistance(0.004f);
    store.SetMaximumMismatch(0.003f);
    store.SetModelpointsToMatch(5u);
    store.SetMaximumBlobs(200u);
    store.SetExposure(0.5f);
    store.SetTriggerFrequency(30.0f);
    ASSERT_TRUE(store.Save());
    // Sections and keys come out in the order in which they were first written, with an empty line
    // before each section, the first included. Changing the order of the setter calls above
    // changes this text.
    EXPECT_EQ(Read(path),
              "\n[Tracking]\n"
              "BlobDetectionMethod = 1\n"
              "StereoEpiError = 8.704\n"
              "FrameToFrameDistance = 0.004\n"
              "MaximumMismatch = 0.003\n"
              "ModelpointsToMatch = 5\n"
              "MaximumBlobs = 200\n"
              "\n[Camera]\n"
              "Exposure = 0.5\n"
              "\n[Triggering]\n"
              "TriggerFrequency = 30\n");

    // This runs on the store filled above, so each write replaces a value already there:
    // StereoEpiError goes from 8.704 to 4. The row with an empty writer is skipped, since calling
    // an empty std::function throws.
    for (const Key& key : KeyTable()) {
        SCOPED_TRACE(key.name);
        if (!key.writeFour)
            continue;
        EXPECT_TRUE(key.writeFour(store));
        std::string text;
        EXPECT_TRUE(key.read(store, text));
        EXPECT_EQ(text, "4");
    }
}

// A caller that keeps a value (the detector's row band) reads it again only when the count
// moved: every load and write moves it, reads never do.
TEST_F(SettingsStoreTest, TheChangeCountMovesWithEveryLoadAndWriteOnly)
{
    SettingsStore store;
    // Only differences count here; the test relies neither on the starting number nor on the size
    // of a step.
    std::uint64_t count = store.Changes();
    // Tells whether the count moved since the last call, and takes the new count as the next
    // starting point. Each call therefore covers just the steps between it and the one before.
    const auto moved = [&store, &count] {
        const std::uint64_t now = store.Changes();
        const bool changed = now != count;
        count = now;
        return changed;
    };
    EXPECT_TRUE(store.Load(Write("server.cfg", "[Tracking]\nStereoEpiError = 3\n")));
    EXPECT_TRUE(moved());
    float band = 0.0f;
    EXPECT_TRUE(store.GetStereoEpiError(band));
    EXPECT_EQ(band, 3.0f);
    EXPECT_FALSE(moved());
    EXPECT_TRUE(store.SetStereoEpiError(6.0f));
    EXPECT_TRUE(moved());
    // A value stored through the general outputs setter has to move the count too, not only the
    // typed setters.
    EXPECT_TRUE(store.SetOutputsValue("VrpnPort", "3884"));
    EXPECT_TRUE(moved());
    EXPECT_FALSE(store.SetStereoEpiError(-1.0f));  // refused: nothing changed
    EXPECT_FALSE(moved());
    // The refused -1 must leave the earlier 6 in place, as well as the count.
    EXPECT_TRUE(store.GetStereoEpiError(band));
    EXPECT_EQ(band, 6.0f);
}

TEST_F(SettingsStoreTest, TheProcessStoreIsOneInstance)
{
    SettingsStore* first = nullptr;
    SettingsStore* second = nullptr;
    // Both threads may be the first to ask for the instance, so its creation has to cope with two
    // callers at once. The joins come before the comparison because they make both pointers
    // visible to this thread.
    std::thread a([&first] { first = &SettingsStore::Instance(); });
    std::thread b([&second] { second = &SettingsStore::Instance(); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, &SettingsStore::Instance());
}

TEST_F(SettingsStoreTest, ConcurrentReadersAndWritersAreSafe)
{
    SettingsStore store;
    // busy.cfg does not exist yet, so the result is not checked; the call sets the path for the
    // Save at the end.
    store.Load((folder / "busy.cfg").string());
    std::thread writer([&store] {
        for (int i = 0; i < 2000; ++i) {
            store.SetExposure(static_cast<float>(i));
            store.SetMaximumBlobs(static_cast<std::uint32_t>(i));
        }
    });
    float exposure = 0.0f;
    std::uint32_t blobs = 0;
    // These results go unchecked, because a read may run before the first write or between any
    // two. Only after the join is the value certain: the last one written, 1999.
    for (int i = 0; i < 2000; ++i) {
        store.GetExposure(exposure);
        store.GetMaximumBlobs(blobs);
    }
    writer.join();
    EXPECT_TRUE(store.GetExposure(exposure));
    EXPECT_EQ(exposure, 1999.0f);
    EXPECT_TRUE(store.Save());
}

// Values that would stop tracking without a word are refused from the file (the default stays,
// the file names them once) and from a writer alike; the file keeps its text.
TEST_F(SettingsStoreTest, ValuesOutsideTheirRuleLeaveTheDefaultAndAreNamed)
{
    // Eight values break their rule and one, OrientationFilter = 0.5, keeps it, so the test also
    // shows that a bad neighbour does not spoil a good line.
    const std::string path = Write("server.cfg",
                                   "[Tracking]\nStereoEpiError = nan\nFrameToFrameDistance = -1\nMaximumMismatch = 0\n"
                                   "MaximumBlobs = -1\nModelpointsToMatch = 2\nPositionFilter = 1.5\n"
                                   "OrientationFilter = 0.5\n[Camera]\nExposure = 0\n[Triggering]\nTriggerFrequency = abc\n");
    SettingsStore store;
    // Capturing has to start before Load, which reports refused values on stderr while it reads.
    // Load still returns true, as refused values do not make the file unreadable.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.Load(path));
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"[Tracking] StereoEpiError = nan is not a positive number of pixels",
                             "[Tracking] FrameToFrameDistance = -1 is not", "[Tracking] MaximumMismatch = 0 is not",
                             "[Tracking] MaximumBlobs = -1 is not", "[Tracking] ModelpointsToMatch = 2 is not",
                             "[Tracking] PositionFilter = 1.5 is not a number from 0 to 0.99",
                             "[Camera] Exposure = 0 is not", "[Triggering] TriggerFrequency = abc is not"}) {
        // Each message starts with the file's path and then the section, key and text as written.
        // Most entries stop at "is not", which leaves the rest of the wording free to change.
        EXPECT_NE(err.find(path + ": " + line), std::string::npos) << line << "\n" << err;
    }
    EXPECT_EQ(err.find("OrientationFilter"), std::string::npos) << err;

    // These presets stand for a caller's defaults. Of the getters below only the one for
    // OrientationFilter may return true and change its variable, from 0.84 to 0.5.
    float epi = 4.0f, distance = 0.004f, mismatch = 0.003f, exposure = 0.01f, frequency = 30.0f;
    std::uint32_t blobs = 200, points = 5;
    double position = 0.79, orientation = 0.84;
    EXPECT_FALSE(store.GetStereoEpiError(epi));
    EXPECT_FALSE(store.GetFrameToFrameDistance(distance));
    EXPECT_FALSE(store.GetMaximumMismatch(mismatch));
    EXPECT_FALSE(store.GetMaximumBlobs(blobs));
    EXPECT_FALSE(store.GetModelpointsToMatch(points));
    EXPECT_FALSE(store.GetPositionFilter(position));
    EXPECT_FALSE(store.GetExposure(exposure));
    EXPECT_FALSE(store.GetTriggerFrequency(frequency));
    EXPECT_TRUE(store.GetOrientationFilter(orientation));
    EXPECT_EQ(epi, 4.0f);
    EXPECT_EQ(distance, 0.004f);
    EXPECT_EQ(mismatch, 0.003f);
    EXPECT_EQ(blobs, 200u);
    EXPECT_EQ(points, 5u);
    EXPECT_EQ(position, 0.79);
    EXPECT_EQ(exposure, 0.01f);
    EXPECT_EQ(frequency, 30.0f);
    EXPECT_EQ(orientation, 0.5);

    // A writer takes the same rule.
    EXPECT_FALSE(store.SetStereoEpiError(-1.0f));
    // NaN compares false with everything, so a rule written as "refuse if below 0 or above 0.99"
    // would let it through.
    EXPECT_FALSE(store.SetPositionFilter(std::nan("")));
    // The upper limit belongs to the range: 0.99 is accepted and 0.991 is not.
    EXPECT_FALSE(SettingsStore::Accepts("PositionFilter", 0.991));
    EXPECT_TRUE(SettingsStore::Accepts("PositionFilter", 0.99));
    EXPECT_TRUE(SettingsStore::Accepts("BlobDetectionMethod", -7));  // no rule

    // Nothing the file had is dropped by a save, refused values included.
    ASSERT_TRUE(store.SetPositionFilter(0.5));
    ASSERT_TRUE(store.Save());
    const std::string saved = Read(path);
    for (const char* kept : {"StereoEpiError = nan", "TriggerFrequency = abc", "PositionFilter = 0.5",
                             "OrientationFilter = 0.5", "MaximumBlobs = -1"}) {
        EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
    }
}

// A text that does not begin with a number ("nan" and "abc" read as 0) must not slip in as a
// value the rule happens to accept; text after a number stays ignored, as it always was.
TEST_F(SettingsStoreTest, TextsThatBeginWithNoNumberLeaveTheDefaultAndAreNamed)
{
    // Lines end in "\r\n" here, so the carriage return must not count as part of a value or a
    // section name. StereoEpiError and Exposure are the valid lines: a number followed by a
    // remark, and one with an exponent.
    const std::string path = Write("server.cfg",
                                   "[Tracking]\r\nPositionFilter = nan\r\nOrientationFilter = abc\r\nMaximumBlobs = x12\r\n"
                                   "StereoEpiError = 7.5 ; from the calibration\r\n[Camera]\r\nExposure = 1e-3\r\n"
                                   "[Triggering]\r\nTriggerFrequency = inf\r\n");
    SettingsStore store;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.Load(path));
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"[Tracking] PositionFilter = nan is not a number from 0 to 0.99",
                             "[Tracking] OrientationFilter = abc is not", "[Tracking] MaximumBlobs = x12 is not",
                             "[Triggering] TriggerFrequency = inf is not"}) {
        EXPECT_NE(err.find(path + ": " + line), std::string::npos) << line << "\n" << err;
    }
    // Neither valid key may be named, although one has text after its number.
    EXPECT_EQ(err.find("StereoEpiError"), std::string::npos) << err;
    EXPECT_EQ(err.find("Exposure"), std::string::npos) << err;

    // No preset is 0, so a text wrongly read as 0 would show up in the comparisons below.
    double position = 0.79, orientation = 0.84;
    std::uint32_t blobs = 200;
    float frequency = 30.0f, epi = 4.0f, exposure = 0.01f;
    EXPECT_FALSE(store.GetPositionFilter(position));
    EXPECT_FALSE(store.GetOrientationFilter(orientation));
    EXPECT_FALSE(store.GetMaximumBlobs(blobs));
    EXPECT_FALSE(store.GetTriggerFrequency(frequency));
    EXPECT_EQ(position, 0.79);
    EXPECT_EQ(orientation, 0.84);
    EXPECT_EQ(blobs, 200u);
    EXPECT_EQ(frequency, 30.0f);
    EXPECT_TRUE(store.GetStereoEpiError(epi));
    EXPECT_TRUE(store.GetExposure(exposure));
    EXPECT_EQ(epi, 7.5f);
    // 1e-3 must be read with its exponent; stopping at the "e" would give 1.
    EXPECT_EQ(exposure, 0.001f);
}
