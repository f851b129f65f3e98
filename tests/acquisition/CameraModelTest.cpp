/*
 * Exercises a CameraModel: its calibration text file, the matrices derived from its fields, and
 * its lookup table for lens undistortion. Helpers build either a filled model or hand-made file
 * bytes, and the tests pass these through Write, Read, Project and UndistortBlob and compare the
 * results with computed values. Fields are set first, UpdateDerived then refreshes the matrices,
 * and BuildUndistortionMap has to run, or a map has to be supplied, before UndistortBlob can
 * succeed. The map stores two floats per pixel, column by column, so entry (x, y) starts at (x *
 * height + y) * 2.
 */
#include "acquisition/CameraModel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#ifdef VLX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class CalibrationFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two random numbers go into the name because create_directories accepts a folder that
        // already exists, so a clash would silently share files between parallel runs.
        std::random_device random;
        folder = fs::temp_directory_path() / ("vlx-cam-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        // The error_code overload reports failure through its argument, so a folder that cannot be
        // removed does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string PathOf(const std::string& name) const { return (folder / name).string(); }
    std::string ReadText(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteBytes(const std::string& path, const std::string& bytes) const
    {
        // The stream is a temporary that is destroyed at the end of the statement. That flushes
        // and closes the file, so the caller can read it straight afterwards. Binary mode keeps
        // map bytes and line ends as given.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path folder;
};

// A 1280 x 1024 camera with a rotated pose and a noticeable lens.
CameraModel SampleModel(bool fisheye)
{
    // The two axes get different scales, and the principal point lies off the image centre of
    // (640, 512). Swapped axes or an assumed centre therefore change the results instead of
    // cancelling out.
    CameraModel m;
    m.width = 1280;
    m.height = 1024;
    m.pixelSize = 0.0048f;
    m.focalLength = fisheye ? 6.0f : 4.5f;
    m.scaleX = 1.0f;
    m.scaleY = 1.0025f;
    m.principalX = 645.25f;
    m.principalY = 509.75f;
    // Using the cosine and sine of one angle keeps the pose a true rotation: cos 0.3 is about
    // 0.955 and sin 0.3 about 0.296, and their squares add up to 1, so the axes have unit length.
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    // Rotation about y by 0.3 rad, column-major; translation in elements 12-14.
    const float pose[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0.125f, -0.25f, 1.5f, 1};
    std::memcpy(m.worldFromCamera, pose, sizeof pose);
    if (fisheye) {
        // The four numbers mean different things in the two branches. Here they are the
        // coefficients of the fisheye polynomial; in the other branch they are two radial terms
        // followed by two tangential ones, the order OpenCV uses.
        const float d[4] = {-0.05f, 0.012f, -0.002f, 0.0004f};
        std::memcpy(m.distortion, d, sizeof d);
        m.fisheye = 1;
    } else {
        const float d[4] = {-0.3f, 0.08f, 0.0012f, -0.0007f};
        std::memcpy(m.distortion, d, sizeof d);
    }
    // This has to come after the fields are set, since the intrinsics and the inverse pose are
    // computed from them. Callers that change a field of the returned model need to call it again.
    m.UpdateDerived();
    return m;
}

// Gives the four bytes of a float as a map in a file holds them, lowest byte first. Shifting the
// bit pattern instead of copying memory makes the result independent of the host's byte order:
// 1.0f is 0x3f800000 and becomes 00 00 80 3f.
std::string LittleEndian(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
}

// A complete file without a map: image size, pixel size and focal length, scales, principal point,
// three pose axes, translation, distortion and the fisheye flag. The image is just 4 x 3, so a
// full map is 24 floats. The flag has to stay the last line, because one test cuts it off and
// SmallMap appends its header directly after it.
const char* const kSmallFile =
    "4 3\n\n0.006000 3.500000\n\n1.000000 1.000000\n\n2.000000 1.000000\n\n"
    "1.000000 0.000000 0.000000\n0.000000 1.000000 0.000000\n0.000000 0.000000 1.000000\n\n"
    "0.100000 0.000000 0.000000\n\n0.000000 0.000000 0.000000 0.000000\n\n0\n";

// Map entry (x, y) of the hand-made 4 x 3 table.
float SmallEntry(int x, int y, int k) { return k == 0 ? 10.0f * x + 0.5f * y : 100.0f * y + x * x; }

// Appends a map header and binary floats to kSmallFile. The header counts and the number of floats
// really written are separate arguments, so a caller can make them disagree.
std::string SmallMap(int count1, int count2, int elementSize, int elements)
{
    std::string text = std::string(kSmallFile) + "DISTORTIONMAP " + std::to_string(count1) + " " +
                       std::to_string(count2) + " " + std::to_string(elementSize) + "\r\n";
    // Counts floats across all three loops, so the data can stop in the middle of an entry. With
    // 23 elements the y value of entry (3, 2) is missing.
    int written = 0;
    // The column is the outer loop, which gives the order in which the model indexes its map.
    // Entry (2, 1) is the eighth pair and holds 20.5 and 104.
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 3; ++y)
            for (int k = 0; k < 2; ++k)
                if (written++ < elements)
                    text += LittleEndian(SmallEntry(x, y, k));
    return text;
}

} // namespace

TEST(CameraModel, DefaultsAndDerivedMatrices)
{
    CameraModel m;
    // A map from earlier use is planted so that the HasUndistortionMap check shows InitDefault
    // dropping it.
    m.undistortionMap.assign(640 * 480 * 2, 0.0f);
    m.InitDefault(3);
    EXPECT_FALSE(m.HasUndistortionMap());
    EXPECT_FLOAT_EQ(m.worldFromCamera[12], 0.1f);
    // With an unrotated pose the inverse merely negates the translation. The argument of
    // InitDefault selects the side: 3 puts the camera at x = 0.1 and 0 puts it at x = -0.1.
    EXPECT_FLOAT_EQ(m.cameraFromWorld[12], -0.1f);
    m.InitDefault(0);
    EXPECT_FLOAT_EQ(m.worldFromCamera[12], -0.1f);
    EXPECT_FLOAT_EQ(m.cameraFromWorld[12], 0.1f);
    EXPECT_EQ(m.width, 640);
    EXPECT_EQ(m.height, 480);
    // The focal length in pixels is the focal length divided by the pixel size, here about 583.33.
    const float f = 3.5f / 0.006f;
    EXPECT_FLOAT_EQ(m.intrinsic[0], f);
    EXPECT_FLOAT_EQ(m.intrinsic[4], f);
    // The 3 x 3 matrices are stored by columns, so the principal point is in elements 6 and 7, not
    // 2 and 5.
    EXPECT_FLOAT_EQ(m.intrinsic[6], 320.0f);
    EXPECT_FLOAT_EQ(m.intrinsic[7], 240.0f);
    EXPECT_FLOAT_EQ(m.intrinsic[8], 1.0f);
    EXPECT_FLOAT_EQ(m.inverseIntrinsic[0], 1.0f / f);
    // Inverting the intrinsics divides the negated principal point by the focal length: -320 /
    // 583.33 is about -0.549.
    EXPECT_FLOAT_EQ(m.inverseIntrinsic[6], -320.0f / f);
    EXPECT_FLOAT_EQ(m.inverseIntrinsic[7], -240.0f / f);

    // Projection goes through the pose, the lens and the intrinsics.
    CameraModel r = SampleModel(false);
    // Dividing by the depth of 2 gives the normalized point (0.1, -0.05), which is what Distort
    // receives below. The expected pixel is thus computed without the inverse pose that Project
    // depends on.
    const float inCamera[3] = {0.2f, -0.1f, 2.0f};
    float inWorld[3];
    for (int i = 0; i < 3; ++i)
        inWorld[i] = r.worldFromCamera[i] * inCamera[0] + r.worldFromCamera[4 + i] * inCamera[1] +
                     r.worldFromCamera[8 + i] * inCamera[2] + r.worldFromCamera[12 + i];
    float pixel[2], xd, yd;
    ASSERT_TRUE(r.Project(inWorld, pixel));
    r.Distort(0.1f, -0.05f, xd, yd);
    EXPECT_NEAR(pixel[0], r.intrinsic[0] * xd + r.intrinsic[6], 1e-3);
    EXPECT_NEAR(pixel[1], r.intrinsic[4] * yd + r.intrinsic[7], 1e-3);
    // The camera position minus its z axis is a point one unit behind the lens. The y component
    // needs no subtraction because element 9 of the sample pose is zero.
    const float behind[3] = {r.worldFromCamera[12] - r.worldFromCamera[8], r.worldFromCamera[13],
                             r.worldFromCamera[14] - r.worldFromCamera[10]};
    EXPECT_FALSE(r.Project(behind, pixel));
}

TEST_F(CalibrationFiles, WritesTheExactLayoutAndReadsItBack)
{
    CameraModel m = SampleModel(true);
    // The model carries a full map so that the search for DISTORTIONMAP below shows that Write
    // leaves it out.
    m.undistortionMap.assign(size_t(m.width) * m.height * 2, 1.0f);
    const std::string path = PathOf("corvel_cam0.cam");
    ASSERT_EQ(CameraModel::Write(path, m), 1);
    const std::string text = ReadText(path);
    const std::string expectedStart = "1280 1024\n\n0.004800 6.000000\n\n1.000000 1.002500\n\n645.250000 509.750000\n\n";
    EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
    const std::string expectedEnd =
        "0.125000 -0.250000 1.500000\n\n-0.050000 0.012000 -0.002000 0.000400\n\n1\n";
    ASSERT_GE(text.size(), expectedEnd.size());
    EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd);
    EXPECT_EQ(text.find("DISTORTIONMAP"), std::string::npos);

    // Every row of a default camera, byte for byte: the pose rows are the axis columns.
    CameraModel odd;
    // The two changed pose elements differ in value and sign, so writing rows where columns are
    // meant would produce a different text. An unrotated pose reads the same either way.
    odd.InitDefault(1);
    odd.worldFromCamera[1] = 0.25f;  // x axis, y component: row 5
    odd.worldFromCamera[4] = -0.5f;  // y axis, x component: row 6
    odd.distortion[2] = 0.001f;
    const std::string defaultPath = PathOf("corvel_default.cam");
    ASSERT_EQ(CameraModel::Write(defaultPath, odd), 1);
    EXPECT_EQ(ReadText(defaultPath),
              "640 480\n\n0.006000 3.500000\n\n1.000000 1.000000\n\n320.000000 240.000000\n\n"
              "1.000000 0.250000 0.000000\n-0.500000 1.000000 0.000000\n0.000000 0.000000 1.000000\n\n"
              "0.100000 0.000000 0.000000\n\n0.000000 0.000000 0.001000 0.000000\n\n0\n");

    CameraModel back;
    back.undistortionMap.assign(640 * 480 * 2, 0.0f);  // a map of another lens must not survive
    ASSERT_EQ(CameraModel::Read(path, back), 1);
    EXPECT_EQ(back.width, m.width);
    EXPECT_EQ(back.height, m.height);
    EXPECT_EQ(back.fisheye, 1);
    EXPECT_FALSE(back.HasUndistortionMap());
    // The file keeps six decimals, which can shift a value by up to 0.0000005. The sample's pixel
    // size and focal length fit into six decimals, and that matters for the intrinsics: such a
    // shift in a pixel size of 0.0048 would move the 1250 pixel focal length by about 0.13.
    EXPECT_NEAR(back.pixelSize, m.pixelSize, 1e-6);
    EXPECT_NEAR(back.focalLength, m.focalLength, 1e-6);
    EXPECT_NEAR(back.scaleY, m.scaleY, 1e-6);
    EXPECT_NEAR(back.principalX, m.principalX, 1e-6);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(back.worldFromCamera[i], m.worldFromCamera[i], 1e-6) << i;
    // The file holds neither the inverse pose nor the intrinsics, so these comparisons check that
    // Read recomputes them. The tolerances are wider because rounding in several stored values
    // adds up.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(back.cameraFromWorld[i], m.cameraFromWorld[i], 1e-5) << i;
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(back.intrinsic[i], m.intrinsic[i], 1e-3) << i;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(back.distortion[i], m.distortion[i], 1e-6) << i;
}

TEST_F(CalibrationFiles, AcceptsAnyBlanksAndAFileEndingAfterTheDistortionRow)
{
    std::string text = kSmallFile;
    // Searching from the end finds the flag's own line, as the distortion row before it is
    // followed by a blank line.
    text = text.substr(0, text.rfind("0\n"));  // drop the fisheye flag
    for (char& c : text)
        if (c == ' ')
            c = '\t';
    const std::string path = PathOf("row9.cam");
    WriteBytes(path, text);
    CameraModel m;
    // Starts with the opposite value, so the zero expected below has to come from Read and not
    // from what the model held before.
    m.fisheye = 1;
    ASSERT_EQ(CameraModel::Read(path, m), 1);
    EXPECT_EQ(m.fisheye, 0);
    EXPECT_EQ(m.width, 4);
    EXPECT_FLOAT_EQ(m.principalX, 2.0f);
    EXPECT_FLOAT_EQ(m.worldFromCamera[12], 0.1f);
    // The pose rows in the file have three numbers each, so the final 1 of the 4 x 4 matrix is not
    // in the text.
    EXPECT_FLOAT_EQ(m.worldFromCamera[15], 1.0f);
}

TEST_F(CalibrationFiles, UsesAStoredMapAndRejectsOneThatDoesNotFit)
{
    const std::string good = PathOf("map.cam");
    // The header matches the data: 4 columns, 3 rows, 4 bytes per float, and 4 * 3 * 2 = 24
    // floats.
    WriteBytes(good, SmallMap(4, 3, 4, 24));
    CameraModel m;
    ASSERT_EQ(CameraModel::Read(good, m), 1);
    ASSERT_TRUE(m.HasUndistortionMap());
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 3; ++y) {
            EXPECT_FLOAT_EQ(m.undistortionMap[(x * 3 + y) * 2], SmallEntry(x, y, 0));
            EXPECT_FLOAT_EQ(m.undistortionMap[(x * 3 + y) * 2 + 1], SmallEntry(x, y, 1));
        }

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each entry breaks one thing in an otherwise valid file. The negative counts multiply to +12,
    // the right number of pixels, so comparing the product alone would accept them. The last entry
    // damages the scale row, the first place where the searched text occurs, after the image size
    // has already been read.
    const Case cases[] = {
        {"data ends early", SmallMap(4, 3, 4, 23)},
        {"counts larger than the image", SmallMap(40, 30, 4, 24)},
        {"counts smaller than the image", SmallMap(2, 3, 4, 24)},
        {"negative counts", SmallMap(-4, -3, 4, 24)},
        {"element size 8", SmallMap(4, 3, 8, 24)},
        {"a row short of numbers", std::string(kSmallFile).replace(std::string(kSmallFile).find("1.000000 1.000000"), 17, "1.000000 x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf("bad.cam");
        WriteBytes(path, c.bytes);
        CameraModel bad;
        // Capturing starts just before the call and ends when the text is fetched, so the
        // comparison covers the whole message and would notice extra output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(CameraModel::Read(path, bad), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Could not read camera from file " + path + "\n");
        EXPECT_EQ(bad.width, 4);  // parsed fields stay
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(CameraModel::Read(PathOf("missing.cam"), m), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Could not open camera file " + PathOf("missing.cam") + "\n");
}

TEST_F(CalibrationFiles, AFileThatCannotBeWrittenIsReportedAndGoesToStandardError)
{
    CameraModel m;
    m.InitDefault(1);
    const std::string path = PathOf("no/such/folder/cam.cam");
    testing::internal::CaptureStderr();
    std::string error;
    EXPECT_EQ(CameraModel::Write(path, m, &error), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // On failure the calibration itself follows the message, so its values can still be recovered
    // from the error output. The text begins with the usual size row.
    EXPECT_NE(err.find("Could not open file " + path + " to write camera, writing to stderr\n640 480\n\n"), std::string::npos) << err;
    // The dump has to reach the fisheye flag, the last line of the format, so a text cut short
    // would fail here.
    EXPECT_EQ(err.substr(err.size() - 3), "\n0\n");
    // The reported name ends in .tmp because Write opens a file beside the target first, not the
    // target itself.
    EXPECT_NE(error.find(path + ".tmp: No such file or directory"), std::string::npos) << error;
}

TEST_F(CalibrationFiles, NeitherAFifoNorALinkIsReadAndWritesNeverGoThroughALink)
{
    CameraModel m;
    const std::string fifo = PathOf("corvel_fifo.cam");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CameraModel::Read(fifo, m), 0);  // a plain open would wait for a writer for ever
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fifo + " is not a regular file"), std::string::npos) << err;

    // Resets the model after the refused read, so that real.cam gets known contents.
    m.InitDefault(0);
    ASSERT_EQ(CameraModel::Write(PathOf("real.cam"), m), 1);
    std::filesystem::create_symlink(PathOf("real.cam"), PathOf("corvel_link.cam"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(CameraModel::Read(PathOf("corvel_link.cam"), m), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is a symbolic link"), std::string::npos) << err;

    // Rewriting the calibration replaces the link; the file it pointed to stays as it was.
    const std::string before = CameraModel::Text(m);
    // The earlier text was taken from the model after the refused read of the link, so comparing
    // it with real.cam also requires that read to have left the model alone. The new translation
    // makes the second file differ from the first.
    m.worldFromCamera[12] = 0.5f;
    ASSERT_EQ(CameraModel::Write(PathOf("corvel_link.cam"), m), 1);
    std::ifstream real(PathOf("real.cam"), std::ios::binary);
    std::ostringstream content;
    content << real.rdbuf();
    EXPECT_EQ(content.str(), before);
    EXPECT_FALSE(std::filesystem::is_symlink(PathOf("corvel_link.cam")));
    // The intermediate file must not stay behind once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(PathOf("corvel_link.cam.tmp")));
}

// A lens whose forward mapping runs far outside the image made the map's
// margin (the ceiling of the excess) overflow an int.
TEST_F(CalibrationFiles, AWildLensBuildsABoundedMap)
{
    const std::string path = PathOf("wild.cam");
    // The focal length is 60 / 0.2 = 300 pixels, but the y scale of 4000000 and the strong
    // distortion throw points far beyond the 64 x 8 image. The numbers are also written without
    // fixed decimals, which Read has to accept.
    std::ofstream(path, std::ios::binary) << "64 8\n\n0.2 60\n\n1 4000000\n\n1 1\n\n1 0 0\n0 1 0\n0 0 1\n\n3 0 3\n\n0 1 3 0\n\n0\n";
    CameraModel m;
    ASSERT_EQ(CameraModel::Read(path, m), 1);
    m.BuildUndistortionMap();
    ASSERT_TRUE(m.HasUndistortionMap());
    float ux = 0.0f, uy = 0.0f;
    // Checks just that a position inside the image can be looked up. With a lens this extreme the
    // resulting coordinates are not compared.
    EXPECT_TRUE(m.UndistortBlob(10.5f, 3.5f, ux, uy));
}

TEST(CameraModel, UnusableNamesWhatTheDetectorCannotUse)
{
    CameraModel good;
    good.InitDefault(0);
    EXPECT_EQ(CameraModel::Unusable(good, 640, 480), "");
    EXPECT_EQ(CameraModel::Unusable(good, 0, 0), "") << "a camera of unknown size";
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing and convert
        // to it.
        void (*change)(CameraModel&);
        const char* reason;
    };
    // Each case changes a usable camera in one respect, so the reason is not masked by another.
    // The size 8192 x 8192 lies exactly on the permitted limit, which is why the complaint is
    // about the camera's 640 x 480 and not about the range.
    const Case cases[] = {
        {"larger than the camera", [](CameraModel& m) { m.width = 8192, m.height = 8192; },
         "image size 8192 x 8192 is larger than the camera's 640 x 480"},
        {"no pixels", [](CameraModel& m) { m.width = 0; }, "image size 0 x 480 is not 1 to 8192 pixels a side"},
        {"negative focal length", [](CameraModel& m) { m.focalLength = -3.5f; },
         "focal length -3.5 is not a positive number of at least 0.000001"},
        // Found by the fuzzer: written with six decimals this is 0, and the file is lost.
        {"pixel size below a millionth", [](CameraModel& m) { m.pixelSize = 2e-15f; },
         "pixel size 2e-15 is not a positive number of at least 0.000001"},
        {"distortion not finite", [](CameraModel& m) { m.distortion[2] = NAN; }, "a distortion coefficient is not a finite number"},
        {"x axis too long", [](CameraModel& m) { m.worldFromCamera[0] = 2.0f; }, "the camera's x axis has length 2, not 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a fresh copy keeps the change of one case out of the next.
        CameraModel m = good;
        c.change(m);
        m.UpdateDerived();
        EXPECT_EQ(CameraModel::Unusable(m, 640, 480), c.reason);
    }
}

TEST(CameraModel, InterpolatesTheMapBilinearlyInsideTheImage)
{
    CameraModel m;
    m.width = 4;
    m.height = 3;
    // The map is filled by hand, without a lens or derived matrices, so the test covers the lookup
    // and its interpolation alone.
    m.undistortionMap.resize(4 * 3 * 2);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 3; ++y)
            for (int k = 0; k < 2; ++k)
                m.undistortionMap[(x * 3 + y) * 2 + k] = SmallEntry(x, y, k);
    // Computes the expected value separately from the model. For (1.25, 0.5) the x component is
    // 12.5 in row 0 and 13 in row 1, giving 12.75; the y component is 1.75 and 101.75, giving
    // 51.75.
    auto entry = [](float x, float y, int k) {
        // Bilinear in x and y of the hand-made table (its x component is bilinear, y is not).
        const int x0 = int(x), y0 = int(y);
        const float ax = x - x0, ay = y - y0;
        // A whole-numbered position uses the same column or row twice, so no neighbour past the
        // table is needed.
        const int x1 = ax > 0 ? x0 + 1 : x0, y1 = ay > 0 ? y0 + 1 : y0;
        const float top = SmallEntry(x0, y0, k) + ax * (SmallEntry(x1, y0, k) - SmallEntry(x0, y0, k));
        const float bottom = SmallEntry(x0, y1, k) + ax * (SmallEntry(x1, y1, k) - SmallEntry(x0, y1, k));
        return top + ay * (bottom - top);
    };
    float ux, uy;
    ASSERT_TRUE(m.UndistortBlob(1.25f, 0.5f, ux, uy));
    EXPECT_FLOAT_EQ(ux, entry(1.25f, 0.5f, 0));
    EXPECT_FLOAT_EQ(uy, entry(1.25f, 0.5f, 1));
    // x = width - 0.5: only the last column; y interpolates as usual.
    ASSERT_TRUE(m.UndistortBlob(3.5f, 1.5f, ux, uy));
    // Column 4 does not exist, so the fraction in x has no effect: the results are (30.5 + 31) / 2
    // = 30.75 and (109 + 209) / 2 = 159.
    EXPECT_FLOAT_EQ(ux, 0.5f * (SmallEntry(3, 1, 0) + SmallEntry(3, 2, 0)));
    EXPECT_FLOAT_EQ(uy, 0.5f * (SmallEntry(3, 1, 1) + SmallEntry(3, 2, 1)));
    // The last row likewise.
    ASSERT_TRUE(m.UndistortBlob(0.5f, 2.75f, ux, uy));
    // Row 2 is used alone and x is halfway between two columns: (200 + 201) / 2 = 200.5.
    EXPECT_FLOAT_EQ(uy, 0.5f * (SmallEntry(0, 2, 1) + SmallEntry(1, 2, 1)));

    // The limits are exclusive at the far side: x = 4 equals the width and y = 3 equals the
    // height, and both are refused. NaN is included because it fails ordinary range comparisons
    // without being noticed.
    for (const auto& p : {std::make_pair(-1.0f, 1.0f), std::make_pair(4.0f, 1.0f), std::make_pair(1.0f, 3.0f),
                          std::make_pair(1.0f, -7.0f), std::make_pair(NAN, 1.0f), std::make_pair(1.0f, INFINITY)}) {
        SCOPED_TRACE(std::to_string(p.first) + ", " + std::to_string(p.second));
        EXPECT_FALSE(m.UndistortBlob(p.first, p.second, ux, uy));
        // A refused position comes back with its x unchanged. NaN is unequal to itself and
        // therefore needs its own test.
        EXPECT_TRUE(ux == p.first || (std::isnan(ux) && std::isnan(p.first)));
    }
    CameraModel noMap;
    EXPECT_FALSE(noMap.UndistortBlob(10.0f, 10.0f, ux, uy));
}

TEST(CameraModel, MapOfAnIdealLensIsTheIdentity)
{
    // Radial-tangential only: a fisheye lens with zero coefficients is equidistant, not ideal.
    CameraModel m;
    m.InitDefault(0);
    m.BuildUndistortionMap();
    ASSERT_TRUE(m.HasUndistortionMap());
    float worst = 0.0f;
    for (int x = 0; x < m.width; ++x)
        for (int y = 0; y < m.height; ++y) {
            // Widening x to size_t first makes the whole index calculation run in that type.
            const float* e = &m.undistortionMap[(size_t(x) * m.height + y) * 2];
            worst = std::max({worst, std::fabs(e[0] - x), std::fabs(e[1] - y)});
        }
    EXPECT_LT(worst, 1e-3f);
}

TEST(CameraModel, MapEntriesInvertTheLens)
{
    // Independent of OpenCV: distorting each entry must land on its own pixel.
    for (bool fisheye : {false, true}) {
        SCOPED_TRACE(fisheye ? "fisheye" : "radial-tangential");
        CameraModel m = SampleModel(fisheye);
        m.BuildUndistortionMap();
        ASSERT_TRUE(m.HasUndistortionMap());
        float worst = 0.0f;
        // Steps of three visit about a ninth of the pixels of the 1280 x 1024 image, which still
        // covers it evenly.
        for (int x = 0; x < m.width; x += 3)
            for (int y = 0; y < m.height; y += 3) {
                const float* e = &m.undistortionMap[(size_t(x) * m.height + y) * 2];
                float dx, dy;
                // The map leads from an observed pixel to its ideal position, and DistortPixel
                // goes the other way, so the two together should return to (x, y).
                m.DistortPixel(e[0], e[1], dx, dy);
                worst = std::max({worst, std::fabs(dx - x), std::fabs(dy - y)});
            }
        EXPECT_LT(worst, 2e-3f);
    }
}

#ifdef VLX_HAVE_OPENCV
TEST(CameraModel, UndistortionAgreesWithOpenCvOverTheWholeImage)
{
    for (bool fisheye : {false, true}) {
        SCOPED_TRACE(fisheye ? "fisheye" : "radial-tangential");
        CameraModel m = SampleModel(fisheye);
        m.BuildUndistortionMap();
        std::vector<cv::Point2d> observed;
        // The step is not a whole number, so most positions fall between map entries and the
        // interpolation is compared as well.
        const float step = 9.37f;
        for (float x = 0.0f; x <= m.width - 1; x += step)
            for (float y = 0.0f; y <= m.height - 1; y += step)
                observed.emplace_back(x, y);
        // Adds the corners and the middle of the left and right edges, which the uneven steps
        // would miss apart from those at zero. Row 511.5 lies between two map rows.
        for (float x : {0.0f, float(m.width - 1)})
            for (float y : {0.0f, float(m.height - 1), 511.5f})
                observed.emplace_back(x, y);

        // The OpenCV constructor takes its values row by row while the model stores columns, hence
        // element 6 in third place.
        const cv::Matx33d k(m.intrinsic[0], 0, m.intrinsic[6], 0, m.intrinsic[4], m.intrinsic[7], 0, 0, 1);
        const cv::Vec4d d(m.distortion[0], m.distortion[1], m.distortion[2], m.distortion[3]);
        // Up to 200 iterations with a very small stopping threshold keep the reference's own error
        // far below the tolerance of 0.01.
        const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-14);
        std::vector<cv::Point2d> reference;
        // Passing k again as the new camera matrix gives results in pixels; without it they would
        // be normalized coordinates.
        if (fisheye)
            cv::fisheye::undistortPoints(observed, reference, k, d, cv::noArray(), k, tight);
        else
            cv::undistortPoints(observed, reference, k, d, cv::noArray(), k, tight);

        double worst = 0.0;
        for (size_t i = 0; i < observed.size(); ++i) {
            float ux, uy;
            ASSERT_TRUE(m.UndistortBlob(float(observed[i].x), float(observed[i].y), ux, uy));
            worst = std::max({worst, std::fabs(ux - reference[i].x), std::fabs(uy - reference[i].y)});
        }
        // This limit is looser than in the test of single map entries, since interpolating between
        // entries adds an error of its own.
        EXPECT_LT(worst, 0.01) << observed.size() << " positions";
        // The lens is strong enough for the comparison to mean something.
        EXPECT_GT(std::fabs(reference[0].x - observed[0].x), 20.0);
    }
}
#else
// Keeps the same test name, so a build without OpenCV shows the comparison as skipped and not as
// absent.
TEST(CameraModel, UndistortionAgreesWithOpenCvOverTheWholeImage)
{
    GTEST_SKIP() << "built without OpenCV";
}
#endif
