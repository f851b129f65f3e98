/*
 * Checks MultiViewRecovery on synthetic scenes whose true marker positions are known. Rig builds
 * four cameras and their six stereo pairs, Show projects markers into blobs, Merged triangulates a
 * chosen set of blobs into a starting point, and Run hands these points to the recovery and
 * returns how many markers it recovered. Show has to come before Merged and Run, because both work
 * on the blob positions it stores. The tests then compare the edited points and their observations
 * with the markers.
 */
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "acquisition/MultiViewRecovery.h"
#include "acquisition/ReferenceFrame.h"
#include "core/WorkerPool.h"

namespace {

// A distortion-free 640 × 512 camera at `position` looking at `target`.
CameraModel LookAt(const Eigen::Vector3f& position, const Eigen::Vector3f& target)
{
    CameraModel m;
    m.InitDefault(0);
    m.width = 640;
    m.height = 512;
    m.principalX = 320.0f;
    m.principalY = 256.0f;
    m.focalLength = 3.0f;
    m.pixelSize = 0.0048f;
    // With zero distortion a projected pixel is already an undistorted one, which lets Show store
    // the result of Project directly in undistortedPositions.
    for (float& d : m.distortion) {
        d = 0.0f;
    }
    const Eigen::Vector3f z = (target - position).normalized();
    // World z serves as the up direction, so the view must not run parallel to it: the cross
    // product would then be zero and leave no x axis. The ring cameras look inward and slightly
    // down, well away from that case.
    const Eigen::Vector3f x = Eigen::Vector3f(0, 0, 1).cross(z).normalized();
    const Eigen::Vector3f y = z.cross(x);
    // Stored column by column: elements 0-2, 4-6 and 8-10 are the camera axes in world coordinates
    // and 12-14 is the position. The line-of-sight test reads the camera centre back from 12-14.
    float pose[16] = {x.x(), x.y(), x.z(), 0, y.x(), y.y(), y.z(), 0,
                      z.x(), z.y(), z.z(), 0, position.x(), position.y(), position.z(), 1};
    m.SetWorldFromCamera(pose);
    return m;
}

// Four cameras on a ring 3 m around a volume at 1 m height; each frame's
// blobs are the projections of the markers a camera is given.
struct Rig {
    // Owns the cameras. The pairs keep raw pointers to them, and unique_ptr keeps those addresses
    // stable while the vector grows.
    std::vector<std::unique_ptr<PointDetector::Camera>> cameras;
    std::vector<std::unique_ptr<PointDetector::StereoPair>> pairs;
    // The same pairs as in `pairs`, not owned, ordered by camera A and then camera B; this is the
    // list the recovery receives.
    std::vector<PointDetector::StereoPair*> sorted;

    Rig()
    {
        for (int c = 0; c < 4; ++c) {
            // Angles of 45, 135, 225 and 315 degrees. Camera 0, for example, stands at about
            // (2.12, 2.12, 2.2).
            const float angle = 0.785f + 1.5708f * static_cast<float>(c);
            auto camera = std::make_unique<PointDetector::Camera>();
            camera->index = c;
            camera->model = LookAt({3.0f * std::cos(angle), 3.0f * std::sin(angle), 2.2f}, {0, 0, 0.9f});
            camera->calibrated = true;
            cameras.push_back(std::move(camera));
        }
        // Creation order is (0,1), (0,2), (1,2), (0,3), (1,3), (2,3), with the lower camera index
        // as A. The sort below turns it into (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
        for (int b = 1; b < 4; ++b) {
            for (int a = 0; a < b; ++a) {
                auto pair = std::make_unique<PointDetector::StereoPair>();
                pair->index = static_cast<int>(pairs.size());
                pair->cameraA = cameras[a].get();
                pair->cameraB = cameras[b].get();
                pair->geometry = StereoGeometry(cameras[a]->model, cameras[b]->model);
                pair->reference = ReferenceFrame::Identity();
                pair->inverseReference = ReferenceFrame::Identity();
                pairs.push_back(std::move(pair));
            }
        }
        for (const auto& p : pairs) {
            sorted.push_back(p.get());
        }
        std::sort(sorted.begin(), sorted.end(), [](const PointDetector::StereoPair* x, const PointDetector::StereoPair* y) {
            return std::make_pair(x->cameraA->index, x->cameraB->index) < std::make_pair(y->cameraA->index, y->cameraB->index);
        });
    }

    // seenBy[m]: the cameras that see marker m (all when empty). Blob b of a
    // camera is the b-th marker it sees.
    void Show(const std::vector<Eigen::Vector3f>& markers, const std::vector<std::vector<int>>& seenBy = {})
    {
        for (auto& camera : cameras) {
            // Clearing first lets Show be called again on the same rig without blobs of the
            // previous scene staying behind.
            camera->undistortedPositions.clear();
            for (std::size_t m = 0; m < markers.size(); ++m) {
                const bool sees = seenBy.empty() || seenBy[m].empty() ||
                                  std::find(seenBy[m].begin(), seenBy[m].end(), camera->index) != seenBy[m].end();
                float px[2];
                // A marker that is hidden or does not project leaves no gap, so later blob indices
                // move down. If marker 0 is hidden from camera 2, that camera's blob 0 is marker
                // 1.
                if (sees && camera->model.Project(markers[m].data(), px)) {
                    camera->undistortedPositions.push_back({px[0], px[1]});
                }
            }
        }
        for (auto& pair : pairs) {
            // Rectification belongs to a pair, so the same blob gets separate rectified
            // coordinates in the three pairs its camera is part of. The order is kept: rectified
            // entry i is blob i of that camera.
            auto rectify = [&pair](const PointDetector::Camera& camera, int side, std::vector<PointDetector::Position2>& out) {
                out.clear();
                for (const auto& u : camera.undistortedPositions) {
                    PointDetector::Position2 r;
                    pair->geometry.Rectify(u.data(), side, r.data());
                    out.push_back(r);
                }
            };
            rectify(*pair->cameraA, 0, pair->rectifiedA);
            rectify(*pair->cameraB, 1, pair->rectifiedB);
        }
    }

    // A merged point made of the given blobs, at their triangulation.
    PointDetector::WorldPoint Merged(const std::vector<PointDetector::BlobRef>& blobs) const
    {
        // The blobs may belong to different markers. The linear triangulation then still yields a
        // position, which is how the tests make a wrongly paired point. Blob indices are not
        // checked, so they must exist after Show.
        std::vector<StereoGeometry::Observation> rows;
        for (const auto& b : blobs) {
            StereoGeometry::Observation o;
            o.u = cameras[b.camera]->undistortedPositions[b.blob][0];
            o.v = cameras[b.camera]->undistortedPositions[b.blob][1];
            o.projection = StereoGeometry::ProjectionMatrix(cameras[b.camera]->model);
            rows.push_back(o);
        }
        float x[3];
        // EXPECT instead of ASSERT because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(StereoGeometry::TriangulateLinear(rows, x));
        return {{x[0], x[1], x[2]}, blobs};
    }

    std::size_t Run(std::vector<PointDetector::WorldPoint>& world, std::vector<Point3D>& points,
                    Mox::WorkerPool* workers = nullptr)
    {
        // points[k] is built from world[k], so both lists enter the recovery in parallel. The
        // reference frame is the identity, hence the positions are copied unchanged with a
        // homogeneous 1.
        points.clear();
        for (const auto& w : world) {
            Point3D p;
            p.position = {w.position[0], w.position[1], w.position[2], 1.0f};
            points.push_back(p);
        }
        // A new object for each run keeps one call from influencing the next, which the comparison
        // of runs with and without workers relies on.
        MultiViewRecovery recovery;
        return recovery.Run(cameras, sorted, 8.7, ReferenceFrame::Identity(), points, world, workers);
    }
};

float Nearest(const std::vector<Point3D>& points, const Eigen::Vector3f& p)
{
    // An empty list returns 1e9, so a distance check against it fails instead of passing by
    // accident.
    float best = 1e9f;
    for (const Point3D& q : points) {
        best = std::min(best, (Eigen::Vector3f(q.position[0], q.position[1], q.position[2]) - p).norm());
    }
    return best;
}

// The position in this list is the marker number the tests use, and also the blob number in any
// camera that sees all three.
const std::vector<Eigen::Vector3f> kMarkers = {{0.1f, -0.05f, 1.0f}, {-0.15f, 0.12f, 0.8f}, {0.02f, 0.2f, 1.2f}};

}  // namespace

TEST(MultiViewRecovery, RecoversMarkersNoPairMatchedAndDropsAPairingOfTwoMarkers)
{
    Rig rig;
    rig.Show(kMarkers);
    // Pair (0, 1) paired marker 0's blob of camera 0 with marker 1's of camera 1.
    std::vector<PointDetector::WorldPoint> world = {rig.Merged({{0, 0}, {1, 1}})};
    std::vector<Point3D> points;
    // Starting from one wrong point, the count goes 1 - 1 + 3 = 3: the false pairing is removed
    // and all three markers are counted as recovered.
    EXPECT_EQ(rig.Run(world, points), 3u);
    ASSERT_EQ(points.size(), 3u) << "the pairing is gone, every marker is there once";
    for (const auto& m : kMarkers) {
        EXPECT_LT(Nearest(points, m), 1e-4f);
    }
    for (const auto& w : world) {
        EXPECT_EQ(w.observations.size(), 4u) << "a recovered marker uses every camera that sees it";
    }
}

TEST(MultiViewRecovery, KeepsWhatOtherCamerasCannotContradict)
{
    struct Case {
        const char* name;
        // Per marker, the cameras that see it, as Show takes it. `merged` lists the blobs of each
        // starting point, `points` is the expected number of points after the run and `recovered`
        // the expected return value. In the first case one kept point plus two recovered ones give
        // 3.
        std::vector<std::vector<int>> seenBy;
        std::vector<std::vector<PointDetector::BlobRef>> merged;
        std::size_t points;
        std::size_t recovered;
    };
    const Case cases[] = {
        // Marker 0 is hidden from cameras 2 and 3: its pair match stands; the
        // other two markers, seen by every camera, are recovered.
        {"a marker seen by two cameras only", {{0, 1}, {}, {}}, {{{0, 0}, {1, 0}}}, 3, 2},
        {"a marker seen by two cameras is not recovered", {{0, 1}, {}, {}}, {}, 2, 2},
        {"a marker seen by three cameras is recovered", {{0, 1, 3}, {}, {}}, {}, 3, 3},
        // Every camera sees all three; the merged points are right.
        {"right merged points stay as they are", {}, {{{0, 0}, {1, 0}}, {{0, 1}, {2, 1}, {3, 1}}, {{1, 2}, {3, 2}}}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.Show(kMarkers, c.seenBy);
        std::vector<PointDetector::WorldPoint> world;
        for (const auto& blobs : c.merged) {
            world.push_back(rig.Merged(blobs));
        }
        // Run edits the world points in place, so the starting positions have to be copied before
        // it.
        const std::vector<PointDetector::WorldPoint> before = world;
        std::vector<Point3D> points;
        EXPECT_EQ(rig.Run(world, points), c.recovered);
        EXPECT_EQ(points.size(), c.points);
        for (std::size_t k = 0; k < before.size(); ++k) {
            // Stops the test before indexing past the end if the recovery dropped a point. The
            // comparison also expects kept points to hold their index, with recovered ones placed
            // after them.
            ASSERT_LT(k, world.size());
            for (int d = 0; d < 3; ++d) {
                EXPECT_NEAR(world[k].position[d], before[k].position[d], 1e-4f) << "a kept merged point stays";
            }
        }
    }
}

TEST(MultiViewRecovery, TwoMarkersOnOneLineOfSightShareTheirBlob)
{
    Rig rig;
    // Marker 1 lies behind marker 0 on camera 0's line of sight: camera 0 has
    // one blob for both.
    const Eigen::Vector3f eye(rig.cameras[0]->model.worldFromCamera[12], rig.cameras[0]->model.worldFromCamera[13],
                              rig.cameras[0]->model.worldFromCamera[14]);
    const Eigen::Vector3f front = kMarkers[0];
    const Eigen::Vector3f behind = front + (front - eye).normalized() * 0.3f;
    // Marker 0 is visible everywhere and marker 1 to cameras 1, 2 and 3 only. Camera 0 therefore
    // has just blob 0, while the others have blob 0 for the front marker and blob 1 for the one
    // behind.
    rig.Show({front, behind}, {{}, {1, 2, 3}});
    std::vector<PointDetector::WorldPoint> world = {rig.Merged({{0, 0}, {1, 0}, {2, 0}, {3, 0}}),
                                                    rig.Merged({{0, 0}, {1, 1}, {2, 1}, {3, 1}})};
    std::vector<Point3D> points;
    // The return value is left unchecked; what counts is that both points survive although they
    // claim the same blob of camera 0.
    rig.Run(world, points);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_LT(Nearest(points, front), 1e-4f);
    EXPECT_LT(Nearest(points, behind), 1e-4f);
}

TEST(MultiViewRecovery, NothingChangesWithTwoCalibratedCameras)
{
    Rig rig;
    rig.Show(kMarkers);
    // The pairs and blobs of these cameras stay in place, so the flag alone has to exclude them.
    // Without a third calibrated camera nothing can contradict the false pairing, and its point
    // remains.
    rig.cameras[2]->calibrated = false;
    rig.cameras[3]->calibrated = false;
    std::vector<PointDetector::WorldPoint> world = {rig.Merged({{0, 0}, {1, 1}})};
    std::vector<Point3D> points;
    EXPECT_EQ(rig.Run(world, points), 0u);
    EXPECT_EQ(points.size(), 1u);
}

TEST(MultiViewRecovery, APointIsRetriangulatedWithoutABlobThatIsOffByMoreThanTheNoise)
{
    Rig rig;
    rig.Show(kMarkers);
    // Camera 1's blob of marker 0 sits 1.5 px off, as a neighbouring marker's
    // blob inside the row band would: the pair's point is pulled off by it.
    rig.cameras[1]->undistortedPositions[0][0] += 1.5f;
    std::vector<PointDetector::WorldPoint> world = {rig.Merged({{0, 0}, {1, 0}})};
    // Measured before Run, which moves world[0]. The check that this error exceeds 1 mm proves
    // that there was something to correct.
    const float before = (Eigen::Vector3f(world[0].position.data()) - kMarkers[0]).norm();
    std::vector<Point3D> points;
    rig.Run(world, points);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_GT(before, 1e-3f);
    EXPECT_LT((Eigen::Vector3f(world[0].position.data()) - kMarkers[0]).norm(), 1e-4f);
    // Four cameras see the marker and one blob is rejected, which leaves three observations.
    EXPECT_EQ(world[0].observations.size(), 3u) << "the blob off by 1.5 px is dropped";
    EXPECT_LT(Nearest(points, kMarkers[0]), 1e-4f);
}

TEST(MultiViewRecovery, WorkersGiveTheSameResultAsOneThread)
{
    // A dense volume where pairs matched some markers right, paired some
    // blobs of neighbouring markers, and missed the rest.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> place(-0.4f, 0.4f);
    std::vector<Eigen::Vector3f> markers;
    for (int m = 0; m < 200; ++m) {
        markers.emplace_back(place(random), place(random), 1.0f + place(random));
    }
    Rig rig;
    rig.Show(markers);
    std::vector<PointDetector::WorldPoint> merged;
    // Blob index m stands for marker m because every camera is expected to see all 200 markers.
    // Each group of three gives one right point and one false pairing; m runs from 0 to 195, so 66
    // groups give 132 points, and markers 198 and 199 are in none.
    for (int m = 0; m + 2 < 200; m += 3) {
        merged.push_back(rig.Merged({{0, m}, {1, m}, {2, m}}));
        merged.push_back(rig.Merged({{2, m + 1}, {3, m + 2}}));
    }
    std::vector<PointDetector::WorldPoint> alone = merged;
    std::vector<Point3D> alonePoints;
    const std::size_t recovered = rig.Run(alone, alonePoints);
    // Makes sure the scene gives the recovery real work, so that equal results mean something.
    EXPECT_GT(recovered, 50u);
    Mox::WorkerPool pool(3);
    // Several rounds give a result that depends on thread timing more chances to show up.
    for (int round = 0; round < 3; ++round) {
        std::vector<PointDetector::WorldPoint> side = merged;
        std::vector<Point3D> sidePoints;
        EXPECT_EQ(rig.Run(side, sidePoints, &pool), recovered);
        ASSERT_EQ(sidePoints.size(), alonePoints.size());
        for (std::size_t k = 0; k < side.size(); ++k) {
            // Compared exactly, without a tolerance: the workers must not change the order of
            // points or of the arithmetic behind a position.
            ASSERT_EQ(sidePoints[k].position, alonePoints[k].position) << "point " << k;
            ASSERT_EQ(side[k].observations.size(), alone[k].observations.size()) << "point " << k;
            for (std::size_t o = 0; o < side[k].observations.size(); ++o) {
                EXPECT_EQ(side[k].observations[o].camera, alone[k].observations[o].camera);
                EXPECT_EQ(side[k].observations[o].blob, alone[k].observations[o].blob);
            }
        }
    }
}

TEST(MultiViewRecovery, AMergedPointSeenByMoreCamerasMovesToTheirTriangulation)
{
    Rig rig;
    rig.Show(kMarkers);
    // Camera 1's blob of marker 0 is 0.3 px off, within the noise: the pair's
    // point is off by it, every camera together much less.
    rig.cameras[1]->undistortedPositions[0][0] += 0.3f;
    std::vector<PointDetector::WorldPoint> world = {rig.Merged({{0, 0}, {1, 0}})};
    const float pairError = (Eigen::Vector3f(world[0].position.data()) - kMarkers[0]).norm();
    std::vector<Point3D> points;
    rig.Run(world, points);
    ASSERT_EQ(points.size(), 3u);
    ASSERT_EQ(world[0].observations.size(), 4u) << "a blob within the noise stays";
    const Eigen::Vector3f all(world[0].position.data());
    // The pair's error comes from one shifted blob out of two. With four observations the same
    // shift weighs less, and the error has to fall below half.
    EXPECT_LT((all - kMarkers[0]).norm(), 0.5f * pairError);
    // The reference-frame point (the identity here) is that same position.
    for (int d = 0; d < 3; ++d) {
        EXPECT_FLOAT_EQ(points[0].position[d], all[d]);
    }
}
