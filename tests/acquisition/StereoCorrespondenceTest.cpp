/*
 * Checks how the blobs of one camera are paired with those of another, from the cost of a single
 * candidate up to a full run on projected markers. The first three tests write rectified positions
 * by hand, so that row differences are known exactly; the last projects random markers through two
 * camera models and rectifies them. Each test fills a PairFixture, builds a StereoCorrespondence
 * on its pair, and then either reads Cost directly or runs Compute and reads the results. Match
 * has one entry per blob of A, holding the index of its partner in B or -1.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "acquisition/ReferenceFrame.h"
#include "acquisition/StereoCorrespondence.h"

namespace {

using Positions = std::vector<PointDetector::Position2>;

// Two parallel default cameras 0.2 m apart; the tests write the rectified
// positions directly.
struct PairFixture {
    PointDetector::Camera a;
    PointDetector::Camera b;
    PointDetector::StereoPair pair;

    PairFixture()
    {
        a.index = 0;
        a.model.InitDefault(0);
        b.index = 1;
        b.model.InitDefault(1);
        // The pair holds the addresses of this fixture's own cameras, so a copied fixture would
        // still point at the cameras of the original.
        pair.cameraA = &a;
        pair.cameraB = &b;
        // The geometry is computed from the models as they are now. A test that replaces a model
        // afterwards must build it again.
        pair.geometry = StereoGeometry(a.model, b.model);
        pair.reference = ReferenceFrame::Identity();
        pair.inverseReference = ReferenceFrame::Identity();
    }

    // The position of a blob in each list is the index that Cost, Match and Scores use for it.
    void Set(const Positions& left, const Positions& right)
    {
        a.rectifiedPositions = left;
        b.rectifiedPositions = right;
    }
};

}  // namespace

TEST(StereoCorrespondence, CostCases)
{
    struct Case {
        const char* name;
        Positions left;
        Positions right;
        std::vector<PointDetector::ExpectedPoint> expected;
        double cost;
    };
    PairFixture f;
    // A candidate at x = 50 / -66.67 lies at depth fr · b / d = 583.33 · 0.2 / 116.67 = 1 m.
    float truth[3];
    const float l0[2] = {50.0f, 10.0f};
    const float r0[2] = {50.0f - 116.6667f, 10.5f};
    ASSERT_TRUE(f.pair.geometry.Triangulate(l0, r0, truth));
    // The same candidate with its rows 3.1 px apart.
    float farRows[3];
    const float l1[2] = {50.0f, 7.4f};
    // Triangulate accepts rows 3.1 px apart, so an expected point can be put exactly on this
    // candidate. The row limit is then the one thing left that can refuse the shortcut.
    ASSERT_TRUE(f.pair.geometry.Triangulate(l1, r0, farRows));
    // Costs are built from 0.2 per pixel of row difference plus 1000 for a neighbourhood that
    // disagrees; outside the band the cost is 1000 with no row term. In the 4 mm case the expected
    // point is off by 2 mm in x and in z, about 2.8 mm in all, so the cost is 0.2 · 0.5 = 0.1. In
    // the unique-pair case the other rows, 100 and 200 against 150 and 250, are at least 50 px
    // apart, which leaves (0, 0) as the only candidate in the band.
    const std::vector<Case> cases = {
        {"one blob each on nearly the same row", {{0, 0}}, {{-30, 1.0f}}, {}, 0.2},
        {"rows differ by more than the band", {{0, 0}}, {{-30, 4.5f}}, {}, 1000.0},
        {"neighbourhoods of three agree only in the blob itself",
         {{0, 0}, {10, 0}, {20, 0}},
         {{0, 0.5f}, {0, 40.5f}, {0, 80.5f}},
         {},
         1000.0 + 0.2 * 0.5},
        {"expected point within 4 mm overrides a disagreeing neighbourhood, costing the row difference",
         {{50, 10}, {60, 10}, {70, 10}},
         {{-66.6667f, 10.5f}, {-66.6667f, 50.5f}, {-66.6667f, 90.5f}},
         {{truth[0] + 0.002f, truth[1], truth[2] - 0.002f, 1.0f}},
         0.2 * 0.5},
        {"expected point is no shortcut for rows more than 2 px apart",
         {{50, 7.4f}, {60, 10}, {70, 10}},
         {{-66.6667f, 10.5f}, {-66.6667f, 50.5f}, {-66.6667f, 90.5f}},
         {{farRows[0], farRows[1], farRows[2], 1.0f}},
         1000.0 + 0.2 * 3.1},
        {"expected point 5 mm away is no shortcut",
         {{50, 10}, {60, 10}, {70, 10}},
         {{-66.6667f, 10.5f}, {-66.6667f, 50.5f}, {-66.6667f, 90.5f}},
         {{truth[0] + 0.005f, truth[1], truth[2], 1.0f}},
         1000.0 + 0.2 * 0.5},
        {"mutual unique pair with a wide neighbourhood costs only its row difference",
         {{0, 0}, {0, 100}, {0, 200}},
         {{5, 1}, {300, 150}, {300, 250}},
         {},
         0.2},
        {"matching neighbourhood: shifted pattern costs its row difference",
         {{0, 0}, {10, 0}, {20, 3}},
         {{-40, 0.5f}, {-30, 0.5f}, {-20, 3.5f}},
         {},
         0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.Set(c.left, c.right);
        StereoCorrespondence sc(f.pair, c.expected);
        sc.SetParameters(StereoParameters{});
        // Cost takes the blob of A first, then the blob of B, and is read here without a call to
        // Compute.
        EXPECT_NEAR(sc.Cost(0, 0), c.cost, 1e-4);
    }
}

TEST(StereoCorrespondence, VoteRemovesAMatchItsNeighboursDoNotSupport)
{
    PairFixture f;
    // A: i, p, r. B: j, q, s follow the same pattern (2 px off), q2 and s2 sit
    // on the rows of p and r elsewhere.
    const Positions left = {{0, 0}, {10, 20}, {20, 40}};
    // Seen from i the neighbours lie at (10, 20) and (20, 40), seen from j at (8, 20) and (22,
    // 40). From j to q2 and s2 the offsets are (-30, 20.5) and (-20, 40.5), which fit nothing in
    // A.
    const Positions right = {{-30, 0}, {-22, 20}, {-8, 40}, {-60, 20.5f}, {-50, 40.5f}};
    f.Set(left, right);
    {
        StereoCorrespondence sc(f.pair, {});
        sc.SetParameters(StereoParameters{});
        sc.Compute();
        EXPECT_EQ(sc.Match(), (std::vector<int>{0, 1, 2})) << "the consistent pattern wins and survives the vote";
    }
    // Expected points at (p, q2) and (r, s2) make those candidates free, so
    // the neighbours that supported (i, j) are matched elsewhere: for (i, j)
    // M = 3 and only g = 1 (itself) agrees, and the match is removed.
    std::vector<PointDetector::ExpectedPoint> expected;
    for (const auto& c : {std::make_pair(1, 3), std::make_pair(2, 4)}) {
        float p[3];
        // Both candidates have a disparity of 70 px, for example 10 - (-60), and so a depth of
        // 583.33 · 0.2 / 70 = 1.67 m. The expected points lie exactly on them.
        ASSERT_TRUE(f.pair.geometry.Triangulate(left[c.first].data(), right[c.second].data(), p));
        expected.push_back({p[0], p[1], p[2], 1.0f});
    }
    StereoCorrespondence sc(f.pair, expected);
    sc.SetParameters(StereoParameters{});
    sc.Compute();
    EXPECT_EQ(sc.NeighbourVotes(0, 0).size(), 3u);
    EXPECT_EQ(sc.Match(), (std::vector<int>{-1, 3, 4}));
    EXPECT_LT(sc.Scores()[0], 2000.0) << "a vote keeps the score";
    // The score of a match is 1 / (1 + cost): rows 20 and 20.5 cost 0.1, which gives about 0.909.
    EXPECT_DOUBLE_EQ(sc.Scores()[1], 1.0 / (1.0 + 0.2 * 0.5)) << "a predicted match costs its row difference";
}

TEST(StereoCorrespondence, EmptyAndInvalidInputGivesNoMatches)
{
    PairFixture f;
    f.Set({}, {{0, 0}});
    StereoCorrespondence empty(f.pair, {});
    // Compute runs without SetParameters here, so the matcher has to work with the parameters it
    // was built with.
    empty.Compute();
    EXPECT_TRUE(empty.Match().empty());

    const float nan = NAN;
    // The first blob of B has NaN in x only, and its row equals that of the valid blob of A. A
    // check of the rows alone would let it win over the right partner, which is 0.5 px off.
    f.Set({{nan, nan}, {0, 0}}, {{nan, 0}, {-30, 0.5f}});
    StereoCorrespondence sc(f.pair, {});
    sc.Compute();
    EXPECT_EQ(sc.Match(), (std::vector<int>{-1, 1}));
    // A blob without a usable position keeps its place in the results, with match -1 and score
    // 2000.
    EXPECT_EQ(sc.Scores()[0], 2000.0);
}

TEST(StereoCorrespondence, MatchesMostMarkersOfProjectedTargets)
{
    // A verged pair looking at five targets of six markers each (within 8 cm),
    // spread over a 0.8 m cube 2 m away.
    auto lookAt = [](const Eigen::Vector3f& position, const Eigen::Vector3f& target) {
        CameraModel m;
        m.InitDefault(0);
        m.width = 1280;
        m.height = 1024;
        m.principalX = 640;
        m.principalY = 512;
        m.focalLength = 6.0f;
        m.pixelSize = 0.0053f;
        const Eigen::Vector3f z = (target - position).normalized();
        // The cross product with the y axis vanishes if the camera looks straight up or down, so
        // the target must not lie directly above or below it.
        const Eigen::Vector3f x = Eigen::Vector3f(0, 1, 0).cross(z).normalized();
        const Eigen::Vector3f y = z.cross(x);
        // The pose is stored column by column: the three camera axes in world coordinates, then
        // the position in elements 12 to 14.
        float pose[16] = {x.x(), x.y(), x.z(), 0, y.x(), y.y(), y.z(), 0,
                          z.x(), z.y(), z.z(), 0, position.x(), position.y(), position.z(), 1};
        m.SetWorldFromCamera(pose);
        m.BuildUndistortionMap();
        return m;
    };
    PairFixture f;
    f.a.model = lookAt({-0.7f, 0.05f, 0}, {0, 0, 2});
    f.b.model = lookAt({0.7f, -0.05f, 0.1f}, {0, 0, 2});
    f.pair.geometry = StereoGeometry(f.a.model, f.b.model);
    ASSERT_TRUE(f.pair.geometry.IsValid());

    // The fixed seed keeps the scene the same from run to run. Adding or removing a draw changes
    // every later marker, and with it the counts checked at the end.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    std::uniform_real_distribution<float> local(-0.04f, 0.04f);
    const int n = 30;
    std::vector<Eigen::Vector3f> centres;
    for (int t = 0; t < 5; ++t) {
        centres.emplace_back(u(rng), u(rng), 2.0f + u(rng));
    }
    Positions left;
    Positions right;
    std::vector<int> truthOrder(n);
    for (int i = 0; i < n; ++i) {
        // 17 and 30 share no factor, so this is a permutation: 0, 1, 2 go to 0, 17, 4. With an n
        // divisible by 17, blobs of B would overwrite each other.
        truthOrder[i] = (i * 17) % n;  // B's blobs come in another order
    }
    right.resize(n);
    for (int i = 0; i < n; ++i) {
        // Six consecutive markers share a centre, so n must stay at six times the number of
        // centres.
        const Eigen::Vector3f p = centres[i / 6] + Eigen::Vector3f(local(rng), local(rng), local(rng));
        float px[2];
        float lr[2];
        f.a.model.Project(p.data(), px);
        f.pair.geometry.Rectify(px, 0, lr);
        left.push_back({lr[0], lr[1]});
        f.b.model.Project(p.data(), px);
        f.pair.geometry.Rectify(px, 1, lr);
        right[truthOrder[i]] = {lr[0], lr[1]};
    }
    f.Set(left, right);
    StereoCorrespondence sc(f.pair, {});
    sc.SetParameters(StereoParameters{});
    sc.Compute();
    int correct = 0;
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        if (sc.Match()[i] == truthOrder[i]) {
            // A blob left unmatched counts as neither correct nor wrong. For 30 markers the limits
            // are at most 3 wrong and at least 24 correct.
            ++correct;
        } else if (sc.Match()[i] >= 0) {
            ++wrong;
        }
    }
    // Markers of one target can share a row; a pair alone may confuse a few,
    // which merging across pairs resolves.
    EXPECT_LE(wrong, n / 10);
    EXPECT_GE(correct, n * 8 / 10);
}
