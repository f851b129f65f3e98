// The capture file: what the capture writes reads back, a crash costs only the last line, and
// damage is refused with the line it is on.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/CalibrationCaptureFile.h"

namespace {

// Gives each test a folder of its own under a random name, so tests running at the same time do
// not share a file. TearDown also runs after a failed ASSERT, so the folder goes away then too.
class CalibrationCaptureFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-capture-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
        path = (folder / "calibration.capture").string();
    }
    void TearDown() override { boost::filesystem::remove_all(folder); }

    static CaptureData Header()
    {
        // Only the cameras are filled in; wand, L-frame and frames keep their defaults. The names
        // hold a space and a percent sign on purpose: fields in the file are separated by spaces,
        // so a name must survive being written into such a line.
        CaptureData data;
        for (const char* name : {"left cam", "right%2"}) {
            CaptureCamera camera;
            camera.name = name;
            camera.start.width = 1280;
            camera.start.height = 1024;
            camera.start.focalLength = 6.1f;
            camera.start.pixelSize = 0.0048f;
            camera.start.principalX = 639.5f;
            camera.start.distortion[0] = -0.1f;
            camera.start.UpdateDerived();
            data.cameras.push_back(camera);
        }
        return data;
    }

    // Camera 0 sees all the blobs, at (10.25, 20.5), (11.25, 21.5) and so on, and camera 1 sees
    // none. Quarters and halves are exact in binary, so reading them back can be compared without
    // a tolerance for rounding.
    static CaptureFrame Frame(double t, int blobs)
    {
        CaptureFrame frame;
        frame.timestamp = t;
        frame.blobs.resize(2);
        for (int b = 0; b < blobs; ++b)
            frame.blobs[0].emplace_back(10.25 + b, 20.5 + b);
        frame.blobCounts = {blobs, 0};
        return frame;
    }

    // Binary mode keeps the bytes as they are on disk, which matters because a test cuts the text
    // by a byte count.
    std::string Text() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next Read; whatever the file held before is replaced.
    void Write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }

    boost::filesystem::path folder;
    std::string path;
};

}  // namespace

TEST_F(CalibrationCaptureFileTest, WhatIsWrittenReadsBack)
{
    CalibrationCaptureFile file;
    std::string error;
    ASSERT_TRUE(file.Create(path, Header(), error)) << error;
    ASSERT_TRUE(file.Append(Frame(0.01, 3)));
    ASSERT_TRUE(file.Append(Frame(0.02, 40)));  // more than are stored: the count only
    ASSERT_TRUE(file.Close());

    CaptureData data;
    ASSERT_TRUE(CalibrationCaptureFile::Read(path, data, error)) << error;
    ASSERT_EQ(data.cameras.size(), 2u);
    EXPECT_EQ(data.cameras[0].name, "left cam");
    EXPECT_EQ(data.cameras[1].name, "right%2");
    EXPECT_EQ(data.cameras[0].start.width, 1280);
    EXPECT_FLOAT_EQ(data.cameras[0].start.focalLength, 6.1f);
    EXPECT_FLOAT_EQ(data.cameras[0].start.principalX, 639.5f);
    EXPECT_FLOAT_EQ(data.cameras[0].start.distortion[0], -0.1f);
    // The header set neither a wand nor an L-frame, so the defaults have to come back from the
    // file.
    EXPECT_EQ(data.wand.Offsets(), CalibrationWand().Offsets());
    EXPECT_EQ(data.frame.Markers(), LFrame().Markers());
    ASSERT_EQ(data.frames.size(), 2u);
    EXPECT_DOUBLE_EQ(data.frames[0].timestamp, 0.01);
    ASSERT_EQ(data.frames[0].blobs[0].size(), 3u);
    // The third blob has b = 2, hence 10.25 + 2 and 20.5 + 2.
    EXPECT_DOUBLE_EQ(data.frames[0].blobs[0][2].x(), 12.25);
    EXPECT_DOUBLE_EQ(data.frames[0].blobs[0][2].y(), 22.5);
    EXPECT_EQ(data.frames[0].blobCounts, (std::vector<int>{3, 0}));
    EXPECT_TRUE(data.frames[1].blobs[0].empty());
    EXPECT_EQ(data.frames[1].blobCounts[0], 40);
}

TEST_F(CalibrationCaptureFileTest, ALastLineCutShortByACrashIsDropped)
{
    CalibrationCaptureFile file;
    std::string error;
    ASSERT_TRUE(file.Create(path, Header(), error));
    ASSERT_TRUE(file.Append(Frame(0.01, 3)));
    ASSERT_TRUE(file.Append(Frame(0.02, 3)));
    ASSERT_TRUE(file.Close());
    std::string text = Text();
    // Nine bytes take away the newline and the tail of the second frame's line but leave its
    // beginning. Read has to succeed with the first frame alone, not report damage.
    Write(text.substr(0, text.size() - 9));
    CaptureData data;
    ASSERT_TRUE(CalibrationCaptureFile::Read(path, data, error)) << error;
    EXPECT_EQ(data.frames.size(), 1u);
}

TEST_F(CalibrationCaptureFileTest, DamageIsRefusedNamingItsLine)
{
    CalibrationCaptureFile file;
    std::string error;
    ASSERT_TRUE(file.Create(path, Header(), error));
    ASSERT_TRUE(file.Append(Frame(0.01, 3)));
    ASSERT_TRUE(file.Close());
    const std::string good = Text();
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const std::string header = good.substr(0, good.find("\nf ") + 1);
    // A frame line holds the time, then for each camera a blob count followed by that many x y
    // pairs. In "f 0.5 2 1 2 3" the count 2 calls for four coordinates and only three numbers
    // follow; in "f 0.5 0 0 7" both cameras are done and 7 is left over.
    const Case cases[] = {
        {"empty", "", "line 1"},
        {"another file", "hello\n", "line 1"},
        {"a blob count out of range", header + "f 0.5 33 0 0\n", "line 6"},
        {"positions missing", header + "f 0.5 2 1 2 3\n", "line 6"},
        {"a number too many", header + "f 0.5 0 0 7\n", "line 6"},
        {"not a number", header + "f 0.5 1 1 nan 0\n", "line 6"},
        {"a symmetric wand", "VLX wand capture 1\n" + header.substr(header.find("camera")).replace(
                                 header.substr(header.find("camera")).find("wand 3"), 19, "wand 3 0 0.2 0.4\n"),
         "wand"},
        {"a frame before the header", "VLX wand capture 1\nf 0.5 0 0\n", "line 2"},
        {"an unknown line", header + "x 1\n", "unknown line"},
        {"a line without end", header + std::string(2000000, '1') + "\n", "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text);
        CaptureData data;
        EXPECT_FALSE(CalibrationCaptureFile::Read(path, data, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Most cases have a good header ahead of the bad line, so this also checks that a refused
        // read hands out nothing it had already parsed.
        EXPECT_TRUE(data.cameras.empty() && data.frames.empty());
    }
}

TEST_F(CalibrationCaptureFileTest, ALinkAtTheNameIsRefusedNotFollowed)
{
    const std::string target = (folder / "elsewhere").string();
    std::ofstream(target) << "keep";
    // The link sits where the capture would go and points to a file that already has content.
    // Opening it in the usual way would follow the link and empty that file.
    boost::filesystem::create_symlink(target, path);
    CalibrationCaptureFile file;
    std::string error;
    EXPECT_FALSE(file.Create(path, Header(), error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(file.IsOpen());
    // After a failed Create the object has no file, and Append must report that by returning
    // false.
    EXPECT_FALSE(file.Append(Frame(0.01, 3)));
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}
