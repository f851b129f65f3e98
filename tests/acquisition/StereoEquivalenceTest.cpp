// The stereo matcher and the frame linker against the all-pairs code they
// replaced (MatchingOracle.h), frame by frame on the simulated rig: the same
// matches and scores for every pair, the same pair points, the same links.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/PointDetector.h"
#include "acquisition/StereoCorrespondence.h"
#include "core/Matrix.h"
#include "tests/acquisition/MatchingOracle.h"
#include "tests/acquisition/RandomScene.h"
#include "tests/plugins/SimRigFixture.h"

namespace {

// Counts what was really compared. Two matchers that both find nothing would agree too, so the
// tests also require minimum counts from here.
struct Totals {
    long frames = 0;
    long pairs = 0;
    long matches = 0;
    long links = 0;
};

// Compare drives the detector through a simulated scene and hands each usable pair to ComparePair.
// Both return void because the ASSERT macros need it, and a failed ASSERT leaves only the function
// it stands in: after one in ComparePair, Compare goes on with the next pair.
class StereoEquivalence : public SimRigFixture {
protected:
    // Runs `frames` frames of the scene and compares every pair of every frame
    // with the oracle; the detector's expected points are the last frame's
    // points moved on by their displacement, as a target's prediction would be.
    void Compare(const std::string& xmlPath, int frames, const StereoParameters& stereo, Totals& totals)
    {
        ASSERT_EQ(RunSimrig(xmlPath, folder.string()), 0);
        Load(xmlPath);
        PointDetector detector(folder.string(), plugin);
        ASSERT_TRUE(detector.Init("otracker", false));
        detector.ClearPoints();
        // The same link parameters go to the detector and, below, to the oracle. If they differed,
        // the links could differ for that reason alone.
        const FrameLinkParameters link{1, 0.004, 0.1};
        detector.SetStereoParameters(stereo);
        detector.SetFrameLinkParameters(link);
        detector.clusterFilter = false;
        detector.SetMaximumBlobs(1000);
        const float band = 4.0f;  // "StereoEpiError" is not in this folder's settings
        for (int f = 0; f < frames; ++f) {
            std::vector<PointDetector::ExpectedPoint> expected;
            // Points() still holds the result of the previous frame, so this has to run before
            // Process. Every second point is taken, for example 0, 2 and 4 of five, so that
            // predicted and unpredicted blobs meet in one frame.
            for (std::size_t k = 0; k < detector.Points().size(); k += 2) {
                const Point3D& p = detector.Points()[k];
                expected.push_back({p.position[0] + p.displacement[0], p.position[1] + p.displacement[1],
                                    p.position[2] + p.displacement[2], 1.0f});
            }
            ASSERT_TRUE(detector.Process(expected));
            ++totals.frames;
            for (const auto& pair : detector.Pairs()) {
                if (!pair->cameraA->calibrated || !pair->cameraB->calibrated || !pair->geometry.IsValid()) {
                    continue;
                }
                SCOPED_TRACE("frame " + std::to_string(f) + " pair " + std::to_string(pair->index));
                ComparePair(*pair, expected, stereo, band, totals);
            }
            // After Process, Points() is the new frame and PreviousPoints() the one before it,
            // which are the two sets the detector has just linked.
            const std::vector<int> links =
                oracle::LinkByAuction(detector.Points(), detector.PreviousPoints(), link);
            // The loop below indexes the detector's points by the oracle's links, so the sizes
            // must agree first.
            ASSERT_EQ(links.size(), detector.Points().size());
            for (std::size_t i = 0; i < links.size(); ++i) {
                ASSERT_EQ(detector.Points()[i].linkIndex, links[i]) << "frame " << f << " point " << i;
                // A negative link means the point has no predecessor; such points are compared but
                // not counted.
                totals.links += links[i] >= 0 ? 1 : 0;
            }
        }
        detector.Shutdown();
    }

    // Rectifies the blobs again, runs the matcher and the oracle on the same input and demands
    // equal results, then replays the oracle's matches to check the points the detector stored for
    // this pair.
    static void ComparePair(const PointDetector::StereoPair& pair, const std::vector<PointDetector::ExpectedPoint>& expected,
                            const StereoParameters& stereo, float band, Totals& totals)
    {
        // The pair's rectified blobs, as the detector made them for this pair.
        PointDetector::Camera a = *pair.cameraA;
        PointDetector::Camera b = *pair.cameraB;
        auto rectify = [&pair](PointDetector::Camera& camera, int side) {
            // Rectified positions depend on the pair, and a camera can belong to several pairs, so
            // they are made again here in the local camera copies.
            camera.rectifiedPositions.resize(camera.undistortedPositions.size());
            for (std::size_t i = 0; i < camera.undistortedPositions.size(); ++i) {
                const auto& u = camera.undistortedPositions[i];
                if (std::isfinite(u[0]) && std::isfinite(u[1])) {
                    pair.geometry.Rectify(u.data(), side, camera.rectifiedPositions[i].data());
                } else {
                    // An invalid blob keeps its slot as NaN. Dropping it would shift the later
                    // indices, and blobA and blobB would no longer name the same blobs.
                    camera.rectifiedPositions[i] = {NAN, NAN};
                }
            }
        };
        rectify(a, 0);
        rectify(b, 1);
        PointDetector::StereoPair local = pair;
        // The copied pair still points at the detector's cameras until it is redirected to the
        // local ones.
        local.cameraA = &a;
        local.cameraB = &b;
        if (a.rectifiedPositions.empty() || b.rectifiedPositions.empty()) {
            return;
        }

        StereoCorrespondence matcher(local, expected);
        matcher.SetParameters(stereo);
        matcher.Compute();
        oracle::StereoCorrespondence old(local, expected, band, stereo);
        old.Compute();
        ASSERT_EQ(matcher.Match(), old.match);
        // Scores must be exactly equal, with no tolerance, so even a change in the order of the
        // floating-point operations can fail here. A NaN score fails as well, since NaN is not
        // equal to itself.
        ASSERT_EQ(matcher.Scores(), old.scores);
        ++totals.pairs;

        // The detector's points of the pair are the oracle's matches triangulated.
        std::size_t next = 0;
        // Points are expected in the order of A's blobs. A match that is skipped below takes no
        // entry, so next moves on only when a point is really due.
        for (std::size_t i = 0; i < old.match.size(); ++i) {
            const int j = old.match[i];
            if (j < 0) {
                continue;
            }
            const auto& left = a.rectifiedPositions[i];
            const auto& right = b.rectifiedPositions[j];
            const float dy = std::fabs(left[1] - right[1]);
            float inPair[3];
            float p[3];
            // Written as a negated less-than so that a NaN row difference is rejected too.
            if (!(dy < stereo.epipolarError) || !pair.geometry.Triangulate(left.data(), right.data(), inPair)) {
                continue;
            }
            // Triangulate works in the frame of the pair's geometry; the stored position is the
            // one after the inverse reference.
            Matrix::TransformPoint(pair.inverseReference, inPair, p);
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
                continue;
            }
            ASSERT_LT(next, pair.points.size());
            const Point3D& q = pair.points[next++];
            EXPECT_EQ(q.blobA, static_cast<int>(i));
            EXPECT_EQ(q.blobB, j);
            EXPECT_EQ(q.position, (std::array<float, 4>{p[0], p[1], p[2], 1.0f}));
            EXPECT_EQ(q.epipolarDistance, dy);
            EXPECT_EQ(q.matchScore, static_cast<float>(old.scores[i]));
            ++totals.matches;
        }
        // Anything left over is a point the detector made without a match of the oracle behind it.
        EXPECT_EQ(next, pair.points.size());
    }
};

// As the tracker process configures tracking for 1024-row cameras, and the detector's own defaults.
const StereoParameters kTracking{0.0085 * 1024, 1.6e-5, 0.01, 12.5};
// With kTracking the first value is 0.0085 · 1024 = 8.704, so it grows with the number of image
// rows.
const StereoParameters kDefaults{};

}  // namespace

TEST_F(StereoEquivalence, DefaultAndHardScenesMatchTheOracle)
{
    struct Case {
        const char* name;
        const char* source;
        StereoParameters stereo;
    };
    const Case cases[] = {
        {"default scene, tracking band", "sim.xml", kTracking},
        {"hard scene, tracking band", "sim-hard.xml", kTracking},
        {"hard scene, default band", "sim-hard.xml", kDefaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Totals totals;
        Compare(WriteScene("<pacing>free</pacing>", "scene.xml", c.source), 40, c.stereo, totals);
        // Matches are summed over all pairs, so a marker seen by several pairs counts several
        // times. Over 40 frames this asks for more than 400 matches and, below, more than 200
        // links.
        EXPECT_GT(totals.matches, totals.frames * 10) << "the scene must exercise the matcher";
        EXPECT_GT(totals.links, totals.frames * 5);
    }
}

TEST_F(StereoEquivalence, RandomScenesOf30To480MarkersMatchTheOracle)
{
    struct Case {
        int markers;
        int frames;
    };
    // Bounded: the oracle scores every blob pair.
    const Case cases[] = {{30, 12}, {60, 12}, {120, 8}, {240, 5}, {480, 3}};
    unsigned seed = 101;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.markers) + " markers");
        const std::string path = Path("random.xml");
        // The temporary stream closes at the end of this statement, so the scene is complete on
        // disk before Compare reads it.
        std::ofstream(path) << vlxtest::RandomSceneXml(c.markers, seed++);
        Totals totals;
        // The seed has already been incremented here: the scene of seed 101 sees 102 and runs with
        // kDefaults, the next one with kTracking, and so on in turn.
        Compare(path, c.frames, seed % 2 ? kTracking : kDefaults, totals);
        // For 30 markers and 12 frames this means more than 36 matches, for 480 markers and 3
        // frames more than 144.
        EXPECT_GT(totals.matches, totals.frames * c.markers / 10) << "the scene must exercise the matcher";
    }
}
