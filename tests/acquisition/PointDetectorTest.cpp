/*
 * Drives PointDetector through a fake camera plug-in and, where its binaries are present, through
 * the simulated rig. A test usually writes calibration files into its own temporary folder, calls
 * Init, queues frames in the plug-in and calls Process, which takes one frame per call; the
 * resulting points are compared with the markers behind the blobs. The same camera models produce
 * both the files and the blobs, so the expected positions are known. The names cam0, cam1 and so
 * on link plug-in cameras, frame entries and calibration files.
 */
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <Eigen/Geometry>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/PointDetector.h"
#include "acquisition/ReferenceFrame.h"
#include "service/VLXException.h"

namespace {

using Matrix44 = PointDetector::Matrix44;

// A camera plug-in that delivers the frames a test queues, by camera name.
class FakePlugin : public Kestrix::ICameraPlugin {
public:
    explicit FakePlugin(int count) : cameraCount(count) {}

    void Configure(const Kestrix::PluginNode&) override {}
    std::string Category() const override { return kCategory; }
    // Tests set `ready` to false to see Init fail; with true as its second argument, Init succeeds
    // even then.
    bool IsReady() override { return ready; }
    // Counts the calls, so that a test can check that Shutdown releases the cameras once.
    void ReleaseCameras() override { ++released; }
    void Pause() override {}
    bool IsWaiting() override { return false; }
    void Idle() override {}
    int GetStatus() override { return 0; }
    // Guards GetFrames, which takes the front of the queue and must not be called while it is
    // empty.
    bool HasNewFrame() override { return !queue.empty(); }
    void GetImages(Kestrix::ImageMap&) override {}
    void GetFrames(Kestrix::FrameMap& frames) override
    {
        // A queued frame is handed out once and then removed, so two queued frames need two
        // Process calls and a further poll finds nothing new.
        frames = queue.front();
        queue.erase(queue.begin());
    }
    std::string GetLoggerName() override { return "fake"; }
    void SetLogger(Poco::Logger&) override {}
    // Together with the height, this is the image size that a calibration for 8192 x 8192 pixels
    // exceeds in the unusable-calibration test.
    int64_t GetImageWidth() override { return 640; }
    int64_t GetImageHeight() override { return 480; }
    double GetModelValue() override { return 1.0; }
    void SetImageTransfer(const std::string&, bool) override {}
    void SetImageTransferByIndex(uint64_t, bool) override {}
    int GetCameraCount() override { return cameraCount; }
    int GetImageSourceCount() override { return cameraCount; }
    void GetCameraSets(std::vector<Kestrix::CameraSetRecord>&) override {}
    int GetCameraName(uint64_t index, std::string& name) override
    {
        // Has to match the keys that Frame writes; the index is also the number in the corvel_cam
        // file name.
        name = "cam" + std::to_string(index);
        return 0;
    }
    double GetFramerate() override { return 60.0; }
    int SetFramerate(double) override { return 0; }
    void GetSupportedFramerates(std::vector<double>&) override {}
    float GetExposure() override { return 0.01f; }
    int SetExposure(double) override { return 0; }
    void GetExposureRange(Kestrix::ExposureRange&) override {}
    double GetCameraParameter() override { return 0.0; }

    int cameraCount;
    bool ready = true;
    int released = 0;
    // Frames in delivery order. Tests assign the whole list, which also discards anything not yet
    // delivered.
    std::vector<Kestrix::FrameMap> queue;
};

// Distortion-free 640×480 camera at `position` looking at `target`.
CameraModel LookAt(const Eigen::Vector3f& position, const Eigen::Vector3f& target)
{
    CameraModel m;
    m.InitDefault(0);
    const Eigen::Vector3f z = (target - position).normalized();
    // These cameras look mainly along world z, so world y serves as the helper direction here. A
    // view parallel to y would make the cross product zero.
    const Eigen::Vector3f x = Eigen::Vector3f(0, 1, 0).cross(z).normalized();
    const Eigen::Vector3f y = z.cross(x);
    // Column by column, with the axes first and the position in elements 12-14. Matrix44 in these
    // tests is row by row instead, with the translation in 3, 7 and 11.
    float pose[16] = {x.x(), x.y(), x.z(), 0, y.x(), y.y(), y.z(), 0,
                      z.x(), z.y(), z.z(), 0, position.x(), position.y(), position.z(), 1};
    m.SetWorldFromCamera(pose);
    return m;
}

class PointDetectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each percent sign with a random hexadecimal digit, so test
        // processes running side by side get separate folders.
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-detector-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        // The overload taking an error code does not throw, so a failed cleanup does not turn into
        // a test failure.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    void WriteText(const std::string& name, const std::string& text) const
    {
        // Binary mode keeps the \r\n of the reference files as given. The temporary stream closes
        // at the end of the statement, so the file is complete before a detector opens it.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string ReadText(const std::string& name) const
    {
        // A file that does not exist yields an empty string, not an error.
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Three calibrated cameras 1.5 m in front of the origin area.
    void WriteThreeCameraRig()
    {
        // Kept in the fixture as well as written to disk, because Frame projects through these
        // models. Has to run before Init for the detector to find the files.
        models = {LookAt({-0.4f, 0.05f, 0}, {0, 0, 1.5f}), LookAt({0.4f, -0.05f, 0}, {0, 0, 1.5f}),
                  LookAt({0.05f, 0.45f, 0.05f}, {0, 0, 1.5f})};
        for (std::size_t i = 0; i < models.size(); ++i) {
            CameraModel::Write(Path("corvel_cam" + std::to_string(i) + ".cam"), models[i]);
        }
    }

    // The blobs of every camera for these world points, in point order.
    Kestrix::FrameMap Frame(const std::vector<Eigen::Vector3f>& world, double timestamp = 1.0) const
    {
        Kestrix::FrameMap frame;
        for (std::size_t c = 0; c < models.size(); ++c) {
            // Indexing creates the entry even when no marker is visible, so the map contains each
            // camera of the rig.
            Kestrix::CameraFrame& f = frame["cam" + std::to_string(c)];
            f.timestamp = timestamp;
            for (const auto& p : world) {
                float px[2];
                // Markers that do not project are skipped, in which case blob indices no longer
                // equal marker indices.
                if (models[c].Project(p.data(), px)) {
                    Kestrix::BlobRecord b;
                    b.x = px[0];
                    b.y = px[1];
                    f.blobs.push_back(b);
                }
            }
        }
        return frame;
    }

    // A target of four markers around `centre`.
    static std::vector<Eigen::Vector3f> Target(const Eigen::Vector3f& centre)
    {
        // The markers lie less than 0.12 from one another, far inside the 0.3 that the cluster
        // filter test uses for an isolated one, so a target survives the filter as a whole.
        return {centre + Eigen::Vector3f(0, 0, 0), centre + Eigen::Vector3f(0.05f, 0.01f, 0),
                centre + Eigen::Vector3f(-0.02f, 0.06f, 0.01f), centre + Eigen::Vector3f(0.03f, -0.04f, 0.03f)};
    }

    static float NearestDistance(const std::vector<Point3D>& points, const Eigen::Vector3f& p)
    {
        // Stays at 1e9 for an empty list, so that a distance check fails when no points were
        // reported.
        float best = 1e9f;
        for (const Point3D& q : points) {
            best = std::min(best, (Eigen::Vector3f(q.position[0], q.position[1], q.position[2]) - p).norm());
        }
        return best;
    }

    boost::filesystem::path folder;
    // Empty until WriteThreeCameraRig fills it; Frame then returns an empty map.
    std::vector<CameraModel> models;
};

}  // namespace

TEST_F(PointDetectorTest, ReferenceFileIsWrittenByteForByte)
{
    FakePlugin plugin(2);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    // The format is one bracketed matrix, row by row, with "\r\n " between rows and no line break
    // at the end.
    EXPECT_EQ(ReadText("otracker.ref"), "[1, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]")
        << "a missing file is replaced by the identity";

    const float c = std::cos(0.3f);
    const float s = std::sin(0.3f);
    const Matrix44 rotation = {c, -s, 0, 0.125f, s, c, 0, -2.5f, 0, 0, 1, 123.456789f, 0, 0, 0, 1};
    detector.SetReferenceAbsolute(rotation);
    std::ostringstream expected;
    // A default stream prints six significant digits, so 123.456789 is expected as 123.457. This
    // rounding is also why the values read back are compared with a relative tolerance.
    expected << "[" << c << ", " << -s << ", 0, 0.125\r\n " << s << ", " << c << ", 0, -2.5\r\n 0, 0, 1, 123.457"
             << "\r\n 0, 0, 0, 1]";
    EXPECT_EQ(ReadText("otracker.ref"), expected.str());
    EXPECT_FALSE(boost::filesystem::exists(Path("otracker.tmp")));
    // Octal 0666 is read and write permission for owner, group and others; all six bits must be
    // set.
    EXPECT_EQ(boost::filesystem::status(Path("otracker.ref")).permissions() & 0666, 0666);

    // A new detector reads it back; the inverse maps a point back.
    PointDetector second(folder.string(), &plugin);
    ASSERT_TRUE(second.Init("otracker", false));
    Matrix44 loaded;
    second.GetReference(loaded);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(loaded[i], rotation[i], std::fabs(rotation[i]) * 1e-5 + 1e-6) << i;
    }
    second.ResetReference();
    EXPECT_EQ(ReadText("otracker.ref"), "[1, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]");
}

TEST_F(PointDetectorTest, ReferenceFileContentsDecideWhatIsLoaded)
{
    struct Case {
        const char* name;
        std::string text;
        bool identity;  // falls back to the identity (and is written back)
        float m03;      // element 3 when loaded
    };
    // Elements missing from a short file come from the identity. "0, 1, 0" ends the second case's
    // second row validly, whereas "0, 0" sets element 5 to 0, which destroys the rotation and
    // rejects the file. Text that is no number, or a value beyond float range, reads as 0,
    // harmless in a translation. Values that read as nan or inf reject the file wherever they
    // stand.
    const std::vector<Case> cases = {
        {"written form", "[1, 0, 0, 0.5\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", false, 0.5f},
        {"LF only and extra spaces", "[1,  0, 0, 0.25\n 0, 1, 0, 0\n 0, 0, 1, 0\n 0, 0, 0, 1]\n", false, 0.25f},
        {"nan in the rotation", "[nan, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", true, 0},
        {"nan in a translation", "[1, 0, 0, nan\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", true, 0},
        {"nan as the last element", "[1, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, nan]", true, 0},
        {"inf", "[1, 0, 0, inf\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", true, 0},
        {"short file keeps the identity for the rest", "[1, 0, 0, 0.75\r\n 0, 1, 0", false, 0.75f},
        {"short file cutting the rotation", "[1, 0, 0, 0.75\r\n 0, 0", true, 0},
        {"empty file", "", false, 0},
        {"text that is no number gives 0", "[1, 0, 0, abc\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", false, 0},
        {"not a rotation", "[2, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", true, 0},
        {"out of float range", "[1, 0, 0, 1e39\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", false, 0},
        {"a mirror", "[-1, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 1]", true, 0},
        {"last row 0 0 0 2", "[1, 0, 0, 0\r\n 0, 1, 0, 0\r\n 0, 0, 1, 0\r\n 0, 0, 0, 2]", true, 0},
    };
    FakePlugin plugin(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before Init, which is where the detector loads the file.
        WriteText("otracker.ref", c.text);
        PointDetector detector(folder.string(), &plugin);
        ASSERT_TRUE(detector.Init("otracker", false));
        Matrix44 m;
        detector.GetReference(m);
        if (c.identity) {
            EXPECT_EQ(m, ReferenceFrame::Identity());
            // The fallback is also stored, so the next start reads a valid file.
            EXPECT_EQ(ReadText("otracker.ref"), ReferenceFrame::Format(ReferenceFrame::Identity()));
            // The file written over is kept beside it.
            bool kept = false;
            for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                // Copies kept for earlier cases are still in the folder, so one match on the name
                // is not enough: some kept file must have exactly this case's text.
                if (name.rfind("otracker.ref.damaged-", 0) == 0) {
                    kept = kept || ReadText(name) == c.text;
                }
            }
            EXPECT_TRUE(kept);
        } else {
            EXPECT_EQ(m[3], c.m03);
            // Elements 0 and 15 are 1 in each accepted text or come from the identity, which shows
            // that the parser did not shift the values.
            EXPECT_EQ(m[0], 1.0f);
            EXPECT_EQ(m[15], 1.0f);
        }
    }
}

TEST_F(PointDetectorTest, SetReferenceChecksItsMatrix)
{
    FakePlugin plugin(2);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    // Squaring undoes the root, so the columns have squared lengths of 1.0009 and 1.002. The
    // accepted deviation must lie between these two.
    const float inside = std::sqrt(1.0009f);   // squared length 0.0009 above 1
    const float outside = std::sqrt(1.002f);   // 0.002 above 1
    struct Case {
        const char* name;
        Matrix44 m;
        const char* message;  // null: accepted
    };
    // The mirror has orthonormal columns and is caught only by its determinant. In the last case
    // the second column is (0.6, 0.8, 0): its squared length is 0.36 + 0.64 = 1, but its dot
    // product with the first column is 0.6. An infinite translation is reported with the rotation
    // message.
    const std::vector<Case> cases = {
        {"squared length 0.0009 above 1", {inside, 0, 0, 0.1f, 0, 1, 0, 0, 0, 0, inside, 0, 0, 0, 0, 1}, nullptr},
        {"squared length 0.0009 below 1",
         {1, 0, 0, 0, 0, std::sqrt(0.9991f), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         nullptr},
        {"squared length 0.002 above 1",
         {outside, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         "Setting reference failed. Supplied rotation component is non-orthonormal."},
        {"last row 0 0 0 2",
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2},
         "Setting reference failed. Last row is not homogeneous [0 0 0 1]."},
        {"translation not finite",
         {1, 0, 0, INFINITY, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         "Setting reference failed. Supplied rotation component is non-orthonormal."},
        {"a mirror (unit columns, determinant -1)",
         {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         "Setting reference failed. Supplied rotation component is a reflection (determinant -1)."},
        {"unit columns that are not orthogonal",
         {1, 0.6f, 0, 0, 0, 0.8f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         "Setting reference failed. Supplied rotation component is non-orthonormal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix44 before;
        // Read again for each case, because an accepted matrix becomes the state that a later
        // rejected one must leave alone.
        detector.GetReference(before);
        const std::string fileBefore = ReadText("otracker.ref");
        if (!c.message) {
            EXPECT_NO_THROW(detector.SetReferenceAbsolute(c.m));
            Matrix44 now;
            detector.GetReference(now);
            // Exact equality: an accepted matrix is kept as supplied, without correcting its
            // slight scale.
            EXPECT_EQ(now, c.m);
            continue;
        }
        try {
            detector.SetReferenceAbsolute(c.m);
            ADD_FAILURE() << "no exception";
        } catch (const Kestrix::TrackerException& e) {
            EXPECT_STREQ(e.what(), c.message);
            // rfind with position 0 tests for a prefix, so extra text after the method name is
            // allowed.
            EXPECT_EQ(std::string(e.where()).rfind("PointDetector::SetReferenceAbsolute", 0), 0u) << e.where();
        }
        Matrix44 after;
        detector.GetReference(after);
        // A rejected matrix must change neither the reference in memory nor the file on disk.
        EXPECT_EQ(after, before);
        EXPECT_EQ(ReadText("otracker.ref"), fileBefore);
    }

    // Relative: reference · matrix.
    detector.ResetReference();
    const Matrix44 shift = {1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const Matrix44 turn = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    detector.SetReferenceAbsolute(shift);
    detector.SetReferenceRelative(turn);
    Matrix44 m;
    detector.GetReference(m);
    // shift · turn keeps the translation at (0.5, 0, 0). The opposite order would rotate it to (0,
    // 0.5, 0), so this result tells the two apart.
    const Matrix44 expected = {0, -1, 0, 0.5f, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(m, expected);
}

TEST_F(PointDetectorTest, PairsFollowTheCameraOrderAndCoincidingCamerasFormNone)
{
    // No calibration files: cameras keep their default poses at x = -0.1, 0.1,
    // -0.1, 0.1, so (0,2) and (1,3) coincide.
    FakePlugin plugin(4);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    std::vector<std::pair<int, int>> pairs;
    for (const auto& p : detector.Pairs()) {
        pairs.emplace_back(p->cameraA->index, p->cameraB->index);
    }
    // Pairs are made with the higher camera index in the outer loop, giving (0,1), (0,2), (1,2),
    // (0,3), (1,3), (2,3); without the two coinciding pairs, these four remain.
    EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 3}, {2, 3}}));
    std::vector<std::pair<int, int>> sorted;
    for (const auto* p : detector.SortedPairs()) {
        sorted.emplace_back(p->cameraA->index, p->cameraB->index);
    }
    // The sorted list does contain the coinciding pairs: all six combinations, by first camera and
    // then by second.
    EXPECT_EQ(sorted, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    for (const auto& camera : detector.Cameras()) {
        EXPECT_FALSE(camera->calibrated);
    }
    // Uncalibrated cameras produce no points.
    Kestrix::FrameMap frame;
    for (int c = 0; c < 4; ++c) {
        frame["cam" + std::to_string(c)].blobs = {Kestrix::BlobRecord{}};
        frame["cam" + std::to_string(c)].blobs[0].x = 300;
        frame["cam" + std::to_string(c)].blobs[0].y = 200;
    }
    plugin.queue = {frame};
    // True means that a frame was taken, not that points were found.
    EXPECT_TRUE(detector.Process({}));
    EXPECT_TRUE(detector.Points().empty());

    plugin.ready = false;
    EXPECT_FALSE(detector.Init("otracker", false));
    // The failed Init also drops the cameras of the earlier successful one.
    EXPECT_TRUE(detector.Cameras().empty());
    EXPECT_TRUE(detector.Init("otracker", true));
    EXPECT_EQ(detector.Cameras().size(), 4u);
    detector.Shutdown();
    // The count is exactly 1, so neither the repeated Init calls nor the failed one released the
    // cameras.
    EXPECT_EQ(plugin.released, 1);
}

TEST_F(PointDetectorTest, MarkerSeenByThreeCamerasIsReportedOnce)
{
    WriteThreeCameraRig();
    FakePlugin plugin(3);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    ASSERT_EQ(detector.Pairs().size(), 3u);
    for (const auto& camera : detector.Cameras()) {
        EXPECT_TRUE(camera->calibrated);
    }
    std::vector<Eigen::Vector3f> world = Target({-0.1f, 0.0f, 1.4f});
    // The second target brings the scene to eight markers in two separate groups.
    for (const auto& p : Target({0.12f, 0.08f, 1.6f})) {
        world.push_back(p);
    }
    plugin.queue = {Frame(world, 7.25)};
    detector.clusterFilter = true;
    ASSERT_TRUE(detector.Process({}));
    EXPECT_EQ(detector.FrameTimestamp(), 7.25);
    EXPECT_GE(detector.GrabTime(), 0.0);
    EXPECT_GE(detector.StereoTime(), 0.0);
    EXPECT_GE(detector.LinkTime(), 0.0);
    const auto& points = detector.Points();
    // Three pairs can match each of the eight markers, up to 24 matches, which have to be merged
    // into eight points.
    EXPECT_EQ(points.size(), world.size());
    for (const auto& p : world) {
        EXPECT_LT(NearestDistance(points, p), 1e-3f);
    }
    for (const Point3D& p : points) {
        // Blob indices of the first pair, (0, 1), which sees every marker.
        EXPECT_GE(p.blobA, 0);
        EXPECT_GE(p.blobB, 0);
        EXPECT_GE(p.epipolarDistance, 0.0f);
        EXPECT_LT(p.epipolarDistance, 4.0f);
        EXPECT_GT(p.matchScore, 0.0f);
    }

    // The reference frame moves every point: positions are reference⁻¹ · world.
    const Matrix44 shift = {1, 0, 0, 0.5f, 0, 1, 0, -0.25f, 0, 0, 1, 1.0f, 0, 0, 0, 1};
    // The new reference is applied to points of later frames, hence the same scene is queued and
    // processed again.
    detector.SetReferenceAbsolute(shift);
    plugin.queue = {Frame(world, 7.5)};
    ASSERT_TRUE(detector.Process({}));
    for (const auto& p : world) {
        // For a pure shift, the inverse is a subtraction: the marker at (-0.1, 0, 1.4) is expected
        // at (-0.6, 0.25, 0.4).
        EXPECT_LT(NearestDistance(detector.Points(), p - Eigen::Vector3f(0.5f, -0.25f, 1.0f)), 1e-3f);
    }
}

TEST_F(PointDetectorTest, ClusterFilterRemovesAnIsolatedMarker)
{
    WriteThreeCameraRig();
    FakePlugin plugin(3);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    std::vector<Eigen::Vector3f> world = Target({-0.1f, 0.0f, 1.4f});
    const Eigen::Vector3f lone(0.35f, 0.2f, 1.9f);  // more than 0.3 from the target
    world.push_back(lone);
    // One detector serves both passes, so the setting must take effect at the next Process without
    // another Init.
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter);
        detector.clusterFilter = filter;
        plugin.queue = {Frame(world)};
        ASSERT_TRUE(detector.Process({}));
        EXPECT_EQ(detector.Points().size(), filter ? 4u : 5u);
        // Also checks which marker is gone; a count of four would be met by removing one from the
        // target as well.
        EXPECT_EQ(NearestDistance(detector.Points(), lone) < 1e-3f, !filter);
    }
}

TEST_F(PointDetectorTest, LinkingKeepsIdsAndCountsAge)
{
    WriteThreeCameraRig();
    FakePlugin plugin(3);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    detector.clusterFilter = false;
    const Eigen::Vector3f step(0.002f, 0.001f, 0.0f);  // 2.2 mm per frame
    std::vector<Eigen::Vector3f> world = Target({-0.1f, 0.0f, 1.4f});

    std::map<int, int> firstIds;  // marker -> id
    // The counter is shared by the whole process, and other tests advance it, so ids can only be
    // checked relative to its present value.
    const int counterBefore = PointDetector::LastPointId();
    for (int frame = 0; frame < 4; ++frame) {
        std::vector<Eigen::Vector3f> moved;
        for (const auto& p : world) {
            // Computed from the start position and the frame number, so the steps do not add up
            // rounding errors.
            moved.push_back(p + step * static_cast<float>(frame));
        }
        plugin.queue = {Frame(moved, frame)};
        ASSERT_TRUE(detector.Process({}));
        const auto& points = detector.Points();
        ASSERT_EQ(points.size(), world.size());
        for (const Point3D& p : points) {
            const Eigen::Vector3f at(p.position[0], p.position[1], p.position[2]);
            int marker = -1;
            for (std::size_t m = 0; m < moved.size(); ++m) {
                // Points need not come in marker order, so each is identified by position. The 1
                // mm radius is small against marker distances of about 5 cm and more, and against
                // the 2.2 mm step, so a point left at its previous position matches nothing.
                if ((moved[m] - at).norm() < 1e-3f) {
                    marker = static_cast<int>(m);
                }
            }
            ASSERT_GE(marker, 0);
            // Age counts the links since the point first appeared: 0 in the first frame and 3 in
            // the last of the four.
            EXPECT_EQ(p.age, frame);
            if (frame == 0) {
                firstIds[marker] = p.id;
                // -1 marks a point without a predecessor in the previous frame.
                EXPECT_EQ(p.linkIndex, -1);
            } else {
                EXPECT_EQ(p.id, firstIds[marker]) << "frame " << frame;
                EXPECT_GE(p.linkIndex, 0);
                EXPECT_NEAR(p.displacement[0], step.x(), 2e-4);
                EXPECT_NEAR(p.displacement[1], step.y(), 2e-4);
                // The displacement is a four-component value whose last component is a homogeneous
                // 1, not a distance.
                EXPECT_EQ(p.displacement[3], 1.0f);
            }
        }
    }
    // New ids are the next values of the process-wide counter, starting after
    // whatever was handed out before.
    std::vector<int> ids;
    for (const auto& kv : firstIds) {
        ids.push_back(kv.second);
    }
    // Ids were handed out in point order, while the map is in marker order. After sorting they
    // must be consecutive: with a counter of 10 before the test, they are 11 to 14.
    std::sort(ids.begin(), ids.end());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        EXPECT_EQ(ids[k], counterBefore + 1 + static_cast<int>(k));
    }

    // A poll without a new frame keeps the points; a marker that appears
    // takes the next id.
    EXPECT_FALSE(detector.Process({}));
    EXPECT_EQ(detector.Points().size(), world.size());
    std::vector<Eigen::Vector3f> moved;
    for (const auto& p : world) {
        // Four steps continue the motion from frame 3, as the poll in between delivered nothing.
        // The expected age of 4 confirms that this poll did not count as a frame.
        moved.push_back(p + step * 4.0f);
    }
    const Eigen::Vector3f newcomer(0.0f, 0.05f, 1.45f);
    moved.push_back(newcomer);
    plugin.queue = {Frame(moved, 4)};
    ASSERT_TRUE(detector.Process({}));
    bool sawNewcomer = false;
    for (const Point3D& p : detector.Points()) {
        if ((Eigen::Vector3f(p.position[0], p.position[1], p.position[2]) - newcomer).norm() < 1e-3f) {
            sawNewcomer = true;
            // ids is sorted, so its last entry is the highest id given out so far.
            EXPECT_EQ(p.id, ids.back() + 1);
            EXPECT_EQ(p.age, 0);
        } else {
            EXPECT_EQ(p.age, 4);
        }
    }
    EXPECT_TRUE(sawNewcomer);
    // The counter moved by one in this frame, so the four linked markers used up no new ids.
    EXPECT_EQ(PointDetector::LastPointId(), ids.back() + 1);
}

TEST_F(PointDetectorTest, BadInputNeverCrashesOrYieldsNaN)
{
    WriteThreeCameraRig();
    FakePlugin plugin(3);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    detector.clusterFilter = false;
    const std::vector<Eigen::Vector3f> world = Target({-0.1f, 0.0f, 1.4f});

    auto allFinite = [](const std::vector<Point3D>& points) {
        for (const Point3D& p : points) {
            for (float v : p.position) {
                if (!std::isfinite(v)) {
                    return false;
                }
            }
        }
        return true;
    };

    // A frame map that lacks a camera gives no blobs at all.
    Kestrix::FrameMap missing = Frame(world);
    // Cameras 0 and 1 could still match their blobs, yet an incomplete map clears the blobs of
    // every camera.
    missing.erase("cam2");
    plugin.queue = {missing};
    EXPECT_TRUE(detector.Process({}));
    EXPECT_TRUE(detector.Points().empty());
    for (const auto& camera : detector.Cameras()) {
        EXPECT_TRUE(camera->blobPositions.empty());
    }

    // Blobs outside the image and NaN or huge centres are carried but never matched.
    Kestrix::FrameMap odd = Frame(world);
    const float junk[][2] = {{-50, 100}, {700, 100}, {100, 1e30f}, {NAN, 100}, {100, NAN}, {INFINITY, 5}, {-1e30f, -1e30f}};
    for (auto& entry : odd) {
        for (const auto& j : junk) {
            Kestrix::BlobRecord b;
            b.x = j[0];
            b.y = j[1];
            // Inserting at the front shifts the real blobs by seven indices, so mixing up blob
            // numbers would lose or misplace markers.
            entry.second.blobs.insert(entry.second.blobs.begin(), b);
        }
    }
    plugin.queue = {odd};
    EXPECT_TRUE(detector.Process({}));
    EXPECT_EQ(detector.Points().size(), world.size());
    EXPECT_TRUE(allFinite(detector.Points()));
    // The seven odd blobs stay in the camera's list, which keeps its indices equal to those of the
    // delivered frame.
    EXPECT_EQ(detector.Cameras()[0]->blobPositions.size(), world.size() + 7);

    // Every camera sees the same blob list: zero disparity everywhere.
    Kestrix::FrameMap same;
    for (int c = 0; c < 3; ++c) {
        same["cam" + std::to_string(c)] = Frame(world)["cam0"];
    }
    plugin.queue = {same};
    EXPECT_TRUE(detector.Process({}));
    // Identical blobs in differently placed cameras describe no real scene, so the number of
    // points is left open and only finite positions are required.
    EXPECT_TRUE(allFinite(detector.Points()));

    // An empty frame map keeps the last timestamp.
    plugin.queue = {Frame(world, 3.5), Kestrix::FrameMap{}};
    // The first call takes the frame stamped 3.5 and the second the empty map, which clears the
    // points but not the timestamp.
    EXPECT_TRUE(detector.Process({}));
    EXPECT_TRUE(detector.Process({}));
    EXPECT_EQ(detector.FrameTimestamp(), 3.5);
    EXPECT_TRUE(detector.Points().empty());
}

TEST_F(PointDetectorTest, UnusableCalibrationLeavesTheCameraUncalibrated)
{
    WriteThreeCameraRig();
    struct Case {
        const char* name;
        std::string text;
    };
    // The faulty models are changed copies, written to files under other names and read back as
    // text, so that each case differs from a valid calibration in one respect. models itself stays
    // intact for Frame.
    CameraModel zeroPixel = models[2];
    zeroPixel.pixelSize = 0.0f;
    CameraModel::Write(Path("zero.cam"), zeroPixel);
    CameraModel flatPose = models[2];
    // Elements 0 to 11 hold the three axes; the position from element 12 on is left as it was.
    for (int i = 0; i < 12; ++i) {
        flatPose.worldFromCamera[i] = 0.0f;
    }
    CameraModel::Write(Path("flat.cam"), flatPose);
    CameraModel huge = models[2];
    huge.width = 2000000;
    huge.height = 2000000;
    CameraModel::Write(Path("huge.cam"), huge);
    // Readable and sane, but larger than the camera's 640 x 480 image: its table would cost
    // seconds and hundreds of megabytes for pixels that do not exist.
    CameraModel larger = models[2];
    larger.width = 8192;
    larger.height = 8192;
    CameraModel::Write(Path("larger.cam"), larger);
    CameraModel stretched = models[2];
    // The first three elements are the x axis, which gets a length of 1.2.
    for (int i = 0; i < 3; ++i) {
        stretched.worldFromCamera[i] *= 1.2f;
    }
    CameraModel::Write(Path("stretched.cam"), stretched);
    const std::vector<Case> cases = {
        {"not a calibration", "hello\n"},
        {"truncated", "640 480\n\n0.006000 3.500000\n"},
        {"zero pixel size", ReadText("zero.cam")},
        {"axes of zero length", ReadText("flat.cam")},
        {"absurd image size", ReadText("huge.cam")},
        {"larger than the camera", ReadText("larger.cam")},
        {"an axis not of unit length", ReadText("stretched.cam")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces camera 2's file alone; cameras 0 and 1 keep the valid files written at the
        // start.
        WriteText("corvel_cam2.cam", c.text);
        FakePlugin plugin(3);
        PointDetector detector(folder.string(), &plugin);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(detector.Init("otracker", false));
        const std::string err = testing::internal::GetCapturedStderr();
        // The same message is expected for each case, whether the text cannot be parsed or parses
        // into unusable values.
        EXPECT_NE(err.find("Error: could not read cameras, invalid file format\n"), std::string::npos) << err;
        EXPECT_TRUE(detector.Cameras()[0]->calibrated);
        EXPECT_FALSE(detector.Cameras()[2]->calibrated);
        // Camera 2 keeps its default pose; the pair of cameras 0 and 1 still works.
        EXPECT_FLOAT_EQ(detector.Cameras()[2]->model.worldFromCamera[12], -0.1f);
        // Frame projects with the intact models, so camera 2 still delivers blobs. They must be
        // left out because the camera is uncalibrated, and the pair (0, 1) supplies the four
        // points.
        plugin.queue = {Frame(Target({-0.1f, 0.0f, 1.4f}))};
        detector.clusterFilter = false;
        EXPECT_TRUE(detector.Process({}));
        EXPECT_EQ(detector.Points().size(), 4u);
    }
}

TEST_F(PointDetectorTest, CameraPosesAndFactoryCalibrations)
{
    WriteThreeCameraRig();
    FakePlugin plugin(3);
    PointDetector detector(folder.string(), &plugin);
    ASSERT_TRUE(detector.Init("otracker", false));
    const std::string original = ReadText("corvel_cam1.cam");
    // The .fd file is the copy that RestoreFactoryCalibrations puts back in place of the .cam
    // file.
    WriteText("corvel_cam1.cam.fd", original);

    std::vector<Matrix44> poses;
    for (const auto& camera : detector.Cameras()) {
        Matrix44 m;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                // Transposes from the model's column order to the row order of Matrix44: the x
                // position, for example, moves from element 12 to element 3.
                m[r * 4 + c] = camera->model.worldFromCamera[c * 4 + r];
            }
        }
        poses.push_back(m);
    }
    EXPECT_FALSE(detector.SetCameraPoses({poses[0]})) << "wrong count";
    EXPECT_EQ(ReadText("corvel_cam1.cam"), original);
    for (const float bad : {NAN, 2.0f}) {
        std::vector<Matrix44> broken = poses;
        broken[2][0] = bad;  // no rotation: nothing may be written, not even camera 1
        // Camera 1 gets a valid, changed pose and comes before the broken camera 2. Writing while
        // checking would already have stored it, so all poses must be checked before the first
        // write.
        broken[1][3] += 0.1f;
        EXPECT_FALSE(detector.SetCameraPoses(broken));
        EXPECT_EQ(ReadText("corvel_cam1.cam"), original);
    }

    poses[1][3] += 0.1f;  // move camera 1 by 10 cm in x
    EXPECT_TRUE(detector.SetCameraPoses(poses));
    EXPECT_NE(ReadText("corvel_cam1.cam"), original);
    EXPECT_NEAR(detector.Cameras()[1]->model.worldFromCamera[12], models[1].worldFromCamera[12] + 0.1f, 1e-5);
    // A new pose leaves the camera calibrated, because its lens values still come from a file.
    EXPECT_TRUE(detector.Cameras()[1]->calibrated);

    detector.RestoreFactoryCalibrations();
    EXPECT_EQ(ReadText("corvel_cam1.cam"), original);
    // The restore is checked on the file first; LoadCalibrations then brings the old pose back
    // into the running cameras.
    detector.LoadCalibrations();
    EXPECT_NEAR(detector.Cameras()[1]->model.worldFromCamera[12], models[1].worldFromCamera[12], 1e-5);

    // A camera without a calibration file keeps a new pose in memory but gets
    // no file made of its default lens values.
    boost::filesystem::remove(Path("corvel_cam2.cam"));
    detector.LoadCalibrations();
    ASSERT_FALSE(detector.Cameras()[2]->calibrated);
    // Row order, so the 0.3 in element 3 becomes element 12 of the camera model.
    poses[2] = {1, 0, 0, 0.3f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(detector.SetCameraPoses(poses));
    EXPECT_FALSE(boost::filesystem::exists(Path("corvel_cam2.cam")));
    EXPECT_FLOAT_EQ(detector.Cameras()[2]->model.worldFromCamera[12], 0.3f);
}

// The simulated rig's default scene (bin/sim.xml, four cameras), loaded through the real
// loader, against its ground truth.
TEST_F(PointDetectorTest, SimulatedRigReportsEveryMarkerOnce)
{
    const std::string bin = VLX_BIN_DIR;
    // Without the binaries of the simulated rig the test is skipped, not failed.
    if (!boost::filesystem::exists(bin + "/sim.xml") || !boost::filesystem::exists(bin + "/libvlx-simcamera.so") ||
        !boost::filesystem::exists(bin + "/vlx-simrig")) {
        GTEST_SKIP() << "the simulated rig is not built";
    }
    std::string xml;
    {
        std::ifstream in(bin + "/sim.xml");
        std::stringstream text;
        text << in.rdbuf();
        xml = text.str();
    }
    const std::string token = "$XML_PATH/libvlx-simcamera.so";
    ASSERT_NE(xml.find(token), std::string::npos);
    // The copy of the XML goes into the test folder, where the placeholder path would not lead to
    // the library, so the full path is inserted.
    xml.replace(xml.find(token), token.size(), bin + "/libvlx-simcamera.so");
    const std::string truthPath = Path("truth.csv");
    // "<settings>" has 10 characters, so the extra elements land directly behind the opening tag.
    xml.insert(xml.find("<settings>") + 10, "<pacing>free</pacing><noise>0.1</noise><truthFile>" + truthPath +
                                                "</truthFile>");
    WriteText("rig.xml", xml);
    Poco::Pipe output;
    Poco::ProcessHandle simrig =
        Poco::Process::launch(bin + "/vlx-simrig", {Path("rig.xml"), folder.string()}, nullptr, &output, &output);
    {
        Poco::PipeInputStream lines(output);
        std::string ignored;
        // Reads until the program closes its output. Waiting for its end first could block both
        // sides once the pipe is full.
        while (std::getline(lines, ignored)) {
        }
    }
    // The program gets the same folder as the detector below, so it must have finished
    // successfully before Init looks for calibrations there.
    ASSERT_EQ(simrig.wait(), 0);

    // Declared outside the detector's block, so the loader that supplied the plug-in outlives the
    // detector using it.
    Kestrix::CameraPluginLoader loader;
    loader.LoadPluginList(Path("rig.xml"));
    std::vector<Kestrix::IPlugin*> found;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    ASSERT_EQ(found.size(), 1u);
    auto* plugin = dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
    ASSERT_NE(plugin, nullptr);

    // Text keys avoid comparing floating-point times: the first column of the truth file is looked
    // up here as it stands.
    std::map<std::string, std::vector<Point3D>> reported;  // by "%.6f" timestamp
    {
        PointDetector detector(folder.string(), plugin);
        ASSERT_TRUE(detector.Init("otracker", false));
        ASSERT_EQ(detector.Cameras().size(), 4u);
        for (const auto& camera : detector.Cameras()) {
            EXPECT_TRUE(camera->calibrated);
        }
        detector.SetFrameLinkParameters(FrameLinkParameters{1, 0.004, 0.1});
        detector.clusterFilter = false;
        // Counts delivered frames, but gives up after 1000 polls so that a plug-in without new
        // frames cannot hang the test.
        for (int frame = 0, polls = 0; frame < 120 && polls < 1000; ++polls) {
            if (detector.Process({})) {
                char t[64];
                std::snprintf(t, sizeof t, "%.6f", detector.FrameTimestamp());
                reported[t] = detector.Points();
                ++frame;
            }
        }
        detector.Shutdown();
    }

    std::ifstream truth(truthPath);
    std::string line;
    long markers = 0;
    long missed = 0;
    long twice = 0;
    double squared = 0.0;
    std::map<std::string, int> lastId;
    long idChanges = 0;
    while (std::getline(truth, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ',')) {
            cells.push_back(cell);
        }
        // Marker rows have seven cells: time, kind, two that together identify the marker, and x,
        // y, z. Other rows are passed over, as are times for which no frame was collected.
        if (cells.size() != 7 || cells[1] != "marker" || !reported.count(cells[0])) {
            continue;
        }
        const Eigen::Vector3f p(std::stof(cells[4]), std::stof(cells[5]), std::stof(cells[6]));
        ++markers;
        // Counts the points within 5 mm of the true position; more than one means the marker was
        // reported twice. The nearest of them supplies the error and the id.
        int within = 0;
        float best = 0.005f;
        int id = -1;
        for (const Point3D& q : reported[cells[0]]) {
            const float d = (Eigen::Vector3f(q.position[0], q.position[1], q.position[2]) - p).norm();
            if (d < 0.005f) {
                ++within;
                if (d < best) {
                    best = d;
                    id = q.id;
                }
            }
        }
        // A missed marker adds nothing to the squared error, which is why the mean further down
        // divides by markers minus missed.
        if (within == 0) {
            ++missed;
            continue;
        }
        twice += within > 1 ? 1 : 0;
        squared += static_cast<double>(best) * best;
        const std::string key = cells[2] + "#" + cells[3];
        // The last id survives frames in which the marker was missed, so coming back with a new id
        // after a gap also counts as a change.
        if (lastId.count(key) && lastId[key] != id) {
            ++idChanges;
        }
        lastId[key] = id;
    }
    // Guards against an almost empty comparison, in which the checks below would pass without
    // meaning. With 2000 markers, 20 may be missed and 10 may change their id.
    ASSERT_GT(markers, 1000);
    EXPECT_EQ(twice, 0) << "a marker reported more than once";
    EXPECT_LE(missed, markers / 100);
    EXPECT_LE(idChanges, markers / 200);
    // Oracle RMS at 0.1 px is about 0.28 mm on this rig (vlx-evaldetector).
    EXPECT_LT(std::sqrt(squared / (markers - missed)), 0.34e-3);
}
