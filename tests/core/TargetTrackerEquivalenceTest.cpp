// Target recognition against the code it replaced (TargetTrackerOracle.h),
// frame by frame: the same targets found, with the same correspondences,
// mismatches, poses and point assignments, on the simulated rig's scenes and
// on synthetic frames of up to 50 targets, continued and searched afresh.
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "acquisition/PointDetector.h"
#include "core/TargetTracker.h"
#include "service/ModelStore.h"
#include "tests/acquisition/RandomScene.h"
#include "tests/core/TargetTrackerOracle.h"
#include "tests/plugins/SimRigFixture.h"

namespace {

// Both trackers after the same step on copies of the same points.
void ExpectSameStep(const TargetTracker& tracker, const oracle::OracleTargetTracker& old,
                    const std::vector<Point3D>& points, const std::vector<Point3D>& oldPoints, long& found)
{
    // The ASSERT macros leave only this function, so callers test HasFatalFailure themselves.
    // Counts are asserted before the loops because both sides are then read with the same index.
    ASSERT_EQ(tracker.TargetCount(), old.TargetCount());
    for (int t = 0; t < tracker.TargetCount(); ++t) {
        SCOPED_TRACE("target " + std::to_string(t));
        ASSERT_EQ(tracker.IsVisible(t), old.IsVisible(t));
        const TargetMatch& a = tracker.Match(t);
        const TargetMatch& b = old.Match(t);
        ASSERT_EQ(a.target, b.target);
        ASSERT_EQ(a.mismatch, b.mismatch);
        // Mismatch and pose are compared exactly, with no tolerance: the pose filters feed each
        // result into the next frame, so even a rounding difference would carry on. Targets that
        // are not visible are compared too.
        ASSERT_EQ(a.pose, b.pose);
        ASSERT_EQ(a.correspondences.size(), b.correspondences.size());
        for (std::size_t k = 0; k < a.correspondences.size(); ++k) {
            ASSERT_EQ(a.correspondences[k].modelPoint, b.correspondences[k].modelPoint);
            ASSERT_EQ(a.correspondences[k].measuredPoint, b.correspondences[k].measuredPoint);
        }
        // Sums over targets and, since the caller passes the same counter every time, over frames:
        // two targets visible for 60 frames give 120.
        found += tracker.IsVisible(t) ? 1 : 0;
    }
    ASSERT_EQ(points.size(), oldPoints.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(points[i].assignedTarget, oldPoints[i].assignedTarget) << "point " << i;
        ASSERT_EQ(points[i].assignedModelPoint, oldPoints[i].assignedModelPoint) << "point " << i;
    }
    ASSERT_EQ(tracker.FreePoints().size(), old.FreePoints().size());
    // Comparing index by index also checks the order, which is the order of the point list.
    for (std::size_t i = 0; i < tracker.FreePoints().size(); ++i) {
        ASSERT_EQ(tracker.FreePoints()[i].id, old.FreePoints()[i].id);
    }
}

class TargetTrackerEquivalence : public SimRigFixture {
protected:
    // Frames of the scene through the detector (fed the new tracker's
    // predictions), then both trackers on copies of its points.
    void CompareOnRig(const std::string& xmlPath, int frames, long& found)
    {
        ASSERT_EQ(RunSimrig(xmlPath, folder.string()), 0);
        Load(xmlPath);
        PointDetector detector(folder.string(), plugin);
        ASSERT_TRUE(detector.Init("otracker", false));
        detector.ClearPoints();
        detector.SetStereoParameters(StereoParameters{0.0085 * 1024, 1.6e-5, 0.01, 12.5});
        detector.SetFrameLinkParameters(FrameLinkParameters{1, 0.004, 0.1});
        detector.clusterFilter = false;
        detector.SetMaximumBlobs(1000);
        // A local store is passed to both Init calls instead of the shared instance they would
        // otherwise use. It has to be open by then, because Init copies the active models out of
        // it.
        Kestrix::ModelStore store;
        store.Open(Path("models.db"));
        TargetTracker tracker;
        oracle::OracleTargetTracker old;
        ASSERT_TRUE(tracker.Init(0.79, 0.84, TremorParameters(), store));
        ASSERT_TRUE(old.Init(0.79, 0.84, TremorParameters(), store));
        // In the oracle a frame gap above 1.9 / rate, here about 15.8 ms, resets the filters. Both
        // trackers need the same rate or their filtered poses would part after a gap.
        tracker.SetFrameRate(120.0);
        old.SetFrameRate(120.0);
        for (int f = 0; f < frames; ++f) {
            // One detector serves both trackers, so they see identical points. The predictions
            // come from the tracker's previous step; the comparison after each frame keeps the
            // oracle in agreement with what was fed back.
            ASSERT_TRUE(detector.Process(tracker.PredictedPoints()));
            std::vector<Point3D> points = detector.Points();
            // Copied before either step, since Step writes the assignments into the list it is
            // given.
            std::vector<Point3D> oldPoints = points;
            const double t = detector.FrameTimestamp();
            // The frame timestamp also stands in for the clock. With real clock readings the two
            // pose histories would store different times and predict different poses.
            tracker.Step(points, t, t);
            old.Step(oldPoints, t, t);
            SCOPED_TRACE("frame " + std::to_string(f));
            ExpectSameStep(tracker, old, points, oldPoints, found);
            if (HasFatalFailure()) {
                return;
            }
        }
        detector.Shutdown();
    }
};

// `targets` targets of five markers 0.4 m apart on a grid, moving 1 mm a
// frame, 0.2 mm noise, ten stray points.
struct Synthetic {
    // The three vectors share one index: entry t holds the model, marker shape and starting pose
    // of target t.
    std::vector<Kestrix::StoredModel> models;
    std::vector<std::vector<Vec3f>> shapes;
    std::vector<PoseMatrix> poses;

    explicit Synthetic(int targets)
    {
        // The fixed seed gives the same scene for a given target count, so the continued and the
        // searched run work on the same targets.
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> box(-0.075f, 0.075f);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int t = 0; t < targets; ++t) {
            std::vector<Vec3f> shape;
            // Draws until five markers are accepted, dropping one that lies within 30 mm of an
            // earlier marker. That keeps edges well above the oracle's 3 mm window, below which a
            // pair is not indexed.
            while (shape.size() < 5) {
                const Vec3f p(box(rng), box(rng), box(rng));
                bool apart = true;
                for (const Vec3f& q : shape) {
                    apart = apart && (p - q).norm() > 0.03f;
                }
                if (apart) {
                    shape.push_back(p);
                }
            }
            Kestrix::StoredModel model;
            model.name = "T" + std::to_string(t);
            model.status = true;
            model.edgeMatrix.size = 5;
            // A negative entry means no edge. The diagonal keeps it; the loops below fill the
            // other 20 entries symmetrically, so (1,3) and (3,1) hold the same distance.
            model.edgeMatrix.flat.assign(25, -1.0f);
            for (int j = 0; j < 5; ++j) {
                model.points.push_back({shape[j].x(), shape[j].y(), shape[j].z(), 1.0f});
                for (int k = 0; k < 5; ++k) {
                    if (j != k) {
                        model.edgeMatrix.flat[k * 5 + j] = (shape[j] - shape[k]).norm();
                    }
                }
            }
            models.push_back(model);
            shapes.push_back(shape);
            const Eigen::Matrix3f r =
                Eigen::AngleAxisf(3.0f * unit(rng), Vec3f(unit(rng), unit(rng), unit(rng)).normalized()).toRotationMatrix();
            PoseMatrix pose = IdentityPose();
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Poses are row-major 4 x 4: the rotation fills columns 0 to 2 of each row,
                    // and index 3 is the x translation that Frame advances.
                    pose[i * 4 + j] = r(i, j);
                }
            }
            // Six targets per row: target 49 has column 1 and row 8, so it sits at x = -0.6, y =
            // 2.6.
            SetPoseTranslation(pose, Vec3f(-1.0f + 0.4f * static_cast<float>(t % 6), -0.6f + 0.4f * static_cast<float>(t / 6), 2.0f));
            poses.push_back(pose);
        }
    }

    std::vector<Point3D> Frame(int frame, bool keepIds, std::mt19937& rng) const
    {
        std::normal_distribution<float> noise(0.0f, 0.0002f);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<Point3D> points;
        // With keepIds a marker has the same id in every frame, e.g. target 2's fourth marker is
        // 13, so the id memory can continue the target. Otherwise frame 3 starts at 3000; as 50
        // targets give only 260 points, no id recurs.
        int id = keepIds ? 0 : frame * 1000;
        for (std::size_t t = 0; t < shapes.size(); ++t) {
            PoseMatrix pose = poses[t];
            // Works on a copy and scales with the frame number, so frames do not depend on earlier
            // calls: frame 11 is shifted by 11 mm.
            pose[3] += 0.001f * static_cast<float>(frame);
            for (const Vec3f& p : shapes[t]) {
                const Vec3f q = TransformPoint(pose, p) + Vec3f(noise(rng), noise(rng), noise(rng));
                Point3D point;
                point.position = {q.x(), q.y(), q.z(), 1.0f};
                point.id = id++;
                points.push_back(point);
            }
        }
        for (int s = 0; s < 10; ++s) {
            Point3D point;
            point.position = {1.2f * unit(rng), 0.8f * unit(rng), 2.0f + 0.3f * unit(rng), 1.0f};
            point.id = id++;
            points.push_back(point);
        }
        // The detector's order is no target's order.
        std::shuffle(points.begin(), points.end(), rng);
        return points;
    }
};

}  // namespace

TEST_F(TargetTrackerEquivalence, DefaultHardAndDenseRigScenesFindTheSameTargets)
{
    struct Case {
        const char* name;
        std::string xml;
        int frames;
    };
    const std::string dense = Path("dense.xml");
    // The temporary stream closes at the end of this statement, so the scene is completely written
    // before the rig runs on it.
    std::ofstream(dense) << vlxtest::RandomSceneXml(240, 7);
    const Case cases[] = {
        {"default scene", WriteScene("<pacing>free</pacing>", "default.xml", "sim.xml"), 60},
        {"hard scene", WriteScene("<pacing>free</pacing>", "hard.xml", "sim-hard.xml"), 60},
        {"240 markers", dense, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long found = 0;
        CompareOnRig(c.xml, c.frames, found);
        // Two empty results would also be equal, so more than one visible target per frame on
        // average is required, e.g. at least 61 over 60 frames.
        EXPECT_GT(found, c.frames) << "the scene must exercise recognition";
    }
}

TEST(TargetTrackerEquivalenceSynthetic, UpTo50TargetsContinuedAndSearched)
{
    for (int targets : {3, 20, 50}) {
        for (bool keepIds : {true, false}) {
            SCOPED_TRACE(std::to_string(targets) + (keepIds ? " targets, continued" : " targets, searched"));
            const Synthetic scene(targets);
            TargetTracker tracker;
            oracle::OracleTargetTracker old;
            // InitModels bypasses the store and the settings file, so local settings cannot change
            // the oracle's window or filters.
            tracker.InitModels(scene.models);
            old.InitModels(scene.models);
            tracker.SetFrameRate(120.0);
            old.SetFrameRate(120.0);
            // One generator runs through all frames, giving each new noise, stray points and point
            // order.
            std::mt19937 rng(targets);
            long found = 0;
            for (int f = 0; f < 12; ++f) {
                std::vector<Point3D> points = scene.Frame(f, keepIds, rng);
                std::vector<Point3D> oldPoints = points;
                // Frames are 8.3 ms apart, below the 15.8 ms reset gap, so filter state carries
                // over from frame to frame.
                const double t = 100.0 + f / 120.0;
                tracker.Step(points, t, t);
                old.Step(oldPoints, t, t);
                SCOPED_TRACE("frame " + std::to_string(f));
                ExpectSameStep(tracker, old, points, oldPoints, found);
                if (HasFatalFailure()) {
                    return;
                }
            }
            // Asks for more than half of the 12 possible sightings per target, e.g. over 300 of
            // 600 with 50 targets.
            EXPECT_GT(found, 6 * targets);
        }
    }
}
